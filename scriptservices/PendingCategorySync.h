// The synchronisation that account operations and downloads run after their work: sends the
// categories with pending local changes, waits for it, then tells the page what changed. Shares
// its exclusive name with the page's synchronisation and the App object's upgrade. The cloud
// object forwards its SynchronizePendingCategories here.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "cloud/Proxy.h"
#include "foundation/ReturnCode.h"
#include "port/Clock.h"

class SynchronizePendingCategoriesCallback : public TMClient::CallbackBase {
 public:
  bool DownloadingProgress(int64_t, int64_t) override { return false; }
  bool DownloadingComplete(const ReturnCode& result) override;
  void ContentTypeReceived(int, const std::string&) override {}

  // Waits, testing once a second, until the sync reports completion, shuttingDown() holds or
  // timeout passes: the sync's result, 1011 at shutdown, 1040 after the time-out.
  ReturnCode Wait(lumo::Clock& clock, lumo::Clock::Duration timeout,
                  const std::function<bool()>& shuttingDown);
  bool IsDone() const { return done_.load(std::memory_order_acquire); }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  std::atomic<bool> done_{false};
  ReturnCode result_{kReturnCode_OK};
};

// How long a worker waits for the pending-category sync before it gives up.
inline constexpr lumo::Clock::Duration kPendingSyncTimeout = std::chrono::minutes(10);

// Worker threads only. 1000 when nothing was pending or the sync succeeded; 1011 when the
// exclusive name is held (or the client shuts down while waiting); else the sync's error.
ReturnCode SynchronizePendingCategories(ReturnCode& result,
                                        lumo::Clock& clock = lumo::SystemClock(),
                                        lumo::Clock::Duration timeout = kPendingSyncTimeout);
