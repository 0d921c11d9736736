/*
 * Runs the index writer over a small book held in memory and reads the written file back to check
 * it. The fixture builds a ten-unit book, the fakes hand it to RmsdkDocument through the opener,
 * book and iterator interfaces, and Decode turns the file into plain vectors to compare. The fakes
 * refer to the FakeBook inside the fixture's opener instead of copying it, so a test can edit that
 * book before or between createIndex calls. Two tests at the end check chapter lookup and position
 * ordering without a file.
 */
#include "indexfile/IndexWriter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "platform/PlatformProvider.h"
#include "testsupport/TempDir.h"

namespace TmIndexer {
namespace {

struct Unit {
  std::string text;
  IndexPosition at;
};

struct FakeBook {
  std::vector<Unit> units;
  std::vector<IndexTocEntry> toc;
  std::vector<std::string> pages;
  bool pdf = false;
  bool hasStart = true;
  std::function<void(size_t)> onUnit;  // runs before unit i is handed out
};

class FakeIterator : public IndexUnitIterator {
 public:
  explicit FakeIterator(const FakeBook& b) : book_(b) {}
  IndexPosition Position() override {
    // Once the units run out, the position becomes 99.0, which lies past every unit and chapter
    // the fixture sets up.
    return next_ < book_.units.size() ? book_.units[next_].at : IndexPosition{99.0, 0, 0};
  }
  std::string NextUnit() override {
    // Past the end this gives an empty string and leaves next_ alone, so further calls give the
    // same answer.
    if (next_ >= book_.units.size()) return {};
    if (book_.onUnit) book_.onUnit(next_);
    return book_.units[next_++].text;
  }

 private:
  // Not owned: the opener holding the book must outlive this iterator.
  const FakeBook& book_;
  size_t next_ = 0;
};

class FakeIndexable : public IndexableBook {
 public:
  explicit FakeIndexable(const FakeBook& b) : book_(b) {}
  bool IsPdf() const override { return book_.pdf; }
  std::vector<IndexTocEntry> TableOfContents() override { return book_.toc; }
  std::vector<std::string> PageNames() override { return book_.pages; }
  std::unique_ptr<IndexUnitIterator> Units() override {
    // Null stands for a book that opens but has no start position.
    if (!book_.hasStart) return nullptr;
    return std::make_unique<FakeIterator>(book_);
  }

 private:
  const FakeBook& book_;
};

class FakeOpener : public IndexBookOpener {
 public:
  FakeBook book;
  bool opens = true;
  std::unique_ptr<IndexableBook> Open(const std::string&) override {
    return opens ? std::make_unique<FakeIndexable>(book) : nullptr;
  }
};

class StatusRecorder : public PlatformProviderStub {
 public:
  std::vector<std::pair<int, std::string>> statuses;
  void ReportIndexerStatus(int status, const std::string& ean) override {
    statuses.emplace_back(status, ean);
  }
};

class IndexWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TMRVP_SetPlatformProvider(&provider);
    const char* words[] = {"Call", "me", "Ishmael", ".", "Some", "years", "ago", "call", "me", "."};
    // Units sit 0.3 apart, so unit 5 lands on 1.5, where the second chapter starts, and units 0 to
    // 4 fall in the first.
    for (int i = 0; i < 10; ++i) opener.book.units.push_back({words[i], {i * 0.3, i, 0}});
    opener.book.pages = {"i", "ii", "", "iv"};
    opener.book.toc = {{"Loomings", {0.0, 0, 0}}, {"Later", {1.5, 0, 0}}};
  }
  // Unsets the provider before the fixture that owns it is destroyed, so no pointer to it stays
  // behind.
  void TearDown() override { TMRVP_SetPlatformProvider(nullptr); }

  // Reads the first block back, or gives nullopt if the blocks, words or details can't be read.
  // Each word's occurrences are copied from the range that starts at Occurrences(w) and holds
  // OccurrenceCount(w) entries.
  std::optional<IndexBlockContent> Decode(const std::string& path) {
    auto blocks = ReadIndexBlocks(path);
    if (!blocks) return std::nullopt;
    auto words = DecodeIndexWords((*blocks)[0], kDefaultIndexScrambleText);
    auto details = DecodeIndexDetails((*blocks)[0]);
    if (!words || !details) return std::nullopt;
    IndexBlockContent c;
    for (size_t w = 0; w < words->words.size(); ++w) {
      c.words.emplace_back(words->words[w]);
      c.occurrences.emplace_back(words->Occurrences(w),
                                 words->Occurrences(w) + words->OccurrenceCount(w));
    }
    c.positions = details->positions;
    c.pageNames = details->pageNames;
    c.chapterTitles = details->chapterTitles;
    c.chapters = details->chapters;
    c.documentKind = (*blocks)[0].header.documentKind;
    c.identifier = (*blocks)[0].header.Identifier();
    return c;
  }

  lumo::test::TempDir dir;
  StatusRecorder provider;
  FakeOpener opener;
};

TEST_F(IndexWriterTest, WritesEveryUnitWithItsPositionChapterAndPage) {
  RmsdkDocument doc(opener);
  std::string path = dir.File("9781-11.tmx");
  ASSERT_TRUE(doc.createIndex(path, "9781"));
  EXPECT_EQ(provider.statuses, (std::vector<std::pair<int, std::string>>{{3, "9781"}}));
  auto c = Decode(path);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->identifier, "9781");
  EXPECT_EQ(c->documentKind, 2);
  // Stored as the kit gave them: case and punctuation kept, one list per spelling.
  EXPECT_EQ(c->words, (std::vector<std::string>{".", "Call", "Ishmael", "Some", "ago", "call", "me",
                                                "years"}));
  // Words come back in byte order: the full stop, then capitals, then lower case. Entry 0 is
  // therefore ".", found at units 3 and 9, and entry 6 is "me", found at units 1 and 8.
  EXPECT_EQ(c->occurrences[0], (std::vector<int32_t>{3, 9}));
  EXPECT_EQ(c->occurrences[6], (std::vector<int32_t>{1, 8}));
  ASSERT_EQ(c->positions.size(), 10u);
  // Computed with the same multiplication as in SetUp, so the doubles match exactly.
  EXPECT_EQ(c->positions[7], (IndexPosition{7 * 0.3, 7, 0}));
  EXPECT_EQ(c->chapterTitles, (std::vector<std::string>{"Loomings", "Later"}));
  EXPECT_EQ(c->chapters, (std::vector<int32_t>{0, 0, 0, 0, 0, 1, 1, 1, 1, 1}));
  EXPECT_EQ(c->pageNames, opener.book.pages);

  // The same book again gives the same bytes.
  ASSERT_TRUE(doc.createIndex(dir.File("again.tmx"), "9781"));
  EXPECT_EQ(lumo::test::TempDir::Read(path), lumo::test::TempDir::Read(dir.File("again.tmx")));
}

TEST_F(IndexWriterTest, ABookWithoutUnitsGivesAnEmptyIndex) {
  opener.book.units.clear();
  opener.book.toc.clear();
  opener.book.pdf = true;
  RmsdkDocument doc(opener);
  ASSERT_TRUE(doc.createIndex(dir.File("e.tmx"), "1"));
  auto blocks = ReadIndexBlocks(dir.File("e.tmx"));
  ASSERT_TRUE(blocks);
  const auto& h = (*blocks)[0].header;
  EXPECT_EQ(h.wordCount, 0);
  EXPECT_EQ(h.occurrenceCount, 0);
  // Occurrences are unit indexes, so an empty index uses -1, as 0 would name the first unit.
  EXPECT_EQ(h.lastOccurrence, -1);
  EXPECT_EQ(h.documentKind, 1);
  EXPECT_EQ(h.chapterTitleCount, 0);
}

// An empty path, a path without a slash, a missing folder and a book that won't open each fail
// without a status report. The missing folder isn't created, and the failed open leaves no file.
TEST_F(IndexWriterTest, RefusesWithoutABookOrAnOutputFolder) {
  RmsdkDocument doc(opener);
  EXPECT_FALSE(doc.createIndex("", "1"));
  EXPECT_FALSE(doc.createIndex("noslash.tmx", "1"));
  EXPECT_FALSE(doc.createIndex(dir.File("missing/x.tmx"), "1"));
  opener.opens = false;
  EXPECT_FALSE(doc.createIndex(dir.File("x.tmx"), "1"));
  EXPECT_TRUE(provider.statuses.empty());
  EXPECT_FALSE(std::filesystem::exists(dir.File("x.tmx")));
  EXPECT_FALSE(std::filesystem::exists(dir.File("missing")));
}

TEST_F(IndexWriterTest, ShutdownDuringGatheringLeavesAnEmptyFileAndFails) {
  opener.book.onUnit = [](size_t i) {
    // Raises the flag while unit 4 of ten is being fetched, so the abort comes midway through
    // gathering.
    if (i == 4) WriterState().abort = 1;
  };
  RmsdkDocument doc(opener);
  std::string path = dir.File("a.tmx");
  EXPECT_FALSE(doc.createIndex(path, "1"));
  ASSERT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
  // The next book starts with a cleared flag.
  opener.book.onUnit = nullptr;
  EXPECT_TRUE(doc.createIndex(path, "1"));
}

TEST_F(IndexWriterTest, WithoutAStartPositionNothingIsWritten) {
  opener.book.hasStart = false;
  RmsdkDocument doc(opener);
  // Unlike a book that fails to open, this one gets as far as creating the output file, which
  // stays empty.
  EXPECT_FALSE(doc.createIndex(dir.File("s.tmx"), "1"));
  EXPECT_EQ(std::filesystem::file_size(dir.File("s.tmx")), 0u);
}

TEST_F(IndexWriterTest, AFullDiskFails) {
  // On Linux each write to this device fails for lack of space; systems without it skip the test.
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  RmsdkDocument doc(opener);
  EXPECT_FALSE(doc.createIndex("/dev/full", "1"));
}

TEST(ChapterWalker, TheLastEntryInTableOrderNotAfterThePosition) {
  // Out of order on purpose; 2.005 counts as the start of page 2.
  std::vector<IndexTocEntry> toc = {{"A", {0.5, 0, 0}}, {"C", {3.0, 0, 0}}, {"B", {2.005, 9, 9}}};
  ChapterWalker walker(toc);
  struct {
    IndexPosition at;
    int32_t chapter;
  } cases[] = {{{0.1, 0, 0}, -1}, {{0.5, 0, 0}, 0}, {{1.9, 0, 0}, 0}, {{2.0, 0, 0}, 2},
               {{2.9, 0, 0}, 2},  {{3.0, 0, 0}, 2}, {{3.5, 0, 0}, 2}};
  // At 3.0 both entry 1 (3.0) and entry 2 (2.005) have started, and the later place in the table
  // wins, giving 2. At 0.1 nothing has started, giving -1.
  for (const auto& c : cases) EXPECT_EQ(walker.ChapterOf(c.at), c.chapter) << c.at.p;
}

TEST(ComparePositions, SubPositionsCompareUnsigned) {
  // Read as unsigned, -1 is the largest value, so 5 sorts before it.
  EXPECT_LT(ComparePositions({1.0, 5, 0}, {1.0, -1, 0}), 0);
  EXPECT_GT(ComparePositions({1.0, 0, -1}, {1.0, 0, 2}), 0);
  EXPECT_EQ(ComparePositions({1.0, 3, 4}, {1.0, 3, 4}), 0);
  // The first field decides before the others are looked at: 0.9 sorts before 1.0 despite its
  // larger sub-positions.
  EXPECT_LT(ComparePositions({0.9, 9, 9}, {1.0, 0, 0}), 0);
}

}  // namespace
}  // namespace TmIndexer
