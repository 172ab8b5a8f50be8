// Window-state records as JSON, read leniently (a bad record is skipped, never fatal) and
// written whole. Sizes must be positive, so a damaged file cannot make the window vanish.
#include "window_state.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <nlohmann/json.hpp>

namespace dayfold {
namespace {

using nlohmann::json;

// Accepts only a JSON integer that fits an int; a float such as 12.5, a string, or 3000000000
// answers false and leaves `out` untouched, which makes the caller drop the whole record.
bool read_int(const json& j, const char* key, int& out) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return false;
  const auto v = it->get<long long>();
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return false;
  out = static_cast<int>(v);
  return true;
}

// Only a JSON true or false counts; 0 or the string "true" is rejected like a missing key.
bool read_bool(const json& j, const char* key, bool& out) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

}  // namespace

WindowStates parse_window_states(std::string_view text) {
  WindowStates states;
  // With exceptions turned off, malformed text parses to a discarded value, which is not an
  // object, so bad text yields an empty map instead of throwing.
  const json root = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!root.is_object()) return states;
  for (const auto& [label, record] : root.items()) {
    if (!record.is_object()) continue;
    SavedWindow w;
    // The && chain stops at the first missing or ill-typed field, and an incomplete `w` is thrown
    // away, so a half-filled record never reaches the map.
    const bool complete =
        read_int(record, "width", w.frame.width) && read_int(record, "height", w.frame.height) &&
        read_int(record, "x", w.frame.x) && read_int(record, "y", w.frame.y) &&
        read_bool(record, "maximized", w.maximized) && read_bool(record, "visible", w.visible) &&
        read_bool(record, "decorated", w.decorated) &&
        read_bool(record, "fullscreen", w.fullscreen);
    // A complete record with width 0 or height -5 is skipped as well.
    if (complete && w.frame.width > 0 && w.frame.height > 0) states.emplace(label, w);
  }
  return states;
}

std::string serialize_window_states(const WindowStates& states) {
  json root = json::object();
  for (const auto& [label, w] : states) {
    // Every record is written with all eight fields, so a file written here reads back whole
    // through parse_window_states.
    root[label] = {{"width", w.frame.width},   {"height", w.frame.height},  {"x", w.frame.x},
                   {"y", w.frame.y},           {"maximized", w.maximized},  {"visible", w.visible},
                   {"decorated", w.decorated}, {"fullscreen", w.fullscreen}};
  }
  return root.dump(2) + "\n";
}

namespace {

// The product is taken in long long; disjoint or merely touching rectangles give 0. Example: a =
// {0,0,100,100}, b = {50,50,100,100}: w = 100 - 50 = 50, h = 50, area 2500.
long long overlap(const Rect& a, const Rect& b) {
  const long long w = std::min<long long>(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
  const long long h = std::min<long long>(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
  return w > 0 && h > 0 ? w * h : 0;
}

// Moves [start, start + length) the least distance into [lo, lo + room); a span longer than
// the room keeps its start at lo.
int fit_span(int start, int length, int lo, int room) {
  // Example: start 900, length 400, lo 0, room 1000 gives clamp(900, 0, 600) = 600; length 1200
  // gives 0.
  if (length >= room) return lo;
  return std::clamp(start, lo, lo + room - length);
}

}  // namespace

Placement place_saved_window(const Rect& saved, std::span<const Monitor> monitors, int min_width,
                             int min_height) {
  // The frame starts as saved, and the corner rule alone decides whether its position is kept.
  Placement placement{saved, position_on_screen(saved, monitors)};
  if (monitors.empty()) return placement;
  const Monitor* screen = &monitors.front();
  if (placement.use_position) {
    // Starting below any real area makes the first monitor count; a tie keeps the earlier monitor
    // because the test is strict.
    long long best = -1;
    for (const auto& m : monitors) {
      if (const long long area = overlap(saved, m.geometry); area > best) {
        best = area;
        screen = &m;
      }
    }
  }
  // A work area with no positive size falls back to the monitor's full geometry.
  const Rect& work = screen->work_area.width > 0 && screen->work_area.height > 0 ? screen->work_area
                                                                                 : screen->geometry;
  Rect& frame = placement.frame;
  // The minimum is applied last, so it wins over a smaller screen: work width 800 and min_width
  // 1024 give 1024.
  frame.width = std::max(std::min(frame.width, work.width), min_width);
  frame.height = std::max(std::min(frame.height, work.height), min_height);
  if (placement.use_position) {
    frame.x = fit_span(frame.x, frame.width, work.x, work.width);
    frame.y = fit_span(frame.y, frame.height, work.y, work.height);
  }
  return placement;
}

bool position_on_screen(const Rect& frame, std::span<const Monitor> monitors) {
  // Right and bottom are the frame's last column and row, not one past them.
  const int right = frame.x + frame.width - 1;
  const int bottom = frame.y + frame.height - 1;
  const std::array<std::array<int, 2>, 4> corners = {
      {{frame.x, frame.y}, {right, frame.y}, {frame.x, bottom}, {right, bottom}}};
  for (const auto& m : monitors) {
    for (const auto& [cx, cy] : corners) {
      if (m.geometry.contains(cx, cy)) return true;
    }
  }
  return false;
}

}  // namespace dayfold
