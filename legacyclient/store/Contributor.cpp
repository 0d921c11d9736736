/*
 * Turns contributors and tags into database rows and back, and builds the queries that list them.
 * For writing, a model fills a column map through toMap, and the ActiveRecord and DataStore code
 * makes the statement from it. A contributor is looked up by content before it is inserted, while
 * a tag is inserted without a search. The queries assemble their own SQL and hold the global lock
 * until their rows are read.
 */
#include "legacyclient/store/Contributor.h"

#include "legacyclient/services/TextHelpers.h"

namespace TMClient_1_0 {

Contributor::Contributor(std::string first, std::string middle, std::string last, std::string job,
                         int64_t id)
    : first_(std::move(first)),
      middle_(std::move(middle)),
      last_(std::move(last)),
      job_(std::move(job)) {
  // id_ belongs to ActiveRecord, so it can't stand in the initialiser list and is set here, over
  // the 0 the base starts with.
  id_ = id;
}

void Contributor::toMap(ColumnMap& map) const {
  ActiveRecord::toMap(map);
  map["firstname"] = first_;
  map["lastname"] = last_;
  map["middlename"] = middle_;
  map["job"] = job_;
}

ReturnCode Contributor::insert() {
  ColumnMap map, row;
  toMap(map);
  // The lookup strips created and modified from map, so two contributors match on names and job
  // alone, whatever their times. The same stripped map is what gets inserted when nothing matches.
  const int64_t id = ActiveRecord::findOrInsert(kTableContributor, row, map);
  if (id == 0) return 1008;
  id_ = id;
  return 1000;
}

// Skips the separator after an empty part, and after a first name that already ends in a space:
// "Mark", "" and "Twain" give "Mark Twain", and so does "Mark " with its own space.
std::string Contributor::displayName() const {
  std::string name = first_;
  if (!first_.empty() && name.back() != ' ') name += ' ';
  name += middle_;
  if (!middle_.empty()) name += ' ';
  name += last_;
  return name.empty() ? "Anonymous" : name;
}

std::string Contributor::sortName() const {
  std::string name = last_;
  if (!last_.empty()) name += ", ";
  name += first_;
  if (!first_.empty()) name += ' ';
  name += middle_;
  return name.empty() ? "Anonymous" : name;
}

namespace {
// Ends in "where" or "and", so the caller can append its conditions directly. Only statuses 1 and
// 3 join the product states; other values leave the query unfiltered. The alias must be the one
// the caller gave tm_client_products.
std::string LockerJoin(int lockerStatus, const char* alias) {
  if (lockerStatus != 1 && lockerStatus != 3) return " where ";
  return std::string(" inner join tm_client_product_states on ") + alias +
         ".locker_item_ean = tm_client_product_states.product_ean  where tm_client_product_states.locker_status = " +
         std::to_string(lockerStatus) + " and ";
}
}  // namespace

std::vector<std::unique_ptr<Contributor>> Contributor::findLibraryContributors(int lockerStatus,
                                                                               int sortCode) {
  ScopedLock lock;
  std::string sql =
      "select distinct c.firstname, c.middlename, c.lastname, c.job, c.rowid from tm_client_products p, "
      "tm_client_product_contributor pc, tm_client_contributor c " +
      LockerJoin(lockerStatus, "p") + " p.rowid = pc.product_id and pc.contributor_id = c.rowid";
  switch (sortCode) {
    case 9: sql += " order by c.firstname asc"; break;
    case 10: sql += " order by c.firstname desc"; break;
    case 11: sql += " order by p.contributor_sort asc"; break;
    case 12: sql += " order by p.contributor_sort desc"; break;
    // Other codes add no order clause, so the row order is then left to SQLite.
    default: break;
  }
  std::vector<std::unique_ptr<Contributor>> out;
  std::unique_ptr<SqliteStatement> stmt;
  if (SqliteDatabase::getInstance().prepare(sql, stmt) != 1000) return out;
  while (stmt->step()) {
    // The reads name no column and follow the order of the select list. Separate declarators run
    // left to right; as arguments of one call their order would be unspecified and the names could
    // be swapped.
    std::string first = stmt->getText(), middle = stmt->getText(), last = stmt->getText(),
                job = stmt->getText();
    const int64_t id = stmt->getInt64();
    out.push_back(std::make_unique<Contributor>(first, middle, last, job, id));
  }
  return out;
}

// Counts a contributor once however many products share it. A failed query also gives 0, so 0
// alone does not prove an empty library.
int64_t Contributor::countLibraryContributors(int lockerStatus) {
  ScopedLock lock;
  const std::string sql = "select count(distinct(contributor_id)) from tm_client_products a, "
                          "tm_client_product_contributor b " +
                          LockerJoin(lockerStatus, "a") + " a.rowid = b.product_id";
  std::unique_ptr<SqliteStatement> stmt;
  if (SqliteDatabase::getInstance().prepare(sql, stmt) != 1000 || !stmt->step()) return 0;
  return stmt->getInt64(0);
}

// Reads columns by name, so the query must select these three as well as the created, modified and
// id columns the base reads.
Tag::Tag(SqliteStatement& row)
    : ActiveRecord(row),
      name_(row.getText(std::string("name"))),
      objectId_(row.getText(std::string("object_id"))),
      objectTypeId_(
          static_cast<int>(StringToInt64(row.getText(std::string("object_type_id")).c_str()))) {}

void Tag::toMap(ColumnMap& map) const {
  ActiveRecord::toMap(map);
  map["name"] = name_;
  map["object_id"] = objectId_;
  map["object_type_id"] = std::to_string(objectTypeId_);
}

void Tag::fromMap(const ColumnMap& map) {
  ActiveRecord::fromMap(map);
  name_ = MapText(map, "name");
  objectId_ = MapText(map, "object_id");
  objectTypeId_ = static_cast<int>(MapInt64(map, "object_type_id"));
}

ReturnCode Tag::createTag(const std::string& objectId, int objectTypeId, const std::string& name,
                          std::unique_ptr<Tag>* out) {
  // Cleared before the argument check, so the caller holds a tag only when 1000 is returned.
  if (out) out->reset();
  if (objectId.empty() || objectTypeId == 0 || name.empty()) return 1007;
  auto tag = std::make_unique<Tag>();
  tag->objectId_ = objectId;
  tag->objectTypeId_ = objectTypeId;
  tag->name_ = name;
  const ReturnCode rc = tag->insert();
  if (rc != 1000) return rc;
  if (out) *out = std::move(tag);
  return 1000;
}

// An empty string or a zero type adds no condition, so leaving out all three returns every tag.
// With type 2 and nothing else the query ends in " where  object_type_id = '2' ".
ReturnCode Tag::findMatching(const std::string& objectId, int objectTypeId, const std::string& name,
                             int, std::vector<std::unique_ptr<Tag>>& tags) {
  ScopedLock lock;
  tags.clear();
  std::string sql = "select * from tm_client_tags";
  bool first = true;
  auto add = [&](const std::string& term) {
    sql += (first ? " where " : " and ") + term;
    first = false;
  };
  if (objectTypeId != 0) add(" object_type_id = '" + std::to_string(objectTypeId) + "' ");
  if (!objectId.empty()) add(" object_id = '" + EscapeSqlQuotes(objectId) + "' ");
  if (!name.empty()) add(" name = '" + EscapeSqlQuotes(name) + "' ");
  std::unique_ptr<SqliteStatement> stmt;
  const ReturnCode rc = SqliteDatabase::getInstance().prepare(sql, stmt);
  if (rc != 1000) return rc;
  while (stmt->step()) tags.push_back(std::make_unique<Tag>(*stmt));
  return 1000;
}

}  // namespace TMClient_1_0
