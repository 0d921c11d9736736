#include "port/Locks.h"

#include <gtest/gtest.h>

#include <thread>

#include "port/Event.h"

namespace {

// True when another thread cannot take the mutex right now.
bool HeldElsewhere(TMUtil::Mutex& m) {
  bool taken = false;
  std::thread t([&] {
    taken = m.TryLock();
    if (taken) m.Unlock();
  });
  t.join();
  return !taken;
}

TEST(LocksTest, MutexIsReentrantForItsOwner) {
  TMUtil::Mutex m;
  m.Lock();
  EXPECT_TRUE(m.TryLock());
  m.Unlock();
  EXPECT_TRUE(HeldElsewhere(m));
  m.Unlock();
  EXPECT_FALSE(HeldElsewhere(m));
}

TEST(LocksTest, GuardCountsNoNestingAndLeavesOnce) {
  TMUtil::Mutex m;
  m.Lock();  // an outer hold that must survive the guard
  {
    TMUtil::MutexLock guard(m);
    EXPECT_TRUE(guard.IsHeld());
    guard.Lock();
    EXPECT_TRUE(guard.TryLock());
  }
  EXPECT_TRUE(HeldElsewhere(m));  // the guard left exactly once
  m.Unlock();
  EXPECT_FALSE(HeldElsewhere(m));
}

TEST(LocksTest, UnlockWithoutHoldAndRelockInOneScope) {
  TMUtil::Mutex m;
  {
    TMUtil::MutexLock guard(&m);
    guard.Unlock();
    guard.Unlock();  // nothing to leave
    EXPECT_FALSE(HeldElsewhere(m));
    guard.Lock();
    EXPECT_TRUE(HeldElsewhere(m));
    guard.Unlock();
  }  // the destructor after an explicit Unlock leaves nothing
  m.Lock();
  EXPECT_TRUE(HeldElsewhere(m));
  m.Unlock();
}

TEST(LocksTest, TryOnlyGuardFailsWhileAnotherThreadHolds) {
  TMUtil::Mutex& m = TMRVU_ReaderKitLock;
  lumo::Event taken(true), release(true);
  std::thread holder([&] {
    TMUtil::MutexLock guard(m);
    taken.Set();
    release.Wait();
  });
  taken.Wait();
  {
    TMUtil::MutexLock guard(m, /*tryOnly=*/true);
    EXPECT_FALSE(guard.IsHeld());
    EXPECT_FALSE(guard.TryLock());
  }  // must not leave the other thread's hold
  EXPECT_TRUE(HeldElsewhere(m));
  release.Set();
  holder.join();
  TMUtil::MutexLock guard(m, /*tryOnly=*/true);
  EXPECT_TRUE(guard.IsHeld());
}

TEST(LocksTest, GuardsSerialiseThreads) {
  TMUtil::Mutex m;
  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        TMUtil::MutexLock outer(m);
        TMUtil::MutexLock inner(m);  // re-entry through a second guard
        ++counter;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 40000);
}

}  // namespace
