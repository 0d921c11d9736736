/*
 * Exercises the start and stop of the core together with its helpers for database files, failure
 * texts and the unit test log. The file tests work on real files in a temporary folder and compare
 * contents afterwards. The start and stop tests put lambdas into the global Hooks(), which take
 * the place of the client, then call InitExternalComponents and ShutdownExternalComponents and
 * look at what the lambdas saw. Hooks must be in place before the start and are put back to
 * CoreHooks() at the end, because they are shared by the whole process.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <thread>

#include "foundation/Config.h"
#include "platform/MessageChannel.h"
#include "platform/Platform.h"
#include "platform/Settings.h"
#include "shell/core/Startup.h"
#include "testsupport/FakeClock.h"
#include "testsupport/TempDir.h"
#include "testsupport/WaitUntil.h"

namespace lumo::shell {
namespace {

using lumo::test::TempDir;

// Older by that much than the file was: relative to its own time, not to the clock.
void SetAge(const std::string& path, time_t secondsAgo) {
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  struct utimbuf times;
  // A file stamped 5000 ends at 4900 for an age of 100. The two files of a test are written
  // moments apart, so the untouched one is then clearly the newer.
  times.actime = times.modtime = st.st_mtime - secondsAgo;
  ASSERT_EQ(utime(path.c_str(), &times), 0);
}

// Any failure of stat counts as absent, not only a missing file.
bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

TEST(DatabaseFiles, ANewerBackupReplacesTheDatabaseAndAnOlderOneIsSetAside) {
  {
    TempDir dir;
    std::string db = dir.Write("Cirrolink.db", "old database");
    std::string backup = dir.Write("Cirrolink._bakup_", "newer backup");
    SetAge(db, 100);
    // False means there was something to work with; only the empty folder in the next test gives
    // true.
    EXPECT_FALSE(PrepareDatabaseFiles(dir.path(), "Cirrolink.db"));
    EXPECT_EQ(TempDir::Read(db), "newer backup");
    EXPECT_FALSE(Exists(backup));
    // The losing file is renamed with ".old" added to its full name, so neither set of data is
    // lost.
    EXPECT_EQ(TempDir::Read(db + ".old"), "old database");
  }
  {
    TempDir dir;
    std::string db = dir.Write("Cirrolink.db", "newer database");
    std::string backup = dir.Write("Cirrolink._bakup_", "old backup");
    SetAge(backup, 100);
    EXPECT_FALSE(PrepareDatabaseFiles(dir.path(), "Cirrolink.db"));
    EXPECT_EQ(TempDir::Read(db), "newer database");  // the newer data is kept
    EXPECT_FALSE(Exists(backup));
    EXPECT_EQ(TempDir::Read(backup + ".old"), "old backup");
  }
}

// With no database to compare against, the backup is not promoted. The legacy file is renamed to
// the database name instead, so its old path is gone.
TEST(DatabaseFiles, ABackupAloneStaysAndTheOldClientDatabaseMovesIn) {
  TempDir dir;
  std::string backup = dir.Write("Cirrolink._bakup_", "backup");
  std::string legacy = dir.Write("ClientAPI_v012.db", "legacy");
  EXPECT_FALSE(PrepareDatabaseFiles(dir.path(), "Cirrolink.db"));
  EXPECT_EQ(TempDir::Read(dir.File("Cirrolink.db")), "legacy");
  EXPECT_TRUE(Exists(backup));
  EXPECT_FALSE(Exists(legacy));
  TempDir empty;
  EXPECT_TRUE(PrepareDatabaseFiles(empty.path(), "Cirrolink.db"));  // a first run
}

// The store's refusals reach the user in words naming the file; anything else keeps its code.
TEST(StartFailure, TheStoresReasonIsSaidInWordsAndOtherFailuresKeepTheirCode) {
  const std::string db = "/home/u/.local/share/Tallmark/Pagewell/Cirrolink.db";
  // Five SQLite results fall into three messages: 5 and 6 share one, 8 and 14 share another, and
  // 13 has its own.
  struct Case {
    int sqlite;
    const char* words;
  } cases[] = {{5, "is in use by another program"},
               {6, "is in use by another program"},
               {8, "cannot be written"},
               {14, "cannot be written"},
               {13, "The disk is full"}};
  for (const Case& c : cases) {
    std::string text = StartFailureText(ReturnCodeFromSqliteResult(c.sqlite, "", "x", 1), db);
    EXPECT_NE(text.find(c.words), std::string::npos) << c.sqlite << ": " << text;
    EXPECT_NE(text.find(db), std::string::npos) << text;
  }
  // A code that did not come from the store has no wording of its own, so the bracketed code must
  // stay in the text for the user to quote.
  std::string other = StartFailureText(ReturnCode(kReturnCode_GenericErrorException, "x", 1), db);
  EXPECT_NE(other.find("[CL1009]"), std::string::npos) << other;
}

TEST(UnitTestLog, BannerFramesTheTitleLine) {
  std::string title = "*** Executing Unit Tests for Lumo 1.2.3.4 (r9) ***";
  // The star lines are as long as the title, here 50 characters, so the frame follows the length
  // of the name, version and revision.
  std::string stars(title.size(), '*');
  EXPECT_EQ(UnitTestBanner("Lumo", "1.2.3.4", "r9"),
            "\n\n" + stars + "\n" + title + "\n" + stars + "\n\n");
  TempDir dir;
  // The earlier content is there to show that opening starts the log afresh instead of appending.
  std::string path = dir.Write("testing/unittest.log", "from an earlier run");
  ASSERT_TRUE(OpenUnitTestLog(path, "Lumo", "1", "r"));
  EXPECT_TRUE(UnitTestLogWrite("PASS: x\r\n"));
  CloseUnitTestLog();
  EXPECT_FALSE(UnitTestLogWrite("after close"));
  std::string text = TempDir::Read(path);
  EXPECT_EQ(text.find("earlier"), std::string::npos);
  EXPECT_NE(text.find("*** Executing Unit Tests for Lumo 1 (r) ***\n"), std::string::npos);
  // The caller passed only "\r\n"; the two line feeds after it are added by the log.
  EXPECT_NE(text.find("PASS: x\r\n\n\n"), std::string::npos);
  // A folder that does not exist is not created; opening fails instead.
  EXPECT_FALSE(OpenUnitTestLog(dir.File("missing/folder/unittest.log"), "", "", ""));
}

TEST(Shutdown, WaitsForRunningWorkersBeforeTheClientStops) {
  TempDir dir;
  setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
  bool workerDone = false;
  bool workerWasDoneAtClientStop = false;
  Hooks().initializeClient = [](const ClientStartParams& params) {
    EXPECT_EQ(params.databaseName, "Cirrolink.db");
    EXPECT_EQ(params.partnerCode, "TM");
    return ReturnCode(kReturnCode_OK);
  };
  // Copies the worker's state at the moment the client stops, which is what proves the order;
  // looking after the shutdown would prove nothing.
  Hooks().shutdownClient = [&](bool) { workerWasDoneAtClientStop = workerDone; };
  PlatformProviderStub provider;
  ASSERT_TRUE(InitExternalComponents(false, &provider, std::string()).IsCode(kReturnCode_OK));
  EXPECT_TRUE(IsCoreRunning());
  EXPECT_EQ(TMRVP_GetPlatformProvider(), &provider);

  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::thread worker([&] {
    // Declared before the lock, so it is destroyed last: the thread stays listed until workerDone
    // is set and the mutex is free.
    TMRVU_RunningThreadGuard guard("SlowWorker");
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return release; });
    workerDone = true;
  });
  // Without this wait the shutdown could run before the worker is listed and find nothing to wait
  // for.
  ASSERT_TRUE(lumo::test::WaitUntil([] { return TMRVU_RunningThreadsList::Count() != 0; },
                                    std::chrono::seconds(30),
                                    "the worker to be listed as running"));
  lumo::test::FakeClock clock;
  // The worker ends while shutdown waits on the clock.
  std::thread releaser([&] {
    // EXPECT rather than ASSERT, so the worker is still released after a timeout and the joins
    // below can return.
    EXPECT_TRUE(
        lumo::test::WaitUntil([&] { return clock.Elapsed() >= std::chrono::milliseconds(200); },
                              std::chrono::seconds(30), "shutdown to wait 200 ms on the clock"));
    {
      std::lock_guard<std::mutex> g(m);
      release = true;
    }
    cv.notify_all();
  });
  // The limit of one hour is far beyond the 200 ms at which the worker is released, so the wait
  // ends because the worker does.
  ShutdownExternalComponents(false, false, clock, std::chrono::hours(1));
  releaser.join();
  worker.join();
  EXPECT_TRUE(workerWasDoneAtClientStop);
  EXPECT_FALSE(IsCoreRunning());
  EXPECT_EQ(TMRVP_GetPlatformProvider(), nullptr);
  // The hooks hold references to locals of this test, so they must not outlive it.
  Hooks() = CoreHooks();
}

// The indexer opens its channel under the configuration's indexer name; the core must close that
// one when it stops, and a refresh must find it, or a new indexer hands itself over to the old.
TEST(Shutdown, ClosesTheIndexerRunningUnderTheConfiguredName) {
  TempDir dir;
  setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
  Hooks().initializeClient = [](const ClientStartParams&) { return ReturnCode(kReturnCode_OK); };
  PlatformProviderStub provider;
  ASSERT_TRUE(InitExternalComponents(false, &provider, std::string()).IsCode(kReturnCode_OK));
  const std::string name = TMRVU_Config().indexerEventAndClassName;
  EXPECT_EQ(TMRVP_GetIndexerWindowName(), name);

  // Atomic, so the count holds whichever thread runs the handler.
  std::atomic<int> closes{0};
  TMRVP::ChannelEndpoint indexer;
  // The test plays the indexer: it opens the endpoint under the configured name and counts the
  // close requests that arrive there.
  ASSERT_EQ(indexer.Open(name,
                         [&](const TMRVP::ChannelMessage& m) -> int32_t {
                           if (m.kind == TMRVP::ChannelMessageKind::kClose) ++closes;
                           return 0;
                         }),
            TMRVP::ChannelEndpoint::OpenResult::kOpened);
  ShutdownExternalComponents(false, false);
  EXPECT_EQ(closes.load(), 1) << "the core did not ask " << name << " to close";
  indexer.Close();
  Hooks() = CoreHooks();
}

TEST(Shutdown, ReportsTheThreadsThatOutlastTheWait) {
  // No threads give an empty text, so there is nothing to report. With names, the separator
  // follows the last one too.
  EXPECT_EQ(RunningThreadsReport({}), "");
  EXPECT_EQ(RunningThreadsReport({"A", "B"}),
            "ERROR!!! Application is shutting down while there are 2 running thread(s): A, B, ");
}

TEST(Startup, AFailingClientStartReportsItsCode) {
  TempDir dir;
  setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
  int clientStarts = 0;
  // The legacy sync runs before the client start, so its failure must end the start with its own
  // code and leave clientStarts at 0.
  Hooks().syncLegacyLibrary = [] { return ReturnCode(kReturnCode_NetworkException); };
  Hooks().initializeClient = [&](const ClientStartParams&) {
    ++clientStarts;
    return ReturnCode(kReturnCode_OK);
  };
  PlatformProviderStub provider;
  EXPECT_TRUE(
      InitExternalComponents(false, &provider, std::string()).IsCode(kReturnCode_NetworkException));
  EXPECT_EQ(clientStarts, 0);
  EXPECT_FALSE(IsCoreRunning());
  ShutdownExternalComponents(false, false);
  Hooks() = CoreHooks();
}

}  // namespace
}  // namespace lumo::shell
