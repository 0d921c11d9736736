/*
 * Runs the SQL of one shared SQLite store: builds statements from table and column names, binds
 * values as parameters and copies rows out as texts or maps. Work on the database happens under
 * storeLock_, which is recursive so that methods can call each other inside a transaction.
 * beginTransaction keeps that lock until commit or rollback, so one thread owns the store
 * meanwhile. DataStoreLock ties a reference to the instance, and optionally a transaction, to a
 * scope. init has to come first; without a database the calls fail.
 */
#include "store/DataStore.h"

#include <sqlite3.h>

#include <algorithm>

#include "foundation/Log.h"
#include "store/SqlBuilder.h"

namespace TMInternal {

namespace {

constexpr const char* kChannel = "Librarian";

std::mutex& SingletonLock() {
  static std::mutex lock;
  return lock;
}
DataStore*& Instance() {
  static DataStore* instance = nullptr;
  return instance;
}

ReturnCode Rc(int32_t code, const std::string& info = "") {
  // Most answers are a plain OK, made once and copied.
  static const ReturnCode kOk(kReturnCode_OK, "DataStore", __LINE__ + 2);
  if (code == kReturnCode_OK && info.empty()) return kOk;
  ReturnCode rc(code, "DataStore", __LINE__);
  if (!info.empty()) rc.SetInfoText(info);
  return rc;
}

ReturnCode BadName(const std::string& name) {
  ReturnCode rc =
      Rc(kReturnCode_IllegalArgumentException, "not a table or column name: [" + name + "]");
  rc.Log(kChannel, TMUtil::kLogError);
  return rc;
}

}  // namespace

// The first call creates the store and leaves the count at its initial value; later calls add one
// while it exists. deleteInstance works only at a count of exactly zero, so references have to be
// given back with release.
DataStore* DataStore::getInstance() {
  std::lock_guard<std::mutex> guard(SingletonLock());
  DataStore*& instance = Instance();
  if (!instance) {
    instance = new DataStore();
  } else {
    ++instance->referenceCount_;
  }
  return instance;
}

// Only counts down: the store stays open at zero until deleteInstance. A release too many takes
// the count below zero, which deleteInstance then reports.
void DataStore::release() {
  std::lock_guard<std::mutex> guard(SingletonLock());
  if (Instance()) --Instance()->referenceCount_;
}

int32_t DataStore::referenceCount() {
  std::lock_guard<std::mutex> guard(SingletonLock());
  return referenceCount_;
}

ReturnCode DataStore::deleteInstance() {
  std::lock_guard<std::mutex> guard(SingletonLock());
  DataStore*& instance = Instance();
  if (!instance) return Rc(kReturnCode_OK);
  if (instance->referenceCount_ == 0) {
    // Nothing to close is not a failure to close.
    ReturnCode rc = instance->database_ ? instance->shutdown() : Rc(kReturnCode_OK);
    // A database that does not close keeps the instance alive, so pointers already handed out stay
    // valid and the call can be repeated.
    if (rc.IsError()) {
      rc.SetInfoText("failed to shutdown DataStore instance");
      rc.Log(kChannel, TMUtil::kLogError);
      return rc;
    }
    delete instance;
    instance = nullptr;
    return rc;
  }
  ReturnCode rc =
      Rc(kReturnCode_DataStoreException, instance->referenceCount_ < 0
                                             ? "negative reference counter -- too many releases"
                                             : "failed to shutdown DataStore - references > 0");
  rc.Log(kChannel, TMUtil::kLogError);
  return rc;
}

ReturnCode DataStore::init(const std::string& path) {
  std::lock_guard<std::recursive_mutex> guard(storeLock_);
  if (database_) {
    database_->shutdownDB();
    database_.reset();
  }
  database_ = std::make_unique<SQLiteDatabase>();
  ReturnCode rc = database_->openDatabaseFile(path);
  if (rc.IsError()) {
    TM_LOG(kChannel, TMUtil::kLogError, "could not open database at %s", path.c_str());
  } else {
    TM_LOG(kChannel, TMUtil::kLogInfo, "initialized database at %s", path.c_str());
  }
  return rc;
}

ReturnCode DataStore::shutdown() {
  std::lock_guard<std::recursive_mutex> guard(storeLock_);
  ReturnCode rc = Rc(kReturnCode_DataStoreException);
  if (database_) {
    // A database whose open failed has nothing to close.
    rc = database_->isOpen() ? database_->shutdownDB() : Rc(kReturnCode_OK);
    if (!rc.IsError()) {
      TM_LOG(kChannel, TMUtil::kLogInfo, "shutdownDB success");
      database_.reset();
    }
  }
  return rc;
}

ReturnCode DataStore::beginTransaction() {
  // The lock is taken by hand and kept on return, even when the transaction could not begin. Each
  // call must be matched by one commitTransaction or rollbackTransaction on the same thread,
  // whatever code comes back; otherwise other threads wait forever.
  storeLock_.lock();
  if (!database_) return Rc(kReturnCode_NotInitialized);
  return database_->beginTransaction();
}

ReturnCode DataStore::commitTransaction() {
  ReturnCode rc = database_ ? database_->commitTransaction() : Rc(kReturnCode_NotInitialized);
  // Unlocks even if the commit failed, so a rollbackTransaction must not follow it: that would
  // unlock a mutex this call has already given up.
  storeLock_.unlock();
  return rc;
}

ReturnCode DataStore::rollbackTransaction() {
  ReturnCode rc = database_ ? database_->rollbackTransaction() : Rc(kReturnCode_NotInitialized);
  storeLock_.unlock();
  return rc;
}

// Failed writes report here with storeLock_ held, so the database learns of the failure even if a
// caller drops the return code before its scope ends in a commit.
void DataStore::writeFailed() {
  if (database_) database_->markTransactionFailed();
}

ReturnCode DataStore::executeSql(const std::string& sql) {
  std::lock_guard<std::recursive_mutex> guard(storeLock_);
  if (!database_) return Rc(kReturnCode_NotInitialized);
  return database_->executeStatement(sql);
}

// Callers hold storeLock_ and have checked database_, which is used here without a test. They also
// test hasStatement afterwards, since a text of nothing but blanks compiles to no statement in
// SQLite.
ReturnCode DataStore::prepare(const std::string& sql, const ValueList& values,
                              std::unique_ptr<SQLiteQuery>& query) {
  std::string rest;
  ReturnCode rc = database_->createQuery(sql, query, &rest);
  if (rc.IsError()) return rc;
  // rest is the text after the first statement: a trailing semicolon or blank passes, while
  // "select 1; select 2" leaves a second statement behind and is refused before either runs.
  if (rest.find_first_not_of(" \t\r\n;") != std::string::npos) {
    // One call runs one statement; whatever follows is never executed.
    query.reset();
    ReturnCode refused =
        Rc(kReturnCode_DataStoreException, "more than one statement: [" + sql + "]");
    refused.Log(kChannel, TMUtil::kLogError);
    return refused;
  }
  for (const std::string& value : values) {
    ReturnCode bound = query->bindTextNext(value);
    if (bound.IsError()) return bound;
  }
  return rc;
}

ReturnCode DataStore::executeSql(const std::string& sql, const ValueList& values) {
  std::lock_guard<std::recursive_mutex> guard(storeLock_);
  if (!database_) return Rc(kReturnCode_NotInitialized);
  std::unique_ptr<SQLiteQuery> query;
  ReturnCode rc = prepare(sql, values, query);
  if (rc.IsError()) return rc;
  if (!query || !query->hasStatement()) return Rc(kReturnCode_DataStoreException, "no statement");
  rc = query->execute();
  if (rc.IsError()) {
    writeFailed();
    return rc;
  }
  // A finished run is success; callers test for 1000.
  return Rc(kReturnCode_OK);
}

ReturnCode DataStore::create(const std::string& table, ColumnMap& columns) {
  std::lock_guard<std::recursive_mutex> guard(storeLock_);
  if (!database_) return Rc(kReturnCode_NotInitialized);
  // Taken out of the caller's own map, not a copy, so an id passed in is not written and is gone
  // after the call.
  columns.erase("id");
  if (!IsValidSqlIdentifier(table)) return BadName(table);
  std::string names;
  std::string marks;
  ValueList values;
  // Names, marks and values grow in the same pass, so the nth mark belongs to the nth name.
  // Columns a and b give (a,b) values (?,?), shown here without the quoting. With no column left,
  // SQLite cannot parse the text and the prepare fails.
  for (const auto& [name, value] : columns) {
    if (!IsValidSqlIdentifier(name)) return BadName(name);
    if (!names.empty()) {
      names += ",";
      marks += ",";
    }
    names += QuoteSqlIdentifier(name);
    marks += "?";
    values.push_back(value);
  }
  std::string sql =
      "insert into " + QuoteSqlIdentifier(table) + " (" + names + ") values (" + marks + ")";
  std::unique_ptr<SQLiteQuery> query;
  ReturnCode rc = prepare(sql, values, query);
  if (rc.IsError() || !query || !query->hasStatement()) {
    writeFailed();
    return Rc(kReturnCode_DataStoreException, "could not prepare: [" + sql + "]");
  }
  rc = query->execute();
  if (rc.IsError()) {
    TM_LOG(kChannel, TMUtil::kLogError, "can't execute sql statement: [%s]", sql.c_str());
    writeFailed();
    return rc;
  }
  return Rc(kReturnCode_OK);
}

ReturnCode DataStore::update(const std::string& table, const std::string& uid,
                             const ColumnMap& columns) {
  bool found = false;
  return update(table, uid, columns, found);
}

ReturnCode DataStore::createIfAbsent(const std::string& table, const std::string& uid,
                                     ColumnMap& columns, bool& created) {
  // One statement both tests for the uid and inserts, so no other writer can get between the two.
  // The uid serves only the test: columns must hold the same value under tm_uid, or the next call
  // would not find the row.
  std::lock_guard<std::recursive_mutex> guard(storeLock_);
  created = false;
  if (!database_) return Rc(kReturnCode_NotInitialized);
  columns.erase("id");
  if (!IsValidSqlIdentifier(table)) return BadName(table);
  std::string names;
  std::string marks;
  ValueList values;
  for (const auto& [name, value] : columns) {
    if (!IsValidSqlIdentifier(name)) return BadName(name);
    if (!names.empty()) {
      names += ",";
      marks += ",";
    }
    names += QuoteSqlIdentifier(name);
    marks += "?";
    values.push_back(value);
  }
  values.push_back(uid);
  const std::string quoted = QuoteSqlIdentifier(table);
  std::string sql = "insert into " + quoted + " (" + names + ") select " + marks +
                    " where not exists (select 1 from " + quoted + " where tm_uid=?)";
  std::unique_ptr<SQLiteQuery> query;
  ReturnCode rc = prepare(sql, values, query);
  if (rc.IsError() || !query || !query->hasStatement()) {
    writeFailed();
    return Rc(kReturnCode_DataStoreException, "could not prepare: [" + sql + "]");
  }
  rc = query->execute();
  if (rc.IsError()) {
    TM_LOG(kChannel, TMUtil::kLogError, "can't execute sql statement: [%s]", sql.c_str());
    writeFailed();
    return rc;
  }
  // Read under the same lock as the insert, before another write through this store changes the
  // count. Zero means that a row with the uid was already there, which is still answered with OK.
  created = database_->lastChangeCount() > 0;
  return Rc(kReturnCode_OK);
}

ReturnCode DataStore::update(const std::string& table, const std::string& uid,
                             const ColumnMap& columns, bool& found) {
  std::lock_guard<std::recursive_mutex> guard(storeLock_);
  found = false;
  if (!database_) return Rc(kReturnCode_NotInitialized);
  if (!IsValidSqlIdentifier(table)) return BadName(table);
  std::string sets;
  ValueList values;
  for (const auto& [name, value] : columns) {
    if (!IsValidSqlIdentifier(name)) return BadName(name);
    if (!sets.empty()) sets += ",";
    sets += QuoteSqlIdentifier(name);
    // An empty value becomes a literal NULL and takes no parameter. With a empty and b set to x
    // for uid u1, the text is SET a=NULL,b=? WHERE tm_uid=? and the bound values are x, u1.
    if (value.empty()) {
      sets += "=NULL";
    } else {
      sets += "=?";
      values.push_back(value);
    }
  }
  values.push_back(uid);
  std::string sql = "UPDATE " + QuoteSqlIdentifier(table) + " SET " + sets + " WHERE tm_uid=?";
  TM_LOG(kChannel, TMUtil::kLogTrace, "update row in %s:", table.c_str());
  std::unique_ptr<SQLiteQuery> query;
  ReturnCode rc = prepare(sql, values, query);
  if (rc.IsError() || !query || !query->hasStatement()) {
    TM_LOG(kChannel, TMUtil::kLogError, "Failed to create query - %s", rc.Describe().c_str());
    writeFailed();
    return Rc(kReturnCode_DataStoreException, "could not prepare: [" + sql + "]");
  }
  TM_LOG(kChannel, TMUtil::kLogTrace, "%s", sql.c_str());
  rc = query->execute();
  if (rc.IsError()) {
    TM_LOG(kChannel, TMUtil::kLogError, "failed to execute SQL query: [%s]", sql.c_str());
    rc.Log(kChannel, TMUtil::kLogError);
    writeFailed();
    return rc;
  }
  found = database_->lastChangeCount() > 0;
  return Rc(kReturnCode_OK);
}

ReturnCode DataStore::insertRows(const std::string& table, const std::vector<std::string>& columns,
                                 const std::vector<std::string_view>& values) {
  std::lock_guard<std::recursive_mutex> guard(storeLock_);
  if (!database_) return Rc(kReturnCode_NotInitialized);
  // values is one flat list, row after row: two columns with six values make three rows, while
  // five values are refused. No values at all pass this test and insert nothing.
  if (columns.empty() || values.size() % columns.size() != 0) {
    return Rc(kReturnCode_IllegalArgumentException, "values do not fill the rows of the columns");
  }
  if (!IsValidSqlIdentifier(table)) return BadName(table);
  std::string sql = "insert into " + QuoteSqlIdentifier(table) + " (";
  for (size_t i = 0; i < columns.size(); ++i) {
    if (!IsValidSqlIdentifier(columns[i])) return BadName(columns[i]);
    sql.append(i ? "," : "").append(QuoteSqlIdentifier(columns[i]));
  }
  sql += ") values (";
  for (size_t i = 0; i < columns.size(); ++i) sql += i ? ",?" : "?";
  sql += ")";
  std::unique_ptr<SQLiteQuery> query;
  ReturnCode rc = prepare(sql, {}, query);
  if (rc.IsError() || !query || !query->hasStatement()) {
    writeFailed();
    return Rc(kReturnCode_DataStoreException, "could not prepare: [" + sql + "]");
  }
  for (size_t at = 0; at < values.size(); at += columns.size()) {
    rc = query->runTexts(values.data() + at, columns.size());
    // Rows before this one have already been executed, so they can be undone only if the caller
    // has a transaction around the call.
    if (rc.IsError()) {
      TM_LOG(kChannel, TMUtil::kLogError, "can't execute sql statement: [%s]", sql.c_str());
      writeFailed();
      return rc;
    }
  }
  return Rc(kReturnCode_OK);
}

ReturnCode DataStore::remove(const std::string& table, const std::string& column,
                             const std::string& value) {
  std::lock_guard<std::recursive_mutex> guard(storeLock_);
  if (!database_) return Rc(kReturnCode_NotInitialized);
  if (!IsValidSqlIdentifier(table)) return BadName(table);
  if (!IsValidSqlIdentifier(column)) return BadName(column);
  TM_LOG(kChannel, TMUtil::kLogDebug, "delete row in %s", table.c_str());
  TM_LOG(kChannel, TMUtil::kLogDebug, "  uid: %s", value.c_str());
  return executeSql(
      "DELETE FROM " + QuoteSqlIdentifier(table) + " WHERE " + QuoteSqlIdentifier(column) + "=?",
      {value});
}

ReturnCode DataStore::removeByUid(const std::string& table, const std::string& uid) {
  return remove(table, "tm_uid", uid);
}

// Hands each row to onRow, which returns false to stop early. Callers hold storeLock_ and have
// checked database_. A failed prepare comes back as a plain DataStoreException without its own
// code or text; logFailure decides only whether it is logged here.
template <typename OnRow>
ReturnCode DataStore::forEachRow(const std::string& sql, const ValueList& values, OnRow onRow,
                                 bool logFailure) {
  std::unique_ptr<SQLiteQuery> query;
  ReturnCode rc = prepare(sql, values, query);
  if (rc.IsError() || !query || !query->hasStatement()) {
    if (logFailure)
      TM_LOG(kChannel, TMUtil::kLogError, "Failed to create query - %s", rc.Describe().c_str());
    return Rc(kReturnCode_DataStoreException);
  }
  while (true) {
    if (query->stepResult() != SQLITE_ROW) break;
    if (!onRow(*query)) break;
  }
  return Rc(kReturnCode_OK);
}

ReturnCode DataStore::read(const std::string& sql, const ValueList& values,
                           std::vector<std::string>& out) {
  std::lock_guard<std::recursive_mutex> guard(storeLock_);
  if (!database_) return Rc(kReturnCode_NotInitialized);
  return forEachRow(
      sql, values,
      [&](SQLiteQuery& q) {
        q.readRowValues(out);
        return true;
      },
      false);
}

ReturnCode DataStore::readRow(const std::string& sql, const ValueList& values, ColumnMap& row) {
  std::lock_guard<std::recursive_mutex> guard(storeLock_);
  if (!database_) return Rc(kReturnCode_NotInitialized);
  bool found = false;
  ReturnCode rc = forEachRow(
      sql, values,
      [&](SQLiteQuery& q) {
        q.readRowMap(row);
        found = true;
        return false;
      },
      false);
  if (rc.IsError()) return rc;
  // No row gives the same code as a text that does not prepare, so the code alone does not tell
  // the two apart.
  return found ? Rc(kReturnCode_OK) : Rc(kReturnCode_DataStoreException);
}

// On OK the query stands on the found row, so callers read it without another step. They hold
// storeLock_, which guards rowByUidSql_ too, and uid must outlive the query because its bytes are
// bound in place.
ReturnCode DataStore::stepRowByUid(const std::string& table, const std::string& uid,
                                   std::unique_ptr<SQLiteQuery>& query) {
  // The text is built once for a table and kept. A name found in the map has passed the check
  // already, so only a new table is validated.
  auto known = rowByUidSql_.find(table);
  if (known == rowByUidSql_.end()) {
    if (!IsValidSqlIdentifier(table)) return BadName(table);
    std::string sql = SqlBuilder()
                          .select()
                          .operand("*")
                          .from()
                          .operand(QuoteSqlIdentifier(table))
                          .where()
                          .operand("tm_uid = ?")
                          .end();
    known = rowByUidSql_.emplace(table, std::move(sql)).first;
  }
  if (!database_) return Rc(kReturnCode_NotInitialized);
  // readRow of one text made here, whose one parameter is bound without a copy: every object of
  // every tree read comes through here.
  ReturnCode rc = database_->createQuery(known->second, query);
  if (rc.IsError() || !query || !query->hasStatement()) return Rc(kReturnCode_DataStoreException);
  const std::string_view key(uid);
  if (query->bindTexts(&key, 1).IsError() || query->stepResult() != SQLITE_ROW)
    return Rc(kReturnCode_DataStoreException);
  return Rc(kReturnCode_OK);
}

ReturnCode DataStore::readRowByUid(const std::string& table, const std::string& uid,
                                   ColumnMap& row) {
  std::lock_guard<std::recursive_mutex> guard(storeLock_);
  std::unique_ptr<SQLiteQuery> query;
  ReturnCode rc = stepRowByUid(table, uid, query);
  if (rc.IsCode(kReturnCode_OK)) query->readRowMap(row);
  return rc;
}

ReturnCode DataStore::visitRowByUid(const std::string& table, const std::string& uid,
                                    SQLiteQuery::ColumnVisitor visit, void* context) {
  std::lock_guard<std::recursive_mutex> guard(storeLock_);
  std::unique_ptr<SQLiteQuery> query;
  ReturnCode rc = stepRowByUid(table, uid, query);
  // The visitor runs with storeLock_ held and the query still open, so other threads wait for it.
  // Calls back into the store from the same thread do not block on the lock.
  if (rc.IsCode(kReturnCode_OK)) query->visitRowSorted(visit, context);
  return rc;
}

ReturnCode DataStore::readWhereIn(const std::string& select, const std::string& column,
                                  const std::vector<std::string_view>& keys,
                                  std::vector<std::string>& out) {
  // Five keys give a batch of 8 and one run. With 300 keys the doubling stops at 256 and there are
  // two runs, the second with 44 keys and 212 repeats of the last one.
  constexpr size_t kBatch = 256;
  std::lock_guard<std::recursive_mutex> guard(storeLock_);
  if (!database_) return Rc(kReturnCode_NotInitialized);
  if (!IsValidSqlIdentifier(column)) return BadName(column);
  if (keys.empty()) return Rc(kReturnCode_OK);
  // Batches of a power of two, a short one filled up with its last key: a few statement texts,
  // each prepared once.
  size_t batch = 1;
  while (batch < keys.size() && batch < kBatch) batch *= 2;
  // select must have no WHERE of its own, since the condition is appended to it. Keys without a
  // row are passed over, and rows need not come in the order of keys.
  std::string sql = select + " WHERE " + QuoteSqlIdentifier(column);
  if (batch == 1) {
    // A single key needs no list (SQLite builds one for every IN).
    sql += "=?";
  } else {
    sql += " IN (";
    for (size_t i = 0; i < batch; ++i) sql += i ? ",?" : "?";
    sql += ")";
  }
  std::vector<std::string_view> bound(batch);
  for (size_t at = 0; at < keys.size(); at += batch) {
    // The min holds the index at the last key: with five keys, slots 5 to 7 repeat keys[4].
    // Repeats inside one IN list do not repeat rows, but a key that occurs in two batches returns
    // its rows twice.
    for (size_t i = 0; i < batch; ++i) bound[i] = keys[std::min(at + i, keys.size() - 1)];
    std::unique_ptr<SQLiteQuery> query;
    ReturnCode rc = prepare(sql, {}, query);
    if (rc.IsError() || !query || !query->hasStatement()) return Rc(kReturnCode_DataStoreException);
    rc = query->bindTexts(bound.data(), bound.size());
    if (rc.IsError()) return rc;
    while (query->stepResult() == SQLITE_ROW) query->readRowValues(out);
  }
  return Rc(kReturnCode_OK);
}

ReturnCode DataStore::readColumn(const std::string& sql, const ValueList& values,
                                 std::vector<std::string>& out, const std::string& column) {
  std::lock_guard<std::recursive_mutex> guard(storeLock_);
  if (!database_) return Rc(kReturnCode_NotInitialized);
  return forEachRow(
      sql, values,
      [&](SQLiteQuery& q) {
        ColumnMap row;
        q.readRowMap(row);
        // A row without the column adds an empty text, so out gains one entry for each row read.
        out.push_back(row[column]);
        return true;
      },
      false);
}

ReturnCode DataStore::readAllEx(const std::string& sql, const ValueList& values,
                                std::map<std::string, ColumnMap>& rows,
                                const std::string& keyColumn) {
  std::lock_guard<std::recursive_mutex> guard(storeLock_);
  if (!database_) return Rc(kReturnCode_NotInitialized);
  return forEachRow(
      sql, values,
      [&](SQLiteQuery& q) {
        ColumnMap row;
        q.readRowMap(row);
        // A row without the key column keeps its columns as read, under the empty key.
        auto found = row.find(keyColumn);
        std::string key = found == row.end() ? std::string() : found->second;
        // Rows with the same key replace one another and the last one read wins. Entries already
        // in rows stay unless their key comes up again.
        rows[key] = std::move(row);
        return true;
      },
      true);
}

ReturnCode DataStore::readTable(const std::string& table, std::map<std::string, ColumnMap>& rows) {
  if (!IsValidSqlIdentifier(table)) return BadName(table);
  std::string sql =
      SqlBuilder().select().operand("*").from().operand(QuoteSqlIdentifier(table)).end();
  return readAllEx(sql, {}, rows, "tm_uid");
}

ReturnCode DataStore::getTableColumns(const std::string& table, std::vector<std::string>& out) {
  if (!IsValidSqlIdentifier(table)) return BadName(table);
  return readColumn("pragma table_info(" + QuoteSqlIdentifier(table) + ")", {}, out, "name");
}

ReturnCode DataStore::getColumnTypes(const std::string& table,
                                     std::vector<std::pair<std::string, std::string>>& out) {
  if (!IsValidSqlIdentifier(table)) return BadName(table);
  std::map<std::string, ColumnMap> rows;
  ReturnCode rc =
      readAllEx("pragma table_info(" + QuoteSqlIdentifier(table) + ")", {}, rows, "name");
  // rows is sorted by name, so the types come out in that order and not in the order of the table.
  // After a failure rows is empty and out stays as it was.
  for (auto& [name, row] : rows) out.emplace_back(name, row["type"]);
  return rc;
}

ReturnCode DataStore::getTableNames(std::vector<std::string>& out) {
  std::lock_guard<std::recursive_mutex> guard(storeLock_);
  if (!database_) return Rc(kReturnCode_NotInitialized);
  std::unique_ptr<SQLiteQuery> query;
  ReturnCode rc = prepare("SELECT tbl_name from sqlite_master", {}, query);
  if (rc.IsError()) return rc;
  while (query && query->step().GetNativeCode() == SQLITE_ROW) query->readRowValues(out);
  return Rc(kReturnCode_OK);
}

bool DataStore::tableExists(const std::string& table) {
  std::lock_guard<std::recursive_mutex> guard(storeLock_);
  if (!database_) return false;
  std::vector<std::string> names;
  // A failed read leaves names empty, which answers false, so the return code is not looked at.
  // The table name is a bound value here and needs no check as an identifier.
  read("SELECT tbl_name FROM sqlite_master WHERE type='table' AND tbl_name=?", {table}, names);
  return !names.empty();
}

ReturnCode DataStore::getColumnTypeName(int typeCode, std::string& name) {
  static const char* const kNames[] = {"INTEGER", "DATE", "TEXT", "FLOAT", "TEXT"};
  // Codes 0 to 4 have a name, with 2 and 4 both giving TEXT. For other codes name stays untouched.
  if (typeCode < 0 || typeCode > 4) return Rc(kReturnCode_DataStoreException);
  name = kNames[typeCode];
  return Rc(kReturnCode_OK);
}

// ---------------------------------------------------------------------------------------------

DataStoreLock::DataStoreLock(bool withTransaction) : store_(DataStore::getInstance()) {
  if (withTransaction) begin();
}

// Leaving the scope commits, on an early return too, so work that is to be undone needs a rollback
// before that. The commit comes before the release, while the reference still counts against
// deleteInstance.
DataStoreLock::~DataStoreLock() {
  // Most locks hold no transaction: no answer is made for them.
  if (inTransaction_) commit();
  DataStore::release();
}

ReturnCode DataStoreLock::begin() {
  if (!store_ || inTransaction_) return ReturnCode(kReturnCode_OK);
  // Set before the call because beginTransaction keeps storeLock_ even when it fails; the flag
  // makes commit, rollback or the destructor unlock it. A second begin while a transaction is open
  // does nothing and answers OK.
  inTransaction_ = true;
  return store_->beginTransaction();
}

ReturnCode DataStoreLock::commit() {
  if (!inTransaction_) return ReturnCode(kReturnCode_OK);
  // Cleared whatever the commit answers: storeLock_ is given up either way, and the destructor
  // must not unlock it again.
  inTransaction_ = false;
  return store_->commitTransaction();
}

ReturnCode DataStoreLock::rollback() {
  if (!inTransaction_) return ReturnCode(kReturnCode_OK);
  inTransaction_ = false;
  return store_->rollbackTransaction();
}

}  // namespace TMInternal
