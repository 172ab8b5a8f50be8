// The window-state file and the rule for using a saved position.
#include "core/window_state.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace dayfold {
namespace {

// Serializing and then parsing must give back an equal map. The two records differ in every flag,
// so a flag that is dropped or swapped fails the comparison. The negative x checks that a position
// left of the origin survives the round trip.
TEST(WindowStateFile, KeepsTheSixItemsPerWindowLabel) {
  WindowStates states;
  states["main"] = {{-20, 35, 1100, 760}, true, true, false, false};
  states["other"] = {{0, 0, 360, 560}, false, false, true, true};
  EXPECT_EQ(parse_window_states(serialize_window_states(states)), states);
}

// Each broken record is dropped on its own: zero width, missing fields, width as a string, width
// too large to fit, and a value that is no object. The rest of the file still loads.
TEST(WindowStateFile, SkipsDamagedRecordsAndDamagedFiles) {
  const auto states = parse_window_states(R"({
    "main": {"width": 900, "height": 700, "x": 10, "y": 20, "maximized": false,
             "visible": true, "decorated": true, "fullscreen": false},
    "no-size": {"width": 0, "height": 700, "x": 10, "y": 20, "maximized": false,
                "visible": true, "decorated": true, "fullscreen": false},
    "missing": {"width": 900, "height": 700},
    "wrong-type": {"width": "900", "height": 700, "x": 10, "y": 20, "maximized": false,
                   "visible": true, "decorated": true, "fullscreen": false},
    "huge": {"width": 9999999999, "height": 700, "x": 10, "y": 20, "maximized": false,
             "visible": true, "decorated": true, "fullscreen": false},
    "not-an-object": 4
  })");
  // ASSERT rather than EXPECT, so that a missing "main" stops the test before at() throws.
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states.at("main").frame, (Rect{10, 20, 900, 700}));
  // Damage to the whole file (empty, an array, null, cut-off JSON) gives an empty map rather than
  // an error.
  for (const char* text : {"", "[]", "null", "{", "{\"main\": "}) {
    EXPECT_TRUE(parse_window_states(text).empty()) << text;
  }
}

// A saved position is used when at least one corner of the frame lies on a monitor. The far edges
// are exclusive for both the frame and the screen. For example, {3200,0} starts exactly at the
// right screen's end (1920+1280). The frame {-1100,-760,1100,760} ends at (0,0) without covering
// it.
TEST(WindowPlacement, UsesASavedPositionOnlyWhenACornerIsOnAConnectedScreen) {
  const std::vector<Monitor> monitors = {
      {"left", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.0},
      {"right", {1920, 0, 1280, 1024}, {1920, 0, 1280, 1024}, 1.0},
  };
  const struct {
    Rect frame;
    bool used;
  } cases[] = {
      {{100, 100, 1100, 760}, true},      // wholly on the left screen
      {{1800, 100, 400, 300}, true},      // across both screens
      {{-1000, -500, 1100, 760}, true},   // only the bottom-right corner on screen
      {{3000, 900, 400, 300}, true},      // only the top-left corner on the right screen
      {{5000, 4000, 800, 600}, false},    // on a screen that is gone
      {{-2000, 0, 1100, 760}, false},     // left of every screen
      {{3200, 0, 400, 300}, false},       // just right of the right screen
      {{1920, 1024, 400, 300}, false},    // just below the right screen
      {{1, 1080, 400, 300}, false},       // just below the left screen
      {{-1100, -760, 1100, 760}, false},  // touching the top-left corner from outside
  };
  for (const auto& c : cases) {
    EXPECT_EQ(position_on_screen(c.frame, monitors), c.used)
        << c.frame.x << "," << c.frame.y << " " << c.frame.width << "x" << c.frame.height;
  }
  // With no monitors, no position is usable.
  EXPECT_FALSE(position_on_screen({0, 0, 100, 100}, {}));
}

// The last two arguments are the minimum width and height. Traced: a 300-high frame at y 900 moves
// to 1040-300 = 740, the bottom of the work area. A frame at x 1800 with width 1000 lies 880 on
// the right screen, so it snaps to x 1920. The right screen's work area starts at y 24, so a frame
// at y 0 moves to 24.
TEST(WindowPlacement, KeepsTheRestoredWindowWithinTheScreenItOpensOn) {
  const std::vector<Monitor> monitors = {
      {"left", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.0},
      {"right", {1920, 0, 1280, 1024}, {1920, 24, 1280, 1000}, 1.0},
  };
  const struct {
    const char* what;
    Rect saved;
    Rect placed;
    bool positioned;
  } cases[] = {
      {"fits as saved", {100, 100, 1100, 760}, {100, 100, 1100, 760}, true},
      {"any huge size shrinks to the work area", {0, 0, 100000, 100000}, {0, 0, 1920, 1040}, true},
      {"huge and off every screen: centred, shrunk to the primary",
       {5000, 5000, 100000, 100000},
       {5000, 5000, 1920, 1040},
       false},
      {"hanging off the bottom edge moves up", {1500, 900, 400, 300}, {1500, 740, 400, 300}, true},
      {"mostly on the right screen stays there",
       {1800, 100, 1000, 300},
       {1920, 100, 1000, 300},
       true},
      {"only a corner on screen moves in", {-1000, -500, 1100, 760}, {0, 0, 1100, 760}, true},
      {"below the menu bar of the right screen", {2000, 0, 400, 300}, {2000, 24, 400, 300}, true},
      {"taller than the right screen", {2000, 10, 800, 5000}, {2000, 24, 800, 1000}, true},
      {"never below the minimum size", {10, 10, 100, 100}, {10, 10, 300, 200}, true},
  };
  for (const auto& c : cases) {
    const Placement p = place_saved_window(c.saved, monitors, 300, 200);
    EXPECT_EQ(p.frame, c.placed) << c.what << ": " << p.frame.x << "," << p.frame.y << " "
                                 << p.frame.width << "x" << p.frame.height;
    EXPECT_EQ(p.use_position, c.positioned) << c.what;
  }
  // A screen smaller than the minimum size: the minimum wins over the screen, giving 360x560 on a
  // 320x480 screen.
  const Placement tiny = place_saved_window(
      {0, 0, 900, 700}, {{{"small", {0, 0, 320, 480}, {0, 0, 320, 480}, 1.0}}}, 360, 560);
  EXPECT_EQ(tiny.frame, (Rect{0, 0, 360, 560}));
  // With no monitors, the saved frame is returned unchanged.
  EXPECT_EQ(place_saved_window({7, 8, 900, 700}, {}, 360, 560).frame, (Rect{7, 8, 900, 700}));
}

}  // namespace
}  // namespace dayfold
