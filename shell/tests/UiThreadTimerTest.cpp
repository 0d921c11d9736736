/*
 * Drives UiThreadTimer on a private GLib context that the test thread owns, so a callback runs
 * only while a test pumps the context. Timers are started with a function and its argument packed
 * as integer words, here Count and the address of an int. The tests then pump and compare the
 * counter, to check firing, stopping, restarting and deletion. Identifiers and the splitting of
 * long waits are checked as plain arithmetic.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "shell/core/UiThreadTimer.h"

namespace lumo::shell {
namespace {

// A private UI context, owned by the test for its whole life.
class TimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context_ = g_main_context_new();
    ASSERT_TRUE(g_main_context_acquire(context_));
  }
  void TearDown() override {
    // The handler goes first: one set by a test refers to locals that are gone by now, and the
    // draining below may still deliver ticks.
    UiThreadTimer::SetTickHandler(context_, nullptr);
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_release(context_);
    g_main_context_unref(context_);
  }
  // Pumps until the condition holds; bounded.
  template <typename F>
  bool PumpUntil(F condition) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!condition() && std::chrono::steady_clock::now() < deadline) {
      // Does not block, so the deadline is looked at again after every turn.
      g_main_context_iteration(context_, FALSE);
    }
    return condition();
  }
  void PumpIdle() {
    while (g_main_context_iteration(context_, FALSE)) {
    }
  }
  GMainContext* context_ = nullptr;
};

void Count(void* counter) { ++*static_cast<int*>(counter); }

TEST_F(TimerTest, IdentifiersCarryTheKindAndASixteenBitSequence) {
  int32_t a = NextTimerIdentifier(kTimerKindRepeating);
  int32_t b = NextTimerIdentifier(kTimerKindRepeating);
  EXPECT_EQ(a >> 16, kTimerKindRepeating);
  EXPECT_EQ(b >> 16, kTimerKindRepeating);
  // The mask covers the wrap: after sequence 0xFFFF comes 0.
  EXPECT_EQ(b & 0xFFFF, (a + 1) & 0xFFFF);
  int32_t last = a;
  // Both kinds draw from one sequence, so 65536 one-shot identifiers bring the low 16 bits back to
  // those of b.
  for (int i = 0; i < 65536; ++i) last = NextTimerIdentifier(kTimerKindOneShot);
  EXPECT_EQ(last >> 16, kTimerKindOneShot);
  EXPECT_EQ(last & 0xFFFF, (b + 65536) & 0xFFFF);  // wrapped around once
}

TEST_F(TimerTest, LongIntervalsAreWaitedInParts) {
  uint64_t rest = 0;
  // One part is at most 4294967294, and 5000000000 - 4294967294 leaves 705032706 for the next. The
  // flag raises a wait of zero to 1.
  EXPECT_EQ(UiThreadTimer::SplitWait(5000000000ull, false, &rest), 4294967294ull);
  EXPECT_EQ(rest, 705032706ull);
  EXPECT_EQ(UiThreadTimer::SplitWait(rest, false, &rest), 705032706ull);
  EXPECT_EQ(rest, 0u);
  EXPECT_EQ(UiThreadTimer::SplitWait(0, false, &rest), 0u);
  EXPECT_EQ(UiThreadTimer::SplitWait(0, true, &rest), 1u);
}

TEST_F(TimerTest, OneShotFiresOnceAndIsDeleted) {
  int calls = 0;
  auto* timer = new UiThreadTimer(context_, kTimerKindOneShot);
  timer->Start(0, 0, false, reinterpret_cast<uintptr_t>(&Count),
               reinterpret_cast<uintptr_t>(&calls));
  // Read now, because the timer deletes itself once it has fired and the pointer is then dead.
  int32_t id = timer->identifier();
  EXPECT_EQ(calls, 0);  // only on the UI thread's turn
  ASSERT_TRUE(PumpUntil([&] { return calls == 1; }));
  PumpIdle();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(UiThreadTimer::TakeTimer(context_, id), nullptr);  // deleted after firing
}

TEST_F(TimerTest, RepeatingTimerFiresUntilStopped) {
  int calls = 0;
  UiThreadTimer timer(context_, kTimerKindRepeating);
  timer.Start(0, 0, true, reinterpret_cast<uintptr_t>(&Count), reinterpret_cast<uintptr_t>(&calls));
  ASSERT_TRUE(PumpUntil([&] { return calls >= 3; }));
  timer.Stop();
  int seen = calls;
  PumpIdle();
  EXPECT_EQ(calls, seen);
  EXPECT_EQ(timer.GetCallbackWord(0), 0u);
  EXPECT_EQ(timer.GetCallbackWord(7), 0u);
}

TEST_F(TimerTest, AStoppedTimerWhoseTickIsQueuedCallsNothing) {
  std::vector<int32_t> ticks;
  UiThreadTimer::SetTickHandler(context_, [&](int32_t id) {
    // Records the tick and still passes it on, so the lookup by identifier really runs and must
    // find no timer.
    ticks.push_back(id);
    UiThreadTimer::HandleProviderTick(context_, id);
  });
  int calls = 0;
  UiThreadTimer timer(context_, kTimerKindRepeating);
  timer.Start(0, 0, false, reinterpret_cast<uintptr_t>(&Count),
              reinterpret_cast<uintptr_t>(&calls));
  // The tick is already due; the owner takes the timer out first.
  ASSERT_EQ(UiThreadTimer::TakeTimer(context_, timer.identifier()), &timer);
  ASSERT_TRUE(PumpUntil([&] { return !ticks.empty(); }));
  EXPECT_EQ(calls, 0);
  timer.Stop();
}

TEST_F(TimerTest, StartingARunningTimerOnlyReplacesItsValues) {
  int first = 0, second = 0;
  // Of the repeating kind but started with false: it fires once and is not deleted, so it can live
  // on the stack and be started again.
  UiThreadTimer timer(context_, kTimerKindRepeating);
  timer.Start(0, 0, false, reinterpret_cast<uintptr_t>(&Count),
              reinterpret_cast<uintptr_t>(&first));
  timer.Start(0, 0, false, reinterpret_cast<uintptr_t>(&Count),
              reinterpret_cast<uintptr_t>(&second));
  ASSERT_TRUE(PumpUntil([&] { return second == 1; }));
  PumpIdle();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  // Fired but still running: starting again does not fire again.
  timer.Start(0, 0, false, reinterpret_cast<uintptr_t>(&Count),
              reinterpret_cast<uintptr_t>(&second));
  PumpIdle();
  EXPECT_EQ(second, 1);
  timer.Stop();
}

}  // namespace
}  // namespace lumo::shell
