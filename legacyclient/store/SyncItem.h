// The queue of changes that must travel to or from the older service (tm_client_sync_items).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "legacyclient/store/DataStore.h"

namespace TMClient_1_0 {

// One queued change: the record it concerns, the side it came from, the operation, and how far it
// has been settled. Only the two flags have setters, and these change the object alone, not its
// row in the table.
class SyncItem : public ActiveRecord {
 public:
  // Values start at 2 because 1 is taken by kAnyOperation. They are stored in the table, so
  // changing one would alter the meaning of rows already written.
  enum Operation { kAdd = 2, kDelete = 3, kReplace = 4 };
  enum Source { kLocal = 1, kServer = 2 };
  // "Any" in filters.
  static constexpr int kAnyType = 0;
  // The flags themselves are 0 or 1, which leaves 2 free for this.
  static constexpr int kAnyFlag = 2;
  static constexpr int kAnyOperation = 1;
  static constexpr int kAnySource = 3;

  // Gives an item with zeros and empty texts, to be filled by fromMap.
  SyncItem() = default;
  explicit SyncItem(SqliteStatement& row);

  void toMap(ColumnMap& map) const override;
  void fromMap(const ColumnMap& map) override;
  int getTableId() const override { return kTableSyncItems; }

  int getDataType() const { return dataType_; }
  int getSyncOperationSource() const { return source_; }
  int64_t getDataId() const { return dataId_; }
  const std::string& serverId() const { return serverId_; }
  int getSyncOperation() const { return operation_; }
  int64_t getSyncAnchor() const { return anchor_; }
  bool isAcked() const { return acked_; }
  bool isMapped() const { return mapped_; }
  const std::string& data() const { return data_; }
  void setAcked(bool v) { acked_ = v; }
  void setMapped(bool v) { mapped_ = v; }

  // A local change, merged with a pending one of the same data; 1010 on a conflict.
  static ReturnCode queueChange(int dataType, int64_t dataId, const std::string& serverId,
                                int operation, const std::string& data);
  static ReturnCode insertRow(int dataType, int64_t dataId, const std::string& serverId, int source,
                              int operation, bool acked, bool mapped, int64_t syncAnchor,
                              const std::string& data);
  static ReturnCode findMatching(int dataType, int acked, int mapped, int operation,
                                 int64_t syncAnchor, int source, int64_t dataId,
                                 std::vector<std::unique_ptr<SyncItem>>& items);
  static ReturnCode removeAcknowledged(int kindsMask);
  static ReturnCode removeAll();
  static ReturnCode count(int64_t& count);

 private:
  int dataType_ = 0;
  int source_ = 0;
  int64_t dataId_ = 0;
  // queueChange takes an empty value to mean that the service does not know the record.
  std::string serverId_;
  int operation_ = 0;
  // findMatching treats 0 as "no filter", so items with anchor 0 cannot be searched for by anchor.
  int64_t anchor_ = 0;
  // removeAcknowledged deletes a row only when this flag and mapped_ are both set.
  bool acked_ = false;
  bool mapped_ = false;
  std::string data_;
};

}  // namespace TMClient_1_0
