// A canvas that records the frames a book window shows, and a fixture that owns the UI thread's
// loop for the whole test, with the reader's generated PDF and EPUB books in the library.
#pragma once

#include <glib.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "reader/tests/ReaderViewSupport.h"
#include "shell/extension/BookWindow.h"

namespace lumo::shell::test {

struct CanvasLog {
  struct Shown {
    BookImage frame;
    TMRVP_Rect dirty;
  };
  std::vector<Shown> shown;
  std::vector<std::string> cursors;
};

class RecordingCanvas : public BookCanvas {
 public:
  explicit RecordingCanvas(std::shared_ptr<CanvasLog> log) : log_(std::move(log)) {}
  void Put(const BookImage& frame, const TMRVP_Rect& dirty) override {
    log_->shown.push_back({frame, dirty});
  }
  void SetCursor(const std::string& css) override { log_->cursors.push_back(css); }

 private:
  std::shared_ptr<CanvasLog> log_;
};

class BookWindowFixture : public reader_test::ReaderViewFixture {
 protected:
  void SetUp() override {
    ReaderViewFixture::SetUp();
    // The test thread is the UI thread: it owns the loop the windows post to.
    ASSERT_TRUE(g_main_context_acquire(g_main_context_default()));
  }
  void TearDown() override {
    DeleteClosedBookWindows();
    Drain();
    g_main_context_release(g_main_context_default());
    ReaderViewFixture::TearDown();
  }
  // Runs what is due on the loop without waiting.
  static void Drain() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
  // Runs the loop, waiting for the worker's posts, until the condition holds.
  static bool PumpUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 100000 && !done(); ++i) g_main_context_iteration(nullptr, !done());
    return done();
  }
};

// Counts pixels of the frame inside the rectangle that pass the test.
inline int CountPixels(const BookImage& image, const TMRVP_Rect& r,
                       const std::function<bool(uint8_t, uint8_t, uint8_t)>& test) {
  int n = 0;
  for (int y = std::max(0, r.top); y < std::min(image.height, r.bottom); ++y)
    for (int x = std::max(0, r.left); x < std::min(image.width, r.right); ++x) {
      uint32_t p = image.At(x, y);
      n += test(uint8_t(p >> 16), uint8_t(p >> 8), uint8_t(p));
    }
  return n;
}

inline bool Dark(uint8_t r, uint8_t g, uint8_t b) { return r < 100 && g < 100 && b < 100; }
inline bool White(uint8_t r, uint8_t g, uint8_t b) { return r > 250 && g > 250 && b > 250; }

}  // namespace lumo::shell::test
