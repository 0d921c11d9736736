/*
 * Checks the methods scripts call on search results: comparing positions, slicing a result set
 * with getDetails, finding a hit's place with getResultIndex and asking for highlight locations.
 * Most tests build a small set by hand, wrap it through the results-map conversion and question it
 * from script. Both getDetails and getResultIndex take a sort order first and leave the shared set
 * sorted that way, so a call can change what the set's sortOrder says afterwards. The last test
 * goes the whole way from a written index file through a search to the excerpts.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "indexfile/IndexWriter.h"
#include "scriptbridge/tests/JSTestContext.h"
#include "testsupport/TempDir.h"
#include "scriptbridge/JSBinding.h"
#include "scriptbridge/JSReaderObjects.h"
#include "scriptservices/JSSearchResultObjects.h"
#include "scriptservices/JSSearchObjects.h"

namespace {

using SearchIndex::SearchResultEntry;
using SearchIndex::SearchResultSet;

class SearchObjectsTest : public lumo::test::JSTestContext {
 protected:
  void SetUp() override {
    ASSERT_TRUE(JSInstallSearchObjectMethods());
    JSTestContext::SetUp();
  }
  // The SearchResults object the results-map conversion makes for the set.
  JSObjectRef Results(std::shared_ptr<SearchResultSet> set) {
    // The property is found under the map's key, so this works as well for a set whose own ean was
    // never filled in.
    JSValueRef map = SearchResultsMapToJSObject(ctx_, {{"9780000000001", set}});
    return JSGetObjectProperty(ctx_, JSValueToObject(ctx_, map, nullptr), "9780000000001");
  }
  JSObjectRef Position(double p, uint64_t sp1, uint64_t sp2, const std::string& location = "") {
    return JSMakePagePositionCopy(
        ctx_, PagePosition(PositionKey{p, sp1, sp2}, "9780000000001", location));
  }
  // Entries at pages 0..n-1, their scores falling towards the start of the book.
  std::shared_ptr<SearchResultSet> Set(int n) {
    auto set = std::make_shared<SearchResultSet>();
    set->ean = "9780000000001";
    for (int i = 0; i < n; ++i) {
      // The page number i is also the score, so order by score is the reverse of order by
      // position, and a test can tell which one was used.
      set->AddEntry({{0, 0, 1.0, {static_cast<double>(i), static_cast<int64_t>(i), 0}}}, i);
    }
    // An unscored set is scored at its first sort; the mark makes the scores given above count.
    set->scored = true;
    return set;
  }
};

TEST_F(SearchObjectsTest, CompareIsAntisymmetricAndPageIndexTruncates) {
  SetGlobal("a", Position(1.5, 7, 0));
  SetGlobal("b", Position(3.0, 0, 0));
  SetGlobal("c", Position(1.5, 7, 1));
  SetGlobal("d", Position(1.5, 7, 0));
  // Position b has the larger p but the smaller sp1, so p is compared first; a and c differ in the
  // last part alone; a and d are separate objects with equal positions.
  const char* const pairs[][2] = {{"a", "b"}, {"a", "c"}, {"c", "b"}, {"a", "d"}, {"b", "b"}};
  for (const auto& pair : pairs) {
    const std::string x = pair[0], y = pair[1];
    double xy = EvalNumber(x + ".compare(" + y + ")"), yx = EvalNumber(y + ".compare(" + x + ")");
    // Only the signs have to mirror each other; the size of the answer is left open.
    EXPECT_EQ(xy > 0, yx < 0) << x << " " << y;
    EXPECT_EQ(xy == 0, yx == 0) << x << " " << y;
  }
  EXPECT_LT(EvalNumber("a.compare(b)"), 0);
  EXPECT_LT(EvalNumber("a.compare(c)"), 0);
  EXPECT_EQ(EvalNumber("a.compare(d)"), 0);
  EXPECT_EQ(EvalNumber("a.pageIndex"), 1);
  EXPECT_EQ(EvalNumber("b.pageIndex"), 3);
}

TEST_F(SearchObjectsTest, UnusablePositionsAnswerTheirFailureValues) {
  SetGlobal("a", Position(2.0, 0, 0));
  SetGlobal("unresolved",
            JSMakePagePositionCopy(ctx_, PagePosition(PositionKey{-1.0, 0, 0}, "", "#nowhere")));
  EXPECT_EQ(EvalNumber("unresolved.pageIndex"), -1);
  // An argument that is no position answers 0, the same as equal positions, so a caller cannot
  // tell the two apart by the result.
  EXPECT_EQ(EvalNumber("a.compare({})"), 0);
  EXPECT_EQ(EvalNumber("a.compare()"), 0);
  EXPECT_EQ(EvalNumber("a.compare.call({}, a)"), 0);
  Eval("a.pageIndex = 9");
  EXPECT_EQ(EvalNumber("a.pageIndex"), 2);
}

TEST_F(SearchObjectsTest, GetDetailsSlicesWithinTheSet) {
  SetGlobal("results", Results(Set(5)));
  struct Case {
    const char* call;
    const char* answer;  // the page indexes of the slice, or "null"
  };
  // The arguments are order, start and count, where order 2 is by position, order 1 is by falling
  // score, and a count of 0 means all the rest. A start at or past the end gives an empty array,
  // but a negative number, a wrong type or a wrong number of arguments gives null. Start and count
  // of 2147483647 would overflow if added as 32-bit integers.
  const Case cases[] = {
      {"results.getDetails(2, 0, 0)", "0,1,2,3,4"},
      {"results.getDetails(2, 2, 100)", "2,3,4"},
      {"results.getDetails(2, 1, 2)", "1,2"},
      {"results.getDetails(2, 5, 1)", ""},
      {"results.getDetails(2, 99, 0)", ""},
      {"results.getDetails(2, 2147483647, 2147483647)", ""},
      {"results.getDetails(2, -1, 2)", "null"},
      {"results.getDetails(2, 0, -3)", "null"},
      {"results.getDetails(2, 0)", "null"},
      {"results.getDetails(2, 0, 1, 1)", "null"},
      {"results.getDetails(2, 'x', 1)", "null"},
      {"results.getDetails(1, 0, 2)", "4,3"},
  };
  // A second set with the same positions does the reading back. As its pages are 0 to 4, the index
  // it finds for a hit in position order is the hit's page number, whatever order the first set
  // was left in.
  SetGlobal("byPosition", Results(Set(5)));
  for (const auto& c : cases) {
    // Each result's private hit position, read back through getResultIndex in position order.
    std::string script =
        std::string("(function(){ var r = ") + c.call +
        "; if (r === null) return 'null';"
        " return r.map(function(x){ return byPosition.getResultIndex(2, x); }).join(','); })()";
    EXPECT_EQ(EvalText(script), c.answer) << c.call;
  }
}

TEST_F(SearchObjectsTest, ResultIndexFollowsTheSetsOrder) {
  auto set = Set(4);
  SetGlobal("results", Results(set));
  Eval("var hit = results.getDetails(2, 1, 1)[0];");  // page 1
  EXPECT_EQ(EvalNumber("results.getResultIndex(2, hit)"), 1);
  EXPECT_EQ(EvalNumber("results.getResultIndex(1, hit)"), 2);  // by score: 3, 2, 1, 0
  // Asking for an index by score has re-sorted the set itself, not a copy.
  EXPECT_EQ(set->sortOrder, 1);
  EXPECT_EQ(EvalNumber("results.getResultIndex(1, {})"), -1);
  EXPECT_EQ(EvalNumber("results.getResultIndex(1)"), -1);
  // The hit stays usable after its set is gone.
  SetGlobal("results", JSValueMakeNull(ctx_));
  set.reset();
  JSGarbageCollect(ctx_);
  // The hit carries its own position and is matched by it: page 1 is at index 1 in this unrelated
  // set too.
  SetGlobal("other", Results(Set(3)));
  EXPECT_EQ(EvalNumber("other.getResultIndex(2, hit)"), 1);
}

TEST_F(SearchObjectsTest, EmptySetsAndForeignObjectsFail) {
  SetGlobal("empty", Results(std::make_shared<SearchResultSet>()));
  SetGlobal("results", Results(Set(2)));
  // An empty set answers null even for a valid range, unlike a filled set asked past its end,
  // which gives an empty array.
  EXPECT_TRUE(EvalBool("empty.getDetails(1, 0, 0) === null"));
  EXPECT_EQ(EvalNumber("empty.getResultIndex(1, results.getDetails(1, 0, 1)[0])"), -1);
  EXPECT_TRUE(EvalBool("results.getDetails.call({}, 1, 0, 0) === null"));
  // The set searched is the one behind "this", so the empty set is asked here although the method
  // was taken from results.
  EXPECT_EQ(EvalNumber("results.getResultIndex.call(empty, 1, results.getDetails(1, 0, 1)[0])"),
            -1);
}

TEST_F(SearchObjectsTest, HighlightLocationsNeedAReader) {
  SetGlobal("results", Results(Set(2)));
  Eval("var hit = results.getDetails(2, 0, 1)[0];");
  EXPECT_TRUE(EvalBool("hit.getHighlightLocations({}) === null"));
  EXPECT_TRUE(EvalBool("hit.getHighlightLocations() === null"));
  EXPECT_TRUE(EvalBool("hit.getHighlightLocations.call({}, {}) === null"));
  EXPECT_EQ(EvalText("typeof hit.snippet"), "string");  // the bridge's maker set its properties
}

TEST_F(SearchObjectsTest, FirstSortScoresAnUnscoredSet) {
  auto set = Set(3);
  set->scored = false;
  SetGlobal("results", Results(set));
  EXPECT_EQ(EvalNumber("results.getDetails(3, 0, 0).length"), 3);
  // The sort works on the shared set, so the test sees the new mark and order through its own
  // pointer.
  EXPECT_TRUE(set->scored);
  EXPECT_EQ(set->sortOrder, 3);
}

}  // namespace

namespace {

TEST_F(SearchObjectsTest, DetailsOfASearchedSetCarryTheirExcerptsOnEveryPage) {
  lumo::test::TempDir dir;
  TmIndexer::IndexBuilder builder;
  std::vector<std::string> units;
  // "whale" stands at words 10, 30, 50 and so on, which makes 120 hits in 2400 words. With ten
  // words to a page there are 240 pages, and hit k is word 20k + 10 on page index 2k + 1.
  for (int i = 0; i < 2400; ++i) units.push_back(i % 20 == 10 ? "whale" : "w" + std::to_string(i));
  for (size_t i = 0; i < units.size(); ++i)
    builder.Add(units[i], {static_cast<double>(i / 10), 0, 0}, -1);
  std::string path = dir.File("9780000000001-11.tmx");
  {
    // The inner scope closes the stream, so the whole block is on disk before the search opens the
    // file.
    std::ofstream out(path, std::ios::binary);
    ASSERT_TRUE(TmIndexer::WriteIndexBlock(
        out, builder.Finish(2, "9780000000001", std::vector<std::string>(240), {}),
        TmIndexer::kDefaultIndexScrambleText));
  }
  auto set = std::make_shared<SearchResultSet>();
  ASSERT_TRUE(SearchIndex::SearchProduct({"9780000000001", path, nullptr}, {"whale"}, false, *set));
  SetGlobal("results", Results(set));
  ASSERT_EQ(EvalNumber("results.count"), 120);
  // An excerpt holds the hit and 15 words on each side: for k = 49 the hit is word 990 and the
  // text runs from word 975 to 1005. The formula fits k from 1 to 118 only; nearer the ends it
  // would leave the word list.
  auto excerpt = [&](int k) {
    std::string text;
    for (int w = 20 * k - 5; w <= 20 * k + 25; ++w)
      text += (text.empty() ? "" : " ") + units[static_cast<size_t>(w)];
    return text;
  };
  // The page's first 50, then one far past them, asked for later.
  Eval("var page = results.getDetails(2, 0, 50);");
  EXPECT_EQ(EvalNumber("page.length"), 50);
  EXPECT_EQ(EvalText("page[49].snippet"), excerpt(49));
  Eval("var later = results.getDetails(2, 110, 1)[0];");
  EXPECT_EQ(EvalText("later.snippet"), excerpt(110));
  // The highlight indexes count within the snippet, with the stop index just past the word, as
  // slice expects.
  EXPECT_EQ(
      EvalText(
          "later.snippet.slice(later.highlights[0].startIndex, later.highlights[0].stopIndex)"),
      "whale");
  // Hit 110 is word 2210 on page index 221, and its name is the number counted from one, 222.
  EXPECT_EQ(EvalText("later.pageName"), std::to_string(2210 / 10 + 1));
  EXPECT_EQ(EvalNumber("results.getResultIndex(2, later)"), 110);
}

}  // namespace
