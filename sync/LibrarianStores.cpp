/*
 * Reads and writes the internal key-value rows and removes tables for sync recovery, holding the
 * Librarian lock for the length of each call.
 */
#include "sync/LibrarianStores.h"

#include "store/Librarian.h"

namespace TMClient {

namespace {
constexpr const char* kTable = "tm_internal";
}

ReturnCode LibrarianValueStore::ReadValues(const std::vector<std::string>& keys, Values& values) {
  TMInternal::LibrarianLock lock(TMInternal::LibrarianLock::Mode::LockedTransaction);
  DBTable& table = lock->getTable(kTable);
  for (const std::string& key : keys) {
    // Tested first so that a missing key stays out of values and can be told from one whose text
    // is empty.
    if (!table.hasRow(key)) continue;
    DBRow& row = table.getRow(key);
    if (row.hasField("value")) values[key] = row.getField("value").getString();
  }
  return ReturnCode(kReturnCode_OK);
}

ReturnCode LibrarianValueStore::WriteValues(
    const std::vector<std::pair<std::string, std::string>>& values) {
  TMInternal::LibrarianLock lock(TMInternal::LibrarianLock::Mode::LockedTransaction);
  DBTable& table = lock->getTable(kTable);
  for (const auto& [key, value] : values) table.getRow(key).getField("value").assignString(value);
  ReturnCode rc = lock->commitAll(true);
  // Cleared on failure too, before the code is looked at; the early return then leaves the
  // transaction uncommitted.
  lock->clearCache();
  if (rc.IsError()) return rc;
  return lock.commit();
}

}  // namespace TMClient

namespace TMInternal {

ReturnCode LibrarianRecoveryStore::RemoveTable(const std::string& table) {
  LibrarianLock lock(LibrarianLock::Mode::Locked);
  return lock->removeTable(table, true);
}

ReturnCode LibrarianRecoveryStore::RemoveServiceRows(const std::string& table) {
  LibrarianLock lock(LibrarianLock::Mode::Locked);
  // Differs from RemoveTable only in the flag.
  return lock->removeTable(table, false);
}

}  // namespace TMInternal
