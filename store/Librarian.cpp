/*
 * Keeps table rows in memory in front of the DataStore and writes them back in transactions. Local
 * rows sit in tableCache_; rows from the service sit in serverTableCache_ with their pending links
 * and may be written early, their uids then noted in spilledServerRows_. init has to open the
 * database before getTable hands out real tables, and shutdown writes both caches before it closes
 * the store. Methods here that need both locks take mutex_ before the store lock. Key values and
 * link lookups go straight to the DataStore.
 */
#include "store/Librarian.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <unordered_set>
#include <tuple>

#include "foundation/Log.h"
#include "foundation/OSSystem.h"
#include "store/LibrarianSchema.h"
#include "store/SqlBuilder.h"
#include "store/UidGenerator.h"

namespace TMInternal {

namespace {

constexpr const char* kChannel = "Librarian";

// Recursive: shutting the instance down takes LibrarianLocks, which take a reference.
std::recursive_mutex& SingletonLock() {
  static std::recursive_mutex lock;
  return lock;
}
// Hands back the pointer itself by reference, so getInstance can fill it and deleteInstance can
// set it to null for a later fresh start.
Librarian*& Instance() {
  static Librarian* instance = nullptr;
  return instance;
}

#define LIB_LOG(level, ...) \
  ::TMUtil::Log(kChannel, (level), "Librarian", __LINE__, TM_FUNCTION_NAME, __VA_ARGS__)

}  // namespace

Librarian* Librarian::getInstance() {
  std::lock_guard<std::recursive_mutex> guard(SingletonLock());
  Librarian*& instance = Instance();
  if (!instance) {
    instance = new Librarian();
  } else {
    ++instance->refCount_;
  }
  return instance;
}

// Only lowers the count: the instance and its caches stay until deleteInstance, which refuses
// while references are outstanding.
void Librarian::release() {
  std::lock_guard<std::recursive_mutex> guard(SingletonLock());
  if (Instance()) --Instance()->refCount_;
}

ReturnCode Librarian::deleteInstance() {
  std::lock_guard<std::recursive_mutex> guard(SingletonLock());
  Librarian*& instance = Instance();
  if (!instance) return ReturnCode(kReturnCode_DataStoreException, "Librarian", __LINE__);
  if (instance->refCount_ > 0) {
    LIB_LOG(
        TMUtil::kLogError,
        "Tried to deleteInstance with refs > 0; %d outstanding ref(s).  NOT deleting instance!!",
        instance->refCount_);
    return ReturnCode(kReturnCode_DataStoreException, "Librarian", __LINE__);
  }
  // shutdown takes LibrarianLocks whose destructors call release, so it must run while the
  // instance still exists. Any code but OK keeps the instance, and deleteInstance can be called
  // again.
  ReturnCode rc = instance->shutdown(false);
  if (!rc.IsCode(kReturnCode_OK))
    return ReturnCode(kReturnCode_DataStoreException, "Librarian", __LINE__);
  delete instance;
  instance = nullptr;
  return ReturnCode(kReturnCode_OK);
}

Librarian::~Librarian() = default;

ReturnCode Librarian::openDatabase(const std::string& path) {
  // Set before the open because getTableFrom answers with the shared empty table while the path is
  // empty.
  databasePath_ = path;
  DataStoreLock lock;
  return lock->init(path);
}

ReturnCode Librarian::init(const std::string& path) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  if (droppableTables_.empty()) {
    droppableTables_.push_back("LockerItem");
    droppableTables_.push_back("LendingData");
  }
  // Rows of an earlier database must not answer for the new one, so the cache, its count and the
  // damage report start over.
  clearTableCache(tableCache_);
  cachedRowCount_ = 0;
  damaged_ = DamagedDatabaseReport();
  ReturnCode rc = openDatabase(path);
  if (!rc.IsCode(kReturnCode_OK)) {
    // No database is open, so the path goes too: tables then read as the shared empty one and
    // nothing is written to (or commits against) a file that never opened.
    databasePath_.clear();
    return rc;
  }
  DataStoreLock lock;
  if (SQLiteDatabase* database = lock->database(); database && database->wasSetAside()) {
    damaged_.setAside = true;
    damaged_.backupPath = database->setAsidePath();
  }
  // Off for the start-up writes, which then need not wait for the disk, and on again at the end.
  // The steps between report through rc, because an early return would leave it off.
  lock->executeSql("PRAGMA synchronous = OFF");
  rc = lock->executeSql(LibrarianStartupScript());
  if (rc.IsError()) LIB_LOG(TMUtil::kLogError, "start-up script failed: %s", rc.Describe().c_str());
  // Without its indexes the store is slower, not wrong: the step is tried again at the next start.
  if (!rc.IsError()) runSchemaSteps();
  // Types are registered even after a failed script, but the script's error is the one returned.
  ReturnCode types = registerKnownValueTypes();
  if (!rc.IsError()) rc = types;
  if (damaged_.setAside && !rc.IsError()) carryOverDamagedRows(damaged_.backupPath);
  lock->executeSql("PRAGMA synchronous = ON");
  return rc;
}

// Applies the newer schema steps, one transaction each. With user_version 2 and steps 1 to 4,
// steps 3 and 4 run; if 4 fails, 3 stays and the next start tries 4 alone. Steps must be listed in
// ascending order, as each writes its own number.
ReturnCode Librarian::runSchemaSteps() {
  DataStoreLock lock;
  std::vector<std::string> version;
  ReturnCode rc = lock->read("PRAGMA user_version", version);
  if (rc.IsError() || version.empty()) return rc;
  const int64_t current = StringToInt64(version.front());
  size_t count = 0;
  const SchemaStep* steps = LibrarianSchemaSteps(&count);
  for (size_t i = 0; i < count; ++i) {
    const SchemaStep& step = steps[i];
    if (step.version <= current) continue;
    // A step and the version it leaves are written together, so a step is never run twice or lost.
    DataStoreLock transaction(true);
    for (size_t n = 0; n < step.indexCount && !rc.IsError(); ++n) {
      const LookupIndex& index = step.indexes[n];
      std::vector<std::string> columns;
      transaction->getTableColumns(index.table, columns);
      // A table made before the column was one of its own has nothing to index yet.
      auto has = [&](const char* column) {
        return std::find(columns.begin(), columns.end(), column) != columns.end();
      };
      if (!has(index.column) || (index.second && !has(index.second))) continue;
      std::string indexed = QuoteSqlIdentifier(index.column);
      // A null second means an index on one column; otherwise it covers both, column first.
      if (index.second) indexed += ", " + QuoteSqlIdentifier(index.second);
      rc = transaction->executeSql("CREATE INDEX IF NOT EXISTS " +
                                   QuoteSqlIdentifier(LookupIndexName(index)) + " ON " +
                                   QuoteSqlIdentifier(index.table) + " (" + indexed + ")");
    }
    if (!rc.IsError())
      rc = transaction->executeSql("PRAGMA user_version = " + std::to_string(step.version));
    if (rc.IsError()) {
      transaction.rollback();
      LIB_LOG(TMUtil::kLogError, "schema step %d failed: %s", step.version, rc.Describe().c_str());
      return rc;
    }
    rc = transaction.commit();
    if (rc.IsError()) return rc;
  }
  return rc;
}

// Saves what is cached, then closes the store. A failed write is logged but does not stop the
// shutdown, and the returned code is that of DataStore::deleteInstance alone.
ReturnCode Librarian::shutdown(bool dropDatabase) {
  LIB_LOG(TMUtil::kLogInfo, "Shutting down...");
  {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    if (!databasePath_.empty()) {
      ReturnCode committed = commitTables(tableCache_, true);
      if (committed.IsError())
        LIB_LOG(TMUtil::kLogError, "commit at shutdown failed: %s", committed.Describe().c_str());
      // Rows stored from the service but not yet flushed would otherwise be lost.
      ReturnCode flushed = flushServerTables();
      if (flushed.IsError())
        LIB_LOG(TMUtil::kLogError, "server rows at shutdown failed: %s",
                flushed.Describe().c_str());
      purgeTemporaries();
      clearTableCache(tableCache_);
      // These tables go before spilledServerRows_ because spillServerRowsIfOver gave them
      // addresses of its sets.
      clearTableCache(serverTableCache_);
      spilledServerRows_.clear();
    }
  }
  // Dropping needs the open store, so it comes before deleteInstance.
  if (dropDatabase) {
    LIB_LOG(TMUtil::kLogInfo, "Dropping database!!!");
    dropAllTables(true);
  }
  ReturnCode rc = DataStore::deleteInstance();
  if (rc.IsError()) {
    LIB_LOG(TMUtil::kLogError, "DataStore::deleteInstance() failed");
    rc.Log(kChannel, TMUtil::kLogError);
  }
  databasePath_.clear();
  LIB_LOG(TMUtil::kLogSucc, "Completed shutting down.");
  return rc;
}

DBTable& Librarian::getTable(const std::string& name) { return getTableFrom(name, tableCache_); }

// Returns the cached table or makes one, creating it in the database too if it is missing there.
// The reference lasts only until the cache is cleared, by flushIfFull for instance, so do not keep
// it across such calls.
DBTable& Librarian::getTableFrom(const std::string& name, TableCache& cache) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  // Names that cannot be written into SQL never get a table.
  if (databasePath_.empty() || !IsValidSqlIdentifier(name)) return DBTable::sharedEmpty();
  auto it = cache.find(name);
  if (it != cache.end()) return *it->second;
  auto& table = cache[name];
  table = std::make_unique<DBTable>(name, this);
  DataStoreLock lock;
  if (!lock->tableExists(name)) table->ensureTable();
  return *table;
}

void Librarian::clearTableCache(TableCache& cache) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  cache.clear();
}

// Drops the local rows without writing them, so uncommitted changes are gone; server rows stay.
void Librarian::clearCache() {
  clearTableCache(tableCache_);
  cachedRowCount_ = 0;
}

// Writes the tables of one cache in a single transaction and stops at the first that fails. Called
// from writeServerRows, it runs inside the transaction that method has already begun.
ReturnCode Librarian::commitTables(TableCache& cache, bool stampModified) {
  LibrarianLock lock(LibrarianLock::Mode::LockedTransaction);
  // A rolled-back transaction must leave the rows marked so their changes are not forgotten.
  std::vector<std::tuple<DBRow*, bool, bool>> flags;
  for (auto& entry : cache) {
    entry.second->forEachRow(
        [&](DBRow& row) { flags.emplace_back(&row, row.isChanged(), row.isSystemChanged()); });
  }
  ReturnCode rc(kReturnCode_OK);
  for (auto& entry : cache) {
    rc = entry.second->commitAll(stampModified);
    if (rc.IsError()) {
      LIB_LOG(TMUtil::kLogError, "could not write table %s: %s", entry.first.c_str(),
              rc.Describe().c_str());
      // Without this mark the commit below would keep the tables written before the failing one.
      lock.dataStoreLock().store()->database()->markTransactionFailed();
      break;
    }
  }
  // Called after a failure too, since it ends the transaction and leaves the store lock; the first
  // error is the one kept.
  ReturnCode committed = lock.commit();
  if (!rc.IsError()) rc = committed;
  if (rc.IsError()) {
    for (auto& [row, user, system] : flags) {
      // Marks are only added back: a row marked before the attempt, or marked now, ends up marked.
      row->setChanged(user || row->isChanged());
      row->setSystemChanged(system || row->isSystemChanged());
    }
  }
  return rc;
}

ReturnCode Librarian::commitAll(bool stampModified) {
  return commitTables(tableCache_, stampModified);
}

ReturnCode Librarian::probeWritable() {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  DataStoreLock lock;
  SQLiteDatabase* database = lock.store() ? lock->database() : nullptr;
  if (!database || !database->isOpen())
    return ReturnCode(kReturnCode_NotInitialized, "Librarian", __LINE__);
  return database->probeWritable();
}

void Librarian::forgetCachedRow(const std::string& table, const std::string& uid) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  auto it = tableCache_.find(table);
  if (it != tableCache_.end()) it->second->dropRow(uid);
}

ReturnCode Librarian::flushServerTables() {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  ReturnCode rc = writeServerRows();
  if (rc.IsError()) {
    // Kept for the next flush.
    LIB_LOG(TMUtil::kLogError, "could not store server rows: %s", rc.Describe().c_str());
    return rc;
  }
  // Forgotten only once everything is stored. setServerTableTime needs these uids to date rows
  // written early, so it has to run before this flush.
  spilledServerRows_.clear();
  return rc;
}

ReturnCode Librarian::writeServerRows() {
  ReturnCode rc(kReturnCode_OK);
  {
    LibrarianLock lock(LibrarianLock::Mode::LockedTransaction);
    // Links and rows of the same trees go in one transaction: a crash leaves neither dangling.
    rc = addPendingLinks();
    if (!rc.IsError()) {
      rc = commitTables(serverTableCache_, false);
    } else {
      lock.dataStoreLock().store()->database()->markTransactionFailed();
    }
    ReturnCode committed = lock.commit();
    if (!rc.IsError()) rc = committed;
  }
  if (rc.IsError()) return rc;
  // Kept until the commit has succeeded, so that a later flush can write the links again.
  pendingLinks_.clear();
  pendingLinkKeys_.clear();
  clearTableCache(serverTableCache_);
  return rc;
}

// Takes no lock, so the caller must hold mutex_ while the server cache can change.
size_t Librarian::serverCachedRowCount() const {
  size_t rows = 0;
  for (const auto& entry : serverTableCache_) rows += entry.second->cachedRowCount();
  return rows;
}

// Limits memory during a large batch by writing its rows before the batch ends. A bound of 0 turns
// this off, and so does a living KeepServerRows. With a bound of 1000, 999 cached rows stay and
// 1000 are written.
void Librarian::spillServerRowsIfOver() {
  if (serverRowBound_ == 0 || keepServerRows_ > 0 || serverCachedRowCount() < serverRowBound_)
    return;
  std::map<std::string, std::vector<std::string>> written;
  // Tables that held nothing but rows of this batch still do after the write.
  std::set<std::string> onlyThisBatch;
  // Collected before the write, because writeServerRows empties the cache and the uids could no
  // longer be read from it.
  for (auto& [name, table] : serverTableCache_) {
    std::vector<std::string>& uids = written[name];
    table->forEachRow([&uids](DBRow& row) { uids.push_back(row.getUid()); });
    if (table->knownEmptyBefore()) onlyThisBatch.insert(name);
  }
  ReturnCode rc = writeServerRows();
  if (rc.IsError()) {
    // Still held, so the flush tries them again.
    LIB_LOG(TMUtil::kLogError, "could not write server rows early: %s", rc.Describe().c_str());
    return;
  }
  for (auto& [name, uids] : written) {
    std::unordered_set<std::string>& all = spilledServerRows_[name];
    // Grown once rather than rehashed as it fills.
    all.reserve(all.size() + uids.size());
    all.insert(std::make_move_iterator(uids.begin()), std::make_move_iterator(uids.end()));
    // The write dropped the old table, so a fresh one is made and told which uids are stored. It
    // gets the address of the set in spilledServerRows_, which must therefore outlive the table.
    if (onlyThisBatch.count(name)) getTableFrom(name, serverTableCache_).expectOnlyStored(&all);
  }
}

// Guards are counted, so they can nest, and early writes resume only when the last one is gone.
Librarian::KeepServerRows::KeepServerRows(Librarian& librarian) : librarian_(librarian) {
  std::lock_guard<std::recursive_mutex> guard(librarian_.mutex_);
  ++librarian_.keepServerRows_;
}

Librarian::KeepServerRows::~KeepServerRows() {
  std::lock_guard<std::recursive_mutex> guard(librarian_.mutex_);
  --librarian_.keepServerRows_;
}

void Librarian::setServerTableTime(const std::string& name, int64_t seconds) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  auto it = serverTableCache_.find(name);
  if (it != serverTableCache_.end()) it->second->setModifiedAll(seconds);
  auto spilled = spilledServerRows_.find(name);
  if (spilled == spilledServerRows_.end() || !IsValidSqlIdentifier(name)) return;
  // The rows written early get the time their cached fellows are written with.
  DataStoreLock lock;
  const std::string update =
      "UPDATE " + QuoteSqlIdentifier(name) + " SET tm_modified=? WHERE tm_uid IN (";
  // 400 uids and the time make 401 bound values, well under SQLite's traditional limit of 999.
  // With 900 uids the statements carry 400, 400 and 100.
  constexpr size_t kPerStatement = 400;
  auto next = spilled->second.begin();
  while (next != spilled->second.end()) {
    std::string sql = update;
    // The column holds milliseconds, so three zeros are appended to the seconds: 1700000000
    // becomes 1700000000000.
    ValueList values{std::to_string(seconds) + "000"};
    for (size_t i = 0; i < kPerStatement && next != spilled->second.end(); ++i, ++next) {
      sql += i ? ",?" : "?";
      values.push_back(*next);
    }
    sql += ")";
    ReturnCode rc = lock->executeSql(sql, values);
    if (rc.IsError())
      LIB_LOG(TMUtil::kLogError, "could not date rows written early: %s", rc.Describe().c_str());
  }
}

// Fills a cache from rows already in hand. A table of the same name is replaced, which ends
// references to it, and unlike getTableFrom this does not check for the table in the database.
void Librarian::loadTables(const std::map<std::string, std::map<std::string, ColumnMap>>& rows,
                           TableCache& cache) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  for (const auto& [name, tableRows] : rows) {
    if (!IsValidSqlIdentifier(name)) continue;
    auto& table = cache[name];
    table = std::make_unique<DBTable>(name, this);
    table->loadRows(tableRows);
  }
}

// 0 means no limit, because flushIfFull then does nothing. 1 to 19 are refused and leave the old
// limit in place; 20 and above are taken.
ReturnCode Librarian::setRowMax(uint32_t n) {
  if (n >= 1 && n <= 19) {
    ReturnCode rc(kReturnCode_IllegalArgumentException, "Librarian", __LINE__);
    rc.SetInfoText("attempted to set rowMax unreasonably low. Use a value greater than 20");
    return rc;
  }
  rowMax_ = n;
  LIB_LOG(TMUtil::kLogDebug, "setting librarian row max to %u", n);
  return ReturnCode(kReturnCode_OK);
}

// True means the cache was written and emptied, so table and row references taken before the call
// are gone. With a limit of 20 this happens once cachedRowCount_ reaches 20.
bool Librarian::flushIfFull() {
  if (rowMax_ == 0 || cachedRowCount_ < rowMax_) return false;
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  ReturnCode rc = commitTables(tableCache_, true);
  if (rc.IsError()) {
    // Dropping the cache now would lose the changes that could not be written.
    LIB_LOG(TMUtil::kLogError, "row cache full but not written: %s", rc.Describe().c_str());
    return false;
  }
  clearTableCache(tableCache_);
  cachedRowCount_ = 0;
  return true;
}

namespace {
ReturnCode EmptyKey() { return ReturnCode(kReturnCode_DataStoreException, "Librarian", __LINE__); }
}  // namespace

// Reads into a local list first, so values keeps its old content on failure. A key without rows
// gives NotFoundException, not an empty list.
ReturnCode Librarian::getValues(const std::string& key, std::vector<std::string>& values) {
  if (key.empty()) return EmptyKey();
  std::vector<std::string> read;
  DataStoreLock lock;
  ReturnCode rc = lock->read(
      "SELECT value FROM tm_internal_key_value_table WHERE key=? ORDER BY id", {key}, read);
  if (rc.IsError()) return rc;
  if (read.empty()) return ReturnCode(kReturnCode_NotFoundException, "Librarian", __LINE__);
  values = std::move(read);
  return rc;
}

ReturnCode Librarian::getValue(const std::string& key, std::string& value) {
  std::vector<std::string> values;
  ReturnCode rc = getValues(key, values);
  if (!values.empty()) value = values.front();
  return rc;
}

ReturnCode Librarian::setValue(const std::string& key, const std::string& value) {
  std::vector<std::string> values;
  // The code can be ignored: on failure values stays empty, the comparison fails and setValues
  // writes or reports the error.
  getValues(key, values);
  if (values.size() == 1 && values[0] == value) return ReturnCode(kReturnCode_OK);
  return setValues(key, {value});
}

// Replaces the whole list by deleting the key and inserting row after row in one transaction, so
// old and new values never mix. An empty list just removes the key.
ReturnCode Librarian::setValues(const std::string& key, const std::vector<std::string>& values) {
  if (key.empty()) return EmptyKey();
  DataStoreLock lock(true);
  ReturnCode rc = deleteKey(key);
  for (size_t i = 0; rc.IsCode(kReturnCode_OK) && i < values.size(); ++i) {
    ColumnMap row{{"key", key}, {"value", values[i]}};
    rc = lock->create(keyValueTableName, row);
  }
  if (!rc.IsCode(kReturnCode_OK)) {
    // The failed write dooms the transaction: the old values stay.
    lock.commit();
    return rc;
  }
  return lock.commit();
}

ReturnCode Librarian::deleteKey(const std::string& key) {
  if (key.empty()) return EmptyKey();
  DataStoreLock lock;
  return lock->executeSql("DELETE FROM tm_internal_key_value_table WHERE key=?", {key});
}

ReturnCode Librarian::deleteKeyValue(const std::string& key, const std::string& value) {
  if (key.empty()) return EmptyKey();
  DataStoreLock lock;
  return lock->executeSql("DELETE FROM tm_internal_key_value_table WHERE key=? AND value=?",
                          {key, value});
}

std::string MakeRowId() {
  // The counter part of the generator's number: row ids and object ids share one counter. The
  // time is the same number's: a second look at the clock may already read the next millisecond,
  // whose first number has the same counter, and two ids would be equal.
  const auto number = static_cast<uint64_t>(TMClient::UidGenerator::GenerateNumber());
  const uint16_t n = static_cast<uint16_t>(number & 0xFFFF);
  const uint64_t millis = number >> 20;
  // trunc(seconds × 65536), from whole milliseconds.
  unsigned __int128 ticks = (static_cast<unsigned __int128>(millis) << 16) / 1000;
  // The time goes above the low 16 bits, which hold the counter. For 1500 ms ticks is 98304, and
  // with n = 3 the id is 98304 × 65536 + 3 = 6442450947. A millisecond is about 65 ticks, so
  // different milliseconds never share one.
  unsigned __int128 v = (ticks << 16) | n;
  // std::to_string takes no 128-bit number, so the digits are split off from the right; the
  // do-while gives 0 its one digit.
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v != 0);
  return digits;
}

// Asking for an unknown field records it as kValueNone, so this lookup can itself write to the
// database.
int32_t Librarian::getValueType(const std::string& table, const std::string& field) {
  auto t = valueTypes_.find(table);
  if (t != valueTypes_.end()) {
    auto f = t->second.find(field);
    if (f != t->second.end()) return f->second;
  }
  setValueType(table, field, kValueNone);
  return valueTypes_[table][field];
}

void Librarian::setValueType(const std::string& table, const std::string& field, int32_t code) {
  if (table.rfind("tm_", 0) == 0) return;
  auto& fields = valueTypes_[table];
  auto it = fields.find(field);
  bool existed = it != fields.end();
  // A type is settled once: a real code replaces kValueNone, and after that other codes are
  // ignored.
  if (existed && (it->second != kValueNone || code == kValueNone)) return;
  fields[field] = code;
  // Only a real change costs a write.
  DataStoreLock lock(true);
  if (!existed) {
    lock->executeSql("INSERT INTO tm_value_types_table (class, field, value) VALUES (?, ?, ?)",
                     {table, field, std::to_string(code)});
  } else {
    lock->executeSql("UPDATE tm_value_types_table SET value=? WHERE class=? AND field=?",
                     {std::to_string(code), table, field});
  }
}

// Rows are keyed by p_id, so among several parents the one whose id sorts first is taken; links
// with an empty id or name are passed over. Two empty texts mean no parent.
std::pair<std::string, std::string> Librarian::findParent(const std::string& childName,
                                                          const std::string& childId) {
  std::map<std::string, ColumnMap> rows;
  DataStoreLock lock;
  lock->readAllEx("SELECT * FROM tm_internal_link_table WHERE c_name=? AND c_id=?",
                  {childName, childId}, rows, "p_id");
  for (auto& [pid, row] : rows) {
    if (!row["p_id"].empty() && !row["p_name"].empty()) return {row["p_id"], row["p_name"]};
  }
  return {"", ""};
}

// Marks the ancestors of a row as changed, not the row itself, following one parent at each level.
// The marks are set on cached rows and wait there for a commit; the unnamed time is not used.
void Librarian::touchRow(const std::string& table, const std::string& uid, int64_t) {
  LibrarianLock lock(LibrarianLock::Mode::Locked);
  std::set<std::pair<std::string, std::string>> seen{{table, uid}};
  auto [pid, pname] = findParent(table, uid);
  while (!pid.empty()) {
    // An object linked under itself would otherwise be walked for ever.
    if (!seen.insert({pname, pid}).second) {
      LIB_LOG(TMUtil::kLogError, "link cycle above %s %s", table.c_str(), uid.c_str());
      break;
    }
    getTable(pname).getRow(pid).setChanged(true);
    std::tie(pid, pname) = findParent(pname, pid);
  }
}

// Names cannot be bound in SQL, so each is checked before it is quoted into the text, while values
// are bound. Conditions a=1 and b=2 give a=? and b=? with 1 and 2 in the same order, since one
// pass over the map builds both.
ReturnCode Librarian::selectWhere(const std::vector<std::string>& columns, const std::string& table,
                                  const std::map<std::string, std::string>& conditions,
                                  std::vector<std::string>& out) {
  if (!IsValidSqlIdentifier(table))
    return ReturnCode(kReturnCode_IllegalArgumentException, "Librarian", __LINE__);
  std::string names;
  for (const std::string& column : columns) {
    if (!IsValidSqlIdentifier(column))
      return ReturnCode(kReturnCode_IllegalArgumentException, "Librarian", __LINE__);
    names += (names.empty() ? "" : ", ") + QuoteSqlIdentifier(column);
  }
  std::string where;
  ValueList values;
  for (const auto& [field, value] : conditions) {
    if (!IsValidSqlIdentifier(field))
      return ReturnCode(kReturnCode_IllegalArgumentException, "Librarian", __LINE__);
    where += (where.empty() ? "" : " and ") + QuoteSqlIdentifier(field) + "=?";
    values.push_back(value);
  }
  std::string sql = "SELECT " + names + " FROM " + QuoteSqlIdentifier(table) + " WHERE " + where;
  DataStoreLock lock;
  return lock->read(sql, values, out);
}

// The uids of the rows of the match's first table that the row cache holds.
static std::vector<std::string> CachedMatches(Librarian& librarian, const FieldMatchMap& match) {
  std::vector<std::string> uids;
  if (match.empty()) return uids;
  // Only the first table of the match counts. The cache is searched with find, not getTable, so
  // that looking for a row makes no table.
  const auto& [table, conditions] = *match.begin();
  auto cached = librarian.tableCache().find(table);
  if (cached != librarian.tableCache().end()) cached->second->findRows(conditions, uids);
  return uids;
}

// Asks the cache as well as the database, since a cached row may not be written yet. A row known
// to both would be listed twice, so duplicates are dropped after sorting.
std::vector<std::string> Librarian::findUids(const FieldMatchMap& match) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  std::vector<std::string> uids = CachedMatches(*this, match);
  if (!match.empty()) selectWhere({"tm_uid"}, match.begin()->first, match.begin()->second, uids);
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  return uids;
}

// Picks the smallest uid, as findUid does, but without asking the database.
std::string Librarian::findCachedUid(const FieldMatchMap& match) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  std::vector<std::string> uids = CachedMatches(*this, match);
  return uids.empty() ? "" : *std::min_element(uids.begin(), uids.end());
}

std::string Librarian::findUid(const FieldMatchMap& match) {
  std::vector<std::string> uids = findUids(match);
  return uids.empty() ? "" : uids.front();
}

// Lists the table and its ancestors, nearest first, following one parent name per level. On an
// error path holds the part walked so far; which only labels the log entry.
bool Librarian::tablePath(const std::string& table, std::vector<std::string>& path,
                          const char* which) {
  path.assign(1, table);
  std::string current = table;
  DataStoreLock lock;
  while (true) {
    std::vector<std::string> names;
    ReturnCode rc = lock->read("SELECT DISTINCT p_name FROM tm_internal_link_table WHERE c_name=?",
                               {current}, names);
    if (rc.IsError()) {
      LIB_LOG(
          TMUtil::kLogError,
          "[Librarian::findCommonParent]  error attempting to execute DataStore::read() for %s, err: %s",
          which, rc.Describe().c_str());
      return false;
    }
    if (names.empty()) return true;
    current = names.front();
    // Tables linked in a circle end the walk where it closes.
    if (std::find(path.begin(), path.end(), current) != path.end()) return true;
    path.push_back(current);
  }
}

// Finds the table nearest to the first that stands on both paths; a table counts as its own
// ancestor. Paths C, B, A and D, B, A give B and are cut to C, B and D, B. Without a match the
// result is empty and the paths stay whole.
std::string Librarian::findCommonParent(const std::string& firstTable,
                                        const std::string& secondTable,
                                        std::vector<std::string>& firstPath,
                                        std::vector<std::string>& secondPath) {
  LibrarianLock lock(LibrarianLock::Mode::Unlocked);
  lock.lock();
  if (!tablePath(firstTable, firstPath, "child1") || !tablePath(secondTable, secondPath, "child2"))
    return "";
  lock.unlock();
  for (size_t i = 0; i < firstPath.size(); ++i) {
    auto match = std::find(secondPath.begin(), secondPath.end(), firstPath[i]);
    if (match != secondPath.end()) {
      std::string common = firstPath[i];
      firstPath.resize(i + 1);
      secondPath.erase(match + 1, secondPath.end());
      return common;
    }
  }
  LIB_LOG(TMUtil::kLogWarn, "[Librarian::findCommonParent]  Found no common parents!");
  return "";
}

// ---------------------------------------------------------------------------------------------

LibrarianLock::LibrarianLock(Mode mode)
    : librarian_(Librarian::getInstance()), dataStoreLock_(false) {
  // The librarian's lock comes before the store's, as in getTableFrom; the opposite order could
  // deadlock two threads.
  if (mode == Mode::Locked || mode == Mode::LockedTransaction) lock();
  if (mode == Mode::LockedTransaction || mode == Mode::UnlockedTransaction) {
    dataStoreLock_.begin();
    transaction_ = true;
  }
}

// A transaction still open is committed here and its code is lost, so callers that need the result
// call commit themselves. The release comes last because unlock still uses the instance.
LibrarianLock::~LibrarianLock() {
  commit();
  unlock();
  Librarian::release();
}

// The mutex is recursive but locked_ is not a count: a second call does nothing, and one unlock is
// enough.
void LibrarianLock::lock() {
  if (locked_) return;
  librarian_->lock();
  locked_ = true;
}

void LibrarianLock::unlock() {
  if (!locked_) return;
  librarian_->unlock();
  locked_ = false;
}

ReturnCode LibrarianLock::commit() {
  if (!transaction_) return ReturnCode(kReturnCode_OK);
  // Cleared before the commit, so the destructor does not commit again even when this one fails.
  transaction_ = false;
  return dataStoreLock_.commit();
}

}  // namespace TMInternal
