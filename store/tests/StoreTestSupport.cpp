/*
 * Gives the store's tests a direct view of the database file and a way to make writing to it fail.
 * The raw connection reads and changes the file beside the store, and StoreContents uses it to
 * turn the tables into comparable lines. The failing file system sits in front of SQLite's default
 * one: SQLite calls the Shim functions, which forward to the real file unless a shared flag is
 * armed. That state is global, so only one instance may live at a time, and it reaches only
 * connections opened after it registers. The fixture installs its fake clock before opening the
 * store and removes it after closing.
 */
#include "store/tests/StoreTestSupport.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <map>

#include "store/Librarian.h"
#include "store/StoreClock.h"

namespace store_test {

RawDb::RawDb(const std::string& path) {
  sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
}

// sqlite3_close_v2 accepts a null handle. If statements made through handle() are still open, it
// puts off the real close until they are finalized.
RawDb::~RawDb() { sqlite3_close_v2(db_); }

int RawDb::exec(const std::string& sql) {
  // Execution stops at the first statement that fails; earlier ones keep their effect unless the
  // text opened a transaction.
  return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
}

std::vector<std::string> RawDb::rows(const std::string& sql) {
  std::vector<std::string> out;
  sqlite3_stmt* statement = nullptr;
  // Only the first statement of the text is compiled, so a query must be a single statement.
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) return out;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    for (int i = 0; i < sqlite3_column_count(statement); ++i) {
      // SQLite returns a null pointer for NULL and converts numbers to text. The pointer is good
      // only until the next step, hence the copy into out.
      const unsigned char* text = sqlite3_column_text(statement, i);
      out.emplace_back(text ? reinterpret_cast<const char*>(text) : "<null>");
    }
  }
  sqlite3_finalize(statement);
  return out;
}

// Gives the first column of the first row. No row and an empty string look the same to the caller,
// but NULL comes back as "<null>".
std::string RawDb::value(const std::string& sql) {
  std::vector<std::string> all = rows(sql);
  return all.empty() ? "" : all.front();
}

std::vector<std::string> StoreContents(const std::string& path, bool renameGenerated) {
  RawDb raw(path);
  std::map<std::string, std::string> renamed;
  // Recognises a generated id by shape alone: 26 letters, digits, underscores or hyphens. Short
  // ids such as i1 keep their names. The cast is needed because isalnum is undefined for negative
  // char values.
  auto generated = [](const std::string& v) {
    return v.size() == 26 && std::all_of(v.begin(), v.end(), [](char c) {
             return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
           });
  };
  auto name = [&](const std::string& v) -> std::string {
    if (!renameGenerated || !generated(v)) return v;
    // A value seen before finds its old entry and keeps its number. For a new one the size already
    // counts the entry just added, so the first id becomes "#1".
    auto [it, added] = renamed.emplace(v, "");
    if (added) it->second = "#" + std::to_string(renamed.size());
    return it->second;
  };
  // Called only to fill the map. Numbering the linked ids up front, in link order, keeps their
  // numbers from depending on which table is listed first.
  for (const std::string& v : raw.rows("SELECT p_id, c_id FROM tm_internal_link_table ORDER BY id"))
    name(v);
  std::vector<std::string> out;
  for (const std::string& table :
       raw.rows("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE "
                "'sqlite_%' AND name <> 'tm_analytics_value_table' ORDER BY name")) {
    std::string columns;
    size_t count = 0;
    for (const std::string& column :
         raw.rows("SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid")) {
      if (column == "id") continue;
      columns += (columns.empty() ? "" : ", ") + column;
      // The count is later the width of a row, so it must go up exactly once for each column put
      // in the list.
      ++count;
    }
    if (count == 0) continue;
    const std::string where = table == "tm_value_types_table" ? " WHERE value <> '0'" : "";
    const std::vector<std::string> flat =
        raw.rows("SELECT " + columns + " FROM " + table + where + " ORDER BY id");
    std::vector<std::string> rows;
    // Cuts the flat list back into rows. With three columns, values 0 to 2 form the first row and
    // 3 to 5 the second.
    for (size_t at = 0; at + count <= flat.size(); at += count) {
      std::string row;
      for (size_t i = 0; i < count; ++i) row += (i ? "|" : "") + name(flat[at + i]);
      rows.push_back(std::move(row));
    }
    // Sorting comes after renaming, so the text of a generated id doesn't steer the order.
    if (table != "tm_internal_link_table") std::sort(rows.begin(), rows.end());
    out.push_back("[" + table + "]");
    out.insert(out.end(), rows.begin(), rows.end());
  }
  return out;
}

// ---------------------------------------------------------------------------------------------

namespace {

// Atomic, so a test can arm the shim while another thread is inside SQLite.
std::atomic<bool> g_armed{false};
sqlite3_vfs* g_base = nullptr;
// SQLite keeps the pointer it is given at registration, so this structure needs static storage.
sqlite3_vfs g_vfs;

// SQLite allocates szOsFile bytes and treats them as a sqlite3_file, so base has to stay the first
// member for the casts to hold.
struct ShimFile {
  sqlite3_file base;
  sqlite3_file* real;
};

sqlite3_io_methods g_methods;

sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<ShimFile*>(f)->real; }

// Frees only the inner file allocated in ShimOpen; the ShimFile itself is SQLite's memory.
int ShimClose(sqlite3_file* f) {
  sqlite3_file* real = Real(f);
  int rc = real->pMethods ? real->pMethods->xClose(real) : SQLITE_OK;
  sqlite3_free(real);
  return rc;
}
// Reads ignore the flag, so data can still be looked at while writes fail.
int ShimRead(sqlite3_file* f, void* p, int n, sqlite3_int64 o) {
  return Real(f)->pMethods->xRead(Real(f), p, n, o);
}
int ShimWrite(sqlite3_file* f, const void* p, int n, sqlite3_int64 o) {
  // Fails before the real file is touched, so its bytes stay as they were.
  if (g_armed) return SQLITE_IOERR_WRITE;
  return Real(f)->pMethods->xWrite(Real(f), p, n, o);
}
int ShimTruncate(sqlite3_file* f, sqlite3_int64 s) {
  if (g_armed) return SQLITE_IOERR_TRUNCATE;
  return Real(f)->pMethods->xTruncate(Real(f), s);
}
int ShimSync(sqlite3_file* f, int flags) {
  if (g_armed) return SQLITE_IOERR_FSYNC;
  return Real(f)->pMethods->xSync(Real(f), flags);
}
int ShimSize(sqlite3_file* f, sqlite3_int64* s) { return Real(f)->pMethods->xFileSize(Real(f), s); }
int ShimLock(sqlite3_file* f, int l) { return Real(f)->pMethods->xLock(Real(f), l); }
int ShimUnlock(sqlite3_file* f, int l) { return Real(f)->pMethods->xUnlock(Real(f), l); }
int ShimCheck(sqlite3_file* f, int* r) { return Real(f)->pMethods->xCheckReservedLock(Real(f), r); }
int ShimControl(sqlite3_file* f, int op, void* a) {
  return Real(f)->pMethods->xFileControl(Real(f), op, a);
}
int ShimSector(sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); }
int ShimDevice(sqlite3_file* f) { return Real(f)->pMethods->xDeviceCharacteristics(Real(f)); }

// The base file system is passed to its own xOpen in place of the shim, since it expects its own
// structure there.
int ShimOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
  auto* shim = reinterpret_cast<ShimFile*>(file);
  shim->real = static_cast<sqlite3_file*>(sqlite3_malloc(g_base->szOsFile));
  // Zeroed so that pMethods is null until the base sets it.
  std::memset(shim->real, 0, static_cast<size_t>(g_base->szOsFile));
  int rc = g_base->xOpen(g_base, name, shim->real, flags, outFlags);
  if (rc != SQLITE_OK) {
    sqlite3_free(shim->real);
    shim->real = nullptr;
    // SQLite calls xClose after a failed open if pMethods is set, which would then use the inner
    // file freed just above.
    file->pMethods = nullptr;
    return rc;
  }
  file->pMethods = &g_methods;
  return rc;
}
// Deleting goes through even while armed; only writes, truncations and syncs are refused.
int ShimDelete(sqlite3_vfs*, const char* name, int sync) {
  return g_base->xDelete(g_base, name, sync);
}
int ShimAccess(sqlite3_vfs*, const char* name, int flags, int* out) {
  return g_base->xAccess(g_base, name, flags, out);
}
int ShimFullPath(sqlite3_vfs*, const char* name, int n, char* out) {
  return g_base->xFullPathname(g_base, name, n, out);
}
int ShimRandom(sqlite3_vfs*, int n, char* out) { return g_base->xRandomness(g_base, n, out); }
int ShimSleep(sqlite3_vfs*, int us) { return g_base->xSleep(g_base, us); }
int ShimTime(sqlite3_vfs*, double* t) { return g_base->xCurrentTime(g_base, t); }

}  // namespace

FailingVfs::FailingVfs() {
  // Must come before the registration below. Were the shim already the default, it would be found
  // here and forward to itself without end.
  g_base = sqlite3_vfs_find(nullptr);
  std::memset(&g_vfs, 0, sizeof g_vfs);
  g_vfs.iVersion = 1;
  g_vfs.szOsFile = sizeof(ShimFile);
  g_vfs.mxPathname = g_base->mxPathname;
  g_vfs.zName = "failing";
  g_vfs.xOpen = ShimOpen;
  g_vfs.xDelete = ShimDelete;
  g_vfs.xAccess = ShimAccess;
  g_vfs.xFullPathname = ShimFullPath;
  g_vfs.xRandomness = ShimRandom;
  g_vfs.xSleep = ShimSleep;
  g_vfs.xCurrentTime = ShimTime;
  std::memset(&g_methods, 0, sizeof g_methods);
  // Version 1 has no shared-memory methods, so over this file system SQLite can use WAL only in
  // exclusive locking mode.
  g_methods.iVersion = 1;
  g_methods.xClose = ShimClose;
  g_methods.xRead = ShimRead;
  g_methods.xWrite = ShimWrite;
  g_methods.xTruncate = ShimTruncate;
  g_methods.xSync = ShimSync;
  g_methods.xFileSize = ShimSize;
  g_methods.xLock = ShimLock;
  g_methods.xUnlock = ShimUnlock;
  g_methods.xCheckReservedLock = ShimCheck;
  g_methods.xFileControl = ShimControl;
  g_methods.xSectorSize = ShimSector;
  g_methods.xDeviceCharacteristics = ShimDevice;
  // The 1 makes the shim the default, so code that names no file system, such as the store, gets
  // it on its next open.
  sqlite3_vfs_register(&g_vfs, 1);
}

FailingVfs::~FailingVfs() {
  g_armed = false;
  sqlite3_vfs_unregister(&g_vfs);
  // Registering the base again makes it the default once more, rather than leaving the choice to
  // SQLite.
  sqlite3_vfs_register(g_base, 1);
}

void FailingVfs::arm(bool on) { g_armed = on; }

// ---------------------------------------------------------------------------------------------

void StoreFixture::SetUp() {
  // A fixed start time makes the times the store takes from this clock repeatable.
  clock_.SetWallTime(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
  TMInternal::SetStoreClock(&clock_);
  path_ = dir_.File("store.db");
  TMInternal::LibrarianLock lock(TMInternal::LibrarianLock::Mode::Locked);
  ASSERT_EQ(lock->init(path_).GetCode(), kReturnCode_OK);
}

void StoreFixture::TearDown() {
  // An EXPECT, not an ASSERT, so that the clock is still uninstalled if closing fails. The store
  // would otherwise keep a pointer to a member that dies with the fixture.
  EXPECT_EQ(TMInternal::Librarian::deleteInstance().GetCode(), kReturnCode_OK);
  TMInternal::SetStoreClock(nullptr);
}

void StoreFixture::Reopen() {
  // On failure the ASSERT leaves only this function; the test body goes on unless it checks for
  // the failure.
  ASSERT_EQ(TMInternal::Librarian::deleteInstance().GetCode(), kReturnCode_OK);
  TMInternal::LibrarianLock lock(TMInternal::LibrarianLock::Mode::Locked);
  ASSERT_EQ(lock->init(path_).GetCode(), kReturnCode_OK);
}

}  // namespace store_test
