// The window-state file: one record per window label with the six remembered items, and the
// rule that decides whether a saved position may be used on the monitors connected now.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>

#include "geometry.hpp"

namespace dayfold {

inline constexpr std::string_view kWindowStateFile = ".window-state.json";

struct SavedWindow {
  Rect frame;  // position and inner size, logical pixels, of the window when not maximised
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;
  bool operator==(const SavedWindow&) const = default;
};

using WindowStates = std::map<std::string, SavedWindow, std::less<>>;

// Reads the file's text; records that are malformed are left out, and text that is not a
// JSON object gives no records at all (a damaged file starts the window afresh).
WindowStates parse_window_states(std::string_view text);
std::string serialize_window_states(const WindowStates& states);

// True when at least one corner of `frame` lies on one of `monitors`.
bool position_on_screen(const Rect& frame, std::span<const Monitor> monitors);

struct Placement {
  Rect frame;
  bool use_position = false;  // false: keep the place the centring gives
};

// Where a saved window reopens. The saved position is used when a corner of it lies on a
// connected screen; the window then stays on the screen that holds most of it, moved the
// least distance needed to lie wholly inside that screen's work area. Otherwise it is centred
// (on the first monitor, the primary). Either way its size shrinks to fit that work area,
// but never below `min_width` × `min_height`. No monitors: the frame as saved, centred.
Placement place_saved_window(const Rect& saved, std::span<const Monitor> monitors, int min_width,
                             int min_height);

}  // namespace dayfold
