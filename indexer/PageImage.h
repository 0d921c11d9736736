// The indexer's page-image drawing: a renderer's page painted into a new white surface and
// saved as JPEG (quality 70) or PNG.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "reader/kithost/Surface.h"
#include "reader/kit/dpdoc.h"

namespace TmIndexer {

constexpr int kImageQuality = 70;

// 32-bit pixels R, G, B, A, top-down, and the status of the last save (0: none failed).
struct ImageHolder {
  int width = 0, height = 0;
  std::vector<uint8_t> rgba;
  int status = 0;
};

// Saves as JPEG when jpeg is non-zero (whatever the path's extension), else as PNG; true when
// the file was written. A failed write stores a non-zero status in the holder.
bool TMRVP_SaveBitmap(ImageHolder& image, int jpeg, const std::string& path);

// Paints the rectangle of the renderer's screen (white background, the grey 0x666666 frame
// when chosen) and saves it.
bool TMRVP_DrawPageImage(const TMRVP_Rect& rect, const std::string& path, dpdoc::Renderer* renderer,
                         bool drawFrame, int jpeg);

}  // namespace TmIndexer
