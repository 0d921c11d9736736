#include "store/SQLiteDatabase.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "foundation/Log.h"
#include "port/File.h"

namespace TMInternal {

namespace {

constexpr const char* kChannel = "Librarian";
// Statement texts whose prepared statements are kept; texts built per call are not worth more.
constexpr size_t kPoolTexts = 128;
// How long a statement waits for another connection's lock before it answers busy: long enough
// for another process's short transaction, short enough that a stuck one surfaces as an error.
constexpr int kBusyTimeoutMs = 3000;
// How long a probe for the write lock waits (probeWritable).
constexpr int kProbeWaitMs = 300;

// The plain OK of every bind and run, made once and copied.
ReturnCode Ok() {
  static const ReturnCode kOk(kReturnCode_OK);
  return kOk;
}

std::string Format(const char* format, const std::string& arg) {
  int n = std::snprintf(nullptr, 0, format, arg.c_str());
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  std::snprintf(out.data(), out.size() + 1, format, arg.c_str());
  return out;
}

ReturnCode Code(int result, const std::string& info) {
  // Nearly every call ends well and says nothing more: that answer is made once and copied.
  static const ReturnCode kOk =
      ReturnCodeFromSqliteResult(SQLITE_OK, {}, "SQLiteDatabase", __LINE__ + 2);
  if (result == SQLITE_OK && info.empty()) return kOk;
  return ReturnCodeFromSqliteResult(result & 0xff, info, "SQLiteDatabase", __LINE__);
}

bool PathExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

bool MovePath(const std::string& from, const std::string& to) {
  std::error_code ec;
  std::filesystem::rename(from, to, ec);
  return !ec;
}

bool IsCorruption(int result) {
  int primary = result & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// The store holds the user's library, notes and account: readable by the user only. SQLite
// gives its journals the database file's mode, so making the file first (empty is a valid
// database) covers them too; a file made earlier with a wider mode is narrowed.
void KeepToOwner(const std::string& path, bool create) {
  lumo::port::KeepFileToOwner(path, create);
}

}  // namespace

SQLiteDatabase::SQLiteDatabase() = default;

SQLiteDatabase::~SQLiteDatabase() { finalizePool(); }

bool IsStoreInUse(const ReturnCode& rc) {
  const int primary = static_cast<int>(rc.GetNativeCode() & 0xff);
  return rc.IsError() && rc.GetCode() == kReturnCode_SQLiteException &&
         (primary == SQLITE_BUSY || primary == SQLITE_LOCKED);
}

ReturnCode SQLiteDatabase::outcome(int result, const std::string& info) const {
  const int primary = result & 0xff;
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) busy_ = true;
  const bool full =
      primary == SQLITE_FULL || (primary == SQLITE_IOERR && connection_ &&
                                 lumo::port::IsDiskFull(sqlite3_system_errno(connection_)));
  if (!full || path_.empty()) return Code(result, info);
  diskFull_ = true;
  std::string folder = std::filesystem::path(path_).parent_path().string();
  if (folder.empty() || folder.back() != '/') folder += '/';
  return ReturnCode(kReturnCode_SQLiteException, primary, true, lumo::port::DiskFullText(folder),
                    info, "SQLiteDatabase", __LINE__);
}

namespace {

ReturnCode Outcome(const SQLiteDatabase* owner, int result, const std::string& info) {
  return owner ? owner->outcome(result, info) : Code(result, info);
}

}  // namespace

ReturnCode SQLiteDatabase::openDatabaseFile(const std::string& path) {
  setAsidePath_.clear();
  path_ = path;
  KeepToOwner(path, false);
  int result = sqlite3_open_v2(path.c_str(), &connection_, SQLITE_OPEN_READWRITE, nullptr);
  if (result == SQLITE_OK && sqlite3_db_readonly(connection_, "main") == 1) {
    // SQLite opens a file it may not write for reading alone, and every later write fails:
    // the store would take changes and drop them.
    sqlite3_close_v2(connection_);
    connection_ = nullptr;
    ReturnCode rc = outcome(SQLITE_READONLY, Format("the database at %s cannot be written", path));
    rc.Log(kChannel, TMUtil::kLogError);
    return rc;
  }
  if (result == SQLITE_OK) {
    sqlite3_busy_timeout(connection_, kBusyTimeoutMs);
    int check = executeIntegrityCheck();
    if (check == SQLITE_OK) {
      ReturnCode rc =
          outcome(SQLITE_OK, Format("successfully opened or created a database at %s", path));
      rc.Log(kChannel, TMUtil::kLogInfo);
      return rc;
    }
    TM_LOG(kChannel, TMUtil::kLogError,
           "SQLiteDatabase::openDatabaseFile - integrity_check failed with: SQLite error %d",
           check);
    sqlite3_close_v2(connection_);
    connection_ = nullptr;
    if (!IsCorruption(check)) {
      // Locked by another process, an I/O error, out of memory: the file may be perfectly good,
      // so it stays where it is and the open fails.
      ReturnCode rc = outcome(check, Format("could not check the database at %s", path));
      rc.Log(kChannel, TMUtil::kLogError);
      return rc;
    }
    std::string aside;
    for (unsigned n = 1;; ++n) {
      aside = path + ".corrupted_" + std::to_string(n);
      if (!PathExists(aside)) break;
    }
    if (!MovePath(path, aside)) {
      // Reopening the damaged file would hand it out as sound.
      ReturnCode rc =
          outcome(SQLITE_CORRUPT, Format("could not move the damaged database at %s aside", path));
      rc.Log(kChannel, TMUtil::kLogError);
      return rc;
    }
    // A journal left beside the damaged file must not be replayed into the new one.
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
      if (PathExists(path + suffix)) MovePath(path + suffix, aside + suffix);
    }
    setAsidePath_ = aside;
    TM_LOG(kChannel, TMUtil::kLogError, "the damaged database was moved to %s", aside.c_str());
  } else {
    sqlite3_close_v2(connection_);
    connection_ = nullptr;
  }

  KeepToOwner(path, true);
  result = sqlite3_open_v2(path.c_str(), &connection_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                           nullptr);
  if (result != SQLITE_OK) {
    sqlite3_close_v2(connection_);
    connection_ = nullptr;
    ReturnCode rc = outcome(result, Format("failed to open or create DB at %s", path));
    rc.Log(kChannel, TMUtil::kLogError);
    return rc;
  }
  sqlite3_busy_timeout(connection_, kBusyTimeoutMs);
  ReturnCode rc =
      outcome(SQLITE_OK, Format("successfully opened or created a database at %s", path));
  rc.Log(kChannel, TMUtil::kLogInfo);
  return rc;
}

ReturnCode SQLiteDatabase::probeWritable() const {
  if (path_.empty()) return Code(SQLITE_MISUSE, "no database to probe");
  sqlite3* probe = nullptr;
  int result = sqlite3_open_v2(path_.c_str(), &probe, SQLITE_OPEN_READWRITE, nullptr);
  if (result == SQLITE_OK) {
    // Long enough to ride over another program's short transaction, short enough that the
    // reader is not kept waiting while another program holds the file for good.
    sqlite3_busy_timeout(probe, kProbeWaitMs);
    result = sqlite3_exec(probe, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (result == SQLITE_OK) sqlite3_exec(probe, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  sqlite3_close_v2(probe);
  return Code(result, result == SQLITE_OK
                          ? ""
                          : Format("the database at %s is in use by another connection", path_));
}

ReturnCode SQLiteDatabase::openReadOnly(const std::string& path) {
  setAsidePath_.clear();
  path_ = path;
  int result = sqlite3_open_v2(path.c_str(), &connection_, SQLITE_OPEN_READONLY, nullptr);
  if (result != SQLITE_OK) {
    sqlite3_close_v2(connection_);
    connection_ = nullptr;
    ReturnCode rc = outcome(result, Format("could not open %s for reading", path));
    rc.Log(kChannel, TMUtil::kLogError);
    return rc;
  }
  return outcome(SQLITE_OK, "");
}

int SQLiteDatabase::executeIntegrityCheck() {
  sqlite3_stmt* statement = nullptr;
  int result = sqlite3_prepare_v2(connection_, "PRAGMA integrity_check", -1, &statement, nullptr);
  std::vector<std::string> rows;
  if (result == SQLITE_OK) {
    while ((result = sqlite3_step(statement)) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(statement, 0);
      rows.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
    }
    if (result == SQLITE_DONE) result = SQLITE_OK;
  }
  sqlite3_finalize(statement);
  if (result == SQLITE_OK && !(rows.size() == 1 && rows[0] == "ok")) {
    result = SQLITE_CORRUPT;
    TM_LOG(kChannel, TMUtil::kLogError, "executeIntegrityCheck ERROR: %d -- %s", result,
           rows.empty() ? "no result" : rows[0].c_str());
    return result;
  }
  if (result != SQLITE_OK) {
    TM_LOG(kChannel, TMUtil::kLogError, "executeIntegrityCheck ERROR: %d -- %s", result,
           sqlite3_errmsg(connection_));
  }
  return result;
}

void SQLiteDatabase::recycle(Pooled* pooled, uint32_t generation, sqlite3_stmt* statement) {
  if (!connection_ || !pooled || generation != poolGeneration_ || pooled->idle.size() >= 4) {
    // A statement made later at the same address must be checked afresh.
    if (pooled && generation == poolGeneration_) {
      std::erase_if(pooled->checked,
                    [statement](const auto& entry) { return entry.first == statement; });
    }
    int result = sqlite3_finalize(statement);
    if (result != SQLITE_OK)
      TM_LOG(kChannel, TMUtil::kLogError, "Could not finalize statement: %d", result);
    return;
  }
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  pooled->idle.push_back(statement);
}

void SQLiteDatabase::finalizePool() {
  for (auto& entry : pool_) {
    for (sqlite3_stmt* statement : entry.second.idle) sqlite3_finalize(statement);
  }
  pool_.clear();
  ++poolGeneration_;
  for (auto& entry : transactionStatements_) sqlite3_finalize(entry.second);
  transactionStatements_.clear();
}

size_t SQLiteDatabase::pooledStatementCount() const {
  size_t n = 0;
  for (const auto& entry : pool_) n += entry.second.idle.size();
  return n;
}

ReturnCode SQLiteDatabase::shutdownDB() {
  finalizePool();
  if (!connection_) {
    ReturnCode rc = outcome(SQLITE_ERROR, "attempted to shut down null database");
    rc.Log(kChannel, TMUtil::kLogWarn);
    return rc;
  }
  ReturnCode rc = outcome(sqlite3_close(connection_), "");
  if (!rc.IsError()) {
    connection_ = nullptr;
    TM_LOG(kChannel, TMUtil::kLogInfo, "closed database connection");
  }
  return rc;
}

ReturnCode SQLiteDatabase::createQuery(const std::string& sql, std::unique_ptr<SQLiteQuery>& holder,
                                       std::string* rest) {
  if (holder) TM_LOG(kChannel, TMUtil::kLogWarn, "query pointer not initialized to 0");
  if (!connection_) {
    ReturnCode rc = outcome(SQLITE_ERROR, "tried to create query for null database");
    rc.Log(kChannel, TMUtil::kLogError);
    return rc;
  }
  auto pooled = pool_.find(sql);
  if (pooled != pool_.end() && !pooled->second.idle.empty()) {
    sqlite3_stmt* statement = pooled->second.idle.back();
    pooled->second.idle.pop_back();
    if (rest) *rest = pooled->second.rest;
    holder.reset(new SQLiteQuery(statement, this, &pooled->second, poolGeneration_));
    return outcome(SQLITE_OK, "");
  }
  sqlite3_stmt* statement = nullptr;
  const char* tail = nullptr;
  int result = sqlite3_prepare_v2(connection_, sql.c_str(), -1, &statement, &tail);
  if (rest) *rest = tail ? std::string(tail) : std::string();
  if (result != SQLITE_OK) {
    std::string info;
    if (tail && *tail)
      info += Format(" - sqlite3_prepare_v2 uncompiled statements, zTail: [%s]", tail);
    if (!sql.empty()) info += Format(" - sql: [%s]", sql);
    ReturnCode rc = outcome(result, info);
    rc.Log(kChannel, TMUtil::kLogError);
    sqlite3_finalize(statement);
    return rc;
  }
  TM_LOG(kChannel, TMUtil::kLogTrace, "%s ... ok", sql.c_str());
  Pooled* entry = pooled != pool_.end() ? &pooled->second : nullptr;
  if (statement && !entry && pool_.size() < kPoolTexts) {
    entry = &pool_[sql];
    entry->rest = tail ? tail : "";
  }
  holder.reset(new SQLiteQuery(statement, this, statement ? entry : nullptr, poolGeneration_));
  return outcome(SQLITE_OK, "");
}

ReturnCode SQLiteDatabase::executeStatement(const std::string& sql) {
  if (writesRefused() && !readsOnly(sql)) {
    ReturnCode rc = outcome(SQLITE_ERROR, "write refused: the transaction's begin failed");
    rc.Log(kChannel, TMUtil::kLogError);
    return rc;
  }
  return runStatement(sql);
}

ReturnCode SQLiteDatabase::runStatement(const std::string& sql) {
  char* message = nullptr;
  int result = sqlite3_exec(connection_, sql.c_str(), nullptr, nullptr, &message);
  if (result != SQLITE_OK) {
    ReturnCode rc = outcome(result, message ? message : "");
    if (message) {
      rc.Log(kChannel, TMUtil::kLogError);
      sqlite3_free(message);
    }
    return rc;
  }
  TM_LOG(kChannel, TMUtil::kLogTrace, "%s", sql.c_str());
  return outcome(SQLITE_OK, "");
}

bool SQLiteDatabase::readsOnly(const std::string& sql) {
  if (!connection_) return false;
  const char* next = sql.c_str();
  while (next && *next) {
    sqlite3_stmt* statement = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(connection_, next, -1, &statement, &tail) != SQLITE_OK) {
      sqlite3_finalize(statement);
      return false;
    }
    bool reads = !statement || sqlite3_stmt_readonly(statement);
    sqlite3_finalize(statement);
    if (!reads) return false;
    next = tail;
  }
  return true;
}

ReturnCode SQLiteDatabase::runTransactionStatement(const char* sql) {
  if (!connection_) return runStatement(sql);
  // Every batch commits: those few texts are prepared once, not parsed each time.
  sqlite3_stmt* statement = nullptr;
  for (const auto& [text, kept] : transactionStatements_) {
    if (std::strcmp(text, sql) == 0) statement = kept;
  }
  if (!statement) {
    if (sqlite3_prepare_v2(connection_, sql, -1, &statement, nullptr) != SQLITE_OK || !statement) {
      sqlite3_finalize(statement);
      return runStatement(sql);
    }
    transactionStatements_.emplace_back(sql, statement);
  }
  int result = sqlite3_step(statement);
  if (result == SQLITE_ROW) result = SQLITE_DONE;
  std::string message =
      result == SQLITE_DONE ? std::string() : std::string(sqlite3_errmsg(connection_));
  sqlite3_reset(statement);
  if (result != SQLITE_DONE) {
    ReturnCode rc = outcome(result, message);
    if (!message.empty()) rc.Log(kChannel, TMUtil::kLogError);
    return rc;
  }
  TM_LOG(kChannel, TMUtil::kLogTrace, "%s", sql);
  return outcome(SQLITE_OK, "");
}

ReturnCode SQLiteDatabase::beginTransaction() {
  std::lock_guard<std::recursive_mutex> guard(transactionLock_);
  ReturnCode rc(kReturnCode_OK);
  if (transactionDepth_ == 0) {
    transactionFailed_ = false;
    beginFailed_ = false;
    diskFull_ = false;
    busy_ = false;
    // Parsed each time, not kept prepared: a begin short of memory still fails as it always did,
    // refusing the writes that follow.
    rc = runStatement("BEGIN DEFERRED TRANSACTION");
    if (rc.IsError()) {
      if (connection_ && sqlite3_get_autocommit(connection_) == 0) {
        // A transaction was already open on the connection: the writes that follow land in it,
        // so the matching commit must commit it rather than throw them away.
        TM_LOG(kChannel, TMUtil::kLogWarn,
               "begin found a transaction already open; continuing in it");
      } else {
        // No transaction: every write would be final at once, and a later rollback could not
        // undo it, so writes fail until the matching commit or rollback.
        beginFailed_ = true;
        failedBegin_ = rc;
      }
    }
  }
  ++transactionDepth_;
  return rc;
}

ReturnCode SQLiteDatabase::commitTransaction() {
  std::lock_guard<std::recursive_mutex> guard(transactionLock_);
  // A commit with nothing open is a caller's fault: it answers an error rather than a success
  // that would say its writes were committed.
  if (transactionDepth_ <= 0) {
    ReturnCode rc = outcome(SQLITE_ERROR, "commit without an open transaction");
    rc.Log(kChannel, TMUtil::kLogError);
    return rc;
  }
  if (--transactionDepth_ > 0) return Ok();
  bool open = connection_ && sqlite3_get_autocommit(connection_) == 0;
  if (beginFailed_) {
    // Nothing was written; the caller learns that its transaction never happened.
    beginFailed_ = false;
    transactionFailed_ = false;
    ReturnCode rc = failedBegin_;
    rc.SetInfoText("transaction never began; its writes were refused");
    rc.Log(kChannel, TMUtil::kLogError);
    return rc;
  }
  if (transactionFailed_) {
    transactionFailed_ = false;
    if (open) runTransactionStatement("ROLLBACK TRANSACTION");
    // The write failed for want of room, or because another program holds the file: that is
    // what the caller learns, not the rollback, so that it can tell the user and try again.
    ReturnCode rc = outcome(diskFull_ ? SQLITE_FULL
                            : busy_   ? SQLITE_BUSY
                                      : SQLITE_ABORT,
                            "transaction rolled back after a failed write");
    rc.Log(kChannel, TMUtil::kLogError);
    return rc;
  }
  ReturnCode rc = runTransactionStatement("COMMIT TRANSACTION");
  if (rc.IsError() && connection_ && sqlite3_get_autocommit(connection_) == 0) {
    // A commit that failed (busy, I/O) leaves the transaction open; the next statements would
    // silently join it.
    runTransactionStatement("ROLLBACK TRANSACTION");
  }
  return rc;
}

ReturnCode SQLiteDatabase::rollbackTransaction() {
  std::lock_guard<std::recursive_mutex> guard(transactionLock_);
  if (transactionDepth_ <= 0) return Ok();
  transactionDepth_ = 0;
  transactionFailed_ = false;
  beginFailed_ = false;
  if (connection_ && sqlite3_get_autocommit(connection_) != 0) {
    // SQLite already rolled back on its own (I/O error, full disk).
    return outcome(SQLITE_OK, "");
  }
  return runTransactionStatement("ROLLBACK TRANSACTION");
}

void SQLiteDatabase::markTransactionFailed() {
  std::lock_guard<std::recursive_mutex> guard(transactionLock_);
  if (transactionDepth_ > 0) transactionFailed_ = true;
}

bool SQLiteDatabase::transactionFailed() const {
  std::lock_guard<std::recursive_mutex> guard(transactionLock_);
  return transactionFailed_;
}

bool SQLiteDatabase::writesRefused() const {
  std::lock_guard<std::recursive_mutex> guard(transactionLock_);
  return beginFailed_;
}

int32_t SQLiteDatabase::transactionDepth() const {
  std::lock_guard<std::recursive_mutex> guard(transactionLock_);
  return transactionDepth_;
}

std::string SQLiteDatabase::errorMessage() const {
  return connection_ ? sqlite3_errmsg(connection_) : "";
}

int64_t SQLiteDatabase::lastChangeCount() const {
  return connection_ ? sqlite3_changes64(connection_) : 0;
}

int64_t SQLiteDatabase::totalChangeCount() const {
  return connection_ ? sqlite3_total_changes64(connection_) : 0;
}

int64_t SQLiteDatabase::lastInsertRowId() const {
  return connection_ ? sqlite3_last_insert_rowid(connection_) : 0;
}

// ---------------------------------------------------------------------------------------------

SQLiteQuery::~SQLiteQuery() {
  if (statement_ && owner_) {
    owner_->recycle(pooled_, generation_, statement_);
    return;
  }
  int result = sqlite3_finalize(statement_);
  if (result != SQLITE_OK)
    TM_LOG(kChannel, TMUtil::kLogError, "Could not finalize statement: %d", result);
  columnIndexMap_.clear();
}

ReturnCode SQLiteQuery::step() {
  if (!statement_) {
    ReturnCode rc = Outcome(owner_, SQLITE_ERROR, "attempted to fetch(step) in a null statement");
    rc.Log(kChannel, TMUtil::kLogError);
    return rc;
  }
  columnCursor_ = 0;
  if (owner_ && owner_->writesRefused() && !sqlite3_stmt_readonly(statement_)) {
    ReturnCode rc = Outcome(owner_, SQLITE_ERROR, "write refused: the transaction's begin failed");
    rc.Log(kChannel, TMUtil::kLogError);
    return rc;
  }
  return Outcome(owner_, sqlite3_step(statement_), "");
}

int SQLiteQuery::stepResult() {
  if (!statement_) {
    TM_LOG(kChannel, TMUtil::kLogError, "attempted to fetch(step) in a null statement");
    return SQLITE_MISUSE;
  }
  columnCursor_ = 0;
  if (owner_ && owner_->writesRefused() && !sqlite3_stmt_readonly(statement_)) {
    TM_LOG(kChannel, TMUtil::kLogError, "write refused: the transaction's begin failed");
    return SQLITE_ERROR;
  }
  return sqlite3_step(statement_);
}

ReturnCode SQLiteQuery::execute() {
  ReturnCode rc = step();
  if (statement_ && rc.GetNativeCode() != SQLITE_ROW && rc.GetNativeCode() != SQLITE_DONE) {
    rc.SetInfoText("could not step(execute) statement");
    rc.Log(kChannel, TMUtil::kLogError);
  }
  return rc;
}

ReturnCode SQLiteQuery::reset() {
  int result = statement_ ? sqlite3_reset(statement_) : SQLITE_ERROR;
  ReturnCode rc = Outcome(owner_, result, result ? "could not reset statement" : "");
  if (result) rc.Log(kChannel, TMUtil::kLogError);
  return rc;
}

ReturnCode SQLiteQuery::bindInt64(int64_t value, int index) {
  if (!statement_) {
    ReturnCode rc = Outcome(owner_, SQLITE_ERROR, "attempted to bind to a null statement");
    rc.Log(kChannel, TMUtil::kLogError);
    return rc;
  }
  int result = sqlite3_bind_int64(statement_, index, value);
  ReturnCode rc = Outcome(owner_, result, result ? "failed to bind" : "");
  if (result) rc.Log(kChannel, TMUtil::kLogError);
  return rc;
}

ReturnCode SQLiteQuery::bindInt64Next(int64_t value) { return bindInt64(value, ++bindCounter_); }

ReturnCode SQLiteQuery::bindInt64ByName(int64_t value, const std::string& name) {
  int index = statement_ ? sqlite3_bind_parameter_index(statement_, name.c_str()) : 0;
  return bindInt64(value, index);
}

ReturnCode SQLiteQuery::bindText(const std::string& text, int index) {
  if (!statement_) {
    ReturnCode rc = Outcome(owner_, SQLITE_ERROR, "attempted to bind to a null statement");
    rc.Log(kChannel, TMUtil::kLogError);
    return rc;
  }
  int result = sqlite3_bind_text(statement_, index, text.c_str(), -1, SQLITE_TRANSIENT);
  ReturnCode rc = Outcome(owner_, result, result ? "could not bind text" : "");
  if (result) rc.Log(kChannel, TMUtil::kLogError);
  return rc;
}

ReturnCode SQLiteQuery::bindTextByName(const std::string& text, const std::string& name) {
  int index = statement_ ? sqlite3_bind_parameter_index(statement_, name.c_str()) : 0;
  return bindText(text, index);
}

ReturnCode SQLiteQuery::bindTextNext(const std::string& text) {
  return bindText(text, ++bindCounter_);
}

ReturnCode SQLiteQuery::bindTexts(const std::string_view* texts, size_t count) {
  if (!statement_ || static_cast<size_t>(sqlite3_bind_parameter_count(statement_)) != count) {
    ReturnCode rc =
        Outcome(owner_, SQLITE_MISUSE, "values do not match the statement's parameters");
    rc.Log(kChannel, TMUtil::kLogError);
    return rc;
  }
  int result = SQLITE_OK;
  for (size_t i = 0; i < count && result == SQLITE_OK; ++i) {
    const int index = static_cast<int>(i + 1);
    result = texts[i].data() ? sqlite3_bind_text(statement_, index, texts[i].data(),
                                                 static_cast<int>(texts[i].size()), SQLITE_STATIC)
                             : sqlite3_bind_null(statement_, index);
  }
  if (result != SQLITE_OK) {
    ReturnCode rc = Outcome(owner_, result, "could not bind text");
    rc.Log(kChannel, TMUtil::kLogError);
    return rc;
  }
  return Ok();
}

ReturnCode SQLiteQuery::runTexts(const std::string_view* texts, size_t count) {
  ReturnCode bound = bindTexts(texts, count);
  if (bound.IsError()) return bound;
  if (owner_ && owner_->writesRefused() && !sqlite3_stmt_readonly(statement_)) {
    ReturnCode rc = Outcome(owner_, SQLITE_ERROR, "write refused: the transaction's begin failed");
    rc.Log(kChannel, TMUtil::kLogError);
    return rc;
  }
  int result = sqlite3_step(statement_);
  while (result == SQLITE_ROW) result = sqlite3_step(statement_);
  sqlite3_reset(statement_);
  if (result != SQLITE_DONE) {
    ReturnCode rc = Outcome(owner_, result, "could not step(execute) statement");
    rc.Log(kChannel, TMUtil::kLogError);
    return rc;
  }
  return Ok();
}

int64_t SQLiteQuery::getInt64At(int index) const {
  if (!statement_ || index < 0 || index >= sqlite3_column_count(statement_)) return 0;
  return sqlite3_column_int64(statement_, index);
}

const char* SQLiteQuery::getTextAt(int index) const {
  if (!statement_ || index < 0 || index >= sqlite3_column_count(statement_)) return nullptr;
  return reinterpret_cast<const char*>(sqlite3_column_text(statement_, index));
}

int64_t SQLiteQuery::nextInt64() { return getInt64At(columnCursor_++); }

const char* SQLiteQuery::nextText() { return getTextAt(columnCursor_++); }

void SQLiteQuery::mapColumnNames() {
  if (!statement_) return;
  int count = sqlite3_column_count(statement_);
  for (int i = 0; i < count; ++i) {
    const char* name = sqlite3_column_name(statement_, i);
    if (name) columnIndexMap_[name] = i;
  }
}

int SQLiteQuery::columnIndex(const std::string& column) {
  if (columnIndexMap_.empty()) mapColumnNames();
  return columnIndexMap_[column];
}

int64_t SQLiteQuery::getint64(const std::string& column) {
  int index = columnIndex(column);
  TM_LOG(kChannel, TMUtil::kLogDebug, "getint64 column: %d %s", index, column.c_str());
  return getInt64At(index);
}

const char* SQLiteQuery::gettext(const std::string& column) {
  return getTextAt(columnIndex(column));
}

void SQLiteQuery::readRowValues(std::vector<std::string>& values) const {
  if (!statement_) return;
  int count = sqlite3_column_count(statement_);
  for (int i = 0; i < count; ++i) {
    const char* text = getTextAt(i);
    values.emplace_back(text ? text : "");
  }
}

const std::vector<std::pair<std::string, int>>* SQLiteQuery::sortedColumns() {
  if (!statement_ || !pooled_) return nullptr;
  const int count = sqlite3_column_count(statement_);
  // The statement's columns, sorted once per text and checked against each run (a changed
  // table changes what "*" names), make each row's map in one pass without comparisons.
  auto& sorted = pooled_->sortedColumns;
  bool same = sorted.size() == static_cast<size_t>(count);
  // A statement's columns change only when SQLite prepares it anew (a changed schema), which
  // its count of such preparations tells: one check per statement and preparation, not per row.
  const int prepared = sqlite3_stmt_status(statement_, SQLITE_STMTSTATUS_REPREPARE, 0);
  const auto known = std::find(pooled_->checked.begin(), pooled_->checked.end(),
                               std::make_pair(statement_, prepared));
  if (same && known != pooled_->checked.end()) return &sorted;
  for (size_t i = 0; same && i < sorted.size(); ++i) {
    const char* name = sqlite3_column_name(statement_, sorted[i].second);
    same = name && sorted[i].first == name;
  }
  if (!same) {
    pooled_->checked.clear();
    sorted.clear();
    for (int i = 0; i < count; ++i) {
      const char* name = sqlite3_column_name(statement_, i);
      if (name) sorted.emplace_back(name, i);
    }
    std::sort(sorted.begin(), sorted.end());
    // A name met twice keeps its last value, so such a statement takes the slow way.
    bool unique =
        std::adjacent_find(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
          return a.first == b.first;
        }) == sorted.end();
    same = unique && sorted.size() == static_cast<size_t>(count);
    if (!same) sorted.clear();
  }
  if (!same) return nullptr;
  std::erase_if(pooled_->checked, [this](const auto& entry) { return entry.first == statement_; });
  pooled_->checked.emplace_back(statement_, prepared);
  return &sorted;
}

void SQLiteQuery::readRowMap(std::map<std::string, std::string>& row) {
  if (!statement_) return;
  const auto* sorted = row.empty() ? sortedColumns() : nullptr;
  if (sorted) {
    for (const auto& [name, index] : *sorted) {
      // Every index was checked against the statement's columns.
      const char* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, index));
      row.emplace_hint(row.end(), name, text ? text : "");
    }
    return;
  }
  const int count = sqlite3_column_count(statement_);
  for (int i = 0; i < count; ++i) {
    const char* name = sqlite3_column_name(statement_, i);
    if (!name) continue;
    const char* text = getTextAt(i);
    row[name] = text ? text : "";
  }
}

void SQLiteQuery::visitRowSorted(ColumnVisitor visit, void* context) {
  if (!statement_) return;
  if (const auto* sorted = sortedColumns()) {
    for (const auto& [name, index] : *sorted) {
      const char* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, index));
      // Up to the first NUL, as the map's texts hold.
      visit(context, name, text ? std::string_view(text) : std::string_view());
    }
    return;
  }
  std::map<std::string, std::string> row;
  readRowMap(row);
  for (const auto& [name, value] : row) visit(context, name, value);
}

}  // namespace TMInternal
