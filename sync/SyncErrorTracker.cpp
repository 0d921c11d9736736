/*
 * Decides how later syncs recover from server errors. During a sync, error codes are looked up in
 * a shared table and gathered in masks; Finalize then folds the masks into history_, a count and
 * level per datastore, and clears them. The next sync reads that history through RecoveryMask,
 * ResetAnchors and PrepareCategoryReset to choose what to request again and what to empty first.
 * Item errors are kept in a separate list until TakeItemErrors moves them out.
 */
#include "sync/SyncErrorTracker.h"

#include <unordered_map>

#include "foundation/Log.h"
#include "port/Locks.h"
#include "cloud/Datastores.h"

namespace TMInternal {

namespace {

constexpr const char* kChannel = "Sync";

// constinit rules out dynamic initialisation, so the lock is usable even from another file's
// static constructors.
constinit TMUtil::Mutex gCodeTableLock;

// Allocated once and never freed, so look-ups still work while static objects are being destroyed.
// Callers hold gCodeTableLock.
std::unordered_map<std::string, SyncErrorTracker::RecoveryAction>& CodeTable() {
  static auto* table = new std::unordered_map<std::string, SyncErrorTracker::RecoveryAction>;
  return *table;
}

void BuildCodeTable() {
  TMUtil::MutexLock lock(gCodeTableLock);
  auto& table = CodeTable();
  // Filled once; later calls return here, which makes it cheap enough to call before each look-up.
  if (!table.empty()) return;
  for (const char* code :
       {"SI0001", "SI0002", "SI0004", "SI0006", "SI0007", "SI0008", "SI0009", "SI0010", "SI0016",
        "SI0017", "SI0020", "SI0023", "SI0024", "SI0025", "SI0026", "SI0028", "SI0030", "SI0031"})
    table[code] = SyncErrorTracker::SYNC_RECOVERY_RETRY;
  for (const char* code :
       {"SI0005", "SI0011", "SI0012", "SI0013", "SI0014", "SI0015", "SI0021", "SI0022", "SI0027"})
    table[code] = SyncErrorTracker::SYNC_RECOVERY_DROPITEM;
  table["SI0029"] = SyncErrorTracker::SYNC_RECOVERY_RESETCAT;
  table["AD1007"] = SyncErrorTracker::SYNC_RECOVERY_RESETALL;
}

}  // namespace

SyncErrorTracker::SyncErrorTracker(SyncRecoveryStore* store) : store_(store) { BuildCodeTable(); }

SyncErrorTracker::RecoveryAction SyncErrorTracker::ActionForCode(const std::string& code) {
  // ActionForCode is static and may run before any tracker exists, so it builds the table itself.
  // The call stays above the lock because BuildCodeTable takes the same mutex.
  BuildCodeTable();
  TMUtil::MutexLock lock(gCodeTableLock);
  auto it = CodeTable().find(code);
  return it == CodeTable().end() ? SYNC_RECOVERY_RETRY : it->second;
}

// Only records; nothing is repaired until Finalize. Repeated errors in one sync set the same bit
// and so count once.
ReturnCode SyncErrorTracker::AddCategoryError(uint32_t datastore, const std::string& code) {
  const int bit = static_cast<int>(datastore);
  switch (ActionForCode(code)) {
    case SYNC_RECOVERY_DROPITEM:
      TM_LOG(kChannel, TMUtil::kLogWarn,
             "Processing SYNC_RECOVERY_DROPITEM type error (%s) for category %d", code.c_str(),
             bit);
      retryMask_ |= datastore;
      break;
    case SYNC_RECOVERY_RESETCAT:
      TM_LOG(kChannel, TMUtil::kLogWarn,
             "Processing SYNC_RECOVERY_RESETCAT type error (%s) for category %d", code.c_str(),
             bit);
      resetCategoryMask_ |= datastore;
      break;
    case SYNC_RECOVERY_RESETALL:
      TM_LOG(kChannel, TMUtil::kLogWarn,
             "Processing SYNC_RECOVERY_RESETALL type error (%s) for category %d", code.c_str(),
             bit);
      // The datastore matters only for the log here: RecoveryLevel reports RESETALL for every bit
      // while this is set.
      resetAll_ = true;
      break;
    default:
      TM_LOG(kChannel, TMUtil::kLogWarn,
             "Processing SYNC_RECOVERY_RETRY type error (%s) for category %d", code.c_str(), bit);
      retryMask_ |= datastore;
      break;
  }
  return ReturnCode(kReturnCode_OK);
}

// Unknown codes come back as RETRY and are therefore dropped here, whereas AddCategoryError
// records them.
ReturnCode SyncErrorTracker::AddItemRefusal(uint32_t datastore, const std::string& code) {
  const RecoveryAction action = ActionForCode(code);
  if (action == SYNC_RECOVERY_RESETCAT || action == SYNC_RECOVERY_RESETALL)
    return AddCategoryError(datastore, code);
  return ReturnCode(kReturnCode_OK);
}

ReturnCode SyncErrorTracker::AddItemError(const std::string& guid, const std::string& luid,
                                          uint32_t datastore, int action) {
  // One of the two ids is enough to find the item again; with neither, nothing is recorded.
  if (guid.empty() && luid.empty()) {
    ReturnCode rc(kReturnCode_IllegalArgumentException, TM_RC_HERE);
    rc.SetInfoText("Neither GUID nor LUID specified.");
    return rc;
  }
  itemErrors_.push_back(ItemError{guid, luid, datastore, action});
  return ReturnCode(kReturnCode_OK);
}

// Item errors count only until TakeItemErrors empties the list, so a caller that wants their
// datastores in the request has to ask for the mask first.
uint32_t SyncErrorTracker::RecoveryMask() const {
  if (resetAll_) return TMClient::kAllDatastores;
  uint32_t mask = 0;
  for (const auto& [bit, entry] : history_)
    if (entry.level != 0) mask |= bit;
  for (const ItemError& e : itemErrors_) mask |= e.datastore;
  return mask;
}

void SyncErrorTracker::ResetAnchors(AnchorMap& nextAnchors) const {
  // Covers RESETCAT and RESETALL, and adds an entry where the map has none. Retried datastores
  // need nothing here, as Finalize has already put their old anchor back.
  for (const auto& [bit, entry] : history_)
    if (entry.level >= SYNC_RECOVERY_RESETCAT) nextAnchors[bit] = 0;
}

void SyncErrorTracker::TakeItemErrors(std::vector<ItemError>& errors) {
  errors = std::move(itemErrors_);
  // A moved-from vector is valid but its contents are unspecified; clearing makes sure no error is
  // handed out twice.
  itemErrors_.clear();
}

ReturnCode SyncErrorTracker::PrepareCategoryReset(uint32_t datastore) {
  auto it = history_.find(datastore);
  // Goes by the level an earlier Finalize settled, so errors of the sync now running do not empty
  // anything yet.
  if (it == history_.end() || it->second.level < SYNC_RECOVERY_RESETCAT || !store_)
    return ReturnCode(kReturnCode_OK);
  const char* table = TMClient::DatastoreTableName(datastore);
  if (!table) return ReturnCode(kReturnCode_OK);
  // Results are ignored: a table that cannot be emptied is merged into as it is.
  if (datastore == TMClient::DS_LIBRARYOBJECT) {
    // Side-loaded books live only here; the service cannot send them back.
    store_->RemoveServiceRows(table);
    // A library object's item tree is stored in this table, apart from its state, so both are
    // cleared.
    store_->RemoveServiceRows("LibraryItemV2");
  } else {
    store_->RemoveTable(table);
  }
  return ReturnCode(kReturnCode_OK);
}

// The strongest action wins when several were recorded for one datastore. Looks only at the
// current sync's masks, not at history_.
int SyncErrorTracker::RecoveryLevel(uint32_t bit) const {
  if (resetAll_) return SYNC_RECOVERY_RESETALL;
  if (resetCategoryMask_ & bit) return SYNC_RECOVERY_RESETCAT;
  if (retryMask_ & bit) return SYNC_RECOVERY_RETRY;
  return SYNC_RECOVERY_NONE;
}

// Each level is given three syncs with errors before the next one. RETRY errors on one datastore
// go {1, RETRY}, {2, RETRY}, {1, RESETCAT}, {2, RESETCAT}, {1, RESETALL}.
ReturnCode SyncErrorTracker::Finalize(uint32_t requested, AnchorMap& anchorsToStore,
                                      const AnchorMap& previousAnchors) {
  for (uint32_t bit : TMClient::kDatastoreBits) {
    const int level = RecoveryLevel(bit);
    // Only a datastore that was requested and had no error has recovered. One left out of the
    // request proves nothing and keeps its level.
    if (level == SYNC_RECOVERY_NONE && (requested & bit)) history_.erase(bit);
    if (level == SYNC_RECOVERY_NONE) continue;
    HistoryEntry entry;
    if (auto it = history_.find(bit); it != history_.end()) entry = it->second;
    // A stronger error moves up at once and starts a new count: a RESETCAT code turns {2, RETRY}
    // into {1, RESETCAT}.
    if (level > entry.level) {
      history_[bit] = HistoryEntry{1, level};
      continue;
    }
    // An equal or weaker error counts against the level already reached, so a RETRY code during
    // RESETCAT still brings RESETALL closer.
    const int count = entry.count + 1;
    if (count < 3) {
      history_[bit] = HistoryEntry{count, entry.level};
      continue;
    }
    const int category = static_cast<int>(bit);
    if (entry.level == SYNC_RECOVERY_RETRY) {
      TM_LOG(kChannel, TMUtil::kLogError,
             "Escalating error-recovery to SYNC_RECOVERY_RESETCAT for category: %d", category);
      history_[bit] = HistoryEntry{1, SYNC_RECOVERY_RESETCAT};
    } else if (entry.level == SYNC_RECOVERY_RESETCAT) {
      TM_LOG(kChannel, TMUtil::kLogError,
             "Escalating error-recovery to SYNC_RECOVERY_RESETALL for category: %d", category);
      resetAll_ = true;
      history_[bit] = HistoryEntry{1, SYNC_RECOVERY_RESETALL};
    } else {
      TM_LOG(kChannel, TMUtil::kLogError,
             "No further error-recovery escalation available, staying at "
             "SYNC_RECOVERY_RESETALL for category: %d",
             category);
      resetAll_ = true;
      history_[bit] = HistoryEntry{count, SYNC_RECOVERY_RESETALL};
    }
  }
  // Runs after the levels are settled, so a datastore that has just moved to a reset is passed
  // over. Storing the earlier anchor makes the next sync start from the same point again; with
  // none known, it starts from 0.
  for (const auto& [bit, entry] : history_) {
    if (entry.level != SYNC_RECOVERY_RETRY) continue;
    auto previous = previousAnchors.find(bit);
    anchorsToStore[bit] = previous == previousAnchors.end() ? 0 : previous->second;
  }
  // The masks describe one sync. Left set, they would be counted again by the next Finalize;
  // history_ and the item errors carry over.
  retryMask_ = 0;
  resetCategoryMask_ = 0;
  resetAll_ = false;
  return ReturnCode(kReturnCode_OK);
}

}  // namespace TMInternal
