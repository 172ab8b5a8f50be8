// The window-state file and the rule for using a saved position.
#include "core/window_state.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace dayfold {
namespace {

TEST(WindowStateFile, KeepsTheSixItemsPerWindowLabel) {
  WindowStates states;
  states["main"] = {{-20, 35, 1100, 760}, true, true, false, false};
  states["other"] = {{0, 0, 360, 560}, false, false, true, true};
  EXPECT_EQ(parse_window_states(serialize_window_states(states)), states);
}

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
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states.at("main").frame, (Rect{10, 20, 900, 700}));
  for (const char* text : {"", "[]", "null", "{", "{\"main\": "}) {
    EXPECT_TRUE(parse_window_states(text).empty()) << text;
  }
}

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
  EXPECT_FALSE(position_on_screen({0, 0, 100, 100}, {}));
}

}  // namespace
}  // namespace dayfold
