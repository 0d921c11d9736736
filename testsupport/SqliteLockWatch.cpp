/*
 * Wraps SQLite's default file system: Open has the base system open the real file, and the file
 * methods pass each call on to it, with Lock also running the callback when the answer is busy. A
 * connection keeps the file system it was opened with, so only those opened by default while the
 * watch lives are seen. The state is global, so only one watch may live at a time: a second would
 * find g_vfs as the default and take it as its own base.
 */
#include "testsupport/SqliteLockWatch.h"

#include <sqlite3.h>

#include <cstring>
#include <mutex>

namespace lumo::test {

namespace {

// Guards g_onBusy only; the other globals are set up before g_vfs is registered.
std::mutex g_lock;
std::function<void()> g_onBusy;
sqlite3_vfs* g_base = nullptr;
sqlite3_vfs g_vfs;
sqlite3_io_methods g_methods;

struct WatchedFile {
  // Must stay first: SQLite handles the whole block as an sqlite3_file, and Real casts that
  // pointer back.
  sqlite3_file base;
  sqlite3_file* real;
};

sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<WatchedFile*>(f)->real; }

int Close(sqlite3_file* f) {
  sqlite3_file* real = Real(f);
  // Closing the real file does not release its memory, which Open allocated separately.
  int rc = real->pMethods ? real->pMethods->xClose(real) : SQLITE_OK;
  sqlite3_free(real);
  return rc;
}
int Read(sqlite3_file* f, void* p, int n, sqlite3_int64 o) {
  return Real(f)->pMethods->xRead(Real(f), p, n, o);
}
int Write(sqlite3_file* f, const void* p, int n, sqlite3_int64 o) {
  return Real(f)->pMethods->xWrite(Real(f), p, n, o);
}
int Truncate(sqlite3_file* f, sqlite3_int64 s) { return Real(f)->pMethods->xTruncate(Real(f), s); }
int Sync(sqlite3_file* f, int flags) { return Real(f)->pMethods->xSync(Real(f), flags); }
int Size(sqlite3_file* f, sqlite3_int64* s) { return Real(f)->pMethods->xFileSize(Real(f), s); }
int Lock(sqlite3_file* f, int level) {
  int rc = Real(f)->pMethods->xLock(Real(f), level);
  if (rc == SQLITE_BUSY) {
    // Copied under the lock but called outside it, so a slow callback does not hold g_lock. It
    // runs before SQLite gets the busy result, and so before any busy handler of the connection.
    std::function<void()> onBusy;
    {
      std::lock_guard<std::mutex> hold(g_lock);
      onBusy = g_onBusy;
    }
    if (onBusy) onBusy();
  }
  return rc;
}
int Unlock(sqlite3_file* f, int level) { return Real(f)->pMethods->xUnlock(Real(f), level); }
int Check(sqlite3_file* f, int* r) { return Real(f)->pMethods->xCheckReservedLock(Real(f), r); }
int Control(sqlite3_file* f, int op, void* a) {
  return Real(f)->pMethods->xFileControl(Real(f), op, a);
}
int Sector(sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); }
int Device(sqlite3_file* f) { return Real(f)->pMethods->xDeviceCharacteristics(Real(f)); }

int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
  auto* watched = reinterpret_cast<WatchedFile*>(file);
  // The size of the base system's file object is known only at run time, so it gets a block of its
  // own.
  watched->real = static_cast<sqlite3_file*>(sqlite3_malloc(g_base->szOsFile));
  std::memset(watched->real, 0, static_cast<size_t>(g_base->szOsFile));
  int rc = g_base->xOpen(g_base, name, watched->real, flags, outFlags);
  if (rc != SQLITE_OK) {
    sqlite3_free(watched->real);
    watched->real = nullptr;
    // Null methods tell SQLite not to call xClose for this file, which is why the real block is
    // freed here.
    file->pMethods = nullptr;
    return rc;
  }
  file->pMethods = &g_methods;
  return rc;
}
int Delete(sqlite3_vfs*, const char* name, int sync) { return g_base->xDelete(g_base, name, sync); }
int Access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return g_base->xAccess(g_base, name, flags, out);
}
int FullPath(sqlite3_vfs*, const char* name, int n, char* out) {
  return g_base->xFullPathname(g_base, name, n, out);
}
int Random(sqlite3_vfs*, int n, char* out) { return g_base->xRandomness(g_base, n, out); }
int Sleep(sqlite3_vfs*, int us) { return g_base->xSleep(g_base, us); }
int Time(sqlite3_vfs*, double* t) { return g_base->xCurrentTime(g_base, t); }

}  // namespace

SqliteLockWatch::SqliteLockWatch(std::function<void()> onBusy) {
  {
    std::lock_guard<std::mutex> hold(g_lock);
    g_onBusy = std::move(onBusy);
  }
  // Must come before the registration below, after which the default is g_vfs itself.
  g_base = sqlite3_vfs_find(nullptr);
  std::memset(&g_vfs, 0, sizeof g_vfs);
  g_vfs.iVersion = 1;
  g_vfs.szOsFile = sizeof(WatchedFile);
  g_vfs.mxPathname = g_base->mxPathname;
  g_vfs.zName = "lockwatch";
  g_vfs.xOpen = Open;
  g_vfs.xDelete = Delete;
  g_vfs.xAccess = Access;
  g_vfs.xFullPathname = FullPath;
  g_vfs.xRandomness = Random;
  g_vfs.xSleep = Sleep;
  g_vfs.xCurrentTime = Time;
  std::memset(&g_methods, 0, sizeof g_methods);
  // Version 1 has no shared-memory methods, so a database opened through here cannot use WAL mode
  // unless its locking mode is exclusive.
  g_methods.iVersion = 1;
  g_methods.xClose = Close;
  g_methods.xRead = Read;
  g_methods.xWrite = Write;
  g_methods.xTruncate = Truncate;
  g_methods.xSync = Sync;
  g_methods.xFileSize = Size;
  g_methods.xLock = Lock;
  g_methods.xUnlock = Unlock;
  g_methods.xCheckReservedLock = Check;
  g_methods.xFileControl = Control;
  g_methods.xSectorSize = Sector;
  g_methods.xDeviceCharacteristics = Device;
  // The 1 makes it the default, so code that names no file system goes through it.
  sqlite3_vfs_register(&g_vfs, 1);
}

SqliteLockWatch::~SqliteLockWatch() {
  sqlite3_vfs_unregister(&g_vfs);
  // Registering the base again is allowed and makes it the default once more.
  sqlite3_vfs_register(g_base, 1);
  std::lock_guard<std::mutex> hold(g_lock);
  g_onBusy = nullptr;
}

}  // namespace lumo::test
