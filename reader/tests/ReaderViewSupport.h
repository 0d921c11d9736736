// An in-memory drawing target, UI timers the test pumps, a page-event recorder and a fixture
// with a PDF and an EPUB book in the library, for the reader's view tests.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/PlatformProvider.h"
#include "reader/Reader.h"
#include "reader/tests/ManagerTestSupport.h"
#include "reader/tests/ReaderTestSupport.h"
#include "testsupport/FakeClock.h"

namespace reader_test {

// Draws nothing: it counts the reader's requests and keeps the invalidated areas, so a test can
// check what the reader asked for. The fields are public so that a test can change the size or
// validity in the middle of a run.
class MemorySurface : public TMRVU_ISurfaceProxy {
 public:
  MemorySurface(int w, int h) : width(w), height(h) {}
  bool IsViewValid() override { return valid; }
  bool GetViewRect(TMRVP_Rect& rect) override {
    rect = {0, 0, width, height};
    // A surface with no width or height still fills in the rectangle but reports failure.
    return width > 0 && height > 0;
  }
  void InvalidateArea(const TMRVP_Rect& rect) override { invalidated.push_back(rect); }
  void ScheduleRedraw() override { ++redraws; }
  void ScheduleRender() override { ++renders; }
  void ResetSurface() override { ++resets; }
  void ReleaseSurface() override { ++releases; }

  int width, height;
  bool valid = true;
  std::vector<TMRVP_Rect> invalidated;
  int redraws = 0, renders = 0, resets = 0, releases = 0;
};

// UI timers held until the test runs them.
class PumpedTimers : public PlatformProviderStub {
 public:
  // Its address serves as the timer's handle. Each timer is held by its own unique_ptr, so the
  // address stays the same when the vector grows.
  struct Timer {
    TMRVP_UiFunction function;
    void* context;
    bool repeat;
    bool alive = true;
  };
  // The delay is ignored; a timer is due at the next pump, whatever time was asked for.
  TMRVP_TimerHandle StartUiTimer(uint64_t, TMRVP_UiFunction function, void* context,
                                 bool repeat) override {
    auto timer = std::make_unique<Timer>(Timer{function, context, repeat});
    TMRVP_TimerHandle handle = timer.get();
    timers.push_back(std::move(timer));
    return handle;
  }
  // Only marks the timer as ended. Erasing it would shift the entries under a running PumpOnce and
  // free a timer whose function may be the caller. An unknown handle changes nothing.
  void StopUiTimer(TMRVP_TimerHandle handle) override {
    for (auto& t : timers)
      if (t.get() == handle) t->alive = false;
  }
  // Runs every live timer once; one-shot timers end after their run.
  void PumpOnce() {
    // The size is fixed before the loop, so a timer started by a callback waits for the next pump.
    // Access by index stays valid when such a start makes the vector reallocate.
    size_t n = timers.size();
    for (size_t i = 0; i < n; ++i) {
      Timer* t = timers[i].get();
      if (!t->alive) continue;
      // A one-shot timer is ended before its function runs, so Live() no longer counts it during
      // the call.
      if (!t->repeat) t->alive = false;
      t->function(t->context);
    }
  }
  // Pumps until no timer is alive (or the step limit is reached).
  void PumpAll(int limit = 1000) {
    // The limit ends the loop when a repeating timer is never stopped or a callback keeps starting
    // new ones.
    for (int i = 0; i < limit && Live() > 0; ++i) PumpOnce();
  }
  size_t Live() const {
    size_t n = 0;
    for (auto& t : timers) n += t->alive;
    return n;
  }
  std::vector<std::unique_ptr<Timer>> timers;
};

// What the page heard.
struct PageLog {
  std::vector<std::string> events;
  std::vector<ReturnCode> opens;
  // What the provider returns when asked about an internal navigation; a test sets it to false to
  // refuse.
  bool navigationAnswer = true;
  int navigationAsks = 0;
  std::vector<std::pair<int, int>> clicks;
  struct Mouse {
    bool note, selection;
    std::string text;
    int clickCount;
    size_t notes;
  };
  std::vector<Mouse> mouse;
  std::vector<std::pair<double, double>> sizes;
  int scrollUpdates = 0;
  bool released = false;
};

// Writes the reader's callbacks into a PageLog owned by the fixture. The log outlives the
// provider, so a test can still read it after the reader has released the provider.
class RecordingProvider : public TMRVUI_IReaderProvider {
 public:
  explicit RecordingProvider(PageLog* log) : log_(log) {}
  // The object deletes itself, so it must come from new, as in the fixture's factory, and must not
  // be used after this call.
  void Release() override {
    log_->released = true;
    delete this;
  }
  void OnBookOpen(const ReturnCode& rc) override {
    log_->opens.push_back(rc);
    log_->events.push_back("open");
  }
  void OnBookClose() override { log_->events.push_back("close"); }
  bool OnInternalNavigation(dpdoc::Location*) override {
    ++log_->navigationAsks;
    return log_->navigationAnswer;
  }
  // Left and right clicks both add their point to clicks; only the event name tells them apart.
  void OnClick(int x, int y, bool left) override {
    log_->clicks.push_back({x, y});
    log_->events.push_back(left ? "onClick" : "onRClick");
  }
  void OnMouseEvent(int, int, bool note, bool selection, TMRVU_MouseButton, dpdoc::Location*,
                    dpdoc::Location*, const std::string& text, int clickCount,
                    const std::vector<TMRVU_AnnotationItem>& notes) override {
    // Keeps the number of notes and not the notes themselves. The event name below depends on the
    // selection flag alone.
    log_->mouse.push_back({note, selection, text, clickCount, notes.size()});
    log_->events.push_back(selection ? "onSelectionEnd" : "onAnnotationClick");
  }
  void OnNaturalSizeChange(double w, double h) override { log_->sizes.push_back({w, h}); }
  void OnAnnotationUpdate(const std::vector<std::string>&, int action) override {
    log_->events.push_back("annotation" + std::to_string(action));
  }
  void OnBookmarkUpdate(const TMRVU_BookmarkItem&, int action) override {
    log_->events.push_back("bookmark" + std::to_string(action));
  }
  bool OnScrollUpdate(const PagePosition&, const PagePosition&, const std::vector<int>&,
                      const std::vector<TMRVU_AnnotationItem>&,
                      const std::vector<TMRVU_BookmarkItem>&, const ClickInfo&,
                      const std::string&) override {
    ++log_->scrollUpdates;
    return true;
  }

 private:
  PageLog* log_;
};

constexpr const char* kViewPdfEan = "9780000000000";
constexpr const char* kViewEpubEan = "9780000000001";
constexpr const char* kSentenceEan = "9780000000002";

// Readers made here hold pointers to the members below. A test keeps them in local variables,
// which are destroyed before the fixture.
class ReaderViewFixture : public ReaderFixture {
 protected:
  void SetUp() override;
  void TearDown() override;
  // A book window's reader on an in-memory target of 600 x 800.
  std::unique_ptr<TMRVU_Reader> Window(const std::string& ean, const std::string& id = "r1",
                                       bool primary = false);
  // A headless reader over a file.
  std::unique_ptr<TMRVU_Reader> Headless(const std::string& path, bool attach);
  // The on-screen rectangles of the first match of text; the centre of the first one.
  bool FindWord(TMRVU_Reader& reader, const std::string& text, int& x, int& y,
                std::vector<OverlayRect>* rects = nullptr);

  std::string pdf_, epub_, sentences_;
  MemorySurface surface_{600, 800};
  PumpedTimers timers_;
  // In manual mode, so the time between presses is exactly what a test advances.
  lumo::test::FakeClock clock_{lumo::test::FakeClock::Mode::kManual};
  PageLog log_;
  FlakyNoteStore store_;
};

}  // namespace reader_test
