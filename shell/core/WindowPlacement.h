// The main window's place and size kept between runs, one set for landscape screens and one
// for portrait ones, and reading a whole text file.
#pragma once

#include <functional>
#include <string>

namespace lumo::shell {

struct PlacementRect {
  int left = 0, top = 0, right = 0, bottom = 0;
  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
  bool operator==(const PlacementRect&) const = default;
};

// Integer settings; the default ones are the local settings store.
struct PlacementStore {
  std::function<int(const std::string& key, int def)> get;
  std::function<void(const std::string& key, int value)> set;
  static PlacementStore Settings();
};

constexpr int kShowNormal = 1;
constexpr int kShowMaximized = 3;

// Moves and clips rect into the work area, in the order: width, height, right, left, bottom, top.
PlacementRect FitIntoWorkArea(PlacementRect rect, const PlacementRect& work);

// False when nothing was stored for this orientation. Otherwise rect is the stored rectangle
// fitted into the work area and show the stored show state.
bool RestoreWindowPlacement(PlacementStore& store, bool landscape, const PlacementRect& work,
                            PlacementRect& rect, int& show);
void SaveWindowPlacement(PlacementStore& store, const PlacementRect& rect, bool landscape,
                         int show);

// The file's bytes up to the first zero byte; empty when it cannot be read.
std::string ReadWholeFile(const std::string& path);

}  // namespace lumo::shell
