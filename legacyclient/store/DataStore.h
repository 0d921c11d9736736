// The table-level layer of the legacy store and the base of its models.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "legacyclient/services/ReturnCodes.h"
#include "legacyclient/store/SqliteDatabase.h"

namespace TMClient_1_0 {

// The library's lock object; re-entrant for the thread that holds it.
class CriticalSection {
 public:
  void enter() { mutex_.lock(); }
  // True when taken without waiting.
  bool tryEnter() { return mutex_.try_lock(); }
  void leave() { mutex_.unlock(); }
  // The data lock, held by every operation that touches the database.
  static CriticalSection& global();
  // Only ever tried, by the synchronisation, so a second one fails at once.
  static CriticalSection& sync();

 private:
  std::recursive_mutex mutex_;
};

// Holds a lock for a scope, taken at once unless deferred, and can let go of it and take it
// again in between; whatever it holds at the end is released.
class ScopedLock {
 public:
  struct Deferred {};
  explicit ScopedLock(CriticalSection& section = CriticalSection::global()) : section_(section) {
    lock();
  }
  ScopedLock(CriticalSection& section, Deferred) : section_(section) {}
  ~ScopedLock() { unlock(); }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

  void lock() {
    if (held_) return;
    section_.enter();
    held_ = true;
  }
  void unlock() {
    if (!held_) return;
    section_.leave();
    held_ = false;
  }
  // Takes the lock only when it is free now; answers whether it is held.
  bool tryLock() {
    if (!held_) held_ = section_.tryEnter();
    return held_;
  }
  bool held() const { return held_; }

 private:
  CriticalSection& section_;
  bool held_ = false;
};

enum TableId : int {
  kTableProducts = 1,
  kTableDevice = 2,
  kTableTextAnnotations = 3,
  kTableSoftwareVersion = 4,
  kTableSyncItems = 5,
  kTableContributor = 6,
  kTableProductContributor = 7,
  kTableProductStates = 8,
  kTableBookmarks = 9,
  kTableLocalKeyValue = 10,
  kTableTags = 11,
  kTableFolders = 12,
  kTableFolderProduct = 13,
  kTableAnalytics = 14,
};

// Data kinds mask bits and the data type each stands for.
enum DataKind : int {
  kKindProducts = 1,
  kKindProductStates = 2,
  kKindBookmarks = 4,
  kKindAnnotations = 8,
  kKindFolders = 16,
  kKindAll = 31,
};

// " data_type = 1 or  data_type = 8 ..." for the kinds in the mask, in the fixed kind order.
std::string DataTypeTerms(int kindsMask);

class DataStore {
 public:
  static DataStore& getInstance();

  ReturnCode getTableName(int table, std::string& name);
  ReturnCode beginTransaction();
  ReturnCode rollbackTransaction();
  ReturnCode commitTransaction();

  // The id of the first row matching the filter (0 when none); the row goes to `row`.
  int64_t readFirst(int table, ColumnMap& row, ColumnMap& filter,
                    const std::string& keyColumn = "id");
  // The new row's id; 0 when nothing was stored.
  int64_t insert(int table, ColumnMap& columns);
  // 1000, or 1008 when the row could not be written.
  ReturnCode update(int table, int64_t id, const ColumnMap& columns);
  ReturnCode remove(int table, const std::string& keyColumn, int64_t id);
  ReturnCode remove(int table, int64_t id) { return remove(table, "id", id); }
  ReturnCode removeWhere(int table, ColumnMap& filter);
  ReturnCode deleteAllOfKinds(bool keepSideloaded, int kindsMask);

 private:
  DataStore() = default;
};

// One all-or-nothing unit of work. Inside an open transaction it becomes a savepoint, so units
// nest and an inner failure undoes only its own part. Rolls back unless committed.
class ScopedTransaction {
 public:
  ScopedTransaction();
  ~ScopedTransaction();
  ScopedTransaction(const ScopedTransaction&) = delete;
  ScopedTransaction& operator=(const ScopedTransaction&) = delete;
  bool started() const { return started_; }
  ReturnCode commit();
  void rollback();

 private:
  bool started_ = false;
  bool done_ = false;
  std::string savepoint_;
};

class ActiveRecord {
 public:
  ActiveRecord();
  explicit ActiveRecord(SqliteStatement& row);
  ActiveRecord(const ActiveRecord&) = default;
  ActiveRecord& operator=(const ActiveRecord&) = default;
  virtual ~ActiveRecord() = default;

  virtual void toMap(ColumnMap& map) const;
  virtual void fromMap(const ColumnMap& map);
  virtual void afterLoad(SqliteStatement&) {}
  // Each returns 1000, or 1008 when the row was not written.
  virtual ReturnCode insert();
  virtual ReturnCode update();
  virtual ReturnCode remove();
  virtual ReturnCode save();
  virtual int getTableId() const = 0;

  int64_t getId() const { return id_; }
  int64_t setId(int64_t id) { return id_ = id; }
  int64_t getCreated() const { return created_; }
  void setCreated(int64_t t) { created_ = t; }
  int64_t getModified() const { return modified_; }
  void setModified(int64_t t) { modified_ = t; }

  static int64_t find(int table, ColumnMap& row, ColumnMap& filter);
  static int64_t findOrInsert(int table, ColumnMap& row, ColumnMap& filter);

 protected:
  int64_t created_ = 0;
  int64_t modified_ = 0;
  int64_t id_ = 0;
};

// A column's text as a signed 64-bit decimal number (0 when missing or not a number).
int64_t MapInt64(const ColumnMap& map, const std::string& key);
std::string MapText(const ColumnMap& map, const std::string& key);

}  // namespace TMClient_1_0
