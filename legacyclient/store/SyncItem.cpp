/*
 * Stores queued changes as rows of tm_client_sync_items and reads them back. An item is filled
 * from a statement's current row or from a column map, and toMap writes it out under the same
 * column names. queueChange looks for a pending local row before it decides whether to insert,
 * remove or refuse, while insertRow writes a row as given. The searches, counts and bulk deletions
 * build their SQL here and send it to the shared database connection.
 */
#include "legacyclient/store/SyncItem.h"

#include "legacyclient/services/TextHelpers.h"

namespace TMClient_1_0 {

// The statement must stand on a row, that is, its last step() was true. Columns are read by name,
// so their order in the select is free. sync_operation is declared TEXT but holds a number, and
// SQLite converts "3" to 3 on reading.
SyncItem::SyncItem(SqliteStatement& row)
    : ActiveRecord(row),
      dataType_(static_cast<int>(row.getInt64(std::string("data_type")))),
      source_(static_cast<int>(row.getInt64(std::string("sync_operation_source")))),
      dataId_(row.getInt64(std::string("data_id"))),
      serverId_(row.getText(std::string("server_id"))),
      operation_(static_cast<int>(row.getInt64(std::string("sync_operation")))),
      anchor_(row.getInt64(std::string("sync_anchor"))),
      acked_(row.getInt64(std::string("acked")) != 0),
      mapped_(row.getInt64(std::string("mapped")) != 0),
      data_(row.getText(std::string("data"))) {}

void SyncItem::toMap(ColumnMap& map) const {
  ActiveRecord::toMap(map);
  map["data_type"] = std::to_string(dataType_);
  map["sync_operation_source"] = std::to_string(source_);
  map["data_id"] = Int64ToString(dataId_);
  map["server_id"] = serverId_;
  map["sync_operation"] = std::to_string(operation_);
  map["sync_anchor"] = Int64ToString(anchor_);
  map["acked"] = BoolToString(acked_);
  map["mapped"] = BoolToString(mapped_);
  map["data"] = data_;
}

void SyncItem::fromMap(const ColumnMap& map) {
  ActiveRecord::fromMap(map);
  dataType_ = static_cast<int>(MapInt64(map, "data_type"));
  source_ = static_cast<int>(MapInt64(map, "sync_operation_source"));
  dataId_ = MapInt64(map, "data_id");
  serverId_ = MapText(map, "server_id");
  operation_ = static_cast<int>(MapInt64(map, "sync_operation"));
  anchor_ = MapInt64(map, "sync_anchor");
  acked_ = StringToBool(MapText(map, "acked"));
  mapped_ = StringToBool(MapText(map, "mapped"));
  data_ = MapText(map, "data");
  // Used only when the base class left the id at 0, so an id already set is kept. queueChange
  // needs the id to remove the pending row.
  if (id_ == 0) id_ = MapInt64(map, "id");
}

// A pending row is a local one, neither acked nor mapped, with the same type, ids and data; its
// operation is not part of the match. Adding over a pending row is a conflict, 1010. Replacing
// over a pending add or replace answers 1000 and writes nothing, while over a pending delete it is
// 1010.
ReturnCode SyncItem::queueChange(int dataType, int64_t dataId, const std::string& serverId,
                                 int operation, const std::string& data) {
  DataStore& store = DataStore::getInstance();
  ColumnMap filter{{"sync_operation_source", "1"},
                   {"acked", "0"},
                   {"mapped", "0"},
                   {"data_type", std::to_string(dataType)},
                   {"data_id", Int64ToString(dataId)},
                   {"server_id", serverId},
                   {"data", data}};
  ColumnMap found;
  const bool pending = store.readFirst(kTableSyncItems, found, filter) != 0;
  const std::string now = Int64ToString(CurrentTime());
  // Starting from the filter gives the new row source 1 and both flags 0, which is what a later
  // call searches for. The operation goes only into this copy, after the search is done.
  ColumnMap row = filter;
  row["modified"] = now;
  row["created"] = now;
  row["sync_operation"] = std::to_string(operation);
  SyncItem existing;
  if (pending) existing.fromMap(found);
  auto insertNew = [&]() -> ReturnCode {
    return store.insert(kTableSyncItems, row) != 0 ? 1000 : 1008;
  };

  if (operation == kAdd) {
    return pending ? 1010 : insertNew();
  }
  if (operation == kReplace) {
    if (!pending) return insertNew();
    return existing.getSyncOperation() == kDelete ? 1010 : 1000;
  }
  // From here on any operation other than add or replace is handled as a delete. For a pending add
  // with server id "s1", the old row is removed and a delete row inserted; with an empty server id
  // only the removal happens.
  if (!pending) return insertNew();
  if (existing.getSyncOperation() == kDelete) return 1010;
  if (store.remove(kTableSyncItems, "id", existing.getId()) != 1000) return 1008;
  // A change the service never saw, now deleted, leaves nothing behind.
  return existing.serverId().empty() ? 1000 : insertNew();
}

// Unlike queueChange, looks for no pending row and takes source, flags and anchor from the caller.
// Both timestamps get the same moment. An insert result of 0 counts as failure and gives 1008.
ReturnCode SyncItem::insertRow(int dataType, int64_t dataId, const std::string& serverId,
                               int source, int operation, bool acked, bool mapped,
                               int64_t syncAnchor, const std::string& data) {
  const std::string now = Int64ToString(CurrentTime());
  ColumnMap row{{"data_type", std::to_string(dataType)},
                {"data_id", Int64ToString(dataId)},
                {"server_id", serverId},
                {"sync_operation_source", std::to_string(source)},
                {"sync_operation", std::to_string(operation)},
                {"acked", BoolToString(acked)},
                {"mapped", BoolToString(mapped)},
                {"sync_anchor", Int64ToString(syncAnchor)},
                {"data", data},
                {"created", now},
                {"modified", now}};
  return DataStore::getInstance().insert(kTableSyncItems, row) != 0 ? 1000 : 1008;
}

// A filter at its "any" value adds no condition; for the anchor and the data id that value is 0.
// With acked 0, source 1 and the rest at "any", the query ends in "where acked = 0 and
// sync_operation_source = 1". Found items are appended, so what the vector already holds stays.
ReturnCode SyncItem::findMatching(int dataType, int acked, int mapped, int operation,
                                  int64_t syncAnchor, int source, int64_t dataId,
                                  std::vector<std::unique_ptr<SyncItem>>& items) {
  ScopedLock lock;
  std::vector<std::string> terms;
  if (acked != kAnyFlag) terms.push_back("acked = " + std::to_string(acked));
  if (mapped != kAnyFlag) terms.push_back("mapped = " + std::to_string(mapped));
  if (dataType != kAnyType) terms.push_back("data_type = " + std::to_string(dataType));
  if (source != kAnySource) terms.push_back("sync_operation_source = " + std::to_string(source));
  if (operation != kAnyOperation) terms.push_back("sync_operation = " + std::to_string(operation));
  if (syncAnchor != 0) terms.push_back(" sync_anchor = " + Int64ToString(syncAnchor));
  if (dataId != 0) terms.push_back(" data_id = " + Int64ToString(dataId));
  std::string sql = "select * from tm_client_sync_items";
  for (size_t i = 0; i < terms.size(); ++i) sql += (i == 0 ? " where " : " and ") + terms[i];
  std::unique_ptr<SqliteStatement> stmt;
  if (SqliteDatabase::getInstance().prepare(sql, stmt) != 1000) return 1008;
  while (stmt->step()) items.push_back(std::make_unique<SyncItem>(*stmt));
  return 1000;
}

// Both flags must be set, so a row that is acked but not yet mapped stays queued.
ReturnCode SyncItem::removeAcknowledged(int kindsMask) {
  std::string sql = "DELETE FROM tm_client_sync_items WHERE acked = 1 and mapped = 1";
  // The parentheses keep the type terms together, so that they can only narrow the acked and
  // mapped conditions.
  if (kindsMask != kKindAll) sql += " and ( " + DataTypeTerms(kindsMask) + " ) ";
  SqliteDatabase::getInstance().exec(sql);
  return 1000;
}

ReturnCode SyncItem::removeAll() {
  SqliteDatabase::getInstance().exec("DELETE FROM tm_client_sync_items");
  return 1000;
}

ReturnCode SyncItem::count(int64_t& count) {
  ScopedLock lock;
  // Zeroed first, so the caller reads 0 when the query cannot be prepared or gives no row.
  count = 0;
  std::unique_ptr<SqliteStatement> stmt;
  if (SqliteDatabase::getInstance().prepare(" select count(*) from tm_client_sync_items", stmt) ==
          1000 &&
      stmt->step()) {
    count = stmt->getInt64(0);
  }
  return 1000;
}

}  // namespace TMClient_1_0
