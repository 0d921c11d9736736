#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>

#include <fstream>

#include "indexfile/IndexWriter.h"
#include "platform/AppDataLayout.h"
#include "scriptbridge/JSThreads.h"
#include "scriptservices/JSSearch.h"
#include "scriptservices/JSSearchObjects.h"
#include "scriptservices/tests/objects/ServiceFixture.h"

namespace lumo::test {
namespace {

// Every listed book is in the library; counts the library look-ups, which come before the engine.
class Library : public LibrarySearch::AnnotationSource {
 public:
  std::vector<LibrarySearch::StoredAnnotation> AllAnnotations() override { return {}; }
  bool IsProductInLibrary(const std::string&) override {
    ++lookups;
    return true;
  }
  std::vector<LibrarySearch::StoredAnnotation> AnnotationsOf(const std::string&) override {
    return {};
  }
  std::atomic<int> lookups{0};
};

// Holds thread starts until the test lets them run.
std::mutex g_heldLock;
std::deque<std::function<void()>> g_held;
bool HoldStart(std::function<void()> body) {
  std::lock_guard<std::mutex> lock(g_heldLock);
  g_held.push_back(std::move(body));
  return true;
}
bool RefuseStart(std::function<void()>) { return false; }

// A book's index file where the search looks for it: words cycling through a small vocabulary,
// so every term hits many times and the engine has real work to stop.
void WriteIndex(const std::string& ean, int words) {
  static const char* const kWords[] = {"the", "river", "bank", "was", "green",
                                       "and", "wide",  "at",   "dawn"};
  TmIndexer::IndexBuilder builder;
  for (int i = 0; i < words; ++i) {
    TmIndexer::IndexPosition at{static_cast<double>(i / 50) + 0.01 * (i % 50), i, 0};
    builder.Add(kWords[i % 9], at, -1);
  }
  auto content =
      builder.Finish(2, ean, std::vector<std::string>(static_cast<size_t>(words / 50 + 1)), {});
  std::ofstream out(TMRVU_GetIndexFilePath(ean), std::ios::binary | std::ios::trunc);
  ASSERT_TRUE(TmIndexer::WriteIndexBlock(out, content, TmIndexer::kDefaultIndexScrambleText));
}

class SearchObject : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    UsePrivateHome();
    JSSetSearchAnnotationSource(&library_);
    ExposeService("Search");
    Recorder("done");
  }
  void TearDown() override {
    ServiceFixture::TearDown();
    JSSetSearchAnnotationSource(nullptr);
  }
  void RunHeld() {
    std::deque<std::function<void()>> held;
    {
      std::lock_guard<std::mutex> lock(g_heldLock);
      held.swap(g_held);
    }
    for (auto& body : held) StartJoinable(std::move(body));
  }
  int CallCount() { return static_cast<int>(EvalNumber("calls.length")); }
  Library library_;
};

TEST_F(SearchObject, BadArgumentsStartNothing) {
  EXPECT_TRUE(EvalBool("search.searchProducts(done, ['a'], ['9780000000001']) === null"));
  EXPECT_TRUE(EvalBool(
      "search.searchProducts(done, 'a', ['9780000000001'], false) !== null"));  // a text is an object too
  JoinThreads();
  PumpReady();
  EXPECT_EQ(CallCount(), 1);
  EXPECT_TRUE(JSRunningThreadNames().empty());
}

TEST_F(SearchObject, NoBooksStillCallsBackWithNoResults) {
  Eval("var ctx = search.searchProducts(function(code, c, results) {"
       "  calls.push([code === null || code.code, c === ctx, results]); }, ['bank'], [], false);");
  PumpUntil([&] { return CallCount() == 1; });
  EXPECT_EQ(EvalText("String(calls[0])"), "true,true,");
  EXPECT_TRUE(EvalBool("calls[0][2] === null"));
  EXPECT_TRUE(EvalBool("ctx.abort() === null && ctx.abort() === null"));
  EXPECT_EQ(library_.lookups, 0);
}

TEST_F(SearchObject, AbortBeforeTheEngineKeepsItFromStartingButCallsBackOnce) {
  JSSetThreadStarter(HoldStart);
  Eval(
      "var ctx = search.searchProducts(done, ['bank'], ['9780000000001', '9780000000002'], true);");
  EXPECT_TRUE(EvalBool("ctx.abort() === null"));
  RunHeld();
  JoinThreads();
  PumpUntil([&] { return CallCount() == 1; });
  PumpReady();
  EXPECT_EQ(CallCount(), 1);
  EXPECT_EQ(library_.lookups, 0);  // stopped before the first book was picked
  EXPECT_TRUE(EvalBool("ctx.abort() === null"));
}

TEST_F(SearchObject, AThreadThatCannotStartAnswersTheContextAndNeverCallsBack) {
  JSSetThreadStarter(RefuseStart);
  EXPECT_TRUE(EvalBool("var ctx = search.searchProducts(done, ['bank'], ['9780000000001'], false);"
                       " ctx !== null && ctx.abort() === null"));
  PumpReady();
  EXPECT_EQ(CallCount(), 0);
  JSGarbageCollect(ctx_);
}

TEST_F(SearchObject, AbortRacingTheFinishIsSafe) {
  // Real threads: abort lands before, during and after the engine; the page drops some contexts
  // at once so the collector may finalize them while their workers still run.
  for (int b = 0; b < 3; ++b) WriteIndex("978000000000" + std::to_string(b), 3000);
  const int kSearches = 60;
  Eval("var finished = 0; function count() { finished++; }");
  for (int i = 0; i < kSearches; ++i) {
    Eval("var c = search.searchProducts(count, ['bank', 'river'], ['978000000000" +
         std::to_string(i % 10) + "', '9780000000011'], " + (i % 2 ? "true" : "false") + ");");
    if (i % 3 == 0) Eval("c.abort();");
    if (i % 3 == 1) Eval("c = null;");
    if (i % 5 == 0) JSGarbageCollect(ctx_);
    PumpReady();
    if (i % 3 == 2) Eval("c.abort(); c.abort();");
  }
  PumpUntil([&] { return EvalNumber("finished") == kSearches; });
  // Searches left alone found the books.
  Eval(
      "var found = null; search.searchProducts(function(code, c, r) { found = r; }, ['river', 'bank'],"
      " ['9780000000000', '9780000000001'], true);");
  PumpUntil([&] { return EvalBool("found !== null"); });
  EXPECT_EQ(EvalText("Object.keys(found).join()"), "9780000000000,9780000000001");
  EXPECT_GT(EvalNumber("found['9780000000001'].count"), 0);
  Eval("c = null;");
  JSGarbageCollect(ctx_);
  JoinThreads();
  EXPECT_TRUE(JSRunningThreadNames().empty());
}

}  // namespace
}  // namespace lumo::test
