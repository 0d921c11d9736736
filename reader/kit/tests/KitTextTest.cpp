// Locations, content iteration, search, table of contents, range boxes, hit tests and links of
// the kit on generated books.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "reader/kit/tests/KitHost.h"
#include "testsupport/BookFixtures.h"
#include "testsupport/TempDir.h"

using namespace kittest;
using lumo::test::TempDir;

namespace {

// Generates small EPUB and PDF books, opens them through the kit and checks that text, locations
// and pixels agree with each other. Bookmark strings tie the tests together: "LK1:C1:6" means
// chapter 1, character 6 of an EPUB and "LK1:P1:6" the same for a PDF page, both counted from zero
// and with spaces left out of the offset. A document must have loaded before it is queried, and a
// renderer needs its viewport before range boxes, hit tests or mouse events mean anything. Client
// supplies the search stop, while View records opened links, requested jumps and the cursor, so
// the tests read results from those objects after driving the document or renderer.
std::string MakeEpub(TempDir& dir, int chapters = 5, int words = 600) {
  lumo::test::EpubSpec spec;
  for (int i = 0; i < chapters; ++i)
    spec.chapters.push_back(
        {"Part " + std::to_string(i + 1), "<h2>Part " + std::to_string(i + 1) + "</h2><p>" +
                                              lumo::test::Words(words / 2, i) + ".</p><p>" +
                                              lumo::test::Words(words / 2, i + 5) + "!</p>"});
  std::string path = dir.File("book.epub");
  EXPECT_TRUE(lumo::test::WriteEpub(path, spec));
  return path;
}

// The character right after a location.
std::string CharAt(dpdoc::Document* doc, dpdoc::Location* at) {
  auto it = doc->getContentIterator(dpdoc::kIteratorVarietyText, at);
  return it ? it->next(dpdoc::kIterSkipLeadingSpace).str() : "";
}

// Centre of the first box of [at, at + 1 character) in view pixels; false when not on screen.
bool CharCentre(dpdoc::Document* doc, dpdoc::Renderer* r, dpdoc::Location* at, double* x,
                double* y) {
  auto it = doc->getContentIterator(dpdoc::kIteratorVarietyText, at);
  it->next(dpdoc::kIterSkipLeadingSpace);
  // The position after one step is the exclusive end of a one-character range, which is expected
  // to give exactly one box.
  auto after = it->currentPosition();
  auto info = r->getRangeInfo(at, after.get());
  if (!info || info->getBoxCount() != 1) return false;
  dpdoc::Rectangle b;
  dpdoc::Matrix m;
  info->getBox(0, 1, &b);
  info->getBoxTransform(0, &m);
  // The box is in its own coordinates, so its centre goes through the full matrix, including the b
  // and c terms, and stays right if the text is rotated or scaled.
  double cx = (b.xMin + b.xMax) / 2, cy = (b.yMin + b.yMax) / 2;
  *x = m.a * cx + m.c * cy + m.e;
  *y = m.b * cx + m.d * cy + m.f;
  return true;
}

// Takes bookmarks and their characters from page positions first, then resolves the saved strings
// under other font sizes and in a second opening. The strings may hold only chapter and offset,
// since anything tied to layout would break once the text reflows.
TEST(KitLocations, TextResolvesToTheSameCharacterAtEveryFontSizeAndAfterReopening) {
  TempDir dir;
  std::string path = MakeEpub(dir);
  std::vector<std::string> texts;
  std::vector<std::string> chars;
  {
    Client client;
    auto doc = Open(client, path, "application/epub+zip");
    ASSERT_TRUE(client.loaded());
    for (double p : {0.0, 1.37, 3.2, 4.02, 7.9}) {
      auto loc = doc->getLocationFromPagePosition(p);
      ASSERT_TRUE(loc);
      texts.push_back(loc->getBookmark().str());
      chars.push_back(CharAt(doc.get(), loc.get()));
      EXPECT_EQ(texts.back().find("page="), std::string::npos);
      EXPECT_EQ(texts.back().rfind("LK1:C", 0), 0u) << texts.back();
      // A location snaps to a character, so its position may differ slightly from the one asked
      // for.
      EXPECT_NEAR(loc->getPositionValue(), p, 1.0 / 1500 + 1e-9);
      // The cast drops the fraction and leaves the page: 1.37 must still be on page 1 after
      // snapping.
      EXPECT_EQ(static_cast<int>(loc->getPositionValue()), static_cast<int>(p));
    }
    // Positions outside the book go to its edges.
    EXPECT_EQ(doc->getLocationFromPagePosition(-5)->compare(doc->getBeginning().get()), 0);
    // Neither this value nor infinity fits an integer, and converting them in C++ is undefined, so
    // the clamp to the book's end has to happen while the position is still a double.
    EXPECT_EQ(doc->getLocationFromPagePosition(1e300)->compare(doc->getEnd().get()), 0);
    EXPECT_EQ(doc->getLocationFromPagePosition(1.0 / 0.0)->compare(doc->getEnd().get()), 0);
    // A position past a chapter's text stays on its page: the chapter's last character.
    auto tail = doc->getLocationFromPagePosition(2.99);
    // 2.99 must neither spill into page 3 nor into the next chapter: the result keeps page 2 and
    // chapter 0.
    EXPECT_EQ(static_cast<int>(tail->getPositionValue()), 2);
    EXPECT_EQ(tail->getBookmark().str().rfind("LK1:C0:", 0), 0u);
    View view;
    auto r = doc->createRenderer(&view);
    r->setMargins(35, 35, 35, 35);
    r->setViewport(600, 500, false);
    // The sizes run from tiny to huge so that the same characters land on quite different screens.
    // The size is set before navigating, because the screen bounds depend on the layout.
    for (double size : {8.0, 13.0, 48.0}) {
      r->setFontSize(size);
      for (size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE(texts[i] + " at font size " + std::to_string(size));
        auto loc = doc->getLocationFromBookmark(texts[i].c_str());
        ASSERT_TRUE(loc);
        EXPECT_EQ(loc->getBookmark().str(), texts[i]);
        ASSERT_TRUE(r->navigateToLocation(loc.get()));
        auto begin = r->getScreenBeginning(), end = r->getScreenEnd();
        // The screen is a half-open range: its beginning may equal the location, but its end must
        // lie strictly after it.
        EXPECT_LE(begin->compare(loc.get()), 0);
        EXPECT_GT(end->compare(loc.get()), 0);
        double x = 0, y = 0;
        // Goes from location to pixel and back. The hit must compare equal to the start location,
        // not merely fall in the same word, and must read the same character.
        ASSERT_TRUE(CharCentre(doc.get(), r.get(), loc.get(), &x, &y));
        auto hit = r->hitTest(x, y, 0);
        ASSERT_TRUE(hit);
        EXPECT_EQ(hit->compare(loc.get()), 0) << hit->getBookmark().str();
        EXPECT_EQ(CharAt(doc.get(), hit.get()), chars[i]);
      }
    }
  }
  // The first client and document went out of scope with the block above, so here the strings
  // alone carry the places over to a newly opened book.
  Client client;
  auto doc = Open(client, path, "application/epub+zip");
  ASSERT_TRUE(client.loaded());
  for (size_t i = 0; i < texts.size(); ++i) {
    auto loc = doc->getLocationFromBookmark(texts[i].c_str());
    ASSERT_TRUE(loc);
    EXPECT_EQ(loc->getBookmark().str(), texts[i]);
    EXPECT_EQ(CharAt(doc.get(), loc.get()), chars[i]);
  }
}

// A bookmark resolves only if the whole string parses and names an existing place in this kind of
// document. The list covers cut-off strings, a negative or signed number, trailing characters, a
// chapter or offset out of range, the PDF form in an EPUB, and other formats.
TEST(KitLocations, ForeignAndMalformedTextsDoNotResolve) {
  TempDir dir;
  std::string epubPath = MakeEpub(dir, 2, 100);
  std::string pdfPath =
      dir.Write("a.pdf", lumo::test::MakePdf({{{{"one two"}, {}}, {{"three"}, {}}}}));
  Client ec, pc;
  auto epub = Open(ec, epubPath, "application/epub+zip");
  auto pdf = Open(pc, pdfPath, "application/pdf");
  ASSERT_TRUE(ec.loaded() && pc.loaded());
  for (const char* text : {"", "LK1:", "LK1:C", "LK1:C0", "LK1:C0:", "LK1:C-1:0", "LK1:C9:0",
                           "LK1:C0:99999", "LK1:P0:0", "LK2:C0:0", "LK1:C0:1x",
                           "epubcfi(/6/4!/4/2/1:0)", "#pdfloc(1234,0,0,0)", "LK1:C0:+1"}) {
    EXPECT_FALSE(epub->getLocationFromBookmark(text)) << text;
  }
  // A null string is a separate case from the empty one in the list above and also has to give no
  // location.
  EXPECT_FALSE(epub->getLocationFromBookmark(dp::String()));
  // The book has two chapters, so index 1 is the last valid one. This shows that the refusals
  // above are not simply a refusal of everything.
  EXPECT_TRUE(epub->getLocationFromBookmark("LK1:C1:0"));
  EXPECT_FALSE(pdf->getLocationFromBookmark("LK1:C0:0"));
  EXPECT_FALSE(pdf->getLocationFromBookmark("LK1:P2:0"));
  EXPECT_FALSE(pdf->getLocationFromBookmark("LK1:P0:7"));  // "onetwo" has 6 characters
  // Offset 6 equals the length of "onetwo" and is still accepted as the end of the page, whereas 7
  // is refused. The result is then written as the start of page 1, so one place has one bookmark.
  auto end0 = pdf->getLocationFromBookmark("LK1:P0:6");
  ASSERT_TRUE(end0);
  // The end of a page with text is the start of the next one.
  EXPECT_EQ(end0->getBookmark().str(), "LK1:P1:0");
  // Locations of different documents are not confused with each other.
  auto other = epub->getBeginning();
  EXPECT_FALSE(pdf->getContentIterator(dpdoc::kIteratorVarietyText, other.get()));
  EXPECT_NE(pdf->getBeginning()->compare(other.get()), 0);
}

// Samples locations while walking forward, so their order is known without calling compare.
// Neighbours are then checked in both directions and against themselves, and a sort that relies on
// compare must restore the walk's order.
TEST(KitLocations, CompareIsATotalOrderInReadingOrder) {
  TempDir dir;
  Client client;
  auto doc = Open(client, MakeEpub(dir, 4, 300), "application/epub+zip");
  ASSERT_TRUE(client.loaded());
  std::vector<dp::ref<dpdoc::Location>> inOrder;
  auto it = doc->getContentIterator(dpdoc::kIteratorVarietyText, doc->getBeginning().get());
  int step = 0;
  inOrder.push_back(it->currentPosition());
  // A null string marks the end of the text. Keeping one position in 53 holds the list short while
  // still spreading it over all four chapters.
  while (!it->next(0).isNull())
    if (++step % 53 == 0) inOrder.push_back(it->currentPosition());
  inOrder.push_back(doc->getEnd());
  ASSERT_GT(inOrder.size(), 40u);
  for (size_t i = 0; i + 1 < inOrder.size(); ++i) {
    EXPECT_LT(inOrder[i]->compare(inOrder[i + 1].get()), 0) << i;
    EXPECT_GT(inOrder[i + 1]->compare(inOrder[i].get()), 0) << i;
    EXPECT_EQ(inOrder[i]->compare(inOrder[i].get()), 0);
    auto a = inOrder[i]->getExactPosition(), b = inOrder[i + 1]->getExactPosition();
    // Exact positions order by page first, and by the two sub-values only when the pages are
    // equal.
    EXPECT_TRUE(a.position < b.position ||
                (a.position == b.position && std::tie(a.sub1, a.sub2) < std::tie(b.sub1, b.sub2)));
    // Less-or-equal, not strict, because two different characters may share one position value.
    EXPECT_LE(inOrder[i]->getPositionValue(), inOrder[i + 1]->getPositionValue());
  }
  auto shuffled = inOrder;
  // The fixed seed repeats the same shuffle on each run, so a failure can be reproduced.
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
  std::sort(shuffled.begin(), shuffled.end(),
            [](const auto& a, const auto& b) { return a->compare(b.get()) < 0; });
  for (size_t i = 0; i < inOrder.size(); ++i) EXPECT_EQ(shuffled[i]->compare(inOrder[i].get()), 0);
}

TEST(KitIterator, CharactersAndWordsRoundTrip) {
  TempDir dir;
  lumo::test::EpubSpec spec;
  spec.withImage = false;
  spec.chapters = {{"One", "<p>Hello, brave   new world.</p><p>Second \"line\" here!</p>"},
                   {"Two", "<p>Next chapter's text.</p>"}};
  std::string path = dir.File("small.epub");
  ASSERT_TRUE(lumo::test::WriteEpub(path, spec));
  Client client;
  auto doc = Open(client, path, "application/epub+zip");
  ASSERT_TRUE(client.loaded());
  // Runs of spaces collapse to one, and paragraph and chapter boundaries also read as a single
  // space. The walks below have to rebuild exactly this string.
  const std::string expected = "Hello, brave new world. Second \"line\" here! Next chapter's text.";
  EXPECT_EQ(doc->getText(doc->getBeginning().get(), doc->getEnd().get()).str(), expected);

  auto it = doc->getContentIterator(dpdoc::kIteratorVarietyText, doc->getBeginning().get());
  std::string forward;
  for (dp::String c = it->next(0); !c.isNull(); c = it->next(0)) forward += c.str();
  EXPECT_EQ(forward, expected);
  EXPECT_EQ(it->currentPosition()->compare(doc->getEnd().get()), 0);
  std::string backward;
  // Starts at the end, where the forward loop left the iterator. Characters arrive last to first,
  // so each goes to the front. The loop finishes at the beginning, which the word loop below
  // relies on.
  for (dp::String c = it->previous(0); !c.isNull(); c = it->previous(0))
    backward.insert(0, c.str());
  EXPECT_EQ(backward, expected);
  EXPECT_EQ(it->currentPosition()->compare(doc->getBeginning().get()), 0);

  std::vector<std::string> units;
  // With flags 19 a unit is a word or a mark together with the space after it. The apostrophe
  // splits "chapter's" into "chapter", "'" and "s ".
  for (dp::String u = it->next(19); !u.isNull(); u = it->next(19)) units.push_back(u.str());
  std::vector<std::string> want = {"Hello",   ", ",      "brave ", "new ", "world", ". ",
                                   "Second ", "\"",      "line",   "\" ",  "here",  "! ",
                                   "Next ",   "chapter", "'",      "s ",   "text",  "."};
  EXPECT_EQ(units, want);
  // The indexer's flags give bare words and marks, each with the location of its start.
  auto words = doc->getContentIterator(1, doc->getBeginning().get());
  std::vector<std::string> bare, starts;
  // The start of a unit is the position held before the step that returns it, so place is saved
  // first and refreshed only after the unit has been stored.
  auto place = words->currentPosition();
  for (dp::String u = words->next(23); !u.isNull(); u = words->next(23)) {
    bare.push_back(u.str());
    starts.push_back(place->getBookmark().str());
    place = words->currentPosition();
  }
  std::vector<std::string> wantBare;
  // Cuts trailing spaces to get what flags 23 should return: in "brave " the last non-space is at
  // index 4, so 5 characters stay.
  for (auto w : want) wantBare.push_back(w.substr(0, w.find_last_not_of(' ') + 1));
  EXPECT_EQ(bare, wantBare);
  ASSERT_GE(starts.size(), 4u);
  EXPECT_EQ(starts[0], "LK1:C0:0");
  EXPECT_EQ(starts[1], "LK1:C0:5");  // ","
  EXPECT_EQ(starts[2], "LK1:C0:6");  // "brave", after the space
  EXPECT_EQ(starts[3], "LK1:C0:11");
  // Word steps backwards land on word starts.
  std::vector<std::string> back;
  // The iterator still stands at the end of the book after the loop with flags 19, so the three
  // steps back meet the last units in reverse order.
  for (int i = 0; i < 3; ++i) back.push_back(it->previous(1 | 16).str());
  EXPECT_EQ(back, (std::vector<std::string>{".", "text", "s"}));

  // An iterator made at a location starts at that character.
  auto loc = doc->getLocationFromBookmark("LK1:C0:6");  // "brave" (",": offset 5)
  ASSERT_TRUE(loc);
  auto at = doc->getContentIterator(1, loc.get());
  EXPECT_EQ(at->next(19).str(), "brave ");
  // Moving over "brave " adds 5 to the offset, not 6, because the space is not counted: 6 becomes
  // 11, the start of "new".
  EXPECT_EQ(at->currentPosition()->getBookmark().str(), "LK1:C0:11");
  // An unsupported iterator variety gives null instead of falling back to text.
  EXPECT_FALSE(doc->getContentIterator(2, loc.get()));
  // From a word's start the next character is its first letter and the previous one the space.
  auto forward1 = doc->getContentIterator(1, loc.get());
  EXPECT_EQ(forward1->next(0).str(), "b");
  auto backward1 = doc->getContentIterator(1, loc.get());
  // Offset 6 names the letter "b", yet the space before it is still there for an iterator: the
  // first step back returns it and only the second reaches the comma at 5.
  EXPECT_EQ(backward1->previous(0).str(), " ");
  EXPECT_EQ(backward1->previous(0).str(), ",");
  EXPECT_EQ(backward1->currentPosition()->getBookmark().str(), "LK1:C0:5");
}

// The three pages hold "cat" in different cases, as a word and inside one. Page 0's first line has
// 18 non-space characters, so "concatenate" starts at offset 18 and its inner "cat" at 21.
class KitFind : public ::testing::Test {
 protected:
  void SetUp() override {
    lumo::test::PdfSpec spec;
    spec.pages = {{{"The Cat sat on the mat.", "concatenate the cat's toy"}, {}},
                  {{"Nothing here"}, {}},
                  {{"A CAT at the end"}, {}}};
    path = dir.Write("find.pdf", lumo::test::MakePdf(spec));
    doc = Open(client, path, "application/pdf");
    ASSERT_TRUE(client.loaded());
  }
  // Packs a match into one string of start, end and matched text. Without an end location the
  // search ends where it began, which covers the whole document once the wrap flag 8 is set.
  std::string Find(dpdoc::Location* from, int flags, const char* pattern,
                   dpdoc::Location* to = nullptr) {
    dpdoc::Range range;
    if (!doc->findText(from, to ? to : from, flags, pattern, &range)) return "none";
    return range.beginning->getBookmark().str() + "-" + range.end->getBookmark().str() + " " +
           doc->getText(range.beginning.get(), range.end.get()).str();
  }
  // Members are destroyed in reverse order: the document reference goes first, then the client it
  // was opened with, and the directory holding the PDF last.
  TempDir dir;
  std::string path;
  Client client;
  dp::ref<dpdoc::Document> doc;
};

// The flags add up: 1 matches case, 2 searches backwards, 4 takes whole words only and 8 wraps
// around. With 8 | 1 "cat" is first found inside "concatenate"; adding 4 skips that one and moves
// on to the "cat" of "cat's" at 32.
TEST_F(KitFind, CaseWholeWordBackwardAndWrap) {
  auto begin = doc->getBeginning(), end = doc->getEnd();
  struct Case {
    dpdoc::Location* from;
    int flags;
    const char* pattern;
    std::string want;
  } cases[] = {
      {begin.get(), 8, "cat", "LK1:P0:3-LK1:P0:6 Cat"},
      {begin.get(), 8 | 1, "cat", "LK1:P0:21-LK1:P0:24 cat"},  // in "concatenate"
      {begin.get(), 8 | 1 | 4, "cat", "LK1:P0:32-LK1:P0:35 cat"},
      {begin.get(), 8 | 4, "CAT", "LK1:P0:3-LK1:P0:6 Cat"},
      {end.get(), 8 | 2, "cat", "LK1:P2:1-LK1:P2:4 CAT"},
      {end.get(), 8 | 2 | 1, "cat", "LK1:P0:32-LK1:P0:35 cat"},
      {begin.get(), 8, "the   MAT", "LK1:P0:11-LK1:P0:17 the mat"},
      {begin.get(), 8, "mat. concatenate", "LK1:P0:14-LK1:P0:29 mat. concatenate"},
      {begin.get(), 8, "absent", "none"},
      {begin.get(), 8, "", "none"},
      {begin.get(), 8, "   ", "none"},
  };
  // Also covered by the table: spaces in a pattern match any run of spaces, a match may cross a
  // line end, and an empty or blank pattern finds nothing.
  for (const auto& c : cases)
    EXPECT_EQ(Find(c.from, c.flags, c.pattern), c.want) << c.pattern << " " << c.flags;

  // Continuing after the last match wraps to the first one only with the wrap flag.
  auto last = doc->getLocationFromBookmark("LK1:P2:4");
  EXPECT_EQ(Find(last.get(), 8 | 1 | 4, "cat"), "LK1:P0:32-LK1:P0:35 cat");
  EXPECT_EQ(Find(last.get(), 1 | 4, "cat", end.get()), "none");
  // A range limits the search.
  auto page1 = doc->getLocationFromBookmark("LK1:P1:0");
  // Page 0 has only "Cat" and "cat", so a case-sensitive "CAT" is missing from the range before
  // page 1 and found in the range after it.
  EXPECT_EQ(Find(begin.get(), 1, "CAT", page1.get()), "none");
  EXPECT_EQ(Find(page1.get(), 1, "CAT", end.get()), "LK1:P2:1-LK1:P2:4 CAT");
}

TEST_F(KitFind, StopsWhenTheClientSaysSo) {
  auto begin = doc->getBeginning();
  // "CAT" in that case stands only on the last page, so the search has to ask the client more than
  // once before it could reach the match.
  client.stopSearchAfter = 1;  // the first unit may be searched, not the following ones
  EXPECT_EQ(Find(begin.get(), 8 | 1, "CAT"), "none");
  // The first check allows the search to go on and the second refuses it. A stopped search reports
  // the same as one without a match, so this count is what tells them apart.
  EXPECT_EQ(client.searchChecks, 2);
  client.stopSearchAfter = -1;
  EXPECT_EQ(Find(begin.get(), 8 | 1, "CAT"), "LK1:P2:1-LK1:P2:4 CAT");
}

// Walks the tree depth first, parents before children, and puts the depth in front of each line so
// that nesting stays visible in a flat list. An item without a location gets "-".
std::vector<std::string> Flatten(dpdoc::TOCItem* node, int depth) {
  std::vector<std::string> out;
  for (int i = 0; i < node->getChildCount(); ++i) {
    auto child = node->getChild(i);
    auto loc = child->getLocation();
    out.push_back(std::to_string(depth) + " " + child->getTitle().str() + " " +
                  (loc ? loc->getBookmark().str() : "-"));
    auto below = Flatten(child.get(), depth + 1);
    out.insert(out.end(), below.begin(), below.end());
  }
  return out;
}

TEST(KitToc, PdfOutlineAndEpubNavigation) {
  TempDir dir;
  lumo::test::PdfSpec spec;
  spec.pages = {{{"first"}, {}}, {{"second"}, {}}, {{"third"}, {}}};
  // The numbers are zero-based page indexes, so "Detail" with 2 must lead to LK1:P2:0. Being
  // nested under "Body", it comes out with depth 2.
  spec.outline = {{"Intro", 0, {}}, {"Body", 1, {{"Detail", 2, {}}}}};
  Client pc;
  auto pdf = Open(pc, dir.Write("toc.pdf", lumo::test::MakePdf(spec)), "application/pdf");
  ASSERT_TRUE(pc.loaded());
  auto root = pdf->getTOCRoot();
  ASSERT_TRUE(root);
  EXPECT_EQ(Flatten(root.get(), 1),
            (std::vector<std::string>{"1 Intro LK1:P0:0", "1 Body LK1:P1:0", "2 Detail LK1:P2:0"}));

  Client nopc;
  auto plain =
      Open(nopc, dir.Write("plain.pdf", lumo::test::MakePdf({{{{"x"}, {}}}})), "application/pdf");
  // A document without an outline still has a root, just one with no children, so callers can walk
  // it without a special case.
  EXPECT_EQ(plain->getTOCRoot()->getChildCount(), 0);

  // The two EPUB versions define their tables of contents in different formats, and the same
  // chapters must give the same tree from both.
  for (int version : {2, 3}) {
    Client ec;
    lumo::test::EpubSpec es;
    es.version = version;
    es.chapters = {{"Opening", "<p>" + lumo::test::Words(50) + "</p>"},
                   {"Middle", "<p>" + lumo::test::Words(50, 1) + "</p>"},
                   {"Closing", "<p>" + lumo::test::Words(50, 2) + "</p>"}};
    std::string path = dir.File("toc" + std::to_string(version) + ".epub");
    ASSERT_TRUE(lumo::test::WriteEpub(path, es));
    auto epub = Open(ec, path, "application/epub+zip");
    ASSERT_TRUE(ec.loaded());
    EXPECT_EQ(
        Flatten(epub->getTOCRoot().get(), 1),
        (std::vector<std::string>{"1 Opening LK1:C0:0", "1 Middle LK1:C1:0", "1 Closing LK1:C2:0"}))
        << "EPUB " << version;
  }
}

// One PDF page with two text lines and two links, followed by two plain pages. The first link has
// an address and page -1; the second has an empty address and leads to page 2.
class KitPdfScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    spec.pages = {
        {{"First line of text", "Second line of text"},
         {{320, 700, 500, 740, "https://example.test/x", -1}, {320, 600, 500, 640, "", 2}}},
        {{"page two"}, {}},
        {{"page three"}, {}}};
    doc = Open(client, dir.Write("screen.pdf", lumo::test::MakePdf(spec)), "application/pdf");
    ASSERT_TRUE(client.loaded());
    r = doc->createRenderer(&view);
    // 1.5 device pixels per point, as on a 108 dpi screen.
    r->setDeviceMatrix({1.5, 0, 0, 1.5, 0, 0});
    r->setViewport(612, 792, false);
  }
  // View pixels of a PDF user-space point of page 0.
  double Vx(double x) { return x * 1.5; }
  // PDF y grows upwards from the page's bottom and view y downwards from the top, so the height is
  // subtracted from before scaling. A point at the full page height maps to 0.
  double Vy(double y) { return (spec.height - y) * 1.5; }
  static constexpr double kLeft = lumo::test::kPdfLeft;
  // The renderer is declared last and so released first, ahead of the document, view and client it
  // works with.
  TempDir dir;
  lumo::test::PdfSpec spec;
  Client client;
  View view;
  dp::ref<dpdoc::Document> doc;
  dp::ref<dpdoc::Renderer> r;
};

// The first line holds 15 non-space characters, offsets 0 to 14, so the range from 5 to 21 crosses
// the line break and needs two boxes.
TEST_F(KitPdfScreen, TwoLineRangeHasOneBoxPerLine) {
  auto start = doc->getLocationFromBookmark("LK1:P0:5");  // "line" of the first line
  auto end = doc->getLocationFromBookmark("LK1:P0:21");   // after "Secondli"
  auto info = r->getRangeInfo(start.get(), end.get());
  ASSERT_TRUE(info);
  ASSERT_EQ(info->getBoxCount(), 2);
  double baseline[2] = {lumo::test::PdfLineBaseline(spec, 0), lumo::test::PdfLineBaseline(spec, 1)};
  double lastBottom = 0;
  for (int i = 0; i < 2; ++i) {
    dpdoc::Rectangle b;
    dpdoc::Matrix m;
    ASSERT_TRUE(info->getBox(i, 1, &b));
    ASSERT_TRUE(info->getBoxTransform(i, &m));
    // The box's minimum corner gives top and left and its maximum corner bottom and right. This
    // works because the page is not rotated here and view y grows downwards.
    double top = m.b * b.xMin + m.d * b.yMin + m.f, bottom = m.b * b.xMax + m.d * b.yMax + m.f;
    double left = m.a * b.xMin + m.c * b.yMin + m.e, right = m.a * b.xMax + m.c * b.yMax + m.e;
    // A smaller y is higher on the screen, so the box has to start above the baseline and reach
    // down to it, with one pixel of slack.
    EXPECT_LT(top, Vy(baseline[i]));
    EXPECT_GT(bottom, Vy(baseline[i]) - 1);
    // Boxes come in reading order, each one lower than the one before.
    EXPECT_GT(bottom, lastBottom);
    lastBottom = bottom;
    EXPECT_GT(right - left, 20);
    if (i == 0) {
      EXPECT_GT(left, Vx(kLeft) + 20);  // starts inside the line
    } else {
      EXPECT_NEAR(left, Vx(kLeft), 3);  // the second line from its start
    }
  }
  // A missing end gives no range info at all, unlike the off-screen range below, which gives an
  // object with zero boxes.
  EXPECT_FALSE(r->getRangeInfo(start.get(), nullptr));
  // A range on another page has no boxes on this screen.
  auto p2 = doc->getLocationFromBookmark("LK1:P1:0"),
       p2e = doc->getLocationFromBookmark("LK1:P1:3");
  EXPECT_EQ(r->getRangeInfo(p2.get(), p2e.get())->getBoxCount(), 0);
}

TEST_F(KitPdfScreen, HitTestFindsCharactersAndTheNearestOne) {
  // Four pixels above the baseline puts the point inside the letters and not on their lower edge.
  double y = Vy(lumo::test::PdfLineBaseline(spec, 0)) - 4;
  auto first = r->hitTest(Vx(kLeft) + 2, y, 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->getBookmark().str(), "LK1:P0:0");
  // At 5.5 pixels the point is still on the first letter but past its middle, so the caret goes to
  // the far side, offset 1.
  auto caret = r->hitTest(Vx(kLeft) + 5.5, y, dpdoc::kHitCaretSide);
  ASSERT_TRUE(caret);
  EXPECT_EQ(caret->getBookmark().str(), "LK1:P0:1");
  EXPECT_FALSE(r->hitTest(Vx(500), Vy(100), 0));
  // The point lies left of the text. Flags 6 let the nearest character answer, where a plain hit
  // test on an empty spot, as above, gives null.
  auto nearest = r->hitTest(Vx(10), y, 6);
  ASSERT_TRUE(nearest);
  EXPECT_EQ(nearest->getBookmark().str(), "LK1:P0:0");
  auto second = r->hitTest(Vx(kLeft) + 2, Vy(lumo::test::PdfLineBaseline(spec, 1)) - 4, 6);
  EXPECT_EQ(second->getBookmark().str(), "LK1:P0:15");
}

TEST_F(KitPdfScreen, LinksOpenOutsideOrJumpInsideAfterConfirmation) {
  // Sends move, press and release at one point. The move sets the cursor, and the release reports
  // whether a link took the click.
  auto click = [&](double x, double y) {
    Mouse move(dpdoc::kMouseMove, static_cast<int>(x), static_cast<int>(y));
    r->handleEvent(&move);
    Mouse down(dpdoc::kMouseDown, static_cast<int>(x), static_cast<int>(y));
    r->handleEvent(&down);
    Mouse up(dpdoc::kMouseUp, static_cast<int>(x), static_cast<int>(y));
    r->handleEvent(&up);
    return up.handled;
  };
  EXPECT_TRUE(click(Vx(400), Vy(720)));
  EXPECT_EQ(view.cursor, dpdoc::kCursorHand);
  EXPECT_EQ(view.opened, std::vector<std::string>{"https://example.test/x"});

  // The view is asked before an internal jump. When it refuses, the click still counts as handled
  // and the request is recorded, but the screen stays on page 0.
  view.allowJumps = false;
  EXPECT_TRUE(click(Vx(400), Vy(620)));
  EXPECT_EQ(view.jumps, std::vector<std::string>{"LK1:P2:0"});
  EXPECT_EQ(r->getScreenBeginning()->getBookmark().str(), "LK1:P0:0");
  view.allowJumps = true;
  click(Vx(400), Vy(620));
  EXPECT_EQ(r->getScreenBeginning()->getBookmark().str(), "LK1:P2:0");

  // Outside any link nothing opens; over text the cursor is the text cursor.
  r->previousPage();
  r->previousPage();
  EXPECT_FALSE(click(Vx(500), Vy(100)));
  EXPECT_EQ(view.cursor, dpdoc::kCursorArrow);
  Mouse over(dpdoc::kMouseMove, static_cast<int>(Vx(kLeft) + 2),
             static_cast<int>(Vy(lumo::test::PdfLineBaseline(spec, 1)) - 4));
  r->handleEvent(&over);
  EXPECT_EQ(view.cursor, dpdoc::kCursorText);
  // Still the single address from the first click: neither the jumps nor the click on empty space
  // opened anything.
  EXPECT_EQ(view.opened.size(), 1u);
}

TEST_F(KitPdfScreen, NavigationMatrixFitsAndRotatesThePage) {
  // A quarter turn: the page's left edge lies along the view's top.
  double d = 0.5;
  r->setDeviceMatrix({1, 0, 0, 1, 0, 0});
  // Maps page point (x, y), with y downwards, to ((792 - y) * 0.5, x * 0.5). The page's top left
  // corner (0, 0) goes to (396, 0) and its bottom left corner (0, 792) to (0, 0). The device
  // matrix is reset to identity first so that only this matrix counts.
  r->setNavigationMatrix({0, d, -d, 0, 792 * d, 0});
  double top = spec.height - (lumo::test::PdfLineBaseline(spec, 0) + 4);  // y grows downwards
  // Applies the same mapping by hand to a point just inside the first letter, so the hit shows
  // that hitTest undoes the rotation.
  auto hit = r->hitTest((792 - top) * d, (kLeft + 2) * d, 0);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->getBookmark().str(), "LK1:P0:0");
  EXPECT_EQ(r->getNavigationMatrix().b, d);
}

}  // namespace

namespace {

// Finds each link by its word on the laid-out page, since the place of text in an EPUB depends on
// the layout and cannot be written down as fixed coordinates.
TEST(KitEpubLinks, InternalAndExternalLinksOfAChapter) {
  TempDir dir;
  lumo::test::EpubSpec spec;
  spec.withImage = false;
  spec.chapters = {{"One", "<p>Read <a href=\"ch3.xhtml\">jumpword</a> or visit "
                           "<a href=\"https://example.test/page\">siteword</a> today.</p>"},
                   {"Two", "<p>" + lumo::test::Words(40) + "</p>"},
                   {"Three", "<p>Target chapter text.</p>"}};
  std::string path = dir.File("links.epub");
  ASSERT_TRUE(lumo::test::WriteEpub(path, spec));
  Client client;
  auto doc = Open(client, path, "application/epub+zip");
  ASSERT_TRUE(client.loaded());
  View view;
  auto r = doc->createRenderer(&view);
  r->setViewport(500, 400, false);
  auto clickOn = [&](const char* word) {
    dpdoc::Range range;
    auto begin = doc->getBeginning();
    // Start and end are the same location with the wrap flag, so the whole book is searched on
    // each call, even after a jump has moved the screen.
    EXPECT_TRUE(doc->findText(begin.get(), begin.get(), 8, word, &range));
    auto info = r->getRangeInfo(range.beginning.get(), range.end.get());
    EXPECT_EQ(info->getBoxCount(), 1);
    dpdoc::Rectangle b;
    dpdoc::Matrix m;
    info->getBox(0, 1, &b);
    info->getBoxTransform(0, &m);
    // Uses only the scale and offset parts of the matrix, which is enough because this text is not
    // rotated.
    int x = static_cast<int>(m.a * (b.xMin + b.xMax) / 2 + m.e);
    int y = static_cast<int>(m.d * (b.yMin + b.yMax) / 2 + m.f);
    Mouse down(dpdoc::kMouseDown, x, y), up(dpdoc::kMouseUp, x, y);
    r->handleEvent(&down);
    r->handleEvent(&up);
    return up.handled;
  };
  // The outside link has to be clicked first: the other one moves the screen to chapter three,
  // where this word would no longer have a box.
  EXPECT_TRUE(clickOn("siteword"));
  EXPECT_EQ(view.opened, std::vector<std::string>{"https://example.test/page"});
  EXPECT_TRUE(clickOn("jumpword"));
  ASSERT_EQ(view.jumps.size(), 1u);
  // Chapters count from zero, so the third one is C2, and a link without a fragment leads to its
  // first character.
  EXPECT_EQ(view.jumps[0], "LK1:C2:0");
  EXPECT_EQ(r->getScreenBeginning()->getBookmark().str(), "LK1:C2:0");
}

}  // namespace
