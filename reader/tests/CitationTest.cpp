// Copy with citation: the citation texts, the line-break conversion and the clipboard text of a
// real book's range.
#include "reader/Citation.h"

#include <gtest/gtest.h>

#include "cloudops/Account.h"
#include "cloudops/Product.h"
#include "platform/SystemInfo.h"
#include "reader/Document.h"
#include "reader/tests/ReaderViewSupport.h"

namespace reader_test {
namespace {

const std::string kUser = "\r\nLUMO Study (Ann Lee, ann@example.com)";
const std::string kNotice = "This material is protected by copyright.";
const std::string kLongNotice =
    " No part of any book may be reproduced or transmitted by any means without the publisher's "
    "prior permission.  Use (other than qualified fair use) in violation of the law or Terms of "
    "Service is prohibited.  Violators will be prosecuted to the full extent of the law.";

TMRVU_CitationParts Parts(std::vector<std::string> titles, std::vector<std::string> contributors,
                          std::string publisher) {
  TMRVU_CitationParts p;
  p.titles = std::move(titles);
  p.contributors = std::move(contributors);
  p.publisher = std::move(publisher);
  p.firstName = "Ann";
  p.lastName = "Lee";
  p.email = "ann@example.com";
  return p;
}

TEST(CitationText, TitlesContributorsAndPublisherJoinAsPrinted) {
  struct Case {
    std::vector<std::string> titles, contributors;
    std::string publisher, head;
  } cases[] = {
      {{"T"}, {}, "", "Page(s): 12, T"},
      {{"T0", "T1"}, {"A"}, "", "Page(s): 12, T0 (T1) by A"},
      {{"T0", "T1", "T2"}, {"A", "B"}, "Ink", "Page(s): 12, T0 (T1, T2) by A and B, Ink"},
      {{}, {"A", "B", "C"}, "", "Page(s): 12 by A, B and C"},
      {{"T"}, {"A", "B", "C", "D"}, "Ink", "Page(s): 12, T by A, B, C and D, Ink"},
  };
  for (const Case& c : cases) {
    auto parts = Parts(c.titles, c.contributors, c.publisher);
    EXPECT_EQ(TMRVU_FormatCitation("12", false, parts), c.head + kUser + ". " + kNotice) << c.head;
    EXPECT_EQ(TMRVU_FormatCitation("12", true, parts),
              c.head + kUser + "\r\n\r\n" + kNotice + kLongNotice)
        << c.head;
  }
  EXPECT_EQ(kLongNotice.size(), 265u);
}

TEST(CitationText, OnlyLoneLineFeedsBecomePairs) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\nb", "a\r\nb"},     {"a\r\nb", "a\r\nb"}, {"\n\n", "\r\n\r\n"},
      {"\r\n\n", "\r\n\r\n"}, {"a\rb", "a\rb"},     {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(TMRVU_ToCrLf(in), out);
}

class CitationTest : public ReaderViewFixture {
 protected:
  void SetUp() override {
    ReaderViewFixture::SetUp();
    TMRVP_SetClipboardWriter([this](const std::string& text) {
      clipboard_.push_back(text);
      return clipboardWorks_;
    });
  }
  void TearDown() override {
    TMRVP_SetClipboardWriter(nullptr);
    ReaderViewFixture::TearDown();
  }
  std::vector<std::string> clipboard_;
  bool clipboardWorks_ = true;
};

TEST_F(CitationTest, ARangeAcrossTwoPagesGoesWithItsCitation) {
  // Pages named from 12 on.
  lumo::test::PdfSpec spec = PdfBook(4);
  spec.pageLabels.push_back({0, "D", "", 12});
  home_.Write("book.pdf", lumo::test::MakePdf(spec));
  auto reader = Window(kViewPdfEan);
  ASSERT_EQ(reader->OpenForBookWindow().GetCode(), 1000);
  TMRVU_Document* doc = reader->GetDocument();
  ASSERT_EQ(doc->GetProduct().libraryProduct().SetTitles({"Tome"}).GetCode(), 1000);
  PropertyMap user;
  user["firstName"] = "Ann";
  user["lastName"] = "Lee";
  user["email"] = "ann@example.com";
  ASSERT_EQ(TMClient::Account::Shared().SetLocalUserInfo(user).GetCode(), 1000);

  dp::ref<dpdoc::Location> start = doc->GetLocationForPosition(0.0);
  dp::ref<dpdoc::Location> samePage = doc->GetLocationForPosition(0.5);
  dp::ref<dpdoc::Location> nextPage = doc->GetLocationForPosition(1.5);
  std::string text;
  doc->GetText(text, 0, start.get(), nextPage.get());

  ASSERT_EQ(doc->CopySelectionToClipboard(start.get(), nextPage.get()).GetCode(), 1000);
  ASSERT_EQ(clipboard_.size(), 1u);
  const std::string citation = "Page(s): 12-13, Tome, Ink" + kUser + ". " + kNotice;
  EXPECT_EQ(clipboard_[0], TMRVU_ToCrLf(text) + "\r\n\r\n" + citation);
  EXPECT_EQ(clipboard_[0].find("\r\r"), std::string::npos);
  EXPECT_EQ(doc->BuildCitation("12-13", false), citation);

  ASSERT_EQ(doc->CopySelectionToClipboard(start.get(), samePage.get()).GetCode(), 1000);
  EXPECT_NE(clipboard_.back().find("\r\n\r\nPage(s): 12, Tome,"), std::string::npos);
  // The pages as the window's counter names them, when it names them.
  ASSERT_EQ(doc->CopySelectionToClipboard(start.get(), nextPage.get(), "13").GetCode(), 1000);
  EXPECT_EQ(clipboard_.back(),
            TMRVU_ToCrLf(text) + "\r\n\r\nPage(s): 13, Tome, Ink" + kUser + ". " + kNotice);

  // Nothing between the ends: nothing copied. A clipboard that refuses: 1009.
  EXPECT_EQ(doc->CopySelectionToClipboard(start.get(), start.get()).GetCode(), 1000);
  EXPECT_EQ(clipboard_.size(), 3u);
  clipboardWorks_ = false;
  EXPECT_EQ(doc->CopySelectionToClipboard(start.get(), nextPage.get()).GetCode(), 1009);
  // The reader without a selection answers by itself.
  EXPECT_EQ(reader->CopySelectionToClipboard().GetCode(), 1043);
  EXPECT_EQ(clipboard_.size(), 4u);
}

// A flowing book has no page names: the citation names the page the reader sees, counted from 1,
// and a PDF page without a label its number as well.
TEST_F(CitationTest, BooksWithoutPageNamesAreCitedByThePageNumberOnShow) {
  PropertyMap user;
  user["firstName"] = "Ann";
  user["lastName"] = "Lee";
  user["email"] = "ann@example.com";
  ASSERT_EQ(TMClient::Account::Shared().SetLocalUserInfo(user).GetCode(), 1000);
  for (const char* ean : {kViewEpubEan, kViewPdfEan}) {
    SCOPED_TRACE(ean);
    auto reader = Window(ean);
    ASSERT_EQ(reader->OpenForBookWindow().GetCode(), 1000);
    TMRVU_Document* doc = reader->GetDocument();
    ASSERT_GT(doc->GetPageCount(), 2);
    dp::ref<dpdoc::Location> second = doc->GetLocationForPosition(1.0);
    dp::ref<dpdoc::Location> third = doc->GetLocationForPosition(2.5);
    clipboard_.clear();
    ASSERT_EQ(doc->CopySelectionToClipboard(second.get(), third.get()).GetCode(), 1000);
    ASSERT_EQ(clipboard_.size(), 1u);
    EXPECT_NE(clipboard_[0].find("\r\n\r\nPage(s): 2-3, "), std::string::npos) << clipboard_[0];
    reader->Close();
  }
}

}  // namespace
}  // namespace reader_test
