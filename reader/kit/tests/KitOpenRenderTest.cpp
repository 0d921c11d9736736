// Opening generated PDF and EPUB files through the kit, their metadata and pages, and painting
// screens into a host surface.
#include <gtest/gtest.h>

#include "reader/kit/KitCounters.h"
#include "reader/kit/tests/KitHost.h"
#include "testsupport/BookFixtures.h"
#include "testsupport/TempDir.h"

using namespace kittest;
using lumo::test::TempDir;

namespace {

// The base book of the PDF tests. Several of them change their own copy, adding pages, labels or a
// password, and their expectations rest on these exact words and on three pages, indices 0 to 2.
// The two lines of the first page are later expected back as "Alpha page one second line here".
lumo::test::PdfSpec ThreePages() {
  lumo::test::PdfSpec spec;
  spec.title = "Pdf Title";
  spec.author = "Pdf Author";
  spec.pages = {{{"Alpha page one", "second line here"}, {}},
                {{"Beta page two"}, {}},
                {{"Gamma page three"}, {}}};
  return spec;
}

// The 400 words per chapter carry weight: the metadata test expects two pages of the fixed map for
// each chapter, 4 x 2 = 8, so a change to the length can move that count.
lumo::test::EpubSpec FourChapters(int version) {
  lumo::test::EpubSpec spec;
  spec.version = version;
  spec.title = "Epub Title";
  spec.author = "Epub Author";
  for (int i = 0; i < 4; ++i)
    spec.chapters.push_back(
        {"Chapter " + std::to_string(i + 1),
         "<h1>Chapter " + std::to_string(i + 1) + "</h1><p>" + lumo::test::Words(400, i) + "</p>"});
  return spec;
}

TEST(KitOpen, PdfOpensWithMetadataAndPages) {
  TempDir dir;
  std::string path = dir.Write("book.pdf", lumo::test::MakePdf(ThreePages()));
  Client client;
  auto doc = Open(client, path, "application/pdf");
  ASSERT_TRUE(doc);
  ASSERT_TRUE(client.loaded()) << (client.errors.empty() ? "" : client.errors[0]);
  // Only the first state is pinned: whatever else is reported, the start of loading must come
  // before it.
  EXPECT_EQ(client.states.front(), dpdoc::kLoadingStarted);
  EXPECT_EQ(doc->getPageCount(), 3.0);
  EXPECT_EQ(doc->getMetadata("DC.title", 0).str(), "Pdf Title");
  EXPECT_EQ(doc->getMetadata("DC.creator", 0).str(), "Pdf Author");
  // Values are indexed from 0. With one title, index 1 gives null and not the same title again; a
  // key the document does not know gives null too.
  EXPECT_TRUE(doc->getMetadata("DC.title", 1).isNull());
  EXPECT_TRUE(doc->getMetadata("DC.unknown", 0).isNull());
  EXPECT_EQ(client.passwordRequests, 0);
}

TEST(KitOpen, EpubTwoAndThreeOpenWithMetadata) {
  for (int version : {2, 3}) {
    SCOPED_TRACE(version);
    // Made inside the loop, so each version writes book.epub into a directory of its own.
    TempDir dir;
    std::string path = dir.File("book.epub");
    ASSERT_TRUE(lumo::test::WriteEpub(path, FourChapters(version)));
    Client client;
    auto doc = Open(client, path, "application/epub+zip");
    ASSERT_TRUE(doc);
    ASSERT_TRUE(client.loaded()) << (client.errors.empty() ? "" : client.errors[0]);
    EXPECT_EQ(doc->getMetadata("DC.title", 0).str(), "Epub Title");
    EXPECT_EQ(doc->getMetadata("DC.creator", 0).str(), "Epub Author");
    // Four chapters of about 2,700 characters each: two pages of the fixed map per chapter.
    EXPECT_EQ(doc->getPageCount(), 8.0);
  }
}

TEST(KitOpen, RefusesWhatItCannotOpen) {
  TempDir dir;
  EXPECT_FALSE(dpdoc::Document::createDocument(nullptr, "application/psf"));
  struct Case {
    const char* name;
    std::string bytes;
    const char* mime;
    const char* errorPrefix;
  } cases[] = {
      {"missing.pdf", "", "application/pdf", "E_IO_FILE_NOT_FOUND"},
      {"broken.pdf", "this is not a pdf", "application/pdf", "E_"},
      {"broken.epub", "PK this is not a zip", "application/epub+zip", "E_"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Empty bytes mean that the file is never written: the case gets a path only, and opening it
    // must report a missing file.
    std::string path = c.bytes.empty() ? dir.File(c.name) : dir.Write(c.name, c.bytes);
    Client client;
    auto doc = Open(client, path, c.mime);
    // A file that cannot be read still yields a document. The failure arrives through the client,
    // as an error and a last state, and the document then answers with no pages and no beginning.
    ASSERT_TRUE(doc);
    EXPECT_FALSE(client.loaded());
    ASSERT_FALSE(client.errors.empty());
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The bare "E_" accepts whichever error code the damage leads to.
    EXPECT_EQ(client.errors[0].rfind(c.errorPrefix, 0), 0u) << client.errors[0];
    EXPECT_EQ(client.states.back(), dpdoc::kLoadingFailed);
    EXPECT_EQ(doc->getPageCount(), 0);
    EXPECT_FALSE(doc->getBeginning());
  }
}

// Whether a damaged file can be repaired is left open. What must hold is that the outcome is
// whole: a loaded document has pages, a renderer and text, and a failed one has an error, no pages
// and no renderer.
TEST(KitOpen, DamagedFilesOpenConsistentlyOrFail) {
  TempDir dir;
  std::string pdf = lumo::test::MakePdf(ThreePages());
  std::string epubPath = dir.File("whole.epub");
  ASSERT_TRUE(lumo::test::WriteEpub(epubPath, FourChapters(3)));
  // The writer puts the book on disk, so its bytes are read back here to be cut in half below.
  std::string epub = TempDir::Read(epubPath);
  lumo::test::EpubSpec empty;
  empty.withImage = false;
  std::string emptyPath = dir.File("empty.epub");
  ASSERT_TRUE(lumo::test::WriteEpub(emptyPath, empty));
  // The PDF cases lose more each time: the second half, then everything from the first "xref" on,
  // then all but the header line. The last case is a whole PDF opened under the EPUB type.
  struct Case {
    std::string name, bytes;
    const char* mime;
  } cases[] = {
      {"half.pdf", pdf.substr(0, pdf.size() / 2), "application/pdf"},
      {"noxref.pdf", pdf.substr(0, pdf.find("xref")), "application/pdf"},
      {"header.pdf", "%PDF-1.4\n", "application/pdf"},
      {"half.epub", epub.substr(0, epub.size() / 2), "application/epub+zip"},
      {"empty.epub", TempDir::Read(emptyPath), "application/epub+zip"},
      {"pdf-as.epub", pdf, "application/epub+zip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client;
    auto doc = Open(client, dir.Write(c.name, c.bytes), c.mime);
    ASSERT_TRUE(doc);
    if (client.loaded()) {
      EXPECT_GT(doc->getPageCount(), 0);
      View view;
      auto r = doc->createRenderer(&view);
      Surface surface(100, 100);
      r->paint(0, 0, 100, 100, &surface);
      // Turning to the last page makes the renderer visit pages whose content may be cut off.
      while (r->nextPage()) {
      }
      EXPECT_FALSE(doc->getText(doc->getBeginning().get(), doc->getEnd().get()).isNull());
    } else {
      EXPECT_FALSE(client.errors.empty());
      EXPECT_EQ(doc->getPageCount(), 0);
      EXPECT_FALSE(doc->createRenderer(nullptr));
    }
  }
}

TEST(KitOpen, EncryptedPdfNeedsItsPassword) {
  TempDir dir;
  auto spec = ThreePages();
  spec.userPassword = "secret";
  std::string path = dir.Write("locked.pdf", lumo::test::MakePdf(spec));

  Client none;
  auto a = Open(none, path, "application/pdf");
  EXPECT_FALSE(none.loaded());
  // A client with no passwords is asked once, and its lack of an answer ends the loading.
  EXPECT_EQ(none.passwordRequests, 1);

  Client wrong;
  wrong.passwords = {"nope", "still wrong"};
  auto b = Open(wrong, path, "application/pdf");
  EXPECT_FALSE(wrong.loaded());
  EXPECT_EQ(wrong.passwordRequests, 3);  // two refused answers, then no answer

  Client right;
  right.passwords = {"wrong", "secret"};
  auto c = Open(right, path, "application/pdf");
  ASSERT_TRUE(right.loaded());
  // One request for the wrong answer and one for the right one; nothing is asked after a password
  // is accepted.
  EXPECT_EQ(right.passwordRequests, 2);
  EXPECT_EQ(c->getPageCount(), 3.0);
  EXPECT_EQ(c->getMetadata("DC.title", 0).str(), "Pdf Title");
  auto text = c->getText(c->getBeginning().get(), c->getEnd().get());
  // Text from the middle page shows that page contents are decrypted as well as the metadata.
  EXPECT_NE(text.str().find("Beta page two"), std::string::npos);
}

TEST(KitOpen, PdfPageLabelsNameThePages) {
  TempDir dir;
  auto spec = ThreePages();
  spec.pages.push_back({{"four"}, {}});
  spec.pages.push_back({{"five"}, {}});
  // Each entry gives the first page index it covers, the numbering style, a prefix and the first
  // number. Pages 0 and 1 become i and ii, pages 2 and 3 become 1 and 2. Page 4 starts at 27 in
  // letters, and since Z is 26 the letters double: App-AA.
  spec.pageLabels = {{0, "r", "", 1}, {2, "D", "", 1}, {4, "A", "App-", 27}};
  Client client;
  auto doc = Open(client, dir.Write("labels.pdf", lumo::test::MakePdf(spec)), "application/pdf");
  ASSERT_TRUE(client.loaded());
  std::vector<std::string> names;
  // A fraction names the page it lies on: 1.5 is on page 1, "ii", and 3.9 is still on page 3, "2".
  for (double p : {0.0, 1.5, 2.0, 3.9, 4.0}) names.push_back(doc->getPageName(p).str());
  EXPECT_EQ(names, (std::vector<std::string>{"i", "ii", "1", "2", "App-AA"}));
  // With five pages the last index is 4, so 5.0 is already past the end.
  EXPECT_TRUE(doc->getPageName(5.0).isNull());
  EXPECT_TRUE(doc->getPageName(-1).isNull());

  Client plain;
  auto unlabeled =
      Open(plain, dir.Write("plain.pdf", lumo::test::MakePdf(ThreePages())), "application/pdf");
  // A document without labels gives null, not a number made up from the index.
  EXPECT_TRUE(unlabeled->getPageName(1.0).isNull());
}

TEST(KitRender, PdfPageIsPaintedWithWhiteBackground) {
  TempDir dir;
  std::string path = dir.Write("book.pdf", lumo::test::MakePdf(ThreePages()));
  Client client;
  auto doc = Open(client, path, "application/pdf");
  ASSERT_TRUE(client.loaded());
  View view;
  auto r = doc->createRenderer(&view);
  ASSERT_TRUE(r);
  dpdoc::Rectangle natural = r->getNaturalSize();
  EXPECT_EQ(natural.xMax - natural.xMin, 612);
  EXPECT_EQ(natural.yMax - natural.yMin, 792);
  // Fits the page to a width of 400: the scale is about 0.654, and 792 x 0.654 is about 517.6,
  // hence the height of 518.
  double d = 400.0 / 612;
  r->setNavigationMatrix({d, 0, 0, d, 0, 0});
  r->setViewport(400, 518, false);
  Surface surface(400, 518);
  r->paint(0, 0, 400, 518, &surface);
  double ink = surface.inkShare();
  EXPECT_GT(ink, 0.001);  // text was drawn
  EXPECT_LT(ink, 0.2);    // on white, not on a transparent (black) background
  // The top-left corner is outside the text and white.
  EXPECT_EQ(surface.pixels[0], 255);
  EXPECT_EQ(surface.pixels[1], 255);

  // A partial paint touches only its rectangle.
  Surface part(400, 518);
  // A pixel is three bytes at (row * 400 + column) * 3, and a new surface holds zeros. Row 300,
  // column 300 lies outside the 200 by 100 rectangle and must stay 0; row 10, column 10 lies
  // inside and must be white.
  r->paint(0, 0, 200, 100, &part);
  EXPECT_EQ(part.pixels[(300 * 400 + 300) * 3], 0);  // outside: untouched
  EXPECT_EQ(part.pixels[(10 * 400 + 10) * 3], 255);
}

TEST(KitRender, PdfPageTurnsTakeThePageBoxAndReadTextOnlyWhenAskedFor) {
  TempDir dir;
  auto spec = ThreePages();
  spec.pages.push_back({{}, {}});  // no text at all
  spec.pages.push_back({{"Delta page five"}, {}});
  std::string pdf = lumo::test::MakePdf(spec);
  // The third page lies on its side (the same number of bytes, so the file stays whole).
  size_t at = 0;
  const std::string portrait = "/MediaBox [0 0 612.00 792.00]";
  // The first search starts at 0 and the later ones one past the last match, so the third round
  // stops at the third page's box.
  for (int i = 0; i < 3; ++i) at = pdf.find(portrait, at + (i ? 1 : 0));
  ASSERT_NE(at, std::string::npos);
  pdf.replace(at, portrait.size(), "/MediaBox [0 0 792.00 612.00]");
  Client client;
  auto doc = Open(client, dir.Write("turns.pdf", pdf), "application/pdf");
  ASSERT_TRUE(client.loaded());
  View view;
  auto r = doc->createRenderer(&view);
  // A square with the page's longer side holds both the upright pages and the one on its side.
  r->setViewport(792, 792, false);
  // Checks compare with this reading, so extractions counted earlier do not matter.
  uint64_t before = dpkit::PageTextExtractions();
  std::vector<std::pair<double, double>> sizes;
  std::vector<double> screenPages;
  std::vector<bool> drawn;
  do {
    dpdoc::Rectangle natural = r->getNaturalSize();
    sizes.push_back({natural.xMax - natural.xMin, natural.yMax - natural.yMin});
    screenPages.push_back(r->getScreenBeginning()->getPositionValue());
    EXPECT_EQ(r->getCurrentLocation()->compare(r->getScreenBeginning().get()), 0);
    Surface surface(792, 792);
    r->paint(0, 0, 792, 792, &surface);
    drawn.push_back(!surface.allWhite());
  } while (r->nextPage());
  EXPECT_TRUE(r->isAtEnd());
  EXPECT_FALSE(r->isAtBeginning());
  using Size = std::pair<double, double>;
  EXPECT_EQ(sizes, (std::vector<Size>{{612, 792}, {612, 792}, {792, 612}, {612, 792}, {612, 792}}));
  EXPECT_EQ(screenPages, (std::vector<double>{0, 1, 2, 3, 4}));
  // The text of the page on its side lies above its box.
  EXPECT_EQ(drawn, (std::vector<bool>{true, true, false, false, true}));
  // A size change is reported only when the size differs from the page before: 612 x 792 to 792 x
  // 612 and back again. Paging backwards crosses the same two borders, which makes 4.
  EXPECT_EQ(view.sizeChanges, 2);  // onto the third page and off it
  while (r->previousPage()) {
  }
  EXPECT_TRUE(r->isAtBeginning());
  EXPECT_EQ(view.sizeChanges, 4);
  EXPECT_EQ(dpkit::PageTextExtractions(), before) << "a page turn read a page's text";

  // A screen's end is the next page's start, or the page's own start when it holds no text, or
  // after the last page's last character: only the page without text and the last page have
  // their text read to know it.
  std::vector<std::string> ends;
  do {
    ends.push_back(r->getScreenEnd()->getBookmark().str());
  } while (r->nextPage());
  // Offsets leave out spaces, so the last page ends at 13: "Delta page five" has 5 + 4 + 4
  // letters.
  EXPECT_EQ(ends, (std::vector<std::string>{"LK1:P1:0", "LK1:P2:0", "LK1:P3:0", "LK1:P3:0",
                                            "LK1:P4:13"}));
  EXPECT_EQ(dpkit::PageTextExtractions(), before + 2);
  while (r->previousPage()) {
  }
  // The screen ends above had text read, so the count is taken afresh before hit-testing.
  before = dpkit::PageTextExtractions();

  // Hit-testing needs the text: the page's text is read then, once.
  double y = spec.height - lumo::test::PdfLineBaseline(spec, 0) - 4;
  // The baseline is measured from the bottom of the page; taking it from the height turns it into
  // a distance from the top, and 4 less lies within the letters. Two units right of the margin
  // hits the first letter, so the text below starts with "Alpha".
  auto hit = r->hitTest(lumo::test::kPdfLeft + 2, y, 0);
  ASSERT_TRUE(hit);
  EXPECT_EQ(dpkit::PageTextExtractions(), before + 1);
  // This end is the next page's start, known without reading that page, so the count stays at one
  // extraction.
  auto end = r->getScreenEnd();
  EXPECT_EQ(doc->getText(hit.get(), end.get()).str(), "Alpha page one second line here");
  EXPECT_TRUE(r->hitTest(lumo::test::kPdfLeft + 40, y, dpdoc::kHitNearest));
  EXPECT_EQ(dpkit::PageTextExtractions(), before + 1);  // kept for the page
  // The text outside the box of the page on its side is the page's text all the same.
  auto p2 = doc->getLocationFromBookmark("LK1:P2:0"), p3 = doc->getLocationFromBookmark("LK1:P3:0");
  EXPECT_EQ(doc->getText(p2.get(), p3.get()).str(), "Gamma page three");
  EXPECT_EQ(dpkit::PageTextExtractions(), before + 2);  // that page's text, for the range
}

TEST(KitRender, EpubScreensTurnAndPaint) {
  TempDir dir;
  std::string path = dir.File("book.epub");
  ASSERT_TRUE(lumo::test::WriteEpub(path, FourChapters(3)));
  Client client;
  auto doc = Open(client, path, "application/epub+zip");
  ASSERT_TRUE(client.loaded());
  View view;
  auto r = doc->createRenderer(&view);
  r->setFontSize(13);
  r->setMargins(20, 20, 20, 20);
  r->setViewport(500, 400, false);
  EXPECT_GT(view.repaints, 0);
  // A reflowed book has no page size of its own: its natural size is the viewport.
  dpdoc::Rectangle natural = r->getNaturalSize();
  EXPECT_EQ(natural.xMax, 500);
  EXPECT_EQ(natural.yMax, 400);
  EXPECT_TRUE(r->isAtBeginning());
  // Turning back from the first screen is refused, and this is what ends the backward loops.
  EXPECT_FALSE(r->previousPage());

  Surface surface(500, 400);
  r->paint(0, 0, 500, 400, &surface);
  EXPECT_GT(surface.inkShare(), 0.001);

  // Screens follow each other without gaps: each screen's end is the next one's beginning.
  int screens = 1;
  auto end = r->getScreenEnd();
  while (r->nextPage()) {
    ++screens;
    auto begin = r->getScreenBeginning();
    EXPECT_EQ(begin->compare(end.get()), 0) << "screen " << screens;
    end = r->getScreenEnd();
    // Stops the test if turning pages never reaches an end.
    ASSERT_LT(screens, 500);
  }
  EXPECT_TRUE(r->isAtEnd());
  // The fixed map has 8 pages whatever the view; the screens of this small viewport are counted
  // apart from it and must be more.
  EXPECT_GT(screens, 8);
  EXPECT_EQ(end->compare(doc->getEnd().get()), 0);
  while (r->previousPage()) --screens;
  // Counting down from the last screen must end at 1, so going back takes exactly as many turns as
  // going forward.
  EXPECT_EQ(screens, 1);
  EXPECT_TRUE(r->isAtBeginning());
}

}  // namespace
