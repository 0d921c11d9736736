/*
 * Turns sync requests into category masks and hands them to the sync service, which reports back
 * through a callback. The queueing calls meet in QueueSync, which completes the callback itself
 * when the request cannot be queued. Synchronize builds on that: it wraps the caller's callback in
 * a SynchronousCallback, shares it with the queued request and blocks until completion or client
 * shutdown. The last synchronous result sits under a lock of its own. Clearing the store runs
 * under the Librarian lock and is followed by an anchor reset.
 */
#include "sync/ClientSync.h"

#include "foundation/Log.h"
#include "store/Librarian.h"

namespace TMClient {

namespace {
#define CLIENT_SYNC_LOG(level, ...) TM_LOG("Client", TMUtil::level, __VA_ARGS__)
}  // namespace

ClientSync& ClientSync::Instance() {
  // Made on first use, which the language guards against racing threads, and never deleted, so
  // code running at process exit can still call it.
  static ClientSync* instance =
      new ClientSync(Client::GetInstance(), TMInternal::SyncService::GetInstance());
  return *instance;
}

bool ClientSync::SynchronousCallback::DownloadingProgress(int64_t expectedTotal, int64_t soFar) {
  std::lock_guard<std::mutex> hold(m_);
  return caller_ ? caller_->DownloadingProgress(expectedTotal, soFar) : false;
}

bool ClientSync::SynchronousCallback::DownloadingComplete(const ReturnCode& result) {
  {
    // Recording and forwarding share one lock, so Detach cannot return while the caller's callback
    // is running. That callback must not reenter this object, as the mutex is not recursive.
    std::lock_guard<std::mutex> hold(m_);
    result_ = result;
    if (caller_) caller_->DownloadingComplete(result);
  }
  // Set only once the result is in place, because the waiting thread reads Result() as soon as it
  // wakes.
  done_.Set();
  return true;
}

// Waits out a forwarded call in progress, then stops further ones, so the caller may destroy its
// callback afterwards.
void ClientSync::SynchronousCallback::Detach() {
  std::lock_guard<std::mutex> hold(m_);
  caller_ = nullptr;
}

ReturnCode ClientSync::SynchronousCallback::Result() {
  std::lock_guard<std::mutex> hold(m_);
  return result_;
}

ReturnCode ClientSync::QueueSync(CallbackBase* callback, uint32_t mask,
                                 std::shared_ptr<void> keepAlive) {
  ReturnCode rc = service_->QueueSyncRequest(callback, mask, std::move(keepAlive));
  if (rc.IsError()) {
    service_->SetState(TMInternal::SYNCSTATE_SYNCFAILED);
    if (callback) callback->DownloadingComplete(rc);
  }
  return rc;
}

ReturnCode ClientSync::SyncAll(CallbackBase* callback) {
  CLIENT_SYNC_LOG(kLogInfo, "Queueing all categories for Sync");
  // The returned mask can be dropped: kAll (1023) has the ten lowest bits set, kLibrary (128) and
  // kMetadata (7) among them.
  client_->TakePendingCategories();
  return QueueSync(callback, kAll);
}

ReturnCode ClientSync::SyncPendingCategories(CallbackBase* callback,
                                             std::shared_ptr<void> keepAlive) {
  CLIENT_SYNC_LOG(kLogInfo, "Queueing all categories for Sync");
  const uint32_t mask = client_->TakePendingCategories();
  if (mask != 0) return QueueSync(callback, mask, std::move(keepAlive));
  // With nothing pending the callback is completed right here, on the calling thread, so whoever
  // waits for it is not left hanging.
  if (callback) callback->DownloadingComplete(ReturnCode(kReturnCode_OK));
  return ReturnCode(kReturnCode_OK);
}

ReturnCode ClientSync::SyncLibrary(CallbackBase* callback) {
  CLIENT_SYNC_LOG(kLogInfo, "Queueing LibraryObject category for Sync");
  return QueueSync(callback, kLibrary);
}

ReturnCode ClientSync::SyncMetadata(CallbackBase* callback) {
  CLIENT_SYNC_LOG(kLogInfo, "Queueing ReadPosition, Bookmark, and Annotation categories for Sync");
  return QueueSync(callback, kMetadata);
}

ReturnCode ClientSync::SyncLite(CallbackBase*) {
  CLIENT_SYNC_LOG(
      kLogInfo,
      "NOT YET IMPLEMENTED:  Pinging the server for notifications, to see what we need to sync");
  return ReturnCode(kReturnCode_OK);
}

ReturnCode ClientSync::SyncScheduled(CallbackBase* callback) {
  CLIENT_SYNC_LOG(kLogInfo, "Performing scheduled sync");
  // Comes before the queueing, so a request that cannot be queued does not stop the next timed
  // one.
  service_->ScheduleNextSync();
  return SyncAll(callback);
}

ReturnCode ClientSync::Synchronize(CallbackBase* callback, uint32_t mask) {
  // Each caller has its own completion and result; one waits for the other.
  std::lock_guard<std::mutex> serial(synchronizeLock_);
  {
    std::lock_guard<std::mutex> hold(resultLock_);
    lastSyncResult_ = ReturnCode(kReturnCode_OK);
  }
  if (mask == kAll) client_->TakePendingCategories();
  // Shared with the queued request, which may outlive this call when the client shuts down.
  auto waiter = std::make_shared<SynchronousCallback>(callback);
  // The return code can be ignored: a queueing failure completes the waiter, which ends the wait
  // below with that error.
  QueueSync(waiter.get(), mask, waiter);
  const int woke = lumo::Event::WaitAny({&client_->ClientShutdownEvent(), &waiter->Done()},
                                        lumo::Clock::kInfinite);
  ReturnCode result(kReturnCode_OK);
  // Index 0 is the shutdown event, by its place in the list. The request may still be running, so
  // the waiter lets go of the caller's callback before this call returns.
  if (woke == 0) {
    waiter->Detach();
    CLIENT_SYNC_LOG(kLogWarn, "Client shutting down while synchronous sync in-progress");
    result = ReturnCode(kReturnCode_PendingOperationException, TM_RC_HERE);
    result.SetInfoText("Client shutting down...");
  } else if (woke == 1) {
    result = waiter->Result();
  } else {
    waiter->Detach();
    CLIENT_SYNC_LOG(
        kLogError,
        "Unknown value (%d) returned from WaitForMultipleObjects() during synchronous Sync", woke);
    result = ReturnCode(kReturnCode_GenericErrorException, TM_RC_HERE);
    result.SetInfoText("Unknown value (" + std::to_string(woke) +
                       ") returned from WaitForMultipleObjects()");
  }
  std::lock_guard<std::mutex> hold(resultLock_);
  lastSyncResult_ = result;
  return result;
}

// Takes only resultLock_, so it does not wait for a running Synchronize; during one it gives the
// OK stored at the start.
ReturnCode ClientSync::LastSyncResult() {
  std::lock_guard<std::mutex> hold(resultLock_);
  return lastSyncResult_;
}

ReturnCode ClientSync::ResetAndSynchronize(CallbackBase* callback, bool full) {
  return service_->ResetAndSynchronize(callback, full ? kAll : kLibrary);
}

TMInternal::SyncDelta ClientSync::GetSyncStatus() { return service_->GetLocalChanges(); }

void ClientSync::CommitLibrarian() {
  TMInternal::LibrarianLock lock(TMInternal::LibrarianLock::Mode::Locked);
  lock->commitAll(true);
}

ReturnCode ClientSync::ClearLibrary(bool keepSideloaded) {
  ReturnCode rc;
  {
    TMInternal::LibrarianLock lock(TMInternal::LibrarianLock::Mode::Locked);
    rc = lock->deleteAllRows(!keepSideloaded, false);
  }
  // Runs even when the deletion failed, and after the block has released the store lock; the
  // caller gets the deletion's code.
  service_->ResetAnchors();
  return rc;
}

ReturnCode ClientSync::DeleteDatabase() {
  ReturnCode rc;
  {
    TMInternal::LibrarianLock lock(TMInternal::LibrarianLock::Mode::Locked);
    rc = lock->deleteDatabase();
  }
  service_->ResetAnchors(false);
  return rc;
}

}  // namespace TMClient
