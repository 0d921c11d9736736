// Book pages printed through the print-mode reader: library books and side-loaded files of the
// reader's own fixture, written to a PDF file that pdftotext reads back.
#include "shell/core/ReaderPrintSource.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "cloudops/Account.h"
#include "cloudops/Product.h"
#include "platform/AppDataLayout.h"
#include "platform/SettingsFile.h"
#include "port/Locks.h"
#include "reader/Document.h"
#include "reader/tests/ReaderViewSupport.h"
#include "shell/core/PrinterSetups.h"
#include "shell/core/ProviderLogic.h"
#include "shell/tests/PdfText.h"
#include "shell/tests/print/PdfColours.h"
#include "testsupport/BookFixtures.h"
#include "testsupport/PdfPictures.h"

namespace lumo::shell {
namespace {

using reader_test::kViewEpubEan;
using reader_test::kViewPdfEan;

using test::CountPages;
using test::PdfText;

// The view book's first page to the office printer, written to a file.
BookPrintOrder FirstPageToFile(const std::string& outputFile) {
  BookPrintOrder order;
  order.ean = kViewEpubEan;
  order.printer = "Office";
  order.pages = {0};
  order.pageRange = "1";
  order.outputFile = outputFile;
  return order;
}

class ReaderPrintTest : public reader_test::ReaderViewFixture {
 protected:
  void SetUp() override {
    ReaderViewFixture::SetUp();
    // The citation names the book's title and the signed-in user.
    auto reader = Window(kViewPdfEan);
    ASSERT_EQ(reader->OpenForBookWindow().GetCode(), 1000);
    ASSERT_EQ(reader->GetDocument()->GetProduct().libraryProduct().SetTitles({"Tome"}).GetCode(),
              1000);
    reader->Close();
    PropertyMap user;
    user["firstName"] = "Ann";
    user["lastName"] = "Lee";
    user["email"] = "ann@example.com";
    ASSERT_EQ(TMClient::Account::Shared().SetLocalUserInfo(user).GetCode(), 1000);
    PrinterCache::Instance().Clear();
    PrinterCache::Instance().SetEnumerator([](std::vector<std::string>& names, std::string& def) {
      names = {"Office"};
      def = "Office";
      return true;
    });
  }
  void TearDown() override {
    PrinterCache::Instance().SetEnumerator(nullptr);
    PrinterCache::Instance().Clear();
    ReaderViewFixture::TearDown();
  }
  std::string Text(const std::string& pdf) { return PdfText(pdf); }
};

TEST_F(ReaderPrintTest, LibraryBookPagesWithProgressAndCitationFooter) {
  BookPrintOrder order;
  order.ean = kViewPdfEan;
  order.printer = "Office";
  order.pages = {3, 4, 5, 9};
  order.pageRange = "4-6, 10";
  order.outputFile = home_.File("book-pages.pdf");
  std::vector<size_t> progress;
  order.progress = [&](size_t i) { progress.push_back(i); };
  ASSERT_EQ(PrintBookPages(order).GetCode(), 1000);
  EXPECT_EQ(progress, (std::vector<size_t>{0, 1, 2}));
  std::string text = Text(order.outputFile);
  EXPECT_EQ(CountPages(text), 4);
  EXPECT_NE(text.find("Page(s): 4-6, 10, Tome"), std::string::npos) << text;
  EXPECT_NE(text.find("Ann Lee"), std::string::npos) << text;
}

TEST_F(ReaderPrintTest, SideLoadedFilesPrintEveryPageWithoutFooter) {
  // The print object hands files by path, EPUB as well as PDF. Pages 0 and 1 of the EPUB
  // share one screen, which prints once.
  struct Case {
    std::string path;
    std::vector<int> pages;
    int printed;
  } cases[] = {{pdf_, {}, 12}, {epub_, {0, 1}, 1}};
  for (const Case& c : cases) {
    BookPrintOrder order;
    order.filePath = c.path;
    order.printer = "Office";
    order.pages = c.pages;
    order.outputFile = home_.File("side.pdf");
    ASSERT_EQ(PrintBookPages(order).GetCode(), 1000) << c.path;
    std::string text = Text(order.outputFile);
    EXPECT_EQ(CountPages(text), c.printed) << c.path;
    EXPECT_EQ(text.find("Page(s)"), std::string::npos) << text;
  }
}

// A flowing book whose first chapter is one page of the page map but many short paragraphs,
// its first word blue and its last red, then a one-line chapter.
std::string WriteLongChapterBook(const std::string& path) {
  lumo::test::EpubSpec spec;
  spec.withImage = false;
  spec.css += " .first { color: #0000ff; } .last { color: #ff0000; }";
  std::string body = "<p class=\"first\">Opening</p>";
  for (int i = 0; i < 110; ++i) body += "<p>line" + std::to_string(i) + "</p>";
  body += "<p class=\"last\">Closing</p>";
  spec.chapters.push_back({"Long", body, ""});
  spec.chapters.push_back({"Short", "<p>Afterword</p>", ""});
  return lumo::test::WriteEpub(path, spec) ? path : std::string();
}

TEST_F(ReaderPrintTest, AFlowingPageLongerThanASheetPrintsOnSeveralSheets) {
  const std::string book = WriteLongChapterBook(home_.File("long.epub"));
  ASSERT_FALSE(book.empty());
  TMRVU_SetAssetPathLookup(
      [book](const std::string& ean) { return ean == kViewEpubEan ? book : std::string(); });
  {
    ReaderPrintSource source("", book);
    ASSERT_TRUE(source.Open());
    ASSERT_EQ(source.PageCount(), 2);  // one listed page a chapter
  }
  struct Case {
    const char* what;
    std::string ean, path;
    std::vector<int> pages;
    bool footer;
  } cases[] = {
      {"library book", kViewEpubEan, "", {0, 1}, true},
      {"side-loaded file", "", book, {}, false},
  };
  for (const Case& c : cases) {
    BookPrintOrder order;
    order.ean = c.ean;
    order.filePath = c.path;
    order.printer = "Office";
    order.pages = c.pages;
    order.pageRange = "1-2";
    order.outputFile = home_.File(std::string(c.footer ? "library" : "side") + "-long.pdf");
    std::vector<size_t> progress;
    order.progress = [&](size_t i) { progress.push_back(i); };
    ASSERT_EQ(PrintBookPages(order).GetCode(), 1000) << c.what;
    EXPECT_EQ(progress, (std::vector<size_t>{0})) << c.what;  // once a listed page, not a sheet
    std::string text = Text(order.outputFile);
    const int sheets = CountPages(text);
    EXPECT_GT(sheets, 3) << c.what;
    size_t sheet = 0, from = 0;
    for (size_t feed; (feed = text.find('\f', from)) != std::string::npos;
         from = feed + 1, ++sheet) {
      bool footer = text.substr(from, feed - from).find("Page(s): 1-2") != std::string::npos;
      EXPECT_EQ(footer, c.footer) << c.what << ", sheet " << sheet;
    }
    // The chapter's first word on the first sheet, its last on the one before the afterword.
    auto colours = test::PdfSheetColours(order.outputFile);
    ASSERT_EQ(static_cast<int>(colours.size()), sheets) << c.what;
    EXPECT_TRUE(colours.front().blue) << c.what;
    EXPECT_FALSE(colours.front().red) << c.what;
    EXPECT_TRUE(colours[sheets - 2].red) << c.what;
    EXPECT_FALSE(colours.back().red || colours.back().blue) << c.what;
  }
}

// The screen on show is what prints: a flowing page from where the screen begins to where it
// ends, not from the start of its page; the order learns the sheets the file holds.
TEST_F(ReaderPrintTest, TheScreenOnShowPrintsFromItsStartToItsEnd) {
  const std::string book = WriteLongChapterBook(home_.File("screen.epub"));
  ASSERT_FALSE(book.empty());
  TMRVU_SetAssetPathLookup(
      [book](const std::string& ean) { return ean == kViewEpubEan ? book : std::string(); });
  std::string start, end;
  {
    auto reader = Window(kViewEpubEan);
    ASSERT_EQ(reader->OpenForBookWindow().GetCode(), 1000);
    TMRVU_Document* doc = reader->GetDocument();
    dp::ref<dpdoc::Location> from = doc->GetLocationForPosition(0.15),
                             to = doc->GetLocationForPosition(0.25);
    ASSERT_TRUE(from && to);
    {
      TMUtil::MutexLock lock(TMRVU_ReaderKitLock);
      start = from->getBookmark().str();
      end = to->getBookmark().str();
    }
    reader->Close();
  }
  BookPrintOrder order = FirstPageToFile(home_.File("screen.pdf"));
  order.screenStart = start;
  order.screenEnd = end;
  int32_t sheets = -1;
  order.sheets = &sheets;
  ASSERT_EQ(PrintBookPages(order).GetCode(), 1000);
  EXPECT_EQ(sheets, CountPages(Text(order.outputFile)));
  auto colours = test::PdfSheetColours(order.outputFile);
  ASSERT_EQ(static_cast<int>(colours.size()), sheets);
  ASSERT_GE(sheets, 1);
  // Neither the chapter's first word nor its last: both lie off the screen.
  for (const auto& sheet : colours)
    EXPECT_FALSE(sheet.blue || sheet.red)
        << sheets << " sheets, " << sheet.blue << sheet.red << " from " << start << " to " << end;
}

// The screen a book window shows, as the page hands it to a print of the screen on show.
void ScreenOnShow(TMRVU_Reader& reader, BookPrintOrder& order) {
  dp::ref<dpdoc::Location> from, to;
  reader.GetCurrentScreenLocations(from, to);
  ASSERT_TRUE(from && to);
  {
    TMUtil::MutexLock lock(TMRVU_ReaderKitLock);
    order.screenStart = from->getBookmark().str();
    order.screenEnd = to->getBookmark().str();
  }
  reader.GetViewSize(order.screenLayout.width, order.screenLayout.height);
  order.screenLayout.fontSize = reader.GetFontSize();
  order.screenLayout.margin = reader.GetPageMargin();
  order.noteAuthors = reader.GetAnnotationAuthorFilter();
}

using lumo::test::FindPixels;

bool Green(const uint8_t* p) { return p[1] - p[0] > 60 && p[1] - p[2] > 60; }

// A note on the screen prints as the book window shows it: its box in its own colour over its
// words, nowhere else.
TEST_F(ReaderPrintTest, ANoteOnTheScreenPrintsInItsColourOverItsWords) {
  const std::string book = WriteLongChapterBook(home_.File("noted.epub"));
  ASSERT_FALSE(book.empty());
  TMRVU_SetAssetPathLookup(
      [book](const std::string& ean) { return ean == kViewEpubEan ? book : std::string(); });
  auto reader = Window(kViewEpubEan);
  ASSERT_EQ(reader->OpenForBookWindow().GetCode(), 1000);
  TMRVU_Document* doc = reader->GetDocument();
  dp::ref<dpdoc::Location> from, to;
  reader->GetCurrentScreenLocations(from, to);
  dpdoc::Range word;
  ASSERT_TRUE(doc->FindText(from.get(), to.get(), dpdoc::kFindMatchCase, "Opening", &word, 10000));
  TMRVU_AnnotationItem note;
  note.start = PagePosition_FromLocation(doc, word.beginning.get());
  note.end = PagePosition_FromLocation(doc, word.end.get());
  note.annotation.GetField("style").setString("solid:1");
  note.annotation.GetField("color").setString("0xFF00FF00");
  // The page shows the notes of its own author, as it does the user's.
  note.annotation.GetField("author").setString("ann@example.com");
  reader->SetAnnotationAuthorFilter({"", "ann@example.com"});
  ASSERT_TRUE(reader->AddAnnotation(note));
  ASSERT_FALSE(reader->AnnotationRects().empty());

  BookPrintOrder order = FirstPageToFile(home_.File("noted.pdf"));
  ScreenOnShow(*reader, order);
  ASSERT_EQ(PrintBookPages(order).GetCode(), 1000);
  reader->Close();
  auto sheets = lumo::test::DrawPdfPages(order.outputFile, 2);
  ASSERT_EQ(sheets.size(), 1u);
  // The noted word is the only blue text; the note's green lies around it.
  lumo::test::PixelBox words = FindPixels(sheets[0], test::Blue),
                       tint = FindPixels(sheets[0], Green);
  ASSERT_GT(words.count, 0);
  ASSERT_GT(tint.count, 0) << "no note on the sheet";
  const int line = words.bottom - words.top + 1;
  EXPECT_LE(tint.left, words.left);
  EXPECT_GE(tint.right, words.right);
  EXPECT_LE(tint.top, words.top);
  EXPECT_GE(tint.bottom, words.bottom);
  EXPECT_LT(tint.right - tint.left, words.right - words.left + line);
  EXPECT_LT(tint.bottom - tint.top, 2 * line);
}

// A chapter of one-line paragraphs "line0" … : those before `first` and after `last` red, line
// `last` green, the rest black; the colours do not change the layout.
std::string WriteLinesBook(const std::string& path, int first, int last) {
  lumo::test::EpubSpec spec;
  spec.withImage = false;
  spec.css += " .off { color: #ff0000; } .end { color: #00c000; }";
  std::string body;
  for (int i = 0; i < 90; ++i) {
    const char* kind = first < 0               ? ""
                       : i < first || i > last ? " class=\"off\""
                       : i == last             ? " class=\"end\""
                                               : "";
    body += "<p" + std::string(kind) + ">line" + std::to_string(i) + "</p>";
  }
  spec.chapters.push_back({"Lines", body, ""});
  return lumo::test::WriteEpub(path, spec) ? path : std::string();
}

// The numbers of the first and last lines a reader's screen shows.
bool LinesOnScreen(TMRVU_Reader& reader, int& first, int& last) {
  dp::ref<dpdoc::Location> from, to;
  reader.GetCurrentScreenLocations(from, to);
  if (!from || !to) return false;
  std::string text;
  reader.GetDocument()->GetText(text, 100000, from.get(), to.get());
  std::vector<int> numbers;
  for (size_t at = 0; (at = text.find("line", at)) != std::string::npos;) {
    at += 4;
    if (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])))
      numbers.push_back(std::atoi(text.c_str() + at));
  }
  if (numbers.empty()) return false;
  first = numbers.front();
  last = numbers.back();
  return true;
}

// The sheet of the screen on show holds what the screen holds: its first line to its last, and
// not the lines of the screens before and after, whatever the window's size.
TEST_F(ReaderPrintTest, TheScreenOnShowsSheetEndsWhereTheScreenEnds) {
  surface_.width = 520;
  surface_.height = 330;
  int first = -1, last = -1;
  {
    const std::string plain = WriteLinesBook(home_.File("plain.epub"), -1, -1);
    ASSERT_FALSE(plain.empty());
    auto reader = std::make_unique<TMRVU_Reader>(&surface_, "", "", false, "", true);
    ASSERT_EQ(reader->OpenDocument(plain, true).GetCode(), 1000);
    reader->AdvancePage(1);
    ASSERT_TRUE(LinesOnScreen(*reader, first, last));
    reader->Close();
  }
  ASSERT_GT(first, 0);
  ASSERT_LT(last, 80);
  const std::string book = WriteLinesBook(home_.File("lines.epub"), first, last);
  ASSERT_FALSE(book.empty());
  TMRVU_SetAssetPathLookup(
      [book](const std::string& ean) { return ean == kViewEpubEan ? book : std::string(); });
  auto reader = Window(kViewEpubEan);
  ASSERT_EQ(reader->OpenForBookWindow().GetCode(), 1000);
  reader->AdvancePage(1);
  int shownFirst = -1, shownLast = -1;
  ASSERT_TRUE(LinesOnScreen(*reader, shownFirst, shownLast));
  ASSERT_EQ(shownFirst, first);
  ASSERT_EQ(shownLast, last);
  BookPrintOrder order = FirstPageToFile(home_.File("lines.pdf"));
  ScreenOnShow(*reader, order);
  int32_t sheets = -1;
  order.sheets = &sheets;
  ASSERT_EQ(PrintBookPages(order).GetCode(), 1000);
  reader->Close();
  EXPECT_EQ(sheets, 1);
  auto pictures = lumo::test::DrawPdfPages(order.outputFile, 2);
  ASSERT_EQ(pictures.size(), 1u);
  EXPECT_GT(FindPixels(pictures[0], Green).count, 0) << "the screen's last line is missing";
  EXPECT_EQ(FindPixels(pictures[0], test::Red).count, 0)
      << "lines off the screen were printed (screen: line" << first << " to line" << last << ")";
}

TEST_F(ReaderPrintTest, JobsThatCannotPrintReportFailure) {
  std::string notes = home_.Write("notes.txt", "plain words");
  struct Case {
    const char* what;
    std::string ean, path, printer;
    std::vector<int> pages;
    bool toFile;
  } cases[] = {
      {"book not in the library", "9789999999999", "", "Office", {1}, true},
      {"book without pages", kViewPdfEan, "", "Office", {}, true},
      {"page past the end", kViewPdfEan, "", "Office", {2, 40}, true},
      {"missing file", "", home_.File("gone.pdf"), "Office", {}, true},
      {"file of another type", "", notes, "Office", {}, true},
      {"printer not installed", kViewPdfEan, "", "Nowhere", {1}, false},
      {"printer named in another case", kViewPdfEan, "", "office", {1}, false},
  };
  for (const Case& c : cases) {
    BookPrintOrder order;
    order.ean = c.ean;
    order.filePath = c.path;
    order.printer = c.printer;
    order.pages = c.pages;
    if (c.toFile) order.outputFile = home_.File("failed.pdf");
    EXPECT_EQ(PrintBookPages(order).GetCode(), kReturnCode_GenericErrorException) << c.what;
    EXPECT_FALSE(std::filesystem::exists(home_.File("failed.pdf"))) << c.what;
  }
}

TEST_F(ReaderPrintTest, TheSettingsCanSendEveryJobToAFile) {
  BookPrintOrder order;
  order.ean = kViewPdfEan;
  order.printer = "Office";
  order.pages = {0};
  // The queue is not there (or no scheduler runs): the job fails and leaves no spool file.
  EXPECT_EQ(PrintBookPages(order).GetCode(), kReturnCode_IllegalArgumentException);
  ASSERT_TRUE(std::filesystem::is_directory(TMRVU_GetSessionTempFolder()));
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(TMRVU_GetSessionTempFolder(), ec))
    ADD_FAILURE() << "left behind: " << entry.path();
  const std::string file = home_.File("all-jobs.pdf");
  ASSERT_TRUE(TMRVP::WriteSetting("Software/Tallmark/LumoStudy", "PrintToFile", file));
  order.printer = "Nowhere";  // a file needs no printer
  ASSERT_EQ(PrintBookPages(order).GetCode(), 1000);
  EXPECT_EQ(CountPages(Text(file)), 1);
}

// The page set-up the user chose for a printer is kept for it and is what its jobs print on.
TEST_F(ReaderPrintTest, APrintersPageSetUpIsKeptAndItsJobsPrintOnIt) {
  PrinterSetups::Instance().Clear();
  std::vector<std::string> asked;
  auto ask = [&](const std::string& request) {
    asked.push_back(request);
    return std::string("1\nna_letter\n612\n792\n1");
  };
  EXPECT_EQ(ShowPrinterSetupThrough("Elsewhere", ask), "Elsewhere");  // not a listed printer
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(ShowPrinterSetupThrough("Office", ask), "Office");
  EXPECT_EQ(ShowPrinterSetupThrough("Office",
                                    [&](const std::string& request) {
                                      asked.push_back(request);
                                      return std::string("0");  // dismissed: the kept choice stays
                                    }),
            "Office");
  EXPECT_EQ(asked, (std::vector<std::string>{"Office", "Office\nna_letter\n612\n792\n1"}));

  BookPrintOrder order;
  order.ean = kViewPdfEan;
  order.printer = "Office";
  order.pages = {0};
  order.outputFile = home_.File("letter-landscape.pdf");
  ASSERT_EQ(PrintBookPages(order).GetCode(), 1000);
  std::string pdf = lumo::test::TempDir::Read(order.outputFile);
  EXPECT_NE(pdf.find("/MediaBox [ 0 0 792 612 ]"), std::string::npos);
  PrinterSetups::Instance().Clear();
  order.outputFile = home_.File("default.pdf");
  ASSERT_EQ(PrintBookPages(order).GetCode(), 1000);
  EXPECT_EQ(lumo::test::TempDir::Read(order.outputFile).find("/MediaBox [ 0 0 792 612 ]"),
            std::string::npos);

  PageSetupChoice parsed;
  for (const char* bad :
       {"", "a4\n0\n842\n0", "a4\n595\n842\n2", "a4\n595\nx\n0", "a4\n595\n842"}) {
    EXPECT_FALSE(ParsePageSetupText(bad, parsed)) << bad;
  }
}

TEST_F(ReaderPrintTest, PagesAreRenderedCentredInThePageBox) {
  ReaderPrintSource source(kViewPdfEan, "");
  ASSERT_TRUE(source.Open());
  EXPECT_EQ(source.PageCount(), 12);
  EXPECT_TRUE(source.WithFooter());
  EXPECT_EQ(source.Title(), "Tome");
  // Much wider than the page: white bands left and right, the page in the middle.
  BookImage first(1200, 400, 0xFFFFFFFFu), again(1200, 400, 0xFFFFFFFFu),
      other(1200, 400, 0xFFFFFFFFu);
  ASSERT_TRUE(source.RenderPage(3, first));
  ASSERT_TRUE(source.RenderPage(9, other));
  ASSERT_TRUE(source.RenderPage(3, again));
  EXPECT_EQ(first.pixels, again.pixels);
  EXPECT_NE(first.pixels, other.pixels);
  int darkLeft = 0, darkMiddle = 0;
  for (int y = 0; y < first.height; ++y) {
    for (int x = 0; x < first.width; ++x) {
      bool dark = (first.At(x, y) & 0xFF) < 0x80;
      (x < 300 ? darkLeft : darkMiddle) += dark;
    }
  }
  EXPECT_EQ(darkLeft, 0);
  EXPECT_GT(darkMiddle, 0);
  BookImage none(100, 100, 0xFFFFFFFFu);
  EXPECT_FALSE(source.RenderPage(40, none));
}

// A page of a fixed-layout book prints whole, scaled to the sheet: every line down to the page's
// foot and the line that reaches the right margin, in the places they have on the page.
TEST_F(ReaderPrintTest, APdfPagePrintsWholeScaledToTheSheet) {
  lumo::test::PdfSpec spec;
  spec.title = "Manual";
  spec.pageLabels = {{0, "r", "", 1}, {3, "D", "", 1}};
  const int lines = 38;  // the last baseline lies 72 points above the page's foot
  for (int i = 0; i < 6; ++i) {
    lumo::test::PdfPage page;
    for (int l = 0; l < lines; ++l)
      page.lines.push_back("Paragraph text of line " + std::to_string(l));
    page.lines[10] = std::string(40, 'W') + " the number";
    page.lines[lines - 2] = "1. A footnote at the foot of the page";
    page.lines[lines - 1] = "- " + std::to_string(i + 1) + " -";
    spec.pages.push_back(page);
  }
  const std::string book = home_.Write("manual.pdf", lumo::test::MakePdf(spec));
  TMRVU_SetAssetPathLookup(
      [book](const std::string& ean) { return ean == kViewPdfEan ? book : std::string(); });
  const double ppp = 2;  // pixels a point, for the pictures
  auto original = lumo::test::DrawPdfPages(book, ppp);
  ASSERT_EQ(original.size(), 6u);
  const auto page =
      lumo::test::FindInkLines(original[4], 0, 0, original[4].width, original[4].height);
  ASSERT_EQ(static_cast<int>(page.rows.size()), lines);
  const double pageRight = page.right / (spec.width * ppp),
               pageFoot = page.rows.back().second / (spec.height * ppp);

  struct Case {
    const char* what;
    std::string ean, path;
    std::vector<int> pages;
    PageSetupChoice paper;
  } cases[] = {
      {"library book on A4", kViewPdfEan, "", {4}, {"iso_a4_210x297mm", 595.28, 841.89, false}},
      {"library book, a range on landscape letter",
       kViewPdfEan,
       "",
       {3, 4, 5},
       {"na_letter", 612, 792, true}},
      {"side-loaded file on A5", "", book, {}, {"iso_a5_148x210mm", 419.53, 595.28, false}},
  };
  for (const Case& c : cases) {
    PrinterSetups::Instance().Clear();
    PrinterSetups::Instance().Keep("Office", c.paper);
    BookPrintOrder order;
    order.ean = c.ean;
    order.filePath = c.path;
    order.printer = "Office";
    order.pages = c.pages;
    order.pageRange = "2";
    order.outputFile = home_.File("whole.pdf");
    ASSERT_EQ(PrintBookPages(order).GetCode(), 1000) << c.what;
    auto sheets = lumo::test::DrawPdfPages(order.outputFile, ppp);
    ASSERT_EQ(sheets.size(), c.pages.empty() ? 6u : c.pages.size()) << c.what;
    const lumo::test::PdfPicture& sheet =
        sheets[c.pages.empty() ? 4
                               : std::find(c.pages.begin(), c.pages.end(), 4) - c.pages.begin()];
    // The area the page is fitted into: the whole sheet, or inside the frame above the footer.
    const bool footer = !c.ean.empty();
    double areaLeft = 0, areaTop = 0, areaRight = sheet.width, areaBottom = sheet.height;
    if (footer) {
      const int frameFoot = lumo::test::FrameFoot(sheet);
      ASSERT_GT(frameFoot, sheet.height / 2) << c.what << ": no frame";
      areaLeft = areaTop = ppp;
      areaRight = sheet.width - ppp;
      areaBottom = frameFoot - ppp / 2;
    }
    const double areaW = areaRight - areaLeft, areaH = areaBottom - areaTop;
    const double s = std::min(areaW / (spec.width * ppp), areaH / (spec.height * ppp));
    const double left = areaLeft + (areaW - s * spec.width * ppp) / 2;
    const double top = areaTop + (areaH - s * spec.height * ppp) / 2;
    const int inset = footer ? 4 : 0;
    const auto printed = lumo::test::FindInkLines(sheet, inset, inset, sheet.width - inset,
                                                  static_cast<int>(areaBottom) - inset);
    EXPECT_EQ(static_cast<int>(printed.rows.size()), lines) << c.what << ": lines on the sheet";
    ASSERT_FALSE(printed.rows.empty()) << c.what;
    EXPECT_NEAR(printed.right, left + pageRight * s * spec.width * ppp, 4)
        << c.what << ": the right edge";
    EXPECT_NEAR(printed.rows.back().second, top + pageFoot * s * spec.height * ppp, 4)
        << c.what << ": the last line";
  }
  PrinterSetups::Instance().Clear();
}

TEST(PaperSizeTest, MediaNamesGivePaperInPoints) {
  struct Case {
    const char* media;
    double width, height;
  } cases[] = {
      {"iso_a4_210x297mm", 595.28, 841.89},
      {"na_letter_8.5x11in", 612, 792},
      {"Letter", 612, 792},
      {"A5", 419.53, 595.28},
      {"", 595, 842},
      {"no such paper", 595, 842},
  };
  for (const Case& c : cases) {
    PrintPageSize size = PaperSizeForMedia(c.media);
    EXPECT_NEAR(size.width, c.width, 0.01) << c.media;
    EXPECT_NEAR(size.height, c.height, 0.01) << c.media;
  }
}

}  // namespace
}  // namespace lumo::shell

// Fontconfig keeps its font cache for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
