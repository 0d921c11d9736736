// The book window over a real reader and generated books, without a display: rendering on the
// worker, one render in flight, the boxes over the page, the wheel and keys, closing.
#include "port/Locks.h"
#include "shell/tests/bookwindow/BookWindowSupport.h"

namespace lumo::shell::test {
namespace {

using reader_test::kViewEpubEan;
using reader_test::kViewPdfEan;

class BookWindowTest : public BookWindowFixture {
 protected:
  std::unique_ptr<BookWindow> Open(const std::string& ean, int width = 600, int height = 800) {
    BookWindowArgs args;
    args.ean = ean;
    args.id = "r1";
    auto window = std::make_unique<BookWindow>(args, std::make_unique<RecordingCanvas>(log_));
    window->SetRect({10, 20, 10 + width, 20 + height});
    window->LayOut();
    BookWindow* w = window.get();
    EXPECT_TRUE(PumpUntil([&] { return w->PageReady() && !log_->shown.empty(); }));
    Drain();
    return window;
  }
  std::shared_ptr<CanvasLog> log_ = std::make_shared<CanvasLog>();
};

TEST_F(BookWindowTest, ShowsTheRenderedPageWithAHighlightBlendedOverIt) {
  auto window = Open(kViewPdfEan);
  TMRVU_Reader& reader = window->Reader();
  ASSERT_TRUE(reader.IsDocumentOpen());
  const CanvasLog::Shown& first = log_->shown.back();
  EXPECT_EQ(first.frame.width, 600);
  EXPECT_EQ(first.frame.height, 800);
  EXPECT_EQ(first.dirty.width(), 600);
  EXPECT_EQ(first.dirty.height(), 800);
  TMRVP_Rect all{0, 0, 600, 800};
  EXPECT_GT(CountPixels(first.frame, all, Dark), 50) << "no text on the page";
  EXPECT_GT(CountPixels(first.frame, all, White), 100000);

  int x = 0, y = 0;
  std::vector<OverlayRect> rects;
  ASSERT_TRUE(FindWord(reader, "begins", x, y, &rects));
  const OverlayRect& box = rects[0];
  TMRVP_Rect word{int(box.x), int(box.y), int(box.x + box.width), int(box.y + box.height)};
  int darkBefore = CountPixels(window->PageImage(), word, Dark);
  ASSERT_GT(darkBefore, 0);
  size_t before = log_->shown.size();
  {
    TMUtil::MutexLock lock(TMRVU_ReaderKitLock);
    dpdoc::Range found;
    dp::ref<dpdoc::Location> from, to;
    reader.GetCurrentScreenLocations(from, to);
    ASSERT_TRUE(reader.GetDocument()->FindText(from.get(), to.get(), dpdoc::kFindMatchCase,
                                               "begins", &found, 10000));
    ASSERT_TRUE(reader.AddHighlightRange(found.beginning.get(), found.end.get(), 0xFF0000));
  }
  ASSERT_TRUE(PumpUntil([&] { return log_->shown.size() > before; }));
  const BookImage& shown = log_->shown.back().frame;
  // Paper under a red box takes the full tint; the letters stay dark.
  auto tinted = [](uint8_t r, uint8_t g, uint8_t b) { return r == 255 && g == 145 && b == 145; };
  EXPECT_GT(CountPixels(shown, word, tinted), word.width() * word.height() / 4);
  EXPECT_EQ(CountPixels(shown, word, Dark), darkBefore);
  TMRVP_Rect outside{0, 0, 600, word.top};
  EXPECT_EQ(CountPixels(shown, outside, tinted), 0);
  // The page image itself holds no boxes: they are drawn over it for each frame.
  EXPECT_EQ(CountPixels(window->PageImage(), word, tinted), 0);
  window->Close();
}

TEST_F(BookWindowTest, OneRenderInFlightAndLaterRequestsMergedIntoOne) {
  auto window = Open(kViewPdfEan);
  TMRVU_Reader& reader = window->Reader();
  int started = window->RendersStarted();
  BookImage firstPage = window->PageImage();
  size_t shownBefore = 0;
  {
    // The worker waits for the kit while this thread holds it.
    TMUtil::MutexLock lock(TMRVU_ReaderKitLock);
    reader.AdvancePage(1);
    Drain();
    EXPECT_TRUE(window->RenderInFlight());
    EXPECT_EQ(window->RendersStarted(), started + 1);
    reader.AdvancePage(1);
    reader.AdvancePage(1);
    Drain();
    EXPECT_EQ(window->RendersStarted(), started + 1);
    shownBefore = log_->shown.size();
  }
  ASSERT_TRUE(PumpUntil([&] { return !window->RenderInFlight() && window->PageReady(); }));
  Drain();
  EXPECT_EQ(window->RendersStarted(), started + 2);
  EXPECT_EQ(reader.GetPageIndex(), 3);
  // The first result showed a screen the reader had left: only the merged render is shown.
  ASSERT_EQ(log_->shown.size(), shownBefore + 1);
  EXPECT_NE(log_->shown.back().frame.pixels, firstPage.pixels);

  // Back to the first screen: the reader's screen cache gives it without the worker.
  reader.AdvancePage(-3);
  ASSERT_TRUE(PumpUntil([&] { return !window->RenderInFlight() && window->PageReady(); }));
  Drain();
  EXPECT_EQ(log_->shown.back().frame.pixels, firstPage.pixels);
}

TEST_F(BookWindowTest, ResizingLaysOutAgainButMovingDoesNot) {
  auto window = Open(kViewEpubEan, 500, 700);
  int started = window->RendersStarted();
  window->SetRect({40, 40, 540, 740});  // moved only: the element does not lay out again
  Drain();
  EXPECT_EQ(window->RendersStarted(), started);
  window->SetRect({0, 0, 400, 600});
  window->LayOut();
  EXPECT_FALSE(window->PageReady());
  ASSERT_TRUE(PumpUntil([&] { return window->PageReady(); }));
  Drain();
  EXPECT_EQ(log_->shown.back().frame.width, 400);
  EXPECT_EQ(log_->shown.back().frame.height, 600);
  EXPECT_EQ(log_->shown.back().dirty.width(), 400);
}

TEST_F(BookWindowTest, WheelKeysAndPageCommands) {
  auto window = Open(kViewEpubEan);
  TMRVU_Reader& reader = window->Reader();
  double font = reader.GetFontSize();
  struct Case {
    int delta;
    bool ctrl;
    bool handled;
    double font;
  } cases[] = {{29, true, true, font},
               {-29, true, true, font},
               {120, false, false, font},
               {120, true, true, font + 4},
               {-60, true, true, font + 2}};
  for (const Case& c : cases) {
    BookInput wheel;
    wheel.kind = BookInput::kWheel;
    wheel.wheelDelta = c.delta;
    wheel.ctrl = c.ctrl;
    EXPECT_EQ(window->HandleInput(wheel), c.handled) << c.delta;
    EXPECT_EQ(reader.GetFontSize(), c.font) << c.delta;
  }
  // Home and End are the book window's; every other key is left to the page.
  BookInput key;
  key.kind = BookInput::kKey;
  key.key = "PageDown";
  EXPECT_FALSE(window->HandleInput(key));
  key.key = "End";
  EXPECT_TRUE(window->HandleInput(key));
  int last = reader.GetPageIndex();
  EXPECT_EQ(last, reader.GetPageCount() - 1);
  key.key = "Home";
  EXPECT_TRUE(window->HandleInput(key));
  EXPECT_EQ(reader.GetPageIndex(), 0);
  BookInput forward;
  forward.kind = BookInput::kForward;
  int page = reader.GetPageIndex();
  EXPECT_TRUE(window->HandleInput(forward));
  EXPECT_GT(reader.GetPageIndex(), page);
}

// The element is laid out before the book opens: the page hears the PDF page's size once it is
// open, and can give the page its shape.
TEST_F(BookWindowTest, APdfPagesSizeReachesThePageWhenTheBookOpens) {
  auto window = Open(kViewPdfEan);
  ASSERT_FALSE(reader_test::ReaderViewFixture::log_.sizes.empty());
  double w = reader_test::ReaderViewFixture::log_.sizes.back().first,
         h = reader_test::ReaderViewFixture::log_.sizes.back().second;
  EXPECT_GT(w, 0);
  EXPECT_NEAR(h / w, 792.0 / 612.0, 0.01);
}

TEST_F(BookWindowTest, ClosingWithARenderInFlightDropsItsResult) {
  auto window = Open(kViewPdfEan);
  size_t shown = 0;
  BookWindowHandle handle(std::move(window));
  {
    TMUtil::MutexLock lock(TMRVU_ReaderKitLock);
    handle.Window()->Reader().AdvancePage(1);
    Drain();
    ASSERT_TRUE(handle.Window()->RenderInFlight());
    shown = log_->shown.size();
    handle.Close();
    EXPECT_EQ(handle.Window(), nullptr);
  }
  // The window goes on the loop, after its worker has finished.
  for (int i = 0; i < 1000; ++i) g_main_context_iteration(nullptr, FALSE);
  Drain();
  EXPECT_EQ(log_->shown.size(), shown);
}

TEST_F(BookWindowTest, NothingIsShownWithoutABook) {
  BookWindowArgs args;
  args.ean = "9789999999999";
  args.id = "r1";
  BookWindow window(args, std::make_unique<RecordingCanvas>(log_));
  window.SetRect({0, 0, 300, 300});
  window.LayOut();
  Drain();
  EXPECT_FALSE(window.Reader().IsDocumentOpen());
  window.ScheduleRedraw();
  window.ScheduleRender();
  Drain();
  EXPECT_TRUE(log_->shown.empty());
  EXPECT_EQ(window.RendersStarted(), 0);
  BookInput wheel;
  wheel.kind = BookInput::kWheel;
  wheel.wheelDelta = 120;
  wheel.ctrl = true;
  EXPECT_TRUE(window.HandleInput(wheel));
}

TEST(BookCursorTest, NamesAndImagesBecomeCssCursors) {
  TMRVU_Cursor none, named;
  named.name = "pointer";
  EXPECT_EQ(CursorCss(none), "default");
  EXPECT_EQ(CursorCss(named), "pointer");
  TMRVU_Cursor drawn;
  drawn.image = std::make_shared<TMRVP_CursorImage>();
  drawn.image->width = 3;
  drawn.image->height = 2;
  drawn.image->hotX = 1;
  drawn.image->hotY = 2;
  EXPECT_EQ(CursorCss(drawn), "default") << "no pixels";
  drawn.image->bgra.assign(3 * 2 * 4, 0xFF);
  std::string css = CursorCss(drawn);
  const std::string prefix = "url(data:image/png;base64,", suffix = ") 1 2, default";
  ASSERT_EQ(css.compare(0, prefix.size(), prefix), 0) << css;
  ASSERT_GT(css.size(), prefix.size() + suffix.size());
  EXPECT_EQ(css.substr(css.size() - suffix.size()), suffix);
  std::string data = css.substr(prefix.size(), css.size() - prefix.size() - suffix.size());
  gsize length = 0;
  guchar* png = g_base64_decode(data.c_str(), &length);
  ASSERT_GT(length, 8u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(png), 8), "\x89PNG\r\n\x1a\n");
  g_free(png);
}

}  // namespace
}  // namespace lumo::shell::test
