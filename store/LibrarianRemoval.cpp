// Deleting objects, clean-up, resets and the analytics queue.
#include <filesystem>
#include <algorithm>
#include <cerrno>
#include <functional>

#include "foundation/Log.h"
#include "store/Librarian.h"
#include "store/StoreClock.h"

namespace TMInternal {

namespace {

// A macro rather than a function, so the line and function name logged are those of the place that
// logs.
#define LIB_LOG(level, ...) \
  ::TMUtil::Log("Librarian", (level), "Librarian", __LINE__, TM_FUNCTION_NAME, __VA_ARGS__)

ReturnCode Ok() { return ReturnCode(kReturnCode_OK); }

// Returns an error code with an explanatory text. The line recorded is the one in this helper, so
// the text is what tells one use from another.
ReturnCode WithInfo(int32_t code, const std::string& info) {
  ReturnCode rc(code, "Librarian", __LINE__);
  rc.SetInfoText(info);
  return rc;
}

// SQLite's own tables cannot be dropped or emptied by us.
bool IsSqliteInternal(const std::string& name) { return name.rfind("sqlite_", 0) == 0; }

}  // namespace

// Flags an object and everything reachable from it through parent links as deleted, keeping the
// rows. With stampModified the rows also get a new tm_modified; without it their old value stays.
ReturnCode Librarian::markDeleted(const std::string& table, const std::string& uid,
                                  bool stampModified) {
  {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    // Cached rows are written out first so that the UPDATE statements below find them in the
    // database. The cache is then emptied, because its copies would not carry the new tm_deleted
    // flag.
    commitTables(tableCache_, stampModified);
    clearTableCache(tableCache_);
    cachedRowCount_ = 0;
  }
  if (!IsValidSqlIdentifier(table)) return Ok();
  std::set<std::pair<std::string, std::string>> seen;
  std::function<void(const std::string&, const std::string&)> mark = [&](const std::string& name,
                                                                         const std::string& id) {
    // An object can be reached through several parents or through a cycle; the set of visited
    // pairs makes each one marked once and ends the recursion. The name goes into the statement
    // text, where it cannot be bound as a parameter, so it must be a valid identifier.
    if (!seen.insert({name, id}).second || !IsValidSqlIdentifier(name)) return;
    DataStoreLock lock;
    if (stampModified) {
      // The stamp is in milliseconds, made by appending three zeros to the seconds: 1700000000
      // becomes 1700000000000.
      lock->executeSql(
          "UPDATE " + QuoteSqlIdentifier(name) + " SET tm_deleted=1, tm_modified=? WHERE tm_uid=?",
          {std::to_string(NowSeconds()) + "000", id});
    } else {
      lock->executeSql("UPDATE " + QuoteSqlIdentifier(name) + " SET tm_deleted=1 WHERE tm_uid=?",
                       {id});
    }
    // Child links come as id first and table name second, the reverse of the argument order of
    // mark.
    for (const auto& [cId, cName] : selectChildLinks(name, id)) mark(cName, cId);
  };
  mark(table, uid);
  return Ok();
}

// Gathers the children, grandchildren and so on of an object as pairs of id and table name. It
// only descends into a pair that was newly inserted, so shared children are walked once and cycles
// end. In a cycle the starting object itself can end up in the set.
void Librarian::collectDescendants(const std::string& table, const std::string& uid,
                                   std::set<std::pair<std::string, std::string>>& out) {
  for (const auto& [cId, cName] : selectChildLinks(table, uid)) {
    if (out.insert({cId, cName}).second) collectDescendants(cName, cId, out);
  }
}

// Removes an object's links to its children, then does the same for each descendant, and deletes a
// row only when no link names it as a child any more. The mutex is recursive because the method
// calls itself while holding it.
ReturnCode Librarian::removeFamily(const std::string& table, const std::string& uid) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  std::set<std::pair<std::string, std::string>> descendants;
  // The descendants must be collected before any link is deleted, since the links are the only way
  // to find them.
  collectDescendants(table, uid, descendants);
  DataStoreLock lock;
  // A failed delete must reach the caller: files are deleted on the strength of this answer.
  ReturnCode rc = lock->executeSql("DELETE FROM tm_internal_link_table WHERE p_name=? AND p_id=?",
                                   {table, uid});
  if (rc.IsError()) return rc;
  // The parent's links are already gone here, which lets a child's link count fall to zero and
  // stops a cycle from recursing forever. A grandchild visited before its parent keeps its row at
  // first, and goes when the parent's own turn removes the link between them.
  for (const auto& [cId, cName] : descendants) {
    rc = removeFamily(cName, cId);
    if (rc.IsError()) return rc;
  }
  auto cached = tableCache_.find(table);
  if (cached != tableCache_.end()) cached->second->dropRow(uid);
  if (IsValidSqlIdentifier(table)) {
    // The subquery counts the links that still name this row as a child. If A and B both link to
    // C, removing A's family leaves the link from B, the count is 1 and the row of C stays.
    rc = lock->executeSql(
        "DELETE FROM " + QuoteSqlIdentifier(table) +
            " WHERE tm_uid=? AND (SELECT count(*) FROM tm_internal_link_table WHERE c_name=? AND c_id=?)=0",
        {uid, table, uid});
    if (rc.IsError()) return rc;
  }
  return Ok();
}

// Deletes one object whether or not a parent still links to it, along with descendants that
// nothing else links to. Both table and uid must be non-empty, and the first step that fails ends
// the work with its error.
ReturnCode Librarian::remove(const std::string& table, const std::string& uid) {
  if (table.empty() || uid.empty()) {
    LIB_LOG(TMUtil::kLogError, "invalid (empty) parameter, table:[%s] uid:[%s]", table.c_str(),
            uid.c_str());
    return ReturnCode(kReturnCode_IllegalArgumentException, "Librarian", __LINE__);
  }
  ReturnCode family = removeFamily(table, uid);
  if (family.IsError()) return family;
  DataStoreLock lock;
  // removeFamily keeps a row that still has a parent, so the requested row is deleted here without
  // that condition.
  ReturnCode row = lock->removeByUid(table, uid);
  if (row.IsError()) return row;
  {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    auto cached = tableCache_.find(table);
    if (cached != tableCache_.end()) cached->second->dropRow(uid);
  }
  // The first statement covers links to children, the second the links by which parents point at
  // this object; without the second, parents would keep links to a row that is gone.
  const char* statements[] = {"DELETE FROM tm_internal_link_table WHERE p_name=? AND p_id=?",
                              "DELETE FROM tm_internal_link_table WHERE c_name=? AND c_id=?"};
  ReturnCode rc = Ok();
  for (const char* sql : statements) {
    rc = lock->executeSql(sql, {table, uid});
    if (rc.IsError()) {
      rc.SetInfoText(std::string("error executing sql query: ") + sql);
      rc.Log("Librarian", TMUtil::kLogError);
      return rc;
    }
  }
  return rc;
}

// Deletes an object and all its descendants, deepest first. Unlike removeFamily it also takes a
// descendant that other parents link to, because each one goes through remove.
ReturnCode Librarian::removeTree(const std::string& table, const std::string& uid) {
  std::set<std::pair<std::string, std::string>> seen;
  std::function<void(const std::string&, const std::string&)> walk = [&](const std::string& name,
                                                                         const std::string& id) {
    // Marking the pair before descending keeps a cycle from recursing without end.
    if (!seen.insert({name, id}).second) return;
    for (const auto& [cId, cName] : selectChildLinks(name, id)) walk(cName, cId);
    DataStoreLock lock;
    lock->executeSql("DELETE FROM tm_internal_link_table WHERE p_name=? AND p_id=?", {name, id});
    remove(name, id);
  };
  walk(table, uid);
  return Ok();
}

// Empties a table object by object through remove, so links and unshared descendants go as well;
// the table itself stays. When nothing matches, the result is a not-found error rather than OK.
ReturnCode Librarian::removeTable(const std::string& table, bool includeSideloaded) {
  if (table.empty()) {
    LIB_LOG(TMUtil::kLogError, "Attempt to remove empty-string tablename");
    return WithInfo(kReturnCode_IllegalArgumentException,
                    "tablename argument is empty string, while attempting to call removeTable");
  }
  // Rows whose tm_sideloaded is NULL are ordinary rows and go too.
  TMClient::SearchCriteria unset(table, "tm_sideloaded", TMClient::kSearchIsNull, "");
  // The value compared against decides what is spared. With "1", side-loaded rows fail the test
  // and stay; with a text that no row is expected to hold, every row that has a value passes.
  TMClient::SearchCriteria other(table, "tm_sideloaded", TMClient::kSearchNotEqual,
                                 includeSideloaded ? "thisvalueshouldntexist" : "1");
  TableUidList found = search(unset || other, TMClient::SortCriteria());
  bool otherTable = found.table != table;
  if (otherTable || found.uids.empty()) {
    LIB_LOG(TMUtil::kLogError, "Can't find tablename [%s]", table.c_str());
    // Both reasons can apply at once. An empty table name with no uids gives "search returned
    // unexpected tablename [] ... search returned empty list".
    std::string info;
    if (otherTable) info = "search returned unexpected tablename [" + found.table + "]";
    if (found.uids.empty())
      info += std::string(info.empty() ? "" : " ... ") + "search returned empty list";
    return WithInfo(kReturnCode_NotFoundException, info);
  }
  for (const std::string& uid : found.uids) remove(table, uid);
  return Ok();
}

ReturnCode Librarian::removeTemporaryProducts() {
  std::vector<std::string> uids;
  // The uids are collected in full before the first removal, so the deletes do not disturb the
  // query that finds them.
  selectWhere({"tm_uid"}, "ProductV2", {{"tm_temp", "1"}}, uids);
  for (const std::string& uid : uids) remove("ProductV2", uid);
  return Ok();
}

// Reads the tree as table name, then elements, then fields with their values, and looks up one
// object for each element. Only the first uid found is considered, even if more rows match.
ReturnCode Librarian::removeMatching(const ValueTree& tree, bool force) {
  {
    DataStoreLock lock(true);
    for (const auto& [table, elements] : tree.Children()) {
      if (!IsValidSqlIdentifier(table)) continue;
      for (const ValueTree& element : elements) {
        std::map<std::string, std::string> conditions;
        for (const auto& [field, values] : element.Children()) {
          for (const ValueTree& value : values) {
            if (value.GetKind() == 1 && IsValidSqlIdentifier(field))
              conditions[field] = value.Text();
          }
        }
        // An element without a usable field describes no particular object, so it is skipped
        // instead of being looked up with no conditions.
        if (conditions.empty()) continue;
        std::vector<std::string> uids;
        selectWhere({"tm_uid"}, table, conditions, uids);
        if (uids.empty()) continue;
        const std::string& uid = uids.front();
        bool hasAncestors = !getAncestors(table, uid).empty();
        if (force || hasAncestors) {
          if (!hasAncestors)
            lock->executeSql("DELETE FROM tm_internal_link_table WHERE c_name=? AND c_id=?",
                             {table, uid});
          removeFamily(table, uid);
        }
      }
    }
  }
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  clearTableCache(tableCache_);
  cachedRowCount_ = 0;
  return Ok();
}

ReturnCode Librarian::purgeTemporaries() {
  std::vector<std::string> names;
  DataStoreLock lock;
  lock->getTableNames(names);
  std::set<std::string> done;
  for (const std::string& name : names) {
    if (IsSqliteInternal(name) || !IsValidSqlIdentifier(name) || !done.insert(name).second)
      continue;
    std::vector<std::string> columns;
    lock->getTableColumns(name, columns);
    // A table without the tm_temp column has no temporary rows, and a DELETE naming that column
    // would fail on it.
    if (std::find(columns.begin(), columns.end(), "tm_temp") == columns.end()) continue;
    lock->executeSql(
        "DELETE FROM " + QuoteSqlIdentifier(name) + " WHERE tm_temp IS NOT NULL AND tm_temp = 1",
        {});
  }
  return Ok();
}

// Empties the tables but keeps their definitions. The key-value table and side-loaded rows survive
// unless the matching flag is set.
ReturnCode Librarian::deleteAllRows(bool includeSideloaded, bool includeKeyValue) {
  {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    // Rows that exist only in the cache are written first, so that side-loaded ones among them are
    // stored before the cache is dropped.
    commitTables(tableCache_, true);
    clearTableCache(tableCache_);
    cachedRowCount_ = 0;
  }
  std::vector<std::string> names;
  DataStoreLock lock;
  lock->getTableNames(names);
  std::set<std::string> done;
  for (const std::string& name : names) {
    if (IsSqliteInternal(name) || !IsValidSqlIdentifier(name) || !done.insert(name).second)
      continue;
    if (name == keyValueTableName && !includeKeyValue) continue;
    std::string sql = "DELETE FROM " + QuoteSqlIdentifier(name);
    if (!includeSideloaded) {
      std::vector<std::string> columns;
      lock->getTableColumns(name, columns);
      // The condition can only be added where the column exists. Tables without it are emptied
      // completely, even when side-loaded rows are to be kept.
      if (std::find(columns.begin(), columns.end(), "tm_sideloaded") != columns.end()) {
        sql += " WHERE tm_sideloaded IS NULL OR tm_sideloaded = 0";
      }
    }
    if (lock->executeSql(sql, {}).IsError())
      return ReturnCode(kReturnCode_DataStoreException, "Librarian", __LINE__);
  }
  return Ok();
}

// Drops every table when all is true, otherwise only those listed in droppableTables_. SQLite's
// own tables are passed over in both cases.
ReturnCode Librarian::dropAllTables(bool all) {
  {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    commitTables(tableCache_, true);
    clearTableCache(tableCache_);
    cachedRowCount_ = 0;
  }
  DataStoreLock lock(true);
  std::vector<std::string> names;
  // sqlite_master also has a row for each index, carrying the name of its table, so DISTINCT is
  // needed to get a table with two indexes once instead of three times.
  ReturnCode rc = lock->read("SELECT DISTINCT tbl_name FROM sqlite_master", names);
  if (rc.IsError()) {
    rc.SetInfoText("[Librarian::dropAllTables]  attempting to read table-names");
    rc.Log("Librarian", TMUtil::kLogError);
    return rc;
  }
  ReturnCode first = Ok();
  for (const std::string& name : names) {
    bool droppable =
        std::find(droppableTables_.begin(), droppableTables_.end(), name) != droppableTables_.end();
    if (!(all || droppable) || IsSqliteInternal(name) || !IsValidSqlIdentifier(name)) continue;
    LIB_LOG(TMUtil::kLogInfo, "[Librarian::dropAllTables]  dropping tablename: [%s]", name.c_str());
    ReturnCode dropped = lock->executeSql("DROP TABLE IF EXISTS " + QuoteSqlIdentifier(name));
    if (dropped.IsError()) {
      dropped.SetInfoText("[Librarian::dropAllTables]  attempting to drop table-name:[" + name +
                          "]");
      dropped.Log("Librarian", TMUtil::kLogError);
      // The other tables are still dropped; the first failure is reported.
      if (!first.IsError()) first = dropped;
    }
  }
  // The commit is attempted even after a failed drop, so the drops that worked can take effect; an
  // earlier failure still takes precedence in the result.
  ReturnCode committed = lock.commit();
  return first.IsError() ? first : committed;
}

ReturnCode Librarian::deleteDatabase() {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  // The data store instance must go before its file. If that fails, the file and the state in
  // memory are left alone.
  ReturnCode rc = DataStore::deleteInstance();
  if (rc.IsError()) return rc;
  std::error_code ec;
  bool removed = std::filesystem::remove(databasePath_, ec);
  // std::filesystem::remove returns false without setting an error when the file does not exist,
  // so that case is turned into ENOENT here.
  int status = removed ? 0 : (ec ? ec.value() : ENOENT);
  rc = ReturnCodeFromErrno(status, kReturnCode_GenericStdCError, "Librarian", __LINE__);
  if (!rc.IsError()) {
    // State in memory is dropped only once the file is gone, as it describes that file's contents.
    clearTableCache(tableCache_);
    clearTableCache(serverTableCache_);
    spilledServerRows_.clear();
    pendingLinks_.clear();
    pendingLinkKeys_.clear();
    droppableTables_.clear();
    databasePath_.clear();
  }
  return rc;
}

ReturnCode Librarian::addAnalyticsValue(const std::string& text) {
  if (text.empty()) return ReturnCode(kReturnCode_DataStoreException, "Librarian", __LINE__);
  ColumnMap row{{"value", text}, {"tm_uid", MakeRowId()}};
  DataStoreLock lock;
  return lock->create(analyticsTableName, row);
}

// Reads into a local map first, so the caller's map is unchanged when the read fails or the queue
// is empty. An empty queue is reported as not found.
ReturnCode Librarian::readAnalytics(std::map<std::string, ColumnMap>& rows) {
  std::map<std::string, ColumnMap> read;
  DataStoreLock lock;
  ReturnCode rc = lock->readTable(analyticsTableName, read);
  if (rc.IsError()) return rc;
  if (read.empty()) return ReturnCode(kReturnCode_NotFoundException, "Librarian", __LINE__);
  rows = std::move(read);
  return rc;
}

// An empty queue gives a count of 0 together with the not-found code from readAnalytics, so
// callers must not take every error here for a failed read.
ReturnCode Librarian::getAnalyticsCount(int32_t& count) {
  std::map<std::string, ColumnMap> rows;
  ReturnCode rc = readAnalytics(rows);
  count = static_cast<int32_t>(rows.size());
  return rc;
}

// Expects rows as readAnalytics returned them. Deleting by id leaves alone any values queued since
// that read.
ReturnCode Librarian::removeAnalytics(const std::map<std::string, ColumnMap>& rows) {
  if (rows.empty()) return ReturnCode(kReturnCode_DataStoreException, "Librarian", __LINE__);
  DataStoreLock lock;
  ReturnCode rc = Ok();
  for (const auto& [key, row] : rows) {
    auto id = row.find("id");
    rc = lock->executeSql("DELETE FROM tm_analytics_value_table WHERE id=?",
                          {id == row.end() ? "" : id->second});
  }
  return rc;
}

}  // namespace TMInternal
