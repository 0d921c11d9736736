/*
 * Tests the search over index files from end to end: small made-up books are written to a
 * temporary directory as real index files, searched, and the resulting sets compared with values
 * worked out from the books' own words. A search fills a set with packed hits; MakeEntries turns a
 * range of them into excerpts later, either from what the set kept or by reading the index again.
 * The index cache is shared by the whole process, so tests clear it wherever its state could
 * decide the outcome. Hits lie 15 or more words apart, and an excerpt reaches up to 15 words to
 * either side, which is where most of the expected word numbers come from.
 */
#include "search/SearchIndex.h"

#include <gtest/gtest.h>

#include <bit>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <random>

#include "indexfile/IndexWriter.h"
#include "search/StemWord.h"
#include "search/SearchIndexParts.h"
#include "search/SearchResultOrder.h"
#include "search/StopWords.h"
#include "testsupport/TempDir.h"

namespace SearchIndex {
namespace {

// Words and punctuation marks as separate units, as the kit's iterator gives them.
std::vector<std::string> Units(const std::string& text) {
  std::vector<std::string> units;
  std::string word;
  for (char c : text) {
    // Bytes with the top bit set count as letters, which keeps a UTF-8 word in one piece but also
    // joins a dash or curly quote to it. Tests that need such marks as units of their own list the
    // units by hand.
    if (std::isalnum(static_cast<unsigned char>(c)) || (c & 0x80)) {
      word += c;
      continue;
    }
    // A mark ends the word before it, so "don't" becomes the three units don, ' and t.
    if (!word.empty()) units.push_back(word), word.clear();
    // Blanks are dropped, so an excerpt has to work out its own spacing from the units.
    if (c != ' ') units.push_back(std::string(1, c));
  }
  if (!word.empty()) units.push_back(word);
  return units;
}

// Describes a book to be written by WriteBook. The index of a unit in units is its word number,
// which the tests use throughout.
struct Book {
  std::vector<std::string> units;
  int wordsPerPage = 10;
  std::vector<std::string> pageNames;  // default: none named
  std::vector<TmIndexer::IndexTocEntry> toc;
  std::function<IndexPosition(size_t)> position;  // default: page i / wordsPerPage, sp1 = i
};

// Builds the index of a book and writes it as "<ean>-11.tmx", replacing a file of that name. A
// failed write is recorded as a test failure, but the path is still returned. The stream closes on
// return, so callers read a complete file.
std::string WriteBook(const lumo::test::TempDir& dir, const std::string& ean, const Book& book) {
  TmIndexer::IndexBuilder builder;
  TmIndexer::ChapterWalker chapters(book.toc);
  for (size_t i = 0; i < book.units.size(); ++i) {
    // This is a whole-number division. With ten words to a page, word 45 lies on page index 4 and
    // gets p = 4.05 and sp1 = 45.
    double page = static_cast<double>(i / book.wordsPerPage);
    IndexPosition at{page + 0.01 * static_cast<double>(i % book.wordsPerPage),
                     static_cast<int64_t>(i), 0};
    if (book.position) at = book.position(i);
    builder.Add(book.units[i], at, chapters.ChapterOf(at));
  }
  // Rounded up so that a last, partly filled page counts: 46 words at ten a page make 5 pages.
  size_t pages = (book.units.size() + book.wordsPerPage - 1) / book.wordsPerPage;
  std::vector<std::string> names = book.pageNames;
  // Pages without a given name get an empty one, which makes the search show the page number
  // instead.
  names.resize(pages);
  std::vector<std::string> titles;
  for (const auto& t : book.toc) titles.push_back(t.title);
  auto content = builder.Finish(2, ean, names, titles);
  std::string path = dir.File(ean + "-11.tmx");
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  EXPECT_TRUE(TmIndexer::WriteIndexBlock(out, content, TmIndexer::kDefaultIndexScrambleText));
  return path;
}

// Encodes each UTF-16 unit by itself in one to three bytes, enough for the characters used here:
// U+2014 becomes E2 80 94.
std::string Utf8(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) {
    if (c < 0x80)
      out += static_cast<char>(c);
    else if (c < 0x800)
      out += static_cast<char>(0xC0 | (c >> 6)), out += static_cast<char>(0x80 | (c & 0x3F));
    else
      out += static_cast<char>(0xE0 | (c >> 12)),
          out += static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
          out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// The highlighted texts of an entry.
std::vector<std::string> Highlighted(const SearchResultEntry& e) {
  std::vector<std::string> out;
  for (const auto& h : e.highlights)
    out.push_back(Utf8(e.excerpt.substr(h.start, h.end - h.start)));
  return out;
}

// Every entry of a set in the page's form.
std::vector<SearchResultEntry> All(const SearchResultSet& set) {
  return MakeEntries(set, 0, set.entries.size());
}

// A search's set with all its entries made.
struct Found {
  // The set must stay beside its entries, as the tests also look at what it holds itself.
  SearchResultSet set;
  std::vector<SearchResultEntry> entries;
  int32_t requiredTerms = 0;
};

// Gives each test an empty index cache and a temporary directory of its own.
class SearchIndexTest : public ::testing::Test {
 protected:
  // The cache outlives a single test, so without this the number of kept indexes would depend on
  // which tests ran before.
  void SetUp() override { ClearIndexCache(); }

  // Writes the book, searches it and makes all entries at once. The file name is the same on every
  // call, so a second call in one test overwrites the first book and must be answered from the new
  // file.
  Found Search(const Book& book, std::vector<std::string> terms, bool phrase) {
    std::string path = WriteBook(dir, "9780000000002", book);
    Found found;
    EXPECT_TRUE(SearchProduct({"9780000000002", path, nullptr}, terms, phrase, found.set));
    found.entries = All(found.set);
    found.requiredTerms = found.set.requiredTerms;
    return found;
  }

  lumo::test::TempDir dir;
};

// Gives n words w0, w1 and so on, none of which is a search term in the tests that use them as
// padding. The blank at the end lets the caller append the next word directly.
std::string Filler(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "w" + std::to_string(i) + " ";
  return s;
}

TEST_F(SearchIndexTest, CaseFormsAndStemsOfATerm) {
  // The words fall at 0, 1 and 2, then "run" at 43 and "RuNNing" at 84. The gaps of forty words
  // keep the stem's hit from merging with the first three.
  Book book{Units("Running RUNNING running " + Filler(40) + "run " + Filler(40) + "RuNNing")};
  auto set = Search(book, {"Running"}, false);
  EXPECT_EQ(set.requiredTerms, 1);
  // The three spellings merge into one entry; the stem's entry weighs less; the inner capital is missed.
  ASSERT_EQ(set.entries.size(), 2u);
  EXPECT_EQ(Highlighted(set.entries[0]),
            (std::vector<std::string>{"Running", "RUNNING", "running"}));
  EXPECT_DOUBLE_EQ(set.entries[0].termHits.at(0).weight, 1.0);
  EXPECT_EQ(Highlighted(set.entries[1]), (std::vector<std::string>{"run"}));
  EXPECT_DOUBLE_EQ(set.entries[1].termHits.at(0).weight, 0.9);
  // The uid numbers the entries in text order from 0; later tests use it to recognise an entry
  // after sorting.
  EXPECT_EQ(set.entries[0].uid, 0);
  EXPECT_EQ(set.entries[1].uid, 1);
}

TEST_F(SearchIndexTest, StopWords) {
  // "the" stands at word 0 and "The" at word 42, too far apart to merge, so a search for the stop
  // word by itself gives two entries.
  Book book{Units("the whale " + Filler(40) + "The end")};
  auto alone = Search(book, {"the"}, false);
  EXPECT_EQ(alone.requiredTerms, 1);
  EXPECT_EQ(alone.entries.size(), 2u);

  // Beside another word the stop word is dropped and no longer required. The remaining term keeps
  // its number from the query, so "whale" stays term 1 and is not renumbered to 0.
  auto mixed = Search(book, {"THE", "whale"}, false);
  EXPECT_EQ(mixed.requiredTerms, 1);
  ASSERT_EQ(mixed.entries.size(), 1u);
  EXPECT_EQ(Highlighted(mixed.entries[0]), (std::vector<std::string>{"whale"}));
  EXPECT_EQ(mixed.entries[0].termHits.count(1), 1u);  // the term number of "whale"
}

TEST_F(SearchIndexTest, NearbyHitsMergeAndFarOnesDoNot) {
  // The four hits fall on words 20, 30, 61 and 76.
  Book book{Units(Filler(20) + "whale " + Filler(9) + "whale " + Filler(30) + "whale " +
                  Filler(14) + "whale " + Filler(20))};
  auto set = Search(book, {"whale"}, false);
  // 10 apart merge (both highlighted); 15 apart stay two entries.
  ASSERT_EQ(set.entries.size(), 3u);
  EXPECT_EQ(Highlighted(set.entries[0]).size(), 2u);
  EXPECT_EQ(set.entries[0].firstHighlighted, 20);
  EXPECT_EQ(set.entries[1].firstHighlighted, 61);
  // The last entry belongs to word 76, and its excerpt runs from 61 to 91. The book ends at word
  // 96, so the end is not cut short.
  EXPECT_EQ(set.entries[2].excerptEnd, 76 + 15);
  // Its excerpt reaches back to the previous hit, which is highlighted there too.
  EXPECT_EQ(set.entries[2].firstHighlighted, 61);
}

TEST_F(SearchIndexTest, ExcerptBoundsAndPageNames) {
  // "whale" stands at words 3 and 45 of 46. The first excerpt is cut at the start of the book and
  // the second at its end.
  Book book{Units("w0 w1 w2 whale " + Filler(40) + "end whale")};
  book.pageNames = {"i"};
  // The second chapter starts exactly at page index 4, where word 45 lies at p = 4.05.
  book.toc = {{"Start", {0.0, 0, 0}}, {"Close", {4.0, 0, 0}}};
  auto set = Search(book, {"whale"}, false);
  ASSERT_EQ(set.entries.size(), 2u);
  const auto& first = set.entries[0];
  // The hit at word 3 plus 15 gives 18; going back 15 stops at word 0.
  EXPECT_EQ(first.excerptEnd, 18);  // words 0 .. 18
  EXPECT_EQ(first.wordOffsets.size(), 19u);
  EXPECT_EQ(Utf8(first.excerpt).substr(0, 15), "w0 w1 w2 whale ");
  EXPECT_EQ(first.pageName, "i");
  EXPECT_EQ(first.chapterName, "Start");
  EXPECT_EQ(first.excerptStart, (IndexPosition{0.0, 0, 0}));
  const auto& last = set.entries[1];
  const int n = static_cast<int>(book.units.size());
  EXPECT_EQ(last.excerptEnd, n - 1);
  EXPECT_EQ(Utf8(last.lastWord), "whale");
  // Page index 4 has no name: its number is shown.
  EXPECT_EQ(static_cast<int>(last.hitPosition.p), 4);
  EXPECT_EQ(last.pageName, "5");
  EXPECT_EQ(last.chapterName, "Close");
  // Word positions lean towards the next word; the last word has none to lean to.
  EXPECT_DOUBLE_EQ(first.wordPositions[0].p, 0.25 * 0.01);
  // Each part is cut to a whole number before adding, 0 + 1. Cutting the sum 2.25 instead would
  // give 2.
  EXPECT_EQ(first.wordPositions[2].sp1, 1);  // trunc(0.25*3) + trunc(0.75*2)
  EXPECT_EQ(last.wordPositions.back(), (IndexPosition{4.0 + 0.01 * 5, n - 1, 0}));
}

TEST_F(SearchIndexTest, Phrases) {
  // The full phrase starts at words 0 and 9. "CALL me" at word 42 is followed by "now", so it must
  // not count.
  Book book{
      Units("Call me Ishmael . " + Filler(5) + "call ME ishmael " + Filler(30) + "CALL me now")};
  auto set = Search(book, {"call", "me", "ishmael"}, true);
  EXPECT_EQ(set.requiredTerms, 3);
  // Later words ignore case; the first is matched through its case forms. The two phrases
  // 9 words apart merge; only the first is highlighted, as one span ending at its last word.
  ASSERT_EQ(set.entries.size(), 1u);
  EXPECT_EQ(Highlighted(set.entries[0]), (std::vector<std::string>{"Call me Ishmael"}));
  // A phrase is recorded as one term hit, under number 0, that lists all of its words.
  EXPECT_EQ(set.entries[0].termHits.at(0).words, (std::vector<uint32_t>{0, 1, 2}));

  // An empty word matches no unit, so the whole phrase finds nothing; it is not skipped over.
  EXPECT_TRUE(Search(book, {"call", "", "ishmael"}, true).entries.empty());
  // Punctuation marks are units like words and can be part of a phrase. "me ishmael ." fits words
  // 1 to 3, while the second "ishmael" is followed by filler.
  EXPECT_TRUE(Search(book, {"me", "ishmael", "."}, true).entries.size() == 1u);
  auto single = Search(book, {"now"}, true);
  ASSERT_EQ(single.entries.size(), 1u);
  EXPECT_EQ(Highlighted(single.entries[0]), (std::vector<std::string>{"now"}));
}

TEST_F(SearchIndexTest, BlanksBetweenExcerptWords) {
  // Each case lists the units and the text they should be joined into. An apostrophe closes up
  // with a following s or t but not with x, and hyphens, dashes and slashes join both neighbours.
  // The literals are broken before "dash" because a hex escape would otherwise take in the letters
  // d and a as further digits.
  struct {
    const char* units;  // separated by '|'
    const char* excerpt;
  } cases[] = {
      {"whale|,|he|said|.", "whale, he said."},
      {"don|'|t|whale", "don't whale"},
      {"whale|'|s|tail", "whale's tail"},
      {"whale|'|x", "whale' x"},
      {"(|whale|)|[|a|]", "(whale) [a]"},
      // clang-format off
      {"whale|-|like|\xE2\x80\x94|dash", "whale-like\xE2\x80\x94" "dash"},
      {"a|/|whale|\\|b", "a/whale\\b"},
      {"\xE2\x80\x9C|whale|\xE2\x80\x9D|x", "\xE2\x80\x9C whale\xE2\x80\x9D" "x"},
      // clang-format on
  };
  for (const auto& c : cases) {
    Book book;
    std::string units = c.units;
    for (size_t at = 0;;) {
      size_t bar = units.find('|', at);
      // When no bar is left, bar is npos and the length becomes huge; substr limits it to the rest
      // of the string, which is the last unit.
      book.units.push_back(units.substr(at, bar - at));
      if (bar == std::string::npos) break;
      at = bar + 1;
    }
    // Every case writes to the same path, so nothing read for the case before may answer for this
    // one.
    ClearIndexCache();
    auto set = Search(book, {"whale"}, false);
    ASSERT_EQ(set.entries.size(), 1u) << c.units;
    EXPECT_EQ(Utf8(set.entries[0].excerpt), c.excerpt) << c.units;
  }
}

TEST_F(SearchIndexTest, OverlongWordsAreLeftOutOfTheExcerpt) {
  // Eighty letters are too many for an excerpt word. The word leaves no gap in the text and no
  // place in wordPositions: three units give two positions.
  std::string longWord(80, 'x');
  Book book{Units("whale " + longWord + " tail")};
  auto set = Search(book, {"whale"}, false);
  ASSERT_EQ(set.entries.size(), 1u);
  EXPECT_EQ(Utf8(set.entries[0].excerpt), "whale tail");
  EXPECT_EQ(set.entries[0].wordPositions.size(), 2u);
  // The long word cannot be found as a search term either.
  EXPECT_TRUE(Search(book, {longWord}, false).entries.empty());
}

TEST_F(SearchIndexTest, ProductsMissingDamagedRepeatedAndAborted) {
  Book a{Units("whale one")}, b{Units("whale two whale")};
  std::string pa = WriteBook(dir, "A", a);
  std::string pb = WriteBook(dir, "B", b);
  std::string damaged = dir.File("D-11.tmx");
  {
    std::string bytes = lumo::test::TempDir::Read(pb);
    // One changed bit is enough for the whole file to be refused.
    bytes[40] ^= 1;
    dir.Write("D-11.tmx", bytes);
  }
  ResultsMap results;
  // The search as a whole succeeds although one file is missing and one damaged; those products
  // simply have no key in the results. "X" is named twice with different files and gets one set.
  ASSERT_TRUE(SearchProducts(
      results, {{"X", pa}, {"M", dir.File("missing.tmx")}, {"D", damaged}, {"X", pb}, {"E", pa}},
      nullptr, {"whale"}, false));
  EXPECT_EQ(results.size(), 2u);
  ASSERT_TRUE(results.count("X"));
  EXPECT_EQ(All(*results["X"])[0].ean, "X");
  EXPECT_EQ(Utf8(All(*results["X"])[0].excerpt), "whale two whale");  // the later pair's set
  EXPECT_TRUE(results.count("E"));

  // The flag is already raised before the search starts, so it returns false and leaves no partial
  // results.
  AbortFlag abort{1};
  ResultsMap none;
  EXPECT_FALSE(SearchProducts(none, {{"A", pa}}, &abort, {"whale"}, false));
  EXPECT_TRUE(none.empty());
}

TEST_F(SearchIndexTest, ARewrittenIndexIsReadAgain) {
  std::string path = WriteBook(dir, "R", Book{Units("whale")});
  SearchResultSet first;
  SearchProduct({"R", path, nullptr}, {"whale"}, false, first);
  EXPECT_EQ(first.entries.size(), 1u);
  // The new book takes over the same path without the cache being cleared, so the search itself
  // must notice that the file is another one.
  std::filesystem::remove(path);
  WriteBook(dir, "R", Book{Units("shark and more words here")});
  SearchResultSet second;
  SearchProduct({"R", path, nullptr}, {"whale"}, false, second);
  EXPECT_TRUE(second.entries.empty());
}

TEST_F(SearchIndexTest, ManyBooksInParallelGiveTheSameAsOneByOne) {
  std::vector<std::pair<std::string, std::string>> products;
  for (int i = 0; i < 40; ++i) {
    // The hit lies at word i, so each book has a different excerpt. Books whose number divides by
    // 3 lack the word: 14 of the 40, which leaves 26 with a result.
    std::string text = Filler(i) + (i % 3 ? "whale " : "") + Filler(50);
    products.emplace_back("E" + std::to_string(i),
                          WriteBook(dir, "E" + std::to_string(i), Book{Units(text)}));
  }
  ResultsMap all;
  ASSERT_TRUE(SearchProducts(all, products, nullptr, {"whale"}, false));
  EXPECT_EQ(all.size(), 26u);
  for (const auto& [ean, path] : products) {
    SearchResultSet one;
    SearchProduct({ean, path, nullptr}, {"whale"}, false, one);
    // A book without hits has no key in the map at all, rather than an empty set.
    ASSERT_EQ(all.count(ean), one.entries.empty() ? 0u : 1u) << ean;
    if (!one.entries.empty()) {
      EXPECT_EQ(All(*all[ean])[0].excerpt, All(one)[0].excerpt);
    }
  }
}

// Units numbered w0, w1, … with the term at every 20th place from 10 on.
Book Numbered(size_t count, const std::string& term) {
  Book book;
  // Twenty words between hits are enough to keep them apart, and an excerpt of 15 words to each
  // side never reaches the next one. Entry k in text order therefore belongs to word 20 * k + 10
  // and has one highlight.
  for (size_t i = 0; i < count; ++i)
    book.units.push_back(i % 20 == 10 ? term : "w" + std::to_string(i));
  return book;
}

// Builds the expected excerpt for a hit that starts at word middle. It joins units with single
// blanks, so it suits books without punctuation.
std::string ExcerptAround(const Book& book, size_t middle) {
  std::string text;
  // The test against 15 keeps the unsigned subtraction from wrapping: a hit at word 10 gives words
  // 0 to 25.
  size_t a = middle < 15 ? 0 : middle - 15, b = std::min(middle + 15, book.units.size() - 1);
  for (size_t w = a; w <= b; ++w) text += (w == a ? "" : " ") + book.units[w];
  return text;
}

// Compares what must not change when an entry is made again. Highlights and term hits are compared
// by number only and the score not at all, as scores are set after the search; tests that need
// them check them separately.
bool SameEntry(const SearchResultEntry& a, const SearchResultEntry& b) {
  return a.ean == b.ean && a.excerpt == b.excerpt && a.lastWord == b.lastWord &&
         a.excerptEnd == b.excerptEnd && a.firstHighlighted == b.firstHighlighted &&
         a.excerptStart == b.excerptStart && a.hitPosition == b.hitPosition &&
         a.pageName == b.pageName && a.chapterName == b.chapterName && a.uid == b.uid &&
         a.wordPositions == b.wordPositions && a.wordOffsets == b.wordOffsets &&
         a.highlights.size() == b.highlights.size() && a.termHits.size() == b.termHits.size();
}

TEST_F(SearchIndexTest, ExcerptsAreMadeWhenAskedForAndLaterPagesComeOutTheSame) {
  // 2400 words with a hit in every twenty give 120 entries.
  Book book = Numbered(2400, "whale");
  std::string path = WriteBook(dir, "P", book);
  SearchResultSet set;
  ASSERT_TRUE(SearchProduct({"P", path, nullptr}, {"whale"}, false, set));
  ASSERT_EQ(set.entries.size(), 120u);
  // Made while the index file is unchanged, as the reference for all pages made below.
  const auto everything = All(set);

  // The first page, then a later one after the cache has let the index go: read again.
  auto first = MakeEntries(set, 0, 50);
  ClearIndexCache();
  auto later = MakeEntries(set, 100, 50);
  ASSERT_EQ(first.size(), 50u);
  ASSERT_EQ(later.size(), 20u);  // fewer at the end
  // A start right at the end gives an empty page and is no error.
  EXPECT_TRUE(MakeEntries(set, 120, 5).empty());
  for (size_t k : {size_t{0}, size_t{49}}) {
    EXPECT_EQ(Utf8(first[k].excerpt), ExcerptAround(book, 20 * k + 10)) << k;
    EXPECT_TRUE(SameEntry(first[k], everything[k])) << k;
  }
  for (size_t k = 0; k < later.size(); ++k) {
    EXPECT_EQ(Utf8(later[k].excerpt), ExcerptAround(book, 20 * (100 + k) + 10)) << k;
    EXPECT_EQ(Highlighted(later[k]), std::vector<std::string>{"whale"}) << k;
    EXPECT_TRUE(SameEntry(later[k], everything[100 + k])) << k;
  }
  // The uid counts through the whole set, not from the start of the page asked for.
  EXPECT_EQ(later[0].uid, 100);

  // A rewritten index no longer holds these hits: no excerpt rather than a wrong one.
  std::filesystem::remove(path);
  WriteBook(dir, "P", Numbered(3000, "shark"));
  ClearIndexCache();
  // Entry 3 belongs to word 70. Its position comes from the set itself and survives the new file;
  // the excerpt needs the index and does not.
  auto stale = MakeEntries(set, 3, 1);
  ASSERT_EQ(stale.size(), 1u);
  EXPECT_TRUE(stale[0].excerpt.empty());
  EXPECT_TRUE(stale[0].highlights.empty());
  EXPECT_EQ(stale[0].hitPosition, everything[3].hitPosition);
  // With no name to be read from the index, the page shows as its index plus one: page index 7
  // gives "8".
  EXPECT_EQ(stale[0].pageName, std::to_string(static_cast<int>(everything[3].hitPosition.p) + 1));
}

TEST_F(SearchIndexTest, EntriesKeepTextOrderUntilASortAsksForAnother) {
  // Thirty hits, at words 10, 30, … 590; in the second book the first half of the text comes
  // after the second in page order.
  Book inOrder = Numbered(600, "whale"), turned = inOrder;
  // Word 310 gets p = 1 and word 10 gets p = 31, so page order starts with the hit at 310 and
  // reaches the hit at 10 only after 590.
  turned.position = [](size_t i) {
    return IndexPosition{static_cast<double>(i < 300 ? i + 300 : i - 300) / 10.0,
                         static_cast<int64_t>(i), 0};
  };
  auto words = [](const std::vector<SearchResultEntry>& entries) {
    std::vector<int32_t> out;
    for (const auto& e : entries) out.push_back(e.firstHighlighted);
    return out;
  };
  std::vector<int32_t> textOrder, turnedOrder;
  for (int32_t w = 10; w < 600; w += 20) textOrder.push_back(w);
  for (int32_t w = 310; w < 600; w += 20) turnedOrder.push_back(w);
  for (int32_t w = 10; w < 300; w += 20) turnedOrder.push_back(w);

  SearchResultSet set;
  ASSERT_TRUE(SearchProduct({"A", WriteBook(dir, "A", inOrder), nullptr}, {"whale"}, false, set));
  ASSERT_EQ(set.entries.size(), 30u);
  // An unlisted set needs no list of hits, because entry k simply stands for hit k.
  EXPECT_FALSE(set.entries.Listed());
  EXPECT_EQ(set.sortOrder, kSearchOrderPosition);
  const auto everything = All(set);
  EXPECT_EQ(words(everything), textOrder);
  for (size_t k = 0; k < everything.size(); ++k) {
    EXPECT_EQ(set.entries[k].hit, k);
    EXPECT_EQ(Utf8(everything[k].excerpt), ExcerptAround(inOrder, 20 * k + 10)) << k;
  }
  // Distinct scores, so the order by score is one: hit h scores (7 h) mod 30.
  std::vector<double> scores;
  // 7 and 30 have no common factor, so the thirty scores are all different and the sort has no
  // ties to settle.
  for (uint32_t h = 0; h < 30; ++h) scores.push_back((7 * h) % 30);
  set.SetScores(scores);
  SearchResultSet_Sort(kSearchOrderScore, set, nullptr);
  EXPECT_TRUE(set.entries.Listed());
  const auto byScore = All(set);
  std::vector<int32_t> scoreOrder;
  // Finds the hit for a score: 7 * 13 = 91 leaves 1 on division by 30, so 13 * s mod 30 undoes the
  // scoring. The top score 29 belongs to hit 17, which starts at word 350.
  for (uint32_t s = 30; s-- > 0;)
    scoreOrder.push_back(static_cast<int32_t>(((13 * s) % 30) * 20 + 10));
  EXPECT_EQ(words(byScore), scoreOrder);
  for (const auto& e : byScore) {
    // The uid equals the place in text order here, so it finds the same entry in the unsorted
    // list.
    EXPECT_TRUE(SameEntry(e, everything[static_cast<size_t>(e.uid)])) << e.uid;
    EXPECT_EQ(e.score, (7 * e.uid) % 30) << e.uid;
  }
  // Back in page order, which is text order: the entries are as the search left them.
  SearchResultSet_Sort(kSearchOrderPosition, set, nullptr);
  EXPECT_FALSE(set.entries.Listed());
  const auto again = All(set);
  ASSERT_EQ(again.size(), everything.size());
  for (size_t k = 0; k < again.size(); ++k) EXPECT_TRUE(SameEntry(again[k], everything[k])) << k;

  // Text order is not page order: the search leaves the entries unsorted, the page's sort lists
  // them, and the first page the set kept is the one in page order, the index gone.
  SearchResultSet other;
  // The positions are the only difference from the first book, so a difference in the result comes
  // from page order alone.
  ASSERT_TRUE(SearchProduct({"B", WriteBook(dir, "B", turned), nullptr}, {"whale"}, false, other));
  EXPECT_FALSE(other.entries.Listed());
  EXPECT_NE(other.sortOrder, kSearchOrderPosition);
  EXPECT_EQ(words(All(other)), textOrder);
  // The sort and the first page after it have to work without a cached index.
  ClearIndexCache();
  SearchResultSet_Sort(kSearchOrderPosition, other, nullptr);
  EXPECT_TRUE(other.entries.Listed());
  const auto paged = MakeEntries(other, 0, 50);
  EXPECT_EQ(words(paged), turnedOrder);
  for (const auto& e : paged)
    EXPECT_EQ(Utf8(e.excerpt), ExcerptAround(turned, static_cast<size_t>(e.firstHighlighted)))
        << e.uid;
  for (size_t k = 1; k < paged.size(); ++k)
    EXPECT_LT(paged[k - 1].hitPosition.p, paged[k].hitPosition.p) << k;

  // Read and changed like a vector of hits.
  SearchResultEntries entries;
  // Adding hits 0 and 1 in turn still fits the unlisted form; hit 5 as the third entry breaks the
  // pattern and forces a real list.
  entries.push_back({0});
  entries.push_back({1});
  EXPECT_FALSE(entries.Listed());
  entries.push_back({5});
  EXPECT_TRUE(entries.Listed());
  // New places are filled with hit 0, as a vector would fill them with default values.
  entries.resize(5);
  EXPECT_EQ(std::vector<SearchResultHit>(entries.begin(), entries.end()),
            (std::vector<SearchResultHit>{{0}, {1}, {5}, {0}, {0}}));
  EXPECT_EQ(entries.back().hit, 0u);
  entries.clear();
  EXPECT_TRUE(entries.empty());
  EXPECT_FALSE(entries.Listed());
  for (uint32_t h = 0; h < 4; ++h) entries.push_back({h});
  entries.resize(2);
  EXPECT_FALSE(entries.Listed());
  EXPECT_EQ(std::vector<SearchResultHit>(entries.begin(), entries.end()),
            (std::vector<SearchResultHit>{{0}, {1}}));
  // The third place gets hit 0, not hit 2, so growing gives 0, 1, 0 and cannot stay a mere count.
  entries.resize(3);
  EXPECT_EQ(entries[2].hit, 0u);
  std::swap(entries.List()[0], entries.List()[1]);
  // Unlist drops the list only when it reads 0, 1, 2 and so on; otherwise the order would be lost.
  entries.Unlist();
  EXPECT_TRUE(entries.Listed());  // 1, 0, 0 is no text order
  entries.List() = {{0}, {1}, {2}};
  entries.Unlist();
  EXPECT_FALSE(entries.Listed());
  EXPECT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[2].hit, 2u);
  entries.Unlist();  // an unlisted set keeps its count
  EXPECT_EQ(entries.size(), 3u);
}

TEST_F(SearchIndexTest, PositionsAndChaptersReadBackAsTheFileHoldsThem) {
  const int64_t big = std::numeric_limits<int64_t>::max(),
                small = std::numeric_limits<int64_t>::min();
  struct {
    const char* name;
    std::function<IndexPosition(size_t)> at;
  } cases[] = {
      {"fractions of far pages, large and negative sub-positions",
       [](size_t i) {
         // Sevenths have no exact binary form, so a position that is rounded anywhere on the way
         // shows up as different.
         return IndexPosition{40000.0 + static_cast<double>(i) / 7.0,
                              1000000000000000 + 7 * int64_t(i), -int64_t(i)};
       }},
      {"sub-positions at both ends of their range",
       [=](size_t i) {
         // The step from the smallest to the largest 64-bit value does not fit in 64 bits, so
         // storing differences between positions must cope with wrapping.
         return IndexPosition{static_cast<double>(i / 30), i % 2 ? big : 0, i % 3 ? small : big};
       }},
      {"one position for every word",
       [](size_t) {
         // With all positions equal, neither steps nor chapter starts can tell one word from
         // another.
         return IndexPosition{3.5, 9, 9};
       }},
  };
  for (const auto& c : cases) {
    Book book = Numbered(300, "whale");
    book.position = c.at;
    book.toc = {{"One", {0.0, 0, 0}}, {"Two", c.at(95)}, {"Three", c.at(200)}};
    ClearIndexCache();
    std::string path = WriteBook(dir, "Q", book);
    SearchResultSet set;
    ASSERT_TRUE(SearchProduct({"Q", path, nullptr}, {"whale"}, false, set)) << c.name;
    ASSERT_EQ(set.entries.size(), 15u) << c.name;
    // The expected values come from decoding the whole file by a second route, not from the book,
    // so they are exactly what the file holds.
    auto blocks = TmIndexer::ReadIndexBlocks(path);
    ASSERT_TRUE(blocks);
    auto details = TmIndexer::DecodeIndexDetails((*blocks)[0]);
    ASSERT_TRUE(details);
    const auto& p = details->positions;
    for (const auto& e : All(set)) {
      // The first hit is at word 10, where going back 15 would wrap below zero, so its excerpt
      // starts at word 0.
      const size_t hit = static_cast<size_t>(e.firstHighlighted), a = hit < 15 ? 0 : hit - 15;
      EXPECT_EQ(e.hitPosition, p[hit]) << c.name << " " << hit;
      EXPECT_EQ(e.excerptStart, p[a]) << c.name << " " << hit;
      EXPECT_EQ(e.termHits.at(0).positions, std::vector<IndexPosition>{p[hit]}) << c.name;
      ASSERT_EQ(e.wordPositions.size(), static_cast<size_t>(e.excerptEnd) - a + 1) << c.name;
      for (size_t w = a; w <= static_cast<size_t>(e.excerptEnd); ++w) {
        IndexPosition blended = p[w];
        // The book's last word has no successor to blend with and keeps its own position.
        if (w + 1 < p.size()) PagePosition_Blend(p[w + 1], blended, 0.75);
        EXPECT_EQ(e.wordPositions[w - a], blended) << c.name << " " << w;
      }
      // A negative chapter number means that the word belongs to no chapter, and the name is then
      // empty.
      int32_t chapter = details->chapters[hit];
      EXPECT_EQ(e.chapterName,
                chapter < 0 ? "" : details->chapterTitles[static_cast<size_t>(chapter)])
          << c.name;
    }
  }
}

TEST_F(SearchIndexTest, PackedHitsKeepTheirOrderCountsAndDetails) {
  // Hits of one and of two terms over several chunks of packed values, positions that jump far
  // and back, and sub-positions of every width.
  Book book;
  // "whale" stands at 10, 30, 50 and so on, 150 times, and "shark" at 14, 74, 134 and so on, 50
  // times. Each "shark" is four words after a "whale" and merges with it, which gives 150 entries
  // with 200 words, 50 of them with both terms.
  for (size_t i = 0; i < 3000; ++i)
    book.units.push_back(i % 20 == 10 ? "whale" : i % 60 == 14 ? "shark" : "w" + std::to_string(i));
  book.position = [](size_t i) {
    // Every seventh word is moved a million pages away, so neighbouring words differ hugely and
    // page order departs from text order.
    const double far = i % 7 == 0 ? 1e6 : 0.0;
    return IndexPosition{
        far + static_cast<double>(i) / 10.0, static_cast<int64_t>(i * i * 977) - 40000,
        i % 3 ? -static_cast<int64_t>(i) : std::numeric_limits<int64_t>::max() - int64_t(i)};
  };
  std::string path = WriteBook(dir, "P", book);
  SearchResultSet set;
  ASSERT_TRUE(SearchProduct({"P", path, nullptr}, {"whale", "shark"}, false, set));
  ASSERT_EQ(set.entries.size(), 150u);
  ASSERT_EQ(set.hits.Size(), set.entries.size());
  ASSERT_EQ(set.hits.WordTotal(), 200u);
  const auto everything = All(set);
  // Remembers where each entry stood before sorting; after it, the uid is what identifies an
  // entry.
  std::map<int32_t, size_t> byUid;
  size_t twoTerms = 0;
  for (size_t k = 0; k < everything.size(); ++k) {
    const auto& e = everything[k];
    byUid[e.uid] = k;
    EXPECT_EQ(e.hitPosition, book.position(static_cast<size_t>(e.firstHighlighted))) << k;
    // The keys are the numbers of the terms in the query: 0 for "whale", 1 for "shark".
    for (const auto& [term, hits] : e.termHits) {
      ASSERT_EQ(hits.words.size(), hits.positions.size());
      for (size_t w = 0; w < hits.words.size(); ++w) {
        EXPECT_EQ(book.units[hits.words[w]], term == 0 ? "whale" : "shark") << k;
        EXPECT_EQ(hits.positions[w], book.position(hits.words[w])) << k;
      }
    }
    twoTerms += e.termHits.size() == 2;
  }
  EXPECT_EQ(byUid.size(), everything.size());
  EXPECT_EQ(twoTerms, 50u);

  // Scores by hand, then by score and position: every entry comes out as it was, in that order.
  std::vector<double> scores;
  // Taking the score from the uid makes it possible to check after sorting that score and entry
  // still belong together. Four values for 150 entries leave many ties for the position to settle.
  for (uint32_t h = 0; h < set.hits.Size(); ++h)
    scores.push_back(static_cast<double>(set.hits.Uid(h) % 4));
  set.SetScores(scores);
  SearchResultSet_Sort(kSearchOrderScorePosition, set, nullptr);
  // The excerpts must come out the same with no index in the cache.
  ClearIndexCache();
  auto sorted = MakeEntries(set, 0, set.entries.size());
  ASSERT_EQ(sorted.size(), everything.size());
  for (size_t k = 0; k < sorted.size(); ++k) {
    const auto& was = everything[byUid.at(sorted[k].uid)];
    EXPECT_TRUE(SameEntry(sorted[k], was)) << k;
    EXPECT_EQ(sorted[k].termHits.size(), was.termHits.size()) << k;
    EXPECT_EQ(Highlighted(sorted[k]), Highlighted(was)) << k;
    EXPECT_EQ(sorted[k].score, static_cast<double>(sorted[k].uid % 4)) << k;
    if (k == 0) continue;
    const auto &a = sorted[k - 1], &b = sorted[k];
    // Scores fall, and pages rise within one score. The negated comparison lets equal pages follow
    // each other.
    EXPECT_TRUE(a.score > b.score || (a.score == b.score && !(b.hitPosition.p < a.hitPosition.p)))
        << k;
  }
  // A set made by hand after one was packed still adds up.
  set.AddEntry({{5, 0, 1.0, {2.5, 3, 4}}}, 9.0);
  EXPECT_EQ(set.HitPosition(set.entries.back()), (IndexPosition{2.5, 3, 4}));
  EXPECT_EQ(set.hits.ExcerptLast(set.entries.back().hit), 0u);
  // Adding an entry must leave the packed ones before it readable under their old places.
  EXPECT_EQ(MakeEntries(set, 3, 1)[0].uid, sorted[3].uid);
}

TEST(SlopeColumn, GivesBackEveryValueExactly) {
  // Positions along word numbers: even steps, steps of uneven rounding, jumps far and back, runs
  // against their coordinate, one value, values across powers of two, and doubles of any bits.
  std::mt19937_64 rng(7);
  struct {
    const char* name;
    size_t n;
    std::function<double(size_t)> value;
    std::function<int64_t(size_t)> x;
  } cases[] = {
      {"pages of 300 words", 1000,
       [](size_t i) { return static_cast<double>(i / 300) + static_cast<double>(i % 300) / 300.0; },
       [](size_t i) { return int64_t(i); }},
      {"every 44th word", 700, [](size_t i) { return static_cast<double>(44 * i + i % 5) / 7.0; },
       [](size_t i) { return int64_t(44 * i + i % 5); }},
      {"jumps far and back", 300,
       [](size_t i) { return (i % 7 ? 0.0 : 1e6) + static_cast<double>(i) / 10.0; },
       [](size_t i) { return int64_t(i); }},
      {"against the coordinate", 200,
       [](size_t i) { return 2399.0 - static_cast<double>(i) / 3.0; },
       [](size_t i) { return int64_t(i); }},
      {"one value, one coordinate", 130, [](size_t) { return 3.5; },
       [](size_t) { return int64_t{9}; }},
      {"across powers of two", 600,
       [](size_t i) { return std::ldexp(1.0, int(i % 40) - 20) * 1.1; },
       [](size_t i) { return int64_t(i * 3); }},
      {"any bits", 500,
       [&](size_t) {
         double d;
         // Infinities and NaN are drawn again, so the column is tested with finite values only.
         do d = std::bit_cast<double>(rng());
         while (!std::isfinite(d));
         return d;
       },
       [&](size_t) { return static_cast<int64_t>(rng() % 100000) - 50000; }},
      {"a single value", 1, [](size_t) { return -0.0; }, [](size_t) { return int64_t{-3}; }},
  };
  for (const auto& c : cases) {
    std::vector<double> values(c.n);
    std::vector<int64_t> xs(c.n);
    // Values and coordinates are stored first because the random case gives something new on each
    // call. Build and the comparison must see the same numbers.
    for (size_t i = 0; i < c.n; ++i) values[i] = c.value(i), xs[i] = c.x(i);
    SlopeColumn column;
    column.Build(
        c.n, [&](size_t i) { return values[i]; }, [&](size_t i) { return xs[i]; });
    // Get is given the coordinate again along with the index. Bit patterns are compared because ==
    // would accept 0.0 for the -0.0 of the last case.
    for (size_t i = 0; i < c.n; ++i)
      ASSERT_EQ(std::bit_cast<uint64_t>(column.Get(i, xs[i])), std::bit_cast<uint64_t>(values[i]))
          << c.name << " " << i;
  }
  // Evenly spaced positions take a few bits each, not the fifty of a double.
  SlopeColumn even;
  even.Build(
      3000,
      [](size_t i) { return static_cast<double>(i / 300) + static_cast<double>(i % 300) / 300.0; },
      [](size_t i) { return int64_t(i); });
  // 6000 bytes are 16 bits a value; plain doubles would take 24000.
  EXPECT_LT(even.Bytes(), 3000u * 2);
}

TEST_F(SearchIndexTest, ThePagesFirstExcerptsComeFromTheSetAfterTheIndexHasGone) {
  // Page order runs against text order here, so the first page in page order is the book's end.
  Book book = Numbered(2400, "whale");
  // The last word has p = 0, so the first entry in page order is the hit at 2390 and the last is
  // the hit at 10.
  book.position = [](size_t i) {
    return IndexPosition{static_cast<double>(2399 - i) / 10.0, int64_t(7 * i), -1};
  };
  std::string path = WriteBook(dir, "P", book);
  SearchResultSet set;
  ASSERT_TRUE(SearchProduct({"P", path, nullptr}, {"whale"}, false, set));
  ASSERT_EQ(set.entries.size(), 120u);
  SearchResultSet_Sort(kSearchOrderPosition, set, nullptr);
  // The search was the index's first use, so the cache did not keep it.
  EXPECT_EQ(GetIndexCacheUsage().indexes, 0u);

  auto check = [&](const std::vector<SearchResultEntry>& entries, size_t from) {
    for (size_t k = 0; k < entries.size(); ++k) {
      // Turns a place in page order into a word number: place 0 gives 2390 and place 69, the last
      // one checked, gives 1010. No lower limit is needed for a, while b is limited because 2390 +
      // 15 goes past the last word.
      const size_t hit = 20 * (119 - (from + k)) + 10, a = hit - 15,
                   b = std::min<size_t>(hit + 15, 2399);
      EXPECT_EQ(Utf8(entries[k].excerpt), ExcerptAround(book, hit)) << from + k;
      EXPECT_EQ(entries[k].excerptStart, book.position(a)) << from + k;
      ASSERT_EQ(entries[k].wordPositions.size(), b - a + 1) << from + k;
      for (size_t w = a; w <= b; ++w) {
        IndexPosition blended = book.position(w);
        if (w + 1 < 2400) PagePosition_Blend(book.position(w + 1), blended, 0.75);
        EXPECT_EQ(entries[k].wordPositions[w - a], blended) << from + k << " " << w;
      }
    }
  };
  // The first page needs no index: it is not read again, so it is still not kept.
  auto first = MakeEntries(set, 0, 50);
  ASSERT_EQ(first.size(), 50u);
  check(first, 0);
  EXPECT_EQ(GetIndexCacheUsage().indexes, 0u);
  // A later page reads the index again; that second use keeps it.
  auto later = MakeEntries(set, 50, 20);
  ASSERT_EQ(later.size(), 20u);
  check(later, 50);
  EXPECT_EQ(GetIndexCacheUsage().indexes, 1u);
}

TEST_F(SearchIndexTest, AFirstPageFromTheCachedIndexIsTheOneASetKeeps) {
  // The first search keeps the set's first page; the second takes the index into the cache, and
  // the third finds it there and keeps none. Both pages must be the same, also once the index has left the cache, and both
  // sets answer alike after the file is replaced.
  Book book = Numbered(2400, "whale");
  // Puts "bay" right after every "whale", so the phrase case finds as many hits as the single word
  // does.
  for (size_t i = 11; i < 2400; i += 20) book.units[i] = "bay";
  book.units[612] = "sharks";
  // Three words after the "whale" at 1210, so this entry holds both terms of the first case.
  book.units[1213] = "shark";
  // Pages run against the text, so the three named pages are at the end of the book and come first
  // in page order.
  book.pageNames = {"i", "ii", "iii"};
  book.toc = {{"One", {0.0, 0, 0}}, {"Two", {60.0, 0, 0}}};
  book.position = [](size_t i) {
    // Every ninth word is shifted by a hundredth of a step, which makes the steps uneven without
    // changing the order.
    return IndexPosition{static_cast<double>(2399 - i) / 10.0 + (i % 9 ? 0.0 : 1e-3),
                         int64_t(7 * i), -int64_t(i % 4)};
  };
  const std::string path = WriteBook(dir, "P", book);
  struct {
    std::vector<std::string> terms;
    bool phrase;
  } cases[] = {{{"whale", "shark"}, false}, {{"whale", "bay"}, true}};
  for (const auto& c : cases) {
    ClearIndexCache();
    // Each call makes a new set in page order. How often it has been called since the cache was
    // cleared decides where the set's first page will come from.
    auto search = [&] {
      auto set = std::make_shared<SearchResultSet>();
      EXPECT_TRUE(SearchProduct({"P", path, nullptr}, c.terms, c.phrase, *set));
      SearchResultSet_Sort(kSearchOrderPosition, *set, nullptr);
      return set;
    };
    const auto kept = search();
    ASSERT_EQ(GetIndexCacheUsage().indexes, 0u);
    EXPECT_TRUE(search()->source->windows);
    ASSERT_EQ(GetIndexCacheUsage().indexes, 1u);
    const auto fromCache = search();
    // More than fifty entries are needed, so that the first page is a full one and not the whole
    // set.
    ASSERT_GT(kept->entries.size(), 50u);
    EXPECT_TRUE(kept->source->windows);
    EXPECT_FALSE(fromCache->source->windows);
    auto same = [&](const char* when) {
      const auto a = MakeEntries(*kept, 0, 50), b = MakeEntries(*fromCache, 0, 50);
      ASSERT_EQ(a.size(), 50u) << when;
      ASSERT_EQ(b.size(), 50u) << when;
      for (size_t k = 0; k < a.size(); ++k) {
        EXPECT_FALSE(a[k].excerpt.empty()) << when << " " << k;
        EXPECT_TRUE(SameEntry(a[k], b[k])) << when << " " << k;
        EXPECT_EQ(Highlighted(a[k]), Highlighted(b[k])) << when << " " << k;
        EXPECT_EQ(a[k].score, b[k].score) << when << " " << k;
      }
    };
    same("cached");
    ClearIndexCache();
    // The first set still answers from its own windows, while the other has to read the file
    // again.
    same("read again");
    ClearIndexCache();
  }
  // After the file is replaced, neither set has its excerpts, and both name the page by number.
  const auto kept = std::make_shared<SearchResultSet>();
  ASSERT_TRUE(SearchProduct({"P", path, nullptr}, {"whale"}, false, *kept));
  SearchResultSet again;
  ASSERT_TRUE(SearchProduct({"P", path, nullptr}, {"whale"}, false, again));
  const auto fromCache = std::make_shared<SearchResultSet>();
  ASSERT_TRUE(SearchProduct({"P", path, nullptr}, {"whale"}, false, *fromCache));
  ASSERT_FALSE(fromCache->source->windows);
  ASSERT_EQ(GetIndexCacheUsage().indexes, 1u);
  std::filesystem::remove(path);
  WriteBook(dir, "P", Numbered(50, "shark"));
  SearchResultSet other;
  // This search meets the new file and so drops the cached index of the old one; otherwise the
  // third set could still take its excerpts from there.
  ASSERT_TRUE(SearchProduct({"P", path, nullptr}, {"shark"}, false, other));  // the old state goes
  const auto a = MakeEntries(*kept, 0, 50), b = MakeEntries(*fromCache, 0, 50);
  ASSERT_EQ(a.size(), b.size());
  for (size_t k = 0; k < a.size(); ++k) {
    EXPECT_TRUE(SameEntry(a[k], b[k])) << k;
    EXPECT_TRUE(a[k].excerpt.empty()) << k;
    // Page names are gone too, even for the pages that were called i, ii and iii: page index 0 now
    // shows as "1".
    EXPECT_EQ(a[k].pageName, std::to_string(static_cast<int64_t>(a[k].hitPosition.p) + 1)) << k;
  }
}

TEST_F(SearchIndexTest, BooksDenseWithOneWordKeepEveryHitsWordsExcerptAndCount) {
  // The word at every third unit: hits merge and hold ten or eleven words each, neighbouring
  // excerpts overlap, and the two books, searched together, share what their sets keep.
  auto dense = [](const std::string& word, const std::string& filler) {
    Book book;
    // The word stands at 1, 4, 7 and so on, 1000 times in 3000 units.
    for (size_t i = 0; i < 3000; ++i)
      book.units.push_back(i % 3 == 1 ? word : filler + std::to_string(i));
    book.position = [](size_t i) {
      return IndexPosition{static_cast<double>(i) / 7.0, int64_t(i) * 3, 0};
    };
    return book;
  };
  // The second book spells the word with a capital, so it is found through a case form and
  // highlighted as written.
  const std::map<std::string, Book> books = {{"P", dense("whale", "w")},
                                             {"Q", dense("Whale", "v")}};
  std::vector<std::pair<std::string, std::string>> products;
  for (const auto& [ean, book] : books) products.emplace_back(ean, WriteBook(dir, ean, book));
  ResultsMap all;
  ASSERT_TRUE(SearchProducts(all, products, nullptr, {"whale"}, false));
  ASSERT_EQ(all.size(), 2u);
  for (const auto& named : books) {
    const std::string& ean = named.first;
    const Book& book = named.second;
    SearchResultSet& set = *all.at(ean);
    SearchResultSet_Sort(kSearchOrderPosition, set, nullptr);
    // A hit takes in the words up to 15 on, so hits start at every 15th word from the first.
    ASSERT_EQ(set.entries.size(), 200u) << ean;
    auto check = [&](const std::vector<SearchResultEntry>& entries, size_t from) {
      for (size_t k = 0; k < entries.size(); ++k) {
        const SearchResultEntry& e = entries[k];
        // The hits start at 1, 16, 31 and so on up to 2986. The distance counts from a hit's first
        // word, not from the latest one; otherwise this chain of close words would merge into a
        // single hit.
        const size_t hit = 1 + 15 * (from + k), a = hit < 15 ? 0 : hit - 15,
                     b = std::min<size_t>(hit + 15, 2999);
        std::vector<uint32_t> words;
        std::vector<IndexPosition> positions;
        // An excerpt lists all matches inside it, including those of neighbouring hits. The hit at
        // 16 covers words 1 to 31 and so has eleven.
        for (size_t w = a; w <= b; ++w)
          if (w % 3 == 1)
            words.push_back(static_cast<uint32_t>(w)), positions.push_back(book.position(w));
        EXPECT_EQ(Utf8(e.excerpt), ExcerptAround(book, hit)) << ean << " " << from + k;
        EXPECT_EQ(Highlighted(e), std::vector<std::string>(words.size(), book.units[1]))
            << ean << " " << from + k;
        ASSERT_EQ(e.termHits.size(), 1u) << ean << " " << from + k;
        EXPECT_EQ(e.termHits.at(0).words, words) << ean << " " << from + k;
        EXPECT_EQ(e.termHits.at(0).positions, positions) << ean << " " << from + k;
        EXPECT_EQ(e.firstHighlighted, static_cast<int32_t>(words.front()))
            << ean << " " << from + k;
        // An entry stands at its first highlighted word, not at the start of its own hit: the hit
        // at 16 is placed at word 1. The first two entries therefore share a position, and the
        // sort has to keep their text order.
        EXPECT_EQ(e.hitPosition, book.position(words.front())) << ean << " " << from + k;
        EXPECT_EQ(e.excerptStart, book.position(a)) << ean << " " << from + k;
        ASSERT_EQ(e.wordPositions.size(), b - a + 1) << ean << " " << from + k;
        for (size_t w = a; w <= b; ++w) {
          IndexPosition blended = book.position(w);
          if (w + 1 < 3000) PagePosition_Blend(book.position(w + 1), blended, 0.75);
          EXPECT_EQ(e.wordPositions[w - a], blended) << ean << " " << from + k << " " << w;
        }
      }
    };
    // The first page from what the set kept, the rest from the index read again.
    check(MakeEntries(set, 0, 50), 0);
    check(MakeEntries(set, 50, 150), 50);
  }
}

TEST_F(SearchIndexTest, TheCacheKeepsABookFromItsSecondUseAndOneStatePerFile) {
  std::string path = WriteBook(dir, "C", Book{Units("whale " + Filler(30))});
  // The set is dropped on return, so whatever stays behind between two calls is in the cache
  // alone.
  auto search = [&](const char* term) {
    SearchResultSet set;
    EXPECT_TRUE(SearchProduct({"C", path, nullptr}, {term}, false, set));
    return set.entries.size();
  };
  // One use is not enough to be kept, which spares the cache from books that are searched just
  // once.
  EXPECT_EQ(search("whale"), 1u);
  EXPECT_EQ(GetIndexCacheUsage().indexes, 0u);
  EXPECT_EQ(search("whale"), 1u);
  EXPECT_EQ(GetIndexCacheUsage().indexes, 1u);
  EXPECT_EQ(search("w3"), 1u);  // from the cache
  EXPECT_EQ(GetIndexCacheUsage().indexes, 1u);

  // The rewritten file's old state gives its place up to the new one.
  std::filesystem::remove(path);
  WriteBook(dir, "C", Book{Units("shark " + Filler(40))});
  // The first use of the new file removes the old state at once but is not yet kept itself, so the
  // count drops to 0 and rises again with the next search.
  EXPECT_EQ(search("whale"), 0u);
  EXPECT_EQ(GetIndexCacheUsage().indexes, 0u);
  EXPECT_EQ(search("shark"), 1u);
  EXPECT_EQ(GetIndexCacheUsage().indexes, 1u);

  // An index larger than the whole cache is used, never kept.
  const size_t limit = GetIndexCacheUsage().limit;
  // Lowering the limit takes effect immediately and empties the cache; it does not wait for the
  // next search.
  SetIndexCacheLimit(16);
  EXPECT_EQ(GetIndexCacheUsage().indexes, 0u);
  EXPECT_EQ(search("shark"), 1u);
  EXPECT_EQ(search("shark"), 1u);
  EXPECT_EQ(GetIndexCacheUsage().indexes, 0u);
  // The limit applies to the whole process, so the tests that follow need the old one back.
  SetIndexCacheLimit(limit);
}

TEST_F(SearchIndexTest, ALibraryLargerThanTheCacheKeepsWhatItHoldsUntilABookGoesUnused) {
  // Three books, the third larger; the cache holds the first two and not the third beside them.
  const std::string paths[] = {WriteBook(dir, "A", Book{Units("whale " + Filler(300))}),
                               WriteBook(dir, "B", Book{Units("whale " + Filler(300))}),
                               WriteBook(dir, "C", Book{Units("whale " + Filler(900))})};
  // The product name is the same for all three books, so it is the file that tells them apart in
  // the cache.
  auto search = [&](size_t book) {
    SearchResultSet set;
    EXPECT_TRUE(SearchProduct({"E", paths[book], nullptr}, {"whale"}, false, set));
    EXPECT_EQ(set.entries.size(), 1u);
  };
  std::vector<size_t> bytes;
  for (size_t book : {0, 1, 2}) {
    // Each book is measured alone in an empty cache, with enough uses to be kept for certain.
    ClearIndexCache();
    search(book);
    search(book);
    search(book);
    bytes.push_back(GetIndexCacheUsage().bytes);
  }
  ClearIndexCache();
  const size_t limit = GetIndexCacheUsage().limit;
  // The second and third book fit together with half of the first to spare, but all three do not:
  // half the size of the first is lacking.
  SetIndexCacheLimit(bytes[1] + bytes[2] + bytes[0] / 2);
  for (int round = 0; round < 6; ++round)
    for (size_t book : {0, 1, 2}) search(book);
  // Every round read the third book again; the two kept were never traded for it.
  EXPECT_EQ(GetIndexCacheUsage().indexes, 2u);
  EXPECT_EQ(GetIndexCacheUsage().bytes, bytes[0] + bytes[1]);
  // Searched alone for long enough, the third takes the place of the one unused longest.
  for (int round = 0; round < 12; ++round) search(2);
  EXPECT_EQ(GetIndexCacheUsage().indexes, 2u);
  EXPECT_EQ(GetIndexCacheUsage().bytes, bytes[1] + bytes[2]);
  SetIndexCacheLimit(limit);
}

TEST_F(SearchIndexTest, ADamagedListOrPositionSectionGivesNothingFromTheFile) {
  Book book{Units("whale " + Filler(200) + "whale")};
  for (int section : {2, 3}) {
    std::string path = WriteBook(dir, "G", book);
    auto blocks = TmIndexer::ReadIndexBlocks(path);
    ASSERT_TRUE(blocks);
    std::string bytes = lumo::test::TempDir::Read(path);
    // The middle of the section, counted from the start of the file: header, offset of the section
    // within the block, and half its length.
    const size_t at = TmIndexer::kIndexHeaderSize + (*blocks)[0].SectionOffset(section) +
                      (*blocks)[0].SectionLength(section) / 2;
    // The mask is not zero, so the byte changes whatever its value was.
    bytes[at] = static_cast<char>(bytes[at] ^ 0x5A);
    std::filesystem::remove(path);
    dir.Write("G-11.tmx", bytes);
    ClearIndexCache();
    // The search still reports success and leaves the set empty. A word the book lacks is tried
    // too, as it must give the same answer as one it has.
    for (const char* term : {"whale", "absent"}) {
      SearchResultSet set;
      EXPECT_TRUE(SearchProduct({"G", path, nullptr}, {term}, false, set))
          << section << " " << term;
      EXPECT_TRUE(set.entries.empty()) << section << " " << term;
      EXPECT_EQ(set.hits.Size(), 0u) << section << " " << term;
    }
  }
}

TEST_F(SearchIndexTest, BooksOfMoreThan65536Words) {
  Book book;
  // Word numbers above 65535 no longer fit in 16 bits; cut to that size, 69990 would turn into
  // 4454 and give the wrong excerpt.
  for (int i = 0; i < 70000; ++i) book.units.push_back("w" + std::to_string(i));
  book.units[69990] = "whale";
  book.units[5] = "whale";
  auto found = Search(book, {"whale"}, false);
  ASSERT_EQ(found.entries.size(), 2u);
  EXPECT_EQ(Utf8(found.entries[0].excerpt), ExcerptAround(book, 5));
  EXPECT_EQ(Utf8(found.entries[1].excerpt), ExcerptAround(book, 69990));
  // The later words of a phrase are found by their word numbers, so the phrase is placed past that
  // limit as well.
  auto phrase = Search(book, {"w69989", "WHALE", "w69991"}, true);
  ASSERT_EQ(phrase.entries.size(), 1u);
  EXPECT_EQ(Highlighted(phrase.entries[0]), std::vector<std::string>{"w69989 whale w69991"});
}

TEST(CaseVariants, Forms) {
  // The forms are compared in order as well. Words that start with a digit or a letter outside
  // ASCII have none, and the function then returns false with the list left empty.
  struct {
    const char* word;
    std::vector<std::string> forms;
  } cases[] = {{"whale", {"Whale", "WHALE"}},
               {"WHALE", {"Whale", "whale"}},
               {"Whale", {"WHALE", "whale"}},
               {"wHALE", {"Whale", "WHALE"}},
               {"A", {"A", "a"}},
               {"9lives", {}},
               {"\xC3\xA9t\xC3\xA9", {}}};
  for (const auto& c : cases) {
    std::vector<std::string> forms;
    EXPECT_EQ(CaseVariants(c.word, forms), !c.forms.empty()) << c.word;
    EXPECT_EQ(forms, c.forms) << c.word;
  }
}

TEST(StopWordsAndStems, Table) {
  for (const char* w : {"the", "THE", "The", "and", "where", "i", "I"})
    EXPECT_TRUE(IsStopWord(w)) << w;
  // Neither a longer word, a shorter one nor the empty string may pass as a stop word.
  for (const char* w : {"thee", "", "whale", "th"}) EXPECT_FALSE(IsStopWord(w)) << w;
  std::string stem;
  // The result tells whether the stem differs from the word, so "run" gives false although its
  // stem is valid.
  EXPECT_TRUE(StemWord("running", stem));
  EXPECT_EQ(stem, "run");
  EXPECT_FALSE(StemWord("run", stem));
  EXPECT_EQ(stem, "run");
  // UTF-8 words are stemmed as UTF-8.
  EXPECT_TRUE(StemWord("caf\xC3\xA9s", stem));
  EXPECT_EQ(stem, "caf\xC3\xA9");
}

}  // namespace
}  // namespace SearchIndex
