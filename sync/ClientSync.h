// The client's sync entry points over the sync service: queue a sync of all categories, the
// library, the metadata or the pending categories; the scheduled sync; one sync waited for; a
// full resynchronisation; the status snapshot; and the store maintenance beside them.
//
// They live here rather than on the facade because the facade's library sits below the sync
// service; ClientSync::Instance() pairs the one client with the one sync service.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "cloud/Client.h"
#include "cloud/Proxy.h"
#include "foundation/ReturnCode.h"
#include "sync/SyncService.h"

namespace TMClient {

class ClientSync {
 public:
  static constexpr uint32_t kAll = 1023;
  static constexpr uint32_t kLibrary = 128;
  static constexpr uint32_t kMetadata = 7;

  static ClientSync& Instance();
  ClientSync(Client* client, TMInternal::SyncService* service)
      : client_(client), service_(service) {}

  // Completes callback with a queueing failure itself.
  ReturnCode QueueSync(CallbackBase* callback, uint32_t mask,
                       std::shared_ptr<void> keepAlive = nullptr);
  ReturnCode SyncAll(CallbackBase* callback);
  ReturnCode SyncPendingCategories(CallbackBase* callback,
                                   std::shared_ptr<void> keepAlive = nullptr);
  ReturnCode SyncLibrary(CallbackBase* callback);
  ReturnCode SyncMetadata(CallbackBase* callback);
  ReturnCode SyncLite(CallbackBase* callback);
  ReturnCode SyncScheduled(CallbackBase* callback);

  // One sync on the sync thread, waited for. Callers are served one after another, each with
  // its own result.
  ReturnCode Synchronize(CallbackBase* callback, uint32_t mask);
  // Empties the library and syncs it again (all categories when full, else the library).
  ReturnCode ResetAndSynchronize(CallbackBase* callback, bool full);
  TMInternal::SyncDelta GetSyncStatus();

  void CommitLibrarian();
  // Rows gone means their anchors go too, or the next sync would not bring them back.
  ReturnCode ClearLibrary(bool keepSideloaded);
  ReturnCode DeleteDatabase();

  // What the last synchronous sync returned.
  ReturnCode LastSyncResult();

  // The synchronous sync's callback: forwards to the caller's until the waiting call has
  // returned, then only records.
  class SynchronousCallback : public CallbackBase {
   public:
    explicit SynchronousCallback(CallbackBase* caller) : caller_(caller) {}
    bool DownloadingProgress(int64_t expectedTotal, int64_t soFar) override;
    bool DownloadingComplete(const ReturnCode& result) override;
    void Detach();
    ReturnCode Result();
    lumo::Event& Done() { return done_; }

   private:
    std::mutex m_;
    CallbackBase* caller_;
    ReturnCode result_{kReturnCode_OK};
    lumo::Event done_{true, false};
  };

 private:
  Client* client_;
  TMInternal::SyncService* service_;
  std::mutex synchronizeLock_;
  std::mutex resultLock_;
  ReturnCode lastSyncResult_{kReturnCode_OK};
};

}  // namespace TMClient
