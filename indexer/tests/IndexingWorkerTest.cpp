// The worker's run: the order of the books, the per-book steps and the marker files.
#include <algorithm>
#include <filesystem>
#include <mutex>

#include "indexfile/IndexFile.h"
#include "indexer/IndexingWorker.h"
#include "indexer/tests/IndexerTestEnv.h"
#include "port/File.h"

namespace TmIndexer {
namespace {

using test::FakeClientLibrary;
using test::IndexerHome;
using test::LibraryScope;
using test::Received;
using test::StandInMain;
using test::WithEan;

// Thirteen-digit names that differ only in the last digit. Tests build file names from them, such
// as A + "-11.tmx", and pass malformed names like "../evil" beside them to see those dropped.
const std::string A = "9780000000001", B = "9780000000002", C = "9780000000003",
                  D = "9780000000004", E = "9780000000005", F = "9780000000006";

// Gives three units and then empty strings, which end the book. next_ stops at 3, so calls after
// the end stay harmless.
class WordsIterator : public IndexUnitIterator {
 public:
  // next_ has already moved on when a unit is returned, so this is 0 before the first NextUnit,
  // 0.1 after "alpha" and 0.2 after "beta".
  IndexPosition Position() override { return IndexPosition{next_ * 0.1, 0, 0}; }
  std::string NextUnit() override {
    static const char* words[] = {"alpha", "beta", "gamma"};
    return next_ < 3 ? words[next_++] : std::string();
  }

 private:
  int next_ = 0;
};

// The smallest book the writer accepts here: no contents table and one page name. Each Units call
// makes a new iterator, so every pass over the book starts at "alpha" again.
class WordsBook : public IndexableBook {
 public:
  bool IsPdf() const override { return false; }
  std::vector<IndexTocEntry> TableOfContents() override { return {}; }
  std::vector<std::string> PageNames() override { return {"1"}; }
  std::unique_ptr<IndexUnitIterator> Units() override { return std::make_unique<WordsIterator>(); }
};

// Records the three steps of every book in the order they run (from any worker).
struct Recorder : IndexBookOpener {
  // Guards log, because steps may add to it from several worker threads.
  std::mutex m;
  std::vector<std::string> log;
  // Optional hook that runs after the "i:" entry is logged and before the book is handed over. It
  // is called outside the lock, so it may log entries itself.
  std::function<void(const std::string&)> onOpen;
  void Add(const std::string& entry) {
    std::lock_guard<std::mutex> lock(m);
    log.push_back(entry);
  }
  // Never returns null: a test that needs a failing open puts its own opener in front of this one.
  std::unique_ptr<IndexableBook> Open(const std::string& ean) override {
    Add("i:" + ean);
    if (onOpen) onOpen(ean);
    return std::make_unique<WordsBook>();
  }
  // The steps keep plain pointers to this recorder, so it must outlive every run that uses them.
  IndexerSteps Steps(unsigned workers = 1) {
    IndexerSteps s;
    s.opener = this;
    s.workers = workers;
    s.createExtrasCache = [this](const std::string& ean) { Add("x:" + ean); };
    s.createPageThumbnails = [this](const std::string& ean) { Add("t:" + ean); };
    return s;
  }
  // With several workers the books of a step come in any order: then sorted.
  std::vector<std::string> Books(char step, bool sorted = false) {
    std::lock_guard<std::mutex> lock(m);
    std::vector<std::string> out;
    // An entry is a step letter, a colon and the EAN, so "i:9780000000001" counts for step 'i' and
    // yields the text from index 2 on.
    for (const auto& l : log)
      if (l[0] == step) out.push_back(l.substr(2));
    if (sorted) std::sort(out.begin(), out.end());
    return out;
  }
};

// One complete run in a private home. Members are built from top to bottom: home sets the
// environment before main opens its channel, and scope comes after library so that the global
// pointer is cleared before the library is destroyed. Tests fill library and the indices folder
// first, call Go, then look at the reports, the log and the files.
struct WorkerRun {
  IndexerHome home;
  StandInMain main;
  FakeClientLibrary library;
  LibraryScope scope{&library};
  Recorder books;

  // The bytes must not be empty: the library double takes a file that reads as empty for a missing
  // one.
  void Asset(const std::string& ean) {
    library.assets[ean] = home.dir.Write("books/" + ean + ".epub", "book bytes");
  }
  std::string Indices() { return home.Indices(); }
  bool Has(const std::string& name) { return TMUtil::GetFileAttributesUtf8(Indices() + name); }
  void Go() {
    // Runs on the calling thread with a single worker, so the log holds the exact order of the
    // books and is complete when Go returns.
    IndexingWorker worker(books.Steps());
    worker.IndexerMain();
  }
};

// Joins the text without escaping, so the values must hold no quotes or backslashes. One item {C,
// "t1"} with "t1" selected gives
// {"value":{"items":[{"ean":"9780000000003","id":"t1"}],"selected":"t1"}}.
std::string Tabs(const std::vector<std::pair<std::string, std::string>>& items,
                 const std::string& selected) {
  std::string json = "{\"value\":{\"items\":[";
  for (size_t i = 0; i < items.size(); ++i)
    json += (i ? "," : "") + std::string("{\"ean\":\"") + items[i].first + "\",\"id\":\"" +
            items[i].second + "\"}";
  return json + "],\"selected\":\"" + selected + "\"}}";
}

// The selected "t2" puts B first, then the other tabs give A and C, with the second B and the
// malformed name dropped. The library pass adds D and F: E has no file, A is already done and
// "../evil" is no EAN. C also lacks a file but is kept, since only library books are left out for
// that.
TEST(IndexingWorker, SelectedTabThenOtherTabsThenMostRecentlyReadLibraryBooks) {
  WorkerRun run;
  run.library.tabs =
      Tabs({{C, "t1"}, {B, "t2"}, {A, "t3"}, {B, "t4"}, {"../../etc/x", "t5"}}, "t2");
  run.library.products = {D, E, A, F, "../evil"};
  for (const auto& ean : {A, B, D, F}) run.Asset(ean);  // C (a tab) and E have no file
  run.Go();

  std::vector<std::string> order = {B, A, C, D, F};
  EXPECT_EQ(run.books.Books('x'), order);
  EXPECT_EQ(run.books.Books('t'), order);
  EXPECT_EQ(run.books.Books('i'), order);
  EXPECT_EQ(run.library.calls,
            (std::vector<std::string>{"init", "get js_data/@/JSON.tabs",
                                      "fetch ReadPositionV1 lastUpdated desc", "shutdown"}));

  // Two reports without an EAN enclose the run, and each book sends 10, 3 and 4 in that order: 1 +
  // 5 * 3 + 1 = 17 reports.
  std::vector<Received> want = {{1, ""}};
  for (const auto& ean : order)
    for (uint32_t code : {10u, 3u, 4u}) want.push_back(WithEan(code, ean));
  want.push_back({2, ""});
  EXPECT_EQ(run.main.Codes(), want);
  for (const auto& ean : order) {
    EXPECT_TRUE(run.Has(ean + "-11.tmx")) << ean;
    EXPECT_FALSE(run.Has(ean + ".txt")) << "in-progress marker left for " << ean;
  }
  EXPECT_FALSE(run.Has(E + "-11.tmx"));
  std::error_code ec;
  // "../evil" joined to a folder would land one level above it, so the whole home is searched and
  // not just the indices folder.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(run.home.dir.path(), ec))
    EXPECT_EQ(entry.path().string().find("evil"), std::string::npos) << entry.path();
}

// The tabs are absent, unparsable, or valid JSON without the expected parts. None of these may end
// the run, and the library's order F, D is kept although D sorts first.
TEST(IndexingWorker, WithoutTabsOnlyTheLibraryPassRuns) {
  for (const std::string& tabs : {std::string(), std::string("{not json"), std::string("{}")}) {
    SCOPED_TRACE(tabs);
    // Each case needs a fresh home: indexes left by the case before would make both books count as
    // done.
    WorkerRun run;
    run.library.tabs = tabs;
    run.library.products = {F, D};
    run.Asset(F);
    run.Asset(D);
    run.Go();
    EXPECT_EQ(run.books.Books('i'), (std::vector<std::string>{F, D}));
  }
}

// The library lists A before D, and the files decide A's fate. A "-11.tmx" means done, "___.txt"
// means given up, and older versions are replaced. A lone ".txt" is left by an interrupted run: A
// is put off while D is indexed, and stays put off because D was. Only when D needs no work does a
// forced pass index A.
TEST(IndexingWorker, MarkerFilesDecideWhatIsIndexed) {
  struct Case {
    const char* name;
    std::vector<std::string> files;    // in the indices folder before the run
    std::vector<std::string> indexed;  // books the writer opened, in order
    std::vector<std::string> present;  // afterwards
    std::vector<std::string> absent;   // afterwards
  } cases[] = {
      {"current index", {A + "-11.tmx"}, {D}, {A + "-11.tmx"}, {A + ".txt"}},
      {"skip marker",
       {A + "___.txt", A + ".txt", A + "__.txt"},
       {D},
       {A + "___.txt"},
       {A + ".txt", A + "__.txt", A + "-11.tmx"}},
      {"stale versions",
       {A + ".tmx", A + "-7.tmx", A + "-10.tmx"},
       {A, D},
       {A + "-11.tmx"},
       {A + ".tmx", A + "-7.tmx", A + "-10.tmx"}},
      {"interrupted, others indexed", {A + ".txt"}, {D}, {A + ".txt"}, {A + "-11.tmx"}},
      {"interrupted, nothing else",
       {A + ".txt", D + "-11.tmx"},
       {A},
       {A + "-11.tmx"},
       {A + ".txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerRun run;
    run.library.products = {A, D};
    run.Asset(A);
    run.Asset(D);
    // The one-byte content is enough because the names alone decide: even an "x" in A's "-11.tmx"
    // passes for a current index.
    for (const auto& f : c.files) TMRVU_WriteStringToFile(run.Indices() + f, "x");
    run.Go();
    EXPECT_EQ(run.books.Books('i'), c.indexed);
    // Extras and thumbnails run once per book, never again in the forced pass, and not for a
    // book the indexer gave up on.
    bool givenUp = std::find(c.files.begin(), c.files.end(), A + "___.txt") != c.files.end();
    std::vector<std::string> stepped =
        givenUp ? std::vector<std::string>{D} : std::vector<std::string>{A, D};
    EXPECT_EQ(run.books.Books('t'), stepped);
    EXPECT_EQ(run.books.Books('x'), run.books.Books('t'));
    for (const auto& f : c.present) EXPECT_TRUE(run.Has(f)) << f;
    for (const auto& f : c.absent) EXPECT_FALSE(run.Has(f)) << f;
    auto codes = run.main.CodeList();
    // A book that is skipped or put off sends neither 3 nor 4, so both counts equal the number of
    // books opened.
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 3u), static_cast<long>(c.indexed.size()));
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 4u), static_cast<long>(c.indexed.size()));
  }
}

// A book that does not open: one that is at fault is marked not indexable and no step opens it
// in later runs; one whose file is missing is tried again. The books after it are indexed.
TEST(IndexingWorker, ABadBookIsMarkedAndNotRetried) {
  // The first element spells out std::pair because the list's type is deduced from it; the braced
  // elements after it could not supply one.
  for (auto [badBook, workers] : {std::pair{true, 1u}, {false, 1u}, {true, 3u}, {false, 3u}}) {
    SCOPED_TRACE(std::to_string(badBook) + " workers " + std::to_string(workers));
    WorkerRun run;
    run.library.products = {A, D};
    run.Asset(A);
    run.Asset(D);
    // Fails A and passes other books on to the recorder. It logs A's attempt itself, so that a
    // failed open still shows as tried.
    struct Failing : IndexBookOpener {
      Recorder* next;
      bool bad;
      bool failedOnBook = false;
      std::unique_ptr<IndexableBook> Open(const std::string& ean) override {
        failedOnBook = false;
        if (ean != A) return next->Open(ean);
        next->Add("i:" + ean);
        failedOnBook = bad;
        return nullptr;
      }
      // Both kinds of failure return null from Open, so this answer alone separates a book at
      // fault from one to try again.
      bool LastOpenFailedOnTheBook() const override { return failedOnBook; }
    } failing;
    failing.next = &run.books;
    failing.bad = badBook;
    IndexerSteps steps = run.books.Steps(workers);
    steps.opener = &failing;
    IndexingWorker(steps).IndexerMain();
    // With three workers the two opens may come in either order, hence the sorted list.
    EXPECT_EQ(run.books.Books('i', true), (std::vector<std::string>{A, D}));
    EXPECT_TRUE(run.Has(D + "-11.tmx"));
    EXPECT_EQ(run.Has(A + "___.txt"), badBook);
    EXPECT_FALSE(run.Has(A + ".txt"));

    // The second run shares the first one's home, so D is already indexed and A's marker, if it
    // was written, takes effect. Clearing the log leaves only the second run's steps to count.
    run.books.log.clear();
    IndexingWorker(steps).IndexerMain();
    std::vector<std::string> again =
        badBook ? std::vector<std::string>{} : std::vector<std::string>{A};
    EXPECT_EQ(run.books.Books('i'), again);
    for (char step : {'t', 'x'}) {
      auto books = run.books.Books(step);
      EXPECT_EQ(std::count(books.begin(), books.end(), A), badBook ? 0 : 1) << step;
    }
  }
}

// The index is written in the temp folder and moved into the indices folder afterwards. Here that
// move fails: report 4 is not sent, the old version stays and the new file remains in the temp
// folder, while the in-progress marker and the current book are still cleared.
TEST(IndexingWorker, AnIndexThatCannotBeMovedIntoPlaceIsNotReportedWritten) {
  WorkerRun run;
  run.library.products = {A};
  run.Asset(A);
  TMRVU_WriteStringToFile(run.Indices() + A + "-7.tmx", "old");
  // Something takes the target name while the index is being written.
  run.books.onOpen = [&](const std::string& ean) {
    // This has to happen during the run: a file of this name present beforehand would make A count
    // as indexed, and it would never be opened.
    TMRVU_WriteStringToFile(run.Indices() + ean + "-11.tmx", "in the way");
  };
  run.Go();
  EXPECT_EQ(run.main.Codes(),
            (std::vector<Received>{{1, ""}, WithEan(10, A), WithEan(3, A), {2, ""}}));
  EXPECT_TRUE(run.Has(A + "-7.tmx")) << "stale files stay when the new one is not in place";
  EXPECT_FALSE(run.Has(A + ".txt"));
  EXPECT_TRUE(TMUtil::GetFileAttributesUtf8(TMRVP_GetTempFolder() + A + "-11.tmx"));
  EXPECT_TRUE(CurrentIndexing().ean.empty());
}

// A book's thumbnails come before its index. A gets both, the stop arrives inside D's thumbnail
// step so D is not opened, and F is not begun. The closing report 2 and the client's shutdown
// still follow.
TEST(IndexingWorker, AStopEndsTheLoopsButTheRunStillFinishes) {
  WorkerRun run;
  run.library.products = {A, D, F};
  for (const auto& ean : {A, D, F}) run.Asset(ean);
  IndexerSteps steps = run.books.Steps();
  steps.createPageThumbnails = [&](const std::string& ean) {
    run.books.log.push_back("t:" + ean);
    if (ean == D) ShutdownIndexing();
  };
  IndexingWorker worker(steps);
  worker.IndexerMain();
  EXPECT_EQ(run.books.Books('i'), (std::vector<std::string>{A}));
  EXPECT_EQ(run.books.Books('t'), (std::vector<std::string>{A, D}));
  EXPECT_EQ(run.main.CodeList().back(), 2u);
  EXPECT_EQ(run.library.calls.back(), "shutdown");
}

// The run must not clear the stop flag when it starts, or an early stop would be lost.
// ShutdownIndexing has to follow the construction of WorkerRun, because IndexerHome resets that
// flag.
TEST(IndexingWorker, AStopBeforeTheRunBeginsIsKept) {
  WorkerRun run;
  run.library.products = {A, D};
  for (const auto& ean : {A, D}) run.Asset(ean);
  ShutdownIndexing();  // the main program closed the indexer before its worker thread ran
  run.Go();
  EXPECT_TRUE(run.books.Books('i').empty());
  EXPECT_FALSE(run.Has(A + "-11.tmx"));
  EXPECT_EQ(run.main.CodeList().back(), 2u);
  EXPECT_EQ(run.library.calls.back(), "shutdown");
}

// A start-up code other than 1000 ends the run before its first report. The client is not shut
// down either, as it never started.
TEST(IndexingWorker, FailedStartUpEndsTheRunSilently) {
  WorkerRun run;
  run.library.initCode = 1028;
  run.library.products = {A};
  run.Asset(A);
  run.Go();
  EXPECT_TRUE(run.main.Codes().empty());
  EXPECT_EQ(run.library.calls, std::vector<std::string>{"init"});
  EXPECT_TRUE(run.books.log.empty());
}

TEST(IndexerComponents, TheClientStartsOnTheCopyWithoutCloudAndLogsBesideTheIndexes) {
  IndexerHome home;
  FakeClientLibrary library;
  LibraryScope scope(&library);
  ASSERT_EQ(InitExternalComponents().GetCode(), 1000);
  EXPECT_TRUE(IsClientApiStarted());
  EXPECT_NE(TMRVP_GetPlatformProvider(), nullptr);
  ASSERT_EQ(library.inits.size(), 1u);
  // Refers into inits, which stays valid here because the shutdown below adds only to calls.
  const IndexerClientInitParams& p = library.inits[0];
  EXPECT_EQ(p.databaseName, "Cirrolink_ForIndexing.db");
  EXPECT_EQ(p.logFolder, TMRVU_GetIndicesFolder());
  EXPECT_EQ(p.databaseFolder, TMRVU_GetAppDataFolder(true));
  EXPECT_FALSE(p.startSyncThread);
  EXPECT_FALSE(p.startTimeThread);
  EXPECT_FALSE(p.allowNetwork);
  ShutdownExternalComponents();
  EXPECT_FALSE(IsClientApiStarted());
  EXPECT_EQ(TMRVP_GetPlatformProvider(), nullptr);
  EXPECT_EQ(library.calls, (std::vector<std::string>{"init", "shutdown"}));
  // No older installation was looked for or made.
  EXPECT_FALSE(TMUtil::GetFileAttributesUtf8(TMRVU_GetAppDataFolder(true) + "ClientAPI.db"));
  // The library double creates no database, so a file found here would come from the start-up code
  // itself.
  EXPECT_FALSE(
      TMUtil::GetFileAttributesUtf8(TMRVU_GetAppDataFolder(true) + "Cirrolink_ForIndexing.db"));
}

// The library's code comes back unchanged, and the later shutdown skips the client because it did
// not start: "init" stays the only call.
TEST(IndexerComponents, AFailedClientStartLeavesTheRestInPlace) {
  IndexerHome home;
  FakeClientLibrary library;
  library.initCode = 1028;
  LibraryScope scope(&library);
  EXPECT_EQ(InitExternalComponents().GetCode(), 1028);
  EXPECT_FALSE(IsClientApiStarted());
  ShutdownExternalComponents();  // the program's next run starts from scratch
  EXPECT_EQ(library.calls, std::vector<std::string>{"init"});
}

}  // namespace
}  // namespace TmIndexer
