/*
 * Keeps the service's state in one SQLite connection: opening it makes the missing tables, and
 * every parameterised statement goes through Run, which prepares, binds, steps and copies all rows
 * out as byte strings. Transaction and Query lock the same non-recursive mutex, so code inside a
 * Transaction callback must work through the Tx it is given; calling either on the object there
 * would deadlock. A Tx is only the connection pointer and takes no lock itself. A failing SQLite
 * call is turned into a StateError, which inside a transaction also causes the rollback.
 */
#include "cloudsim/ServiceState.h"

#include <sqlite3.h>

namespace lumo::cloudsim {

namespace {

// Runs at every open, so each statement must be repeatable. IF NOT EXISTS leaves an existing table
// as it is: a column added here does not reach a file made earlier. UNIQUE(account_id, ean) allows
// one delivery of a book per account.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS counters(name TEXT PRIMARY KEY, value INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS accounts(
  account_id INTEGER PRIMARY KEY, email TEXT NOT NULL UNIQUE, password_hash TEXT NOT NULL,
  first_name TEXT, last_name TEXT, cust_id TEXT);
CREATE TABLE IF NOT EXISTS pass_phrases(device_key TEXT PRIMARY KEY, phrase TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS devices(
  unique_id TEXT PRIMARY KEY, model TEXT, device_id INTEGER NOT NULL, device_rand TEXT,
  device_hash TEXT, token_hash TEXT);
CREATE TABLE IF NOT EXISTS account_tokens(
  token_hash TEXT PRIMARY KEY, account_id INTEGER NOT NULL, expired INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS sync_records(
  account TEXT NOT NULL, category INTEGER NOT NULL, guid TEXT NOT NULL, luid TEXT, data BLOB,
  created INTEGER, mod_time INTEGER, deleted INTEGER, last_writer TEXT,
  PRIMARY KEY(account, category, guid));
CREATE TABLE IF NOT EXISTS sync_luids(
  account TEXT NOT NULL, category INTEGER NOT NULL, luid TEXT NOT NULL, guid TEXT NOT NULL,
  PRIMARY KEY(account, category, luid));
CREATE TABLE IF NOT EXISTS catalogue(
  ean TEXT PRIMARY KEY, title TEXT, author TEXT, publisher TEXT, format TEXT, file TEXT,
  size INTEGER, cover TEXT);
CREATE TABLE IF NOT EXISTS deliveries(
  delivery_id INTEGER PRIMARY KEY, account_id INTEGER NOT NULL, ean TEXT NOT NULL,
  UNIQUE(account_id, ean));
CREATE TABLE IF NOT EXISTS download_tickets(
  ticket TEXT PRIMARY KEY, account_id INTEGER NOT NULL, delivery_id INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS payment_cards(
  account_id INTEGER NOT NULL, payment_id TEXT NOT NULL, masked_number TEXT, type TEXT,
  first_name TEXT, last_name TEXT, expired_month INTEGER, expired_year INTEGER,
  is_default INTEGER, PRIMARY KEY(account_id, payment_id));
CREATE TABLE IF NOT EXISTS billing_addresses(account_id INTEGER PRIMARY KEY, address BLOB);
CREATE TABLE IF NOT EXISTS uploads(
  id INTEGER PRIMARY KEY, kind TEXT NOT NULL, received INTEGER, detail TEXT, body BLOB);
)sql";

// Accepts three codes because sqlite3_step succeeds with ROW or DONE where other calls give OK.
// The message belongs to the connection's latest call, so check before making another one.
void Check(sqlite3* db, int rc, const std::string& what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
    throw StateError(what + ": " + sqlite3_errmsg(db));
}

// Values fill the ? marks in order; a mark without a value stays NULL, and a value too many fails
// as "bind". Only the first statement of sql is run.
std::vector<SqlRow> Run(sqlite3* db, const std::string& sql, const std::vector<SqlValue>& values) {
  sqlite3_stmt* st = nullptr;
  Check(db, sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), "prepare");
  // Finalises on a throw from bind or step too; a statement left open would keep sqlite3_close
  // from closing the connection.
  struct Finalize {
    sqlite3_stmt* st;
    ~Finalize() { sqlite3_finalize(st); }
  } finalize{st};
  for (size_t i = 0; i < values.size(); ++i) {
    // SQLite numbers parameters from 1.
    const int at = static_cast<int>(i + 1);
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::nullptr_t>(values[i])) {
      rc = sqlite3_bind_null(st, at);
    } else if (auto* n = std::get_if<int64_t>(&values[i])) {
      rc = sqlite3_bind_int64(st, at, *n);
    } else if (auto* s = std::get_if<std::string>(&values[i])) {
      rc = sqlite3_bind_text(st, at, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
    } else {
      const auto& b = std::get<Blob>(values[i]).bytes;
      // An empty string's data pointer is not null, so an empty Blob is stored as a zero-length
      // blob, not as NULL.
      rc = sqlite3_bind_blob(st, at, b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
    }
    Check(db, rc, "bind");
  }
  std::vector<SqlRow> rows;
  for (;;) {
    const int rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) break;
    Check(db, rc, "step");
    SqlRow row;
    for (int c = 0; c < sqlite3_column_count(st); ++c) {
      // The blob is asked for before its size, because reading a number this way first converts it
      // to text: 42 comes back as "42", two bytes. NULL and a zero-length blob both give a null
      // pointer and so "".
      const void* p = sqlite3_column_blob(st, c);
      const int n = sqlite3_column_bytes(st, c);
      row.emplace_back(p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n))
                         : std::string());
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

ServiceState::ServiceState(const std::string& path) : path_(path) {
  if (sqlite3_open_v2(path.c_str(), &db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    // A failed open usually still yields a handle holding the reason; the text is copied before
    // the close frees it.
    const std::string why = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw StateError("cannot open " + path + ": " + why);
  }
  // Waits up to 5 seconds for a lock held by another connection before failing as busy.
  sqlite3_busy_timeout(db_, 5000);
  try {
    // A committed transaction is on disk before the reply goes out.
    Check(db_,
          sqlite3_exec(db_, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr,
                       nullptr),
          "pragma");
    Check(db_, sqlite3_exec(db_, kSchema, nullptr, nullptr, nullptr), "schema");
  } catch (...) {
    // The destructor does not run when the constructor throws, so the handle is closed here.
    sqlite3_close(db_);
    db_ = nullptr;
    throw;
  }
}

ServiceState::~ServiceState() {
  if (db_) sqlite3_close(db_);
}

void ServiceState::Tx::Exec(const std::string& sql, const std::vector<SqlValue>& values) {
  Run(db_, sql, values);
}

std::vector<SqlRow> ServiceState::Tx::Query(const std::string& sql,
                                            const std::vector<SqlValue>& values) {
  return Run(db_, sql, values);
}

// The mutex held by Transaction keeps other threads' inserts from changing this value before it is
// read.
int64_t ServiceState::Tx::LastInsertId() const { return sqlite3_last_insert_rowid(db_); }

void ServiceState::Transaction(const std::function<void(Tx&)>& fn) {
  std::lock_guard<std::mutex> hold(m_);
  // IMMEDIATE takes the write lock now, so a busy file fails before fn has done anything. It
  // stands outside the try because a failed BEGIN leaves nothing to roll back.
  Check(db_, sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), "begin");
  Tx tx(db_);
  try {
    fn(tx);
    // Inside the try, so a failed commit is rolled back as well.
    Check(db_, sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr), "commit");
  } catch (...) {
    // The result is ignored: SQLite may have rolled back by itself, and the caller needs the first
    // error.
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

std::vector<SqlRow> ServiceState::Query(const std::string& sql,
                                        const std::vector<SqlValue>& values) {
  std::lock_guard<std::mutex> hold(m_);
  return Run(db_, sql, values);
}

// The fallback is returned but not stored, so an unset counter gives it again until SetCounter is
// called.
int64_t ServiceState::Counter(Tx& tx, const std::string& name, int64_t fallback) {
  auto rows = tx.Query("SELECT value FROM counters WHERE name = ?", {name});
  return rows.empty() ? fallback : std::stoll(rows[0][0]);
}

void ServiceState::SetCounter(Tx& tx, const std::string& name, int64_t value) {
  tx.Exec(
      "INSERT INTO counters(name, value) VALUES(?, ?) ON CONFLICT(name) DO UPDATE SET value = excluded.value",
      {name, value});
}

}  // namespace lumo::cloudsim
