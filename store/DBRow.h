// The row cache of stored objects: typed field values held as text, rows of one object with
// their bookkeeping times and change flags, tables of cached rows, and field handles.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <memory_resource>
#include <set>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "foundation/DataNode.h"
#include "foundation/ReturnCode.h"
#include "store/DataStore.h"

namespace TMInternal {
class Librarian;
}

using TMInternal::ColumnMap;

class DBRow;
class DBTable;

// Declared column types of a field.
enum DBColumnType : int {
  kColumnInteger = 0,
  kColumnDate = 1,
  kColumnText = 2,
  kColumnFloat = 3,
  kColumnUntyped = 4,
};

// How readers convert a field's text (the Librarian's value-type codes).
enum ValueType : int32_t {
  kValueNone = 0,
  kValueText = 1,
  kValueInt = 2,
  kValueInt64Text = 3,
  kValueInt64 = 4,
  kValueDouble = 5,
  kValueFloat = 6,
  kValueBool = 7,
};

class DBField {
 public:
  explicit DBField(DBRow* row = nullptr) : row_(row) {}
  // A field of the row holding a stored text; the row is not marked changed by it.
  DBField(const std::string& value, DBRow* row);
  DBField(const DBField&) = delete;
  DBField& operator=(const DBField&) = delete;

  // The one field handed out where no real field exists; writes to it change nothing.
  static DBField& sharedEmpty();

  void setInt(int32_t value, bool user);
  void setBool(bool value, bool user);
  // Shortest text that reads back as the same double (EANs and times survive).
  void setDouble(double value, bool user);
  void setString(const std::string& value, bool user);
  void setInt64(int64_t value, bool user);
  void setTime(int64_t seconds, bool user);
  void setIntText(int32_t value, bool user);
  void setInt64Text(int64_t value, bool user);
  void setFloatText(float value, bool user);

  // clang-format off
  DBField& assignInt(int32_t v) { setInt(v, true); return *this; }
  DBField& assignBool(bool v) { setBool(v, true); return *this; }
  DBField& assignDouble(double v) { setDouble(v, true); return *this; }
  DBField& assignString(const std::string& v) { setString(v, true); return *this; }
  DBField& assignCString(const char* v) { setString(v ? v : "", true); return *this; }
  DBField& assignInt64(int64_t v) { setInt64(v, true); return *this; }
  DBField& assignIntText(int32_t v) { setIntText(v, true); return *this; }
  DBField& assignInt64Text(int64_t v) { setInt64Text(v, true); return *this; }
  DBField& assignFloatText(float v) { setFloatText(v, true); return *this; }
  // clang-format on

  std::string getString() const { return value_; }
  int32_t getInt() const;
  bool getBool() const;
  float getFloat() const;
  double getDouble() const;
  int64_t getInt64() const;
  int64_t getTime() const;
  int32_t getIntText() const;
  int64_t getInt64Text() const;

  int getType() const { return type_; }
  void setType(int type) { type_ = type; }
  int32_t getValueKind() const { return kind_; }
  void setValueKind(int32_t kind) { kind_ = kind; }

 private:
  friend class DBRow;
  void store(const std::string& text, int type, int32_t kind, bool user);

  DBRow* row_ = nullptr;
  std::string value_;
  int type_ = kColumnUntyped;
  int32_t kind_ = kValueNone;
};

// Text → signed 64-bit by a stream read; 0 for an empty or unreadable text.
int64_t StringToInt64(const std::string& text);

class DBRow {
 public:
  // A row of a table takes the memory of its fields from that table, which must outlive it.
  DBRow(const std::string& tableName, DBTable* table);
  DBRow(const DBRow&) = delete;
  DBRow& operator=(const DBRow&) = delete;

  static DBRow& sharedEmpty();

  // A name outside [A-Za-z_][A-Za-z0-9_]* never becomes a field: it gets the shared empty field.
  DBField& getField(const std::string& name);
  bool hasField(const std::string& name) const { return fields_.count(name) != 0; }
  void fieldChanged(DBField& field, bool user);
  void setServerModTime(int64_t seconds);

  const std::string& getUid() const { return uid_; }
  void setUid(const std::string& uid) { uid_ = uid; }
  int64_t getCreated() const { return created_; }
  int64_t getModified() const { return modified_; }
  bool isDeleted() const { return deleted_; }
  void setDeleted(bool deleted) { deleted_ = deleted; }
  bool isChanged() const { return changedByUser_; }
  void setChanged(bool changed = true) { changedByUser_ = changed; }
  bool isSystemChanged() const { return changedBySystem_; }
  void setSystemChanged(bool changed = true) { changedBySystem_ = changed; }
  const std::string& tableName() const { return tableName_; }

  bool matches(const std::map<std::string, std::string>& criteria) const;
  std::set<std::string> getUserFields() const;
  void toMap(ColumnMap& map) const;
  void fromMap(const ColumnMap& map);
  // fromMap of the map a received node stands for: its attributes, but its "id" as tm_id_field,
  // its text (when it has one) as tm_data and the temporary flag as tm_temp.
  void fromNode(const DataNode& node, bool temporary);
  bool load(const std::string& uid);
  // The row is known not to be stored (a load found nothing), so its first write inserts.
  void setKnownAbsent() { stored_ = Stored::kNo; }
  // The row was not read first because its table held no rows; should it be stored after all
  // when written, the stored fields it does not set are kept.
  void setUnread() {
    stored_ = Stored::kNo;
    unread_ = true;
  }
  void appendColumnDefs(std::string& columns) const;

  ReturnCode insertRow(bool touch);
  ReturnCode updateRow(bool touch);
  // Updates the stored row, or inserts it where none is stored.
  ReturnCode write(bool touch);
  // Writes a changed row; the change flags clear only when the write succeeded.
  ReturnCode commit(bool touch);

 private:
  friend class DBTable;
  TMInternal::Librarian* librarian() const;
  // Adds the table columns this row's fields need.
  void ensureColumns();
  // Changed and known not to be stored: its table inserts it with others of its commit.
  bool isFresh() const { return stored_ == Stored::kNo && (changedByUser_ || changedBySystem_); }
  // Teaches the field definitions the kinds of this row's fields.
  void registerValueKinds() const;
  // The columns and texts of this row's insert, in the same order; times holds the texts made
  // for it and must outlive the views. The first appends only when the row's columns are those
  // given, and tells whether they were.
  bool appendInsertValuesFor(const std::vector<std::string>& columns,
                             std::vector<std::string_view>& values,
                             std::deque<std::string>& times) const;
  void insertColumns(std::vector<std::string>& columns) const;
  void appendInsertValues(std::vector<std::string_view>& values,
                          std::deque<std::string>& times) const;

  DBTable* table_ = nullptr;
  std::string tableName_;
  // Fields in place: one allocation less for each, and references to them stay good.
  std::pmr::map<std::string, DBField> fields_;
  int64_t created_ = 0;
  int64_t modified_ = 0;
  bool deleted_ = false;
  bool changedByUser_ = false;
  bool changedBySystem_ = false;
  // What the last load or write showed about the database; the write itself still checks.
  enum class Stored : uint8_t { kUnknown, kYes, kNo };
  Stored stored_ = Stored::kUnknown;
  bool unread_ = false;
  bool createdGiven_ = false;
  bool modifiedGiven_ = false;
  // Librarian::getValueType of fields of this row's table, the table's kinds found once.
  class KindLookup {
   public:
    KindLookup(TMInternal::Librarian* lib, const std::string& table);
    int32_t operator()(const std::string& field);

   private:
    TMInternal::Librarian* lib_;
    const std::string& table_;
    const std::unordered_map<std::string, int32_t>* known_;
  };
  // A field holding a text read or received, of the kind the field definitions know.
  void setReadField(const std::string& name, const std::string& value, TMInternal::Librarian* lib);
  void setReadField(const std::string& name, const std::string& value, KindLookup& kinds);
  // Takes the stored row's fields and times that this row does not set itself.
  void mergeStored();
  std::string uid_;
};

class DBTable {
 public:
  DBTable(const std::string& tableName, TMInternal::Librarian* librarian)
      : librarian_(librarian), tableName_(tableName) {}
  DBTable(const DBTable&) = delete;
  DBTable& operator=(const DBTable&) = delete;

  // The table without name or Librarian that hands out the shared empty row.
  static DBTable& sharedEmpty();

  DBRow& getRow(const std::string& uid);
  // The row's map (as DBRow::toMap gives it) into out: from the cache when the row is cached,
  // otherwise straight from the database without caching it.
  void readRowMap(const std::string& uid, ColumnMap& out);
  // The attributes of the row's node: readRowMap's map without the row id ("id"), the object's
  // own id field (tm_id_field) named "id" instead. A row not cached is read straight into out.
  void readNodeAttributes(const std::string& uid, DataNode::AttributeMap& out);
  // The same, but a row that is not stored stays in the cache until the next commit.
  DBRow& getRowToWrite(const std::string& uid);
  // Rows about to be written: one look-up tells which of them are not stored, so writing them
  // reads nothing first. (A row stored after all by the time of the commit is still updated.)
  ReturnCode expectRows(const std::vector<std::string>& uids);
  // A row whose uid was made just now, so it cannot be stored.
  void expectNewRow(const std::string& uid) { knownAbsent_.insert(uid); }
  // Whether the table held no rows when this cache first wrote to it (or none but those of
  // expectOnlyStored).
  bool knownEmptyBefore() const { return emptyChecked_ && knownEmpty_; }
  // The table held no rows but these, written by an earlier cache of the same batch: other
  // uids are written without being read first. The set must outlive this table.
  void expectOnlyStored(const std::unordered_set<std::string>* uids) {
    emptyChecked_ = true;
    knownEmpty_ = true;
    storedBefore_ = uids;
  }
  bool hasRow(const std::string& uid);
  bool isCached(const std::string& uid) const { return rows_.count(uid) != 0; }
  ReturnCode dropRow(const std::string& uid);
  void findRows(const std::map<std::string, std::string>& criteria,
                std::vector<std::string>& uids) const;
  void loadRows(const std::map<std::string, ColumnMap>& rows);
  void touch();
  void setModifiedAll(int64_t seconds);
  bool hasColumn(const std::string& name) const { return columns_.count(name) != 0; }
  ReturnCode ensureTable();
  ReturnCode addColumn(const std::string& name, int type);
  // Stops at the first row that cannot be written and returns its code.
  ReturnCode commitAll(bool touch);

  const std::string& name() const { return tableName_; }
  TMInternal::Librarian* librarian() const { return librarian_; }
  // Where the table's rows keep their fields.
  std::pmr::memory_resource* rowMemory() { return &rowMemory_; }
  // Gives a row made by makeRow back to its table's memory.
  struct RowDelete {
    void operator()(DBRow* row) const;
  };
  using RowPtr = std::unique_ptr<DBRow, RowDelete>;
  int64_t lastChange() const { return lastChange_; }
  const std::map<std::string, std::string>& columns() const { return columns_; }
  size_t cachedRowCount() const { return rows_.size(); }
  template <typename Fn>
  void forEachRow(Fn fn) {
    for (auto& entry : rows_) fn(*entry.second);
  }

 private:
  // Inserts rows known not to be stored, those of one column list by one statement; a row stored
  // after all (by another cache of the table) is updated instead.
  ReturnCode insertFresh(const std::vector<DBRow*>& fresh, bool touch);
  // A row of this table in the table's own memory.
  RowPtr makeRow();

  TMInternal::Librarian* librarian_ = nullptr;
  std::string tableName_;
  // The nodes of the rows and of their fields, many small ones made and dropped together: taken
  // from blocks of their own rather than one by one from the heap. Goes after the rows do.
  std::pmr::unsynchronized_pool_resource rowMemory_;
  std::pmr::map<std::string, RowPtr> rows_{&rowMemory_};
  int64_t lastChange_ = 0;
  // Whether the table held no rows when this cache first wrote to it.
  bool emptyChecked_ = false;
  bool knownEmpty_ = false;
  // Uids not cached that the database did not hold when they were asked for.
  std::unordered_set<std::string> knownAbsent_;
  // The only rows a table known empty holds (expectOnlyStored).
  const std::unordered_set<std::string>* storedBefore_ = nullptr;
  // Column names a read of the table kept, in their order: each was checked once, so a row of
  // the same columns is not checked name by name again.
  std::vector<std::string> keptNames_;
  // The same for readNodeAttributes: each column name of the last row read, in name order, with
  // what the node makes of it (a NodeColumn of DBRow.cpp).
  std::vector<std::pair<std::string, uint8_t>> nodeColumns_;
  std::map<std::string, std::string> columns_;
};

// One field of one stored object, by table name, uid and field name.
class DBFieldRef {
 public:
  DBFieldRef() = default;
  DBFieldRef(std::string tableName, std::string uid, std::string fieldName)
      : fieldName_(std::move(fieldName)), tableName_(std::move(tableName)), uid_(std::move(uid)) {}

  std::string getString() const;
  std::string& asString(std::string& out) const;
  int32_t getInt() const;
  int32_t getIntText() const;
  int64_t getInt64() const;
  int64_t getTime() const;
  double getDouble() const;
  bool getBool() const;
  bool equals(const std::string& text) const { return getString() == text; }
  int32_t getValueType() const;

  DBFieldRef& setInt(int32_t v);
  DBFieldRef& setIntText(int32_t v);
  DBFieldRef& setInt64(int64_t v);
  DBFieldRef& setInt64Text(int64_t v);
  DBFieldRef& setTime(int64_t seconds);
  DBFieldRef& setDouble(double v);
  DBFieldRef& setFloat(float v);
  DBFieldRef& setBool(bool v);
  DBFieldRef& setString(const std::string& v);
  DBFieldRef& setCString(const char* v);

  const std::string& fieldName() const { return fieldName_; }
  const std::string& tableName() const { return tableName_; }
  const std::string& uid() const { return uid_; }

 private:
  template <typename Apply>
  DBFieldRef& change(Apply apply);
  template <typename Read>
  auto read(Read readField) const;

  std::string fieldName_;
  std::string tableName_;
  std::string uid_;
};

inline bool operator==(const std::string& text, const DBFieldRef& ref) { return ref.equals(text); }
