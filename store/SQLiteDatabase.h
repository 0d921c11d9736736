// The one SQLite connection of the store and its prepared statements. Every SQLite result
// becomes a ReturnCode; nothing here retries or throws.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/ReturnCode.h"

struct sqlite3;
struct sqlite3_stmt;

namespace TMInternal {

class SQLiteQuery;

// The store could not take the write because another connection (another program) holds the
// file: worth trying again, unlike a full disk or a damaged file.
bool IsStoreInUse(const ReturnCode& rc);

class SQLiteDatabase {
 public:
  SQLiteDatabase();
  ~SQLiteDatabase();
  SQLiteDatabase(const SQLiteDatabase&) = delete;
  SQLiteDatabase& operator=(const SQLiteDatabase&) = delete;

  // Opens the file; a really damaged file is moved aside and replaced by an empty database.
  ReturnCode openDatabaseFile(const std::string& path);
  // Opens a file for reading only, without any check; for reading what is left of a damaged one.
  ReturnCode openReadOnly(const std::string& path);
  // What the last openDatabaseFile did with a damaged file: the name it now has, empty when none
  // was set aside.
  bool wasSetAside() const { return !setAsidePath_.empty(); }
  const std::string& setAsidePath() const { return setAsidePath_; }
  // SQLITE_OK only when the check returned the single row "ok"; SQLITE_CORRUPT when it returned
  // anything else; otherwise the statement's own result (busy, I/O error, ...).
  int executeIntegrityCheck();
  ReturnCode shutdownDB();

  // Prepares the first statement of sql. On success holder receives a query, whose statement is
  // null when the text held none; rest (when given) receives the text after that statement.
  ReturnCode createQuery(const std::string& sql, std::unique_ptr<SQLiteQuery>& holder,
                         std::string* rest = nullptr);
  // Runs every statement of a fixed text without reading rows.
  ReturnCode executeStatement(const std::string& sql);

  ReturnCode beginTransaction();
  ReturnCode commitTransaction();
  ReturnCode rollbackTransaction();

  // A failed write inside a transaction dooms it: its outermost commit rolls back instead.
  void markTransactionFailed();
  bool transactionFailed() const;
  int32_t transactionDepth() const;
  // True between a begin that opened no transaction and its matching commit or rollback: writes
  // are refused then, since nothing could undo them.
  bool writesRefused() const;

  // Prepared statements kept for reuse, finalised at shutdownDB.
  size_t pooledStatementCount() const;

  std::string errorMessage() const;
  int64_t lastInsertRowId() const;
  // Rows the last statement changed, and all rows changed since the connection opened.
  int64_t lastChangeCount() const;
  int64_t totalChangeCount() const;
  bool isOpen() const { return connection_ != nullptr; }
  // The ReturnCode of a SQLite result. A write that found the disk full (SQLITE_FULL, or an I/O
  // error whose system error is ENOSPC) says so in the user's words, naming the database's folder,
  // with the same code and native code as any other result.
  ReturnCode outcome(int result, const std::string& info) const;
  // Whether another connection would let this one write now: a second connection to the same
  // file takes and gives back the write lock, waiting only briefly. Busy (or locked) when
  // another program holds the file; call it with no transaction of this connection open.
  ReturnCode probeWritable() const;

 private:
  ReturnCode runTransactionStatement(const char* sql);
  ReturnCode runStatement(const std::string& sql);
  // Whether every statement of the text only reads.
  bool readsOnly(const std::string& sql);

  friend class SQLiteQuery;
  struct Pooled {
    std::vector<sqlite3_stmt*> idle;
    std::string rest;
    // The result columns by name, each with its index: rows read into maps insert in this order.
    std::vector<std::pair<std::string, int>> sortedColumns;
    // Statements found to have those columns, each with its count of preparations then.
    std::vector<std::pair<sqlite3_stmt*, int>> checked;
  };
  // Takes back a finished statement for the next query of the same text; pooled is its text's
  // entry, null for a text not kept.
  void recycle(Pooled* pooled, uint32_t generation, sqlite3_stmt* statement);
  void finalizePool();

  sqlite3* connection_ = nullptr;
  std::string path_;
  std::string setAsidePath_;
  // A write of the open transaction found the disk full: its rollback says so.
  mutable bool diskFull_ = false;
  // A statement of the open transaction found the file held by another connection.
  mutable bool busy_ = false;
  // Hashed: statement texts share long beginnings, which ordered look-ups compare again and again.
  // A query keeps a pointer to its entry (entries stay put); emptying the pool starts a new
  // generation, so older queries finalise their statements instead.
  std::unordered_map<std::string, Pooled> pool_;
  uint32_t poolGeneration_ = 0;
  // COMMIT and ROLLBACK prepared on first use, by their text.
  std::vector<std::pair<const char*, sqlite3_stmt*>> transactionStatements_;
  mutable std::recursive_mutex transactionLock_;
  int32_t transactionDepth_ = 0;
  bool transactionFailed_ = false;
  // The failure of the begin whose transaction never opened; OK otherwise.
  ReturnCode failedBegin_{kReturnCode_OK};
  bool beginFailed_ = false;
};

class SQLiteQuery {
 public:
  ~SQLiteQuery();
  SQLiteQuery(const SQLiteQuery&) = delete;
  SQLiteQuery& operator=(const SQLiteQuery&) = delete;

  ReturnCode step();
  // The same step with SQLite's own result, for loops over rows that make no ReturnCode per row.
  int stepResult();
  ReturnCode execute();
  ReturnCode reset();

  ReturnCode bindInt64(int64_t value, int index);
  ReturnCode bindInt64Next(int64_t value);
  ReturnCode bindInt64ByName(int64_t value, const std::string& name);
  ReturnCode bindText(const std::string& text, int index);
  ReturnCode bindTextByName(const std::string& text, const std::string& name);
  ReturnCode bindTextNext(const std::string& text);
  // Binds texts[i] to parameter i + 1 (a view without data binds NULL), uncopied: they must live
  // until the statement has stepped. count must be the statement's parameter count.
  ReturnCode bindTexts(const std::string_view* texts, size_t count);
  // The same, then runs the statement to its end and resets it: one statement run many times
  // without a ReturnCode per bind; the texts need to live only for the call.
  ReturnCode runTexts(const std::string_view* texts, size_t count);

  int64_t getInt64At(int index) const;
  // Null for a NULL value, a missing statement or an index past the last column.
  const char* getTextAt(int index) const;
  int64_t nextInt64();
  const char* nextText();
  int64_t getint64(const std::string& column);
  const char* gettext(const std::string& column);

  void readRowValues(std::vector<std::string>& values) const;
  void readRowMap(std::map<std::string, std::string>& row);
  // The row's columns in the order of their names, each name once (a repeated name gives its
  // last value) and NULL as empty: what readRowMap fills a map with, without making the map.
  using ColumnVisitor = void (*)(void* context, const std::string& name, std::string_view value);
  void visitRowSorted(ColumnVisitor visit, void* context);

  bool hasStatement() const { return statement_ != nullptr; }

 private:
  friend class SQLiteDatabase;
  SQLiteQuery(sqlite3_stmt* statement, SQLiteDatabase* owner, SQLiteDatabase::Pooled* pooled,
              uint32_t generation)
      : statement_(statement), owner_(owner), pooled_(pooled), generation_(generation) {}
  void mapColumnNames();
  int columnIndex(const std::string& column);
  // The statement's columns by name with their indexes, sorted and checked against it; null when
  // the row must be read column by column (no pooled text, or a name met twice).
  const std::vector<std::pair<std::string, int>>* sortedColumns();

  sqlite3_stmt* statement_ = nullptr;
  SQLiteDatabase* owner_ = nullptr;
  SQLiteDatabase::Pooled* pooled_ = nullptr;
  uint32_t generation_ = 0;
  int16_t columnCursor_ = 0;
  int16_t bindCounter_ = 0;
  std::map<std::string, int> columnIndexMap_;
};

}  // namespace TMInternal
