// Reads over stored objects and the link table.
#include <algorithm>
#include <functional>

#include "foundation/Log.h"
#include "store/Librarian.h"

namespace TMInternal {

namespace {
// Answers questions about stored objects by reading their tables and the link table. Query results
// arrive as one flat list of texts, which each method cuts into rows by its number of columns. The
// link reads share one rule for repeated children, and the walks up and down the graph are built
// on selectChildLinks and findCommonParents, with a set of visited objects to end cycles. The
// searches and counts run SQL made from criteria, and getModifiedSince hands the rows it finds to
// getNode to get whole trees.
#define LIB_LOG(level, ...) \
  ::TMUtil::Log("Librarian", (level), "Librarian", __LINE__, TM_FUNCTION_NAME, __VA_ARGS__)
}  // namespace

// Returns the values row after row in one list: with two columns and three rows there are six
// texts, and the third row starts at index 4. One unusable column name gives an empty result
// without any read.
std::vector<std::string> Librarian::selectRows(const std::string& table,
                                               const std::vector<std::string>& columns) {
  std::vector<std::string> out;
  if (table.empty() || columns.empty() || !IsValidSqlIdentifier(table)) return out;
  std::string names;
  for (const std::string& column : columns) {
    if (!IsValidSqlIdentifier(column)) return out;
    // Names cannot be bound as parameters, so they are checked and quoted before they join the
    // statement.
    names += (names.empty() ? "" : ", ") + QuoteSqlIdentifier(column);
  }
  DataStoreLock lock;
  lock->read("SELECT " + names + " FROM " + QuoteSqlIdentifier(table), out);
  return out;
}

// An empty field name means children under every field, including links stored without one; a
// given name leaves those out, since NULL equals nothing in SQL.
ChildMap Librarian::selectChildLinks(const std::string& pName, const std::string& pId,
                                     const std::string& pFieldname) {
  std::string sql = "SELECT c_id, c_name FROM tm_internal_link_table WHERE p_name=? AND p_id=?";
  ValueList values{pName, pId};
  if (!pFieldname.empty()) {
    sql += " AND p_fieldname=?";
    values.push_back(pFieldname);
  }
  sql += " ORDER BY id";
  std::vector<std::string> flat;
  DataStoreLock lock;
  lock->read(sql, values, flat);
  // A child linked twice keeps the place of its first link and the table of its last.
  ChildMap children;
  for (size_t i = 0; i + 1 < flat.size(); i += 2) {
    // Links (5, A), (6, B), (5, C) give (5, C), (6, B).
    auto known = std::find_if(children.begin(), children.end(),
                              [&](const auto& c) { return c.first == flat[i]; });
    if (known == children.end()) {
      children.emplace_back(flat[i], flat[i + 1]);
    } else {
      known->second = flat[i + 1];
    }
  }
  return children;
}

// The rows must come in link-id order, since first and last are judged by position. The stride is
// the number of columns per row, of which the first three must be child id, child table and field
// name. For rows (5, A, f1), (6, B, f2), (5, C, f3), (5, A, f4) the result is (5, A, f1), (6, B,
// f2).
std::vector<Librarian::ChildLink> Librarian::childLinksOf(const std::vector<std::string>& flat,
                                                          size_t stride,
                                                          const std::vector<size_t>& rows) {
  // As in selectChildLinks a child id names one child (its last link's table); its field is the
  // first link's between the two. A node has few children, so a short list does.
  std::vector<ChildLink> links;
  links.reserve(rows.size());
  // The first row of each child id and table: only its field is kept.
  std::vector<size_t> firstRows;
  firstRows.reserve(rows.size());
  for (size_t at : rows) {
    const std::string& childId = flat[at * stride];
    const std::string& childName = flat[at * stride + 1];
    auto same = [&](const ChildLink& l) { return l.childId == childId; };
    auto known = std::find_if(links.begin(), links.end(), same);
    if (known == links.end()) {
      links.push_back({childId, childName, {}});
    } else {
      known->childName = childName;
    }
    auto sameLink = [&](size_t first) {
      return flat[first * stride] == childId && flat[first * stride + 1] == childName;
    };
    if (std::find_if(firstRows.begin(), firstRows.end(), sameLink) == firstRows.end())
      firstRows.push_back(at);
  }
  // A second pass, because a child's final table is known only after all rows have been seen; the
  // field must belong to the link with that table.
  for (ChildLink& link : links) {
    for (size_t first : firstRows) {
      if (flat[first * stride] == link.childId && flat[first * stride + 1] == link.childName) {
        link.fieldName = flat[first * stride + 2];
        break;
      }
    }
  }
  return links;
}

std::vector<Librarian::ChildLink> Librarian::selectChildLinksWithField(const std::string& pName,
                                                                       const std::string& pId) {
  std::vector<std::string> flat;
  DataStoreLock lock;
  lock->read(
      "SELECT c_id, c_name, p_fieldname FROM tm_internal_link_table WHERE p_name=? AND p_id=? ORDER BY id",
      {pName, pId}, flat);
  // The query has put the rows in order already, so the positions simply count up.
  std::vector<size_t> rows(flat.size() / 3);
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = i;
  return childLinksOf(flat, 3, rows);
}

// Collects the uids of one table's objects at any depth, not just direct children. The walk goes
// through objects of other tables too, since a match may lie below them. The starting object is
// marked as seen and so is never in the result.
std::vector<std::string> Librarian::getChildren(const std::string& pName, const std::string& pId,
                                                const std::string& table) {
  std::vector<std::string> out;
  std::set<std::pair<std::string, std::string>> seen{{pName, pId}};
  // Depth first, in child-map order; each object is visited once, so cycles end.
  std::function<void(const std::string&, const std::string&)> walk = [&](const std::string& name,
                                                                         const std::string& id) {
    for (const auto& [cId, cName] : selectChildLinks(name, id)) {
      if (!seen.insert({cName, cId}).second) continue;
      if (cName == table) out.push_back(cId);
      walk(cName, cId);
    }
  };
  walk(pName, pId);
  return out;
}

// Climbs depth first, listing each parent before its own parents. Pairs here are uid first, table
// second, the order findCommonParents takes and returns.
IdNameList Librarian::getAncestors(const std::string& table, const std::string& uid) {
  IdNameList out;
  std::set<std::pair<std::string, std::string>> seen{{uid, table}};
  std::function<void(const std::string&, const std::string&)> walk = [&](const std::string& name,
                                                                         const std::string& id) {
    // With a single child, the common parents are simply all of its parents.
    for (const auto& parent : findCommonParents({{id, name}})) {
      if (!seen.insert(parent).second) continue;
      out.push_back(parent);
      walk(parent.second, parent.first);
    }
  };
  walk(table, uid);
  return out;
}

// Finds the objects linked to every given child by counting, per parent, how many of the children
// it holds. With children X, Y and X again there are two distinct ones; a parent of X alone counts
// 1 and is dropped, a parent of both counts 2 and stays. No children give no parents.
IdNameList Librarian::findCommonParents(const IdNameList& children) {
  IdNameList out;
  std::set<std::pair<std::string, std::string>> distinct(children.begin(), children.end());
  if (distinct.empty()) return out;
  // Counting distinct pairs keeps a link stored twice from counting as two children. The separator
  // character keeps table "ab" with id "c" apart from table "a" with id "bc".
  std::string sql =
      "SELECT p_name, p_id, count(DISTINCT c_name || char(31) || c_id) AS c FROM tm_internal_link_table WHERE ";
  ValueList values;
  bool first = true;
  for (const auto& [uid, table] : distinct) {
    sql += first ? "(c_id=? AND c_name=?)" : " OR (c_id=? AND c_name=?)";
    first = false;
    values.push_back(uid);
    values.push_back(table);
  }
  sql += " GROUP BY p_id, p_name HAVING c=" + std::to_string(distinct.size()) +
         " ORDER BY p_id, p_name";
  std::vector<std::string> flat;
  DataStoreLock lock;
  lock->read(sql, values, flat);
  // The columns are parent table, parent id and count; the pair is turned round to put the id
  // first.
  for (size_t i = 0; i + 3 <= flat.size(); i += 3) out.emplace_back(flat[i + 1], flat[i]);
  return out;
}

// The first by parent id, then by table name; a pair of empty texts if there is none.
std::pair<std::string, std::string> Librarian::findFirstCommonParent(const IdNameList& children) {
  IdNameList parents = findCommonParents(children);
  return parents.empty() ? std::pair<std::string, std::string>() : parents.front();
}

// Turns each table's conditions into uids, then keeps the common parents that belong to
// parentTable. An empty match gives an empty list.
std::vector<std::string> Librarian::findCommonParentUids(const std::string& parentTable,
                                                         const FieldMatchMap& match) {
  IdNameList children;
  for (const auto& [table, conditions] : match) {
    std::vector<std::string> uids;
    selectWhere({"tm_uid"}, table, conditions, uids);
    for (const std::string& uid : uids) children.emplace_back(uid, table);
  }
  std::vector<std::string> out;
  if (children.size() != match.size()) return out;
  for (const auto& [pId, pName] : findCommonParents(children)) {
    if (pName == parentTable) out.push_back(pId);
  }
  return out;
}

std::string Librarian::findCommonParentUid(const std::string& parentTable,
                                           const FieldMatchMap& match) {
  std::vector<std::string> uids = findCommonParentUids(parentTable, match);
  return uids.empty() ? "" : uids.front();
}

TableUidList Librarian::search(const TMClient::SearchCriteria& criteria,
                               const TMClient::SortCriteria& sort) {
  // Taken before the store's lock, the order getNode also follows; the other way round could
  // deadlock.
  LibrarianLock lock(LibrarianLock::Mode::Locked);
  TableUidList result{criteria.table(), {}};
  std::string sql = criteria.GetSql(sort);
  if (sql.empty()) return result;
  DataStoreLock store;
  ReturnCode rc = store->read(sql, result.uids);
  if (rc.IsError()) {
    LIB_LOG(TMUtil::kLogError,
            "[Librarian::search]  error attempting to execute DataStore::read(), err: %s",
            rc.Describe().c_str());
    LIB_LOG(TMUtil::kLogError, "[Librarian::search]  ...sql: [%s]", sql.c_str());
    // Rows read before the failure are dropped, so an error looks like a search without hits, with
    // the table name still set.
    result.uids.clear();
  }
  return result;
}

// Wraps the criteria's own statement as a subquery, so the count follows the same conditions as
// search. An empty statement and a failed read both give 0.
int32_t Librarian::count(const TMClient::SearchCriteria& criteria) {
  std::string sql = criteria.GetSql(TMClient::SortCriteria());
  if (sql.empty()) return 0;
  // A closing semicolon inside the parentheses would be a syntax error.
  if (!sql.empty() && sql.back() == ';') sql.pop_back();
  std::vector<std::string> out;
  DataStoreLock lock;
  if (lock->read("SELECT count(*) FROM (" + sql + ")", out).IsError() || out.empty()) return 0;
  return static_cast<int32_t>(StringToInt64(out.front()));
}

// Tells whether any row changed after the given time, and appends the trees to out if one is
// passed; what out already holds is kept. The comparison is strict, so a row modified exactly at
// that time is not included. Temporary rows never count.
bool Librarian::getModifiedSince(const std::string& table, uint64_t since,
                                 std::vector<std::unique_ptr<DataNode>>* out,
                                 bool includeSideloaded, bool onlySynced) {
  if (!IsValidSqlIdentifier(table)) return false;
  std::string sql = "SELECT * FROM " + QuoteSqlIdentifier(table) +
                    " WHERE tm_modified > CAST(? AS INTEGER) AND (tm_temp IS NULL OR tm_temp = 0)";
  if (!includeSideloaded) sql += " AND (tm_sideloaded IS NULL OR tm_sideloaded = 0)";
  // With onlySynced a row needs a guid and must not be deleted. Otherwise either is enough, so a
  // deleted row with a guid is still reported, while one deleted without a guid is not.
  sql += onlySynced ? " AND (tm_deleted <> 1 AND guid IS NOT NULL)"
                    : " AND (guid IS NOT NULL OR tm_deleted <> 1)";
  std::map<std::string, ColumnMap> rows;
  {
    // The store's lock ends with this block, before getNode takes the librarian's lock and then
    // the store's.
    DataStoreLock lock;
    // Cast so the bound text compares as the number it is.
    lock->readAllEx(sql, {std::to_string(since)}, rows, "tm_uid");
  }
  if (out) {
    for (const auto& entry : rows) out->push_back(getNode(table, entry.first));
  }
  return !rows.empty();
}

// Appends one line per table, such as "ProductV2: 12". Tables with "tm_" anywhere in their name
// are passed over, and a repeated name is counted once. A count that cannot be read leaves the
// part after the colon blank.
ReturnCode Librarian::describeRowCounts(std::string& out) {
  std::vector<std::string> names;
  DataStoreLock lock;
  lock->getTableNames(names);
  std::set<std::string> done;
  for (const std::string& name : names) {
    if (name.find("tm_") != std::string::npos || !IsValidSqlIdentifier(name) ||
        !done.insert(name).second)
      continue;
    std::vector<std::string> count;
    lock->read("SELECT count(*) FROM " + QuoteSqlIdentifier(name), count);
    out += name + ": " + (count.empty() ? "" : count.front()) + "\n";
  }
  return ReturnCode(kReturnCode_OK);
}

}  // namespace TMInternal
