// The legacy library's one SQLite connection and its statement wrapper.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "legacyclient/services/ReturnCodes.h"

struct sqlite3;
struct sqlite3_stmt;

namespace TMClient_1_0 {

// Column name to the column's value as text.
using ColumnMap = std::map<std::string, std::string>;

class SqliteStatement {
 public:
  SqliteStatement(std::string sql, sqlite3_stmt* stmt) : sql_(std::move(sql)), stmt_(stmt) {}
  ~SqliteStatement();
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;

  // True when a row came.
  bool step();
  // True when the statement ran to completion.
  bool execute();
  bool reset();

  bool bindInt64(int64_t value);
  bool bindInt64(int64_t value, int index);
  bool bindInt64(int64_t value, const char* name);
  bool bindText(const std::string& value);
  bool bindText(const std::string& value, int index);
  bool bindText(const std::string& value, const char* name);

  int64_t getInt64();
  int64_t getInt64(int column);
  int64_t getInt64(const std::string& name);
  std::string getText();
  std::string getText(int column);
  std::string getText(const std::string& name);

  // The current row into the map; a column named "password" is masked in the log.
  void toMap(ColumnMap& map);

  const std::string& sql() const { return sql_; }

 private:
  int columnIndex(const std::string& name);

  std::string sql_;
  sqlite3_stmt* stmt_;
  int16_t bindCursor_ = 0;
  int16_t columnCursor_ = 0;
  std::map<std::string, int> columnIndex_;
};

class SqliteDatabase {
 public:
  static SqliteDatabase& getInstance();

  // Opens the file: integrity check, a damaged file set aside as ".corrupted_N", first-run
  // tables for a new or empty file, then the upgrade chain. 1000 or 1008.
  ReturnCode openDatabaseFile(const std::string& path);
  // 0 when the check ran and answered "ok".
  int executeIntegrityCheck();
  ReturnCode exec(const std::string& sql);
  ReturnCode prepare(const std::string& sql, std::unique_ptr<SqliteStatement>& statement);
  ReturnCode beginTransaction();
  ReturnCode rollbackTransaction();
  ReturnCode commitTransaction();
  int64_t lastInsertRowid();
  int64_t getSchemaVersion();
  bool close();
  bool isOpen() const { return db_ != nullptr; }
  // A transaction is open on the connection.
  bool inTransaction() const;

  // The upgrade chain from a stored version; 1008 when a step failed.
  ReturnCode runUpgrades(int64_t fromVersion);
  ReturnCode createTables();

  bool slowSyncRequired = false;

  static constexpr int64_t kCurrentSchemaVersion = 29;

 private:
  SqliteDatabase() = default;

  sqlite3* db_ = nullptr;
};

// A copy with every single quote doubled.
std::string EscapeSqlQuotes(const std::string& text);

}  // namespace TMClient_1_0
