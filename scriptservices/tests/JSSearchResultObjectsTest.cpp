/*
 * Checks how search results become page objects and how long the C++ result sets behind them live.
 * Values are converted, put into the script global v and read back by a script, while weak
 * pointers show whether a set still exists. The fixture opens a store in a temporary folder under
 * a fixed clock for the conversions to run against.
 */
#include "scriptservices/JSSearchResultObjects.h"

#include <gtest/gtest.h>

#include <memory>

#include "scriptbridge/tests/JSTestContext.h"
#include "store/Librarian.h"
#include "store/StoreClock.h"
#include "testsupport/FakeClock.h"
#include "testsupport/TempDir.h"

namespace lumo::test {
namespace {

class JSSearchResultObjectsTest : public JSTestContext {
 protected:
  void SetUp() override {
    JSTestContext::SetUp();
    clock_.SetWallTime(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
    TMInternal::SetStoreClock(&clock_);
    TMInternal::LibrarianLock lock(TMInternal::LibrarianLock::Mode::Locked);
    ASSERT_EQ(lock->init(dir_.File("store.db")).GetCode(), kReturnCode_OK);
  }
  // The order matters: v lets go of its page object first, the store is closed while its clock is
  // still set, and the clock pointer is cleared before clock_ is destroyed.
  void TearDown() override {
    SetGlobal("v", JSValueMakeNull(ctx_));
    EXPECT_EQ(TMInternal::Librarian::deleteInstance().GetCode(), kReturnCode_OK);
    TMInternal::SetStoreClock(nullptr);
    JSTestContext::TearDown();
  }

  TempDir dir_;
  FakeClock clock_;
};

TEST_F(JSSearchResultObjectsTest, SearchResults) {
  SearchIndex::SearchResultEntry entry;
  entry.ean = "978";
  entry.excerpt = u"caf\u00e9 text";
  entry.highlights = {{1, 4, 0}};
  entry.annotations = {{0, 2, "underline"}};
  entry.score = 0.5;
  entry.hitPosition.p = 12.75;
  entry.pageName = "13";
  entry.chapterName = "C";
  entry.uid = -1;
  JSValueRef result = SearchResultToJSObject(ctx_, entry);
  SetGlobal("v", result);
  // The hit position 12.75 is cut to page index 12, and the uid -1 is read as an unsigned 32-bit
  // number, 4294967295.
  EXPECT_EQ(
      EvalText("[v.ean, v.snippet, v.score, v.pageIndex, v.uid, v.highlights[0].stopIndex,"
               " v.annotations[0].style, Object.prototype.toString.call(v.location)].join('|')"),
      "978|caf\u00e9 text|0.5|12|4294967295|4|underline|[object PagePosition]");
  JSValueUnprotect(ctx_, result);

  AnnotationSearchResult found;
  found.item.annotation = TMClient::Annotation("an4");
  // Note hits are reported as ranges, but for tag hits the third number is what counts: 5 and 7
  // come back as tagIndices.
  found.hits = {{"note", {{0, 2, 0}}}, {"tag", {{0, 0, 5}, {0, 0, 7}}}};
  found.score = 2;
  JSValueRef results = AnnotationSearchResultToJSObject(found, ctx_);
  SetGlobal("v", results);
  EXPECT_EQ(
      EvalText(
          "[v.annotation.id, v.noteHighlights.length, v.tagIndices.join(','), v.score].join('|')"),
      "an4|1|5,7|2");
  // The property is read-only: the assignment is ignored without an error, and the array is still
  // there.
  EXPECT_EQ(EvalText("v.tagIndices = 1; typeof v.tagIndices"), "object");
  JSValueUnprotect(ctx_, results);

  EXPECT_TRUE(JSValueIsNull(ctx_, SearchResultsMapToJSObject(ctx_, SearchResultsMap{})));
  // The set gets no ean of its own, so the "978" read back below comes from the map's key.
  auto set = std::make_shared<SearchIndex::SearchResultSet>();
  set->entries.resize(2);
  set->allScoresEqual = true;
  std::weak_ptr<SearchIndex::SearchResultSet> watch = set;
  SetGlobal("v", SearchResultsMapToJSObject(ctx_, SearchResultsMap{{"978", set}}));
  EXPECT_EQ(EvalText("[v['978'].ean, v['978'].count, v['978'].allScoresAreEqual].join('|')"),
            "978|2|true");
  // The page object refers to this very set, not to a copy.
  EXPECT_EQ(JSValueToSearchResultSet(ctx_, Eval("v['978']")), set.get());
  set.reset();
  EXPECT_FALSE(watch.expired());  // the page object holds it
  SetGlobal("v", JSValueMakeNull(ctx_));
  JSGarbageCollect(ctx_);
}

TEST_F(JSSearchResultObjectsTest, SetCountsFreeOnTheLastRelease) {
  auto set = std::make_shared<SearchIndex::SearchResultSet>();
  std::weak_ptr<SearchIndex::SearchResultSet> watch = set;
  SearchIndex::SearchResultSet* raw = set.get();
  EXPECT_EQ(SearchResultSet_AddRef(set), 1);
  EXPECT_EQ(SearchResultSet_AddRef(set), 2);
  set.reset();
  EXPECT_EQ(SearchResultSet_Release(raw), 1);
  EXPECT_FALSE(watch.expired());
  // This drops the last counted reference and frees the set, so raw dangles from here on; the
  // unmatched release below may compare the pointer but must not read through it.
  EXPECT_EQ(SearchResultSet_Release(raw), 0);
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(SearchResultSet_Release(raw), 0);  // an unmatched release frees nothing
  EXPECT_EQ(SearchResultSet_AddRef(nullptr), 0);
}

}  // namespace
}  // namespace lumo::test
