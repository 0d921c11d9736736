/*
 * Checks manual-reset and auto-reset events, waiting on several at once, and time-outs. Waits of 0
 * ms only ask for the state, and FakeClock stands in for the long time-outs, so they take hardly
 * any real time.
 */
#include "port/Event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testsupport/FakeClock.h"
#include "testsupport/WaitUntil.h"

namespace lumo {
namespace {

using std::chrono::milliseconds;
using test::FakeClock;

TEST(EventTest, ManualResetStaysSetUntilReset) {
  Event e(/*manualReset=*/true);
  EXPECT_FALSE(e.IsSet());
  e.Set();
  EXPECT_TRUE(e.Wait(milliseconds(0)));
  EXPECT_TRUE(e.Wait(milliseconds(0)));
  e.Reset();
  EXPECT_FALSE(e.Wait(milliseconds(0)));
}

TEST(EventTest, AutoResetIsConsumedByOneWait) {
  Event e(/*manualReset=*/false, /*initiallySet=*/true);
  EXPECT_TRUE(e.Wait(milliseconds(0)));
  EXPECT_FALSE(e.IsSet());
  EXPECT_FALSE(e.Wait(milliseconds(0)));
}

TEST(EventTest, WaitAnyPrefersEarlierEventAndConsumesOnlyTheWinner) {
  Event first(false), second(false);
  first.Set();
  second.Set();
  EXPECT_EQ(Event::WaitAny({&first, &second}, milliseconds(0)), 0);
  EXPECT_FALSE(first.IsSet());
  EXPECT_TRUE(second.IsSet());
  // The second event was left set by the first call, so it can win now.
  EXPECT_EQ(Event::WaitAny({&first, &second}, milliseconds(0)), 1);
}

TEST(EventTest, TimeoutRunsOnTheInjectedClock) {
  FakeClock clock;
  Event e(true);
  EXPECT_EQ(Event::WaitAny({&e}, milliseconds(30000), clock), Event::kTimeout);
  // In its default mode FakeClock moves on by itself as the code waits, here by exactly the
  // time-out.
  EXPECT_EQ(clock.Elapsed(), milliseconds(30000));
}

TEST(EventTest, SetFromAnotherThreadWakesAnInfiniteWait) {
  Event e(false);
  std::thread t([&] { e.Set(); });
  EXPECT_TRUE(e.Wait());
  t.join();
}

TEST(EventTest, ManualClockWaitEndsOnlyWhenTimeIsAdvanced) {
  FakeClock clock(FakeClock::Mode::kManual);
  Event e(true);
  // 1 means no answer yet; the only event in the list has index 0.
  std::atomic<int> result{1};
  std::thread t([&] { result = Event::WaitAny({&e}, milliseconds(5000), clock); });
  // Each check adds 1000 ms, so the 5000 ms wait takes five; more may be added before the thread
  // stores its result, hence "at least" below.
  EXPECT_TRUE(lumo::test::WaitUntil(
      [&] {
        if (result != 1) return true;
        clock.Advance(milliseconds(1000));
        return false;
      },
      std::chrono::seconds(30), "the wait to time out on the advanced clock"));
  t.join();
  EXPECT_EQ(result, Event::kTimeout);
  EXPECT_GE(clock.Elapsed(), milliseconds(5000));
}

}  // namespace
}  // namespace lumo
