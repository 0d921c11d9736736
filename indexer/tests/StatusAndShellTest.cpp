// Status reports to the main window, the shell's watchdogs, its single instance and the
// following of the parent program.
#include <atomic>
#include <thread>

#include "indexer/IndexerShell.h"
#include "indexer/IndexingWorker.h"
#include "indexer/tests/IndexerTestEnv.h"
#include "port/File.h"
#include "port/ProcessWatch.h"
#include "port/System.h"
#include "testsupport/FakeClock.h"
#include "testsupport/WaitUntil.h"

namespace TmIndexer {
namespace {

using test::IndexerHome;
using test::Received;
using test::StandInMain;
using test::WithEan;

// Thirteen digits, so a message that carries this EAN with its closing NUL is 14 bytes long.
const std::string kEan = "9781234567897";

// An ended child that is not reaped yet: its id stays its own.
pid_t EndedChild() {
  // The child is left unreaped on purpose: until the caller passes the id to WaitForChildExit, the
  // system cannot give it to another process. Each caller must therefore do that once it is
  // finished with the id.
  pid_t child = lumo::port::SpawnProgram("/bin/true", {"/bin/true"});
  int watch = lumo::port::OpenProcessWatch(child);
  // A watch that could not be opened ends the wait at once, so the helper does not sit out the 30
  // seconds.
  EXPECT_TRUE(lumo::test::WaitUntil([&] { return watch < 0 || lumo::port::ProcessHasEnded(watch); },
                                    std::chrono::seconds(30), "/bin/true to end"));
  lumo::port::CloseProcessWatch(watch);
  return child;
}

// Puts a test clock in place for the indexer's status code and takes it out again at scope end.
// Declare it after the clock it points to, so that it is destroyed first and the pointer never
// outlives the clock.
class ClockScope {
 public:
  explicit ClockScope(lumo::Clock* c) { SetIndexerClock(c); }
  ~ClockScope() { SetIndexerClock(nullptr); }
};

TEST(IndexerStatus, CodesAndRememberedBookAsTheMainWindowSeesThem) {
  IndexerHome home;
  lumo::test::FakeClock clock(lumo::test::FakeClock::Mode::kManual);
  ClockScope scope(&clock);
  StandInMain main;
  PlatformProvider provider;

  // Codes 0, 11 and -1 are passed with a valid EAN and still must leave no trace, neither a
  // message nor a remembered book.
  for (int bad : {0, 11, -1}) provider.ReportIndexerStatus(bad, kEan);
  EXPECT_TRUE(main.Codes().empty());
  EXPECT_TRUE(CurrentIndexing().ean.empty());

  provider.ReportIndexerStatus(kIndexerStarted, "");
  provider.ReportIndexerStatus(kIndexStarted, kEan);
  IndexingProgress p = CurrentIndexing();
  EXPECT_EQ(p.ean, kEan);
  EXPECT_NE(p.startTick, 0u);
  // Without this step a report that wrongly restarted the timing would store the same tick, and
  // the comparison below could not notice it.
  clock.Advance(std::chrono::milliseconds(1500));
  provider.ReportIndexerStatus(kExtrasStarted, kEan);
  EXPECT_EQ(CurrentIndexing().startTick, p.startTick) << "only codes 3 and 4 change the book";
  provider.ReportIndexerStatus(kIndexWritten, kEan);
  EXPECT_TRUE(CurrentIndexing().ean.empty());
  EXPECT_EQ(CurrentIndexing().startTick, 0u);
  provider.ReportIndexerStatus(kIndexerRunFinished, "");

  // The refused codes are absent and the rest arrive in the order reported. Codes 1 and 2 concern
  // the whole run and carry no bytes at all, not even a NUL.
  std::vector<Received> want = {
      {1, ""}, WithEan(3, kEan), WithEan(9, kEan), WithEan(4, kEan), {2, ""}};
  EXPECT_EQ(main.Codes(), want);
  ASSERT_EQ(main.Codes()[1].bytes.size(), 14u);
  EXPECT_EQ(main.Codes()[1].bytes.back(), '\0');
}

// With no StandInMain there is no window to receive the report. The remembered book must not
// depend on delivery, because the hang watchdog takes its start time from it.
TEST(IndexerStatus, WithoutAMainWindowTheBookIsStillRemembered) {
  IndexerHome home;
  PlatformProvider provider;
  provider.ReportIndexerStatus(kIndexStarted, kEan);
  EXPECT_EQ(CurrentIndexing().ean, kEan);
  EXPECT_NE(CurrentIndexing().startTick, 0u);
}

// In the wrapping case the expected 511 is 0xFFFFFFFF - 0xFFFFFF00 = 255 plus 0x100 = 256. Plain
// unsigned subtraction gives 512, so replacing TickElapsed with now - start would change this
// result.
TEST(IndexerShell, TickElapsedAcrossTheWrap) {
  struct Case {
    uint32_t start, now, elapsed;
  } cases[] = {{0xFFFFFF00u, 0x00000100u, 511}, {1000, 1000, 0}, {1000, 2801000, 2800000}};
  for (const Case& c : cases) EXPECT_EQ(TickElapsed(c.start, c.now), c.elapsed) << c.start;
}

// Limits and hooks that let a watchdog fire without ending the test process: terminate only
// counts. The hooks capture this, so the rig must stay where it is and outlive every frame that
// was given them.
struct WatchdogRig {
  explicit WatchdogRig(int64_t resident) {
    // Reads the member at each call, so a test may change resident after the frame is built. The
    // constructor's parameter has the same name, hence the explicit this.
    hooks.workingSet = [this] { return this->resident; };
    hooks.terminate = [this] { ++terminated; };
    hooks.shutdownIndexing = [] {};
    this->resident = resident;
    limits.memoryLimit = 1000;
    limits.hangLimitMs = 60000;
  }
  ShellLimits limits;
  ShellHooks hooks;
  int64_t resident = 0;
  int terminated = 0;
};

// The limit itself is still allowed: 1000 does nothing and 1001 terminates. Without a book the
// report is code 5 with no bytes and no skip marker is written; with one, the EAN is sent and its
// marker file appears.
TEST(IndexerShell, MemoryWatchdogReportsAndSkipsOnlyARealBook) {
  IndexerHome home;
  lumo::test::FakeClock clock(lumo::test::FakeClock::Mode::kManual);
  ClockScope scope(&clock);
  StandInMain main;
  struct Case {
    int64_t resident;
    std::string book;  // being indexed
    bool killed;
  } cases[] = {{1000, "", false}, {1001, "", true}, {5000, kEan, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.resident);
    WatchdogRig rig(c.resident);
    // The remembered book lives outside the frame and the provider, so one left by an earlier case
    // would otherwise be blamed here.
    ClearCurrentIndexing();
    PlatformProvider provider;
    if (!c.book.empty()) provider.ReportIndexerStatus(kIndexStarted, c.book);
    IndexerFrame frame(rig.limits, rig.hooks, clock);
    size_t before = main.Codes().size();
    frame.OnTimer(kTimerWatchdog);
    EXPECT_EQ(rig.terminated, c.killed ? 1 : 0);
    auto codes = main.Codes();
    codes.erase(codes.begin(), codes.begin() + before);
    if (c.killed) {
      Received want = c.book.empty() ? Received{5, ""} : WithEan(5, c.book);
      EXPECT_EQ(codes, std::vector<Received>{want});
    } else
      EXPECT_TRUE(codes.empty());
    EXPECT_FALSE(TMUtil::GetFileAttributesUtf8(home.Indices() + "___.txt"));
    // The home folder is shared by the cases, so the marker of a book stays on disk. The case with
    // a book has to come last, or a later case without one would find that file.
    EXPECT_EQ(TMUtil::GetFileAttributesUtf8(home.Indices() + kEan + "___.txt"), !c.book.empty());
  }
}

// Zero resident bytes keep the memory watchdog quiet, so only the book's age counts: 60000 ms
// passes, 60001 ms terminates. The marker left behind holds the EAN as its text.
TEST(IndexerShell, HangWatchdogTimesTheBookFromItsStart) {
  IndexerHome home;
  lumo::test::FakeClock clock(lumo::test::FakeClock::Mode::kManual);
  ClockScope scope(&clock);
  StandInMain main;
  WatchdogRig rig(0);
  PlatformProvider provider;
  IndexerFrame frame(rig.limits, rig.hooks, clock);

  provider.ReportIndexerStatus(kIndexStarted, kEan);
  clock.Advance(std::chrono::milliseconds(60000));
  frame.OnTimer(kTimerWatchdog);
  EXPECT_EQ(rig.terminated, 0) << "exactly the limit is no hang";
  clock.Advance(std::chrono::milliseconds(1));
  frame.OnTimer(kTimerWatchdog);
  EXPECT_EQ(rig.terminated, 1);
  EXPECT_EQ(main.Codes().back(), WithEan(6, kEan));
  EXPECT_EQ(lumo::test::TempDir::Read(home.Indices() + kEan + "___.txt"), kEan);
}

TEST(IndexerShell, AFailedIndexWriteStopsTheHangClock) {
  IndexerHome home;
  lumo::test::FakeClock clock(lumo::test::FakeClock::Mode::kManual);
  ClockScope scope(&clock);
  WatchdogRig rig(0);
  PlatformProvider provider;
  TMRVP_SetPlatformProvider(&provider);
  // A book that opens (status 3) but has no start: the write fails.
  struct NoStart : IndexableBook {
    bool IsPdf() const override { return false; }
    std::vector<IndexTocEntry> TableOfContents() override { return {}; }
    std::vector<std::string> PageNames() override { return {}; }
    std::unique_ptr<IndexUnitIterator> Units() override { return nullptr; }
  };
  struct Opener : IndexBookOpener {
    std::unique_ptr<IndexableBook> Open(const std::string&) override {
      return std::make_unique<NoStart>();
    }
  } opener;
  IndexerSteps steps;
  steps.opener = &opener;
  IndexingWorker worker(steps);
  EXPECT_FALSE(worker.IndexBook(nullptr, TMRVP_GetTempFolder(), home.Indices(), kEan, false));
  // The registered provider is a local object, so the global pointer has to be cleared before the
  // test returns.
  TMRVP_SetPlatformProvider(nullptr);
  // A start tick of 0 means that no book is being timed. That is why the hour added next, 3600000
  // ms against a limit of 60000, does not count as a hang.
  EXPECT_EQ(CurrentIndexing().startTick, 0u);
  clock.Advance(std::chrono::hours(1));
  IndexerFrame frame(rig.limits, rig.hooks, clock);
  frame.OnTimer(kTimerWatchdog);
  EXPECT_EQ(rig.terminated, 0);
  EXPECT_FALSE(TMUtil::GetFileAttributesUtf8(home.Indices() + kEan + "___.txt"));
}

TEST(IndexerShell, ParentHandOverIsTakenOnlyFromTheAnnouncedProcessOrItsChild) {
  IndexerHome home;
  WatchdogRig rig(0);
  IndexerFrame frame(rig.limits, rig.hooks, lumo::SystemClock());
  pid_t self = lumo::port::CurrentProcessId();
  // An unrelated process of this user: a child that has ended but is not reaped yet.
  pid_t child = EndedChild();
  ASSERT_GT(child, 0);

  TMRVP::ChannelMessage m;
  // The sender is this process but the text names its child. The sender is neither that process
  // nor a child of it, so the hand-over is refused.
  m.peer.pid = self;
  m.bytes = std::to_string(child) + std::string(1, '\0');
  frame.OnCopyData(m);
  EXPECT_FALSE(frame.HasParent()) << "a process may not name an unrelated parent";

  m.bytes = std::to_string(self) + std::string(1, '\0');
  frame.OnCopyData(m);
  EXPECT_TRUE(frame.HasParent());

  // Text that is not a positive decimal number removes the parent instead of keeping the old one.
  // The empty string shows this, as the frame still has a parent when it is tried.
  for (const char* text : {"", "abc", "0", "12x", "-5"}) {
    frame.SetParentProcess(text);
    EXPECT_FALSE(frame.HasParent()) << text;
  }
  frame.SetParentProcess(self == 1 ? "1" : std::to_string(self).c_str());
  EXPECT_TRUE(frame.HasParent());
  frame.OnTimer(kTimerWatchdog);
  EXPECT_FALSE(frame.IsDestroyed()) << "the parent is alive";
  // The unreaped child can still be followed although it has ended. Its end is acted on at the
  // next watchdog tick, not when it is set.
  frame.SetParentProcess(std::to_string(child).c_str());
  EXPECT_TRUE(frame.HasParent());
  frame.OnTimer(kTimerWatchdog);
  EXPECT_TRUE(frame.IsDestroyed()) << "the parent has ended";
  lumo::port::WaitForChildExit(child);
}

TEST(IndexerShell, ASecondInstanceHandsOverItsParentAndExits) {
  IndexerHome home;
  WatchdogRig rig(0);
  rig.limits.startDelay = std::chrono::hours(1);  // no worker in this test
  IndexerFrame first(rig.limits, rig.hooks, lumo::SystemClock());
  std::string name = TMRVU_Config().indexerEventAndClassName;
  ASSERT_EQ(first.Create(name), TMRVP::ChannelEndpoint::OpenResult::kOpened);
  EXPECT_FALSE(first.HasParent());
  // The loop needs its own thread: it must take the hand-over while this thread is blocked waiting
  // for the second program to exit.
  std::thread loop([&] { first.RunMessageLoop(); });

  std::string self = std::to_string(lumo::port::CurrentProcessId());
  // The second program names this test process, which is also its real parent, so the hand-over
  // comes from a child of the announced process.
  pid_t second = lumo::port::SpawnProgram(LUMO_INDEXER_PROGRAM, {LUMO_INDEXER_PROGRAM, self});
  ASSERT_GT(second, 0);
  EXPECT_EQ(lumo::port::WaitForChildExit(second), 0);
  first.PostClose();  // queued behind the hand-over
  loop.join();
  EXPECT_TRUE(first.HasParent()) << "the first instance follows the new parent";
  EXPECT_TRUE(first.IsDestroyed());
}

TEST(IndexerShell, TheParentsEndClosesTheIndexerWithinFiveSeconds) {
  IndexerHome home;
  lumo::test::FakeClock clock(lumo::test::FakeClock::Mode::kManual);
  WatchdogRig rig(0);
  // Replaces the rig's small limits with the defaults, since the five seconds under test depend on
  // the shell's real periods.
  rig.limits = ShellLimits{};
  rig.hooks.shutdownIndexing = [] { ShutdownIndexing(); };
  std::atomic<bool> workerStopped{false};
  rig.hooks.worker = [&] {
    EXPECT_TRUE(lumo::test::WaitUntil([] { return IndexerStopFlag() != 0; },
                                      std::chrono::seconds(60), "the worker's stop flag"));
    workerStopped = true;
  };
  // A parent that has already ended (not yet reaped, so its id is still its own).
  pid_t parent = EndedChild();
  ASSERT_GT(parent, 0);
  IndexerFrame frame(rig.limits, rig.hooks, clock);
  ASSERT_EQ(frame.Create(TMRVU_Config().indexerEventAndClassName),
            TMRVP::ChannelEndpoint::OpenResult::kOpened);
  frame.SetParentProcess(std::to_string(parent).c_str());
  ASSERT_TRUE(frame.HasParent());
  std::thread loop([&] { frame.RunMessageLoop(); });
  // The time is advanced in two steps, 500 + 4500 = 5000 ms. The wait between them makes sure the
  // close meets a running worker and not one that never started.
  clock.Advance(std::chrono::milliseconds(500));
  ASSERT_TRUE(lumo::test::WaitUntil([&] { return frame.WorkerStarted(); }, std::chrono::seconds(30),
                                    "the worker to start"));
  clock.Advance(std::chrono::milliseconds(4500));
  loop.join();
  EXPECT_TRUE(frame.IsDestroyed());
  // Read right after the join, so it holds only if the message loop does not return before its
  // worker has finished.
  EXPECT_TRUE(workerStopped);
  EXPECT_EQ(clock.Elapsed(), std::chrono::milliseconds(5000));
  EXPECT_EQ(rig.terminated, 0);
  lumo::port::WaitForChildExit(parent);
}

}  // namespace
}  // namespace TmIndexer

namespace TmIndexer {
namespace {

TEST(IndexerShell, TheMainProgramsCloseRequestStopsTheWorkerAndEndsTheLoop) {
  test::IndexerHome home;
  ShellLimits limits;
  limits.startDelay = std::chrono::milliseconds(1);
  // With an hour between polls, no timer can end the loop during the test, which leaves the close
  // request as the cause.
  limits.pollPeriod = std::chrono::hours(1);
  std::atomic<bool> running{false}, stopped{false}, idle{false};
  ShellHooks hooks;
  hooks.worker = [&] {
    idle = lumo::port::IsCurrentThreadIdle();
    running = true;
    EXPECT_TRUE(lumo::test::WaitUntil([] { return IndexerStopFlag() != 0; },
                                      std::chrono::seconds(60), "the worker's stop flag"));
    stopped = true;
  };
  hooks.terminate = [] { ADD_FAILURE() << "no watchdog may fire"; };
  IndexerFrame frame(limits, hooks, lumo::SystemClock());
  std::string name = TMRVU_Config().indexerEventAndClassName;
  ASSERT_EQ(frame.Create(name), TMRVP::ChannelEndpoint::OpenResult::kOpened);
  std::thread loop([&] { frame.RunMessageLoop(); });
  ASSERT_TRUE(lumo::test::WaitUntil([&] { return running.load(); }, std::chrono::seconds(30),
                                    "the worker to run"));
  EXPECT_EQ(TMRVP::SendChannelClose(name), TMRVP::ChannelSendResult::kDelivered);
  loop.join();
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(idle) << "the worker runs at idle priority";
  // Idle priority belongs to the worker's thread alone and must not spread to the thread that
  // created the frame.
  EXPECT_FALSE(lumo::port::IsCurrentThreadIdle());
  EXPECT_TRUE(frame.IsDestroyed());
}

TEST(IndexerStatus, AMainWindowThatDoesNotAnswerDoesNotHoldTheIndexer) {
  test::IndexerHome home;
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  TMRVP::ChannelEndpoint busy;
  // The handler blocks until release is set, standing for a main window that takes the message but
  // never answers.
  ASSERT_EQ(busy.Open(MainWindowName(),
                      [&](const TMRVP::ChannelMessage&) {
                        std::unique_lock<std::mutex> lock(m);
                        cv.wait(lock, [&] { return release; });
                        return 0;
                      }),
            TMRVP::ChannelEndpoint::OpenResult::kOpened);
  // The timeout is global to the process, so it is set back to 10000 below for the tests that
  // follow.
  SetStatusSendTimeout(50);
  PlatformProvider provider;
  provider.ReportIndexerStatus(kIndexStarted, "9781234567897");  // returns despite no answer
  EXPECT_EQ(CurrentIndexing().ean, "9781234567897");
  SetStatusSendTimeout(10000);
  {
    // The handler uses this test's mutex, condition variable and flag. It must be let go before
    // the endpoint is closed and those locals are destroyed.
    std::lock_guard<std::mutex> lock(m);
    release = true;
  }
  cv.notify_all();
  busy.Close();
}

TEST(IndexerShell, ResidentMemoryIsReadFromTheSystem) {
  EXPECT_GT(lumo::port::ResidentSetBytes(), 0);
}

}  // namespace
}  // namespace TmIndexer
