// Which printed sheets of a PDF show text of a colour: the sheets are pictures, so the tests
// mark words by colour and have the rendering kit draw the file back.
#pragma once

#include <string>
#include <vector>

#include "testsupport/PdfPictures.h"

namespace lumo::shell::test {

struct SheetColours {
  bool red = false, blue = false;
};

inline bool Red(const uint8_t* p) { return p[0] - p[1] > 80 && p[0] - p[2] > 80; }
inline bool Blue(const uint8_t* p) { return p[2] - p[0] > 80 && p[2] - p[1] > 80; }

inline std::vector<SheetColours> PdfSheetColours(const std::string& pdf) {
  std::vector<SheetColours> sheets;
  for (const lumo::test::PdfPicture& picture : lumo::test::DrawPdfPages(pdf)) {
    SheetColours colours;
    for (int y = 0; y < picture.height; ++y) {
      for (int x = 0; x < picture.width; ++x) {
        colours.red |= Red(picture.At(x, y));
        colours.blue |= Blue(picture.At(x, y));
      }
    }
    sheets.push_back(colours);
  }
  return sheets;
}

}  // namespace lumo::shell::test
