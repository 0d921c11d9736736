/*
 * Tests the library search from term matching up to whole searches over index files. Annotations
 * come from an in-memory source, and full-text hits are either made by hand or found in small
 * index files written to a temporary directory. Hand-made hits pin down the parts of a score,
 * while the searched ones check that search, scoring and excerpts agree. The expected numbers
 * follow from word positions and term weights, so changing a test text usually means working them
 * out again.
 */
#include "search/LibrarySearch.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "indexfile/IndexWriter.h"
#include "testsupport/TempDir.h"

namespace LibrarySearch {
namespace {

// Answers from two public members that each test fills. The annotations and the library are
// independent: a book can have annotations without being in the library.
class FakeSource : public AnnotationSource {
 public:
  std::vector<StoredAnnotation> all;
  std::set<std::string> library;
  std::vector<StoredAnnotation> AllAnnotations() override { return all; }
  bool IsProductInLibrary(const std::string& ean) override { return library.count(ean) != 0; }
  std::vector<StoredAnnotation> AnnotationsOf(const std::string& ean) override {
    std::vector<StoredAnnotation> out;
    for (const auto& a : all)
      if (a.ean == ean) out.push_back(a);
    return out;
  }
};

// Builds an annotation 0.1 long that starts at the given position. The uid is made of book and
// text, so two notes with the same text in one book would share it.
StoredAnnotation Note(const std::string& ean, const std::string& note, double at = 0.0) {
  StoredAnnotation a;
  a.uid = ean + ":" + note;
  a.ean = ean;
  a.note = note;
  a.style = "yellow";
  a.start = {at, 0, 0};
  a.end = {at + 0.1, 0, 0};
  return a;
}

TEST(LibrarySearch, TermMatchingIgnoresAsciiCaseOnly) {
  MatchList m;
  EXPECT_TRUE(FindTermMatches("Note", "note NOTE notebook", &m, 2));
  // The last number is the term index passed in, handed back with each match. The third match is
  // the start of "notebook", so a term also matches inside a longer word.
  EXPECT_EQ(m, (MatchList{{0, 4, 2}, {5, 9, 2}, {10, 14, 2}}));
  EXPECT_FALSE(
      FindTermMatches("\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9", nullptr, 0));  // É is not é
  EXPECT_TRUE(FindTermMatches("caf\xC3\xA9", "Un CAF\xC3\xA9", &m, 0));
  // The é takes two bytes in UTF-8 but one UTF-16 unit, so the match ends at 7 and not at 8.
  EXPECT_EQ(m.back(), (Match{3, 7, 0}));  // UTF-16 offsets
  EXPECT_FALSE(FindTermMatches("", "x", nullptr, 0));
  MatchList aa;
  FindTermMatches("aa", "aaaa", &aa, 0);
  // Overlapping matches would start at 0, 1 and 2; the search goes on after the end of a match and
  // finds those at 0 and 2.
  EXPECT_EQ(aa.size(), 2u);  // occurrences do not overlap
}

TEST(LibrarySearch, AnnotationSearchScoresTermsStemsTagsAndFilters) {
  FakeSource source;
  source.all = {Note("A", "running late"), Note("A", "run and running", 0.5),
                Note("B", "a red car"), Note("B", "red big car")};
  source.all[0].tags = "work, home";
  source.all[2].style = "blue";

  AnnotationResults r;
  SearchAnnotations(r, source, {}, {"running"}, {}, 1, false, false);
  ASSERT_EQ(r["A"].size(), 2u);
  // "run and running": the term once, its stem once more at a new place (0.9); the place the
  // term matched is not counted again for the stem.
  EXPECT_DOUBLE_EQ(r["A"][0].score, 1.9);
  // In "running late" the stem "run" occurs only where "running" has already matched, so it adds
  // nothing to the 1.0.
  EXPECT_DOUBLE_EQ(r["A"][1].score, 1.0);
  EXPECT_EQ(r.count("B"), 0u);

  AnnotationResults tags;
  SearchAnnotations(tags, source, {}, {"home"}, {}, 0, false, false);
  ASSERT_EQ(tags["A"].size(), 1u);
  // A tag match carries the tag's index in the comma-separated list, here 1 for "home", and -1 in
  // place of an end offset.
  EXPECT_EQ(tags["A"][0].matches["tag"], (MatchList{{1, -1, 0}}));

  AnnotationResults combined;
  // With the last argument true the terms must follow each other directly: "red big car" holds
  // both words but is no result.
  SearchAnnotations(combined, source, {}, {"red", "car"}, {}, 0, false, true);
  ASSERT_EQ(combined["B"].size(), 1u);
  EXPECT_EQ(combined["B"][0].annotation.note, "a red car");

  AnnotationResults filtered;
  // The style filter ignores case. Both notes of B contain "car", but only the first was made
  // blue, so the yellow one drops out.
  SearchAnnotations(filtered, source, {"BLUE"}, {"car"}, {"B"}, 0, false, false);
  ASSERT_EQ(filtered["B"].size(), 1u);
  EXPECT_EQ(filtered["B"][0].annotation.style, "blue");
  AnnotationResults none;
  // The word "car" occurs only in notes of B, so limiting the search to A leaves no result, not
  // even an empty entry for the book.
  SearchAnnotations(none, source, {}, {"car"}, {"A"}, 0, false, false);
  EXPECT_TRUE(none.empty());
}

// The three results are chosen so that score and position disagree: high has the best score but
// the last position. The two results of score 1 differ only in position, which shows the tie-break
// of order 3.
TEST(LibrarySearch, ResultOrders) {
  AnnotationResult low, high, lowLater;
  low.score = 1;
  low.annotation.start = {1.0, 0, 0};
  high.score = 2;
  high.annotation.start = {3.0, 0, 0};
  lowLater.score = 1;
  lowLater.annotation.start = {2.0, 0, 0};
  EXPECT_TRUE(AnnotationResultLess(high, low, 1));
  EXPECT_TRUE(AnnotationResultLess(low, high, 2));
  EXPECT_TRUE(AnnotationResultLess(low, lowLater, 3));
  EXPECT_TRUE(AnnotationResultLess(high, low, 3));
  EXPECT_TRUE(AnnotationResultLess(low, lowLater, 4));
  // An order outside 1 to 4 does not put high first, although its score is greater.
  EXPECT_FALSE(AnnotationResultLess(high, low, 7));
}

// A set with one entry per list of highlighted words, each word at p = word / 10.
SearchIndex::SearchResultSet Hits(
    int32_t requiredTerms, const std::vector<std::vector<std::pair<uint32_t, int32_t>>>& entries,
    double stemWeight = 0.9) {
  // Term 1 stands for a word matched with the stem weight; words of other terms weigh 1.0.
  SearchIndex::SearchResultSet set;
  set.ean = "E";
  set.requiredTerms = requiredTerms;
  for (const auto& words : entries) {
    std::vector<SearchIndex::HitWord> hit;
    for (const auto& [word, term] : words)
      hit.push_back({word, term, term == 1 ? stemWeight : 1.0, {word / 10.0, 0, 0}});
    set.AddEntry(hit);
  }
  return set;
}

TEST(LibrarySearch, FullTextScores) {
  FakeSource source;
  auto one = Hits(1, {{{1, 0}, {2, 0}, {3, 0}}});
  AttachAnnotationsToSearchResults(one, source);
  // Three words of weight 1.0 give 0.1 each, and 1.0 is added because the query's only term is
  // present.
  EXPECT_DOUBLE_EQ(one.Score(one.entries[0]), 1.3);
  EXPECT_TRUE(one.scored && one.allScoresEqual);

  // Two terms 3 words apart, the first before the second, both of a two-term query.
  auto two = Hits(2, {{{5, 0}, {8, 1}}, {{1, 0}}});
  AttachAnnotationsToSearchResults(two, source);
  // The words give a tenth of their weights, 0.1 and 0.09. The pair adds its summed weight over
  // its distance, 1.9 / 3, then 0.25 for standing in query order and 1.0 for having both terms.
  EXPECT_DOUBLE_EQ(two.Score(two.entries[0]), 0.1 + 0.09 + 1.9 / 3 + 0.25 + 1.0);
  // One of two required terms earns only its word's 0.1, without the 1.0 for a complete match.
  EXPECT_DOUBLE_EQ(two.Score(two.entries[1]), 0.1);
  EXPECT_FALSE(two.allScoresEqual);
  // The same word under both terms counts as distance 1, not infinity.
  auto same = Hits(2, {{{4, 0}, {4, 1}}}, 1.0);
  AttachAnnotationsToSearchResults(same, source);
  // Two weights of 1.0 over distance 1 give 2.0. The 0.25 for query order is missing, since
  // neither word lies before the other.
  EXPECT_DOUBLE_EQ(same.Score(same.entries[0]), 0.2 + 2.0 + 1.0);
}

TEST(LibrarySearch, AnnotationsHoldingAHitScoreAndMarkTheExcerpts) {
  lumo::test::TempDir dir;
  TmIndexer::IndexBuilder builder;
  const std::vector<std::string> units = {"alpha", "beta", "gamma", "delta"};
  for (size_t i = 0; i < units.size(); ++i) builder.Add(units[i], {0.1 * double(i), 0, 0}, -1);
  std::string path = dir.File("E-11.tmx");
  {
    std::ofstream out(path, std::ios::binary);
    ASSERT_TRUE(TmIndexer::WriteIndexBlock(out, builder.Finish(2, "E", {""}, {}),
                                           TmIndexer::kDefaultIndexScrambleText));
  }
  FakeSource source;
  source.library = {"E"};
  StoredAnnotation middle = Note("E", "n");
  middle.start = {0.1, 0, 0};
  middle.end = {0.2, 0, 0};
  middle.style = "pink";
  StoredAnnotation tail = Note("E", "m");
  tail.start = {0.2, 0, 0};
  tail.end = {0.9, 0, 0};
  tail.style = "green";
  source.all = {middle, tail};

  // Word positions lean a quarter towards the next word's: 0.025, 0.125, 0.225, 0.3.
  struct {
    const char* term;
    // Offsets count into "alpha beta gamma delta": beta fills 6 to 10, gamma starts at 11 and
    // delta ends at 22.
    SearchIndex::AnnotationSpan span;
  } cases[] = {
      {"beta", {6, 10, "pink"}},     // beta alone lies inside; the tail annotation holds no hit
      {"delta", {11, 22, "green"}},  // gamma and delta, to the end of the last word
  };
  for (const auto& c : cases) {
    SearchIndex::SearchResultSet set;
    ASSERT_TRUE(SearchIndex::SearchProduct({"E", path, nullptr}, {c.term}, false, set));
    ASSERT_EQ(set.entries.size(), 1u);
    AttachAnnotationsToSearchResults(set, source);
    // The single word gives 0.1, the complete match 1.0, and the annotation around the hit 15.0.
    EXPECT_DOUBLE_EQ(set.Score(set.entries[0]), 0.1 + 1.0 + 15.0) << c.term;
    auto entries = SearchResultDetails(set, 0, 1);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].excerpt, u"alpha beta gamma delta");
    ASSERT_EQ(entries[0].annotations.size(), 1u) << c.term;
    EXPECT_EQ(entries[0].annotations[0].start, c.span.start) << c.term;
    EXPECT_EQ(entries[0].annotations[0].end, c.span.end) << c.term;
    EXPECT_EQ(entries[0].annotations[0].style, c.span.style) << c.term;
    EXPECT_DOUBLE_EQ(entries[0].score, set.Score(set.entries[0]));
  }
}

// The search scores its set on its own thread; the page only adds what annotations give. The same
// hits made by hand and scored by the page alone must come out with the same scores.
TEST(LibrarySearch, ASearchedSetScoresAsTheSameHitsMadeByHand) {
  lumo::test::TempDir dir;
  TmIndexer::IndexBuilder builder;
  // The searched words stand at 0 and 2, at 20, and at 40 to 42. These far-apart groups differ in
  // words and distances, so they give several entries with different scores.
  const std::vector<std::string> units = {
      "alpha", "beta", "gamma", "x", "x", "x", "x", "x",     "x",     "x",     "x",
      "x",     "x",    "x",     "x", "x", "x", "x", "x",     "x",     "alpha", "x",
      "x",     "x",    "x",     "x", "x", "x", "x", "x",     "x",     "x",     "x",
      "x",     "x",    "x",     "x", "x", "x", "x", "gamma", "alpha", "alpha"};
  for (size_t i = 0; i < units.size(); ++i) builder.Add(units[i], {0.01 * double(i), 0, 0}, -1);
  std::string path = dir.File("E-11.tmx");
  {
    std::ofstream out(path, std::ios::binary);
    ASSERT_TRUE(TmIndexer::WriteIndexBlock(out, builder.Finish(2, "E", {""}, {}),
                                           TmIndexer::kDefaultIndexScrambleText));
  }
  StoredAnnotation note = Note("E", "n");
  note.start = {0.0, 0, 0};
  // The note ends at 0.05, past gamma at 0.02 but well before the next alpha at 0.2, so it can
  // touch only the first group.
  note.end = {0.05, 0, 0};
  struct {
    const char* name;
    bool inLibrary;
  } cases[] = {{"without annotations", false}, {"with one over the first hit", true}};
  for (const auto& c : cases) {
    FakeSource source;
    if (c.inLibrary) {
      source.library = {"E"};
      source.all = {note};
    }
    SearchIndex::SearchResultSet searched;
    ASSERT_TRUE(
        SearchIndex::SearchProduct({"E", path, nullptr}, {"alpha", "gamma"}, false, searched));
    ASSERT_GE(searched.entries.size(), 3u) << c.name;
    SearchIndex::SearchResultSet byHand;
    byHand.ean = "E";
    // The number of required terms enters the score, so the hand-made set must have the same one.
    byHand.requiredTerms = searched.requiredTerms;
    for (const auto& e : searched.entries) {
      std::vector<SearchIndex::HitWord> words;
      // A hit's words are numbered within the whole set, so the loop runs from the hit's first
      // word number over its count, not from 0.
      for (size_t k = searched.hits.WordsAt(e.hit), end = k + searched.hits.WordCount(e.hit);
           k < end; ++k)
        words.push_back(searched.hits.WordOf(e.hit, k));
      byHand.AddEntry(words);
    }
    AttachAnnotationsToSearchResults(searched, source);
    AttachAnnotationsToSearchResults(byHand, source);
    std::set<double> distinct;
    for (size_t i = 0; i < searched.entries.size(); ++i) {
      // Entries are compared by index, which works because the copies were added in the searched
      // set's order and neither set is sorted in between.
      EXPECT_DOUBLE_EQ(searched.Score(searched.entries[i]), byHand.Score(byHand.entries[i]))
          << c.name << " " << i;
      distinct.insert(searched.Score(searched.entries[i]));
    }
    // Without this check the comparison above would also pass if each entry got the same score.
    EXPECT_GT(distinct.size(), 1u) << c.name;
    EXPECT_EQ(searched.allScoresEqual, byHand.allScoresEqual) << c.name;
    EXPECT_EQ(searched.annotations.size(), c.inLibrary ? 1u : 0u) << c.name;
    // The annotation over the first hit lifts it above what its words alone give.
    if (c.inLibrary) {
      EXPECT_GT(searched.Score(searched.entries[0]),
                SearchIndex::HitScores(searched)[searched.entries[0].hit])
          << c.name;
    }
  }
}

class RecordingSink : public SearchEventSink {
 public:
  int started = 0, finished = 0;
  void SearchStarted(SearchIndex::AbortFlag* flag) override {
    ++started;
    // The sink must receive a flag even when the caller of the search passed none, as the first
    // search below does.
    EXPECT_NE(flag, nullptr);
  }
  void SearchFinished() override { ++finished; }
};

TEST(LibrarySearch, OnlyLibraryBooksAreSearchedThroughTheirIndexFiles) {
  lumo::test::TempDir dir;
  auto write = [&](const std::string& ean, std::vector<std::string> units) {
    TmIndexer::IndexBuilder b;
    for (size_t i = 0; i < units.size(); ++i) b.Add(units[i], {0.0 + 0.01 * double(i), 0, 0}, -1);
    auto content = b.Finish(2, ean, {""}, {});
    std::ofstream out(dir.File(ean + "-11.tmx"), std::ios::binary);
    TmIndexer::WriteIndexBlock(out, content, TmIndexer::kDefaultIndexScrambleText);
  };
  write("A", {"whale", "song"});
  // B has an index file with the word too, so its absence from the results comes from the library
  // check and not from a missing file.
  write("B", {"whale"});
  FakeSource library;
  library.library = {"A"};
  IndexPathOf path = [&](const std::string& ean) { return dir.File(ean + "-11.tmx"); };
  RecordingSink sink;
  SearchIndex::ResultsMap out;
  EXPECT_TRUE(SearchLibraryIndex(out, {"A", "B"}, {"whale"}, false, nullptr, &sink, library, path));
  EXPECT_EQ(out.size(), 1u);
  EXPECT_EQ(out.count("A"), 1u);
  EXPECT_EQ(sink.started, 1);
  EXPECT_EQ(sink.finished, 1);

  // The flag is already raised when the search begins, so it must fail before the sink hears of a
  // start.
  SearchIndex::AbortFlag stop{1};
  SearchIndex::ResultsMap none;
  EXPECT_FALSE(SearchLibraryIndex(none, {"A"}, {"whale"}, false, &stop, &sink, library, path));
  EXPECT_FALSE(SearchLibraryIndex(none, {"B"}, {"whale"}, false, nullptr, &sink, library, path));
  // Still 1: neither the stopped search nor the one whose only book is outside the library
  // announced a start.
  EXPECT_EQ(sink.started, 1);
}

}  // namespace
}  // namespace LibrarySearch
