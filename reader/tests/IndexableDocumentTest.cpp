#include <gtest/gtest.h>

#include <algorithm>

#include "indexfile/IndexFile.h"
#include "platform/AppDataLayout.h"
#include "reader/IndexableDocument.h"
#include "reader/tests/ReaderTestSupport.h"

namespace {

class IndexableDocumentTest : public reader_test::ReaderFixture {
 protected:
  void TearDown() override {
    TMRVU_SetAssetPathLookup(nullptr);
    reader_test::ReaderFixture::TearDown();
  }
};

TEST_F(IndexableDocumentTest, WritesTheIndexOfAGeneratedBook) {
  lumo::test::PdfSpec spec = reader_test::PdfBook(4, {0, 2});
  spec.pageLabels = {{0, "r", "", 1}};
  std::string pdf = home_.Write("i.pdf", lumo::test::MakePdf(spec));
  std::string epub = home_.File("i.epub");
  ASSERT_TRUE(lumo::test::WriteEpub(epub, reader_test::EpubBook(2, 30)));
  TMRVU_SetAssetPathLookup([&](const std::string& ean) {
    return ean == "9780000000005" ? pdf : ean == "9780000000006" ? epub : std::string();
  });
  TMRVU_DocumentBookOpener opener;
  EXPECT_FALSE(opener.Open("9780000000009"));  // no book file

  TmIndexer::RmsdkDocument writer(opener);
  std::string out = home_.File("i.idx");
  ASSERT_TRUE(writer.createIndex(out, "9780000000005"));
  auto blocks = TmIndexer::ReadIndexBlocks(out);
  ASSERT_TRUE(blocks && blocks->size() == 1);
  const TmIndexer::IndexBlockData& block = blocks->front();
  EXPECT_EQ(block.header.documentKind, 1);
  EXPECT_EQ(block.header.Identifier(), "9780000000005");
  auto words = TmIndexer::DecodeIndexWords(block, TmIndexer::kDefaultIndexScrambleText);
  auto details = TmIndexer::DecodeIndexDetails(block);
  ASSERT_TRUE(words && details);
  EXPECT_EQ(details->pageNames, (std::vector<std::string>{"i", "ii", "iii", "iv"}));
  EXPECT_EQ(details->chapterTitles, (std::vector<std::string>{"Chapter 1", "Chapter 2"}));
  // "begins" occurs once per page, at the place before it, in the chapter of its page.
  auto it = std::find_if(words->words.begin(), words->words.end(),
                         [](std::string_view w) { return w.rfind("begins", 0) == 0; });
  ASSERT_NE(it, words->words.end());
  size_t w = static_cast<size_t>(it - words->words.begin());
  ASSERT_EQ(words->OccurrenceCount(w), 4);
  for (int i = 0; i < 4; ++i) {
    int32_t n = words->Occurrences(w)[i];
    EXPECT_EQ(static_cast<int>(details->positions[n].p), i);
    EXPECT_EQ(details->chapters[n], i < 2 ? 0 : 1);
  }
  // The opener wrote the extras file on the way.
  EXPECT_FALSE(TMRVU_ReadFileToString(TMRVU_GetExtrasFilePath("9780000000005")).empty());

  std::string epubOut = home_.File("e.idx");
  ASSERT_TRUE(writer.createIndex(epubOut, "9780000000006"));
  auto epubBlocks = TmIndexer::ReadIndexBlocks(epubOut);
  ASSERT_TRUE(epubBlocks);
  EXPECT_EQ(epubBlocks->front().header.documentKind, 2);
}

}  // namespace
