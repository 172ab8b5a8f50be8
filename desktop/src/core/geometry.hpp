// Plain rectangles in logical (device-independent) pixels, shared by window placement and
// the window commands.
#pragma once

#include <string>

namespace dayfold {

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const Rect&) const = default;

  // Left and top edges inside, right and bottom edges outside.
  bool contains(int px, int py) const {
    return px >= x && py >= y && px < x + width && py < y + height;
  }
};

struct Monitor {
  std::string name;
  Rect geometry;
  Rect work_area;
  double scale = 1.0;
};

}  // namespace dayfold
