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

// Every page of the file at `pixelsPerPoint` (1 gives 72 dpi); empty when the file does not open.
std::vector<PdfPicture> DrawPdfPages(const std::string& path, double pixelsPerPoint = 1);

}  // namespace lumo::test
