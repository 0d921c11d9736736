#include "shell/core/PrintJob.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "shell/tests/PdfText.h"
#include "testsupport/TempDir.h"

namespace lumo::shell {
namespace {

class FakeBook : public PrintSource {
 public:
  bool Open() override { return opens; }
  int PageCount() override { return 12; }
  bool WithFooter() override { return library; }
  std::string Citation(const std::string& range) override {
    return "Ada Writer, Collected Tests, pages " + range;
  }
  bool RenderPage(int page, BookImage& image) override {
    rendered.push_back(page);
    for (int x = 0; x < image.width / 2; ++x) image.pixels[x] = 0xFF000000u;
    return page != failOn;
  }
  bool opens = true, library = true;
  int failOn = -1;
  std::vector<int> rendered;
};

using test::CountPages;
using test::PdfText;

TEST(PrintJobTest, LibraryPagesWithProgressAndFooter) {
  lumo::test::TempDir dir;
  FakeBook book;
  std::vector<size_t> progress;
  PrintRequest req{{3, 4, 5, 9}, "", "Collected Tests", "4-6, 10", dir.File("out.pdf"), true,
                   [&](size_t i) { progress.push_back(i); }};
  ReturnCode rc = PrintDocumentPages(book, req);
  ASSERT_EQ(rc.Code(), kReturnCode_OK);
  EXPECT_EQ(book.rendered, (std::vector<int>{3, 4, 5, 9}));
  EXPECT_EQ(progress, (std::vector<size_t>{0, 1, 2}));
  std::string text = PdfText(req.outputPath);
  EXPECT_EQ(CountPages(text), 4);
  EXPECT_NE(text.find("Ada Writer, Collected Tests, pages 4-6, 10"), std::string::npos) << text;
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
  EXPECT_EQ(PrintDocumentPages(broken, req).Code(), kReturnCode_GenericErrorException);
  EXPECT_FALSE(std::filesystem::exists(req.outputPath));  // no half-printed file left
}

}  // namespace
}  // namespace lumo::shell

// Fontconfig keeps its font cache for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
