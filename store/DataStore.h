// The process-wide owner of the local database: one connection behind one re-entrant lock,
// transactions that hold that lock for their whole life, and the row operations of the store.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/ReturnCode.h"
#include "store/SQLiteDatabase.h"

namespace TMInternal {

using ColumnMap = std::map<std::string, std::string>;
using ValueList = std::vector<std::string>;

class DataStore {
 public:
  // Makes the instance on first use (one reference), otherwise takes one more reference.
  static DataStore* getInstance();
  // Gives back a reference taken by getInstance.
  static void release();
  static ReturnCode deleteInstance();

  ReturnCode init(const std::string& path);
  ReturnCode shutdown();

  // begin enters the store lock and keeps it; commit and rollback leave it once each.
  ReturnCode beginTransaction();
  ReturnCode commitTransaction();
  ReturnCode rollbackTransaction();

  // Without values: every statement of a fixed text. With values (even none): exactly one
  // statement, values bound as text in order.
  ReturnCode executeSql(const std::string& sql);
  ReturnCode executeSql(const std::string& sql, const ValueList& values);

  // Table and column names must be identifiers ([A-Za-z_][A-Za-z0-9_]*); others give 1007.
  ReturnCode create(const std::string& table, ColumnMap& columns);
  ReturnCode update(const std::string& table, const std::string& uid, const ColumnMap& columns);
  // The same, telling whether a row with that uid was there to update.
  ReturnCode update(const std::string& table, const std::string& uid, const ColumnMap& columns,
                    bool& found);
  // One statement that inserts the row unless a row with its uid is stored; created says which.
  ReturnCode createIfAbsent(const std::string& table, const std::string& uid, ColumnMap& columns,
                            bool& created);
  // Many rows of one column list through one prepared statement: values holds each row's texts
  // in the order of columns, row after row (a view without data is NULL). Stops at the first row
  // that fails, dooming the transaction as any failed write does.
  ReturnCode insertRows(const std::string& table, const std::vector<std::string>& columns,
                        const std::vector<std::string_view>& values);
  ReturnCode remove(const std::string& table, const std::string& column, const std::string& value);
  ReturnCode removeByUid(const std::string& table, const std::string& uid);

  ReturnCode read(const std::string& sql, const ValueList& values, std::vector<std::string>& out);
  ReturnCode read(const std::string& sql, std::vector<std::string>& out) {
    return read(sql, {}, out);
  }
  ReturnCode readRow(const std::string& sql, const ValueList& values, ColumnMap& row);
  ReturnCode readRowByUid(const std::string& table, const std::string& uid, ColumnMap& row);
  // The same row handed to visit column by column (SQLiteQuery::visitRowSorted), without a map.
  ReturnCode visitRowByUid(const std::string& table, const std::string& uid,
                           SQLiteQuery::ColumnVisitor visit, void* context);
  // The rows of "select WHERE column IN (keys)", their values flat as read gives them, asked a
  // few hundred keys at a time rather than one statement per key. select is a fixed text.
  ReturnCode readWhereIn(const std::string& select, const std::string& column,
                         const std::vector<std::string_view>& keys, std::vector<std::string>& out);
  ReturnCode readColumn(const std::string& sql, const ValueList& values,
                        std::vector<std::string>& out, const std::string& column);
  ReturnCode readAllEx(const std::string& sql, const ValueList& values,
                       std::map<std::string, ColumnMap>& rows, const std::string& keyColumn);
  ReturnCode readTable(const std::string& table, std::map<std::string, ColumnMap>& rows);
  ReturnCode getTableColumns(const std::string& table, std::vector<std::string>& out);
  ReturnCode getColumnTypes(const std::string& table,
                            std::vector<std::pair<std::string, std::string>>& out);
  ReturnCode getTableNames(std::vector<std::string>& out);
  bool tableExists(const std::string& table);
  static ReturnCode getColumnTypeName(int typeCode, std::string& name);

  // For tests and diagnostics.
  SQLiteDatabase* database() { return database_.get(); }
  int32_t referenceCount();

 private:
  DataStore() = default;
  ~DataStore() = default;

  // Runs a prepared statement's rows through onRow; the prepare's code, or 1008 without one.
  template <typename OnRow>
  ReturnCode forEachRow(const std::string& sql, const ValueList& values, OnRow onRow,
                        bool logFailure);
  ReturnCode prepare(const std::string& sql, const ValueList& values,
                     std::unique_ptr<SQLiteQuery>& query);
  // The row-by-uid statement of the table, bound and stepped onto its row.
  ReturnCode stepRowByUid(const std::string& table, const std::string& uid,
                          std::unique_ptr<SQLiteQuery>& query);
  // After a failed write inside a transaction the whole transaction must roll back.
  void writeFailed();

  std::recursive_mutex storeLock_;
  // The row-by-uid statement text of each table, made once.
  std::unordered_map<std::string, std::string> rowByUidSql_;
  std::unique_ptr<SQLiteDatabase> database_;
  int32_t referenceCount_ = 1;
};

class DataStoreLock {
 public:
  explicit DataStoreLock(bool withTransaction = false);
  ~DataStoreLock();
  DataStoreLock(const DataStoreLock&) = delete;
  DataStoreLock& operator=(const DataStoreLock&) = delete;

  ReturnCode begin();
  ReturnCode commit();
  // Ends this lock's transaction without writing it.
  ReturnCode rollback();
  DataStore* store() const { return store_; }
  DataStore* operator->() const { return store_; }
  bool inTransaction() const { return inTransaction_; }

 private:
  DataStore* store_ = nullptr;
  bool inTransaction_ = false;
};

}  // namespace TMInternal
