// Several books at once: the same files as one at a time, books started in the run's order at
// the worker's priority, a watchdog that judges each worker's book, and a stop that reaches all.
#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>

#include "indexer/IndexerProgram.h"
#include "indexer/IndexerShell.h"
#include "indexer/IndexingWorker.h"
#include "indexer/tests/IndexerTestEnv.h"
#include "port/File.h"
#include "port/ProcessWatch.h"
#include "reader/Document.h"
#include "testsupport/BookFixtures.h"
#include "testsupport/FakeClock.h"
#include "testsupport/WaitUntil.h"

namespace TmIndexer {
namespace {

namespace fs = std::filesystem;
using test::FakeClientLibrary;
using test::IndexerHome;
using test::LibraryScope;
using test::Received;
using test::StandInMain;
using test::WithEan;

std::string Ean(int i) { return "97850000000" + std::to_string(10 + i); }

// Every file the run wrote (indexes, markers, extras, thumbnails), by its path under the home.
std::map<std::string, std::string> OutputFiles(IndexerHome& home) {
  std::map<std::string, std::string> files;
  const fs::path root = home.dir.path();
  for (const std::string& folder :
       {TMRVU_GetIndicesFolder(), fs::path(TMRVU_GetExtrasFilePath(Ean(0))).parent_path().string(),
        fs::path(TMRVU_GetThumbnailImagePath(0, Ean(0))).parent_path().parent_path().string()}) {
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(folder, ec)) {
      if (!entry.is_regular_file()) continue;
      std::string name = entry.path().filename().string();
      if (name.find("Log") != std::string::npos) continue;  // the client's log
      files[fs::relative(entry.path(), root).string()] =
          lumo::test::TempDir::Read(entry.path().string());
    }
  }
  return files;
}

TEST(IndexerPool, BooksWrittenSideBySideAreByteForByteTheOnesWrittenOneAtATime) {
  std::map<unsigned, std::map<std::string, std::string>> outputs;
  for (unsigned workers : {1u, 4u}) {
    SCOPED_TRACE(workers);
    IndexerHome home;
    StandInMain main;
    FakeClientLibrary library;
    LibraryScope scope(&library);
    UseLibraryAssetPaths();
    home.dir.Write("books/.keep", "");
    for (int i = 0; i < 8; ++i) {
      std::string ean = Ean(i);
      if (i % 2) {
        lumo::test::PdfSpec pdf;
        pdf.width = 300;
        pdf.height = 400;
        for (int p = 0; p < 3; ++p) pdf.pages.push_back({{lumo::test::Words(12, i * 10 + p)}, {}});
        library.assets[ean] = home.dir.Write("books/" + ean + ".pdf", lumo::test::MakePdf(pdf));
      } else {
        lumo::test::EpubSpec epub;
        epub.chapters = {{"One", "<p>" + lumo::test::Words(400 + i * 50, i) + "</p>"},
                         {"Two", "<p>" + lumo::test::Words(300, i + 100) + "</p>"}};
        library.assets[ean] = home.dir.File("books/" + ean + ".epub");
        ASSERT_TRUE(lumo::test::WriteEpub(library.assets[ean], epub));
      }
      library.products.push_back(ean);
    }
    IndexingWorker(DefaultIndexerSteps(workers)).IndexerMain();
    TMRVU_SetAssetPathLookup({});
    outputs[workers] = OutputFiles(home);
    for (int i = 0; i < 8; ++i)
      EXPECT_GT(TMRVU_GetFileSize(TMRVU_GetIndicesFolder() + Ean(i) + "-11.tmx"), 512u) << Ean(i);
  }
  ASSERT_GT(outputs[1].size(), 8u * 3);
  EXPECT_EQ(outputs[1].size(), outputs[4].size());
  for (const auto& [path, bytes] : outputs[1]) {
    auto other = outputs[4].find(path);
    ASSERT_NE(other, outputs[4].end()) << path << " only one at a time";
    EXPECT_TRUE(other->second == bytes) << path << " differs";
  }
}

// Steps that wait for the test: each book's first step holds until the test lets it go.
struct GatedSteps {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> started;
  std::set<std::string> released;
  bool releaseAll = false;
  bool allIdle = true;

  IndexerSteps Steps(unsigned workers) {
    IndexerSteps s;
    s.workers = workers;
    s.createExtrasCache = [this](const std::string& ean) {
      std::unique_lock<std::mutex> lock(m);
      started.push_back(ean);
      allIdle = allIdle && lumo::port::IsCurrentThreadIdle();
      cv.notify_all();
      cv.wait(lock, [&] { return releaseAll || released.count(ean); });
    };
    return s;
  }
  size_t Started() {
    std::lock_guard<std::mutex> lock(m);
    return started.size();
  }
  void Release(const std::string& ean, bool all = false) {
    std::lock_guard<std::mutex> lock(m);
    released.insert(ean);
    releaseAll = releaseAll || all;
    cv.notify_all();
  }
};

// At every moment the books begun are the first ones of the run's order: the selected tab, then
// the library most recently read first; each book once.
TEST(IndexerPool, BooksStartInTheRunsOrderAtTheWorkersPriority) {
  IndexerHome home;
  StandInMain main;
  FakeClientLibrary library;
  LibraryScope scope(&library);
  std::vector<std::string> order = {Ean(5)};
  library.tabs =
      "{\"value\":{\"items\":[{\"ean\":\"" + Ean(5) + "\",\"id\":\"a\"}],\"selected\":\"a\"}}";
  for (int i : {3, 0, 6, 1, 4, 2}) {
    library.products.push_back(Ean(i));
    library.assets[Ean(i)] = home.dir.Write("books/" + Ean(i), "book");
    order.push_back(Ean(i));
  }
  library.products.push_back(Ean(0));  // listed twice: begun once, or two writes share its file
  GatedSteps gate;
  std::atomic<bool> ended{false};
  std::thread run([&] {
    lumo::port::SetCurrentThreadIdle(true);  // as the shell starts the worker
    IndexingWorker(gate.Steps(3)).IndexerMain();
    ended = true;
  });
  auto startedPrefix = [&](size_t n) {
    EXPECT_TRUE(lumo::test::WaitUntil([&] { return gate.Started() >= n; }, std::chrono::seconds(60),
                                      std::to_string(n) + " books to start"));
    std::lock_guard<std::mutex> lock(gate.m);
    EXPECT_EQ(gate.started.size(), n) << "a worker went ahead of the gate";
    return std::set<std::string>(gate.started.begin(), gate.started.end()) ==
           std::set<std::string>(order.begin(), order.begin() + static_cast<long>(n));
  };
  EXPECT_TRUE(startedPrefix(3));
  gate.Release(order[1]);
  EXPECT_TRUE(startedPrefix(4));
  gate.Release(order[0]);
  gate.Release(order[2]);
  EXPECT_TRUE(startedPrefix(6));
  gate.Release(std::string(), true);
  EXPECT_TRUE(lumo::test::WaitUntil([&] { return ended.load(); }, std::chrono::seconds(60),
                                    "the run to end"));
  run.join();
  EXPECT_EQ(gate.started.size(), order.size());
  EXPECT_TRUE(gate.allIdle) << "every worker keeps the run's idle priority";

  // Every book's reports reach the main window, between the run's start and end.
  auto codes = main.Codes();
  ASSERT_EQ(codes.size(), order.size() + 2);
  EXPECT_EQ(codes.front(), (Received{1, ""}));
  EXPECT_EQ(codes.back(), (Received{2, ""}));
  std::multiset<std::string> reported;
  for (size_t i = 1; i + 1 < codes.size(); ++i) {
    EXPECT_EQ(codes[i].code, 10u);
    reported.insert(codes[i].bytes);
  }
  for (const auto& ean : order) EXPECT_EQ(reported.count(WithEan(10, ean).bytes), 1u) << ean;
}

// A book that gives a unit and then waits: for the test, or (endless) for the run's stop.
struct WaitingBook : IndexableBook {
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    bool passed = false;
  };
  std::shared_ptr<Gate> gate;  // null: waits for the stop flag
  bool IsPdf() const override { return false; }
  std::vector<IndexTocEntry> TableOfContents() override { return {}; }
  std::vector<std::string> PageNames() override { return {"1"}; }
  std::unique_ptr<IndexUnitIterator> Units() override {
    struct Units : IndexUnitIterator {
      std::shared_ptr<Gate> gate;
      int n = 0;
      IndexPosition Position() override { return IndexPosition{n * 0.1, 0, 0}; }
      std::string NextUnit() override {
        if (n++ == 0) return "first";
        if (!gate) {
          EXPECT_TRUE(lumo::test::WaitUntil([] { return IndexerStopFlag() != 0; },
                                            std::chrono::seconds(60), "the run's stop"));
          return "more";  // the book has no end: only the abort ends its write
        }
        std::shared_ptr<Gate> g = gate;
        std::unique_lock<std::mutex> lock(g->m);
        EXPECT_TRUE(g->cv.wait_for(lock, std::chrono::seconds(60), [&] { return g->open; }))
            << "the test to let the book go";
        g->passed = true;
        g->cv.notify_all();
        return std::string();
      }
    };
    auto units = std::make_unique<Units>();
    units->gate = gate;
    return units;
  }
};

struct ThreeWords : IndexableBook {
  bool IsPdf() const override { return false; }
  std::vector<IndexTocEntry> TableOfContents() override { return {}; }
  std::vector<std::string> PageNames() override { return {"1"}; }
  std::unique_ptr<IndexUnitIterator> Units() override {
    struct Units : IndexUnitIterator {
      int n = 0;
      IndexPosition Position() override { return IndexPosition{n * 0.1, 0, 0}; }
      std::string NextUnit() override { return n < 3 ? "w" + std::to_string(n++) : std::string(); }
    };
    return std::make_unique<Units>();
  }
};

// Books written side by side: a write stops for its own worker's flag only, and a book that fails
// its write sets no other's.
TEST(IndexerPool, EachWorkersWriteAnswersToItsOwnAbortFlag) {
  lumo::test::TempDir dir;
  WriterState().abort = 0;  // a run stopped by an earlier test of this process leaves it set
  struct Opener : IndexBookOpener {
    bool throwing = false;
    std::unique_ptr<IndexableBook> Open(const std::string&) override {
      struct Throwing : ThreeWords {
        std::unique_ptr<IndexUnitIterator> Units() override { throw std::runtime_error("damaged"); }
      };
      if (throwing) return std::make_unique<Throwing>();
      return std::make_unique<ThreeWords>();
    }
  } opener;
  auto write = [&](IndexWriterState* state, const std::string& name) {
    return RmsdkDocument(opener, kDefaultIndexScrambleText, state)
        .createIndex(dir.File(name), Ean(1));
  };
  IndexWriterState stopped;
  stopped.abort = 1;  // the stop came before the write began
  EXPECT_FALSE(write(&stopped, "stopped.tmx"));
  EXPECT_EQ(stopped.abort.load(), 1) << "the caller's flag is not cleared by the write";
  EXPECT_EQ(TMRVU_GetFileSize(dir.File("stopped.tmx")), 0u);

  IndexWriterState failing, other;
  opener.throwing = true;
  EXPECT_FALSE(write(&failing, "failing.tmx"));
  EXPECT_EQ(failing.abort.load(), 1);
  EXPECT_EQ(WriterState().abort.load(), 0) << "a worker's failure is its own";
  opener.throwing = false;
  WriterState().abort = 1;
  EXPECT_TRUE(write(&other, "other.tmx"));
  WriterState().abort = 0;
  EXPECT_GT(TMRVU_GetFileSize(dir.File("other.tmx")), 512u);
}

struct PoolRun {
  IndexerHome home;
  StandInMain main;
  FakeClientLibrary library;
  LibraryScope scope{&library};
  std::shared_ptr<WaitingBook::Gate> gate = std::make_shared<WaitingBook::Gate>();
  std::set<std::string> waiting;  // these books wait
  bool endless = false;
  struct Opener : IndexBookOpener {
    PoolRun* run;
    std::unique_ptr<IndexableBook> Open(const std::string& ean) override {
      if (!run->waiting.count(ean)) return std::make_unique<ThreeWords>();
      auto book = std::make_unique<WaitingBook>();
      if (!run->endless) book->gate = run->gate;
      return book;
    }
  } opener;
  explicit PoolRun(int books) {
    opener.run = this;
    for (int i = 0; i < books; ++i) {
      library.products.push_back(Ean(i));
      library.assets[Ean(i)] = home.dir.Write("books/" + Ean(i), "book");
    }
  }
  IndexerSteps Steps(unsigned workers) {
    IndexerSteps s;
    s.opener = &opener;
    s.workers = workers;
    return s;
  }
  size_t Count(uint32_t code, const std::string& ean) {
    auto codes = main.Codes();
    return static_cast<size_t>(std::count(codes.begin(), codes.end(), WithEan(code, ean)));
  }
  bool Has(const std::string& name) { return TMUtil::GetFileAttributesUtf8(home.Indices() + name); }
};

class ClockScope {
 public:
  explicit ClockScope(lumo::Clock* c) { SetIndexerClock(c); }
  ~ClockScope() { SetIndexerClock(nullptr); }
};

// The hung book is marked as one at a time would mark it, the other worker indexes the rest, and
// the process is not ended for it.
TEST(IndexerPool, AHungBookIsGivenUpAndTheOtherWorkersGoOn) {
  lumo::test::FakeClock clock(lumo::test::FakeClock::Mode::kManual);
  ClockScope clockScope(&clock);
  PoolRun run(6);
  const std::string hung = Ean(0);
  run.waiting = {hung};
  int terminated = 0;
  ShellLimits limits;
  limits.hangLimitMs = 60000;
  ShellHooks hooks;
  hooks.workingSet = [] { return int64_t{0}; };
  hooks.terminate = [&] { ++terminated; };
  hooks.shutdownIndexing = [] {};
  IndexerFrame frame(limits, hooks, clock);

  std::atomic<bool> ended{false};
  std::thread worker([&] {
    IndexingWorker(run.Steps(2)).IndexerMain();
    ended = true;
  });
  ASSERT_TRUE(lumo::test::WaitUntil(
      [&] {
        for (int i = 1; i < 6; ++i)
          if (run.Count(4, Ean(i)) != 1) return false;
        return run.Count(3, hung) == 1;
      },
      std::chrono::seconds(60), "the other books to be indexed while one hangs"));
  // The one book still worked on is the hung one: the other worker is idle.
  ASSERT_TRUE(lumo::test::WaitUntil([&] { return BookForMemory() == hung; },
                                    std::chrono::seconds(60),
                                    "the other worker to finish its last book"));
  clock.Advance(std::chrono::milliseconds(limits.hangLimitMs + 1));
  frame.OnTimer(kTimerWatchdog);
  EXPECT_EQ(terminated, 0) << "another worker is left";
  EXPECT_EQ(run.Count(6, hung), 1u);
  EXPECT_EQ(lumo::test::TempDir::Read(run.home.Indices() + hung + "___.txt"), hung);
  frame.OnTimer(kTimerWatchdog);
  EXPECT_EQ(run.Count(6, hung), 1u) << "a book given up is judged once";

  // The run ends without waiting for the hung worker, and leaves the components up for it.
  EXPECT_TRUE(lumo::test::WaitUntil([&] { return ended.load(); }, std::chrono::seconds(60),
                                    "the run to end"));
  worker.join();
  EXPECT_EQ(run.main.Codes().back(), (Received{2, ""}));
  EXPECT_EQ(std::count(run.library.calls.begin(), run.library.calls.end(), "shutdown"), 0);

  // When the book does come back its write was aborted: nothing is put in place.
  {
    std::lock_guard<std::mutex> lock(run.gate->m);
    run.gate->open = true;
    run.gate->cv.notify_all();
  }
  EXPECT_TRUE(lumo::test::WaitUntil([&] { return !run.Has(hung + ".txt"); },
                                    std::chrono::seconds(60),
                                    "the hung book's worker to clear its in-progress marker"));
  EXPECT_TRUE(run.gate->passed);
  EXPECT_FALSE(run.Has(hung + "-11.tmx"));
  EXPECT_EQ(run.Count(4, hung), 0u);
  ShutdownExternalComponents();
}

// Who is at fault, for a book past the limit (A) beside a second worker (B).
TEST(IndexerPool, TheHangWatchdogBlamesABookOnlyWhenNoOtherCouldHoldItUp) {
  IndexerHome home;
  lumo::test::FakeClock clock(lumo::test::FakeClock::Mode::kManual);
  ClockScope clockScope(&clock);
  PlatformProvider provider;
  const uint32_t limit = 60000, still = 1000;
  struct Case {
    const char* name;
    bool aMoves;  // A made a step lately
    int b;        // 0: no second worker, 1: idle, 2: busy and moving, 3: busy and still
    bool blamed, last;
  } cases[] = {
      {"alone", false, 0, true, true},
      {"beside an idle worker", false, 1, true, false},
      {"beside a moving book", false, 2, true, false},
      {"still beside a still book", false, 3, false, false},
      {"moving but too long", true, 3, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IndexWriterState writerA, writerB;
    auto a = std::make_unique<IndexingSlot>(&writerA);
    std::unique_ptr<IndexingSlot> b;
    if (c.b) b = std::make_unique<IndexingSlot>(&writerB);
    {
      IndexingSlot::Use use(*a);
      a->Working(Ean(1));
      provider.ReportIndexerStatus(kIndexStarted, Ean(1));
    }
    if (c.b >= 2) b->Working(Ean(2));
    clock.Advance(std::chrono::milliseconds(limit + 1));
    if (c.aMoves) a->Beat();
    if (c.b == 2) b->Beat();
    HangVerdict v = JudgeHang(limit, still);
    EXPECT_TRUE(v.hung);
    EXPECT_EQ(v.ean, Ean(1));
    EXPECT_EQ(v.blamed, c.blamed);
    EXPECT_EQ(v.lastWorker, c.last);
    EXPECT_EQ(a->GivenUp(), c.blamed);
    EXPECT_EQ(writerA.abort.load(), c.blamed ? 1 : 0) << "a blamed book's write is asked to stop";
    EXPECT_EQ(writerB.abort.load(), 0);
  }
  EXPECT_FALSE(JudgeHang(limit, still).hung) << "no slot is left";
}

// The memory watchdog and an undecided hang end the process as before, but mark a book only when
// it alone can be at fault; the others keep their in-progress markers for a later run.
TEST(IndexerPool, AWatchdogThatCannotTellTheBookMarksNone) {
  IndexerHome home;
  lumo::test::FakeClock clock(lumo::test::FakeClock::Mode::kManual);
  ClockScope clockScope(&clock);
  StandInMain main;
  PlatformProvider provider;
  struct Case {
    bool memory;
    bool secondBook;  // another worker is working on a book (its thumbnails)
    Received report;
    bool marked;
  } cases[] = {
      {true, false, WithEan(5, Ean(1)), true},
      {true, true, {5, ""}, false},
      {false, true, WithEan(6, Ean(1)), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.memory) + std::to_string(c.secondBook));
    TMUtil::DeleteFileUtf8(home.Indices() + Ean(1) + "___.txt");
    IndexWriterState writerA, writerB;
    IndexingSlot a(&writerA), b(&writerB);
    {
      IndexingSlot::Use use(a);
      a.Working(Ean(1));
      provider.ReportIndexerStatus(kIndexStarted, Ean(1));
    }
    if (c.secondBook) b.Working(Ean(2));
    ShellLimits limits;
    limits.memoryLimit = 1000;
    limits.hangLimitMs = 60000;
    limits.stillMs = 1000;
    ShellHooks hooks;
    int terminated = 0;
    hooks.workingSet = [&] { return int64_t{c.memory ? 5000 : 0}; };
    hooks.terminate = [&] { ++terminated; };
    hooks.shutdownIndexing = [] {};
    IndexerFrame frame(limits, hooks, clock);
    if (!c.memory) clock.Advance(std::chrono::milliseconds(limits.hangLimitMs + 1));
    size_t before = main.Codes().size();
    frame.OnTimer(kTimerWatchdog);
    EXPECT_EQ(terminated, 1);
    auto codes = main.Codes();
    ASSERT_EQ(codes.size(), before + 1);
    EXPECT_EQ(codes.back(), c.report);
    EXPECT_EQ(TMUtil::GetFileAttributesUtf8(home.Indices() + Ean(1) + "___.txt"), c.marked);
  }
}

// A stop reaches every worker in the middle of its book: no index is put in place, every write
// ends, and no further book is begun.
TEST(IndexerPool, AStopReachesEveryWorkerAndPutsNoUnfinishedIndexInPlace) {
  PoolRun run(6);
  run.endless = true;
  run.waiting = {Ean(0), Ean(1), Ean(2), Ean(3), Ean(4), Ean(5)};
  std::atomic<bool> ended{false};
  std::thread worker([&] {
    IndexingWorker(run.Steps(3)).IndexerMain();
    ended = true;
  });
  ASSERT_TRUE(lumo::test::WaitUntil(
      [&] { return run.Count(3, Ean(0)) + run.Count(3, Ean(1)) + run.Count(3, Ean(2)) == 3; },
      std::chrono::seconds(60), "three books to be in their writes"));
  ShutdownIndexing();
  EXPECT_TRUE(lumo::test::WaitUntil([&] { return ended.load(); }, std::chrono::seconds(60),
                                    "every worker to stop"));
  worker.join();
  auto codes = run.main.CodeList();
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 3u), 3) << "no book begun after the stop";
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 4u), 0);
  EXPECT_EQ(codes.back(), 2u);
  EXPECT_EQ(run.library.calls.back(), "shutdown");
  for (int i = 0; i < 6; ++i) {
    EXPECT_FALSE(run.Has(Ean(i) + "-11.tmx")) << Ean(i);
    EXPECT_FALSE(run.Has(Ean(i) + ".txt")) << Ean(i);
  }
  for (int i = 0; i < 3; ++i) {
    std::string temp = TMRVP_GetTempFolder() + Ean(i) + "-11.tmx";
    EXPECT_TRUE(TMUtil::GetFileAttributesUtf8(temp)) << temp;
    EXPECT_EQ(TMRVU_GetFileSize(temp), 0u)
        << "an aborted write leaves its file empty where it was written";
  }
}

}  // namespace
}  // namespace TmIndexer
