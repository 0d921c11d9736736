#include "shell/core/PrintJob.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "shell/tests/PdfText.h"
#include "testsupport/TempDir.h"

namespace lumo::shell {
namespace {

// Screens of a fixed size over twelve pages: a screen shows screenTenths tenths of a page
// (10: one page a screen, as a fixed-layout book), so a flowing page can take several
// screens and a screen can show the end of one page and the start of the next.
class FakeBook : public PrintSource {
 public:
  bool Open() override { return opens; }
  int PageCount() override { return 12; }
  bool WithFooter() override { return library; }
  std::string Citation(const std::string& range) override {
    return "Ada Writer, Collected Tests, pages " + range;
  }
  bool RenderPage(int page, BookImage& image) override {
    screen_ = page * 10 / screenTenths;
    return Paint(image);
  }
  Sheet NextSheet(int through, BookImage& image, int& first) override {
    int begins = (screen_ + 1) * screenTenths;
    if (begins >= PageCount() * 10 || begins / 10 > through) return Sheet::kEnded;
    ++screen_;
    first = begins / 10;
    return Paint(image) ? Sheet::kRendered : Sheet::kFailed;
  }
  bool opens = true, library = true;
  int screenTenths = 10;
  int failOn = -1;            // the screen that fails
  std::vector<int> rendered;  // screens, in print order

  std::string FailureText() override { return screen_ == failOn ? failure : std::string(); }
  std::string failure;  // what the failing screen says

 private:
  bool Paint(BookImage& image) {
    rendered.push_back(screen_);
    for (int x = 0; x < image.width / 2; ++x) image.pixels[x] = 0xFF000000u;
    return screen_ != failOn;
  }
  int screen_ = -1;
};

using test::CountPages;
using test::PdfText;

TEST(PrintJobTest, LibraryPagesWithProgressAndFooter) {
  lumo::test::TempDir dir;
  FakeBook book;
  std::vector<size_t> progress;
  PrintRequest req{
      {3, 4, 5, 9}, "", "Collected Tests", "4-6, 10", dir.File("out.pdf"), true, [&](size_t i) {
        progress.push_back(i);
      }};
  ReturnCode rc = PrintDocumentPages(book, req);
  ASSERT_EQ(rc.Code(), kReturnCode_OK);
  EXPECT_EQ(book.rendered, (std::vector<int>{3, 4, 5, 9}));
  EXPECT_EQ(progress, (std::vector<size_t>{0, 1, 2}));
  std::string text = PdfText(req.outputPath);
  EXPECT_EQ(CountPages(text), 4);
  EXPECT_NE(text.find("Ada Writer, Collected Tests, pages 4-6, 10"), std::string::npos) << text;
}

TEST(PrintJobTest, FlowingPagesPrintEachSheetOnceWithProgressPerPage) {
  struct Case {
    int screenTenths;
    std::vector<int> pages, screens;
    std::vector<size_t> progress;
  } cases[] = {
      // Long pages: 3 and 4 share a screen, printed once; 9 needs two.
      {6, {3, 4, 9}, {5, 6, 7, 8, 15, 16}, {0, 1}},
      // Short pages: one screen shows pages 0 to 2, the next 2 to 4.
      {25, {0, 1, 2, 3}, {0, 1}, {0, 1, 2}},
  };
  for (const Case& c : cases) {
    lumo::test::TempDir dir;
    FakeBook book;
    book.screenTenths = c.screenTenths;
    std::vector<size_t> progress;
    PrintRequest req{
        c.pages, "", "Collected Tests", "4-5", dir.File("flow.pdf"), true, [&](size_t i) {
          progress.push_back(i);
        }};
    ASSERT_EQ(PrintDocumentPages(book, req).Code(), kReturnCode_OK) << c.screenTenths;
    EXPECT_EQ(book.rendered, c.screens) << c.screenTenths;
    EXPECT_EQ(progress, c.progress) << c.screenTenths;
    std::string text = PdfText(req.outputPath);
    EXPECT_EQ(CountPages(text), static_cast<int>(c.screens.size())) << c.screenTenths;
    // The footer is on every sheet.
    size_t sheet = 0, from = 0;
    for (size_t feed; (feed = text.find('\f', from)) != std::string::npos; from = feed + 1, ++sheet)
      EXPECT_NE(text.substr(from, feed - from).find("Ada Writer"), std::string::npos) << sheet;
  }
}

TEST(PrintJobTest, SideLoadedFileHasNoFooterAndPrintsEveryPage) {
  lumo::test::TempDir dir;
  FakeBook book;
  book.library = false;
  PrintRequest req;
  req.outputPath = dir.File("side.pdf");
  req.toFile = true;
  ASSERT_EQ(PrintDocumentPages(book, req).Code(), kReturnCode_OK);
  EXPECT_EQ(book.rendered.size(), 12u);
  std::string text = PdfText(req.outputPath, false);
  EXPECT_EQ(CountPages(text), 12);
  EXPECT_EQ(text.find("Ada Writer"), std::string::npos);
}

TEST(PrintJobTest, FailuresAreReportedNotSuccess) {
  lumo::test::TempDir dir;
  FakeBook closed;
  closed.opens = false;
  PrintRequest req;
  req.pages = {1, 2};
  req.outputPath = dir.File("x.pdf");
  req.toFile = true;
  EXPECT_EQ(PrintDocumentPages(closed, req).Code(), kReturnCode_GenericErrorException);
  FakeBook broken;
  broken.failOn = 2;
  broken.failure = "Page 3 does not fit on the sheet whole; nothing was printed.";
  ReturnCode failed = PrintDocumentPages(broken, req);
  EXPECT_EQ(failed.Code(), kReturnCode_GenericErrorException);
  EXPECT_EQ(failed.GetErrorText(), broken.failure);       // the reason reaches the user
  EXPECT_FALSE(std::filesystem::exists(req.outputPath));  // no half-printed file left
  // A later sheet of a flowing page fails the same way.
  FakeBook flowing;
  flowing.screenTenths = 4;
  flowing.failOn = 4;
  EXPECT_EQ(PrintDocumentPages(flowing, req).Code(), kReturnCode_GenericErrorException);
  EXPECT_EQ(flowing.rendered, (std::vector<int>{2, 3, 4}));
  EXPECT_FALSE(std::filesystem::exists(req.outputPath));
  // A page past the end is refused before anything prints.
  FakeBook shortBook;
  req.pages = {2, 40};
  EXPECT_EQ(PrintDocumentPages(shortBook, req).Code(), kReturnCode_GenericErrorException);
  EXPECT_TRUE(shortBook.rendered.empty());
  EXPECT_FALSE(std::filesystem::exists(req.outputPath));
}

}  // namespace
}  // namespace lumo::shell

// Fontconfig keeps its font cache for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
