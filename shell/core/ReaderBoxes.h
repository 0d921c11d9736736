// A reader's four mark lists as the boxes the book window and the printed page blend over the
// page picture, so that a printed screen shows its marks as the screen does.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/Colours.h"
#include "reader/OverlayRect.h"
#include "reader/Reader.h"
#include "shell/core/BookPaint.h"

namespace lumo::shell {

inline BookRgb RgbOfArgb(uint32_t argb) {
  return {uint8_t((argb >> 16) & 0xFF), uint8_t((argb >> 8) & 0xFF), uint8_t(argb & 0xFF)};
}

inline std::vector<BookBox> BookBoxesOf(const std::vector<OverlayRect>& rects) {
  std::vector<BookBox> out;
  out.reserve(rects.size());
  for (const OverlayRect& r : rects) {
    BookBox box;
    box.x = r.x, box.y = r.y, box.width = r.width, box.height = r.height;
    // A box without a colour of its own takes its list's colour.
    box.hasColour = r.colour != 0;
    box.colour = RgbOfArgb(r.colour);
    box.kind = r.darkened ? 1 : 0;
    out.push_back(box);
  }
  return out;
}

inline BookOverlays BookOverlaysOf(const TMRVU_Reader& reader) {
  return {BookBoxesOf(reader.HighlightRects()), BookBoxesOf(reader.SearchRects()),
          BookBoxesOf(reader.SelectionRects()), BookBoxesOf(reader.AnnotationRects())};
}

// Blends the reader's marks over target, where page (the screen's picture) lies at originX/Y.
inline void PaintReaderMarks(BookImage& target, const BookImage& page, const TMRVU_Reader& reader,
                             int originX, int originY) {
  PaintOverlays(target, page, BookOverlaysOf(reader), RgbOfArgb(TMRVU_GetHighlightColor()), originX,
                originY);
}

}  // namespace lumo::shell
