/*
 * Caches database rows as text fields and writes the changed ones back. A DBTable keeps DBRows by
 * uid, a DBRow keeps DBFields by name, and a DBFieldRef holds only names and looks its field up
 * under the Librarian's lock at each access. Setting a field marks its row as changed; a commit
 * then adds missing columns and updates or inserts the row, while commitAll gathers new rows into
 * bulk inserts. A look-up that cannot succeed gives a shared empty object instead of null. Rows
 * live in their table's memory and point back to it, so they must not outlive it.
 */
#include "store/DBRow.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <iterator>
#include <new>
#include <sstream>

#include "store/Librarian.h"
#include "store/SqlBuilder.h"
#include "store/StoreClock.h"

namespace {

// The columns that ensureTable writes into its CREATE statement itself. appendColumnDefs leaves
// them out, or the statement would name a column twice.
bool IsFixedColumn(const std::string& name) {
  static const std::set<std::string> kFixed = {"id",      "tm_created",    "tm_modified", "tm_uid",
                                               "tm_temp", "tm_sideloaded", "tm_deleted"};
  return kFixed.count(name) != 0;
}

// to_chars without a precision gives the shortest text that reads back as the same value. The type
// matters: the float 0.1f gives "0.1", but widened to double first it would give
// 0.10000000149011612.
template <typename T>
std::string ShortestText(T value) {
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

// Adds the zeros as text, so there is no multiplication that could overflow: 12 gives "12000".
// Zero gives "0000", which reads back as 0.
std::string MillisecondsText(int64_t seconds) { return std::to_string(seconds) + "000"; }

int64_t LeadingInteger(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }

// The part below a second is cut off: "12999" gives 12.
int64_t MillisecondsTextToSeconds(const std::string& text) {
  if (text.empty()) return 0;
  return LeadingInteger(text) / 1000;
}

bool EqualsIgnoringCase(const std::string& a, const char* b) {
  size_t i = 0;
  for (; i < a.size() && b[i]; ++i) {
    // tolower is undefined for negative values other than EOF, and a plain char above 127 may be
    // negative, hence the casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  // Both texts must have ended, or "y" would equal "yes".
  return i == a.size() && !b[i];
}

// Unlike strtol, this gives 0 for a number that does not fit the type. Digits followed by other
// text still count: "12abc" gives 12.
template <typename T>
T StreamRead(const std::string& text) {
  if (text.empty()) return 0;
  std::istringstream in(text);
  T value = 0;
  if (!(in >> value)) return 0;
  return value;
}

}  // namespace

int64_t StringToInt64(const std::string& text) { return StreamRead<int64_t>(text); }

// ---------------------------------------------------------------------------------------------

DBField::DBField(const std::string& value, DBRow* row) : row_(nullptr) {
  // row_ is still null here, so the first value does not mark the row as changed; the row is
  // attached afterwards.
  setString(value, false);
  row_ = row;
}

// The answer for a field that cannot be had. Many callers may hold this one object, so store
// refuses to write to it; otherwise one caller's value would show up at another.
DBField& DBField::sharedEmpty() {
  static DBField field;
  return field;
}

// The setters end here. The column type follows the last change, but the value kind is fixed by
// the first setter that changes the text of a field without one.
void DBField::store(const std::string& text, int type, int32_t kind, bool user) {
  if (this == &sharedEmpty()) return;
  // An equal text changes nothing at all, not even the type: setInt(5) on a text field holding "5"
  // leaves it a text field and its row clean.
  if (text == value_) return;
  value_ = text;
  type_ = type;
  if (kind_ == kValueNone) kind_ = kind;
  if (row_) row_->fieldChanged(*this, user);
}

void DBField::setInt(int32_t v, bool user) {
  store(std::to_string(v), kColumnInteger, kValueInt, user);
}
void DBField::setBool(bool v, bool user) { store(v ? "1" : "0", kColumnInteger, kValueBool, user); }
void DBField::setDouble(double v, bool user) {
  store(ShortestText(v), kColumnFloat, kValueDouble, user);
}
void DBField::setString(const std::string& v, bool user) {
  store(v, kColumnText, kValueText, user);
}
// Has the same column type and kind as setTime but does not scale: setInt64(12) stores "12" and
// setTime(12) stores "12000". getTime divides by 1000, so a time passed here must be in
// milliseconds.
void DBField::setInt64(int64_t v, bool user) {
  store(std::to_string(v), kColumnDate, kValueInt64, user);
}
void DBField::setTime(int64_t s, bool user) {
  store(MillisecondsText(s), kColumnDate, kValueInt64, user);
}
void DBField::setIntText(int32_t v, bool user) {
  store(std::to_string(v), kColumnText, kValueInt, user);
}
void DBField::setInt64Text(int64_t v, bool user) {
  store(std::to_string(v), kColumnText, kValueInt64Text, user);
}
// Formats the value as a float before any widening, which keeps the text short; the column is a
// float column despite the method's name.
void DBField::setFloatText(float v, bool user) {
  store(ShortestText(v), kColumnFloat, kValueFloat, user);
}

// Text that does not start with a number gives 0. A number beyond 32 bits is cast down here,
// whereas getIntText gives 0 for it.
int32_t DBField::getInt() const {
  return static_cast<int32_t>(std::strtol(value_.c_str(), nullptr, 10));
}

// Anything outside this list is false, including "2" and "on".
bool DBField::getBool() const {
  return value_ == "1" || EqualsIgnoringCase(value_, "true") || EqualsIgnoringCase(value_, "y") ||
         EqualsIgnoringCase(value_, "yes");
}

float DBField::getFloat() const { return static_cast<float>(std::strtod(value_.c_str(), nullptr)); }
double DBField::getDouble() const { return std::strtod(value_.c_str(), nullptr); }
int64_t DBField::getInt64() const { return value_.empty() ? 0 : LeadingInteger(value_); }
int64_t DBField::getTime() const { return MillisecondsTextToSeconds(value_); }
int32_t DBField::getIntText() const { return StreamRead<int32_t>(value_); }
int64_t DBField::getInt64Text() const { return StreamRead<int64_t>(value_); }

// ---------------------------------------------------------------------------------------------

DBRow::DBRow(const std::string& tableName, DBTable* table)
    : table_(table),
      tableName_(tableName),
      fields_(table ? table->rowMemory() : std::pmr::new_delete_resource()) {}

// Has no table and no name, so getField on it gives the shared empty field in turn, and a chain of
// calls on a failed look-up ends without effect.
DBRow& DBRow::sharedEmpty() {
  static DBRow row("", nullptr);
  return row;
}

TMInternal::Librarian* DBRow::librarian() const { return table_ ? table_->librarian() : nullptr; }

// Adds the field if the row does not have it, so even a read leaves an empty field behind, for
// which the next commit adds a column. References stay good when other fields are added, because
// the map does not move its nodes.
DBField& DBRow::getField(const std::string& name) {
  if (!table_ || tableName_.empty() || !IsValidSqlIdentifier(name)) return DBField::sharedEmpty();
  auto it = fields_.find(name);
  if (it != fields_.end()) return it->second;
  return fields_
      .emplace(std::piecewise_construct, std::forward_as_tuple(name), std::forward_as_tuple(this))
      .first->second;
}

// Keeps changes by the user apart from those by the system, because commit renews the modified
// time only for the former.
void DBRow::fieldChanged(DBField&, bool user) {
  if (user) {
    changedByUser_ = true;
  } else {
    changedBySystem_ = true;
  }
  if (table_) table_->touch();
}

// Marks the row as changed by the user, so a commit with touch set would replace this time with
// the current one; to store it as given, commit with touch false.
void DBRow::setServerModTime(int64_t seconds) {
  modified_ = seconds;
  modifiedGiven_ = true;
  changedByUser_ = true;
}

// A field the row does not have fails the match even if the empty text is asked for. Empty
// criteria match any row.
bool DBRow::matches(const std::map<std::string, std::string>& criteria) const {
  for (const auto& [name, value] : criteria) {
    auto it = fields_.find(name);
    if (it == fields_.end() || it->second.getString() != value) return false;
  }
  return true;
}

std::set<std::string> DBRow::getUserFields() const {
  static const std::set<std::string> kSkipped = {
      "id",      "tm_created", "tm_modified",       "tm_uid",
      "tm_temp", "tm_deleted", "tm_server_modtime", "guid"};
  std::set<std::string> out;
  for (const auto& entry : fields_) {
    if (!kSkipped.count(entry.first)) out.insert(entry.first);
  }
  return out;
}

// Tells the Librarian the value kinds of this row's fields where it knows none yet. toMap does
// this on the way, but bulk inserts do not go through toMap and need it done here.
void DBRow::registerValueKinds() const {
  TMInternal::Librarian* lib = librarian();
  if (!lib) return;
  const auto* known = lib->valueTypesFor(tableName_);
  for (const auto& [name, field] : fields_) {
    // The row id is the table's own, never a field of the object.
    // A field of no kind has nothing to teach the field definitions.
    if (name == "id" || field.getValueKind() == kValueNone) continue;
    if (known) {
      auto kind = known->find(name);
      if (kind != known->end() && kind->second != kValueNone) continue;
    }
    if (lib->getValueType(tableName_, name) == kValueNone)
      lib->setValueType(tableName_, name, field.getValueKind());
    // Recording a kind may have created the table's map only now, so the pointer is fetched again.
    known = lib->valueTypesFor(tableName_);
  }
}

void DBRow::toMap(ColumnMap& map) const {
  TMInternal::Librarian* lib = librarian();
  for (const auto& [name, field] : fields_) {
    // The row id is the table's own, never a field of the object.
    // A field of no kind has nothing to teach the field definitions.
    if (lib && name != "id" && lib->getValueType(tableName_, name) == kValueNone &&
        field.getValueKind() != kValueNone) {
      lib->setValueType(tableName_, name, field.getValueKind());
    }
    map[name] = field.getString();
  }
  // Written after the fields on purpose: a row read from the database also has fields with these
  // names, and the row's own members must win over those older texts.
  map["tm_created"] = MillisecondsText(created_);
  map["tm_modified"] = MillisecondsText(modified_);
  map["tm_uid"] = uid_;
  map["tm_deleted"] = deleted_ ? "1" : "0";
}

namespace {

// The columns an insert takes from the row itself rather than from its fields (the row id is the
// table's own).
constexpr const char* kRowOwnColumns[] = {"tm_created", "tm_deleted", "tm_modified", "tm_uid"};

bool IsRowOwnColumn(const std::string& name) {
  if (name == "id") return true;
  for (const char* own : kRowOwnColumns) {
    if (name == own) return true;
  }
  return false;
}

}  // namespace

// Appends the row's values if its columns are the given ones in the same order, and otherwise
// restores values and returns false. With columns author, title and the four own ones, a row
// without an author fails at once, since its first field, title, meets author. An empty column
// list fails too, which is how the first row of a run starts its batch.
bool DBRow::appendInsertValuesFor(const std::vector<std::string>& columns,
                                  std::vector<std::string_view>& values,
                                  std::deque<std::string>& times) const {
  const size_t start = values.size();
  size_t i = 0;
  for (const auto& [name, field] : fields_) {
    if (IsRowOwnColumn(name)) continue;
    if (i >= columns.size() || columns[i] != name) {
      values.resize(start);
      return false;
    }
    // This is a view of the field's text, not a copy: the field must stay unchanged until the
    // values have been inserted.
    values.emplace_back(field.value_);
    ++i;
  }
  // The own columns stand at the end of the list in the order of kRowOwnColumns, and the values
  // appended below must keep that order.
  for (const char* own : kRowOwnColumns) {
    if (i >= columns.size() || columns[i] != own) {
      values.resize(start);
      return false;
    }
    ++i;
  }
  if (i != columns.size()) {
    values.resize(start);
    return false;
  }
  // The views point into the deque, whose elements stay where they are as more are added at its
  // end. A vector would move its strings when it grows and leave the views dangling.
  values.emplace_back(times.emplace_back(MillisecondsText(created_)));
  values.emplace_back(deleted_ ? "1" : "0");
  values.emplace_back(times.emplace_back(MillisecondsText(modified_)));
  values.emplace_back(uid_);
  return true;
}

// Sets the layout that both value appenders follow: the fields by name, then the row's own
// columns.
void DBRow::insertColumns(std::vector<std::string>& columns) const {
  columns.clear();
  for (const auto& entry : fields_) {
    if (!IsRowOwnColumn(entry.first)) columns.push_back(entry.first);
  }
  for (const char* own : kRowOwnColumns) columns.emplace_back(own);
}

// Compares nothing, so it is right only for a column list that insertColumns has just made from
// this same row.
void DBRow::appendInsertValues(std::vector<std::string_view>& values,
                               std::deque<std::string>& times) const {
  for (const auto& [name, field] : fields_) {
    if (!IsRowOwnColumn(name)) values.emplace_back(field.value_);
  }
  values.emplace_back(times.emplace_back(MillisecondsText(created_)));
  values.emplace_back(deleted_ ? "1" : "0");
  values.emplace_back(times.emplace_back(MillisecondsText(modified_)));
  values.emplace_back(uid_);
}

// For a single field; a loop over many should share one KindLookup so that the table's kinds are
// not fetched for each name.
void DBRow::setReadField(const std::string& name, const std::string& value,
                         TMInternal::Librarian* lib) {
  KindLookup kinds(lib, tableName_);
  setReadField(name, value, kinds);
}

void DBRow::setReadField(const std::string& name, const std::string& value, KindLookup& kinds) {
  if (name == "Id" || !IsValidSqlIdentifier(name)) return;
  auto it = fields_.lower_bound(name);
  if (it == fields_.end() || it->first != name) {
    it = fields_.emplace_hint(it, std::piecewise_construct, std::forward_as_tuple(name),
                              std::forward_as_tuple(this));
  }
  // The members are set directly and not through store, because a value that was read must not
  // mark the row as changed. The kind is replaced here too, where store would keep the first one.
  DBField& field = it->second;
  // As a field made anew for the text: a reference to it stays good.
  field.value_ = value;
  field.type_ = kColumnText;
  field.kind_ = kinds(name);
}

// Keeps the table's map of kinds for the length of a read, so a known field costs one search there
// instead of a call to the Librarian.
DBRow::KindLookup::KindLookup(TMInternal::Librarian* lib, const std::string& table)
    : lib_(lib), table_(table), known_(lib ? lib->valueTypesFor(table) : nullptr) {}

int32_t DBRow::KindLookup::operator()(const std::string& field) {
  if (!lib_) return kValueNone;
  if (known_) {
    auto it = known_->find(field);
    if (it != known_->end()) return it->second;
  }
  // Unknown so far: the Librarian records it, so the table's kinds may exist only now.
  const int32_t kind = lib_->getValueType(table_, field);
  known_ = lib_->valueTypesFor(table_);
  return kind;
}

// An empty map leaves the row as it is. Any other map replaces uid and deleted flag even where it
// lacks them: the uid becomes empty and the flag false. Times are taken only if present and then
// count as given, so mergeStored will not replace them.
void DBRow::fromMap(const ColumnMap& map) {
  if (map.empty()) return;
  auto uid = map.find("tm_uid");
  uid_ = uid == map.end() ? "" : uid->second;
  auto deleted = map.find("tm_deleted");
  deleted_ = deleted != map.end() && deleted->second == "1";
  KindLookup kinds(librarian(), tableName_);
  for (const auto& [name, value] : map) setReadField(name, value, kinds);
  auto modified = map.find("tm_modified");
  if (modified != map.end()) {
    modified_ = MillisecondsTextToSeconds(modified->second);
    modifiedGiven_ = true;
  }
  auto created = map.find("tm_created");
  if (created != map.end()) {
    created_ = MillisecondsTextToSeconds(created->second);
    createdGiven_ = true;
  }
}

// Like fromMap, but with a node's names turned into column names. A node with id "7" and the text
// "hello" gets tm_id_field "7" and tm_data "hello", because the column id is the table's own
// integer key.
void DBRow::fromNode(const DataNode& node, bool temporary) {
  static const DataNode::AttributeMap kNone;
  const DataNode::AttributeMap& attributes = node.attributes ? *node.attributes : kNone;
  auto uid = attributes.find("tm_uid");
  uid_ = uid == attributes.end() ? "" : uid->second;
  auto deleted = attributes.find("tm_deleted");
  deleted_ = deleted != attributes.end() && deleted->second == "1";
  KindLookup kinds(librarian(), tableName_);
  static const std::string kOwnId = "tm_id_field";
  static const std::string kData = "tm_data";
  static const std::string kTemp = "tm_temp";
  static const std::string kYes = "1";
  static const std::string kNo = "0";
  // In the order of the map: a tm_id_field of its own comes after "id" and so wins.
  for (const auto& [name, value] : attributes)
    setReadField(name == "id" ? kOwnId : name, value, kinds);
  if (node.text && !node.text->empty()) setReadField(kData, *node.text, kinds);
  // Set last, so the caller's flag overrides a tm_temp among the attributes.
  setReadField(kTemp, temporary ? kYes : kNo, kinds);
  auto modified = attributes.find("tm_modified");
  if (modified != attributes.end()) {
    modified_ = MillisecondsTextToSeconds(modified->second);
    modifiedGiven_ = true;
  }
  auto created = attributes.find("tm_created");
  if (created != attributes.end()) {
    created_ = MillisecondsTextToSeconds(created->second);
    createdGiven_ = true;
  }
}

// Fills a row that was started without reading it with what the database holds. Fields already
// present stay, since they are the newer values; stored times are taken only where none was given.
void DBRow::mergeStored() {
  unread_ = false;
  TMInternal::DataStoreLock lock;
  ColumnMap map;
  if (!lock->readRowByUid(tableName_, uid_, map).IsCode(kReturnCode_OK)) return;
  TMInternal::Librarian* lib = librarian();
  for (const auto& [name, value] : map) {
    if (name == "Id" || !IsValidSqlIdentifier(name) || fields_.count(name)) continue;
    // These four live in members of the row and not in its fields.
    if (name == "tm_uid" || name == "tm_created" || name == "tm_modified" || name == "tm_deleted")
      continue;
    setReadField(name, value, lib);
  }
  auto modified = map.find("tm_modified");
  if (!modifiedGiven_ && modified != map.end())
    modified_ = MillisecondsTextToSeconds(modified->second);
  auto created = map.find("tm_created");
  if (!createdGiven_ && created != map.end()) created_ = MillisecondsTextToSeconds(created->second);
}

// On failure the row is left as it was. On success the uid asked for replaces the one fromMap took
// from the columns.
bool DBRow::load(const std::string& uid) {
  TMInternal::DataStoreLock lock;
  ColumnMap map;
  if (!lock->readRowByUid(tableName_, uid, map).IsCode(kReturnCode_OK)) return false;
  fromMap(map);
  uid_ = uid;
  stored_ = Stored::kYes;
  return true;
}

void DBRow::appendColumnDefs(std::string& columns) const {
  for (const auto& [name, field] : fields_) {
    if (IsFixedColumn(name)) continue;
    std::string type;
    TMInternal::DataStore::getColumnTypeName(field.getType(), type);
    // Starts with a comma because the text continues the list of fixed columns in ensureTable.
    columns.append(",").append(QuoteSqlIdentifier(name)).append(" ").append(type);
  }
}

// The creation time is set whatever touch says; touch decides only about the modified time.
ReturnCode DBRow::insertRow(bool touch) {
  int64_t now = TMInternal::NowSeconds();
  created_ = now;
  if (touch) modified_ = now;
  ColumnMap map;
  toMap(map);
  TMInternal::DataStoreLock lock;
  ReturnCode rc = lock->create(tableName_, map);
  if (!rc.IsError()) stored_ = Stored::kYes;
  return rc;
}

ReturnCode DBRow::updateRow(bool touch) {
  if (touch) modified_ = TMInternal::NowSeconds();
  ColumnMap map;
  toMap(map);
  TMInternal::DataStoreLock lock;
  return lock->update(tableName_, uid_, map);
}

// Tries an update first unless the row is known to be absent, then an insert that gives way to an
// existing row, then an update again. The store's lock is held throughout while updateRow and
// mergeStored take it again, so it has to allow nesting.
ReturnCode DBRow::write(bool touch) {
  TMInternal::DataStoreLock lock;
  // Only the database can say whether the row is stored: a row that is merely cached would
  // otherwise be "updated" in place of nothing and never written. Each statement checks that
  // itself, so no look-up comes first; the likelier one runs first.
  int64_t modifiedBefore = modified_;
  if (stored_ != Stored::kNo) {
    if (touch) modified_ = TMInternal::NowSeconds();
    ColumnMap map;
    toMap(map);
    bool found = false;
    ReturnCode rc = lock->update(tableName_, uid_, map, found);
    if (rc.IsError() || found) {
      if (!rc.IsError()) stored_ = Stored::kYes;
      return rc;
    }
    // The update found no row, so the new time was stored nowhere; the later steps must start from
    // the old one.
    modified_ = modifiedBefore;
  }
  int64_t now = TMInternal::NowSeconds();
  int64_t createdBefore = created_;
  created_ = now;
  if (touch) modified_ = now;
  ColumnMap map;
  toMap(map);
  bool created = false;
  ReturnCode rc = lock->createIfAbsent(tableName_, uid_, map, created);
  if (rc.IsError()) return rc;
  if (created) {
    stored_ = Stored::kYes;
    return rc;
  }
  // Stored after all (by another cache of the same table): update it in place.
  created_ = createdBefore;
  modified_ = modifiedBefore;
  stored_ = Stored::kYes;
  // Has to come before the update: that writes the creation time as well and would replace the
  // stored one with the value of a row that was not read.
  if (unread_) mergeStored();
  return updateRow(touch);
}

void DBRow::ensureColumns() {
  if (!table_) return;
  for (const auto& [name, field] : fields_) {
    // A column that already exists but was not known yet fails here; the write shows whether
    // anything is really missing.
    if (!table_->hasColumn(name)) table_->addColumn(name, field.getType());
  }
}

// Columns are added before the test for changes, so a clean row gets its columns too. If only the
// system changed the row, touch is dropped and the modified time stays.
ReturnCode DBRow::commit(bool touch) {
  ensureColumns();
  if (!changedByUser_ && !changedBySystem_) return ReturnCode(kReturnCode_OK);
  // Only the database can say whether the row is stored: a row that is merely cached would
  // otherwise be "updated" in place of nothing and never written.
  if (!changedByUser_) touch = false;
  ReturnCode rc = write(touch);
  if (rc.IsError()) return rc;
  // Cleared only after a successful write, so a failed row is tried again by the next commit.
  changedByUser_ = false;
  changedBySystem_ = false;
  return rc;
}

// ---------------------------------------------------------------------------------------------

DBTable& DBTable::sharedEmpty() {
  static DBTable table("", nullptr);
  return table;
}

void DBTable::RowDelete::operator()(DBRow* row) const {
  // Fetched before the destructor runs, because the row that leads to its table is gone
  // afterwards.
  std::pmr::memory_resource* memory = row->table_->rowMemory();
  row->~DBRow();
  memory->deallocate(row, sizeof(DBRow), alignof(DBRow));
}

// Builds the row in the table's memory with placement new, so plain delete would be wrong for it;
// RowDelete is the counterpart. If the constructor throws, the raw memory is handed back here.
DBTable::RowPtr DBTable::makeRow() {
  void* place = rowMemory_.allocate(sizeof(DBRow), alignof(DBRow));
  try {
    return RowPtr(new (place) DBRow(tableName_, this));
  } catch (...) {
    rowMemory_.deallocate(place, sizeof(DBRow), alignof(DBRow));
    throw;
  }
}

// Gives the cached row, else the stored one, else a new empty row that stays in the cache under
// this uid.
DBRow& DBTable::getRow(const std::string& uid) {
  if (tableName_.empty() || !librarian_) return DBRow::sharedEmpty();
  auto it = rows_.find(uid);
  // An entry may hold a null row if making it threw after its place was added; such an entry is
  // filled now.
  if (it != rows_.end() && it->second) return *it->second;
  auto& row = rows_[uid];
  row = makeRow();
  librarian_->addRowCount(1);
  if (!row->load(uid)) {
    row->setUid(uid);
    row->setKnownAbsent();
    row->commit(true);
  }
  return *row;
}

// Reads a row without putting it into the cache, unless it is not stored. A cached row goes
// through getRow instead, because it may hold changes that are not in the database yet.
void DBTable::readRowMap(const std::string& uid, ColumnMap& out) {
  if (tableName_.empty() || !librarian_ || rows_.count(uid)) {
    getRow(uid).toMap(out);
    return;
  }
  out.clear();
  TMInternal::DataStoreLock lock;
  if (!lock->readRowByUid(tableName_, uid, out).IsCode(kReturnCode_OK)) {
    // Not stored: the cache keeps the empty row, as a read of it always did.
    out.clear();
    getRow(uid).toMap(out);
    return;
  }
  // What a row loaded and mapped again gives: its fields, then its times to the second, its uid
  // and its deleted flag.
  size_t kept = 0;
  for (auto it = out.begin(); it != out.end();) {
    // keptNames_ holds the names accepted for the last row, place by place. A row with the same
    // columns passes on comparisons alone; a name that differs is checked and, if valid, takes
    // over its place, so a wrong guess costs only the check.
    if (kept < keptNames_.size() && keptNames_[kept] == it->first) {
      ++kept;
      ++it;
      continue;
    }
    if (std::string_view(it->first) == "Id" || !IsValidSqlIdentifier(it->first)) {
      it = out.erase(it);
      continue;
    }
    if (kept < keptNames_.size()) {
      keptNames_[kept] = it->first;
    } else {
      keptNames_.push_back(it->first);
    }
    ++kept;
    ++it;
  }
  auto stamp = [&out](const char* column) {
    // A missing time reads as 0.
    std::string& text = out[column];
    // Cuts the time to full seconds, as a loaded row would: "1700000000123" becomes
    // "1700000000000".
    text = MillisecondsText(MillisecondsTextToSeconds(text));
  };
  stamp("tm_created");
  stamp("tm_modified");
  out["tm_uid"] = uid;
  std::string& deleted = out["tm_deleted"];
  deleted = deleted == "1" ? "1" : "0";
}

namespace {

// What a node makes of a stored column.
enum NodeColumn : uint8_t {
  kNodeSkipped,  // the row id, or no field name
  kNodeField,
  kNodeUid,
  kNodeCreated,
  kNodeDeleted,
  kNodeModified,
  kNodeOwnId,  // the object's own id field, named "id" in the node
};

// The names in either spelling of the row id are left out, so that the object's own id from
// tm_id_field can take the name "id" in the node.
NodeColumn NodeColumnOf(const std::string& name) {
  if (!IsValidSqlIdentifier(name) || name == "id" || name == "Id") return kNodeSkipped;
  if (name == "tm_uid") return kNodeUid;
  if (name == "tm_created") return kNodeCreated;
  if (name == "tm_deleted") return kNodeDeleted;
  if (name == "tm_modified") return kNodeModified;
  if (name == "tm_id_field") return kNodeOwnId;
  return kNodeField;
}

// The node's attributes of a stored row, filled column by column in the order of their names.
struct NodeAttributeFill {
  DataNode::AttributeMap& out;
  const std::string& uid;
  // The columns of the table's last row read: a row of the same columns is not told apart
  // name by name again.
  std::vector<std::pair<std::string, uint8_t>>& known;
  size_t at = 0;
  // These three remember which columns the row had, so that finish adds just the missing ones.
  bool created = false;
  bool modified = false;
  bool deleted = false;

  // The time to the second, as MillisecondsText(MillisecondsTextToSeconds(text)) gives it: a
  // missing time reads as 0.
  void stamp(const char* column, std::string_view text) {
    // Plain digits without a leading zero, short of the int64 range, need no conversion: the
    // seconds are all but their last three digits.
    bool plain = text.size() > 3 && text.size() < 19 && text[0] != '0';
    for (size_t i = 0; plain && i < text.size(); ++i) plain = text[i] >= '0' && text[i] <= '9';
    // "1700000000123" keeps its first ten digits and gets "000". A text such as "999" is too short
    // for this and goes the long way, which gives "0000".
    if (plain) {
      std::string value;
      value.reserve(text.size());
      value.append(text.substr(0, text.size() - 3)).append("000");
      out.emplace_hint(out.end(), column, std::move(value));
      return;
    }
    out.emplace_hint(out.end(), column,
                     MillisecondsText(MillisecondsTextToSeconds(std::string(text))));
  }
  void add(const std::string& name, std::string_view value) {
    if (at >= known.size()) known.emplace_back(name, NodeColumnOf(name));
    // A different name at this place is classified anew and replaces the remembered one. Skipped
    // columns hold a place too, so the positions line up from row to row.
    if (known[at].first != name) known[at] = {name, NodeColumnOf(name)};
    const uint8_t kind = known[at++].second;
    // Names come in the map's order, so each lands at its end; the uid is the one asked for.
    switch (kind) {
      case kNodeSkipped: return;
      case kNodeUid: out.emplace_hint(out.end(), name, uid); return;
      case kNodeCreated:
        created = true;
        stamp("tm_created", value);
        return;
      case kNodeDeleted:
        deleted = true;
        out.emplace_hint(out.end(), name, value == "1" ? "1" : "0");
        return;
      case kNodeModified:
        modified = true;
        stamp("tm_modified", value);
        return;
      // No hint at the end here: "id" sorts before names that are already in.
      case kNodeOwnId: out.emplace("id", value); return;
      default: out.emplace_hint(out.end(), name, value);
    }
  }
  // Called after the last column, so that a node has the times, the uid and the deleted flag even
  // if the stored row lacks such columns.
  void finish() {
    if (!created) stamp("tm_created", {});
    if (!modified) stamp("tm_modified", {});
    out.emplace("tm_uid", uid);
    if (!deleted) out.emplace("tm_deleted", "0");
  }
};

}  // namespace

// Fills the attributes straight from the database for a row that is not cached, without building a
// DBRow or a map. The result has to agree with the slower path below, so a change to toMap or to
// the column names needs a matching one in NodeAttributeFill.
void DBTable::readNodeAttributes(const std::string& uid, DataNode::AttributeMap& out) {
  if (!tableName_.empty() && librarian_ && !rows_.count(uid)) {
    out.clear();
    // Room for the columns of the last row read and the times and flags added after them.
    out.reserve(nodeColumns_.size() + 4);
    NodeAttributeFill fill{out, uid, nodeColumns_};
    TMInternal::DataStoreLock lock;
    if (lock->visitRowByUid(
                tableName_, uid,
                [](void* context, const std::string& name, std::string_view value) {
                  static_cast<NodeAttributeFill*>(context)->add(name, value);
                },
                &fill)
            .IsCode(kReturnCode_OK)) {
      fill.finish();
      return;
    }
  }
  // Cached, or not stored: the cache then keeps the empty row, as a read of it always did.
  ColumnMap map;
  getRow(uid).toMap(map);
  // The table's own id has to go first, because the rename below gives its name to the object's
  // id.
  map.erase("id");
  out = DataNode::AttributeMap(map.begin(), map.end());
  out.rename("tm_id_field", "id");
}

// Like getRow, but for a caller about to set fields: a missing row is not committed while still
// empty, and the read is saved where the row is known not to exist.
DBRow& DBTable::getRowToWrite(const std::string& uid) {
  if (tableName_.empty() || !librarian_) return DBRow::sharedEmpty();
  // One look-up finds the row or the place for it.
  auto it = rows_.lower_bound(uid);
  const bool cached = it != rows_.end() && it->first == uid;
  if (cached && it->second) return *it->second;
  // The probe runs once per table object; its answer is kept even after rows have been added.
  if (!emptyChecked_) {
    emptyChecked_ = true;
    std::vector<std::string> any;
    TMInternal::DataStoreLock lock;
    ReturnCode rc = lock->read("SELECT 1 FROM " + QuoteSqlIdentifier(tableName_) + " LIMIT 1", any);
    // An error does not count as empty, so rows are then read one by one as usual.
    knownEmpty_ = !rc.IsError() && any.empty();
  }
  if (!cached) it = rows_.emplace_hint(it, uid, nullptr);
  auto& row = it->second;
  row = makeRow();
  librarian_->addRowCount(1);
  // erase returns the number of entries removed, so it tests and uses up the note from expectRows
  // in one step. A uid in storedBefore_ is read even if the table was found empty.
  if ((knownEmpty_ && !(storedBefore_ && storedBefore_->count(uid))) || knownAbsent_.erase(uid)) {
    // Nothing to read back from a table that held no rows, or not this one.
    row->setUid(uid);
    // Marks that nothing was read: should the row turn out to be stored after all, write merges
    // the stored values in first.
    row->setUnread();
  } else if (!row->load(uid)) {
    row->setUid(uid);
    row->setKnownAbsent();
  }
  return *row;
}

// Asks for many uids in one query so that getRowToWrite need not read each absent row. For a, b
// and c with a cached and b stored, the query asks for b and c, and c is noted as absent. An OK
// says nothing about which rows exist.
ReturnCode DBTable::expectRows(const std::vector<std::string>& uids) {
  if (tableName_.empty() || !librarian_ || (emptyChecked_ && knownEmpty_ && !storedBefore_))
    return ReturnCode(kReturnCode_OK);
  std::vector<std::string_view> asked;
  for (const std::string& uid : uids) {
    if (!rows_.count(uid)) asked.emplace_back(uid);
  }
  if (asked.empty()) return ReturnCode(kReturnCode_OK);
  std::vector<std::string> stored;
  TMInternal::DataStoreLock lock;
  ReturnCode rc = lock->readWhereIn("SELECT tm_uid FROM " + QuoteSqlIdentifier(tableName_),
                                    "tm_uid", asked, stored);
  // A table not made yet holds nothing, but an error says nothing: then each row is read as before.
  if (rc.IsError() && lock->tableExists(tableName_)) return rc;
  // Holds views into stored, which must stay unchanged while the set is in use.
  std::unordered_set<std::string_view> found(stored.begin(), stored.end());
  for (std::string_view uid : asked) {
    if (!found.count(uid)) knownAbsent_.emplace(uid);
  }
  return ReturnCode(kReturnCode_OK);
}

bool DBTable::hasRow(const std::string& uid) {
  if (rows_.count(uid)) return true;
  // A row on the stack that does not enter the cache, so asking for a uid does not create it.
  DBRow probe(tableName_, this);
  return probe.load(uid);
}

// Takes the row out of the cache but not out of the database. Changes not yet committed are lost,
// and references to the row or its fields become invalid.
ReturnCode DBTable::dropRow(const std::string& uid) {
  rows_.erase(uid);
  return ReturnCode(kReturnCode_OK);
}

// Searches the cached rows only and adds to uids without clearing it.
void DBTable::findRows(const std::map<std::string, std::string>& criteria,
                       std::vector<std::string>& uids) const {
  for (const auto& [uid, row] : rows_) {
    if (row->matches(criteria)) uids.push_back(uid);
  }
}

// Replaces rows cached under the same uids, so references to the old ones become invalid. The row
// takes its own uid from tm_uid in its map, which must therefore agree with the key here.
void DBTable::loadRows(const std::map<std::string, ColumnMap>& rows) {
  for (const auto& [uid, map] : rows) {
    auto& row = rows_[uid];
    row = makeRow();
    row->fromMap(map);
    // Rows handed in are to be written; a row only read from the database stays clean.
    row->setSystemChanged(true);
  }
}

void DBTable::touch() { lastChange_ = TMInternal::NowSeconds(); }

void DBTable::setModifiedAll(int64_t seconds) {
  for (auto& entry : rows_) entry.second->setServerModTime(seconds);
}

ReturnCode DBTable::ensureTable() {
  if (!IsValidSqlIdentifier(tableName_)) {
    ReturnCode rc(kReturnCode_IllegalArgumentException, "DBRow", __LINE__);
    rc.SetInfoText("not a table name: [" + tableName_ + "]");
    return rc;
  }
  std::string columns =
      "id INTEGER PRIMARY KEY, tm_created INTEGER, tm_modified INTEGER, tm_uid TEXT, tm_temp INTEGER, "
      "tm_sideloaded INTEGER, tm_deleted INTEGER";
  // The first cached row lends its fields to the CREATE statement; columns that only other rows
  // have are added later by ensureColumns.
  if (!rows_.empty()) rows_.begin()->second->appendColumnDefs(columns);
  std::string sql = SqlBuilder()
                        .create()
                        .table()
                        .ifNotExists()
                        .operand(QuoteSqlIdentifier(tableName_))
                        .operand("(")
                        .operand(columns)
                        .operand(")")
                        .end();
  TMInternal::DataStoreLock lock;
  ReturnCode rc = lock->executeSql(sql, {});
  if (rc.IsCode(kReturnCode_OK)) {
    std::vector<std::pair<std::string, std::string>> types;
    // The statement does nothing to a table that already exists, so the real columns are read back
    // instead of being assumed from the text above.
    lock->getColumnTypes(tableName_, types);
    for (auto& [name, type] : types) columns_[name] = type;
  }
  return rc;
}

ReturnCode DBTable::addColumn(const std::string& name, int type) {
  std::string typeName;
  ReturnCode rc = TMInternal::DataStore::getColumnTypeName(type, typeName);
  if (rc.IsError()) return rc;
  if (!IsValidSqlIdentifier(tableName_) || !IsValidSqlIdentifier(name)) {
    ReturnCode bad(kReturnCode_IllegalArgumentException, "DBRow", __LINE__);
    bad.SetInfoText("not a column name: [" + name + "]");
    return bad;
  }
  TMInternal::DataStoreLock lock;
  // Without ensureTable before it, the columns are not known yet. They are read first, and a
  // column that turns out to exist needs no ALTER.
  if (columns_.empty()) {
    std::vector<std::pair<std::string, std::string>> types;
    lock->getColumnTypes(tableName_, types);
    for (auto& [column, declared] : types) columns_[column] = declared;
    if (columns_.count(name)) return ReturnCode(kReturnCode_OK);
  }
  std::string sql = SqlBuilder()
                        .alter()
                        .table()
                        .operand(QuoteSqlIdentifier(tableName_))
                        .add()
                        .operand(QuoteSqlIdentifier(name))
                        .operand(typeName)
                        .end();
  rc = lock->executeSql(sql, {});
  if (rc.IsCode(kReturnCode_OK)) columns_[name] = typeName;
  return rc;
}

// Commits rows that may be stored one by one and leaves the fresh ones to insertFresh. The first
// error ends the run; the rows after it keep their change flags for a later call.
ReturnCode DBTable::commitAll(bool touch) {
  ReturnCode rc = ensureTable();
  if (rc.IsError()) return rc;
  std::vector<DBRow*> fresh;
  for (auto& entry : rows_) {
    DBRow& row = *entry.second;
    if (row.isFresh()) {
      fresh.push_back(&row);
      continue;
    }
    rc = row.commit(touch);
    if (rc.IsError()) return rc;
  }
  if (fresh.empty()) return ReturnCode(kReturnCode_OK);
  return insertFresh(fresh, touch);
}

// Inserts new rows in batches of neighbours with equal columns. Rows with the columns A, A, B, A
// go out as three batches, since a row is compared only with the batch being filled.
ReturnCode DBTable::insertFresh(const std::vector<DBRow*>& fresh, bool touch) {
  // The look-up and the inserts see the same rows.
  TMInternal::DataStoreLock lock(true);
  const std::string quoted = QuoteSqlIdentifier(tableName_);
  std::vector<std::string> any;
  ReturnCode rc = lock->read("SELECT 1 FROM " + quoted + " LIMIT 1", any);
  if (rc.IsError()) return rc;
  // Only rows another cache stored since this one looked are found here; an empty table has none.
  std::vector<std::string> stored;
  if (!any.empty()) {
    std::vector<std::string_view> uids;
    uids.reserve(fresh.size());
    for (const DBRow* row : fresh) uids.emplace_back(row->getUid());
    rc = lock->readWhereIn("SELECT tm_uid FROM " + quoted, "tm_uid", uids, stored);
    if (rc.IsError()) return rc;
    // Sorted for the binary search that each fresh row makes below.
    std::sort(stored.begin(), stored.end());
  }
  std::vector<std::string> columns;
  std::vector<std::string_view> values;
  std::deque<std::string> times;
  std::vector<DBRow*> batch;
  auto insertBatch = [&]() {
    if (batch.empty()) return ReturnCode(kReturnCode_OK);
    ReturnCode inserted = lock->insertRows(tableName_, columns, values);
    if (inserted.IsError()) return inserted;
    // Flags are cleared per batch and only once it is in, so the rows of a failed batch still
    // count as changed. The column list is kept, so that the next row can be compared with it.
    for (DBRow* row : batch) {
      row->stored_ = DBRow::Stored::kYes;
      row->changedByUser_ = false;
      row->changedBySystem_ = false;
    }
    batch.clear();
    values.clear();
    times.clear();
    return inserted;
  };
  const int64_t now = TMInternal::NowSeconds();
  for (DBRow* row : fresh) {
    if (std::binary_search(stored.begin(), stored.end(), row->getUid())) {
      // Another cache stored this row in the meantime, so it goes through the full write, which
      // updates it and merges what was not read.
      rc = row->commit(touch);
      if (rc.IsError()) return rc;
      continue;
    }
    row->created_ = now;
    // The same rule as in commit: a change by the system alone keeps the modified time.
    if (touch && row->changedByUser_) row->modified_ = now;
    row->registerValueKinds();
    if (!row->appendInsertValuesFor(columns, values, times)) {
      // The waiting rows belong to the old column list, so they must go out before insertColumns
      // replaces it. At the first row the batch is empty and this does nothing.
      rc = insertBatch();
      if (rc.IsError()) return rc;
      // Rows of the same columns as the last need no more of them.
      row->ensureColumns();
      row->insertColumns(columns);
      row->appendInsertValues(values, times);
    }
    batch.push_back(row);
  }
  // The last batch has no differing row after it to send it off.
  return insertBatch();
}

// ---------------------------------------------------------------------------------------------

template <typename Read>
auto DBFieldRef::read(Read readField) const {
  TMInternal::LibrarianLock lock(TMInternal::LibrarianLock::Mode::Locked);
  // Goes through the cache, so reading a field may load its row, or add an empty row and field.
  DBField& field = lock->getTable(tableName_).getRow(uid_).getField(fieldName_);
  // The plain auto return type makes this a copy, so nothing refers to the field once the lock is
  // released.
  return readField(field);
}

template <typename Apply>
DBFieldRef& DBFieldRef::change(Apply apply) {
  TMInternal::LibrarianLock lock(TMInternal::LibrarianLock::Mode::Locked);
  // Names that start with "tm_" belong to the system: setting one does not count as a change by
  // the user and leaves the modified time alone.
  bool user = fieldName_.rfind("tm_", 0) != 0;
  DBField& field = lock->getTable(tableName_).getRow(uid_).getField(fieldName_);
  // Leaves before touchRow, so a name that leads to no field has no effect on the row either.
  if (&field == &DBField::sharedEmpty()) return *this;
  apply(field, user);
  // Runs even if the new value equals the old one, in which case the field itself stays unchanged.
  if (user) lock->touchRow(tableName_, uid_, TMInternal::NowSeconds());
  return *this;
}

std::string DBFieldRef::getString() const {
  return read([](DBField& f) { return f.getString(); });
}
std::string& DBFieldRef::asString(std::string& out) const {
  out = getString();
  return out;
}
int32_t DBFieldRef::getInt() const {
  return read([](DBField& f) { return f.getInt(); });
}
int32_t DBFieldRef::getIntText() const {
  return read([](DBField& f) { return f.getIntText(); });
}
int64_t DBFieldRef::getInt64() const {
  // Reads with the stream conversion, so a number too large for 64 bits gives 0 and not the
  // largest value.
  return read([](DBField& f) { return f.getInt64Text(); });
}
int64_t DBFieldRef::getTime() const {
  return read([](DBField& f) { return f.getTime(); });
}
double DBFieldRef::getDouble() const {
  return read([](DBField& f) { return f.getDouble(); });
}
bool DBFieldRef::getBool() const {
  return read([](DBField& f) { return f.getBool(); });
}

int32_t DBFieldRef::getValueType() const {
  // Asks the Librarian by name and not the field, so neither a row nor a field is created by the
  // question.
  TMInternal::LibrarianLock lock(TMInternal::LibrarianLock::Mode::Locked);
  return lock->getValueType(tableName_, fieldName_);
}

DBFieldRef& DBFieldRef::setInt(int32_t v) {
  return change([v](DBField& f, bool u) { f.setInt(v, u); });
}
DBFieldRef& DBFieldRef::setIntText(int32_t v) {
  return change([v](DBField& f, bool u) { f.setIntText(v, u); });
}
DBFieldRef& DBFieldRef::setInt64(int64_t v) {
  return change([v](DBField& f, bool u) { f.setInt64(v, u); });
}
DBFieldRef& DBFieldRef::setInt64Text(int64_t v) {
  return change([v](DBField& f, bool u) { f.setInt64Text(v, u); });
}
DBFieldRef& DBFieldRef::setTime(int64_t s) {
  return change([s](DBField& f, bool u) { f.setTime(s, u); });
}
DBFieldRef& DBFieldRef::setDouble(double v) {
  return change([v](DBField& f, bool u) { f.setDouble(v, u); });
}
DBFieldRef& DBFieldRef::setFloat(float v) {
  return change([v](DBField& f, bool u) { f.setFloatText(v, u); });
}
DBFieldRef& DBFieldRef::setBool(bool v) {
  return change([v](DBField& f, bool u) { f.setBool(v, u); });
}
DBFieldRef& DBFieldRef::setString(const std::string& v) {
  // Capturing by reference is enough, because change runs the function before it returns.
  return change([&v](DBField& f, bool u) { f.setString(v, u); });
}
DBFieldRef& DBFieldRef::setCString(const char* v) {
  // A null pointer is stored as empty text, since a std::string must not be built from null.
  std::string text = v ? v : "";
  return change([&text](DBField& f, bool u) { f.setString(text, u); });
}
