/*
 * Runs real threads from a heap record holding a procedure and two integer arguments, and checks
 * the handle that comes back. The start takes over the record, and the procedure's result becomes
 * the exit code. Events, not sleeps, fix the moment at which a thread is observed.
 */
#include "port/Thread.h"

#include <gtest/gtest.h>

#include <atomic>

#include "port/Event.h"
#include "testsupport/FakeClock.h"

namespace {

uint32_t AddArguments(uintptr_t first, uintptr_t second) {
  return static_cast<uint32_t>(first + second);
}

// The event's address travels as an integer, so the event must outlive the thread.
uint32_t WaitForEvent(uintptr_t event, uintptr_t code) {
  reinterpret_cast<lumo::Event*>(event)->Wait();
  return static_cast<uint32_t>(code);
}

TEST(ThreadTest, EntryFreesTheRecordAndReturnsTheProcedureResult) {
  // Leak detection fails this test when the entry keeps the record.
  EXPECT_EQ(TMRVP_ThreadEntry(new TMRVP_ThreadStart{&AddArguments, 40, 2}), 42u);
}

TEST(ThreadTest, ExitCodeIsTheProcedureResult) {
  uint32_t id = 0;
  TMRVP_Thread thread = TMRVP_BeginThread(new TMRVP_ThreadStart{&AddArguments, 7, 1000}, &id);
  ASSERT_TRUE(thread);
  EXPECT_NE(id, 0u);
  EXPECT_EQ(id, thread.GetId());
  EXPECT_TRUE(thread.Wait());
  EXPECT_EQ(thread.GetExitCode(), 1007u);
}

TEST(ThreadTest, WaitTimesOutOnTheInjectedClockWhileTheThreadRuns) {
  lumo::Event go(true);
  lumo::test::FakeClock clock;
  TMRVP_Thread thread =
      TMRVP_BeginThread(new TMRVP_ThreadStart{&WaitForEvent, reinterpret_cast<uintptr_t>(&go), 5});
  ASSERT_TRUE(thread);
  // The thread is blocked on the event, so the wait can only time out; the fake clock passes the
  // 30 seconds.
  EXPECT_FALSE(thread.Wait(std::chrono::seconds(30), clock));
  EXPECT_EQ(clock.Elapsed(), std::chrono::seconds(30));
  EXPECT_EQ(thread.GetExitCode(), TMRVP_Thread::kStillActive);
  go.Set();
  EXPECT_TRUE(thread.Wait());
  EXPECT_EQ(thread.GetExitCode(), 5u);
}

TEST(ThreadTest, DroppedHandleLeavesTheThreadRunning) {
  // Static, because the thread may still be inside Set when the test returns.
  static std::atomic<int> ran{0};
  static lumo::Event done(true);
  auto procedure = [](uintptr_t, uintptr_t) -> uint32_t {
    ran = 1;
    done.Set();
    return 0;
  };
  // The returned handle is a temporary, destroyed at the end of this statement.
  TMRVP_BeginThread(new TMRVP_ThreadStart{procedure, 0, 0});
  EXPECT_TRUE(done.Wait());
  EXPECT_EQ(ran.load(), 1);
}

TEST(ThreadTest, NoRecordStartsNothing) {
  TMRVP_Thread thread = TMRVP_BeginThread(nullptr);
  EXPECT_FALSE(thread);
  // An empty handle reports failure instead of a finished thread.
  EXPECT_FALSE(thread.Wait(std::chrono::milliseconds(0)));
}

}  // namespace
