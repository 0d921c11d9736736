/*
 * Builds SQL from table numbers and column maps and runs it through the shared SqliteDatabase. A
 * model's insert or update fills a map with the virtual toMap and hands it over with its table id;
 * insert brings back the new row id, which the model keeps. Column names go into the SQL text
 * while values are bound in map order, so map keys must be real column names. The row operations
 * hold the global lock from building the statement to reading its result. ScopedTransaction groups
 * several such calls into one unit.
 */
#include "legacyclient/store/DataStore.h"

#include <atomic>

#include "legacyclient/services/Logger.h"
#include "legacyclient/services/TextHelpers.h"

namespace TMClient_1_0 {

namespace {
constexpr const char kSource[] = "DataStore";

// Position is the TableId less one: kTableTags is 11 and finds "tm_client_tags" at index 10. A new
// table needs an entry at the end, a matching enum value and a higher limit in getTableName.
const char* const kTableNames[] = {
    "tm_client_products",
    "tm_client_device",
    "tm_client_text_annotations",
    "tm_client_software_version",
    "tm_client_sync_items",
    "tm_client_contributor",
    "tm_client_product_contributor",
    "tm_client_product_states",
    "tm_client_bookmarks",
    "tm_local_key_value",
    "tm_client_tags",
    "tm_client_folders",
    "tm_client_folder_product",
    "tm_client_analytics",
};

// These columns differ between records with the same content, so a filter that kept them would
// hardly match. The caller's own map is changed.
void DropKeys(ColumnMap& map) {
  map.erase("created");
  map.erase("modified");
  map.erase("id");
}

// An unknown table number gives an empty name; the SQL built from it does not parse, so the
// operation fails when it is prepared.
std::string Name(int table) {
  std::string name;
  DataStore::getInstance().getTableName(table, name);
  return name;
}

}  // namespace

CriticalSection& CriticalSection::global() {
  // Allocated once and never deleted, so the lock still exists while other static objects are
  // destroyed at exit. Initialisation of a local static is thread-safe.
  static CriticalSection* section = new CriticalSection();
  return *section;
}

CriticalSection& CriticalSection::sync() {
  static CriticalSection* section = new CriticalSection();
  return *section;
}

int64_t MapInt64(const ColumnMap& map, const std::string& key) {
  auto it = map.find(key);
  return it == map.end() ? 0 : StringToInt64(it->second.c_str());
}

std::string MapText(const ColumnMap& map, const std::string& key) {
  auto it = map.find(key);
  return it == map.end() ? std::string() : it->second;
}

std::string DataTypeTerms(int kindsMask) {
  // Mask bits are not data types: the types are the TableId numbers of the same data. Mask 9 holds
  // bits 1 and 8, products and annotations, and yields " data_type = 1 or  data_type = 3". A mask
  // with none of these bits yields an empty string.
  static const struct {
    int bit;
    int type;
  } kinds[] = {{kKindProducts, 1},
               {kKindProductStates, 8},
               {kKindBookmarks, 9},
               {kKindAnnotations, 3},
               {kKindFolders, 12}};
  std::string terms;
  for (const auto& k : kinds) {
    if (!(kindsMask & k.bit)) continue;
    if (!terms.empty()) terms += " or ";
    terms += " data_type = " + std::to_string(k.type);
  }
  return terms;
}

DataStore& DataStore::getInstance() {
  static DataStore* instance = new DataStore();
  return *instance;
}

ReturnCode DataStore::getTableName(int table, std::string& name) {
  if (table < 1 || table > 14) {
    name.clear();
    return 1008;
  }
  name = kTableNames[table - 1];
  return 1000;
}

ReturnCode DataStore::beginTransaction() {
  return SqliteDatabase::getInstance().beginTransaction();
}
ReturnCode DataStore::rollbackTransaction() {
  return SqliteDatabase::getInstance().rollbackTransaction();
}
ReturnCode DataStore::commitTransaction() {
  return SqliteDatabase::getInstance().commitTransaction();
}

int64_t DataStore::readFirst(int table, ColumnMap& row, ColumnMap& filter,
                             const std::string& keyColumn) {
  ScopedLock lock;
  // The caller sees this change too, and findOrInsert then inserts from the reduced map. If
  // nothing is left, there is no where clause and the first row of the table is read.
  DropKeys(filter);
  const std::string name = Name(table);
  std::string sql = "select * from " + name;
  std::string where;
  for (const auto& entry : filter) {
    if (!where.empty()) where += " and ";
    where += entry.first + " = ?";
  }
  if (!where.empty()) sql += " where " + where;
  std::unique_ptr<SqliteStatement> stmt;
  if (SqliteDatabase::getInstance().prepare(sql, stmt) != 1000) return 0;
  // Must walk the same unchanged map as the loop that wrote the placeholders, or values would land
  // on the wrong columns.
  for (const auto& entry : filter) stmt->bindText(entry.second);
  if (!stmt->step()) return 0;
  stmt->toMap(row);
  // If keyColumn is not among the columns read, the result is 0 although row has been filled.
  const std::string id = MapText(row, keyColumn);
  Log(kLogDebug, kSource, __LINE__, "readFirst row in %s id: %s", name.c_str(), id.c_str());
  return StringToInt64(id.c_str());
}

int64_t DataStore::insert(int table, ColumnMap& columns) {
  ScopedLock lock;
  // Leaves the choice of the id to the database, even when the map was read from an existing row.
  columns.erase("id");
  const std::string name = Name(table);
  std::string names, marks;
  for (const auto& entry : columns) {
    if (!names.empty()) {
      names += ",";
      marks += ",";
    }
    names += entry.first;
    marks += "?";
  }
  std::unique_ptr<SqliteStatement> stmt;
  SqliteDatabase& db = SqliteDatabase::getInstance();
  if (db.prepare("insert into " + name + " (" + names + ") values (" + marks + ")", stmt) != 1000)
    return 0;
  for (const auto& entry : columns) {
    if (!stmt->bindText(entry.second)) return 0;
  }
  if (!stmt->execute()) return 0;
  // Read while the lock is still held, since another insert on this connection would replace the
  // value.
  const int64_t id = db.lastInsertRowid();
  Log(kLogDebug, kSource, __LINE__, "Created row in %s with id: %s", name.c_str(),
      Int64ToString(id).c_str());
  return id;
}

// Writes just the columns in the map. An empty map leaves the set list blank, so the statement
// can't be prepared and 1008 comes back.
ReturnCode DataStore::update(int table, int64_t id, const ColumnMap& columns) {
  ScopedLock lock;
  const std::string name = Name(table);
  std::string sets;
  for (const auto& entry : columns) {
    if (!sets.empty()) sets += ", ";
    sets += entry.first + " = ?";
  }
  std::unique_ptr<SqliteStatement> stmt;
  SqliteDatabase& db = SqliteDatabase::getInstance();
  if (db.prepare("update " + name + " set " + sets + " where rowid = " + Int64ToString(id), stmt) !=
      1000) {
    return 1008;
  }
  Log(kLogDebug, kSource, __LINE__, "update row in %s", name.c_str());
  for (const auto& entry : columns) {
    // Values are logged, so the password column is masked here; another column that must stay out
    // of the log needs the same treatment.
    Log(kLogDebug, kSource, __LINE__, "%s: %s", entry.first.c_str(),
        entry.first == "password" ? "******" : entry.second.c_str());
    if (!stmt->bindText(entry.second)) return 1008;
  }
  const bool ok = stmt->execute();
  Log(kLogDebug, kSource, __LINE__, "%s", stmt->sql().c_str());
  return ok ? 1000 : 1008;
}

ReturnCode DataStore::remove(int table, const std::string& keyColumn, int64_t id) {
  ScopedLock lock;
  const std::string name = Name(table);
  Log(kLogDebug, kSource, __LINE__, "delete row in %s", name.c_str());
  Log(kLogDebug, kSource, __LINE__, "  id: %s", Int64ToString(id).c_str());
  return SqliteDatabase::getInstance().exec("DELETE FROM  " + name + " WHERE " + keyColumn + "=" +
                                            Int64ToString(id));
}

ReturnCode DataStore::removeWhere(int table, ColumnMap& filter) {
  ScopedLock lock;
  DropKeys(filter);
  // Without this check a filter holding only id, created or modified would become empty and the
  // statement would have no condition to limit it. Such a call deletes nothing and still returns
  // 1000.
  if (filter.empty()) return 1000;
  std::string where;
  for (const auto& entry : filter) {
    if (!where.empty()) where += " and ";
    where += entry.first + " = ?";
  }
  std::unique_ptr<SqliteStatement> stmt;
  if (SqliteDatabase::getInstance().prepare("DELETE FROM " + Name(table) + " where " + where,
                                            stmt) != 1000) {
    return 1008;
  }
  for (const auto& entry : filter) stmt->bindText(entry.second);
  return stmt->execute() ? 1000 : 1008;
}

// The order matters: the dependent rows are found through subqueries on tm_client_products, so the
// products themselves go after them. Deleting products first would leave those subqueries without
// the eans they need.
ReturnCode DataStore::deleteAllOfKinds(bool keepSideloaded, int kindsMask) {
  SqliteDatabase& db = SqliteDatabase::getInstance();
  const std::string f = keepSideloaded ? " where sideloaded = 0 " : "";
  if (kindsMask & kKindProductStates) {
    db.exec(
        "DELETE FROM tm_client_product_states WHERE product_ean in ( select ean from tm_client_products" +
        f + " ) ");
  }
  if (kindsMask & kKindAnnotations) {
    db.exec(
        "DELETE FROM tm_client_text_annotations WHERE product_ean in ( select ean from tm_client_products ) ");
  }
  if (kindsMask & kKindBookmarks) {
    db.exec(
        "DELETE FROM tm_client_bookmarks WHERE product_ean in ( select ean from tm_client_products ) ");
  }
  if (kindsMask & kKindProducts) {
    db.exec(
        "DELETE FROM tm_client_product_contributor WHERE product_id in  ( select id from tm_client_products" +
        f + " ) ");
    // Folder entries are matched by either of a product's two numbers, ean or locker_item_ean.
    db.exec(
        "DELETE FROM tm_client_folder_product WHERE product_ean in ( select ean from tm_client_products" +
        f + " ) or  product_ean in ( select locker_item_ean from tm_client_products" + f + " )");
    db.exec("DELETE FROM tm_client_products" + f);
  }
  if (kindsMask & kKindFolders) {
    // Runs before the folders are deleted, because the subquery takes its ids from them.
    db.exec(
        "DELETE FROM tm_client_folder_product WHERE folder_id in ( select folder_id from tm_client_folders ) ");
    db.exec("DELETE FROM tm_client_folders");
  }
  std::string sql = "DELETE FROM tm_client_sync_items";
  // The full mask drops the condition and clears the whole table, including data types outside the
  // five kinds. Mask 5 limits it to types 1 and 9.
  if (kindsMask != kKindAll) sql += " where ( " + DataTypeTerms(kindsMask) + " ) ";
  db.exec(sql);
  return 1000;
}

ScopedTransaction::ScopedTransaction() {
  static std::atomic<int> counter{0};
  SqliteDatabase& db = SqliteDatabase::getInstance();
  if (db.inTransaction()) {
    // SQLite resolves a savepoint name to the most recent match, so a growing number keeps nested
    // units apart. The atomic counter gives threads different numbers.
    savepoint_ = "legacy_unit_" + std::to_string(++counter);
    started_ = db.exec("SAVEPOINT " + savepoint_) == 1000;
  } else {
    started_ = db.beginTransaction() == 1000;
  }
}

ScopedTransaction::~ScopedTransaction() {
  if (!done_) rollback();
}

ReturnCode ScopedTransaction::commit() {
  // A unit ends once: a commit after a commit or rollback returns 1008, as does one whose start
  // failed.
  if (done_ || !started_) return 1008;
  done_ = true;
  SqliteDatabase& db = SqliteDatabase::getInstance();
  return savepoint_.empty() ? db.commitTransaction() : db.exec("RELEASE " + savepoint_);
}

void ScopedTransaction::rollback() {
  if (done_) return;
  done_ = true;
  // When the start failed there is nothing of its own to undo, and a rollback could hit work begun
  // by someone else.
  if (!started_) return;
  SqliteDatabase& db = SqliteDatabase::getInstance();
  if (savepoint_.empty()) {
    db.rollbackTransaction();
  } else {
    // ROLLBACK TO undoes the changes but leaves the savepoint on SQLite's stack; RELEASE then
    // removes it. The outer transaction stays open.
    db.exec("ROLLBACK TO " + savepoint_);
    db.exec("RELEASE " + savepoint_);
  }
}

// modified_ copies created_, which works because created_ is declared first. A new record thus
// starts with two equal times.
ActiveRecord::ActiveRecord() : created_(CurrentTime()), modified_(created_) {}

ActiveRecord::ActiveRecord(SqliteStatement& row)
    : created_(row.getInt64(std::string("created"))),
      modified_(row.getInt64(std::string("modified"))),
      id_(row.getInt64(std::string("id"))) {}

// Leaves out the id: insert lets the database assign it, and update passes it separately for the
// where clause.
void ActiveRecord::toMap(ColumnMap& map) const {
  map["created"] = Int64ToString(created_);
  map["modified"] = Int64ToString(modified_);
}

void ActiveRecord::fromMap(const ColumnMap& map) {
  // 64-bit: times after 2038 must survive a load.
  modified_ = MapInt64(map, "modified");
  created_ = MapInt64(map, "created");
}

ReturnCode ActiveRecord::insert() {
  // Fills only missing times, so times set by the caller survive. With modified 500 and created 0,
  // both are stored as 500.
  if (modified_ == 0) modified_ = CurrentTime();
  if (created_ == 0) created_ = modified_;
  ColumnMap map;
  toMap(map);
  const int64_t id = DataStore::getInstance().insert(getTableId(), map);
  if (id == 0) return 1008;
  id_ = id;
  return 1000;
}

ReturnCode ActiveRecord::update() {
  // Stamped before the map is filled, so the new time is part of what is written.
  modified_ = CurrentTime();
  ColumnMap map;
  toMap(map);
  return DataStore::getInstance().update(getTableId(), id_, map);
}

ReturnCode ActiveRecord::remove() {
  return DataStore::getInstance().remove(getTableId(), "id", id_);
}

// Id 0 means not stored yet. Both calls are virtual, so a model with its own insert, such as
// Contributor, gets it here.
ReturnCode ActiveRecord::save() { return id_ != 0 ? update() : insert(); }

int64_t ActiveRecord::find(int table, ColumnMap& row, ColumnMap& filter) {
  return DataStore::getInstance().readFirst(table, row, filter, "id");
}

// Row is filled only when a match exists; after an insert the caller gets just the new id.
int64_t ActiveRecord::findOrInsert(int table, ColumnMap& row, ColumnMap& filter) {
  const int64_t id = DataStore::getInstance().readFirst(table, row, filter, "id");
  if (id != 0) return id;
  return DataStore::getInstance().insert(table, filter);
}

}  // namespace TMClient_1_0
