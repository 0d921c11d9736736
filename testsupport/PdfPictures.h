// The sheets of a PDF file as pictures, drawn by the rendering kit (MuPDF), for tests that look
// at what a program printed.
#pragma once

#include <cstdint>
#include <string>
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

// Every page of the file at `pixelsPerPoint` (1 gives 72 dpi); empty when the file does not open.
std::vector<PdfPicture> DrawPdfPages(const std::string& path, double pixelsPerPoint = 1);

}  // namespace lumo::test
