// Image decoding and scaling of the kit (PNG, JPEG, GIF, BMP, TIFF and the other formats MuPDF
// reads), for code outside the kit that needs pixels of an image file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dpkit {

// 32-bit pixels in the order blue, green, red, alpha (not premultiplied), rows top-down.
struct Image {
  int width = 0, height = 0;
  std::vector<uint8_t> bgra;
};

// False when the bytes are no image the kit can read.
bool DecodeImage(const std::string& bytes, Image* out);
// The image resampled to width × height (both at least 1); false when it cannot be.
bool ScaleImage(const Image& in, int width, int height, Image* out);

}  // namespace dpkit
