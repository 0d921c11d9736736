/*
 * Feeds synthetic presses, moves, releases, notes and searches to a reader and checks what it
 * selects, draws and reports. A test usually opens a book through the fixture's Window, gets pixel
 * coordinates from FindWord or from a drawn rectangle, calls the reader's handlers directly, and
 * then reads the reader's state or the shared log_ that the recording provider fills. The reader's
 * clock moves when a test advances clock_, and deferred work runs when timers_ is pumped, so
 * double-click gaps and search steps need no real waiting. A report that is expected at once is
 * therefore checked before any pump.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "platform/Platform.h"
#include "platform/SystemInfo.h"
#include "port/Text.h"
#include "reader/Document.h"
#include "reader/Reader.h"
#include "reader/tests/ReaderViewSupport.h"

namespace fs = std::filesystem;
using reader_test::kSentenceEan;
using reader_test::kViewEpubEan;
using reader_test::kViewPdfEan;

namespace {

class ReaderInputTest : public reader_test::ReaderViewFixture {
 protected:
  // Presses and releases at one point, so no drag is involved. The clock does not move here: two
  // calls in a row count as quick presses unless the test advances clock_ between them.
  void Click(TMRVU_Reader& r, int x, int y) {
    r.HandleMouseDown(x, y, 0);
    r.HandleMouseUp(x, y, x, y, view_, 0);
  }
  static void WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  // Compares the bytes with the result of a round trip through wide text. The check relies on half
  // a character not coming back as the same bytes.
  bool ValidUtf8(const std::string& s) { return TMRVP_WideToUtf8(TMRVP_Utf8ToWide(s)) == s; }
  // Has the size of the fixture's surface_, so a point such as (700, 900) lies outside the view.
  TMRVP_Rect view_{0, 0, 600, 800};
};

// --- Clicks -------------------------------------------------------------------------------------

TEST_F(ReaderInputTest, ClickKindsFollowTimeAndDistance) {
  auto reader = Window(kSentenceEan);
  ASSERT_EQ(reader->OpenForBookWindow().GetCode(), 1000);
  // The first value is the time limit in milliseconds and the second the distance limit in pixels.
  // The steps below probe both sides: 100 ms is in time and 600 is late, 3 pixels is near and 4 is
  // already too far.
  reader->SetMouseSettings({500, 4});
  int x, y;
  ASSERT_TRUE(FindWord(*reader, "went", x, y));
  // Offsets are measured from the word's centre, but the reader compares a press with the press
  // before it. The sixth step moves from 0 to 4 and is single; the seventh stays at 4, a distance
  // of 0, and is double. The second step is about 4.2 pixels away in a straight line and still
  // counts, so the limit of 4 applies to x and y separately.
  struct Step {
    int dx, dy, afterMs, kind;
  } steps[] = {
      {0, 0, 0, 1},    // first press
      {3, 3, 100, 2},  // 3 pixels away, in time: double
      {0, 0, 100, 3},  // third quick press
      {0, 0, 100, 1},  // a triple press starts no new count: the next press is single
      {0, 0, 600, 1},  // too late
      {4, 0, 100, 1},  // 4 pixels away
      {4, 0, 100, 2},
  };
  for (const Step& s : steps) {
    clock_.Advance(std::chrono::milliseconds(s.afterMs));
    reader->HandleMouseDown(x + s.dx, y + s.dy, 0);
    // The count is read between press and release, because the press alone decides it.
    EXPECT_EQ(reader->GetClickCount(), s.kind) << s.dx << "," << s.afterMs;
    reader->HandleMouseUp(x + s.dx, y + s.dy, x + s.dx, y + s.dy, view_, 0);
  }
  reader->Close();
}

// The desktop's double-click time, as the program hears it at its start, is the reader's.
TEST_F(ReaderInputTest, TheDesktopsDoubleClickTimeCountsTheClicks) {
  // The double-click time is shared by the whole process. The destructor puts the old value back
  // even when a failed ASSERT leaves the test early, so later tests are not affected.
  struct Restore {
    int ms = TMRVP_GetDoubleClickTime();
    ~Restore() { TMRVP_SetDoubleClickTime(ms); }
  } restore;
  for (int desktop : {300, 900}) {
    TMRVP_SetDoubleClickTime(desktop);
    // The reader is made after the desktop value is set and gets no SetMouseSettings call, so the
    // count depends on that value alone.
    auto reader = Window(kSentenceEan);
    ASSERT_EQ(reader->OpenForBookWindow().GetCode(), 1000);
    int x, y;
    ASSERT_TRUE(FindWord(*reader, "went", x, y));
    // Tries 250 and 350 ms for a limit of 300, then 850 and 950 for a limit of 900. A fixed limit
    // could not pass both rounds, since 350 must be late in one and 850 in time in the other.
    for (int after : {desktop - 50, desktop + 50}) {
      // Five seconds is beyond either limit, so the next click begins a new count instead of
      // continuing the previous round's.
      clock_.Advance(std::chrono::milliseconds(5000));
      Click(*reader, x, y);
      clock_.Advance(std::chrono::milliseconds(after));
      reader->HandleMouseDown(x, y, 0);
      EXPECT_EQ(reader->GetClickCount(), after < desktop ? 2 : 1) << desktop << " ms, " << after;
      reader->HandleMouseUp(x, y, x, y, view_, 0);
    }
    reader->Close();
  }
}

TEST_F(ReaderInputTest, ASingleClickSelectsNothingAndReportsTheClick) {
  auto reader = Window(kSentenceEan);
  ASSERT_EQ(reader->OpenForBookWindow().GetCode(), 1000);
  int x, y;
  ASSERT_TRUE(FindWord(*reader, "Smith", x, y));
  Click(*reader, x, y);
  // With null outputs the call only answers whether a selection exists.
  EXPECT_FALSE(reader->GetSelectionLocations(nullptr, nullptr));
  ASSERT_EQ(log_.clicks.size(), 1u);
  EXPECT_EQ(log_.clicks[0], std::make_pair(x, y));
  // A right release inside the view reports; outside it nothing.
  reader->HandleRightButtonUp(x, y, x, y, view_);
  // Only the second pair of coordinates leaves the view, and that alone suppresses the report, so
  // the count below stays at 1.
  reader->HandleRightButtonUp(x, y, 700, 900, view_);
  EXPECT_EQ(std::count(log_.events.begin(), log_.events.end(), "onRClick"), 1);
  reader->Close();
}

TEST_F(ReaderInputTest, DoubleClickSelectsAWordAndReportsAfterTheDoubleClickTime) {
  auto reader = Window(kSentenceEan);
  ASSERT_EQ(reader->OpenForBookWindow().GetCode(), 1000);
  int x, y;
  ASSERT_TRUE(FindWord(*reader, "Smith", x, y));
  Click(*reader, x, y);
  clock_.Advance(std::chrono::milliseconds(100));
  Click(*reader, x, y);
  // After a double click the report is held back, because a third press could still turn the word
  // selection into a sentence selection. Until the timer runs the log stays empty and the click is
  // pending.
  EXPECT_TRUE(log_.mouse.empty());
  EXPECT_TRUE(reader->HasPendingClick());
  // Runs the waiting timer without real time passing, since the pumped timers ignore the requested
  // delay.
  timers_.PumpAll();
  ASSERT_EQ(log_.mouse.size(), 1u);
  EXPECT_TRUE(log_.mouse[0].selection);
  EXPECT_EQ(log_.mouse[0].text, "Smith");
  EXPECT_EQ(log_.mouse[0].clickCount, 2);
  reader->Close();
}

TEST_F(ReaderInputTest, TripleClicksSelectSentences) {
  auto reader = Window(kSentenceEan);
  ASSERT_EQ(reader->OpenForBookWindow().GetCode(), 1000);
  struct Case {
    const char* word;
    const char* sentence;
  } cases[] = {
      {"Smith", "Mr. Smith went home."},  // "Mr." ends no sentence
      {"said", "He said \"Stop.\""},      // the closing quote belongs to the sentence
      {"left", "Then he left!"},
      {"Who", "Dr. Who came in."},
  };
  for (const Case& c : cases) {
    log_.mouse.clear();
    int x, y;
    ASSERT_TRUE(FindWord(*reader, c.word, x, y)) << c.word;
    // Separates this word's presses from the previous word's, so the first click of each case
    // counts as 1.
    clock_.Advance(std::chrono::milliseconds(1000));
    // The three presses are 50 ms apart. The second one leaves a double-click report pending, and
    // the third has to replace it.
    for (int i = 0; i < 3; ++i) {
      Click(*reader, x, y);
      clock_.Advance(std::chrono::milliseconds(50));
    }
    // No timer was pumped, so the single entry comes straight from the third click. One entry and
    // no pending click together show that the double-click report was dropped and will not follow
    // later.
    ASSERT_EQ(log_.mouse.size(), 1u) << c.word;  // reported at once
    EXPECT_EQ(log_.mouse[0].text, c.sentence) << c.word;
    EXPECT_FALSE(reader->HasPendingClick());
  }
  // The report's text is cut at 40 bytes without splitting a character.
  log_.mouse.clear();
  int x, y;
  ASSERT_TRUE(FindWord(*reader, "tait", x, y));
  clock_.Advance(std::chrono::milliseconds(1000));
  for (int i = 0; i < 3; ++i) Click(*reader, x, y);
  ASSERT_EQ(log_.mouse.size(), 1u);
  // Up to the space before the run of two-byte letters the sentence has 33 bytes, so character
  // ends fall at 35, 37, 39 and 41. A plain cut at 40 would split a letter; the longest whole
  // prefix has 39 bytes, which is within the accepted range of 38 to 40.
  EXPECT_LE(log_.mouse[0].text.size(), 40u);
  EXPECT_GE(log_.mouse[0].text.size(), 38u);
  EXPECT_TRUE(ValidUtf8(log_.mouse[0].text)) << log_.mouse[0].text;
  reader->Close();
}

TEST_F(ReaderInputTest, DraggingSelectsFromThePressAndShowsTheSelectingCursor) {
  auto reader = Window(kSentenceEan);
  ASSERT_EQ(reader->OpenForBookWindow().GetCode(), 1000);
  int x1, y1, x2, y2;
  std::vector<OverlayRect> rects;
  ASSERT_TRUE(FindWord(*reader, "Smith", x1, y1, &rects));
  // FindWord returns the centre of a word, and a drag from there would miss its first letters. The
  // start moves to one pixel inside the left edge of the first word, and the end below to one
  // pixel inside the right edge of the last.
  x1 = static_cast<int>(rects[0].x + 1);
  ASSERT_TRUE(FindWord(*reader, "home", x2, y2, &rects));
  x2 = static_cast<int>(rects[0].x + rects[0].width - 1);
  reader->HandleMouseDown(x1, y1, 0);
  EXPECT_TRUE(reader->IsSelecting());
  reader->HandleMouseMove(x1 + 1, y1, view_, 0, true);
  reader->HandleMouseMove(x2, y2, view_, 0, true);
  EXPECT_EQ(reader->GetShownCursor().name, TMRVP_LoadCursor(20));
  EXPECT_FALSE(reader->SelectionRects().empty());
  reader->HandleMouseUp(x2, y2, x2, y2, view_, 0);
  EXPECT_FALSE(reader->IsSelecting());
  // A drag needs no wait for a further press, so its report is there right after the release,
  // without pumping.
  ASSERT_EQ(log_.mouse.size(), 1u);
  // The drag ends inside the last word's box, so the full stop after it is not part of the text.
  EXPECT_EQ(log_.mouse[0].text, "Smith went home");
  // Unknown cursor kinds show kind 0.
  reader->ShowCursorKind(499);
  EXPECT_EQ(reader->GetShownCursor().name, TMRVP_LoadCursor(0));
  reader->Close();
}

// --- Notes --------------------------------------------------------------------------------------

TEST_F(ReaderInputTest, NotesAreHighlightedFilteredDarkenedAndClicked) {
  auto reader = Window(kSentenceEan);
  ASSERT_EQ(reader->OpenForBookWindow().GetCode(), 1000);
  TMRVU_Document* doc = reader->GetDocument();
  // Builds a note from two location strings of the open document. The references returned by
  // GetLocationFromString live until the end of the full statement, which is long enough for the
  // conversion to page positions.
  auto makeItem = [&](const char* from, const char* to) {
    TMRVU_AnnotationItem item;
    item.start = PagePosition_FromLocation(doc, doc->GetLocationFromString(from).get());
    item.end = PagePosition_FromLocation(doc, doc->GetLocationFromString(to).get());
    return item;
  };
  TMRVU_AnnotationItem unset;
  // A note needs both ends. An item with neither end is refused here, and one with only a start is
  // refused below.
  EXPECT_FALSE(reader->AddAnnotation(unset));
  TMRVU_AnnotationItem noEnd = makeItem("LK1:C0:2", "LK1:C0:4");
  noEnd.end = PagePosition();
  EXPECT_FALSE(reader->AddAnnotation(noEnd));

  TMRVU_AnnotationItem note = makeItem("LK1:C0:2", "LK1:C0:12");
  note.annotation.GetField("style").setString("underline:1");
  note.annotation.GetField("color").setString("0x80FF0000");
  ASSERT_TRUE(reader->AddAnnotation(note));
  // The recorder appends the action number to the name, so an added note shows up as action 0.
  EXPECT_EQ(log_.events.back(), "annotation0");
  ASSERT_FALSE(reader->AnnotationRects().empty());
  const OverlayRect& bar = reader->AnnotationRects()[0];
  EXPECT_EQ(bar.colour, 0x80FF0000u);
  EXPECT_EQ(bar.style, 1);
  EXPECT_TRUE(bar.hasSavedBox);
  // An underline is drawn as a bar a tenth as high as the line, while savedBox keeps the full line
  // box. A line box 20 high would give a bar 2 high.
  EXPECT_NEAR(bar.height, bar.savedBox.height / 10, 1e-9);
  // The bar is thin, but the whole line box answers hit tests.
  int cx = static_cast<int>(bar.savedBox.x + bar.savedBox.width / 2);
  // Two pixels below the top of the line box is well above the bar, so a hit here can only come
  // from savedBox.
  int cy = static_cast<int>(bar.savedBox.y + 2);
  EXPECT_LT(cy, bar.y);
  EXPECT_TRUE(bar.Contains(cx, cy));
  std::set<std::string> ids;
  EXPECT_TRUE(reader->GetAnnotationIdsAtPoint(ids, cx, cy));

  // A second note by someone outside the filter is announced but not drawn.
  TMRVU_AnnotationItem other = makeItem("LK1:C0:30", "LK1:C0:40");
  other.annotation.GetField("author").setString("someone");
  other.annotation.GetField("color").setString("zz");
  // Taken before the second note is added, so the checks can tell whether that note contributed
  // rectangles.
  size_t drawn = reader->AnnotationRects().size();
  ASSERT_TRUE(reader->AddAnnotation(other));
  EXPECT_EQ(log_.events.back(), "annotation0");
  EXPECT_EQ(reader->AnnotationRects().size(), drawn);
  reader->SetAnnotationAuthorFilter({"", "someone"});
  // Changing the filter rebuilds the highlights at once, with no pump or repaint in between. The
  // check of the last rectangle below relies on the later note's rectangles coming after the
  // earlier one's.
  ASSERT_GT(reader->AnnotationRects().size(), drawn);
  EXPECT_EQ(reader->AnnotationRects().back().colour, kDefaultRangeColour);  // not hexadecimal

  // Hovering darkens, moving off undarkens.
  reader->HandleMouseMove(cx, cy, view_, 0, false);
  size_t darkened = 0;
  // Each flag adds 0 or 1, so the sum is the number of darkened rectangles.
  for (const OverlayRect& r : reader->AnnotationRects()) darkened += r.darkened;
  EXPECT_GT(darkened, 0u);
  // This point near the bottom right corner is still inside the view but on no note, so the change
  // comes from leaving the note and not from leaving the view.
  reader->HandleMouseMove(590, 790, view_, 0, false);
  for (const OverlayRect& r : reader->AnnotationRects()) EXPECT_FALSE(r.darkened);
  EXPECT_TRUE(reader->DarkenAnnotation(note.GetUid()));
  EXPECT_TRUE(reader->DarkenAnnotation(""));
  for (const OverlayRect& r : reader->AnnotationRects()) EXPECT_FALSE(r.darkened);

  // A press on a note starts no selection; its release reports the note.
  log_.mouse.clear();
  clock_.Advance(std::chrono::milliseconds(1000));
  Click(*reader, cx, cy);
  EXPECT_FALSE(reader->GetSelectionLocations(nullptr, nullptr));
  ASSERT_EQ(log_.mouse.size(), 1u);
  EXPECT_TRUE(log_.mouse[0].note);
  // Only the note under the pointer is counted here, although the list fetched below finds both
  // notes on the screen.
  EXPECT_EQ(log_.mouse[0].notes, 1u);
  std::vector<TMRVU_AnnotationItem> onScreen;
  reader->GetNotesOnCurrentScreen(onScreen);
  EXPECT_EQ(onScreen.size(), 2u);
  reader->Close();
}

TEST_F(ReaderInputTest, HighlightsAreBuiltWithoutHoldingTheKitLockOverTheManager) {
  auto reader = Window(kViewPdfEan);
  ASSERT_EQ(reader->OpenForBookWindow().GetCode(), 1000);
  TMRVU_Document* doc = reader->GetDocument();
  TMRVU_AnnotationItem item;
  item.start = PagePosition_FromLocation(doc, doc->GetLocationFromString("LK1:P0:1").get());
  item.end = PagePosition_FromLocation(doc, doc->GetLocationFromString("LK1:P0:9").get());
  // The visit further down needs at least one note. Without one the holder's body would never run
  // and the wait for inside would not end. Failing here returns before any thread is started.
  ASSERT_TRUE(reader->AddAnnotation(item));
  // A print or thumbnail thread takes the locks in the declared order: the manager's, then the
  // kit's. It holds the manager while the reader rebuilds its highlights on this thread.
  std::mutex m;
  std::condition_variable cv;
  // These flags are guarded by m while the threads run. kitTaken is read without the lock only
  // after both joins, when nothing else can write it.
  bool inside = false, release = false, kitTaken = false;
  class Holder : public TMRVU_INotesIteratorHelper {
   public:
    std::function<void()> body;
    void Begin(int) override {}
    bool Visit(int, const TMRVU_AnnotationItem&) override {
      // The body runs for the first visited note only. Returning false asks for no further notes.
      if (body) body();
      body = nullptr;
      return false;
    }
  } holder;
  // Runs on the printer thread inside the manager's visit. It announces itself, waits for release,
  // and then takes the kit lock while the visit is still going on, which is the declared order.
  holder.body = [&] {
    std::unique_lock<std::mutex> lock(m);
    inside = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    TMUtil::MutexLock kit(TMRVU_ReaderKitLock);
    kitTaken = true;
  };
  std::thread printer([&] { TMRVU_DocumentManager::VisitAnnotations(doc, holder); });
  {
    std::unique_lock<std::mutex> lock(m);
    // The rebuild thread must not start before the printer is inside the visit, or the two would
    // not overlap as intended. The predicate also covers a notification sent before this wait
    // began.
    cv.wait(lock, [&] { return inside; });
  }
  std::thread ui([&] { reader->UpdateAnnotationBoundingBoxes(); });
  // Let the printer go on: with the kit lock held by the rebuild across its manager visit, the
  // two threads would wait for each other for ever.
  {
    std::lock_guard<std::mutex> lock(m);
    release = true;
  }
  cv.notify_all();
  printer.join();
  ui.join();
  // Shows that the printer got the kit lock from within its visit; the joins above show that
  // neither thread is stuck.
  EXPECT_TRUE(kitTaken);
  EXPECT_FALSE(reader->AnnotationRects().empty());
  reader->Close();
}

// --- Custom cursor ------------------------------------------------------------------------------

TEST_F(ReaderInputTest, CustomCursorsComeOnlyFromTheHtmlFolder) {
  std::string html = TMRVP_GetHtmlFolder();
  ASSERT_FALSE(html.empty());
  fs::create_directories(html);
  std::string png = lumo::test::SolidPng(8, 8, 255, 0, 0);
  WriteBytes(html + "hand.png", png);
  // File names are appended straight to html, which therefore ends in a separator. The first
  // parent_path only removes that separator and the second goes up one folder, so the file lies
  // exactly where "../outside.png" leads.
  std::string outside = fs::path(html).parent_path().parent_path().string() + "/outside.png";
  WriteBytes(outside, png);
  auto reader = Window(kViewPdfEan);
  EXPECT_EQ(reader->SetCustomCursor("hand.png", 1, 2).GetCode(), 1000);
  reader->ShowCursorKind(20);
  ASSERT_TRUE(reader->GetShownCursor().image);
  EXPECT_EQ(reader->GetShownCursor().image->hotY, 2);
  // Two names climb out of the folder, one directly and one through a subfolder, one is absolute
  // and one has no file. The outside file exists, so its refusal comes from its place. A refused
  // name also drops the cursor set before: the image from the successful call is gone after the
  // first failure.
  for (const char* name : {"../outside.png", "/etc/passwd", "missing.png", "a/../../outside.png"}) {
    EXPECT_EQ(reader->SetCustomCursor(name, 0, 0).GetCode(), 1009) << name;
    reader->ShowCursorKind(20);
    EXPECT_FALSE(reader->GetShownCursor().image) << name;
  }
  // Sets an image again, so that the following call has something to clear.
  EXPECT_EQ(reader->SetCustomCursor("hand.png", 1, 2).GetCode(), 1000);
  EXPECT_EQ(reader->SetCustomCursor("", 0, 0).GetCode(), 1000);
  reader->ShowCursorKind(20);
  EXPECT_EQ(reader->GetShownCursor().name, TMRVP_LoadCursor(20));
  fs::remove(html + "hand.png");
  fs::remove(outside);
}

// --- Find ---------------------------------------------------------------------------------------

TEST_F(ReaderInputTest, FindContinuesFromTheMatchAndRestartsWhenTheSearchChanges) {
  auto reader = Window(kViewPdfEan);
  ASSERT_EQ(reader->OpenForBookWindow().GetCode(), 1000);
  // A reference to the reader's own search state, so each change below affects the next FindText
  // call directly.
  KitRange& find = reader->FindRange();
  ClickInfo hit;
  EXPECT_FALSE(reader->FindText(false, hit));  // no text: nothing
  find.text = "begins";
  find.isFresh = true;
  std::vector<double> pages;
  // isFresh is set once before the loop. The first call starts at the document's beginning and
  // later calls go on from the last match; as the word occurs once on each page, the zero-based
  // pages are 0, 1 and 2.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(reader->FindText(false, hit));
    pages.push_back(std::floor(PositionKeyOfLocation(hit.start.get()).p));
  }
  EXPECT_EQ(pages, (std::vector<double>{0, 1, 2}));
  // An option change starts again at the document start.
  find.caseSensitive = true;
  find.isFresh = true;
  ASSERT_TRUE(reader->FindText(false, hit));
  EXPECT_EQ(std::floor(PositionKeyOfLocation(hit.start.get()).p), 0);
  // Backward from a fresh start begins at the document end.
  find.isFresh = true;
  ASSERT_TRUE(reader->FindText(true, hit));
  // The book has 12 pages, so the last one has index 11.
  EXPECT_EQ(std::floor(PositionKeyOfLocation(hit.start.get()).p), 11);
  // A highlight becomes the place the next find continues from.
  TMRVU_Document* doc = reader->GetDocument();
  PagePosition s = PagePosition_FromLocation(doc, doc->GetLocationFromString("LK1:P5:0").get());
  PagePosition e = PagePosition_FromLocation(doc, doc->GetLocationFromString("LK1:P5:4").get());
  reader->NavigateToPage(5);
  // The last match was on page 11. The highlight covers the first four characters of page 5, and
  // the searched word comes later on that same page, so the next forward search stops there.
  ASSERT_TRUE(reader->AddHighlight(s, e, 0));
  ASSERT_TRUE(reader->FindText(false, hit));
  EXPECT_EQ(std::floor(PositionKeyOfLocation(hit.start.get()).p), 5);
  reader->Close();
}

TEST_F(ReaderInputTest, FindAllRunsOneSearchPerReaderOverTheScreen) {
  auto reader = Window(kViewPdfEan);
  ASSERT_EQ(reader->OpenForBookWindow().GetCode(), 1000);
  reader->FindRange().text = "e";
  EXPECT_TRUE(reader->EnterFindAllMode());
  EXPECT_TRUE(reader->HasSearchTask());
  // The only live timer is the one that drives the search task.
  size_t live = timers_.Live();
  EXPECT_EQ(live, 1u);
  // A second start stops the first: still one search.
  EXPECT_TRUE(reader->EnterFindAllMode());
  timers_.PumpOnce();  // the old task sees it was stopped and ends
  EXPECT_EQ(timers_.Live(), 1u);
  timers_.PumpAll();
  EXPECT_FALSE(reader->HasSearchTask());
  size_t hits = reader->SearchRects().size();
  // "Page 1 begins here" has four, one in each of the first two words and two in the last, and
  // "and goes on with words" has one.
  EXPECT_EQ(hits, 5u);  // every "e" of the page's two lines
  for (const OverlayRect& r : reader->SearchRects()) EXPECT_EQ(r.colour, TMRVU_GetFindAllColor());
  // A kit repaint request empties the hits until the layout changes again.
  reader->repaintArea(0, 0, 600, 800);
  EXPECT_TRUE(reader->SearchRects().empty());
  reader->AdvancePage(1);
  // Refreshing after the page change starts a new search for the new screen. The hits appear only
  // once its timer has been pumped.
  reader->RefreshOverlays();
  timers_.PumpAll();
  EXPECT_EQ(reader->SearchRects().size(), 5u);
  reader->ExitFindAllMode();
  EXPECT_TRUE(reader->SearchRects().empty());
  // An empty text shows nothing even in find-all mode.
  reader->FindRange().text = "";
  EXPECT_TRUE(reader->EnterFindAllMode());
  EXPECT_FALSE(reader->HasSearchTask());
  reader->Close();
}

TEST_F(ReaderInputTest, SearchResultWordsAreLocatedInReadingOrder) {
  auto reader = Window(kViewPdfEan);
  ASSERT_EQ(reader->OpenForBookWindow().GetCode(), 1000);
  TMRVU_Reader::SearchResultWords result;
  result.text = u"Page 3 begins missing goes";
  result.position = 2.0;
  // The spans are half-open ranges of text: 0 to 4 is "Page", 14 to 21 "missing" and 22 to 26
  // "goes". The text is 26 long, so 40 to 50 lies past its end. That span and the word not found
  // on the page are skipped without stopping the search for the others, which leaves two words.
  result.spans = {{0, 4}, {14, 21}, {22, 26}, {40, 50}};
  std::vector<ClickInfo> words;
  reader->LocateSearchResult(result, words);
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[0].text, "Page");
  EXPECT_EQ(words[1].text, "goes");
  // The position 2.0 is a zero-based page, so it names the page whose text says "Page 3".
  EXPECT_EQ(std::floor(PositionKeyOfLocation(words[1].start.get()).p), 2);
  reader->Close();
}

}  // namespace
