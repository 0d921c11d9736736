/*
 * Drives readers through sessions with generated books and checks their state against what the
 * page around them was told. A reader from Window gets its document only through an open call,
 * while Headless hands back one that is already loaded from a path. The fixture's log_, surface_
 * and timers_ stand on the other side of the reader and count or record its calls, so many checks
 * compare a counter before and after a step. Hooks that reach beyond one reader, such as the time
 * source, the link launcher and the platform provider, are put back at the end of the test that
 * replaces them.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "cloud/ObjectHooks.h"
#include "platform/Platform.h"
#include "platform/Settings.h"
#include <filesystem>
#include "port/Locks.h"
#include "reader/Document.h"
#include "reader/Reader.h"
#include "reader/tests/ReaderViewSupport.h"

using reader_test::kViewEpubEan;
using reader_test::kViewPdfEan;

namespace {

class ReaderViewTest : public reader_test::ReaderViewFixture {};

// --- Opening and closing -----------------------------------------------------------------------

TEST_F(ReaderViewTest, OpenCloseStates) {
  // Loaded without a renderer: metadata readable, nothing drawn.
  auto loaded = Headless(pdf_, false);
  // IsDocumentOpen asks for more than a loaded document: it is false here although title and page
  // count already answer.
  EXPECT_FALSE(loaded->IsDocumentOpen());
  EXPECT_EQ(loaded->GetTitle(), "A Generated Paper");
  EXPECT_EQ(loaded->GetPageCount(), 12);
  loaded->Close();
  EXPECT_EQ(loaded->GetDocument(), nullptr);
  // With no document the count is -1, so callers can tell a closed reader from a book without
  // pages.
  EXPECT_EQ(loaded->GetPageCount(), -1);

  // Open through the manager, closed, opened again by the same reader.
  auto reader = Window(kViewPdfEan);
  EXPECT_EQ(reader->OpenForBookWindow().GetCode(), 1000);
  EXPECT_TRUE(reader->IsDocumentOpen());
  EXPECT_EQ(surface_.resets, 1);
  reader->Close();
  EXPECT_FALSE(reader->IsDocumentOpen());
  EXPECT_EQ(reader->GetDocument(), nullptr);
  EXPECT_EQ(reader->GetDocumentKey(), "");
  EXPECT_EQ(surface_.releases, 1);
  reader->Close();  // closing an empty reader tells the page nothing
  EXPECT_EQ(log_.events, (std::vector<std::string>{"open", "close"}));
  // Close has cleared the document and its key, yet the reader still finds its book: the key read
  // below is the EAN it was made with.
  EXPECT_EQ(reader->OpenSharedDocument("").GetCode(), 1000);
  EXPECT_TRUE(reader->IsDocumentOpen());
  EXPECT_EQ(reader->GetDocumentKey(), kViewPdfEan);
  reader->Close();
}

TEST_F(ReaderViewTest, FailedAndNamelessOpens) {
  auto missing = Window("9789999999999");
  ReturnCode rc = missing->OpenForBookWindow();
  EXPECT_NE(rc.GetCode(), 1000);
  EXPECT_EQ(missing->GetDocument(), nullptr);
  EXPECT_EQ(missing->GetRenderer(), nullptr);
  EXPECT_EQ(missing->GetDocumentKey(), "");
  // A failed open is still reported to the page, once, and with the same code the caller gets.
  ASSERT_EQ(log_.opens.size(), 1u);
  EXPECT_EQ(log_.opens[0].GetCode(), rc.GetCode());

  auto nameless = Window(kViewPdfEan, "");
  // Code 1000 alone does not prove that a document is open. This reader returns it with nothing
  // opened, and the page hears nothing: the count stays at the one report from the failed open
  // above.
  EXPECT_EQ(nameless->OpenForBookWindow().GetCode(), 1000);
  EXPECT_FALSE(nameless->IsDocumentOpen());
  EXPECT_EQ(log_.opens.size(), 1u);
}

TEST_F(ReaderViewTest, ClosingOneOfTwoReadersKeepsTheSharedDocument) {
  auto a = Window(kViewPdfEan, "a"), b = Window(kViewPdfEan, "b");
  ASSERT_EQ(a->OpenForBookWindow().GetCode(), 1000);
  ASSERT_EQ(b->OpenForBookWindow().GetCode(), 1000);
  EXPECT_EQ(a->GetDocument(), b->GetDocument());
  // Both readers hold the same document pointer, so this Close may give up only the share of a.
  // Turning a page in b afterwards shows that the document still works, not just that the pointer
  // is set.
  a->Close();
  EXPECT_TRUE(b->IsDocumentOpen());
  b->AdvancePage(1);
  EXPECT_EQ(b->GetPageIndex(), 1);
  b->Close();
}

TEST_F(ReaderViewTest, ReloadKeepsThePageAndTheFindRange) {
  auto reader = Window(kViewPdfEan);
  ASSERT_EQ(reader->OpenForBookWindow().GetCode(), 1000);
  reader->NavigateToPage(4);
  // Page indexes count from 0, so the page at index 4 is number 5, which is the text searched for.
  reader->FindRange().text = "Page 5";
  ClickInfo match;
  reader->FindRange().startOnCurrentPage = true;
  ASSERT_TRUE(reader->FindText(false, match));
  reader->Reload();
  EXPECT_TRUE(reader->IsDocumentOpen());
  EXPECT_EQ(reader->GetPageIndex(), 4);
  ASSERT_TRUE(reader->FindRange().start);
  // Compared by position key and not by pointer, so a new location object for the same place
  // passes as well.
  EXPECT_EQ(PositionKeyOfLocation(reader->FindRange().start.get()).p,
            PositionKeyOfLocation(match.start.get()).p);
  reader->Close();
}

// --- Reading position ---------------------------------------------------------------------------

TEST_F(ReaderViewTest, ReadingPositionIsRestoredOnceAndSavedOnce) {
  int64_t now = 1700000000;
  // The lambda reads now by reference, so raising now later moves the client's clock. The hook
  // must be cleared before now goes out of scope, or it would read a dead variable.
  TMClient::SetAdjustedTimeSource([&now] { return now; });
  TMClient::Product product(kViewPdfEan);
  // The P part counts from 0 like the page index: applying LK1:P5:3 leads to index 5, as the
  // second reader below shows.
  product.readingPosition().GetField("offsetRmsdk").setString("LK1:P5:3");

  // The page vetoes the jump: the reader stays at the start but counts the position as applied.
  log_.navigationAnswer = false;
  auto vetoed = Window(kViewPdfEan, "v", true);
  ASSERT_EQ(vetoed->OpenForBookWindow().GetCode(), 1000);
  EXPECT_EQ(log_.navigationAsks, 1);
  EXPECT_EQ(vetoed->GetPageIndex(), 0);
  EXPECT_TRUE(vetoed->IsPositionRestored());
  // The restored flag guards this call. The veto has already used up the one attempt, so the page
  // is not asked again and the count stays at 1.
  vetoed->RestoreReadingPosition();
  EXPECT_EQ(log_.navigationAsks, 1);
  vetoed->Close();
  // Closing saved where it stood.
  EXPECT_EQ(product.readingPosition().GetField("offsetRmsdk").getString(), "LK1:P0:0");
  EXPECT_EQ(product.readingPosition().GetField("lastUpdated").getTime(), now);

  // Closing the first reader replaced the stored position with LK1:P0:0, so it has to be written
  // again before the second reader has a jump to make.
  product.readingPosition().GetField("offsetRmsdk").setString("LK1:P5:3");
  log_.navigationAnswer = true;
  auto reader = Window(kViewPdfEan, "r", true);
  ASSERT_EQ(reader->OpenForBookWindow().GetCode(), 1000);
  EXPECT_EQ(reader->GetPageIndex(), 5);
  reader->NavigateToPage(7);
  reader->SaveReadingPosition();
  std::string saved = product.readingPosition().GetField("offsetRmsdk").getString();
  // With a start of 0, rfind can match only at the very beginning, so this is a prefix test. The
  // offset within the page is left open.
  EXPECT_EQ(saved.rfind("LK1:P7:", 0), 0u) << saved;
  EXPECT_EQ(product.readingPosition().GetField("chapter").getString(), "Chapter 3");
  // The saved page number counts from 1, so index 7 is stored as 8.
  EXPECT_EQ(product.readingPosition().GetField("pageNum").getString(), "8");
  // A second save at the same place writes nothing.
  now += 100;
  reader->SaveReadingPosition();
  // The stamp must still be that of the first save, 1700000000, while the clock now says
  // 1700000100. A second write would have stored the later value.
  EXPECT_EQ(product.readingPosition().GetField("lastUpdated").getTime(), now - 100);
  reader->Close();
  TMClient::SetAdjustedTimeSource(nullptr);
}

TEST_F(ReaderViewTest, WithoutAStoredPositionTheGuideIsTriedAndNothingIsSavedEarly) {
  // The EPUB's guide names a package file, which is no kit location: the reader stays at the
  // start and asks the page nothing.
  auto reader = Window(kViewEpubEan, "e", true);
  ASSERT_EQ(reader->OpenForBookWindow().GetCode(), 1000);
  EXPECT_EQ(log_.navigationAsks, 0);
  EXPECT_EQ(reader->GetPageIndex(), 0);
  reader->Close();

  // A reader whose stored position was never applied (not primary) writes nothing on close.
  TMClient::Product product(kViewPdfEan);
  auto secondary = Window(kViewPdfEan, "s", false);
  ASSERT_EQ(secondary->OpenForBookWindow().GetCode(), 1000);
  // Moving away from the start gives the reader a place worth saving, so the empty field below
  // shows that the save was withheld and not that there was nothing new.
  secondary->NavigateToPage(3);
  secondary->Close();
  EXPECT_EQ(product.readingPosition().GetField("offsetRmsdk").getString(), "");
}

// The result is b minus a. The first key member counts in full and one step of the second counts
// 1e-20, so going from 5 to 7 on the same p gives 2e-20. In the last case 0 to UINT64_MAX wraps
// round to -1 and gives -1e-20.
TEST(PagePositionDifference, Cases) {
  struct Case {
    PositionKey a, b;
    long double expect;
  } cases[] = {
      {{3.5, 0, 0}, {3.5, 0, 0}, 0},
      {{3.5, 0, 0}, {2.5, 0, 0}, -1},
      {{1.0, 5, 0}, {1.0, 7, 0}, 2e-20L},
      {{1.0, 7, 0}, {1.0, 5, 0}, -2e-20L},
      // Sub-positions differ modulo 2^64, read as signed.
      {{0.0, 0, 0}, {0.0, UINT64_MAX, 0}, -1e-20L},
  };
  for (const Case& c : cases) {
    long double d = PagePosition_Difference(c.a, c.b);
    // The conversion to double comes after the subtraction. By then the equal p parts have
    // cancelled, so a value such as 2e-20 survives it, and the tolerance of 1e-30 is small enough
    // to notice if it had become zero.
    EXPECT_NEAR(static_cast<double>(d), static_cast<double>(c.expect), 1e-30)
        << c.a.p << " " << c.b.p;
    EXPECT_EQ(d > 0, c.expect > 0);
  }
}

// --- Navigation ---------------------------------------------------------------------------------

TEST_F(ReaderViewTest, NavigationAndPageTurns) {
  auto reader = Window(kViewPdfEan);
  ASSERT_EQ(reader->OpenForBookWindow().GetCode(), 1000);
  EXPECT_EQ(reader->GetPageIndex(), 0);
  EXPECT_EQ(reader->GetChapterIndex(), 0);
  reader->AdvancePage(2);
  EXPECT_EQ(reader->GetPageIndex(), 2);
  reader->AdvancePage(-2);
  EXPECT_EQ(reader->GetPageIndex(), 0);
  // The return value is -1 for a chapter that is reached as well as for one past the end, so only
  // the page index tells the two apart. Chapter 1 begins at index 3.
  EXPECT_EQ(reader->SetChapterIndex(1), -1);
  EXPECT_EQ(reader->GetPageIndex(), 3);
  EXPECT_EQ(reader->SetChapterIndex(3), -1);  // one past the chapters: stays
  EXPECT_EQ(reader->GetPageIndex(), 3);
  // False asks for the end of the book: with 12 pages the last index is 11.
  reader->NavigateToStartOrEnd(false);
  EXPECT_EQ(reader->GetPageIndex(), 11);
  EXPECT_TRUE(reader->IsAtEnd());
  // Cleared first, so a flag left over from the jump to the end cannot be mistaken for one set by
  // the turn that follows.
  reader->ClearScreenChanged();
  // Three pages on from index 11 would be 14. The reader neither wraps round nor marks the screen
  // as changed.
  reader->AdvancePage(3);
  EXPECT_EQ(reader->GetPageIndex(), 11);
  EXPECT_FALSE(reader->IsScreenChanged());
  reader->Close();
  // The index of a closed reader is 0, unlike the page count, which is -1. An index of 0 therefore
  // does not mean that a book is open.
  EXPECT_EQ(reader->GetPageIndex(), 0);
}

// Going to a page of a reflowed book shows the screen that page begins on, in every layout, for
// every page of a real book: its long chapters, its one-line ones, and the pages of the page map
// that spine items read with an earlier file keep (those show the text that comes next).
TEST_F(ReaderViewTest, GoingToAReflowedPageShowsTheScreenItBeginsOn) {
  const std::string path = "/usr/share/doc/live-manual/epub/live-manual.en.epub";
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "live-manual-epub is not installed";
  auto reader = Headless(path, true);
  ASSERT_TRUE(reader->IsDocumentOpen());
  // The kit document says where each page begins without going through the reader's navigation, so
  // it can serve as the yardstick for NavigateToPage.
  dpdoc::Document* kit = reader->GetDocument()->GetKitDocument();
  const int count = reader->GetPageCount();
  // The loop later expects more than 100 pages of each kind, own and passed over, which a book of
  // 200 pages or fewer could not supply.
  ASSERT_GT(count, 200);
  struct Layout {
    double width, height, font;
  } layouts[] = {{600, 800, 13}, {1000, 760, 13}, {1000, 760, 24}, {420, 500, 9}};
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(testing::Message()
                 << layout.width << "x" << layout.height << " at " << layout.font);
    // Viewport and font size both change how the text breaks into screens, so they are set before
    // any page is visited. The reader stays open from one layout to the next.
    reader->GetRenderer()->setViewport(layout.width, layout.height, true);
    reader->SetFontSize(layout.font);
    int withText = 0, passedOver = 0, wrong = 0;
    for (int index = 0; index < count; ++index) {
      // Where the page begins: a page of its own, or (passed over) the next text's.
      dp::ref<dpdoc::Location> begins = kit->getLocationFromPagePosition(index);
      ASSERT_TRUE(begins);
      double at = begins->getPositionValue();
      // For index 10, a begin of 10.0 or 10.4 is the page's own text. A begin of 12.0 means that
      // page 10 has none and the text of index 12 comes next.
      bool own = at < index + 1;
      ++(own ? withText : passedOver);
      // A passed-over page may lead forward to later text but never back to earlier text.
      EXPECT_GE(at, index) << "page " << index + 1;
      reader->NavigateToPage(index);
      dp::ref<dpdoc::Location> from, to;
      reader->GetCurrentScreenLocations(from, to);
      ASSERT_TRUE(from && to) << "page " << index + 1;
      // A screen covers from up to, but not including, to, so a page that begins exactly at to
      // belongs to the next screen. At the end of the book there is no next screen, and the upper
      // bound is dropped.
      bool onScreen =
          from->compare(begins.get()) <= 0 && (begins->compare(to.get()) < 0 || reader->IsAtEnd());
      // The index shown must be the page where the text really begins. Going to a passed-over
      // index 10 whose text starts at 12.0 has to show 12, not 10.
      int shown = reader->GetPageIndex();
      // The counter rises for every wrong page, but only the first ten print their details. The
      // check after the loop still sees the full number.
      if ((!onScreen || shown != static_cast<int>(at)) && ++wrong <= 10)
        ADD_FAILURE() << "Go " << index + 1 << " (begins at " << at << "): screen "
                      << from->getPositionValue() << ".." << to->getPositionValue()
                      << ", page index " << shown;
    }
    EXPECT_EQ(wrong, 0);
    // These two counts keep the loop from passing on a book that has only one kind of page, which
    // would leave the other path untried.
    EXPECT_GT(withText, 100);
    EXPECT_GT(passedOver, 100);
  }
  reader->Close();
}

// --- View geometry ------------------------------------------------------------------------------

TEST_F(ReaderViewTest, FontSizeIsClampedAndAnUnchangedSizeChangesNothing) {
  auto reader = Window(kViewEpubEan);
  ASSERT_EQ(reader->OpenForBookWindow().GetCode(), 1000);
  struct {
    double in, out;
  } cases[] = {{4, 8}, {60, 48}, {8, 8}, {48, 48}, {20.5, 20.5}};
  for (auto c : cases) EXPECT_EQ(reader->SetFontSize(c.in), c.out);
  // The last case left the size at 20.5, so the next call asks for what is already set. Reordering
  // the cases would turn it into a real change and break the check.
  reader->ClearScreenChanged();
  EXPECT_EQ(reader->SetFontSize(20.5), 20.5);
  EXPECT_FALSE(reader->IsScreenChanged());
  EXPECT_EQ(reader->SetFontSize(14), 14);
  EXPECT_TRUE(reader->IsScreenChanged());
  reader->Close();
}

TEST_F(ReaderViewTest, RotationTurnsTheNavigationMatrixAndReportsSwappedSizes) {
  auto reader = Window(kViewPdfEan);
  ASSERT_EQ(reader->OpenForBookWindow().GetCode(), 1000);
  // A turn by 0 succeeds and leaves the rotation where it is, so the cases below start from 0.
  EXPECT_TRUE(reader->Rotate(0));
  double scale = reader->GetScale();
  double w = static_cast<float>(600 / scale), h = static_cast<float>(800 / scale);
  struct Case {
    int turn, rotation;
    double a, b, c, d, e, f;  // in units of the fit factor, e and f in view units
  };
  // fit factor: w / 612 for even turns, h / 612 for odd ones.
  double de = w / 612, dO = h / 612;
  // Turns are relative and add up modulo 4, so each row depends on the rows before it: 1, 2, 3, 0,
  // then -1 gives 3, and 2 more gives 5, which is 1. For rotation 1 the page origin lands at w,0
  // and the point 612,0 at w,h. The page's width then runs down the view, which is why h sets the
  // factor for odd turns.
  Case cases[] = {
      {1, 1, 0, dO, -dO, 0, w, 0}, {1, 2, -de, 0, 0, -de, w, h}, {1, 3, 0, -dO, dO, 0, 0, h},
      {1, 0, de, 0, 0, de, 0, 0},  {-1, 3, 0, -dO, dO, 0, 0, h}, {2, 1, 0, dO, -dO, 0, w, 0},
  };
  for (const Case& c : cases) {
    log_.sizes.clear();
    ASSERT_TRUE(reader->Rotate(c.turn));
    EXPECT_EQ(reader->GetRotation(), c.rotation);
    dpdoc::Matrix m;
    {
      // The matrix is copied out under the kit lock. The inner block ends the lock before the
      // checks, which work on the copy alone.
      TMUtil::MutexLock lock(TMRVU_ReaderKitLock);
      m = reader->GetRenderer()->getNavigationMatrix();
    }
    EXPECT_NEAR(m.a, c.a, 1e-6) << c.rotation;
    EXPECT_NEAR(m.b, c.b, 1e-6) << c.rotation;
    EXPECT_NEAR(m.c, c.c, 1e-6) << c.rotation;
    EXPECT_NEAR(m.d, c.d, 1e-6) << c.rotation;
    // The offsets are view distances, 612 times the factors made from them, so they get a wider
    // tolerance.
    EXPECT_NEAR(m.e, c.e, 1e-3) << c.rotation;
    EXPECT_NEAR(m.f, c.f, 1e-3) << c.rotation;
    // Only a quarter turn swaps width and height, so a half turn must report no size. The
    // remainder of -1 is -1 in C++, so the test is against 0 and not for 1.
    if (c.turn % 2 != 0) {
      ASSERT_EQ(log_.sizes.size(), 1u);
      double first = log_.sizes[0].first, second = log_.sizes[0].second;
      if (c.rotation % 2 == 1)
        EXPECT_GT(first, second);  // a portrait page turned on its side
      else
        EXPECT_LT(first, second);
    } else {
      EXPECT_TRUE(log_.sizes.empty());
    }
  }
  reader->Close();
  // Without a document there is nothing to turn, and the call says so by returning false.
  EXPECT_FALSE(reader->Rotate(1));
}

TEST_F(ReaderViewTest, RepaintRequestsOutsideTheViewAreDropped) {
  auto reader = Window(kViewPdfEan);
  ASSERT_EQ(reader->OpenForBookWindow().GetCode(), 1000);
  // The right and bottom edges do not belong to the area: an x1 or y1 of 0 touches nothing, and x0
  // = 600 lies just past the last column of the view. The area from -10 to 5 is partly inside and
  // counts.
  struct {
    int x0, y0, x1, y1;
    bool counts;
  } cases[] = {
      {-50, 0, -1, 100, false}, {0, -50, 100, 0, false}, {0, 0, 0, 100, false},
      {600, 0, 700, 10, false}, {0, 0, 1, 1, true},      {-10, -10, 5, 5, true},
  };
  for (auto c : cases) {
    // Only the difference is checked, because opening the book and the earlier cases may already
    // have raised the counter.
    int before = surface_.renders;
    reader->repaintArea(c.x0, c.y0, c.x1, c.y1);
    EXPECT_EQ(surface_.renders - before, c.counts ? 1 : 0) << c.x0 << "," << c.y0;
  }
  reader->Close();
}

TEST_F(ReaderViewTest, InvalidatingWithoutOverlaysTouchesOnlyTheMarkerRectangle) {
  auto reader = Window(kViewPdfEan);
  ASSERT_EQ(reader->OpenForBookWindow().GetCode(), 1000);
  // Emptied after the open, so that the single rectangle found below can only come from
  // InvalidateOverlays.
  surface_.invalidated.clear();
  int redraws = surface_.redraws;
  EXPECT_TRUE(reader->InvalidateOverlays(false));
  ASSERT_EQ(surface_.invalidated.size(), 1u);
  // The marker rectangle of this fixture has four different sides, so two swapped sides would show
  // up here.
  EXPECT_EQ(surface_.invalidated[0].left, 1);
  EXPECT_EQ(surface_.invalidated[0].top, 2);
  EXPECT_EQ(surface_.invalidated[0].right, 3);
  EXPECT_EQ(surface_.invalidated[0].bottom, 4);
  EXPECT_EQ(surface_.redraws, redraws + 1);
  reader->Close();
}

TEST_F(ReaderViewTest, TheNinthScreenEvictsTheLeastRecentlyUsed) {
  auto reader = Window(kViewPdfEan);
  ASSERT_EQ(reader->OpenForBookWindow().GetCode(), 1000);
  std::vector<TMRVP_WindowsScreenSurface*> surfaces;
  // Pages 0 to 7 fill the eight places. On the last pass page 0 is read first, which makes it
  // recent again, so storing page 8 pushes out page 1 and leaves page 0 in the cache.
  for (int page = 0; page < 9; ++page) {
    if (page == 8) {
      // Reading page 0 again makes page 1 the least recently used.
      reader->NavigateToPage(0);
      TMRVU_Surface* hit = reader->GetSurface();
      EXPECT_EQ(hit, surfaces[0]);
      // GetSurface hands out a reference of its own, which the caller has to release. Left
      // unreleased, it would keep the later count for this surface above 0.
      TMRVP_SurfaceRegistry::Release(hit);
    }
    reader->NavigateToPage(page);
    auto* s = new TMRVP_WindowsScreenSurface(10, 10);
    // This extra reference keeps the surface alive after the cache drops it. Release returns the
    // references left, so a 0 further down proves that the cache no longer holds one.
    TMRVP_SurfaceRegistry::AddRef(s);  // ours
    surfaces.push_back(s);
    reader->SetSurface(s);
  }
  EXPECT_EQ(reader->SurfaceCacheSize(), 8u);
  reader->NavigateToPage(1);
  EXPECT_EQ(reader->GetSurface(), nullptr);
  // This also chooses the place for the replacement below: it is stored under page 0 and so pushes
  // out surfaces[0].
  reader->NavigateToPage(0);
  TMRVU_Surface* kept = reader->GetSurface();
  EXPECT_EQ(kept, surfaces[0]);
  TMRVP_SurfaceRegistry::Release(kept);
  // Storing again under a cached screen replaces the surface and keeps one entry.
  auto* replacement = new TMRVP_WindowsScreenSurface(10, 10);
  TMRVP_SurfaceRegistry::AddRef(replacement);
  reader->SetSurface(replacement);
  EXPECT_EQ(reader->SurfaceCacheSize(), 8u);
  EXPECT_EQ(TMRVP_SurfaceRegistry::Release(surfaces[0]), 0);  // the cache let it go
  EXPECT_EQ(TMRVP_SurfaceRegistry::Release(surfaces[1]), 0);  // evicted
  // The replacement and surfaces 2 to 8 are still cached at this point. Close has to come before
  // their releases, or the cache's reference would remain and Release would not return 0.
  reader->Close();
  EXPECT_EQ(reader->SurfaceCacheSize(), 0u);
  EXPECT_EQ(TMRVP_SurfaceRegistry::Release(replacement), 0);
  for (size_t i = 2; i < surfaces.size(); ++i)
    EXPECT_EQ(TMRVP_SurfaceRegistry::Release(surfaces[i]), 0);
}

// --- Ranges and highlights ----------------------------------------------------------------------

TEST_F(ReaderViewTest, RangesGiveRectanglesOnlyInReadingOrderAndOnScreen) {
  auto reader = Window(kViewPdfEan);
  ASSERT_EQ(reader->OpenForBookWindow().GetCode(), 1000);
  TMRVU_Document* doc = reader->GetDocument();
  auto a = doc->GetLocationFromString("LK1:P0:2"), b = doc->GetLocationFromString("LK1:P0:20");
  std::vector<OverlayRect> rects;
  // A range that runs backwards or has equal ends is refused, and the vector is left as it was.
  EXPECT_FALSE(reader->GetRangeRects("", b.get(), a.get(), rects, 0, 0));
  EXPECT_FALSE(reader->GetRangeRects("", a.get(), a.get(), rects, 0, 0));
  EXPECT_TRUE(rects.empty());
  ASSERT_TRUE(reader->GetRangeRects("id", a.get(), b.get(), rects, 0, 0));
  EXPECT_EQ(rects.size(), 2u);  // both lines
  EXPECT_EQ(rects[0].colour, kDefaultRangeColour);
  EXPECT_EQ(rects[0].id, "id");
  // The first rectangle carries the flag for the start of the range and the last one the flag for
  // its end. This range lies wholly on the screen, so neither is cut.
  EXPECT_FALSE(rects[0].startClipped);
  EXPECT_FALSE(rects.back().endClipped);
  // A range from the previous page is clipped at the screen start and offers no start handle.
  reader->NavigateToPage(1);
  auto prev = doc->GetLocationFromString("LK1:P0:5"), here = doc->GetLocationFromString("LK1:P1:6");
  // Emptied so that rects[0] below comes from this call and not from the unclipped range before
  // it.
  rects.clear();
  ASSERT_TRUE(reader->GetRangeRects("", prev.get(), here.get(), rects, 0, 0));
  EXPECT_TRUE(rects[0].startClipped);
  const OverlayRect& r = rects[0];
  // The point is just inside the corner, where an unclipped range at rotation 0 has its start
  // handle.
  EXPECT_FALSE(r.HitsHandle(true, r.x + 1, r.y + 1));
  // A range wholly on another screen gives nothing.
  rects.clear();
  EXPECT_FALSE(reader->GetRangeRects("", a.get(), b.get(), rects, 0, 0));
  reader->Close();
}

TEST(OverlayRectHandles, TheHandleEdgeTurnsWithTheRotation) {
  // The rectangle spans x from 10 to 110 and y from 20 to 50. The start handle sits on the left
  // edge at rotation 0, then on the top, right and bottom edges for 1, 2 and 3, with the end
  // handle on the opposite edge each time.
  OverlayRect r(10, 20, 100, 30);
  struct {
    int rotation;
    double sx, sy, ex, ey;
  } cases[] = {
      {0, 11, 25, 108, 25}, {1, 50, 21, 50, 48}, {2, 108, 25, 11, 25}, {3, 50, 48, 50, 21}};
  for (auto c : cases) {
    r.rotation = c.rotation;
    EXPECT_TRUE(r.HitsHandle(true, c.sx, c.sy)) << c.rotation;
    EXPECT_FALSE(r.HitsHandle(false, c.sx, c.sy)) << c.rotation;
    EXPECT_TRUE(r.HitsHandle(false, c.ex, c.ey)) << c.rotation;
  }
  r.rotation = 0;
  // The point 108,25 was a hit for the end handle at rotation 0 above, so the flag alone makes the
  // difference now.
  r.endClipped = true;
  EXPECT_FALSE(r.HitsHandle(false, 108, 25));
  EXPECT_TRUE(r.Contains(50, 30));
  EXPECT_FALSE(r.Contains(10, 30));  // strict
}

TEST_F(ReaderViewTest, HighlightColoursAreKeptByIndexAcrossARelayout) {
  auto reader = Window(kViewEpubEan);
  ASSERT_EQ(reader->OpenForBookWindow().GetCode(), 1000);
  TMRVU_Document* doc = reader->GetDocument();
  auto a = doc->GetLocationFromString("LK1:C0:10"), b = doc->GetLocationFromString("LK1:C0:200");
  ASSERT_TRUE(reader->AddHighlightRange(a.get(), b.get(), 0x11223344));
  size_t before = reader->HighlightRects().size();
  ASSERT_GT(before, 0u);
  for (const OverlayRect& r : reader->HighlightRects()) EXPECT_EQ(r.colour, 0x11223344u);
  // Colours belong to rectangle indexes and not to the range. If three rectangles become five,
  // indexes 0 to 2 keep the given colour, and 3 and 4 get the find colour.
  reader->SetFontSize(30);  // more lines for the same range
  const auto& after = reader->HighlightRects();
  ASSERT_GT(after.size(), before);
  for (size_t i = 0; i < after.size(); ++i)
    EXPECT_EQ(after[i].colour, i < before ? 0x11223344u : TMRVU_GetFindColor()) << i;
  // Once the rectangles have been read after the font change, the layout flag is down again.
  EXPECT_FALSE(reader->IsLayoutChanged());
  reader->ClearHighlights();
  EXPECT_TRUE(reader->HighlightRects().empty());
  reader->Close();
}

TEST_F(ReaderViewTest, SelectionLocationsAndCollapsedSelections) {
  auto reader = Window(kViewPdfEan);
  ASSERT_EQ(reader->OpenForBookWindow().GetCode(), 1000);
  TMRVU_Document* doc = reader->GetDocument();
  auto a = doc->GetLocationFromString("LK1:P0:2"), b = doc->GetLocationFromString("LK1:P0:8");
  // A selection whose ends are equal counts as no selection: there are no locations to give, and
  // copying returns 1043.
  reader->SelectRange(a.get(), a.get());
  // Both outputs may be null when the caller only wants to know whether there is a selection.
  EXPECT_FALSE(reader->GetSelectionLocations(nullptr, nullptr));
  EXPECT_EQ(reader->CopySelectionToClipboard().GetCode(), 1043);
  reader->SelectRange(a.get(), b.get());
  dp::ref<dpdoc::Location> s, e;
  ASSERT_TRUE(reader->GetSelectionLocations(&s, &e));
  EXPECT_FALSE(reader->SelectionRects().empty());
  EXPECT_TRUE(reader->IsSelectionOnScreen());
  reader->NavigateToPage(2);  // a jump ends the selection
  EXPECT_FALSE(reader->GetSelectionLocations(nullptr, nullptr));
  reader->Close();
}

// --- Bookmarks ----------------------------------------------------------------------------------

TEST_F(ReaderViewTest, OneBookmarkPerScreen) {
  auto reader = Window(kViewPdfEan);
  ASSERT_EQ(reader->OpenForBookWindow().GetCode(), 1000);
  // Removing from a screen without bookmarks succeeds, whereas GetBookmarksOnCurrentScreen returns
  // false when it finds none.
  EXPECT_TRUE(reader->RemoveBookmarksOnCurrentScreen());
  EXPECT_EQ(reader->AddBookmarkOnCurrentScreen("first").GetCode(), 1000);
  // The screen already has a bookmark, so a different text does not help: the call returns 1034
  // and the list keeps one entry.
  EXPECT_EQ(reader->AddBookmarkOnCurrentScreen("again").GetCode(), 1034);
  std::vector<TMRVU_BookmarkItem> marks;
  EXPECT_TRUE(reader->GetBookmarksOnCurrentScreen(marks));
  EXPECT_EQ(marks.size(), 1u);
  reader->AdvancePage(1);
  EXPECT_EQ(reader->AddBookmarkOnCurrentScreen("next").GetCode(), 1000);
  EXPECT_TRUE(reader->RemoveBookmarksOnCurrentScreen());
  EXPECT_FALSE(reader->GetBookmarksOnCurrentScreen(marks));
  reader->Close();
  EXPECT_EQ(reader->AddBookmarkOnCurrentScreen("closed").GetCode(), 1007);
  // The page hears only about real changes. Two adds succeeded, and the refused ones sent nothing.
  // Of the two removals, only the one that found a bookmark was reported.
  EXPECT_EQ(std::count(log_.events.begin(), log_.events.end(), "bookmark0"), 2);
  EXPECT_EQ(std::count(log_.events.begin(), log_.events.end(), "bookmark2"), 1);
}

// --- Links --------------------------------------------------------------------------------------

TEST_F(ReaderViewTest, OnlyWebAndMailLinksLeaveTheBook) {
  std::vector<std::string> launched;
  // The launcher is replaced by a recorder, so no outside program starts. It captures launched by
  // reference and must be unset before that vector goes out of scope.
  TMRVP_SetUriLauncher([&launched](const std::string& uri) {
    launched.push_back(uri);
    return true;
  });
  auto reader = Window(kViewPdfEan);
  ASSERT_EQ(reader->OpenForBookWindow().GetCode(), 1000);
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "not a url", "/tmp",
                          "smb://host/share", "https://example.com/a", "mailto:a@example.com"})
    reader->openLink(dp::String(url), dp::String());
  // Comparing the whole vector checks the order too, and that none of the five other strings
  // reached the launcher.
  EXPECT_EQ(launched, (std::vector<std::string>{"https://example.com/a", "mailto:a@example.com"}));
  // A link inside the book goes there.
  reader->openLink(dp::String("LK1:P6:0"), dp::String());
  EXPECT_EQ(reader->GetPageIndex(), 6);
  // The page decides about internal jumps; without a page the answer is no.
  log_.navigationAnswer = false;
  EXPECT_FALSE(reader->confirmInternalJump(dp::String("LK1:P2:0")));
  log_.navigationAnswer = true;
  EXPECT_TRUE(reader->confirmInternalJump(dp::String("LK1:P2:0")));
  // The page would agree here, but the string does not lead to a location in the book, so the jump
  // is refused all the same.
  EXPECT_FALSE(reader->confirmInternalJump(dp::String("nowhere")));
  reader->Close();
  auto headless = Headless(pdf_, true);
  EXPECT_FALSE(headless->confirmInternalJump(dp::String("LK1:P2:0")));
  headless->Close();
  TMRVP_SetUriLauncher(nullptr);
}

// --- Timers -------------------------------------------------------------------------------------

TEST_F(ReaderViewTest, TimersRunUntilTheirCallbackSaysStop) {
  auto reader = Window(kViewPdfEan);
  int ticks = 0;
  // The callback returns true to be called again. It does so at ticks 1 and 2 and returns false at
  // 3, so the timer ends by itself and none is left alive. The reader has no open document, and
  // the timer runs regardless.
  TMRVP_TimerHandle h = reader->ScheduleTimer(
      0, [&ticks] { return ++ticks < 3; }, true);
  ASSERT_NE(h, nullptr);
  timers_.PumpAll();
  EXPECT_EQ(ticks, 3);
  EXPECT_EQ(timers_.Live(), 0u);
  int other = 0;
  // This callback never asks to stop, so only CancelTimer can end it. One pump brings the count to
  // 1, and pumping again after the cancel must leave it there.
  TMRVP_TimerHandle c = reader->ScheduleTimer(
      0, [&other] { return ++other > 0; }, true);
  timers_.PumpOnce();
  reader->CancelTimer(c);
  // CancelTimer also clears the caller's handle, so a cancelled timer cannot be mistaken for a
  // running one.
  EXPECT_EQ(c, nullptr);
  timers_.PumpAll();
  EXPECT_EQ(other, 1);
  // With no provider there is nobody to run a timer, and the caller gets a null handle.
  TMRVP_SetPlatformProvider(nullptr);
  EXPECT_EQ(reader->ScheduleTimer(
                0, [] { return false; }, false),
            nullptr);
  TMRVP_SetPlatformProvider(&timers_);
}

}  // namespace

namespace {

class ReaderScreenTest : public reader_test::ReaderViewFixture {};

TEST_F(ReaderScreenTest, TheScreenReportGoesOutOnceAfterAChangeAndCarriesNotesOfBothScreens) {
  auto reader = Window(kViewPdfEan);
  ASSERT_EQ(reader->OpenForBookWindow().GetCode(), 1000);
  TMRVU_Document* doc = reader->GetDocument();
  // A note from the end of page 1 into page 2.
  TMRVU_AnnotationItem item;
  // The note starts on index 0 and ends on index 1, so it has to be listed on both screens and on
  // no screen after them.
  item.start = PagePosition_FromLocation(doc, doc->GetLocationFromString("LK1:P0:30").get());
  item.end = PagePosition_FromLocation(doc, doc->GetLocationFromString("LK1:P1:5").get());
  ASSERT_TRUE(reader->AddAnnotation(item));
  std::vector<TMRVU_AnnotationItem> notes;
  reader->GetNotesOnCurrentScreen(notes);
  EXPECT_EQ(notes.size(), 1u);
  // Repaint sends the report only while the screen counts as changed, and clears that flag. The
  // second call therefore adds nothing until a page turn sets the flag again.
  reader->Repaint(false);
  EXPECT_EQ(log_.scrollUpdates, 1);
  EXPECT_FALSE(reader->IsScreenChanged());
  reader->Repaint(false);
  EXPECT_EQ(log_.scrollUpdates, 1);
  reader->AdvancePage(1);
  EXPECT_TRUE(reader->IsScreenChanged());
  notes.clear();
  reader->GetNotesOnCurrentScreen(notes);
  EXPECT_EQ(notes.size(), 1u);
  reader->Repaint(false);
  EXPECT_EQ(log_.scrollUpdates, 2);
  reader->AdvancePage(1);
  notes.clear();
  reader->GetNotesOnCurrentScreen(notes);
  EXPECT_TRUE(notes.empty());
  // Removing the note redraws and tells the page.
  EXPECT_TRUE(TMRVU_DocumentManager::RemoveAnnotation(doc, item.GetUid()));
  EXPECT_EQ(log_.events.back(), "annotation3");
  reader->Close();
}

TEST_F(ReaderScreenTest, ThumbnailsAndSnapshotsAreWrittenAndTheViewComesBack) {
  auto thumb = Headless(pdf_, true);
  // The rectangle goes in as the room available and comes back as the size used. The width stays
  // 120 and the height shrinks from 300 to suit the page.
  TMRVP_Rect rect{0, 0, 120, 300};
  std::string png = home_.File("thumb.png");
  ASSERT_TRUE(thumb->RenderPageImage(png, rect));
  int w = 0, h = 0;
  std::vector<uint8_t> pixels;
  ASSERT_TRUE(TMRVP_ReadPng(png, &w, &h, &pixels));
  EXPECT_EQ(w, rect.width());
  EXPECT_EQ(rect.width(), 120);
  EXPECT_LT(rect.height(), 300);  // the page's shape, fitted to the width
  thumb->Close();

  auto reader = Window(kViewPdfEan);
  ASSERT_EQ(reader->OpenForBookWindow().GetCode(), 1000);
  reader->NavigateToPage(2);
  std::string snap = home_.File("snap.png");
  // The picture shows index 5 while the reader stands at 2. Drawing it must not move the reader,
  // as the index check below confirms.
  EXPECT_TRUE(reader->RenderSnapshotImage("", 5, "", snap, nullptr));
  EXPECT_TRUE(std::filesystem::exists(snap));
  EXPECT_EQ(reader->GetPageIndex(), 2);
  EXPECT_EQ(reader->SurfaceCacheSize(), 1u);  // the drawn screen is kept
  TMRVU_SnapshotCrop crop{0, 0, 50, 60};
  // Here the location string picks the place and the page is -1. The crop sets the size of the
  // image, 50 by 60, and replaces the earlier file of the same name.
  EXPECT_TRUE(reader->RenderSnapshotImage("LK1:P3:0", -1, "forward", snap, &crop));
  ASSERT_TRUE(TMRVP_ReadPng(snap, &w, &h, &pixels));
  EXPECT_EQ(w, 50);
  EXPECT_EQ(h, 60);
  EXPECT_FALSE(reader->RenderSnapshotImage("", -1, "", snap, nullptr));  // nowhere to go
  EXPECT_EQ(reader->GetPageIndex(), 2);
  reader->Close();
}

TEST_F(ReaderScreenTest, MouseTimingComesFromTheSettings) {
  TMRVU_SetTypedSetting("reader.doubleClickTime", 200);
  TMRVU_SetTypedSetting("reader.dragDistance", 6);
  TMRVU_MouseSettings s = TMRVU_MouseSettings::Load();
  EXPECT_EQ(s.doubleClickMs, 200);
  EXPECT_EQ(s.dragDistance, 6);
  TMRVU_SetTypedSetting("reader.dragDistance", -3);
  // A negative distance is not taken over, and the earlier 6 does not stay either: Load falls back
  // to 4.
  EXPECT_EQ(TMRVU_MouseSettings::Load().dragDistance, 4);
}

}  // namespace

namespace {

class ReaderRefreshTest : public reader_test::ReaderViewFixture {};

TEST_F(ReaderRefreshTest, AChangedDocumentAppliesTheStoredPositionAgain) {
  TMClient::Product product(kViewPdfEan);
  product.readingPosition().GetField("offsetRmsdk").setString("LK1:P2:0");
  auto reader = Window(kViewPdfEan, "r", true);
  ASSERT_EQ(reader->OpenForBookWindow().GetCode(), 1000);
  EXPECT_EQ(reader->GetPageIndex(), 2);
  TMRVU_Document* doc = reader->GetDocument();
  auto a = doc->GetLocationFromString("LK1:P2:1"), b = doc->GetLocationFromString("LK1:P2:6");
  // A selection is made only so that its loss can be seen once the stored position is applied
  // again.
  reader->SelectRange(a.get(), b.get());
  // Another device moved the position; the synchronised records reach the open book.
  product.readingPosition().GetField("offsetRmsdk").setString("LK1:P9:0");
  TMRVU_DocumentManager::RefreshDocument(doc);
  EXPECT_EQ(reader->GetPageIndex(), 9);
  EXPECT_FALSE(reader->GetSelectionLocations(nullptr, nullptr));
  // One question came from the open and one from the refresh. RestoreReadingPosition acts only
  // once, but a refreshed document allows the jump a second time, and the page is asked again.
  EXPECT_EQ(log_.navigationAsks, 2);
  reader->Close();
}

}  // namespace

// The reader paints its screen into a caller's surface, and nothing once it is closed.
TEST_F(ReaderViewTest, PaintRectDrawsTheScreenIntoTheGivenSurface) {
  auto reader = Window(kViewPdfEan);
  ASSERT_EQ(reader->OpenForBookWindow().GetCode(), 1000);
  // Counts pixels whose three channels are all below 100. Each row is found through Stride, since
  // a row of a bitmap can be longer than three bytes for each pixel.
  auto dark = [](const TMRVP_WindowsScreenSurface& s) {
    int n = 0;
    for (int y = 0; y < s.Height(); ++y) {
      const uint8_t* row = s.Bits() + size_t(y) * s.Stride();
      for (int x = 0; x < s.Width() * 3; x += 3)
        n += row[x] < 100 && row[x + 1] < 100 && row[x + 2] < 100;
    }
    return n;
  };
  TMRVP_WindowsScreenSurface page(600, 800);
  ASSERT_TRUE(page.IsValid());
  // White pixels are not counted, so anything dark found after PaintRect was drawn by the reader.
  page.FillRect(0, 0, 600, 800, 0xFFFFFF);
  reader->PaintRect(0, 0, 600, 800, &page);
  EXPECT_GT(dark(page), 100);
  reader->Close();
  TMRVP_WindowsScreenSurface closed(600, 800);
  // Filled before the call as well, so the zero below means that the closed reader left the
  // surface alone and does not depend on what the new bitmap held.
  closed.FillRect(0, 0, 600, 800, 0xFFFFFF);
  reader->PaintRect(0, 0, 600, 800, &closed);
  EXPECT_EQ(dark(closed), 0);
}
