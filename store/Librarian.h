// The object-graph store: one table per message type plus a parent-child link table, the row
// caches over them, the field-definition table and the process-wide instance with its lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/ReturnCode.h"
#include "store/DBRow.h"
#include "store/DataStore.h"

namespace TMInternal {

// table name → (field name → required value).
using FieldMatchMap = std::map<std::string, std::map<std::string, std::string>>;
using TableCache = std::map<std::string, std::unique_ptr<DBTable>>;

class Librarian {
 public:
  const std::string linkTableName = "tm_internal_link_table";
  const std::string keyValueTableName = "tm_internal_key_value_table";
  const std::string analyticsTableName = "tm_analytics_value_table";
  const std::string removeTableName = "tm_internal_remove_table";
  const std::string valueTypesTableName = "tm_value_types_table";

  static Librarian* getInstance();
  static void release();
  static ReturnCode deleteInstance();

  ReturnCode init(const std::string& path);
  ReturnCode openDatabase(const std::string& path);
  ReturnCode shutdown(bool dropDatabase);
  const std::string& databasePath() const { return databasePath_; }

  static DataStore* GetDataStore(DataStoreLock& lock) { return lock.store(); }

  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }

  // Caches.
  DBTable& getTable(const std::string& name);
  DBTable& getTableFrom(const std::string& name, TableCache& cache);
  void clearTableCache(TableCache& cache);
  void clearCache();
  ReturnCode commitTables(TableCache& cache, bool stampModified);
  ReturnCode commitAll(bool stampModified);
  void addRowCount(uint32_t n) { cachedRowCount_ += n; }
  uint32_t cachedRowCount() const { return cachedRowCount_; }
  TableCache& tableCache() { return tableCache_; }
  TableCache& serverTableCache() { return serverTableCache_; }

  // Field definitions.
  ReturnCode registerKnownValueTypes();
  int32_t getValueType(const std::string& table, const std::string& field);
  void setValueType(const std::string& table, const std::string& field, int32_t code);

  // Links.
  void touchRow(const std::string& table, const std::string& uid, int64_t now);
  std::pair<std::string, std::string> findParent(const std::string& childName, const std::string& childId);

  // Queries.
  std::vector<std::string> findUids(const FieldMatchMap& match);
  std::string findUid(const FieldMatchMap& match);
  std::vector<std::string> findUidsMatching(const FieldMatchMap& match) { return findUids(match); }
  std::string findUidMatching(const FieldMatchMap& match) { return findUid(match); }
  ReturnCode selectWhere(const std::vector<std::string>& columns, const std::string& table,
                         const std::map<std::string, std::string>& conditions,
                         std::vector<std::string>& out);
  std::string findCommonParent(const std::string& firstTable, const std::string& secondTable,
                               std::vector<std::string>& firstPath, std::vector<std::string>& secondPath);

 private:
  Librarian() = default;
  ~Librarian();
  // The upward table path of firstTable through the link table; false on a read error.
  bool tablePath(const std::string& table, std::vector<std::string>& path, const char* which);

  std::string databasePath_;
  TableCache tableCache_;
  TableCache serverTableCache_;
  int32_t refCount_ = 1;
  std::vector<std::string> droppableTables_;
  std::map<std::string, std::map<std::string, int32_t>> valueTypes_;
  uint32_t rowMax_ = 0;
  uint32_t cachedRowCount_ = 0;
  std::recursive_mutex mutex_;
};

// Scoped access to the Librarian, optionally holding its lock and a database transaction.
class LibrarianLock {
 public:
  LibrarianLock(bool lock, bool transaction);
  ~LibrarianLock();
  LibrarianLock(const LibrarianLock&) = delete;
  LibrarianLock& operator=(const LibrarianLock&) = delete;

  void lock();
  void unlock();
  Librarian* get() const { return librarian_; }
  Librarian* operator->() const { return librarian_; }
  DataStoreLock& dataStoreLock() { return dataStoreLock_; }
  // Commits this lock's transaction now and reports the result.
  ReturnCode commit();

 private:
  Librarian* librarian_ = nullptr;
  DataStoreLock dataStoreLock_;
  bool transaction_ = false;
  bool locked_ = false;
};

}  // namespace TMInternal
