/*
 * Owns the connection to one SQLite file and the prepared statements run on it. Opening a path
 * checks the file's integrity, moves a damaged file aside, creates tables for a new or empty one,
 * and runs the upgrade chain when the stored version differs from the current one. Callers then
 * pass SQL text to exec, or take a statement from prepare, bind its values, step through the rows
 * and read the columns. The shared state is the connection handle, which is null while no database
 * is open; exec and prepare then answer 1008. Success is 1000 throughout, except where a plain
 * SQLite code or a bool is returned.
 */
#include "legacyclient/store/SqliteDatabase.h"

#include <sqlite3.h>

#include <cstdio>

#include "legacyclient/services/FileHandle.h"
#include "legacyclient/services/Logger.h"
#include "legacyclient/store/Schema.h"

namespace TMClient_1_0 {

namespace {
constexpr const char kSource[] = "SqliteDatabase";
// How long a statement waits for another connection's lock before it answers busy.
constexpr int kBusyTimeoutMs = 3000;

// Run in this order by createTables, so each index must come after its table. The list has no
// tm_schema_version table, so on a fresh file getSchemaVersion answers 0 and openDatabaseFile goes
// on to the upgrade chain.
const char* const kFirstRunTables[] = {
    "CREATE TABLE tm_client_products(id INTEGER PRIMARY KEY, type TEXT, ean TEXT, isbn TEXT, "
    "product_code TEXT, titles TEXT COLLATE NOCASE, synopsis TEXT, contributors TEXT, categories TEXT, "
    "editorial_reviews TEXT, customer_review_count INTEGER, age_range TEXT, file_size INTEGER, free "
    "BOOLEAN, display BOOLEAN, available BOOLEAN, format_code TEXT, format TEXT, page_count INTEGER, "
    "publisher TEXT, published DATE, cover_image TEXT, subscription INTEGER, subscription_ean TEXT, "
    "current_issue_ean TEXT, current_issue_date DATE, thumb_image TEXT, locker_item_ean TEXT, "
    "locker_item_date_added DATE, locker_item_download_status INTEGER, locker_item_order_number TEXT, "
    "locker_item_sample INTEGER, is_loanable INTEGER, is_free_product INTEGER, locker_item_delivery_id "
    "TEXT, locker_item_category_name TEXT, locker_item_purchase_status TEXT, contributor_sort TEXT "
    "COLLATE NOCASE, sideloaded INTEGER, local_filename TEXT, created DATE, modified DATE )",
    "CREATE INDEX tm_client_products_i1 ON tm_client_products(type, modified, id, locker_item_ean)",
    "CREATE INDEX tm_client_products_i2 ON tm_client_products(subscription, modified, id, locker_item_ean)",
    "CREATE INDEX tm_client_products_i3 ON tm_client_products(type, titles, id, locker_item_ean)",
    "CREATE INDEX tm_client_products_i4 ON tm_client_products(subscription, titles, id, locker_item_ean)",
    "CREATE INDEX tm_client_products_i5 ON tm_client_products(type, contributor_sort, id, locker_item_ean)",
    "CREATE INDEX tm_client_products_i6 ON tm_client_products(subscription, contributor_sort, id, "
    "locker_item_ean)",
    "CREATE TABLE tm_client_product_states(id INTEGER PRIMARY KEY, product_ean TEXT, delivery_id TEXT, "
    "reading_position TEXT, reading_position_timestamp INTEGER, rating INTEGER, locker_status TEXT, "
    "lend_id TEXT, lendable INTEGER, lending_state TEXT, lendee TEXT, lender TEXT, offer_expires "
    "INTEGER, lend_started INTEGER, lend_expires INTEGER, application_data TEXT, created INTEGER, "
    "modified INTEGER )",
    "CREATE INDEX tm_client_product_states_i1 ON tm_client_product_states(locker_status, product_ean)",
    "CREATE UNIQUE INDEX tm_client_product_states_i2 ON tm_client_product_states(product_ean)",
    "CREATE TABLE tm_client_text_annotations( id INTEGER PRIMARY KEY, product_ean TEXT, content TEXT, "
    "position TEXT, position_end TEXT, color INTEGER, created DATE, modified DATE )",
    "CREATE TABLE tm_client_bookmarks( id INTEGER PRIMARY KEY, product_ean TEXT, position TEXT, "
    "created DATE, modified DATE )",
    "CREATE TABLE tm_client_sync_items( id INTEGER PRIMARY KEY, data_type TEXT, data_id INTEGER, "
    "server_id TEXT, sync_operation_source TEXT, sync_operation TEXT, acked BOOLEAN, mapped BOOLEAN, "
    "sync_anchor DATE, data TEXT, created DATE, modified DATE )",
    "CREATE TABLE tm_client_device(id INTEGER PRIMARY KEY, email TEXT, password TEXT, last_sync DATE, "
    "device_id TEXT, device_name TEXT, created DATE, modified DATE)",
    "CREATE TABLE tm_client_contributor (id INTEGER PRIMARY KEY, firstname TEXT, lastname TEXT, job "
    "TEXT, created DATE, modified DATE)",
    "CREATE TABLE tm_client_product_contributor (product_id INTEGER, contributor_id INTEGER, PRIMARY "
    "KEY (product_id, contributor_id))",
    "CREATE TABLE tm_local_key_value (id INTEGER PRIMARY KEY, keyname TEXT SECONDARY KEY, value_1 "
    "TEXT, value_2 TEXT, value_3 TEXT, created DATE, modified DATE)",
};

}  // namespace

// The wrapper owns the handle, hence the deleted copy operations. sqlite3_finalize repeats the
// error of the last failed step, so a message from here can concern that step and not the cleanup
// itself.
SqliteStatement::~SqliteStatement() {
  const int rc = sqlite3_finalize(stmt_);
  if (rc != SQLITE_OK) {
    Log(kLogError, kSource, __LINE__, "Could not finalize statement. Error: %d; QUERY: %s", rc,
        sql_.c_str());
  }
}

// Rewinds the column cursor, so that the getters without an argument start at column 0 on every
// row. False covers both the end of the rows and an error, and neither is logged.
bool SqliteStatement::step() {
  columnCursor_ = 0;
  return sqlite3_step(stmt_) == SQLITE_ROW;
}

// For statements that yield no rows. SQLITE_DONE is the one accepted answer, so a SELECT that
// finds a row is logged and reported as false.
bool SqliteStatement::execute() {
  columnCursor_ = 0;
  if (sqlite3_step(stmt_) == SQLITE_DONE) return true;
  Log(kLogError, kSource, __LINE__, "Could not step (execute) stmt. QUERY: %s", sql_.c_str());
  return false;
}

// sqlite3_reset returns the error of the preceding step again, so false can mean that the earlier
// run failed. Values already bound stay bound.
bool SqliteStatement::reset() {
  const int rc = sqlite3_reset(stmt_);
  if (rc == SQLITE_OK) return true;
  Log(kLogError, kSource, __LINE__, "Could not reset statement. Error: %d. QUERY: %s", rc,
      sql_.c_str());
  return false;
}

// SQLite numbers parameters from 1, so the cursor is raised before use: the first call binds
// parameter 1. The text version shares the cursor, so mixed calls fill the placeholders in the
// order they are made.
bool SqliteStatement::bindInt64(int64_t value) { return bindInt64(value, ++bindCursor_); }

bool SqliteStatement::bindInt64(int64_t value, int index) {
  const int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc == SQLITE_OK) return true;
  Log(kLogError, kSource, __LINE__, "bindInt64 ... error %d. QUERY: %s", rc, sql_.c_str());
  return false;
}

// The name includes its prefix, as in ":id". An unknown name gives index 0, which SQLite rejects
// as out of range, so the call logs an error and answers false.
bool SqliteStatement::bindInt64(int64_t value, const char* name) {
  return bindInt64(value, sqlite3_bind_parameter_index(stmt_, name));
}

bool SqliteStatement::bindText(const std::string& value) { return bindText(value, ++bindCursor_); }

bool SqliteStatement::bindText(const std::string& value, int index) {
  // SQLITE_TRANSIENT makes SQLite copy the text at once, so the caller's string may be gone before
  // the statement is stepped. The length of -1 means the text is read up to its first zero byte.
  const int rc = sqlite3_bind_text(stmt_, index, value.c_str(), -1, SQLITE_TRANSIENT);
  if (rc == SQLITE_OK) return true;
  std::printf("bindText ... error %d\n", rc);
  return false;
}

bool SqliteStatement::bindText(const std::string& value, const char* name) {
  return bindText(value, sqlite3_bind_parameter_index(stmt_, name));
}

// Columns count from 0, unlike parameters, so the cursor is raised after use. The text getter
// shares it, and step() and execute() set it back to 0.
int64_t SqliteStatement::getInt64() { return getInt64(columnCursor_++); }

int64_t SqliteStatement::getInt64(int column) {
  // SQLite leaves the result of reading a column outside the row undefined, so such an index is
  // caught here and answers 0.
  if (column < 0 || column >= sqlite3_column_count(stmt_)) return 0;
  return sqlite3_column_int64(stmt_, column);
}

int64_t SqliteStatement::getInt64(const std::string& name) {
  const int index = columnIndex(name);
  Log(kLogDebug, kSource, __LINE__, "getint64 column: %d %s", index, name.c_str());
  return getInt64(index);
}

std::string SqliteStatement::getText() { return getText(columnCursor_++); }

std::string SqliteStatement::getText(int column) {
  if (column < 0 || column >= sqlite3_column_count(stmt_)) return {};
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  // SQL NULL arrives as a null pointer and becomes an empty string, so a caller cannot tell NULL
  // from empty text.
  if (!text) return {};
  // The byte count is asked for after the text, because sqlite3_column_text may convert the value
  // and change its size. Using the count also keeps any zero bytes inside the text.
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::string SqliteStatement::getText(const std::string& name) { return getText(columnIndex(name)); }

// Builds the name table on the first lookup and reuses it for the statement's later rows. emplace
// keeps the first entry, so of two columns both named "id" the left one is found. Names are
// compared with case.
int SqliteStatement::columnIndex(const std::string& name) {
  if (columnIndex_.empty()) {
    const int count = sqlite3_column_count(stmt_);
    for (int i = 0; i < count; ++i) {
      const char* column = sqlite3_column_name(stmt_, i);
      if (column) columnIndex_.emplace(column, i);
    }
  }
  // A name the result lacks reads the first column.
  return columnIndex_.emplace(name, 0).first->second;
}

// Reads by index, so the column cursor does not move. Entries already in the map under other names
// stay. Where two columns share a name the right one wins, the opposite of columnIndex.
void SqliteStatement::toMap(ColumnMap& map) {
  const int count = sqlite3_column_count(stmt_);
  for (int i = 0; i < count; ++i) {
    const char* raw = sqlite3_column_name(stmt_, i);
    const std::string name = raw ? raw : "";
    const std::string value = getText(i);
    // Only the log line is masked; the real value still goes into the map below.
    if (name == "password") {
      Log(kLogDebug, kSource, __LINE__, "%s", "toMap: password = ******");
    } else {
      Log(kLogDebug, kSource, __LINE__, "toMap: %s = %s", name.c_str(), value.c_str());
    }
    map[name] = value;
  }
}

// Built on first use and not deleted, so it remains usable while other static objects are torn
// down at exit. The connection is therefore released by close(), not by a destructor.
SqliteDatabase& SqliteDatabase::getInstance() {
  static SqliteDatabase* instance = new SqliteDatabase();
  return *instance;
}

// Answers with a plain SQLite code, not with 1000 or 1008. Needs an open connection: unlike exec,
// it does not test db_ first.
int SqliteDatabase::executeIntegrityCheck() {
  // The check passes only on the single answer "ok"; a damaged file reports its problems as rows.
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, "PRAGMA integrity_check", -1, &stmt, nullptr);
  if (rc == SQLITE_OK) {
    int rows = 0;
    bool ok = false;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(stmt, 0);
      // Only the first row can set this to true, and any further row sets it back to false.
      ok = rows == 0 && text && std::string(reinterpret_cast<const char*>(text)) == "ok";
      ++rows;
    }
    // The end of the rows becomes a verdict, while a step error passes through unchanged. One row
    // "ok" gives SQLITE_OK; two rows of problems leave ok false and give SQLITE_CORRUPT.
    rc = rc == SQLITE_DONE ? (ok && rows == 1 ? SQLITE_OK : SQLITE_CORRUPT) : rc;
  }
  sqlite3_finalize(stmt);
  if (rc != SQLITE_OK) {
    Log(kLogError, kSource, __LINE__, "executeIntegrityCheck ERROR: %d -- %s", rc,
        sqlite3_errmsg(db_));
  }
  return rc;
}

// Accepts several statements separated by semicolons and discards any rows. A damaged file or one
// that is not a database answers 1031, so callers can tell it from other failures, which answer
// 1008, a closed connection included.
ReturnCode SqliteDatabase::exec(const std::string& sql) {
  char* error = nullptr;
  const int rc = db_ ? sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) : SQLITE_MISUSE;
  if (rc == SQLITE_OK) {
    Log(kLogDebug, kSource, __LINE__, "%s", sql.c_str());
    return 1000;
  }
  Log(kLogError, kSource, __LINE__, "sqlite3_exec ERROR: %s; QUERY: %s",
      error ? error : (db_ ? sqlite3_errmsg(db_) : "no database"), sql.c_str());
  // SQLite allocated the message, so SQLite's own function must release it; a null pointer is
  // accepted.
  sqlite3_free(error);
  return (rc == SQLITE_CORRUPT || rc == SQLITE_NOTADB) ? 1031 : 1008;
}

// The old statement is dropped first, so after a failure the caller holds an empty pointer. On
// success the caller owns the new one. Only the first statement in the text is compiled.
ReturnCode SqliteDatabase::prepare(const std::string& sql,
                                   std::unique_ptr<SqliteStatement>& statement) {
  statement.reset();
  sqlite3_stmt* stmt = nullptr;
  const int rc =
      db_ ? sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr)
          : SQLITE_MISUSE;
  if (rc == SQLITE_OK) Log(kLogDebug, kSource, __LINE__, "%s ... ok", sql.c_str());
  // The handle is tested and not the code, because empty text or a lone comment compiles without
  // an error yet yields no statement.
  if (!stmt) {
    Log(kLogError, kSource, __LINE__, "%s ... fail", sql.c_str());
    return 1008;
  }
  statement = std::make_unique<SqliteStatement>(sql, stmt);
  return 1000;
}

// DEFERRED takes no lock until the first read or write, so a busy answer can come from a later
// statement instead of this one. SQLite does not nest transactions: a second BEGIN fails and gives
// 1008.
ReturnCode SqliteDatabase::beginTransaction() { return exec("BEGIN DEFERRED TRANSACTION"); }
ReturnCode SqliteDatabase::rollbackTransaction() { return exec("ROLLBACK TRANSACTION"); }
ReturnCode SqliteDatabase::commitTransaction() { return exec("COMMIT TRANSACTION"); }

// SQLite switches autocommit off at BEGIN and on again at COMMIT or ROLLBACK. Some errors make
// SQLite roll back by itself, and this then answers false without a call to rollbackTransaction.
bool SqliteDatabase::inTransaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

int64_t SqliteDatabase::lastInsertRowid() { return db_ ? sqlite3_last_insert_rowid(db_) : 0; }

// Answers 0 when the connection is closed, the version table is absent or it has no row with id 0.
// Version 0 thus stands for a file that has no version recorded yet.
int64_t SqliteDatabase::getSchemaVersion() {
  std::unique_ptr<SqliteStatement> stmt;
  if (prepare("select schema_version from tm_schema_version where id = 0", stmt) != 1000) return 0;
  if (!stmt->step()) return 0;
  return stmt->getInt64(std::string("schema_version"));
}

ReturnCode SqliteDatabase::createTables() {
  ReturnCode rc = 1000;
  for (const char* sql : kFirstRunTables) rc = exec(sql);
  return rc;
}

ReturnCode SqliteDatabase::runUpgrades(int64_t fromVersion) {
  return RunSchemaUpgrades(*this, fromVersion) ? 1000 : 1008;
}

// Any earlier connection is closed first. The first open omits the create flag, so that a missing
// file can be told from an existing one; needCreate stays true unless an existing file opens and
// passes its check.
ReturnCode SqliteDatabase::openDatabaseFile(const std::string& path) {
  close();
  int checkResult = 0;
  int setAsideCounter = 0;
  bool needCreate = true;
  int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr);
  if (rc != SQLITE_OK) {
    // SQLITE_CANTOPEN is the usual answer for a file that does not exist yet, so it is not logged
    // as an error.
    if (rc != SQLITE_CANTOPEN) {
      Log(kLogError, kSource, __LINE__, "Failed to open existing DB: SQLiteError:%d, File:%s", rc,
          path.c_str());
    }
    // SQLite normally hands out a handle even when opening fails, and it has to be closed all the
    // same.
    sqlite3_close(db_);
    db_ = nullptr;
  } else {
    // Set before the integrity check, so that the check also waits for another connection's lock
    // instead of failing at once.
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    checkResult = executeIntegrityCheck();
    if (checkResult == 0) {
      needCreate = false;
      FileHandle file;
      if (file.open(path, false, true)) {
        // SQLite accepts a zero-byte file as an empty database that passes the check, so the size
        // is what shows that the tables are still to be made.
        if (file.size() == 0) createTables();
        file.close();
      }
    } else {
      Log(kLogError, kSource, __LINE__,
          "SqliteDatabase::openDatabaseFile - integrity_check failed with: SQLite error %d",
          checkResult);
      // The handle is given up before the file is moved. needCreate is still true, so the second
      // open makes a fresh file under the old path.
      sqlite3_close(db_);
      db_ = nullptr;
      std::string aside;
      // Takes the first number whose file cannot be opened: with ".corrupted_1" and ".corrupted_2"
      // present, the damaged file goes to ".corrupted_3". Earlier copies are not overwritten this
      // way.
      for (setAsideCounter = 1;; ++setAsideCounter) {
        aside = path + ".corrupted_" + std::to_string(setAsideCounter);
        FileHandle probe;
        if (!probe.open(aside, false, true)) break;
      }
      FileHandle::moveFile(path, aside);
    }
  }
  // Called on both ways out below, and silent when the check passed or did not run. The count it
  // logs is the number used in the set-aside file's name.
  auto report = [&] {
    if (checkResult != 0) {
      LogEvent(kLogError, "CLIENTAPI", "SqliteDatabase::openDatabaseFile", kSource, __LINE__,
               "Integrity_check FAILED (%d times) with SQLite error: %d", setAsideCounter,
               checkResult);
    }
  };
  if (needCreate) {
    rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
      Log(kLogError, kSource, __LINE__, "Failed to create new DB: SQLiteError:%d, File:%s", rc,
          path.c_str());
      sqlite3_close(db_);
      db_ = nullptr;
      report();
      return 1008;
    }
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    createTables();
  }
  // A file just created answers 0 here. The test is for any difference, so a stored version above
  // the current one also enters the upgrade chain.
  const int64_t version = getSchemaVersion();
  ReturnCode result = 1000;
  if (version != kCurrentSchemaVersion) result = runUpgrades(version);
  report();
  return result == 1000 ? 1000 : 1008;
}

// Closing twice is harmless and answers true. Statements must be destroyed beforehand, because
// sqlite3_close refuses with SQLITE_BUSY while one is still open.
bool SqliteDatabase::close() {
  if (!db_) return true;
  const int rc = sqlite3_close(db_);
  db_ = nullptr;
  return rc == SQLITE_OK;
}

// For text placed between single quotes in an SQL literal: it's becomes it''s. The surrounding
// quotes are left to the caller.
std::string EscapeSqlQuotes(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out;
}

}  // namespace TMClient_1_0
