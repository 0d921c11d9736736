/*
 * Checks the synchronisation of pending categories without a client: first how it takes and
 * returns the shared exclusive name, then how its callback object waits. Wait ends with the
 * completion's own code, with a pending-operation code on shutdown, or with a timeout.
 */
#include <gtest/gtest.h>

#include <thread>

#include "scriptservices/ExclusiveThreads.h"
#include "scriptservices/PendingCategorySync.h"
#include "testsupport/FakeClock.h"

namespace lumo::test {
namespace {

TEST(PendingCategorySync, HeldNameGives1011AndSendsNothing) {
  AutoRunningExclusiveThreadsList pageSync(kExclusiveSyncOrUpgrade);
  ReturnCode result;
  EXPECT_EQ(SynchronizePendingCategories(result).GetCode(), kReturnCode_PendingOperationException);
  EXPECT_TRUE(IsExclusiveThreadRunning(kExclusiveSyncOrUpgrade));
}

TEST(PendingCategorySync, NothingPendingAnswers1000AndGivesTheNameBack) {
  // Starts as an error, so an OK cannot be a leftover.
  ReturnCode result(kReturnCode_GenericErrorException);
  EXPECT_EQ(SynchronizePendingCategories(result).GetCode(), kReturnCode_OK);
  EXPECT_FALSE(IsExclusiveThreadRunning(kExclusiveSyncOrUpgrade));
}

TEST(PendingCategorySync, TheWaitEndsOnCompletionShutdownOrTimeOut) {
  FakeClock clock;
  {
    SynchronizePendingCategoriesCallback done;
    std::thread syncThread(
        [&] { done.DownloadingComplete(ReturnCode(kReturnCode_NetworkException)); });
    // Completion comes before Wait begins, so the result has to be remembered and not just
    // signalled.
    syncThread.join();
    EXPECT_EQ(done.Wait(clock, kPendingSyncTimeout, {}).GetCode(), kReturnCode_NetworkException);
  }
  {
    SynchronizePendingCategoriesCallback never;
    int asked = 0;
    // The stop question is asked repeatedly; the third answer ends the wait.
    EXPECT_EQ(never.Wait(clock, kPendingSyncTimeout, [&] { return ++asked == 3; }).GetCode(),
              kReturnCode_PendingOperationException);
  }
  {
    SynchronizePendingCategoriesCallback never;
    auto before = clock.Elapsed();
    EXPECT_EQ(never.Wait(clock, std::chrono::seconds(5), [] { return false; }).GetCode(),
              kReturnCode_NetworkTimeoutException);
    // The five seconds pass on the fake clock.
    EXPECT_EQ(clock.Elapsed() - before, std::chrono::seconds(5));
  }
}

}  // namespace
}  // namespace lumo::test
