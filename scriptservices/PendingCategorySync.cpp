/*
 * Sends pending category changes and blocks the worker until the outcome is known.
 * SynchronizePendingCategories takes the exclusive name, starts the sync with a shared callback
 * and sits in Wait until DownloadingComplete stores the result and wakes it. Local changes are
 * collected and announced only after a wait without error.
 */
#include "scriptservices/PendingCategorySync.h"

#include <memory>

#include "cloud/Client.h"
#include "cloudops/SyncWrappers.h"
#include "library/LibraryChanges.h"
#include "scriptbridge/ScaffoldCallbacks.h"
#include "scriptservices/ExclusiveThreads.h"

bool SynchronizePendingCategoriesCallback::DownloadingComplete(const ReturnCode& result) {
  {
    // Storing under the lock means a waiter cannot miss the wake-up between its test and its
    // sleep. result_ is set first, so whoever sees done_ finds the final result.
    std::lock_guard<std::mutex> hold(lock_);
    result_ = result;
    done_.store(true, std::memory_order_release);
  }
  cv_.notify_all();
  return true;
}

ReturnCode SynchronizePendingCategoriesCallback::Wait(lumo::Clock& clock,
                                                      lumo::Clock::Duration timeout,
                                                      const std::function<bool()>& shuttingDown) {
  const auto deadline = clock.DeadlineAfter(timeout);
  std::unique_lock<std::mutex> hold(lock_);
  while (!IsDone()) {
    if (shuttingDown && shuttingDown()) {
      return ReturnCode(kReturnCode_PendingOperationException, TM_RC_HERE);
    }
    if (clock.Now() >= deadline) return ReturnCode(kReturnCode_NetworkTimeoutException, TM_RC_HERE);
    // Nothing signals cv_ at shutdown, so the wait is cut into slices: with 2.5 seconds left they
    // are about 1, 1 and 0.5.
    auto next = std::min(deadline, clock.DeadlineAfter(std::chrono::seconds(1)));
    clock.WaitUntil(hold, cv_, next, [this] { return IsDone(); });
  }
  return result_;
}

ReturnCode SynchronizePendingCategories(ReturnCode& result, lumo::Clock& clock,
                                        lumo::Clock::Duration timeout) {
  AutoRunningExclusiveThreadsList guard(kExclusiveSyncOrUpgrade);
  result = guard.GetReturnCode();
  TMClient::Client* client = TMClient::Client::GetInstance();
  if (result.IsError() || !client || !client->HasPendingCategories()) return result;

  // The sync thread keeps the callback alive, so a worker that stops waiting (shutdown,
  // time-out) leaves it nothing dangling to complete.
  auto callback = std::make_shared<SynchronizePendingCategoriesCallback>();
  result = TMRVCL_SyncPendingCategories(callback.get(), callback);
  if (result.IsError()) return result;
  result =
      callback->Wait(clock, timeout, [client] { return client->ClientShutdownEvent().IsSet(); });
  if (result.IsError()) return result;

  TMInternal::SyncDelta changes;
  TMRVCL_GetLocalChanges(changes);
  TMRVU_NotifyLibraryChanges(changes);
  SyncDelta delta;
  for (const auto& [kind, eans] : changes.changes) {
    // Kinds without any ean are left out, so delta holds no empty sets.
    if (!eans.empty()) delta[kind].insert(eans.begin(), eans.end());
  }
  TMRVWKG_OnSynchronizeComplete(delta);
  return result;
}
