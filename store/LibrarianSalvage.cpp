// Carrying over what can still be read of a damaged database that was set aside at open: the
// rows the service cannot send again (side-loaded books and their records, local changes not yet
// sent) and the links between them. Everything else comes back with the next full sync.
#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <set>

#include "foundation/Log.h"
#include "store/Librarian.h"
#include "store/LibrarianSchema.h"

#define LIB_LOG(level, ...) \
  ::TMUtil::Log("Librarian", (level), "Librarian", __LINE__, TM_FUNCTION_NAME, __VA_ARGS__)

namespace TMInternal {

namespace {

// A row as read: column name → value, NULL columns left out.
using ReadRow = std::map<std::string, std::string>;

constexpr const char* kKeptRows =
    "(tm_temp IS NULL OR tm_temp = 0) AND "
    "(tm_sideloaded = 1 OR tm_deleted = 1 OR CAST(tm_modified AS INTEGER) > 0)";

// Steps through the rows of sql; the SQLite result that ended the walk (SQLITE_DONE when all
// were read).
int WalkRows(SQLiteDatabase& db, const std::string& sql,
             const std::function<void(SQLiteQuery&)>& onRow) {
  std::unique_ptr<SQLiteQuery> query;
  ReturnCode rc = db.createQuery(sql, query);
  if (rc.IsError() || !query || !query->hasStatement()) {
    int native = rc.GetNativeCode() & 0xff;
    return native == SQLITE_OK ? SQLITE_ERROR : native;
  }
  while (true) {
    int native = query->step().GetNativeCode() & 0xff;
    if (native != SQLITE_ROW) return native;
    onRow(*query);
  }
}

ReadRow RowOf(SQLiteQuery& query, const std::vector<std::string>& columns) {
  ReadRow row;
  for (size_t i = 0; i < columns.size(); ++i) {
    const char* value = query.getTextAt(static_cast<int>(i));
    if (value) row[columns[i]] = value;
  }
  return row;
}

int64_t IdOf(const ReadRow& row) {
  auto id = row.find("id");
  return id == row.end() ? 0 : std::strtoll(id->second.c_str(), nullptr, 10);
}

// The rows of table that can still be read: forward from the first until a damaged page stops
// the walk, then backward from the last down to it. What lies between is reported.
std::vector<ReadRow> ReadTable(SQLiteDatabase& db, const std::string& table,
                               const std::vector<std::string>& columns, const std::string& where,
                               std::vector<std::string>& unreadable) {
  std::string names;
  for (const std::string& column : columns)
    names += (names.empty() ? "" : ",") + QuoteSqlIdentifier(column);
  const std::string base = "SELECT " + names + " FROM " + QuoteSqlIdentifier(table) + " WHERE (" +
                           (where.empty() ? "1" : where) + ")";
  std::vector<ReadRow> rows;
  int64_t lastId = std::numeric_limits<int64_t>::min();
  int end = WalkRows(db, base + " ORDER BY id", [&](SQLiteQuery& query) {
    rows.push_back(RowOf(query, columns));
    lastId = IdOf(rows.back());
  });
  if (end == SQLITE_DONE) return rows;
  size_t before = rows.size();
  int64_t firstBackId = std::numeric_limits<int64_t>::max();
  int back = WalkRows(db, base + " AND id > " + std::to_string(lastId) + " ORDER BY id DESC",
                      [&](SQLiteQuery& query) {
                        rows.push_back(RowOf(query, columns));
                        firstBackId = IdOf(rows.back());
                      });
  std::string from = before == 0 ? "the first row" : "id " + std::to_string(lastId);
  std::string to = rows.size() == before ? "the last row" : "id " + std::to_string(firstBackId);
  unreadable.push_back(table + ": the rows between " + from + " and " + to + " (SQLite error " +
                       std::to_string(end) +
                       (back == SQLITE_DONE ? "" : ", then " + std::to_string(back)) + ")");
  return rows;
}

// Column names and declared types of a table; empty when they cannot be read.
std::vector<std::pair<std::string, std::string>> ColumnsOf(SQLiteDatabase& db,
                                                           const std::string& table) {
  std::vector<std::pair<std::string, std::string>> columns;
  int end =
      WalkRows(db, "PRAGMA table_info(" + QuoteSqlIdentifier(table) + ")", [&](SQLiteQuery& query) {
        const char* name = query.gettext("name");
        const char* type = query.gettext("type");
        if (name) columns.emplace_back(name, type ? type : "");
      });
  if (end != SQLITE_DONE) columns.clear();
  return columns;
}

// Only the store's own column types go into a statement; anything else is stored as text.
std::string KnownType(const std::string& type) {
  for (const char* known : {"INTEGER", "DATE", "TEXT", "FLOAT"}) {
    if (type == known) return known;
  }
  return "TEXT";
}

bool IsObjectTable(const std::vector<std::pair<std::string, std::string>>& columns) {
  std::set<std::string> names;
  for (const auto& column : columns) names.insert(column.first);
  for (const char* needed :
       {"id", "tm_uid", "tm_modified", "tm_sideloaded", "tm_temp", "tm_deleted"}) {
    if (!names.count(needed)) return false;
  }
  return true;
}

}  // namespace

void Librarian::carryOverDamagedRows(const std::string& damagedPath) {
  SQLiteDatabase damaged;
  if (damaged.openReadOnly(damagedPath).IsError()) {
    damaged_.unreadable.push_back("the whole file");
    LIB_LOG(TMUtil::kLogError, "nothing could be read from the damaged database at %s",
            damagedPath.c_str());
    return;
  }
  std::vector<std::string> tables;
  int listed = WalkRows(damaged, "SELECT name FROM sqlite_master WHERE type = 'table'",
                        [&](SQLiteQuery& query) {
                          const char* name = query.getTextAt(0);
                          if (name) tables.emplace_back(name);
                        });
  if (listed != SQLITE_DONE)
    damaged_.unreadable.push_back("the list of tables (SQLite error " + std::to_string(listed) +
                                  ")");

  // Internal tables are left behind: the sync and time numbers and the settings belong to the
  // old file's state, and the next sync must start from nothing.
  const std::set<std::string> skipped = {"tm_internal",   keyValueTableName,   analyticsTableName,
                                         removeTableName, valueTypesTableName, linkTableName};
  std::set<std::string> keptUids;
  // One row at a time, so a row the new file refuses costs only itself.
  DataStoreLock lock;
  for (const std::string& table : tables) {
    if (skipped.count(table) || !IsValidSqlIdentifier(table)) continue;
    auto columns = ColumnsOf(damaged, table);
    if (columns.empty()) {
      damaged_.unreadable.push_back(table + ": its columns");
      continue;
    }
    if (!IsObjectTable(columns)) continue;
    std::vector<std::string> names;
    for (const auto& column : columns) {
      if (IsValidSqlIdentifier(column.first)) names.push_back(column.first);
    }
    std::vector<ReadRow> rows = ReadTable(damaged, table, names, kKeptRows, damaged_.unreadable);
    if (rows.empty()) continue;

    // The new file has the start-up tables; other tables and added fields are made as they were.
    if (!lock->tableExists(table)) {
      lock->executeSql("CREATE TABLE " + QuoteSqlIdentifier(table) + " (" +
                       LibrarianFixedColumns() + ")");
    }
    std::vector<std::string> present;
    lock->getTableColumns(table, present);
    std::set<std::string> have(present.begin(), present.end());
    for (const auto& column : columns) {
      if (have.count(column.first) || !IsValidSqlIdentifier(column.first)) continue;
      lock->executeSql("ALTER TABLE " + QuoteSqlIdentifier(table) + " ADD COLUMN " +
                       QuoteSqlIdentifier(column.first) + " " + KnownType(column.second));
    }
    for (ReadRow& row : rows) {
      ColumnMap values(row.begin(), row.end());
      const std::string uid = values["tm_uid"];
      if (lock->create(table, values).IsError()) {
        damaged_.unreadable.push_back(table + ": the row " + uid + " could not be written");
        continue;
      }
      keptUids.insert(uid);
      ++damaged_.rowsCarriedOver;
    }
  }

  // Links between rows that came over; links to rows left behind would point at nothing.
  auto linkColumns = ColumnsOf(damaged, linkTableName);
  std::vector<std::string> linkNames;
  for (const auto& column : linkColumns) {
    if (IsValidSqlIdentifier(column.first)) linkNames.push_back(column.first);
  }
  if (!linkNames.empty()) {
    for (ReadRow& link : ReadTable(damaged, linkTableName, linkNames, "", damaged_.unreadable)) {
      if (!keptUids.count(link["p_id"]) || !keptUids.count(link["c_id"])) continue;
      ColumnMap values(link.begin(), link.end());
      if (lock->create(linkTableName, values).IsError()) {
        damaged_.unreadable.push_back(linkTableName + ": a link could not be written");
      }
    }
  } else if (listed == SQLITE_DONE) {
    damaged_.unreadable.push_back(linkTableName + ": its columns");
  }
  damaged.shutdownDB();

  LIB_LOG(TMUtil::kLogWarn, "carried %d rows over from the damaged database at %s",
          damaged_.rowsCarriedOver, damagedPath.c_str());
  for (const std::string& part : damaged_.unreadable) {
    LIB_LOG(TMUtil::kLogError, "could not carry over from the damaged database: %s", part.c_str());
  }
}

}  // namespace TMInternal
