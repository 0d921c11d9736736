/*
 * Generates small PDF and EPUB books, has the index writer turn them into index files, and reads
 * those back to check words, page names, chapters and spacing. Each test sets a lookup from EAN to
 * book path. The opener finds the book through it, and the writer works on what the opener opens.
 * In the decoded index, a word leads to its occurrence numbers, and an occurrence number is the
 * index into the parallel arrays of positions, chapters and space flags. The checks follow that
 * path.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "indexfile/IndexFile.h"
#include "platform/AppDataLayout.h"
#include "reader/IndexableDocument.h"
#include "reader/tests/ReaderTestSupport.h"

namespace {

class IndexableDocumentTest : public reader_test::ReaderFixture {
 protected:
  void TearDown() override {
    // The lookups capture the test's local path strings by reference. Those strings are gone by
    // now, so the lookup is cleared before the base teardown runs.
    TMRVU_SetAssetPathLookup(nullptr);
    reader_test::ReaderFixture::TearDown();
  }
};

TEST_F(IndexableDocumentTest, WritesTheIndexOfAGeneratedBook) {
  // Four pages with chapters starting at pages 0 and 2, so pages 0 and 1 belong to chapter 0 and
  // pages 2 and 3 to chapter 1.
  lumo::test::PdfSpec spec = reader_test::PdfBook(4, {0, 2});
  // Lower-case roman labels counted from 1 starting at page 0, which gives "i" to "iv".
  spec.pageLabels = {{0, "r", "", 1}};
  std::string pdf = home_.Write("i.pdf", lumo::test::MakePdf(spec));
  std::string epub = home_.File("i.epub");
  ASSERT_TRUE(lumo::test::WriteEpub(epub, reader_test::EpubBook(2, 30)));
  // An EAN outside the two known ones gets an empty path, which the opener reports as a failed
  // open.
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
  // The search matches a prefix, so the word is also found when more characters follow "begins".
  ASSERT_NE(it, words->words.end());
  size_t w = static_cast<size_t>(it - words->words.begin());
  ASSERT_EQ(words->OccurrenceCount(w), 4);
  for (int i = 0; i < 4; ++i) {
    // n numbers the occurrence within the whole book. Cutting the fraction off its position leaves
    // the zero-based page: the third occurrence (i = 2) lies on page 2 and so in chapter 1.
    int32_t n = words->Occurrences(w)[i];
    EXPECT_EQ(static_cast<int>(details->positions[n].p), i);
    EXPECT_EQ(details->chapters[n], i < 2 ? 0 : 1);
  }
  // The opener wrote the extras file on the way.
  EXPECT_FALSE(TMRVU_ReadFileToString(TMRVU_GetExtrasFilePath("9780000000005")).empty());

  std::string epubOut = home_.File("e.idx");
  // The same writer and opener serve a second book of the other format, so nothing of the PDF may
  // carry over into this index.
  ASSERT_TRUE(writer.createIndex(epubOut, "9780000000006"));
  auto epubBlocks = TmIndexer::ReadIndexBlocks(epubOut);
  ASSERT_TRUE(epubBlocks);
  EXPECT_EQ(epubBlocks->front().header.documentKind, 2);
}

// The index keeps where the book has white space between its units, so the book's own text can
// be put together again from its words; the words themselves carry no blank.
TEST_F(IndexableDocumentTest, KeepsTheBooksSpacingBesideItsWords) {
  // Dots, slashes, plus signs, an underscore and brackets stand here without blanks around them.
  // The space flags must tell where a blank belongs, as punctuation alone would not.
  const std::string line =
      "Run mkfs.ext4 -L persistence /dev/sdb1 in C++ with unique_lock (see launchpad.net).";
  lumo::test::PdfSpec pdfSpec;
  pdfSpec.pages.push_back({{line}, {}});
  std::string pdf = home_.Write("s.pdf", lumo::test::MakePdf(pdfSpec));
  lumo::test::EpubSpec epubSpec;
  epubSpec.chapters.push_back({"One", "<p>" + line + "</p><p>Next paragraph.</p>", ""});
  std::string epub = home_.File("s.epub");
  ASSERT_TRUE(lumo::test::WriteEpub(epub, epubSpec));
  TMRVU_SetAssetPathLookup([&](const std::string& ean) {
    return ean == "9780000000005" ? pdf : ean == "9780000000006" ? epub : std::string();
  });
  TMRVU_DocumentBookOpener opener;
  TmIndexer::RmsdkDocument writer(opener);
  for (const char* ean : {"9780000000005", "9780000000006"}) {
    SCOPED_TRACE(ean);
    std::string out = home_.File(std::string(ean) + ".idx");
    ASSERT_TRUE(writer.createIndex(out, ean));
    auto blocks = TmIndexer::ReadIndexBlocks(out);
    ASSERT_TRUE(blocks);
    auto words = TmIndexer::DecodeIndexWords(blocks->front(), TmIndexer::kDefaultIndexScrambleText);
    auto details = TmIndexer::DecodeIndexDetails(blocks->front());
    ASSERT_TRUE(words && details);
    // There is one flag for each occurrence, so both arrays can be read with the same number.
    ASSERT_EQ(details->spaceBefore.size(), details->positions.size());
    // Turns the lists around, from word to occurrences into occurrence to word. A word with
    // occurrences 3 and 9 fills units[3] and units[9], which puts the units back into reading
    // order.
    std::vector<std::string_view> units(details->positions.size());
    for (size_t w = 0; w < words->words.size(); ++w) {
      EXPECT_EQ(words->words[w].find(' '), std::string_view::npos) << words->words[w];
      for (int32_t k = 0; k < words->OccurrenceCount(w); ++k)
        units[static_cast<size_t>(words->Occurrences(w)[k])] = words->words[w];
    }
    std::string text;
    for (size_t o = 0; o < units.size(); ++o)
      text += (details->spaceBefore[o] ? " " : "") + std::string(units[o]);
    // A search rather than an equality, because the EPUB also holds a second paragraph.
    EXPECT_NE(text.find(line), std::string::npos) << text;
    // Nothing stands before the first unit, so the rebuilt text does not begin with a blank.
    EXPECT_EQ(details->spaceBefore[0], 0);
  }
}

// Sections of one chapter file, named by the contents with fragments: each word is in the index
// under the section it stands in, the words just before a heading under the section before.
TEST_F(IndexableDocumentTest, WordsOfAChapterFileKeepTheSectionTheyStandIn) {
  lumo::test::EpubSpec spec;
  spec.version = 2;
  const std::vector<std::string> sections = {"Alpha", "Beta", "Gamma", "Delta"};
  std::string body;
  for (size_t i = 0; i < sections.size(); ++i) {
    std::string name = sections[i];
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The marker words, such as "firstalpha" and "lastalpha", occur once each and sit at the edges
    // of a section. "lastalpha" comes right before the Beta heading, where a boundary set too
    // early would show.
    body += "<h2 id=\"" + name + "\">" + sections[i] + "</h2><p>first" + name + " " +
            lumo::test::Words(400, static_cast<int>(i)) + " last" + name + "</p>";
    // The target names the file of the single chapter added below, with the heading's id as its
    // fragment, for example "ch1.xhtml#beta".
    spec.extraNavPoints.push_back({sections[i], "ch1.xhtml#" + name});
  }
  spec.chapters = {{"Guide", body, ""}};
  std::string epub = home_.File("sections.epub");
  ASSERT_TRUE(lumo::test::WriteEpub(epub, spec));
  TMRVU_SetAssetPathLookup(
      [&](const std::string& ean) { return ean == "9780000000006" ? epub : std::string(); });
  TMRVU_DocumentBookOpener opener;
  TmIndexer::RmsdkDocument writer(opener);
  std::string out = home_.File("sections.idx");
  ASSERT_TRUE(writer.createIndex(out, "9780000000006"));
  auto blocks = TmIndexer::ReadIndexBlocks(out);
  ASSERT_TRUE(blocks && blocks->size() == 1);
  auto words = TmIndexer::DecodeIndexWords(blocks->front(), TmIndexer::kDefaultIndexScrambleText);
  auto details = TmIndexer::DecodeIndexDetails(blocks->front());
  ASSERT_TRUE(words && details);
  // The chapter's own title takes index 0, so the sections have the indexes 1 to 4.
  ASSERT_EQ(details->chapterTitles,
            (std::vector<std::string>{"Guide", "Alpha", "Beta", "Gamma", "Delta"}));
  // Answers the chapter index of a word that occurs exactly once. A missing or repeated word gives
  // -2, which equals no expected index and so fails the check.
  auto chapterOf = [&](const std::string& word) {
    auto it = std::find(words->words.begin(), words->words.end(), word);
    if (it == words->words.end() ||
        words->OccurrenceCount(static_cast<size_t>(it - words->words.begin())) != 1)
      return -2;
    return details->chapters[static_cast<size_t>(
        words->Occurrences(static_cast<size_t>(it - words->words.begin()))[0])];
  };
  for (int i = 0; i < static_cast<int>(sections.size()); ++i) {
    std::string name = details->chapterTitles[static_cast<size_t>(i + 1)];
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(chapterOf("first" + name), i + 1) << name;
    EXPECT_EQ(chapterOf("last" + name), i + 1) << name;
  }
}

}  // namespace
