// What a book may ask of the host: entities in its XML, the user style sheet, the package file,
// BGRA surfaces and use from several threads.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "reader/kit/tests/KitHost.h"
#include "testsupport/BookFixtures.h"
#include "testsupport/TempDir.h"

using namespace kittest;
using lumo::test::TempDir;

namespace {

// Writes small books to a temporary directory, opens them with a recording Client and checks the
// text, screens and pixels that come back. Style is measured by counting screens in a fixed
// viewport, since larger text needs more calls of nextPage. The KitThreads tests paint each book
// alone first and use those pixels as the reference for painting on parallel threads or inside
// another book's callback. They run without TMRVU_ReaderKitLock, while the test with a shared
// document takes it for each round.
TEST(KitHosting, BookXmlEntitiesAreNeitherFetchedNorExpanded) {
  TempDir dir;
  std::string secret = dir.Write("secret.txt", "TOPSECRETVALUE");
  lumo::test::EpubSpec spec;
  spec.withImage = false;
  // The entity xxe points at the secret file. The others multiply: a is 10 characters, b is ten of
  // a, c ten of b and d ten of c, so a single &d; would expand to 10,000 characters.
  std::string chapter =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE html [\n<!ENTITY xxe SYSTEM \"file://" + secret +
      "\">\n<!ENTITY a \"AAAAAAAAAA\">\n<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">\n"
      "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">\n<!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">\n]>\n"
      "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>t</title></head><body>"
      "<p>start &xxe; middle &d; end</p></body></html>\n";
  spec.chapters = {{"One", "", chapter}};
  std::string hostile = dir.File("hostile.epub");
  ASSERT_TRUE(lumo::test::WriteEpub(hostile, spec));
  Client client;
  auto doc = Open(client, hostile, "application/epub+zip");
  // The book opens; its text keeps the references unexpanded or drops them.
  ASSERT_TRUE(client.loaded()) << (client.errors.empty() ? "" : client.errors[0]);
  std::string text = doc->getText(doc->getBeginning().get(), doc->getEnd().get()).str();
  // The word "start" stands before both references and "end" after them, so finding the two shows
  // that the paragraph was read past the entities.
  EXPECT_NE(text.find("start"), std::string::npos) << text;
  EXPECT_NE(text.find("end"), std::string::npos) << text;
  EXPECT_EQ(text.find("TOPSECRETVALUE"), std::string::npos) << text;
  // The plain words of the chapter take a few dozen characters, far below 1000, while an expanded
  // &d; alone would bring 10,000.
  EXPECT_LT(text.size(), 1000u) << "entities were expanded";
}

TEST(KitHosting, BookReadsNothingOutsideItsPackage) {
  TempDir dir;
  // A style sheet beside the book that would blow the text up if it were read.
  std::string css = dir.Write("outside.css", "p { font-size: 400% !important; }");
  std::string words = lumo::test::Words(600);
  // Writes a book with the given head elements, opens it and answers its number of screens, so two
  // heads can be compared by their effect on the layout.
  auto screens = [&](const std::string& head) {
    lumo::test::EpubSpec spec;
    spec.withImage = false;
    // The package holds this sheet for each head, but only a head that links to style.css should
    // make it count.
    spec.css = "p { font-size: 400% !important; }";
    spec.chapters = {
        {"One", "",
         "<?xml version=\"1.0\"?>\n<html xmlns=\"http://www.w3.org/1999/xhtml\"><head>" + head +
             "</head><body><p>" + words + "</p></body></html>"}};
    // The name comes from the length of the head. A head of equal length overwrites the earlier
    // book, which is no longer needed because its document ended with that call.
    std::string path = dir.File("b" + std::to_string(head.size()) + ".epub");
    EXPECT_TRUE(lumo::test::WriteEpub(path, spec));
    Client client;
    auto doc = Open(client, path, "application/epub+zip");
    EXPECT_TRUE(client.loaded());
    View view;
    auto r = doc->createRenderer(&view);
    r->setViewport(500, 400, false);
    // The renderer already stands on the first screen, so counting starts at 1 and each successful
    // nextPage() adds one.
    int n = 1;
    while (r->nextPage()) ++n;
    return n;
  };
  // The baseline without a linked sheet. At 400% the lines are taller and hold fewer words, so a
  // sheet that applies pushes the count well past three times this one.
  int plain = screens("<title>t</title>");
  // The same sheet inside the package does apply.
  EXPECT_GT(
      screens("<title>t</title><link rel=\"stylesheet\" type=\"text/css\" href=\"style.css\"/>"),
      plain * 3);
  // The ways of naming the outside sheet: a file URL, a relative path that climbs out of the
  // package, a res URL that climbs, and the bare path. A count equal to plain means the sheet had
  // no effect.
  for (const std::string& href : {"file://" + css, std::string("../../outside.css"),
                                  std::string("res:///../outside.css"), css}) {
    EXPECT_EQ(screens("<title>t</title><link rel=\"stylesheet\" type=\"text/css\" href=\"" + href +
                      "\"/>"),
              plain)
        << href;
  }
}

TEST(KitHosting, StyleSheetsRewrittenByTheClientAreUsed) {
  TempDir dir;
  lumo::test::EpubSpec spec;
  spec.chapters = {{"One", "<p>" + lumo::test::Words(800) + "</p>"}, {"Two", "<p>second</p>"}};
  std::string path = dir.File("rewrite.epub");
  ASSERT_TRUE(lumo::test::WriteEpub(path, spec));
  // The count goes out through a pointer because ASSERT_TRUE returns without a value and so needs
  // a function that returns void.
  auto open = [&](const std::string& replacement, int* screens) {
    Client client;
    // An empty replacement makes the client's filter hand back the book's own sheet, which gives
    // the baseline.
    client.cssReplacement = replacement;
    auto doc = Open(client, path, "application/epub+zip");
    ASSERT_TRUE(client.loaded());
    View view;
    auto r = doc->createRenderer(&view);
    r->setViewport(500, 400, false);
    *screens = 1;
    while (r->nextPage()) ++*screens;
    // The text and its locations are those of the book, whatever its style.
    EXPECT_EQ(doc->getLocationFromBookmark("LK1:C1:0")->getBookmark().str(), "LK1:C1:0");
    EXPECT_NE(doc->getText(doc->getBeginning().get(), doc->getEnd().get()).str().find("second"),
              std::string::npos);
  };
  int plain = 0, rewritten = 0;
  open("", &plain);
  open("p { font-size: 300% !important; }", &rewritten);
  EXPECT_GT(rewritten, plain * 3);
  EXPECT_EQ(TempDir::Read(path).find("300%"), std::string::npos);  // the book file is untouched
}

TEST(KitHosting, UserStyleSheetOfTheClientShapesTheLayout) {
  TempDir dir;
  lumo::test::EpubSpec spec;
  spec.chapters = {{"One", "<p>" + lumo::test::Words(800) + "</p>"}};
  std::string path = dir.File("css.epub");
  ASSERT_TRUE(lumo::test::WriteEpub(path, spec));
  auto screens = [&](const std::string& css) {
    Client client;
    client.userCss = css;
    auto doc = Open(client, path, "application/epub+zip");
    EXPECT_TRUE(client.loaded());
    View view;
    auto r = doc->createRenderer(&view);
    r->setViewport(500, 400, false);
    int n = 1;
    while (r->nextPage()) ++n;
    return n;
  };
  int plain = screens("");
  int large = screens("p { font-size: 300% !important; line-height: 2 !important; }");
  EXPECT_GT(large, plain * 3);
  // The page map does not follow the layout.
  Client a, b;
  // Both documents stay open on the same file, and only this one has a user sheet, so equal page
  // counts cannot come from equal layouts.
  a.userCss = "p { font-size: 300% !important; }";
  auto da = Open(a, path, "application/epub+zip");
  auto db = Open(b, path, "application/epub+zip");
  EXPECT_EQ(da->getPageCount(), db->getPageCount());
}

TEST(KitHosting, PackageFileReachesTheClientFilter) {
  TempDir dir;
  lumo::test::EpubSpec spec;
  spec.chapters = {{"One", "<p>text</p>"}};
  std::string path = dir.File("opf.epub");
  ASSERT_TRUE(lumo::test::WriteEpub(path, spec));
  Client client;
  auto doc = Open(client, path, "application/epub+zip");
  ASSERT_TRUE(client.loaded());
  // The package file, then the style sheet.
  ASSERT_EQ(client.filtered.size(), 2u);
  // An entry is the URL, a line break and the resource's bytes, so the part before the first line
  // break is the URL.
  EXPECT_EQ(client.filtered[1].substr(0, client.filtered[1].find('\n')),
            dpio::pathToFileURL(path).str() + "/OEBPS/style.css");
  const std::string& f = client.filtered[0];
  EXPECT_EQ(f.substr(0, f.find('\n')), dpio::pathToFileURL(path).str() + "/OEBPS/content.opf");
  EXPECT_NE(f.find("<reference type=\"text\""), std::string::npos);
  // The user style sheet is asked for the start of the text, after the package file was seen.
  EXPECT_EQ(client.cssReferrer, dpio::pathToFileURL(path).str() + "/OEBPS/ch1.xhtml");
}

TEST(KitHosting, BgraSurfacesAreOpaqueWhiteUnderTheText) {
  struct Bgra : Surface {
    // The base constructor reserves three bytes a pixel, so the buffer is set again for four.
    // Alpha starts at 0, which means that any 255 found later was written by the renderer.
    Bgra() : Surface(200, 100) { pixels.assign(200 * 100 * 4, 0); }
    int getPixelLayout() override { return dpdoc::kPixelBGRA; }
    uint8_t* checkOut(int x, int y, int, int, size_t* stride) override {
      *stride = 200 * 4;
      return pixels.data() + (y * 200 + x) * 4;
    }
  } surface;
  TempDir dir;
  Client client;
  auto doc =
      Open(client, dir.Write("a.pdf", lumo::test::MakePdf({{{{"Hello"}, {}}}})), "application/pdf");
  View view;
  auto r = doc->createRenderer(&view);
  r->paint(0, 0, 200, 100, &surface);
  size_t ink = 0;
  for (size_t i = 0; i < surface.pixels.size(); i += 4) {
    EXPECT_EQ(surface.pixels[i + 3], 255) << i;
    // Looks at the blue byte alone: white paper gives 255 there and dark text falls below 128.
    if (surface.pixels[i] < 128) ++ink;
    // Ends the scan at the first pixel that is not opaque, so a failure prints one message instead
    // of up to 20,000.
    if (surface.pixels[i + 3] != 255) break;
  }
  EXPECT_GT(ink, 10u);
}

TEST(KitHosting, DocumentsWorkFromSeveralThreads) {
  TempDir dir;
  lumo::test::PdfSpec spec;
  for (int i = 0; i < 6; ++i)
    spec.pages.push_back({{"page " + std::to_string(i) + " words here"}, {}});
  std::string path = dir.Write("t.pdf", lumo::test::MakePdf(spec));
  Client shared;
  auto doc = Open(shared, path, "application/pdf");
  ASSERT_TRUE(shared.loaded());
  std::vector<std::thread> threads;
  // One counter per thread, so no two threads write the same element.
  std::vector<int> found(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        // Declared first in the round and therefore destroyed last: the renderer, the document and
        // the client below are gone before the lock is given up.
        TMUtil::MutexLock lock(TMRVU_ReaderKitLock);
        // Declared before the document, which must not outlive its client.
        Client own;
        auto mine = Open(own, path, "application/pdf");
        dpdoc::Range range;
        auto begin = doc->getBeginning();
        // Each thread searches its own document for a page number from 0 to 3, which the six pages
        // contain, and then the document shared by the threads. A round counts only when both
        // searches succeed.
        if (mine->findText(mine->getBeginning().get(), mine->getBeginning().get(), 8,
                           ("page " + std::to_string(t)).c_str(), &range) &&
            doc->findText(begin.get(), begin.get(), 8, "words", &range))
          ++found[t];
        View view;
        auto r = mine->createRenderer(&view);
        Surface surface(100, 100);
        r->paint(0, 0, 100, 100, &surface);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Four threads with five successful rounds each.
  EXPECT_EQ(found, std::vector<int>(4, 5));
}

}  // namespace

#include "reader/kit/KitImage.h"

namespace {

TEST(KitImages, DecodeAndScale) {
  dpkit::Image image;
  ASSERT_TRUE(dpkit::DecodeImage(lumo::test::SolidPng(6, 3, 10, 200, 30, 128), &image));
  EXPECT_EQ(image.width, 6);
  EXPECT_EQ(image.height, 3);
  // Rows are packed without padding: 6 * 3 pixels of four bytes make 72 bytes.
  ASSERT_EQ(image.bgra.size(), 6u * 3 * 4);
  // The colours come back unmultiplied by alpha: at alpha 128 a premultiplied green of 200 would
  // be about 100. The tolerance of 2 leaves room for rounding.
  EXPECT_NEAR(image.bgra[0], 30, 2);   // blue
  EXPECT_NEAR(image.bgra[1], 200, 2);  // green
  EXPECT_NEAR(image.bgra[2], 10, 2);   // red
  EXPECT_EQ(image.bgra[3], 128);

  dpkit::Image scaled;
  // Doubles the width and shrinks the height in one call, so both directions of scaling are
  // exercised.
  ASSERT_TRUE(dpkit::ScaleImage(image, 12, 2, &scaled));
  EXPECT_EQ(scaled.width, 12);
  EXPECT_EQ(scaled.height, 2);
  // The middle of a solid image keeps its colour.
  const uint8_t* mid = scaled.bgra.data() + (1 * 12 + 6) * 4;
  EXPECT_NEAR(mid[1], 200, 4);
  EXPECT_NEAR(mid[3], 128, 4);

  // An empty input, plain text, and a PNG cut at 30 bytes, which ends inside its header chunk
  // because signature and header together take 33.
  for (const std::string& bad : {std::string(), std::string("not an image"),
                                 lumo::test::SolidPng(4, 4, 1, 2, 3).substr(0, 30)})
    EXPECT_FALSE(dpkit::DecodeImage(bad, &image));
  EXPECT_FALSE(dpkit::ScaleImage(image, 0, 5, &scaled));
  dpkit::Image broken;
  // The size promises 4 * 4 * 4 = 64 bytes while bgra is empty, so the scaler has to compare the
  // buffer with the size before it reads.
  broken.width = 4;
  broken.height = 4;  // no pixels
  EXPECT_FALSE(dpkit::ScaleImage(broken, 2, 2, &scaled));
}

}  // namespace

namespace {

// Calls on different books from different threads, without the program's kit lock: each
// document is guarded on its own inside the kit.
class KitThreads : public ::testing::Test {
 protected:
  struct Book {
    std::string path;
    const char* mime;
    std::string userCss;
  };
  void SetUp() override {
    for (int b = 0; b < 2; ++b) {
      lumo::test::PdfSpec spec;
      for (int i = 0; i < 5; ++i)
        spec.pages.push_back({{"book " + std::to_string(b) + " page " + std::to_string(i),
                               lumo::test::Words(8, b * 10 + i)},
                              {}});
      // The book and page numbers in the text make each PDF page different, so a page drawn from
      // the wrong book would show in the pixels.
      books.push_back({dir.Write("b" + std::to_string(b) + ".pdf", lumo::test::MakePdf(spec)),
                       "application/pdf", ""});
    }
    // Two reflowed books whose user style sheets differ: MuPDF applies one at a time.
    lumo::test::EpubSpec spec;
    spec.chapters = {{"One", "<p>" + lumo::test::Words(300) + "</p>"},
                     {"Two", "<p>" + lumo::test::Words(300, 1) + "</p>"}};
    std::string epub = dir.File("book.epub");
    ASSERT_TRUE(lumo::test::WriteEpub(epub, spec));
    books.push_back({epub, "application/epub+zip", ""});
    books.push_back({epub, "application/epub+zip", "p { font-size: 160% !important; }"});
  }
  // Every screen of a book, painted after opening it.
  static std::vector<std::vector<uint8_t>> Screens(const Book& book) {
    // Declared before the document so that it is destroyed after it.
    Client client;
    client.userCss = book.userCss;
    auto doc = Open(client, book.path, book.mime);
    std::vector<std::vector<uint8_t>> out;
    // A book that fails to open gives an empty list. Two failures would compare equal, so callers
    // also have to check that the list is not empty.
    if (!client.loaded()) return out;
    View view;
    auto r = doc->createRenderer(&view);
    r->setViewport(300, 400, false);
    // The first screen is painted before nextPage() is called, so a book with a single screen
    // still yields one entry. The limit of 100 keeps the loop finite.
    do {
      Surface surface(300, 400);
      r->paint(0, 0, 300, 400, &surface);
      out.push_back(std::move(surface.pixels));
    } while (r->nextPage() && out.size() < 100);
    return out;
  }
  TempDir dir;
  // Positions 0 and 1 are PDFs; 2 and 3 are the same EPUB without and with a user style sheet. The
  // tests pick books by position, so the order must stay.
  std::vector<Book> books;
};

TEST_F(KitThreads, BooksOnTheirOwnThreadsDrawAsTheyDoOneAfterTheOther) {
  // Indexed by book, then screen, then byte.
  std::vector<std::vector<std::vector<uint8_t>>> alone;
  for (const Book& book : books) alone.push_back(Screens(book));
  // If both layouts had the same number of screens, a style sheet leaking from one book into the
  // other could go unnoticed below.
  ASSERT_NE(alone[2].size(), alone[3].size()) << "the style sheets lay the book out alike";
  std::vector<int> mismatches(books.size(), 0);
  std::vector<std::thread> threads;
  for (size_t b = 0; b < books.size(); ++b) {
    // The index is captured by value because the loop changes it. The rest can be captured by
    // reference since the threads are joined before those variables go away.
    threads.emplace_back([&, b] {
      for (int round = 0; round < 3; ++round)
        if (Screens(books[b]) != alone[b]) ++mismatches[b];
    });
  }
  for (auto& t : threads) t.join();
  // Rules out a match between two empty lists from a book that did not open.
  for (size_t b = 0; b < books.size(); ++b) EXPECT_FALSE(alone[b].empty()) << b;
  EXPECT_EQ(mismatches, std::vector<int>(books.size(), 0));
}

// A client that runs something at its first check of one kind of work.
class WaitingClient : public Client {
 public:
  explicit WaitingClient(int kind) : kind_(kind) {}
  std::function<bool()> atFirstCheck;
  // Holds the answer of atFirstCheck. It stays false when no check of that kind arrives, so a test
  // that expects true also notices a callback that never ran.
  bool waited = false;
  bool mayContinue(int kind) override {
    if (kind == kind_ && !asked_ && atFirstCheck) {
      // Set before the callback runs, so a further check that arrives during it does not start it
      // again.
      asked_ = true;
      waited = atFirstCheck();
    }
    // The base class still counts the check and decides the answer; the callback's result does not
    // stop the work.
    return Client::mayContinue(kind);
  }

 private:
  int kind_;
  bool asked_ = false;
};

TEST_F(KitThreads, ACallInsideOneBookDoesNotHoldUpAnother) {
  std::mutex m;
  std::condition_variable changed;
  bool searching = false, drawn = false;
  std::vector<std::vector<uint8_t>> other;
  std::thread drawer([&] {
    {
      std::unique_lock<std::mutex> lock(m);
      // The time limit lets this thread finish even when the search never reaches its check, so
      // the join below can return.
      changed.wait_for(lock, std::chrono::seconds(60), [&] { return searching; });
    }
    // Drawn without holding m, whose first lock ended with the block above; the same thread locks
    // m again afterwards to report that it is done.
    other = Screens(books[2]);
    std::lock_guard<std::mutex> lock(m);
    drawn = true;
    changed.notify_all();
  });
  WaitingClient client(dpdoc::kWorkSearch);
  // Runs inside findText() of the first book and keeps that call open until the other thread has
  // drawn its book. With one lock around the whole kit the drawing could not start, the wait would
  // end after 60 seconds and waited would stay false.
  client.atFirstCheck = [&] {
    std::unique_lock<std::mutex> lock(m);
    searching = true;
    changed.notify_all();
    return changed.wait_for(lock, std::chrono::seconds(60), [&] { return drawn; });
  };
  auto doc = Open(client, books[0].path, books[0].mime);
  ASSERT_TRUE(client.loaded());
  dpdoc::Range found;
  auto begin = doc->getBeginning();
  // The text "page 3" is on the fourth page of this book, so the search still has to succeed after
  // the pause in its callback.
  EXPECT_TRUE(doc->findText(begin.get(), begin.get(), dpdoc::kFindWrap, "page 3", &found));
  // Joined before other is read, so the drawing thread has finished writing it.
  drawer.join();
  EXPECT_TRUE(client.waited) << "the other book was not drawn while this one searched";
  EXPECT_FALSE(other.empty());
}

// A callback of one reflowed book, while it is read in, that reads another with a different
// style sheet: each is laid out with its own.
TEST_F(KitThreads, ABookReadInsideAnotherBooksCallbackKeepsItsStyleSheet) {
  // Both references are painted before any nesting takes place, each book opened and closed by
  // itself.
  std::vector<std::vector<uint8_t>> plainAlone = Screens(books[2]);
  std::vector<std::vector<uint8_t>> largeAlone = Screens(books[3]);
  std::vector<std::vector<uint8_t>> inside;
  WaitingClient client(dpdoc::kWorkLayout);
  client.userCss = books[2].userCss;
  client.atFirstCheck = [&] {
    // Opens, lays out, paints and closes the second book on the same thread while the first is
    // still inside its own layout.
    inside = Screens(books[3]);
    return true;
  };
  auto doc = Open(client, books[2].path, books[2].mime);
  ASSERT_TRUE(client.loaded());
  EXPECT_TRUE(client.waited);
  // Compared with == inside EXPECT_TRUE, because EXPECT_EQ would print the pixel lists when they
  // differ.
  EXPECT_TRUE(inside == largeAlone) << "the inner book was laid out with the outer one's style";
  View view;
  auto r = doc->createRenderer(&view);
  // The viewport, surface size and limit of 100 repeat those of Screens(), as the pixels are
  // compared with its result. Screens() itself would open a fresh document instead of painting
  // this one.
  r->setViewport(300, 400, false);
  std::vector<std::vector<uint8_t>> outer;
  do {
    Surface surface(300, 400);
    r->paint(0, 0, 300, 400, &surface);
    outer.push_back(std::move(surface.pixels));
  } while (r->nextPage() && outer.size() < 100);
  EXPECT_TRUE(outer == plainAlone) << "the outer book was read in with the inner one's style";
}

}  // namespace
