// The book window of a reader element: one reader over the element's book, its page rendered on
// a worker into private memory and shown, with the highlight boxes blended over it, in the
// element's canvas. UI thread only, except the render job itself.
#pragma once

#include <JavaScriptCore/JavaScript.h>
#include <glib.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "reader/Reader.h"
#include "reader/SurfaceProxy.h"
#include "shell/core/BookPaint.h"
#include "shell/core/ReaderElement.h"

namespace lumo::shell {

// Where the frames of a book window go: the element's canvas in the program, a recorder in tests.
class BookCanvas {
 public:
  virtual ~BookCanvas() = default;
  // Shows the dirty part of frame, which has the view's size.
  virtual void Put(const BookImage& frame, const TMRVP_Rect& dirty) = 0;
  virtual void SetCursor(const std::string& cssCursor) = 0;
};

// The canvas element of a page: frames are copied into a script-owned Uint8ClampedArray behind
// one ImageData and shown with putImageData, only the dirty rectangle.
class JSCanvasTarget : public BookCanvas {
 public:
  // Null when the element has no 2D context.
  static std::unique_ptr<JSCanvasTarget> Make(JSGlobalContextRef context, JSObjectRef canvas);
  ~JSCanvasTarget() override;
  void Put(const BookImage& frame, const TMRVP_Rect& dirty) override;
  void SetCursor(const std::string& cssCursor) override;

 private:
  JSCanvasTarget(JSGlobalContextRef context, JSObjectRef canvas, JSObjectRef context2d);
  bool EnsureImage(int width, int height);
  void Drop(JSObjectRef& value);

  JSGlobalContextRef context_;
  JSObjectRef canvas_, context2d_;
  JSObjectRef array_ = nullptr, image_ = nullptr;
  int width_ = 0, height_ = 0;
};

// The CSS cursor of a reader's cursor: its name, or its image as a PNG data URL with its hot
// spot; "default" for none.
std::string CursorCss(const TMRVU_Cursor& cursor);

// An input event of the element's canvas, in element coordinates.
struct BookInput {
  enum Kind { kMouseMove, kMouseDown, kMouseUp, kWheel, kKey, kBack, kForward };
  Kind kind = kMouseMove;
  int x = 0, y = 0;
  int button = 0;   // the changed button: 0 left, 1 middle, 2 right
  int buttons = 0;  // held buttons: 1 left, 2 right, 4 middle
  bool shift = false, ctrl = false, alt = false;
  int wheelDelta = 0;  // 120 per notch, positive away from the user
  std::string key;     // a key's name as the page's key events give it ("Home", "End")
};

class BookWindow : public TMRVU_ISurfaceProxy, public BookWindowSink {
 public:
  BookWindow(const BookWindowArgs& args, std::unique_ptr<BookCanvas> canvas);
  ~BookWindow() override;
  BookWindow(const BookWindow&) = delete;
  BookWindow& operator=(const BookWindow&) = delete;

  // --- BookWindowSink ---
  void SetRect(const ElementRect& rect) override;
  void LayOut() override;
  // Closes the book and drops the canvas; later results of a render in flight are dropped.
  void Close() override;

  // --- TMRVU_ISurfaceProxy ---
  bool IsViewValid() override;
  bool GetViewRect(TMRVP_Rect& rect) override;
  void InvalidateArea(const TMRVP_Rect& rect) override;
  void ScheduleRedraw() override;
  void ScheduleRender() override;
  void ResetSurface() override;
  void ReleaseSurface() override;

  // True when the page must not act on the event itself.
  bool HandleInput(const BookInput& input);

  TMRVU_Reader& Reader() { return *reader_; }
  bool PageReady() const { return pageReady_; }
  const BookImage& PageImage() const { return page_; }
  int RendersStarted() const { return rendersStarted_; }
  bool RenderInFlight() const { return scheduler_.InFlight(); }

 private:
  struct Life {
    BookWindow* window;
  };
  struct RenderJob;

  void OpenBook();
  void StartRenderRequest();
  void StartRender();
  void FinishRender(RenderJob& job);
  void ShowPage(const TMRVP_WindowsScreenSurface& surface);
  void PagePainted();
  void Redraw();
  void RunWorker();
  void ResizePage();
  int ModifierFlags(const BookInput& input, bool withButtons) const;
  // Runs member on the UI thread's loop unless the window is gone by then.
  void Post(void (BookWindow::*member)());

  std::unique_ptr<BookCanvas> canvas_;
  std::unique_ptr<TMRVU_Reader> reader_;
  std::shared_ptr<Life> life_;
  GMainContext* uiContext_;
  ElementRect rect_;
  TMRVP_Rect viewRect_;
  BookImage page_;
  bool pageReady_ = false;
  bool closed_ = false;
  bool renderPosted_ = false, redrawPosted_ = false;
  // A render asked for while one ran: the running one shows an out-of-date screen.
  bool staleResult_ = false;
  bool dirtyEmpty_ = true;
  TMRVP_Rect dirty_;
  int rendersStarted_ = 0;
  RenderScheduler scheduler_;

  std::mutex workLock_;
  std::condition_variable workReady_;
  std::unique_ptr<RenderJob> work_;
  bool stopWorker_ = false;
  std::thread worker_;
};

// A reader element's window as its binding sees it: the element's life cycle and its input.
class ElementWindow : public BookWindowSink {
 public:
  // True when the page must not act on the event itself.
  virtual bool HandleInput(const BookInput& input) = 0;
};

// What a reader element holds: forwards to its book window and, when the element lets it go,
// closes it and hands it to the UI thread's loop for deletion, so that the window outlives the
// current call stack (which may be inside the window's own reader).
class BookWindowHandle : public ElementWindow {
 public:
  explicit BookWindowHandle(std::unique_ptr<BookWindow> window) : window_(window.release()) {}
  ~BookWindowHandle() override { Close(); }
  void SetRect(const ElementRect& rect) override {
    if (window_) window_->SetRect(rect);
  }
  void LayOut() override {
    if (window_) window_->LayOut();
  }
  void Close() override;
  bool HandleInput(const BookInput& input) override {
    return window_ && window_->HandleInput(input);
  }
  BookWindow* Window() const { return window_; }

 private:
  BookWindow* window_;
};

// Deletes the closed windows still waiting for the loop (the core is stopping).
void DeleteClosedBookWindows();

// Book windows drawing into the canvas elements of a page.
class CanvasBookWindowFactory {
 public:
  virtual ~CanvasBookWindowFactory() = default;
  // Null when no window could be made.
  virtual std::unique_ptr<ElementWindow> Create(const BookWindowArgs& args,
                                                JSGlobalContextRef context, JSObjectRef canvas) = 0;
};

// The program's: a reader over the book of the element's product_ean drawing into the canvas.
class ReaderBookWindowFactory : public CanvasBookWindowFactory {
 public:
  std::unique_ptr<ElementWindow> Create(const BookWindowArgs& args, JSGlobalContextRef context,
                                        JSObjectRef canvas) override;
};

}  // namespace lumo::shell
