// What went wrong in one synchronisation, and how the following ones repair it: server error
// codes become recovery actions per datastore that escalate over consecutive syncs from retrying
// to resetting the category to resetting everything.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "foundation/ReturnCode.h"

namespace TMInternal {

// What recovery needs of the local store. The store implements it over the Librarian, taking
// its lock.
class SyncRecoveryStore {
 public:
  virtual ~SyncRecoveryStore() = default;
  // Drops the table's rows and their rows in the parent-child link table.
  virtual ReturnCode RemoveTable(const std::string& table) = 0;
  // Drops only what the service can send again: every row that is not side-loaded
  // (tm_sideloaded = 1) with its link rows. Side-loaded rows, their links and their files stay.
  virtual ReturnCode RemoveServiceRows(const std::string& table) = 0;
};

class SyncErrorTracker {
 public:
  enum RecoveryAction : int {
    SYNC_RECOVERY_NONE = 0,
    SYNC_RECOVERY_RETRY = 2,
    SYNC_RECOVERY_DROPITEM = 3,  // a kind of code, recorded like RETRY; never a level
    SYNC_RECOVERY_RESETCAT = 4,
    SYNC_RECOVERY_RESETALL = 5,
  };

  struct ItemError {
    std::string guid;
    std::string luid;
    uint32_t datastore = 0;
    int action = 0;  // the item's SyncAction number
  };

  struct HistoryEntry {
    int count = 0;
    int level = 0;
    bool operator==(const HistoryEntry&) const = default;
  };

  // Datastore bit -> anchor.
  using AnchorMap = std::map<uint32_t, int64_t>;

  explicit SyncErrorTracker(SyncRecoveryStore* store);

  // The action of a server code; codes not in the table count as RETRY.
  static RecoveryAction ActionForCode(const std::string& code);

  ReturnCode AddCategoryError(uint32_t datastore, const std::string& code);
  // The service refused one item this device sent. A code that asks for a reset counts as the
  // category's error; any other escalates nothing: the item stays a local change and goes again
  // with the next sync, since a reset cannot make the service take it and would drop the rows
  // the service cannot send back.
  ReturnCode AddItemRefusal(uint32_t datastore, const std::string& code);
  ReturnCode AddItemError(const std::string& guid, const std::string& luid, uint32_t datastore,
                          int action);

  // Datastores the next request adds.
  uint32_t RecoveryMask() const;
  // Zeroes the anchors the next request sends for datastores being reset.
  void ResetAnchors(AnchorMap& nextAnchors) const;
  // Moves the recorded item errors out, in order of arrival.
  void TakeItemErrors(std::vector<ItemError>& errors);
  // Empties a datastore that is being reset before its fresh data arrives.
  ReturnCode PrepareCategoryReset(uint32_t datastore);
  // The escalation at the end of a successful synchronisation. requested: the datastores of
  // this sync's request; anchorsToStore: what the sync service is about to store, from which a
  // retried datastore's entry goes back to previousAnchors (those stored before this sync).
  ReturnCode Finalize(uint32_t requested, AnchorMap& anchorsToStore,
                      const AnchorMap& previousAnchors);

  uint32_t RetryMask() const { return retryMask_; }
  uint32_t ResetCategoryMask() const { return resetCategoryMask_; }
  bool ResetAll() const { return resetAll_; }
  const std::map<uint32_t, HistoryEntry>& History() const { return history_; }

 private:
  int RecoveryLevel(uint32_t bit) const;

  SyncRecoveryStore* store_;
  uint32_t retryMask_ = 0;
  uint32_t resetCategoryMask_ = 0;
  bool resetAll_ = false;
  std::vector<ItemError> itemErrors_;
  std::map<uint32_t, HistoryEntry> history_;
};

}  // namespace TMInternal
