// The sheets of a PDF file as pictures, drawn by the rendering kit (MuPDF), for tests that look
// at what a program printed.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace lumo::test {

struct PdfPicture {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;  // three bytes a pixel, rows top-down
  const uint8_t* At(int x, int y) const { return rgb.data() + (size_t(y) * width + x) * 3; }
};

// The pixels of a picture that pass a test, and the box around them.
struct PixelBox {
  int count = 0, left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;
};
template <typename Test>
PixelBox FindPixels(const PdfPicture& picture, Test test) {
  PixelBox f;
  for (int y = 0; y < picture.height; ++y) {
    for (int x = 0; x < picture.width; ++x) {
      if (!test(picture.At(x, y))) continue;
      ++f.count;
      f.left = x < f.left ? x : f.left, f.right = x > f.right ? x : f.right;
      f.top = y < f.top ? y : f.top, f.bottom = y > f.bottom ? y : f.bottom;
    }
  }
  return f;
}

// The dark ink inside a box of a picture (left, top inclusive; right, bottom exclusive): the runs
// of rows that hold some, top to bottom (a line of text each), and its right-most column (-1
// without ink).
struct InkLines {
  std::vector<std::pair<int, int>> rows;  // first and last row of each run
  int right = -1;
};
InkLines FindInkLines(const PdfPicture& picture, int left, int top, int right, int bottom);

// The foot of the frame a printed sheet draws around its page (its left side is the only ink in
// the sheet's first columns); -1 when there is none.
int FrameFoot(const PdfPicture& picture);

// Every page of the file at `pixelsPerPoint` (1 gives 72 dpi); empty when the file does not open.
std::vector<PdfPicture> DrawPdfPages(const std::string& path, double pixelsPerPoint = 1);

}  // namespace lumo::test
