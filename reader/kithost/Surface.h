// The kit's drawing surface (24-bit BGR rows, top-down, width rounded up to four pixels), the
// registry that decides when a shared surface goes, the window back buffer, the page-image export
// and the cursors the kit asks for.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "reader/kit/dpdoc.h"

// A colour as 0x00BBGGRR.
using TMRVP_Colour = uint32_t;

struct TMRVP_Rect {
  int left = 0, top = 0, right = 0, bottom = 0;
  int width() const { return right - left; }
  int height() const { return bottom - top; }
};

class TMRVU_Surface : public dpdoc::Surface {};

class TMRVP_OffscreenBitmap;

class TMRVP_WindowsScreenSurface : public TMRVU_Surface {
 public:
  TMRVP_WindowsScreenSurface(int width, int height);
  ~TMRVP_WindowsScreenSurface() override = default;

  int getSurfaceKind() override { return 0; }
  int getPixelLayout() override { return 2; }
  const uint8_t* getDitheringDepth(int) override { return nullptr; }
  const uint8_t* getDitheringClipMap(int) override { return nullptr; }
  const uint8_t* getTransferMap(int) override { return nullptr; }
  // The address of pixel (x, y) with the row stride; null for a surface without pixels or a
  // rectangle (x, y)–(xMax, yMax) that is not inside it, so the kit never writes out of it.
  uint8_t* checkOut(int x, int y, int xMax, int yMax, size_t* stride) override;
  void checkIn(uint8_t*) override {}

  // False when the pixel memory could not be made (zero, negative or huge sizes).
  bool IsValid() const { return !bits_.empty(); }
  int Width() const { return width_; }  // as requested
  int Height() const { return height_; }
  int RowPixels() const { return rowPixels_; }  // width rounded up to a multiple of 4
  size_t Stride() const { return static_cast<size_t>(rowPixels_) * 3; }
  uint8_t* Bits() { return bits_.empty() ? nullptr : bits_.data(); }
  const uint8_t* Bits() const { return bits_.empty() ? nullptr : bits_.data(); }

  // Copies the rectangle to the same place of the back buffer (clipped to both).
  void BlitTo(TMRVP_OffscreenBitmap& target, int left, int top, int right, int bottom) const;
  void FillRect(int left, int top, int right, int bottom, TMRVP_Colour colour);
  // A one-pixel frame along the inside of the rectangle.
  void FrameRect(int left, int top, int right, int bottom, TMRVP_Colour colour);

 private:
  int width_ = 0, height_ = 0, rowPixels_ = 0;
  std::vector<uint8_t> bits_;
};

// Counts the holders of shared surfaces; the last release deletes the surface.
class TMRVP_SurfaceRegistry {
 public:
  static int AddRef(TMRVU_Surface* surface);
  // The new count; -1 for a surface the registry does not know (it is not deleted).
  static int Release(TMRVU_Surface* surface);
};

// Back buffer of a window: 32-bit pixels B, G, R, X (the layout cairo's RGB24 images use).
class TMRVP_OffscreenBitmap {
 public:
  // windowRect gives the owner window's rectangle; may be empty.
  explicit TMRVP_OffscreenBitmap(std::function<TMRVP_Rect()> windowRect = {});
  // Makes the buffer at least the rectangle's size, filled with the colour; a buffer that is
  // already large enough is kept as it is, contents included. False when no memory.
  bool Create(int left, int top, int right, int bottom, TMRVP_Colour background);
  void Release();
  int Width() const { return width_; }
  int Height() const { return height_; }
  size_t Stride() const { return static_cast<size_t>(width_) * 4; }
  uint8_t* Bits() { return bits_.empty() ? nullptr : bits_.data(); }
  const uint8_t* Bits() const { return bits_.empty() ? nullptr : bits_.data(); }
  TMRVP_Colour PixelAt(int x, int y) const;

 private:
  std::function<TMRVP_Rect()> windowRect_;
  int width_ = 0, height_ = 0;
  std::vector<uint8_t> bits_;
};

// Renders rect of the renderer's screen and saves that area as a PNG file. cache (may be null)
// holds a surface for the next call: a held surface is exported as it is and given up; a new one
// is handed to the holder when the save succeeded.
bool TMRVP_DrawPageImage(const TMRVP_Rect& rect, const std::string& path, dpdoc::Renderer* renderer,
                         bool drawFrame, TMRVU_Surface** cache);

// The cursor of a kit cursor kind 0–30 by its desktop name ("default", "pointer", ...); null for
// other kinds.
const char* TMRVP_LoadCursor(int type);

// A cursor image: BGRA pixels of an image file (any format the kit decodes) and its hot spot.
struct TMRVP_CursorImage {
  int width = 0, height = 0, hotX = 0, hotY = 0;
  std::vector<uint8_t> bgra;
};
// Null when the file cannot be read as an image.
std::unique_ptr<TMRVP_CursorImage> TMRVP_LoadCursorFromImage(const std::string& path, int hotX,
                                                             int hotY);

// The same, under the name the reader's custom cursors use.
inline std::unique_ptr<TMRVP_CursorImage> TMRVP_LoadImageAsBitmap(const std::string& path, int x,
                                                                  int y) {
  return TMRVP_LoadCursorFromImage(path, x, y);
}

// Reads a PNG file into BGRA pixels (tests and cursor images); false when it cannot.
bool TMRVP_ReadPng(const std::string& path, int* width, int* height, std::vector<uint8_t>* bgra);
