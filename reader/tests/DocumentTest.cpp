#include <gtest/gtest.h>

#include <map>

#include "platform/AppDataLayout.h"
#include "platform/LogBundle.h"
#include "platform/LogPlaces.h"
#include "reader/DocExtras.h"
#include "reader/Document.h"
#include "reader/tests/ReaderTestSupport.h"
#include "testsupport/FakeClock.h"
#include "testsupport/HostileFiles.h"
#include "testsupport/TempDir.h"

using lumo::test::MakePdf;
using reader_test::PdfBook;

namespace {

class DocumentTest : public reader_test::ReaderFixture {
 protected:
  void TearDown() override {
    TMRVU_SetAssetPathLookup(nullptr);
    TMRVU_Document::SetSearchClock(nullptr);
    reader_test::ReaderFixture::TearDown();
  }
  void Library(std::map<std::string, std::string> paths) {
    TMRVU_SetAssetPathLookup([paths](const std::string& ean) {
      auto it = paths.find(ean);
      return it == paths.end() ? std::string() : it->second;
    });
  }
};

TEST_F(DocumentTest, FileCases) {
  std::string pdf = MakePdf(PdfBook(3));
  std::string epub = home_.File("b.epub");
  ASSERT_TRUE(lumo::test::WriteEpub(epub, reader_test::EpubBook(2)));
  struct Case {
    std::string path;
    int32_t code;
    const char* mime;
  } cases[] = {
      {home_.Write("UPPER.PDF", pdf), 1000, "application/pdf"},
      {epub, 1000, "application/epub+zip"},
      {home_.Write("pic.svg", "<svg/>"), 1018, ""},
      {home_.Write("notes.txt", "x"), 1018, ""},
      {home_.Write("old.tm", "x"), 1018, ""},
      {home_.File("missing.pdf"), 1005, ""},
      {"", 1005, ""},
      {home_.Write("broken.pdf", "not a pdf at all"), 1009, ""},
      // The kit names what it met: an unreadable page tree.
      {home_.Write("pageless.pdf", lumo::test::PdfWithDamagedPageTree(true)), 2105, ""},
  };
  for (const Case& c : cases) {
    ReturnCode rc;
    auto doc = TMRVU_Document_CreateAndLoadOwn(c.path, false, rc);
    EXPECT_EQ(rc.GetCode(), c.code) << c.path;
    EXPECT_EQ(doc != nullptr, c.code == 1000) << c.path;
    if (!doc) continue;
    EXPECT_TRUE(doc->IsOpen());
    EXPECT_EQ(doc->GetMimeType(), c.mime);
    EXPECT_EQ(doc->IsReflowable(), std::string(c.mime) != "application/pdf");
    EXPECT_EQ(doc->GetEan(), "");
  }
  // What the PDF engine met in the broken files is in the kit's own log, which the support
  // bundle gathers.
  std::string kitLog = lumo::test::TempDir::Read(TMRVP_GetLogPlace(TMRVP_LogPlace::kKitLog));
  EXPECT_NE(kitLog.find("| W_KIT_MESSAGE "), std::string::npos) << kitLog;
  EXPECT_NE(TMRVU_GetLogBundleText().find(kitLog), std::string::npos);
  // A library book without a file.
  Library({});
  ReturnCode rc;
  EXPECT_FALSE(TMRVU_Document_CreateAndLoad("9780000000001", "", "", false, rc));
  EXPECT_EQ(rc.GetCode(), 1005);
}

TEST_F(DocumentTest, LibraryBooksFindTheirFileInTheStore) {
  std::string path = home_.Write("lib.pdf", MakePdf(PdfBook(2)));
  auto item = cloudops_test::Book("0000000007");
  (*item->attributes)["AssetPath"] = path;
  Store(*item);
  ReturnCode rc;
  auto doc = TMRVU_Document_CreateAndLoad("9780000000007", "", "", true, rc);
  ASSERT_EQ(rc.GetCode(), 1000);
  EXPECT_EQ(doc->GetFileName(), "lib.pdf");
  // An item without a book file, and a book that is not in the library.
  Store(*cloudops_test::Book("0000000008"));
  EXPECT_FALSE(TMRVU_Document_CreateAndLoad("9780000000008", "", "", true, rc));
  EXPECT_EQ(rc.GetCode(), 1005);
  EXPECT_FALSE(TMRVU_Document_CreateAndLoad("9780000000009", "", "", true, rc));
  EXPECT_EQ(rc.GetCode(), 1005);
  for (const char* ean : {"9780000000007", "9780000000008", "9780000000009"})
    TMClient::Product::ForgetCachedUids(ean);
}

TEST_F(DocumentTest, PasswordTrio) {
  lumo::test::PdfSpec spec = PdfBook(2);
  spec.userPassword = "open sesame";
  std::string path = home_.Write("locked.pdf", MakePdf(spec));
  Library({{"9780000000002", path}});
  struct Case {
    const char* password;
    int32_t code;
  } cases[] = {{"", 1036}, {"wrong", 1029}, {"open sesame", 1000}};
  for (const Case& c : cases) {
    ReturnCode rc;
    auto doc = TMRVU_Document_CreateAndLoad("9780000000002", "", c.password, true, rc);
    EXPECT_EQ(rc.GetCode(), c.code) << c.password;
    if (c.code == 1000) {
      ASSERT_TRUE(doc);
      EXPECT_EQ(doc->GetPageCount(), 2);
      EXPECT_EQ(doc->GetEan(), "9780000000002");
    }
  }
}

TEST_F(DocumentTest, MetadataLabelsAndText) {
  lumo::test::PdfSpec spec = PdfBook(6);
  spec.pages[1].lines = {"Caf\xE9 cr\xE8me br\xFBl\xE9"};  // Latin-1 in the file, UTF-8 out
  spec.pageLabels = {{0, "r", "", 1}, {2, "D", "", 1}};
  ReturnCode rc;
  auto labelled = TMRVU_Document_CreateAndLoadOwn(home_.Write("l.pdf", MakePdf(spec)), false, rc);
  ASSERT_TRUE(labelled);
  EXPECT_EQ(labelled->GetTitle(), "A Generated Paper");
  EXPECT_EQ(labelled->GetAuthor(), "Pat Writer");
  EXPECT_EQ(labelled->GetPageLabel({1.0, 0, 0}), "ii");
  EXPECT_EQ(labelled->GetPageLabel({4.0, 0, 0}), "3");
  auto plain =
      TMRVU_Document_CreateAndLoadOwn(home_.Write("p.pdf", MakePdf(PdfBook(6))), false, rc);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->GetPageLabel({4.0, 0, 0}), "5");
  EXPECT_EQ(plain->GetPageName(4.0), "");

  auto start = labelled->GetLocationForPosition(1.0);
  auto end = labelled->GetLocationForPosition(2.0);
  ASSERT_TRUE(start && end);
  std::string whole, cut;
  labelled->GetText(whole, 0, start.get(), end.get());
  ASSERT_EQ(whole.rfind("Caf\xC3\xA9", 0), 0u) << whole;
  labelled->GetText(cut, 10, start.get(), end.get());
  EXPECT_EQ(cut, whole.substr(0, 10));
  // Byte 5 is inside "é": the cut stops before the character.
  labelled->GetText(cut, 4, start.get(), end.get());
  EXPECT_EQ(cut, "Caf");
  labelled->GetText(cut, 5, start.get(), end.get());
  EXPECT_EQ(cut, "Caf\xC3\xA9");
}

TEST_F(DocumentTest, SearchStopsOnCancelAndOnSteadyTimeLimit) {
  lumo::test::FakeClock clock(lumo::test::FakeClock::Mode::kManual);
  TMRVU_Document::SetSearchClock(&clock);
  ReturnCode rc;
  auto doc = TMRVU_Document_CreateAndLoadOwn(home_.Write("s.pdf", MakePdf(PdfBook(4))), false, rc);
  ASSERT_TRUE(doc);
  auto start = doc->GetLocationForPosition(0.0);
  dpdoc::Range found;
  ASSERT_TRUE(doc->FindText(start.get(), start.get(), dpdoc::kFindWrap, "Page 3", &found, 1000));
  EXPECT_EQ(static_cast<int>(found.beginning->getPositionValue()), 2);
  doc->CancelSearch();
  EXPECT_FALSE(doc->mayContinue(dpdoc::kWorkSearch));
  EXPECT_TRUE(doc->mayContinue(dpdoc::kWorkSearch));
  clock.Advance(std::chrono::milliseconds(1000));
  EXPECT_TRUE(doc->mayContinue(dpdoc::kWorkSearch));
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(doc->mayContinue(dpdoc::kWorkSearch));
  EXPECT_TRUE(doc->mayContinue(dpdoc::kWorkLayout));
  EXPECT_FALSE(doc->mayContinue(0));
}

TEST_F(DocumentTest, TocFromTheKitAndLookups) {
  ReturnCode rc;
  auto doc = TMRVU_Document_CreateAndLoadOwn(home_.Write("t.pdf", MakePdf(PdfBook(14, {3, 10}))),
                                             false, rc);
  ASSERT_TRUE(doc);
  const std::vector<TocItem>& toc = doc->GetToc();
  ASSERT_EQ(toc.size(), 2u);
  EXPECT_EQ(toc[0].title, "Chapter 1");
  EXPECT_EQ(toc[0].level, 1);
  EXPECT_EQ(toc[0].position.p, 3.0);
  EXPECT_EQ(toc[1].index, 1);
  const std::vector<PageInfo>& pages = doc->GetPageInfos();
  ASSERT_EQ(pages.size(), 14u);
  EXPECT_EQ(pages[2].chapterNumber, -1);
  EXPECT_EQ(pages[3].chapterName, "Chapter 1");
  EXPECT_EQ(pages[3].chapterNumber, 1);
  EXPECT_EQ(pages[13].chapterName, "Chapter 2");
  EXPECT_EQ(pages[13].pageNumber, 14);

  TocItem chapter;
  EXPECT_TRUE(doc->GetChapterForPosition({3.0, 3, 0}, chapter));
  EXPECT_EQ(chapter.title, "Chapter 1");
  EXPECT_FALSE(doc->GetChapterForPosition({2.5, 2, 0}, chapter));

  auto at = [&](double p) { return doc->GetLocationForPosition(p); };
  std::vector<int> indexes;
  doc->GetTocIndexesInRange(at(9.5).get(), at(11.0).get(), indexes);
  EXPECT_EQ(indexes, std::vector<int>{1});
  indexes.clear();
  doc->GetTocIndexesInRange(at(5.0).get(), at(6.0).get(), indexes);
  EXPECT_EQ(indexes, std::vector<int>{0});
  indexes.clear();
  doc->GetTocIndexesInRange(at(2.0).get(), at(12.0).get(), indexes);
  EXPECT_EQ(indexes, (std::vector<int>{1, 0}));
  std::string title;
  EXPECT_EQ(doc->GetTocIndexForLocation(at(11.2).get(), &title), 1);
  EXPECT_EQ(title, "Chapter 2");
  EXPECT_EQ(doc->GetTocIndexForLocation(at(1.0).get(), nullptr), -1);
}

TEST_F(DocumentTest, ExtrasFileServesTheTocAndTolerance) {
  std::string ean = "9780000000003";
  std::string path = home_.Write("x.pdf", MakePdf(PdfBook(20, {1})));
  Library({{ean, path}});
  // The file wins over the kit: its entries are not the book's outline.
  std::vector<TocItem> toc = {TocItem(1, {12.005, 0, 0}, "Near", "LK1:P12:1", 0),
                              TocItem(1, {12.005, 0, 0}, "Twin", "LK1:P12:1", 1),
                              TocItem(1, {14.02, 0, 0}, "Late", "LK1:P14:3", 2)};
  ASSERT_TRUE(DocExtras_Write(TMRVU_GetExtrasFilePath(ean), toc, {PageInfo("", 1, "", -1)}));
  ReturnCode rc;
  auto doc = TMRVU_Document_CreateAndLoad(ean, "", "", false, rc);
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->GetTocCount(), 3);
  EXPECT_EQ(doc->GetToc()[0].title, "Near");
  int number = -1;
  EXPECT_EQ(doc->GetChapterNameForPosition({12.0, 0, 0}, &number), "Twin");  // last at that place
  EXPECT_EQ(number, 2);
  TocItem first;
  ASSERT_TRUE(doc->GetChapterForPosition({12.5, 0, 0}, first));
  EXPECT_EQ(first.title, "Near");  // first in table order
  number = -1;
  EXPECT_EQ(doc->GetChapterNameForPosition({14.0, 0, 0}, &number),
            "Twin");  // 14.02 is not page 14's
  EXPECT_EQ(doc->GetChapterNameForPosition({11.9, 0, 0}, &number), "");

  // Without a file the quiet indexer builds from the kit and writes one.
  std::string other = "9780000000004";
  Library({{other, path}});
  auto quiet = TMRVU_Document_CreateAndLoad(other, "", "", true, rc);
  ASSERT_TRUE(quiet);
  quiet->EnsureTocAndPageInfo(true);
  std::vector<TocItem> readToc;
  std::vector<PageInfo> readPages;
  ASSERT_TRUE(TMRVU_DeserializeTocAndPageInfo(TMRVU_GetExtrasFilePath(other), readToc, readPages));
  ASSERT_EQ(readToc.size(), 1u);
  EXPECT_EQ(readToc[0].title, "Chapter 1");
  EXPECT_EQ(readPages.size(), 20u);
}

TEST_F(DocumentTest, ResourcesServeOnlyTheProgramsFolders) {
  std::string epub = home_.File("r.epub");
  ASSERT_TRUE(lumo::test::WriteEpub(epub, reader_test::EpubBook(3)));
  ReturnCode rc;
  auto doc = TMRVU_Document_CreateAndLoadOwn(epub, false, rc);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->GetGuideReference("text"), "OEBPS/ch1.xhtml");
  EXPECT_EQ(doc->FindGuideTypeForPath("OEBPS/ch1.xhtml#part2"), "text");
  EXPECT_EQ(doc->FindGuideTypeForPath("OEBPS/ch2.xhtml"), "");
  std::string secret = home_.Write("secret.txt", "private");
  for (std::string url :
       {"file://" + secret, std::string("file:///etc/passwd"), "file://" + epub}) {
    dpio::Stream* s = doc->openResourceStream(dp::String(url), 0);
    EXPECT_EQ(s, nullptr) << url;
    if (s) s->release();
  }
  dpio::Stream* page = doc->openResourceStream(dp::String(TMRVU_Document::kPageTemplateUrl), 0);
  ASSERT_TRUE(page);
  dpio::CollectingClient collect;
  collect.readAll(page);
  page->release();
  EXPECT_EQ(collect.bytes(), TMRVU_PageTemplateText());
  EXPECT_EQ(collect.mimeType(), TMRVU_Document::kPageTemplateMime);
  // The user style sheet: the built-in one without a page or own sheet.
  dp::String referrer(doc->GetDocumentUrl().str() + "/OEBPS/ch1.xhtml");
  dpio::Stream* css =
      doc->openResourceStreamFor(dp::String(TMRVU_Document::kUserStyleUrl), referrer, 0);
  ASSERT_TRUE(css);
  dpio::CollectingClient cssText;
  cssText.readAll(css);
  css->release();
  EXPECT_EQ(cssText.bytes(), TMRVU_Document::kBuiltInUserCss);
  doc->SetPlainResources(true);
  EXPECT_EQ(doc->openResourceStreamFor(dp::String(TMRVU_Document::kUserStyleUrl), referrer, 0),
            nullptr);
}

}  // namespace
