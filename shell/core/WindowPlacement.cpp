/*
 * Keeps the main window's rectangle and show state as integer settings and fits a restored
 * rectangle into the present work area; it also reads a file as text. Saving and restoring pick
 * the same key set by orientation, while the show state has one key for both orientations.
 */
#include "shell/core/WindowPlacement.h"

#include <fstream>
#include <iterator>

#include "platform/Settings.h"

namespace lumo::shell {
namespace {

// Passed as the default for the left key, so reading this value back means that nothing was saved.
constexpr int kNothingStored = -1000;

struct Keys {
  const char *left, *top, *right, *bottom;
};
const Keys kLandscape{"left", "top", "right", "bottom"};
const Keys kPortrait{"portrait_left", "portrait_top", "portrait_right", "portrait_bottom"};

}  // namespace

PlacementStore PlacementStore::Settings() {
  return {[](const std::string& k, int d) { return TMRVU_GetTypedSetting(k, d); },
          [](const std::string& k, int v) { TMRVU_SetTypedSetting(k, v); }};
}

PlacementRect FitIntoWorkArea(PlacementRect r, const PlacementRect& work) {
  if (r.Width() > work.Width()) r.right = r.left + work.Width();
  if (r.Height() > work.Height()) r.bottom = r.top + work.Height();
  // The size is cut first, so one shift per axis is enough. In a work area from 0 to 1000, a
  // window from 900 to 1200 moves left by 200 and ends at 700 to 1000.
  if (r.right > work.right) {
    int d = r.right - work.right;
    r.left -= d;
    r.right -= d;
  }
  if (r.left < work.left) {
    int d = work.left - r.left;
    r.left += d;
    r.right += d;
  }
  if (r.bottom > work.bottom) {
    int d = r.bottom - work.bottom;
    r.top -= d;
    r.bottom -= d;
  }
  if (r.top < work.top) {
    int d = work.top - r.top;
    r.top += d;
    r.bottom += d;
  }
  return r;
}

bool RestoreWindowPlacement(PlacementStore& store, bool landscape, const PlacementRect& work,
                            PlacementRect& rect, int& show) {
  const Keys& k = landscape ? kLandscape : kPortrait;
  // The caller's rect and show stay untouched on this path, so its own defaults hold.
  if (store.get(k.left, kNothingStored) == kNothingStored) return false;
  PlacementRect stored{store.get(k.left, 0), store.get(k.top, 0), store.get(k.right, 0),
                       store.get(k.bottom, 0)};
  show = store.get("show", kShowNormal);
  rect = FitIntoWorkArea(stored, work);
  return true;
}

void SaveWindowPlacement(PlacementStore& store, const PlacementRect& rect, bool landscape,
                         int show) {
  const Keys& k = landscape ? kLandscape : kPortrait;
  store.set(k.left, rect.left);
  store.set(k.top, rect.top);
  store.set(k.right, rect.right);
  store.set(k.bottom, rect.bottom);
  store.set("show", show);
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  // The extra parentheses keep this from being parsed as a function declaration.
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (auto zero = bytes.find('\0'); zero != std::string::npos) bytes.resize(zero);
  return bytes;
}

}  // namespace lumo::shell
