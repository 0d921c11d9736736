// One rectangle of a mark drawn over the rendered page (selection, highlight, search hit,
// annotation), with the colours those marks use.
#pragma once

#include <cstdint>
#include <string>

#include "platform/Colours.h"  // the selection colour and colour texts

// Process-wide mark colours, ARGB with alpha in the top byte.
constexpr uint32_t kDefaultRangeColour = 0x99CBF9CB;
constexpr uint32_t kDarkeningColour = 0x00969696;
uint32_t TMRVU_GetFindColor();
void TMRVU_SetFindColor(uint32_t colour);
uint32_t TMRVU_GetFindAllColor();
void TMRVU_SetFindAllColor(uint32_t colour);

struct OverlayBox {
  double x = 0, y = 0, width = 0, height = 0, rawX = 0, rawY = 0;
};

struct OverlayTransform {
  double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
};

struct OverlayRect {
  OverlayRect() = default;
  OverlayRect(double left, double top, double w, double h);

  double x = 0, y = 0, width = 0, height = 0;
  double rawX = 0, rawY = 0;
  OverlayBox savedBox;
  bool hasSavedBox = false;
  OverlayTransform transform;
  int rotation = 0;
  uint32_t colour = 0;
  bool darkened = false;
  int style = 0;  // 0 fill, 1 underline
  std::string id;
  bool startClipped = false, endClipped = false;

  // The box that hit tests use: the saved one when an underline reshaped the rectangle.
  OverlayBox HitBox() const;
  // Strictly inside.
  bool Contains(double px, double py) const;
  // On the 4-pixel drag handle of the start or end edge (by rotation).
  bool HitsHandle(bool isStart, double px, double py) const;
};
