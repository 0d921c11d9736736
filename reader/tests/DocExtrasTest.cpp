#include <gtest/gtest.h>

#include <clocale>
#include <cstring>

#include "platform/AppDataLayout.h"
#include "platform/tests/PlatformFixture.h"
#include "reader/DocExtras.h"

namespace {

class DocExtrasTest : public lumo::test::PlatformFixture {};

TEST_F(DocExtrasTest, FileIsByteExact) {
  std::vector<TocItem> toc = {
      TocItem(1, {12.0, 0, 5}, "One <&> \"Two\"", "LK1:P12:0", 0),
      TocItem(2, {0.1, 3000000000ull, 0xFFFFFFFFFFFFFFFFull}, "Caf\xC3\xA9/x", "LK1:P0:7", 1),
  };
  std::vector<PageInfo> pages = {PageInfo("i", 1, "", -1), PageInfo("ii", 2, "One", 1)};
  std::string expected =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><docExtras><toc>"
      "<tocItem level=\"1\" pageNumber=\"0\" pagePosition_p=\"12\" pagePosition_sp1=\"0\" "
      "pagePosition_sp2=\"5\" title=\"One &#x3c;&#x26;&#x3e; &#x22;Two&#x22;\" "
      "location=\"LK1:P12:0\" index=\"0\" />"
      "<tocItem level=\"2\" pageNumber=\"0\" pagePosition_p=\"0.10000000000000000555\" "
      "pagePosition_sp1=\"3000000000\" pagePosition_sp2=\"-1\" title=\"Caf\xC3\xA9&#x2f;x\" "
      "location=\"LK1:P0:7\" index=\"1\" />"
      "</toc><pageInfos>"
      "<pageInfo pageName=\"i\" pageNumber=\"1\" chapterName=\"\" chapterNumber=\"-1\" />"
      "<pageInfo pageName=\"ii\" pageNumber=\"2\" chapterName=\"One\" chapterNumber=\"1\" />"
      "</pageInfos></docExtras>";
  EXPECT_EQ(DocExtras_ToXml(toc, pages), expected);
  EXPECT_EQ(DocExtras_ToXml({}, {}),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><docExtras><toc></toc><pageInfos>"
            "</pageInfos></docExtras>");
}

TEST_F(DocExtrasTest, RoundTripsUnderAnyLocale) {
  std::vector<TocItem> toc = {
      TocItem(1, {0.1, 3000000000ull, 0x8000000000000001ull}, "A \f<b>&", "LK1:C0:0", 0)};
  std::vector<PageInfo> pages = {PageInfo("iv", 4, "A", 1)};
  std::string path = TMRVU_GetExtrasFilePath("9780000000001");
  // A locale with a decimal comma must not change what is written or read.
  const char* old = std::setlocale(LC_NUMERIC, nullptr);
  std::string saved = old ? old : "C";
  bool german = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
  ASSERT_TRUE(DocExtras_Write(path, toc, pages));
  std::vector<TocItem> readToc;
  std::vector<PageInfo> readPages;
  ASSERT_TRUE(TMRVU_DeserializeTocAndPageInfo(path, readToc, readPages));
  if (german) std::setlocale(LC_NUMERIC, saved.c_str());
  ASSERT_EQ(readToc.size(), 1u);
  EXPECT_EQ(readToc[0].position.p, 0.1);
  EXPECT_EQ(readToc[0].position.sp1, 3000000000ull);
  EXPECT_EQ(readToc[0].position.sp2, 0x8000000000000001ull);
  EXPECT_EQ(readToc[0].title, "A  <b>&");  // the form feed became a space
  EXPECT_EQ(readToc[0].location, "LK1:C0:0");
  ASSERT_EQ(readPages.size(), 1u);
  EXPECT_EQ(readPages[0].pageName, "iv");
  EXPECT_EQ(readPages[0].chapterNumber, 1);
}

TEST_F(DocExtrasTest, MissingEmptyOrBrokenFilesGiveNothing) {
  std::vector<TocItem> toc;
  std::vector<PageInfo> pages;
  std::string path = TMRVU_GetExtrasFilePath("9780000000002");
  EXPECT_FALSE(TMRVU_DeserializeTocAndPageInfo(path, toc, pages));
  ASSERT_TRUE(TMRVU_WriteStringToFile(path, ""));
  EXPECT_FALSE(TMRVU_DeserializeTocAndPageInfo(path, toc, pages));
  ASSERT_TRUE(TMRVU_WriteStringToFile(
      path, "<?xml version=\"1.0\"?><docExtras><toc><tocItem level=\"1\" title=\"x\" /></toc>"
            "<pageInfos><pageInfo pageName=\"a\""));
  EXPECT_FALSE(TMRVU_DeserializeTocAndPageInfo(path, toc, pages));
  EXPECT_TRUE(toc.empty());
  EXPECT_TRUE(pages.empty());
  ASSERT_EQ(client_.errors.size(), 1u);
  EXPECT_NE(client_.errors[0].find("parsing error: " + path + ":"), std::string::npos);
}

TEST_F(DocExtrasTest, PageRangeKeepsForeignMembers) {
  std::string existing = "{\"color\":\"red\",\"pageName\":\"old\",\"nested\":{\"a\":\"1\"}}";
  std::string text = PageRange_ToText({3.25, 7, 0xFFFFFFFFFFFFFFFFull}, {4.123456789, 9, 1}, "iv",
                                      "Chapter 2", existing);
  PositionKey start, end;
  std::string pageName, chapterName;
  PageRange_FromText(text, start, end, pageName, chapterName);
  EXPECT_EQ(start.p, 3.25);
  EXPECT_EQ(start.sp1, 7u);
  EXPECT_EQ(start.sp2, 0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(end.p, 4.123456789);  // no digits lost
  EXPECT_EQ(end.sp2, 1u);
  EXPECT_EQ(pageName, "iv");
  EXPECT_EQ(chapterName, "Chapter 2");
  EXPECT_NE(text.find("\"color\":\"red\""), std::string::npos);
  EXPECT_NE(text.find("\"nested\""), std::string::npos);
  EXPECT_TRUE(PageRange_StartFromText(text));
}

TEST_F(DocExtrasTest, PageRangeWithoutStart) {
  for (const char* text :
       {"{\"pageName\":\"x\"}", "{\"startPagePos\":{\"p\":\"-1\"}}", "", "nonsense"}) {
    PositionKey start{5, 5, 5}, end{5, 5, 5};
    std::string pageName = "old", chapterName = "old";
    PageRange_FromText(text, start, end, pageName, chapterName);
    EXPECT_EQ(start.p, -1.0) << text;
    EXPECT_EQ(start.sp1, 0u);
    EXPECT_EQ(end.p, -1.0);
    EXPECT_FALSE(PageRange_StartFromText(text)) << text;
  }
  std::string title, description;
  TitleDescription_FromText("{\"title\":\"T\",\"description\":\"D\"}", title, description);
  EXPECT_EQ(title, "T");
  EXPECT_EQ(description, "D");
  TitleDescription_FromText("{}", title, description);
  EXPECT_EQ(title, "");
}

}  // namespace
