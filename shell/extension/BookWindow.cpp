/*
 * Shows a book on a page's canvas. The UI thread lays out and asks the scheduler for a render; a
 * worker paints into a surface; back on the UI thread FinishRender copies it into page_, and
 * Redraw adds the reader's marks and puts the changed part on the canvas. TMRVU_ReaderKitLock
 * covers painting and the release of kit references, workLock_ the job slot and the stop flag.
 * Posted calls hold a shared Life whose window pointer Close clears, so late ones do nothing. A
 * handle closes its window at once but leaves the deletion to the loop.
 */
#include "shell/extension/BookWindow.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include <cairo.h>

#include "platform/Colours.h"
#include "port/Locks.h"
#include "scriptbridge/JSMainLoop.h"
#include "shell/core/ReaderBoxes.h"

namespace lumo::shell {
namespace {

using KitLock = TMUtil::MutexLock;

constexpr TMRVP_Colour kWhite = 0xFFFFFF;

bool Same(const TMRVP_Rect& a, const TMRVP_Rect& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// Inverted rectangles count as empty too, which Intersect relies on.
bool Empty(const TMRVP_Rect& r) { return r.width() <= 0 || r.height() <= 0; }

TMRVP_Rect Intersect(const TMRVP_Rect& a, const TMRVP_Rect& b) {
  TMRVP_Rect r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
               std::min(a.bottom, b.bottom)};
  // Areas that do not meet would give a negative size, such as left 20 and right 10; they become
  // the zero rectangle instead.
  return Empty(r) ? TMRVP_Rect{} : r;
}

JSValueRef Property(JSContextRef context, JSObjectRef object, const char* name) {
  JSStringRef n = JSStringCreateWithUTF8CString(name);
  JSValueRef value = JSObjectGetProperty(context, object, n, nullptr);
  // The name string is a reference of ours and must be released; the value belongs to the garbage
  // collector.
  JSStringRelease(n);
  return value;
}

JSObjectRef ObjectProperty(JSContextRef context, JSObjectRef object, const char* name) {
  JSValueRef value = Property(context, object, name);
  // A missing property and a primitive value both answer null, so callers have one case to test.
  return value && JSValueIsObject(context, value) ? JSValueToObject(context, value, nullptr)
                                                  : nullptr;
}

JSValueRef Text(JSContextRef context, const std::string& text) {
  JSStringRef s = JSStringCreateWithUTF8CString(text.c_str());
  JSValueRef value = JSValueMakeString(context, s);
  JSStringRelease(s);
  return value;
}

}  // namespace

// --- The canvas ---------------------------------------------------------------------------------

std::unique_ptr<JSCanvasTarget> JSCanvasTarget::Make(JSGlobalContextRef context,
                                                     JSObjectRef canvas) {
  // Each failure in here returns before anything is protected, so there is nothing to undo.
  if (!context || !canvas) return nullptr;
  JSObjectRef getContext = ObjectProperty(context, canvas, "getContext");
  if (!getContext || !JSObjectIsFunction(context, getContext)) return nullptr;
  JSValueRef kind = Text(context, "2d");
  JSValueRef exception = nullptr;
  JSValueRef result = JSObjectCallAsFunction(context, getContext, canvas, 1, &kind, &exception);
  if (exception || !result || !JSValueIsObject(context, result)) return nullptr;
  JSObjectRef context2d = JSValueToObject(context, result, nullptr);
  return std::unique_ptr<JSCanvasTarget>(new JSCanvasTarget(context, canvas, context2d));
}

JSCanvasTarget::JSCanvasTarget(JSGlobalContextRef context, JSObjectRef canvas,
                               JSObjectRef context2d)
    : context_(JSGlobalContextRetain(context)), canvas_(canvas), context2d_(context2d) {
  // The garbage collector does not look into our heap objects, so what the members hold must be
  // protected for as long as this object lives.
  JSValueProtect(context_, canvas_);
  JSValueProtect(context_, context2d_);
}

JSCanvasTarget::~JSCanvasTarget() {
  Drop(image_);
  Drop(array_);
  Drop(context2d_);
  Drop(canvas_);
  // The context goes last, because dropping the protected objects still needs it.
  JSGlobalContextRelease(context_);
}

// Takes the member by reference and clears it, so dropping it again has no effect.
void JSCanvasTarget::Drop(JSObjectRef& value) {
  if (value) JSValueUnprotect(context_, value);
  value = nullptr;
}

// One ImageData is kept and reused while the frame size stays the same; another size replaces it.
bool JSCanvasTarget::EnsureImage(int width, int height) {
  if (image_ && width == width_ && height == height_) return true;
  Drop(image_);
  Drop(array_);
  // Zeroed before the new image is made, so a failure halfway leaves no size that belongs to a
  // dropped image.
  width_ = height_ = 0;
  if (width <= 0 || height <= 0) return false;
  // The pixels live in an array the script engine made and owns: arrays over our own memory
  // abort the web process.
  JSValueRef exception = nullptr;
  JSObjectRef array = JSObjectMakeTypedArray(context_, kJSTypedArrayTypeUint8ClampedArray,
                                             size_t(width) * height * 4, &exception);
  if (exception || !array) return false;
  JSObjectRef constructor =
      ObjectProperty(context_, JSContextGetGlobalObject(context_), "ImageData");
  if (!constructor || !JSObjectIsConstructor(context_, constructor)) return false;
  JSValueRef arguments[] = {array, JSValueMakeNumber(context_, width),
                            JSValueMakeNumber(context_, height)};
  JSObjectRef image = JSObjectCallAsConstructor(context_, constructor, 3, arguments, &exception);
  if (exception || !image) return false;
  array_ = array;
  image_ = image;
  // Protected only once both objects exist, so the early returns above have nothing to release.
  JSValueProtect(context_, array_);
  JSValueProtect(context_, image_);
  width_ = width;
  height_ = height;
  return true;
}

// Converts just the changed area; the rest of the array keeps the pixels of earlier frames.
void JSCanvasTarget::Put(const BookImage& frame, const TMRVP_Rect& dirty) {
  TMRVP_Rect area = Intersect(dirty, {0, 0, frame.width, frame.height});
  if (Empty(area) || !EnsureImage(frame.width, frame.height)) return;
  JSValueRef exception = nullptr;
  // JavaScriptCore does not promise this pointer beyond its next API call, so it is fetched for
  // each frame and the copy loop makes no script calls.
  auto* bytes = static_cast<uint8_t*>(JSObjectGetTypedArrayBytesPtr(context_, array_, &exception));
  if (exception || !bytes) return;
  for (int y = area.top; y < area.bottom; ++y) {
    // The array is packed without row padding: at width 100, row 2 and column 5 start at byte (200
    // + 5) * 4 = 820.
    uint8_t* out = bytes + (size_t(y) * width_ + area.left) * 4;
    const uint32_t* in = frame.pixels.data() + size_t(y) * frame.width + area.left;
    for (int x = area.left; x < area.right; ++x, out += 4) {
      uint32_t p = *in++;
      // The canvas wants the bytes as red, green, blue, alpha: 0xFF102030 becomes 10 20 30 FF.
      // Alpha is forced to opaque.
      out[0] = uint8_t(p >> 16), out[1] = uint8_t(p >> 8), out[2] = uint8_t(p), out[3] = 0xFF;
    }
  }
  JSObjectRef put = ObjectProperty(context_, context2d_, "putImageData");
  if (!put || !JSObjectIsFunction(context_, put)) return;
  // The image is placed at 0,0 as a whole, and the last four arguments limit the copy to the
  // changed area.
  JSValueRef arguments[] = {image_,
                            JSValueMakeNumber(context_, 0),
                            JSValueMakeNumber(context_, 0),
                            JSValueMakeNumber(context_, area.left),
                            JSValueMakeNumber(context_, area.top),
                            JSValueMakeNumber(context_, area.width()),
                            JSValueMakeNumber(context_, area.height())};
  JSObjectCallAsFunction(context_, put, context2d_, 7, arguments, nullptr);
}

void JSCanvasTarget::SetCursor(const std::string& cssCursor) {
  JSObjectRef style = ObjectProperty(context_, canvas_, "style");
  if (!style) return;
  JSStringRef name = JSStringCreateWithUTF8CString("cursor");
  JSObjectSetProperty(context_, style, name, Text(context_, cssCursor), kJSPropertyAttributeNone,
                      nullptr);
  JSStringRelease(name);
}

// A named cursor wins over an image; an image is turned into a PNG inside a data URL. What cannot
// be encoded becomes the default cursor.
std::string CursorCss(const TMRVU_Cursor& cursor) {
  if (!cursor.name.empty()) return cursor.name;
  const TMRVP_CursorImage* image = cursor.image.get();
  // The length test keeps the row copies below from reading past the end of a short buffer.
  if (!image || image->width <= 0 || image->height <= 0 ||
      image->bgra.size() < size_t(image->width) * image->height * 4)
    return "default";
  // Cairo decides how long a row is, so the rows are copied one at a time to its stride.
  int stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, image->width);
  std::vector<uint8_t> pixels(size_t(stride) * image->height);
  for (int y = 0; y < image->height; ++y)
    std::memcpy(pixels.data() + size_t(y) * stride,
                image->bgra.data() + size_t(y) * image->width * 4, size_t(image->width) * 4);
  // The surface draws on our buffer without copying it, so pixels must outlive the surface.
  cairo_surface_t* surface = cairo_image_surface_create_for_data(
      pixels.data(), CAIRO_FORMAT_ARGB32, image->width, image->height, stride);
  std::string png;
  cairo_status_t status = cairo_surface_write_to_png_stream(
      surface,
      [](void* closure, const unsigned char* data, unsigned int length) {
        static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
        return CAIRO_STATUS_SUCCESS;
      },
      &png);
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS || png.empty()) return "default";
  gchar* base64 = g_base64_encode(reinterpret_cast<const guchar*>(png.data()), png.size());
  // CSS requires a keyword after the image as a fallback. A hot spot at 4,7 gives "url(...) 4 7,
  // default".
  std::string css = "url(data:image/png;base64," + std::string(base64) + ") " +
                    std::to_string(image->hotX) + " " + std::to_string(image->hotY) + ", default";
  g_free(base64);
  return css;
}

// --- The window ---------------------------------------------------------------------------------

struct BookWindow::RenderJob {
  // This reference keeps the renderer alive through the paint, whatever the reader does meanwhile.
  // It may be given up only under TMRVU_ReaderKitLock.
  dp::ref<dpdoc::Renderer> renderer;
  int width = 0, height = 0;
  std::unique_ptr<TMRVP_WindowsScreenSurface> surface;
  std::shared_ptr<Life> life;
  GMainContext* context = nullptr;
};

BookWindow::BookWindow(const BookWindowArgs& args, std::unique_ptr<BookCanvas> canvas)
    : canvas_(std::move(canvas)),
      life_(std::make_shared<Life>(Life{this})),
      uiContext_(g_main_context_ref_thread_default()),
      scheduler_([this] { StartRender(); }) {
  reader_ =
      std::make_unique<TMRVU_Reader>(this, args.id, args.ean, args.primary, args.password, false);
  reader_->SetCursorSink([this](const TMRVU_Cursor& cursor) {
    if (canvas_) canvas_->SetCursor(CursorCss(cursor));
  });
  // Started when the members it works with have been constructed.
  worker_ = std::thread([this] { RunWorker(); });
  // The book opens once the element's creation has returned to the page.
  Post(&BookWindow::OpenBook);
}

// Has to run on the UI thread: Close clears the Life pointer without a lock, and the posted calls
// read it there.
BookWindow::~BookWindow() {
  Close();
  {
    std::lock_guard<std::mutex> g(workLock_);
    stopWorker_ = true;
  }
  workReady_.notify_all();
  // Waits for a paint that is under way. The kit lock must not be held here, or the worker could
  // not finish that paint.
  worker_.join();
  {
    KitLock lock(TMRVU_ReaderKitLock);
    // A job the worker did not take still holds a renderer, hence the lock around its deletion.
    work_.reset();
  }
  // The reader goes after the worker has ended, so no paint can be using its renderer.
  reader_.reset();
  g_main_context_unref(uiContext_);
}

void BookWindow::Post(void (BookWindow::*member)()) {
  struct Call {
    std::shared_ptr<Life> life;
    void (BookWindow::*member)();
  };
  // Holds the Life and not the window itself, so the call may arrive after the window is gone.
  auto* call = new Call{life_, member};
  bool posted = JSPostToMainContext(
      uiContext_, 0,
      [](void* data) {
        std::unique_ptr<Call> c(static_cast<Call*>(data));
        if (BookWindow* window = c->life->window) (window->*(c->member))();
      },
      call);
  // A call that was not posted will not run its callback, which would otherwise free it.
  if (!posted) delete call;
}

void BookWindow::OpenBook() {
  if (closed_) return;
  // closed_ is tested again after this call, in case opening the book ends in a close.
  reader_->OpenForBookWindow();
  // The page hears the first page's size now: the element was laid out before the book opened.
  if (!closed_ && reader_->IsDocumentOpen()) reader_->UpdateViewport();
}

void BookWindow::Close() {
  if (closed_) return;
  // The reader closes while the window still counts as open, so what it asks of its host on the
  // way is still answered.
  reader_->Close();
  closed_ = true;
  pageReady_ = false;
  // From here on, calls and render results already on their way are dropped when they arrive.
  life_->window = nullptr;
  canvas_.reset();
}

// Stores the rectangle and no more; LayOut applies it.
void BookWindow::SetRect(const ElementRect& rect) { rect_ = rect; }

void BookWindow::ResizePage() {
  page_ = BookImage(viewRect_.width(), viewRect_.height(), 0xFFFFFFFFu);
}

void BookWindow::LayOut() {
  if (closed_) return;
  // Asked before anything changes, because afterwards the answer would be about the new layout.
  bool selectionShown = reader_->IsDocumentOpen() && reader_->IsSelectionOnScreen();
  TMRVP_Rect view{0, 0, rect_.Width(), rect_.Height()};
  bool rebuilt = false;
  // An empty view, as of a collapsed element, keeps the last size and its page.
  if (!Empty(view) && !Same(view, viewRect_)) {
    viewRect_ = view;
    pageReady_ = false;
    ResizePage();
    reader_->ClearOverlayRects();
    if (dpdoc::Renderer* renderer = reader_->GetRenderer()) {
      double scale = reader_->GetScale();
      KitLock lock(TMRVU_ReaderKitLock);
      // The renderer measures in unscaled units: 800 pixels at scale 2 are 400.
      renderer->setViewport(view.width() / scale, view.height() / scale, false);
    }
    rebuilt = true;
  }
  reader_->RefreshLayout(true);
  reader_->MarkScreenChanged();
  reader_->UpdateViewport();
  dp::ref<dpdoc::Location> start;
  if (selectionShown && reader_->GetSelectionLocations(&start, nullptr) && start &&
      reader_->GetRenderer()) {
    // The selection stays on screen across the new layout.
    KitLock lock(TMRVU_ReaderKitLock);
    reader_->GetRenderer()->navigateToLocation(start.get());
    start = {};
  } else if (rebuilt) {
    ScheduleRender();
  }
  KitLock lock(TMRVU_ReaderKitLock);
  // The location is a kit reference. It was declared before the lock and would outlive it, so it
  // is cleared by hand while the lock is held.
  start = {};
}

bool BookWindow::IsViewValid() { return !closed_ && canvas_ != nullptr; }

bool BookWindow::GetViewRect(TMRVP_Rect& rect) {
  rect = {0, 0, rect_.Width(), rect_.Height()};
  return !Empty(rect);
}

void BookWindow::InvalidateArea(const TMRVP_Rect& rect) {
  if (Empty(rect)) return;
  if (dirtyEmpty_) {
    dirty_ = rect;
    dirtyEmpty_ = false;
    return;
  }
  // Areas grow into one bounding box: 0,0 to 10,10 and 50,50 to 60,60 become 0,0 to 60,60.
  dirty_ = {std::min(dirty_.left, rect.left), std::min(dirty_.top, rect.top),
            std::max(dirty_.right, rect.right), std::max(dirty_.bottom, rect.bottom)};
}

void BookWindow::ScheduleRedraw() {
  if (closed_ || redrawPosted_) return;
  // Further requests join the posted redraw. Redraw clears the flag first, so a request made while
  // it draws posts another.
  redrawPosted_ = true;
  Post(&BookWindow::Redraw);
}

void BookWindow::ScheduleRender() {
  if (closed_) return;
  // The render under way shows the screen as it was, so FinishRender must discard its result.
  if (scheduler_.InFlight()) staleResult_ = true;
  if (renderPosted_) return;
  renderPosted_ = true;
  // Requests made inside one piece of UI work (a layout change asks several times) are one.
  Post(&BookWindow::StartRenderRequest);
}

void BookWindow::StartRenderRequest() {
  renderPosted_ = false;
  if (!closed_) scheduler_.Request();
}

void BookWindow::ResetSurface() {
  GetViewRect(viewRect_);
  pageReady_ = false;
  ResizePage();
}

void BookWindow::ReleaseSurface() { pageReady_ = false; }

// Each way through must lead to one scheduler_.Completed(): here when there is nothing to paint or
// the cache serves, otherwise in FinishRender.
void BookWindow::StartRender() {
  staleResult_ = false;
  if (closed_ || !reader_->IsDocumentOpen() || Empty(viewRect_)) {
    scheduler_.Completed();
    return;
  }
  ++rendersStarted_;
  // A screen shown before is in the reader's cache.
  if (TMRVU_Surface* cached = reader_->GetSurface()) {
    auto* surface = dynamic_cast<TMRVP_WindowsScreenSurface*>(cached);
    // A surface kept from another view size is passed over, and the screen is painted afresh.
    bool fits =
        surface && surface->Width() == viewRect_.width() && surface->Height() == viewRect_.height();
    if (fits) ShowPage(*surface);
    // Released whether it was shown or not; ShowPage has copied the pixels by now.
    TMRVP_SurfaceRegistry::Release(cached);
    if (fits) {
      PagePainted();
      scheduler_.Completed();
      return;
    }
  }
  auto job = std::make_unique<RenderJob>();
  {
    KitLock lock(TMRVU_ReaderKitLock);
    job->renderer = dp::ref<dpdoc::Renderer>::share(reader_->GetRenderer());
  }
  job->width = viewRect_.width();
  job->height = viewRect_.height();
  job->life = life_;
  job->context = uiContext_;
  {
    std::lock_guard<std::mutex> g(workLock_);
    work_ = std::move(job);
  }
  workReady_.notify_one();
}

// Works from the job's own copies of size and renderer and leaves the window's UI state alone, so
// it needs no lock for that state.
void BookWindow::RunWorker() {
  for (;;) {
    std::unique_ptr<RenderJob> job;
    {
      std::unique_lock<std::mutex> l(workLock_);
      workReady_.wait(l, [this] { return stopWorker_ || work_; });
      // Stopping wins over a waiting job; the destructor disposes of that job.
      if (stopWorker_) return;
      job = std::move(work_);
    }
    job->surface = std::make_unique<TMRVP_WindowsScreenSurface>(job->width, job->height);
    // A surface that could not be made is still sent back, so that FinishRender can reject it and
    // complete the request.
    if (job->surface->IsValid()) {
      job->surface->FillRect(0, 0, job->width, job->height, kWhite);
      KitLock lock(TMRVU_ReaderKitLock);
      job->renderer->paint(0, 0, job->width, job->height, job->surface.get());
    }
    GMainContext* context = job->context;
    // Ownership passes to the callback, or returns to the code below if posting fails.
    RenderJob* done = job.release();
    bool posted = JSPostToMainContext(
        context, 0,
        [](void* data) {
          std::unique_ptr<RenderJob> finished(static_cast<RenderJob*>(data));
          if (BookWindow* window = finished->life->window) window->FinishRender(*finished);
          KitLock lock(TMRVU_ReaderKitLock);
          // The lock ends before the job is destroyed, so the renderer is given up here, while it
          // is still held.
          finished->renderer = {};
        },
        done);
    if (!posted) {
      KitLock lock(TMRVU_ReaderKitLock);
      delete done;
    }
  }
}

void BookWindow::FinishRender(RenderJob& job) {
  // A result for another view size, another renderer or a screen that has moved on since is
  // not shown: the render asked for meanwhile follows.
  bool usable = !closed_ && !staleResult_ && job.surface && job.surface->IsValid() &&
                job.width == viewRect_.width() && job.height == viewRect_.height() &&
                reader_->IsDocumentOpen() && job.renderer.get() == reader_->GetRenderer();
  if (usable) {
    ShowPage(*job.surface);
    // The reader's screen cache holds the surface from now on.
    reader_->SetSurface(job.surface.release());
    PagePainted();
  }
  scheduler_.Completed();
}

void BookWindow::ShowPage(const TMRVP_WindowsScreenSurface& surface) {
  // The copy covers what page and surface have in common, and page_ is brought to the view's size
  // first.
  if (page_.width != viewRect_.width() || page_.height != viewRect_.height()) ResizePage();
  int w = std::min(page_.width, surface.Width()), h = std::min(page_.height, surface.Height());
  const uint8_t* bits = surface.Bits();
  for (int y = 0; y < h; ++y) {
    const uint8_t* in = bits + size_t(y) * surface.Stride();
    // Surface pixels are three bytes, blue first, in rows of their own stride: 30 20 10 becomes
    // 0xFF102030.
    uint32_t* out = page_.pixels.data() + size_t(y) * page_.width;
    for (int x = 0; x < w; ++x, in += 3)
      out[x] = 0xFF000000u | (uint32_t(in[2]) << 16) | (uint32_t(in[1]) << 8) | in[0];
  }
}

void BookWindow::PagePainted() {
  reader_->RefreshOverlays();
  // Set before the overlays are invalidated, so that a redraw they cause finds the page ready.
  pageReady_ = true;
  reader_->InvalidateOverlays(true);
}

void BookWindow::Redraw() {
  redrawPosted_ = false;
  if (closed_) return;
  if (reader_->IsDocumentOpen() && pageReady_ && canvas_) {
    // The marks go onto a copy, so a changed selection can be drawn without rendering the page
    // again.
    BookImage frame = page_;
    PaintReaderMarks(frame, page_, *reader_, 0, 0);
    TMRVP_Rect all{0, 0, frame.width, frame.height};
    // With no area recorded the whole frame is put. While the page is not ready, recorded areas
    // are kept for a later redraw.
    TMRVP_Rect area = dirtyEmpty_ ? all : Intersect(dirty_, all);
    if (!Empty(area)) canvas_->Put(frame, area);
    dirtyEmpty_ = true;
  }
  reader_->Repaint(false);
}

// Buttons fill the low three bits and keys the bits from 0x100 up: buttons 1 with ctrl gives
// 0x201.
int BookWindow::ModifierFlags(const BookInput& input, bool withButtons) const {
  int flags = withButtons ? (input.buttons & 7) : 0;
  if (input.shift) flags |= 0x100;
  if (input.ctrl) flags |= 0x200;
  if (input.alt) flags |= 0x400;
  return flags;
}

// The answer tells whether the window used up the event. Mouse moves and buttons answer false even
// when the reader got them.
bool BookWindow::HandleInput(const BookInput& input) {
  if (closed_) return false;
  bool open = reader_->IsDocumentOpen();
  TMRVP_Rect view;
  bool hasView = GetViewRect(view);
  int x = input.x, y = input.y;
  switch (input.kind) {
    case BookInput::kMouseMove:
      // Bit 0 is taken out of the flags because the reader gets that button as an argument of its
      // own.
      if (hasView && open)
        reader_->HandleMouseMove(x, y, view, ModifierFlags(input, true) & ~1,
                                 (input.buttons & 1) != 0);
      return false;
    case BookInput::kMouseDown:
      if (input.button == 0) {
        // A press counts only inside the view, while a release is passed on from anywhere, so a
        // drag may end outside.
        bool inside = x >= view.left && x < view.right && y >= view.top && y < view.bottom;
        if (open && inside) reader_->HandleMouseDown(x, y, ModifierFlags(input, true));
      } else if (input.button == 2) {
        reader_->HandleRightButtonDown(x, y, x, y, view);
      }
      return false;
    case BookInput::kMouseUp:
      if (input.button == 0) {
        if (open) reader_->HandleMouseUp(x, y, x, y, view, ModifierFlags(input, true));
      } else if (input.button == 2) {
        reader_->HandleRightButtonUp(x, y, x, y, view);
      }
      return false;
    case BookInput::kWheel: {
      WheelOutcome outcome = WheelStep(input.wheelDelta, input.ctrl, open, reader_->GetFontSize());
      if (outcome.changeFont) reader_->SetFontSize(outcome.fontSize);
      return outcome.handled;
    }
    case BookInput::kKey:
      // Home and End go to the book's start and end; every other key is the page's.
      if (input.key != "Home" && input.key != "End") return false;
      if (open) reader_->NavigateToStartOrEnd(input.key == "Home");
      return true;
    case BookInput::kBack:
    case BookInput::kForward:
      // Forward is one page on, back is one page less; the event is used up even when no book is
      // open.
      if (open) reader_->AdvancePage(input.kind == BookInput::kForward ? 1 : -1);
      return true;
  }
  return false;
}

// --- Handles and the factory --------------------------------------------------------------------

namespace {

// Closed windows waiting for their deletion on the UI thread's loop.
std::set<BookWindow*>& Closing() {
  // Allocated and not destroyed, so it can still be used while other static objects are torn down
  // at exit.
  static auto* closing = new std::set<BookWindow*>();
  return *closing;
}

}  // namespace

void BookWindowHandle::Close() {
  if (!window_) return;
  BookWindow* window = window_;
  window_ = nullptr;
  window->Close();
  // Deletion waits for the loop because the close may come from inside one of the window's own
  // methods.
  Closing().insert(window);
  bool posted = JSPostToMainContext(
      g_main_context_default(), 0,
      [](void* data) {
        auto* w = static_cast<BookWindow*>(data);
        // Whoever removes the window from the set deletes it, so this callback and
        // DeleteClosedBookWindows cannot both do so.
        if (Closing().erase(w)) delete w;
      },
      window);
  if (!posted && Closing().erase(window)) delete window;
}

void DeleteClosedBookWindows() {
  std::set<BookWindow*> closing;
  // Emptied before the deletions start, so callbacks still queued find nothing to delete. Each
  // deletion waits for that window's worker to end.
  closing.swap(Closing());
  for (BookWindow* window : closing) delete window;
}

std::unique_ptr<ElementWindow> ReaderBookWindowFactory::Create(const BookWindowArgs& args,
                                                               JSGlobalContextRef context,
                                                               JSObjectRef canvas) {
  std::unique_ptr<JSCanvasTarget> target = JSCanvasTarget::Make(context, canvas);
  // Without a 2d context there is nothing to draw on, so no window or worker is made.
  if (!target) return nullptr;
  return std::make_unique<BookWindowHandle>(std::make_unique<BookWindow>(args, std::move(target)));
}

}  // namespace lumo::shell
