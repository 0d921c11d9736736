// One sync response applied to the store: anchors, continuation and errors per category, the
// received items, the acknowledgements of what this device sent, then one commit.
#include "foundation/Log.h"
#include "store/Librarian.h"
#include "cloud/Datastores.h"
#include "sync/MessageNodeMapper.h"
#include "sync/SyncMessages.h"

namespace TMInternal {

namespace {
constexpr const char* kChannel = "Sync";
#define SYNC_LOG(level, ...) TM_LOG(kChannel, TMUtil::level, __VA_ARGS__)
}  // namespace

struct SyncService::SavedRows {
  std::vector<std::unique_ptr<DataNode>> nodes;
};

std::unique_ptr<SyncService::SavedRows> SyncService::SaveLocalChanges(uint32_t flags) {
  auto saved = std::make_unique<SavedRows>();
  LibrarianLock lock(LibrarianLock::Mode::Locked);
  for (uint32_t flag : TMClient::kDatastoreBits) {
    if (!(flags & flag & kSyncableMask)) continue;
    UnsentRows(*lock.get(), flag, &saved->nodes);
  }
  return saved;
}

void SyncService::RestoreLocalChanges(SavedRows& saved) {
  if (saved.nodes.empty()) return;
  LibrarianLock lock(LibrarianLock::Mode::LockedTransaction);
  // Written at once with their own modification times, so they stay unsent local changes.
  for (const auto& node : saved.nodes) {
    if (node) lock->addNode(*node, false);
  }
  ReturnCode rc = lock->flushServerTables();
  if (rc.IsError()) rc.Log(kChannel, TMUtil::kLogError);
}

ReturnCode SyncService::HandleServerResponse(const tmsync::SyncResponseV1& response,
                                             bool& continuation, uint32_t& mask) {
  ReturnCode result(kReturnCode_OK);
  continuation = false;
  mask = 0;
  std::lock_guard<std::mutex> changes(changesLock_);
  LibrarianLock lock(LibrarianLock::Mode::LockedTransaction);
  // The items read the store between trees: what they see must not depend on how many came.
  Librarian::KeepServerRows keep(*lock.get());
  // Book files freed by this response's deletions wait for its commit (below).
  struct Applying {
    SyncService& service;
    ~Applying() {
      service.applyingResponse_ = false;
      service.responseBookFiles_.clear();
    }
  } applying{*this};
  applyingResponse_ = true;
  responseBookFiles_.clear();
  // Edits made while the request travelled are written with their own time now; the commit
  // below keeps times as set and would otherwise file them as in step with the service.
  lock->commitAll(true);

  for (const auto& category : response.category()) {
    SYNC_LOG(kLogDebug, "...found SyncCategory:\n%s", SyncLogText(category).c_str());
    if (!category.has_lastanchor()) {
      SYNC_LOG(kLogError, "Missing last anchor!");
      continue;
    }
    const int type = category.categorytype();
    const uint32_t flag = SyncCategoryToDatastore(type);
    if (type != tmsync::BOOKMARK && type != tmsync::ANNOTATION && type != tmsync::READPOSITION &&
        type != tmsync::LIBRARYOBJECT && type != tmsync::LIST)
      continue;
    workingAnchors_[flag] = category.lastanchor();
    if (category.has_continuationrequired() && category.continuationrequired()) {
      SYNC_LOG(kLogInfo, "continuation required for datastore %d", static_cast<int>(flag));
      continuation = true;
      mask |= flag;
    }
    if (category.has_error()) {
      result = tracker_->AddCategoryError(flag, category.error().errorcode());
    } else if (!(emptiedThisSync_ & flag)) {
      // A category under reset is emptied once per sync, so continuation pages add up; its
      // unsent local changes survive the emptying.
      const bool underReset =
          tracker_->ResetAll() || (tracker_->ResetCategoryMask() & flag) || [&] {
            auto h = tracker_->History().find(flag);
            return h != tracker_->History().end() &&
                   h->second.level >= SyncErrorTracker::SYNC_RECOVERY_RESETCAT;
          }();
      std::unique_ptr<SavedRows> saved;
      if (underReset) saved = SaveLocalChanges(flag);
      result = tracker_->PrepareCategoryReset(flag);
      if (saved) RestoreLocalChanges(*saved);
      emptiedThisSync_ |= flag;
    }
  }

  result = HandleSyncItemList(response.items(), response.items_size());
  result = HandleSyncAcks(response);

  for (uint32_t flag : TMClient::kDatastoreBits) {
    // Received rows are in step with the service: time 0 keeps them out of the next request.
    lock->setServerTableTime(TMClient::DatastoreTableName(flag), 0);
  }
  ReturnCode rc = lock->commitAll(false);
  if (rc.IsError()) rc.Log(kChannel, TMUtil::kLogError);
  rc = lock->flushServerTables();
  if (rc.IsError()) rc.Log(kChannel, TMUtil::kLogError);
  lock->clearCache();
  // A file goes only once the rows that named it are gone for good.
  rc = lock.commit();
  if (rc.IsError()) {
    // Nothing of the response was kept: the anchors stay, so the next sync brings it again.
    rc.SetInfoText("committing the sync response");
    rc.Log(kChannel, TMUtil::kLogError);
    return rc;
  }
  DeleteBookFiles(responseBookFiles_);
  return result;
}

ReturnCode SyncService::HandleSyncAcks(const tmsync::SyncResponseV1& response) {
  LibrarianLock lock(LibrarianLock::Mode::LockedTransaction);
  SYNC_LOG(kLogDebug, "%d acks detected", response.acks_size());
  for (const auto& ack : response.acks()) {
    const std::string luid = ack.has_luid() ? ack.luid() : "";
    const std::string guid = ack.has_guid() ? ack.guid() : "";
    const int cat = ack.has_categorytype() ? ack.categorytype() : -1;
    const uint32_t flag = SyncCategoryToDatastore(cat);
    const std::string table = TMClient::DatastoreTableName(flag);
    switch (ack.status()) {
      case tmsync::SUCCESS_STATUS: {
        SYNC_LOG(kLogDebug, "success ack detected for cat=%d luid=%s guid=%s", cat, luid.c_str(),
                 guid.c_str());
        if (luid.empty() || guid.empty()) {
          SYNC_LOG(kLogError, "Either datastore, luid, or guid are invalid. cat=%d luid=%s guid=%s",
                   cat, luid.c_str(), guid.c_str());
          break;
        }
        std::string target = FindUidByGuid(table, guid);
        DBTable& rows = lock->getTable(table);
        if (target.empty()) {
          if (!rows.hasRow(luid)) {
            SYNC_LOG(kLogError, "Couldn't find row for SYNC_ACK cat=%d luid=%s guid=%s", cat,
                     luid.c_str(), guid.c_str());
            break;
          }
          target = luid;
        }
        // Did the row change again after it was sent? Then it stays an unsent local change. A
        // local write or a deletion since the request was built shows in the row's change mark
        // (a deletion leaves the payload as it was); an edit within the same second shows in
        // the payload.
        bool unchanged = true;
        auto sentFlag = sentPayloads_.find(flag);
        if (sentFlag != sentPayloads_.end()) {
          auto sent = sentFlag->second.find(target);
          if (sent != sentFlag->second.end() && sent->second.payload != kDeletedMark) {
            std::unique_ptr<DataNode> now = lock->getNode(table, target);
            const bool hadGuid = !rows.getRow(target).getField("guid").getString().empty();
            unchanged = now && LocalChangeMark(*now) == sent->second.changeMark &&
                        BuildPayload(flag, *now, hadGuid, nullptr) == sent->second.payload;
          }
        }
        DBRow& row = rows.getRow(target);
        if (row.getField("guid").getString() != guid) row.getField("guid").setString(guid, false);
        if (ack.has_modtime())
          row.getField("tm_server_modtime")
              .setString(std::to_string(static_cast<unsigned long long>(ack.modtime())), false);
        const bool deleted = row.getField("tm_deleted").getString() == "1" || row.isDeleted();
        if (!unchanged) {
          // Deleted after its add or update went out: kept with the service's id, so the next
          // sync sends the delete.
          if (deleted)
            SYNC_LOG(kLogInfo, "cat=%d luid=%s was deleted while its change was on the way", cat,
                     luid.c_str());
          break;
        }
        row.setServerModTime(0);
        if (deleted) {
          lock->removeFamily(table, target);
          break;
        }
        if (flag == TMClient::DS_LIBRARYOBJECT) {
          DBField& archiving =
              lock->getTable("LibraryItemStateV2").getRow(target).getField("tm_archivingState");
          const int32_t state = archiving.getInt();
          if (state == 1) archiving.setInt(2, false);
          if (state == 3) archiving.setInt(4, false);
        }
        break;
      }
      case tmsync::ERROR_STATUS: {
        SYNC_LOG(kLogError, "error ack detected for SyncAck:\n%s", SyncLogText(ack).c_str());
        const std::string code = ack.has_error() ? ack.error().errorcode() : "SI00000000";
        if (luid.empty()) {
          tracker_->AddCategoryError(flag, code);
          break;
        }
        // A refused object is kept, also one the service never had or no longer knows: it is
        // still the user's, stays a local change and goes out again with the next sync; this
        // line is its one mention per sync.
        tracker_->AddItemRefusal(flag, code);
        break;
      }
      case tmsync::CONFLICT_STATUS:
        SYNC_LOG(kLogWarn, "conflict ack detected for cat=%d luid=%s guid=%s", cat, luid.c_str(),
                 guid.c_str());
        break;
      case tmsync::DELETE_STATUS:
        SYNC_LOG(kLogDebug, "delete ack detected for cat=%d luid=%s guid=%s", cat, luid.c_str(),
                 guid.c_str());
        break;
    }
    TM_LOG_LATER(kChannel, TMUtil::kLogDebug, SyncLogLaterCopy("...found item, SyncAck:\n", ack));
  }
  return ReturnCode(kReturnCode_OK);
}

ReturnCode SyncService::HandleSyncItemList(
    const google::protobuf::RepeatedPtrField<tmsync::SyncItem>& items, int count) {
  return HandleSyncItems(items, count);
}

// --- full resynchronisation -------------------------------------------------------------------

ReturnCode SyncService::ResetAndSynchronize(TMClient::CallbackBase* callback, uint32_t mask) {
  SYNC_LOG(kLogWarn, "Client requested FULL SYNC");
  std::unique_lock<std::mutex> run(runLock_, std::try_to_lock);
  if (!run.owns_lock() || IsBusy()) {
    ReturnCode rc(kReturnCode_PendingOperationException, TM_RC_HERE);
    rc.SetInfoText("a sync is in progress");
    return rc;
  }
  {
    LibrarianLock lock(LibrarianLock::Mode::Locked);
    lock->commitAll(true);
    std::unique_ptr<SavedRows> saved = SaveLocalChanges(kSyncableMask);
    lock->deleteAllRows(false, false);
    lock->clearCache();
    RestoreLocalChanges(*saved);
    // The rows are gone, so the anchors that described them go too.
    for (uint32_t flag : TMClient::kDatastoreBits) anchors_[flag] = 0;
    workingAnchors_ = anchors_;
    PersistAnchors();
  }
  ReturnCode rc = SynchronizeLocked(callback, mask);
  if (rc.IsError()) {
    rc.SetInfoText("attempting to perform Full Sync");
    rc.Log(kChannel, TMUtil::kLogError);
    SetState(SYNCSTATE_SYNCFAILED);
    return rc;
  }
  SYNC_LOG(kLogSucc, "Successfully processed Full Sync");
  return ReturnCode(kReturnCode_OK);
}

}  // namespace TMInternal
