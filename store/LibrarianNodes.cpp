// Node trees into rows and links, and back; the field-definition table.
#include <algorithm>
#include <cstdlib>
#include <set>
#include <string_view>
#include <tuple>
#include <vector>

#include "foundation/Log.h"
#include "store/Librarian.h"

namespace TMInternal {

namespace {

// Turns node trees into cached rows and parent-child links, and rebuilds trees from them. Going
// in, addNode walks a tree through addRowFromNode, which fills rows in serverTableCache_ and
// queues links in pendingLinks_; addPendingLinks later writes the queued links that the link table
// does not hold yet. Coming out, getNode first collects the links below the root level by level
// and then builds the nodes from that map, while getValueTree asks for the links of one object at
// a time. The built-in field codes are loaded into valueTypes_ by registerKnownValueTypes, which
// getValueTypes then reads.
#define LIB_LOG(level, ...) \
  ::TMUtil::Log("Librarian", (level), "Librarian", __LINE__, TM_FUNCTION_NAME, __VA_ARGS__)

// One field's code, filed by registerKnownValueTypes under valueTypes_[table][field]. If two
// entries named the same table and field, the later one would win.
struct BuiltInType {
  const char* table;
  const char* field;
  int32_t code;
};

// One line per message type.
// clang-format off
constexpr BuiltInType kBuiltInTypes[] = {
    {"LibraryItemV2", "dateAdded", 4}, {"LibraryItemV2", "purchaseStatus", 2}, {"LibraryItemV2", "isSubscription", 7},
    {"LibraryItemV2", "subscriptionId", 1}, {"LibraryItemV2", "subscriptionEAN", 1}, {"LibraryItemV2", "deliveryId", 1},
    {"LibraryItemV2", "isSampleEan", 7}, {"LibraryItemV2", "productEan", 1}, {"LibraryItemV2", "tm_sideloaded", 7},
    {"LibraryItemV2", "AssetPath", 1},
    {"LibraryProductV2", "avgRating", 6}, {"LibraryProductV2", "ean", 1}, {"LibraryProductV2", "formatCode", 1},
    {"LibraryProductV2", "isbn", 1}, {"LibraryProductV2", "productCode", 1},
    {"LibraryProductV2", "productSubTypeCode", 1}, {"LibraryProductV2", "productType", 2},
    {"LibraryProductV2", "publishedDate", 4}, {"LibraryProductV2", "publisher", 1},
    {"LibraryProductV2", "ratingCount", 2}, {"LibraryProductV2", "sampleEan", 1},
    {"LibraryProductV2", "seriesTitle", 1}, {"LibraryProductV2", "shortSynopsis", 1},
    {"LibraryProductV2", "soldBy", 1}, {"LibraryProductV2", "fileSize", 2}, {"LibraryProductV2", "category", 1},
    {"LibraryProductV2", "deliveryFrequency", 1}, {"LibraryProductV2", "pageCount", 2},
    {"LibraryProductV2", "subscriptionTitle", 1}, {"LibraryProductV2", "dateOfCurrentIssue", 1},
    {"LibraryProductV2", "tm_sideloaded", 7},
    {"ContributorV1", "id", 1}, {"ContributorV1", "firstName", 1}, {"ContributorV1", "lastName", 1},
    {"ContributorV1", "middleName", 1}, {"ContributorV1", "role", 1},
    {"ExtrasInfoV1", "versionCode", 2}, {"ExtrasInfoV1", "versionName", 1},
    {"ExtrasInfoV1", "supportedDeviceVersions", 1}, {"ExtrasInfoV1", "requiresConnectivity", 7},
    {"ExtrasInfoV1", "footprint", 3},
    {"SupportContactInfoV1", "phone", 1}, {"SupportContactInfoV1", "email", 1}, {"SupportContactInfoV1", "url", 1},
    {"LibraryItemStateV2", "ean", 1}, {"LibraryItemStateV2", "deliveryId", 1}, {"LibraryItemStateV2", "lendable", 7},
    {"LibraryItemStateV2", "status", 2}, {"LibraryItemStateV2", "lendStatus", 2},
    {"LibraryItemStateV2", "isComingSoon", 7}, {"LibraryItemStateV2", "isDownloadable", 7},
    {"LibraryItemStateV2", "purchaseStatus", 2}, {"LibraryItemStateV2", "versionCode", 2},
    {"LibraryItemStateV2", "versionName", 1}, {"LibraryItemStateV2", "lastReadPositionModTime", 4},
    {"LibraryItemStateV2", "tm_archivingState", 2},
    {"LendPartyInfo", "lendId", 1}, {"LendPartyInfo", "user", 1}, {"LendPartyInfo", "message", 1},
    {"LendPartyInfo", "started", 4}, {"LendPartyInfo", "expires", 4}, {"LendPartyInfo", "type", 2},
    {"AnnotationV1", "id", 3}, {"AnnotationV1", "ean", 1}, {"AnnotationV1", "created", 4},
    {"AnnotationV1", "modified", 4}, {"AnnotationV1", "style", 1}, {"AnnotationV1", "color", 1},
    {"AnnotationV1", "tags", 1}, {"AnnotationV1", "note", 1}, {"AnnotationV1", "noteAvailable", 7},
    {"AnnotationV1", "tm_highlightedText", 1}, {"AnnotationV1", "highlightedText", 1},
    {"AnnotationV1", "highlightedTextAvailable", 7}, {"AnnotationV1", "pageNumber", 1},
    {"AnnotationPostitionV1", "startAbsOffset", 1}, {"AnnotationPostitionV1", "length", 1},
    {"AnnotationPostitionV1", "endAbsOffset", 1},
    {"LinkV1", "name", 1}, {"LinkV1", "url", 1}, {"LinkV1", "imageURL", 1}, {"LinkV1", "title", 1},
    {"LinkV1", "description", 1},
    {"BookMarkV1", "id", 3}, {"BookMarkV1", "ean", 1}, {"BookMarkV1", "created", 4}, {"BookMarkV1", "modified", 4},
    {"BookMarkV1", "startAbs", 1}, {"BookMarkV1", "startAbsRmsdk", 1}, {"BookMarkV1", "style", 1},
    {"BookMarkV1", "color", 1}, {"BookMarkV1", "snippet", 1}, {"BookMarkV1", "pageNumber", 1},
    {"ReadPositionV1", "id", 3}, {"ReadPositionV1", "ean", 1}, {"ReadPositionV1", "offsetRmsdk", 1},
    {"ReadPositionV1", "lastUpdated", 4}, {"ReadPositionV1", "chapter", 1}, {"ReadPositionV1", "pageNum", 1},
    {"ReadPositionV1", "offset", 1},
    {"ImageV1", "url", 1}, {"ImageV1", "height", 2}, {"ImageV1", "width", 2}, {"ImageV1", "altText", 1},
    {"ImageV1", "imageType", 2},
    {"ProductV2", "availableForSale", 7}, {"ProductV2", "browseMinutes", 2}, {"ProductV2", "ean", 1},
    {"ProductV2", "fileSize", 3}, {"ProductV2", "formatCode", 1}, {"ProductV2", "iOSBucketId", 2},
    {"ProductV2", "isBrowsable", 7}, {"ProductV2", "isComingSoon", 7}, {"ProductV2", "isFreeProduct", 7},
    {"ProductV2", "isLendable", 7}, {"ProductV2", "isMatureFlag", 7}, {"ProductV2", "isRecentlyReleased", 7},
    {"ProductV2", "listPrice", 5}, {"ProductV2", "loanDays", 2}, {"ProductV2", "onlinePrice", 5},
    {"ProductV2", "productCode", 1}, {"ProductV2", "productSubTypeCode", 1}, {"ProductV2", "productType", 2},
    {"ProductV2", "publishedDate", 4}, {"ProductV2", "publisher", 1}, {"ProductV2", "salesRank", 2},
    {"ProductV2", "sampleEan", 1}, {"ProductV2", "shortSynopsis", 1}, {"ProductV2", "soldBy", 1},
    {"ListSyncV1", "name", 1}, {"ListSyncV1", "description", 1}, {"ListSyncV1", "modified_time", 4},
    {"ListSyncV1", "category", 2}, {"ListSyncV1", "position", 2}, {"ListSyncV1", "parentListId", 3},
    {"ListSyncV1", "parentLuid", 1}, {"ListSyncV1", "metaData", 1},
    {"ListItemSyncV1", "ean", 1}, {"ListItemSyncV1", "listpos", 2}, {"ListItemSyncV1", "description", 1},
    {"ListItemSyncV1", "modified_time", 4}, {"ListItemSyncV1", "sideLoaded", 7},
};
// clang-format on

}  // namespace

ReturnCode Librarian::registerKnownValueTypes() {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  // The built-in codes go in first, so a stored row for the same class and field replaces the
  // built-in code, and a stored row for a new field adds to the set.
  for (const BuiltInType& entry : kBuiltInTypes) valueTypes_[entry.table][entry.field] = entry.code;
  std::map<std::string, ColumnMap> rows;
  DataStoreLock lock;
  lock->readAllEx("SELECT * FROM tm_value_types_table", {}, rows, "id");
  for (auto& [id, row] : rows) {
    // The row's class column takes the place of the table name, so stored and built-in entries
    // share one map.
    valueTypes_[row["class"]][row["field"]] = static_cast<int32_t>(StringToInt64(row["value"]));
  }
  return ReturnCode(kReturnCode_OK);
}

// Returns a copy, so the caller can keep or change it without touching valueTypes_. Asking for an
// unknown table gives an empty map and leaves an empty entry behind, because operator[] creates
// it.
std::map<std::string, int32_t> Librarian::getValueTypes(const std::string& table) {
  const auto& fields = valueTypes_[table];
  return std::map<std::string, int32_t>(fields.begin(), fields.end());
}

// The root is passed with an empty parent uid, which is what keeps a link from being queued for
// it. The mutex is held over the whole walk, so the rows and links of one tree go in together.
void Librarian::addNode(const DataNode& node, bool temporary) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  addRowFromNode(node, "", "", "", temporary);
  // Between trees, where no row of this cache is held.
  spillServerRowsIfOver();
}

// Queues the link from the parent, then recurses into the children, then writes this node's own
// row. A node without a uid or with an unusable table name is logged and dropped before its
// children are looked at, so its whole subtree is left out, as is the link to it.
void Librarian::addRowFromNode(const DataNode& node, const std::string& parentName,
                               const std::string& parentKey, const std::string& parentUid,
                               bool temporary) {
  std::string uid;
  if (node.attributes) {
    auto it = node.attributes->find("tm_uid");
    if (it != node.attributes->end()) uid = it->second;
  }
  if (uid.empty()) {
    LIB_LOG(TMUtil::kLogError, "[Librarian] [addRowFromNode]  ERROR: object has no UID!");
    return;
  }
  const std::string& name = node.name;
  // The node's name serves as the table name, so it has to pass as an SQL identifier before a
  // table is fetched for it.
  if (!IsValidSqlIdentifier(name)) {
    LIB_LOG(TMUtil::kLogError, "[Librarian] [addRowFromNode]  ERROR: not a table name: [%s]",
            name.c_str());
    return;
  }
  if (!parentUid.empty()) {
    // The field name is kept only when it says more than the child's table name. A ContributorV1
    // child under key "contributors" stores "contributors"; under key "ContributorV1" it stores an
    // empty name, and getNodeGuarded puts the table name back as the key. The link is pushed
    // before the duplicate test because pendingLinkKeys_ holds positions in pendingLinks_, and
    // hashing a position reads the link found there.
    pendingLinks_.push_back({parentName, parentUid, name, uid, parentKey != name ? parentKey : ""});
    // A link met before keeps its first field name.
    if (!pendingLinkKeys_.insert(pendingLinks_.size() - 1).second) pendingLinks_.pop_back();
  }
  if (node.children) {
    for (const auto& [key, child] : *node.children) {
      if (child) addRowFromNode(*child, name, key, uid, temporary);
    }
  }
  // The row is fetched only after the recursion, so no row reference is held while the children
  // add rows of their own.
  DBRow& row = getTableFrom(name, serverTableCache_).getRowToWrite(uid);
  row.fromNode(node, temporary);
  row.setChanged(true);
}

// Hashes the link found at a position rather than the position itself. The field name is left out,
// in step with the equality below, so two links differing only in field name count as the same
// one.
size_t Librarian::PendingLinkKey::operator()(size_t at) const {
  const PendingLink& link = (*links)[at];
  const std::hash<std::string> hash;
  size_t h = hash(link.parentId);
  // Each step mixes in the hash so far, so the same texts in other roles, such as parent and child
  // names swapped, normally give another value.
  for (const std::string* text : {&link.childId, &link.parentName, &link.childName})
    h ^= hash(*text) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

// Must compare the same four texts that the hash uses; otherwise equal links could land in
// different buckets and both stay queued.
bool Librarian::PendingLinkKey::operator()(size_t a, size_t b) const {
  const PendingLink& x = (*links)[a];
  const PendingLink& y = (*links)[b];
  // Uids first: they tell links apart soonest.
  return x.parentId == y.parentId && x.childId == y.childId && x.parentName == y.parentName &&
         x.childName == y.childName;
}

// A name that cannot be a table is not an error here: nothing is expected for it and the result is
// OK.
ReturnCode Librarian::expectServerRows(const std::string& table,
                                       const std::vector<std::string>& uids) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  if (!IsValidSqlIdentifier(table)) return ReturnCode(kReturnCode_OK);
  return getTableFrom(table, serverTableCache_).expectRows(uids);
}

void Librarian::expectNewServerRow(const std::string& table, const std::string& uid) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  if (IsValidSqlIdentifier(table)) getTableFrom(table, serverTableCache_).expectNewRow(uid);
}

// Test and insert are one statement, so nothing can slip in between them. The numbered parameters
// let each value serve both the new row and the NOT EXISTS test. The field name is not part of
// that test, so adding a stored link again under another field name changes nothing.
ReturnCode Librarian::addLink(const std::string& pName, const std::string& pId,
                              const std::string& cName, const std::string& cId,
                              const std::string& pFieldname) {
  DataStoreLock lock;
  // A link already stored is left as it is.
  if (pFieldname.empty()) {
    // The p_fieldname column is not named here, so it takes the column's default instead of an
    // empty text.
    return lock->executeSql(
        "INSERT INTO tm_internal_link_table (p_name, p_id, c_name, c_id) SELECT ?1, ?2, ?3, ?4 WHERE NOT EXISTS "
        "(SELECT 1 FROM tm_internal_link_table WHERE p_id=?2 AND p_name=?1 AND c_name=?3 AND c_id=?4)",
        {pName, pId, cName, cId});
  }
  return lock->executeSql(
      "INSERT INTO tm_internal_link_table (p_name, p_id, c_name, c_id, p_fieldname) SELECT ?1, ?2, ?3, ?4, ?5 "
      "WHERE NOT EXISTS (SELECT 1 FROM tm_internal_link_table WHERE p_id=?2 AND p_name=?1 AND c_name=?3 AND c_id=?4)",
      {pName, pId, cName, cId, pFieldname});
}

// Writes the queued links in one insert, after reading which of them are stored already. The queue
// itself is left as it was, on success as on failure, so emptying it is up to the caller.
ReturnCode Librarian::addPendingLinks() {
  if (pendingLinks_.empty()) return ReturnCode(kReturnCode_OK);
  DataStoreLock lock(true);
  // A link already stored is left as it is; only links under these parents can be.
  std::vector<std::string> any;
  // A cheap probe: with no link stored at all, the lookup by parent is skipped and every queued
  // link is inserted.
  ReturnCode rc = lock->read("SELECT 1 FROM tm_internal_link_table LIMIT 1", any);
  if (rc.IsError()) return rc;
  // The tuples are views into the texts of found, so found must stay unchanged for as long as
  // stored is used.
  std::set<std::tuple<std::string_view, std::string_view, std::string_view, std::string_view>>
      stored;
  std::vector<std::string> found;
  if (!any.empty()) {
    std::vector<std::string_view> parents;
    parents.reserve(pendingLinks_.size());
    for (const PendingLink& link : pendingLinks_) {
      // Only neighbouring repeats are dropped. A tree P with children A and B, where A has a child
      // X, queues P-A, A-X, P-B and so gives P, A, P. A repeated parent does no harm, since stored
      // is a set.
      if (parents.empty() || parents.back() != link.parentId) parents.emplace_back(link.parentId);
    }
    rc = lock->readWhereIn("SELECT p_id, p_name, c_name, c_id FROM tm_internal_link_table", "p_id",
                           parents, found);
    if (rc.IsError()) return rc;
    // Four texts make one row, in the order of the SELECT: p_id, p_name, c_name, c_id. The lookup
    // further down must build its tuple in that same order.
    for (size_t i = 0; i + 3 < found.size(); i += 4)
      stored.emplace(found[i], found[i + 1], found[i + 2], found[i + 3]);
  }
  static const std::vector<std::string> kColumns = {"p_name", "p_id", "c_name", "c_id",
                                                    "p_fieldname"};
  // Five views per link, in the order of kColumns. They point into pendingLinks_, which must not
  // change until insertRows has returned.
  std::vector<std::string_view> values;
  values.reserve(pendingLinks_.size() * kColumns.size());
  for (const PendingLink& link : pendingLinks_) {
    if (!stored.empty() &&
        stored.count({link.parentId, link.parentName, link.childName, link.childId}))
      continue;
    // Here the order is that of kColumns, name before id, unlike the tuples in stored.
    values.insert(values.end(), {link.parentName, link.parentId, link.childName, link.childId});
    // No field name is stored as NULL.
    values.push_back(link.fieldName.empty() ? std::string_view()
                                            : std::string_view(link.fieldName));
  }
  // Every queued link was stored already; rc is still the OK of the last read.
  if (values.empty()) return rc;
  return lock->insertRows(linkTableName, kColumns, values);
}

// If the same link is stored more than once, the one with the lowest id decides. No such link
// gives an empty text.
std::string Librarian::getLinkFieldName(const std::string& pName, const std::string& pId,
                                        const std::string& cName, const std::string& cId) {
  DataStoreLock lock;
  std::vector<std::string> found;
  lock->read(
      "SELECT p_fieldname FROM tm_internal_link_table WHERE p_name=? AND p_id=? AND c_name=? AND c_id=? "
      "ORDER BY id LIMIT 1",
      {pName, pId, cName, cId}, found);
  return found.empty() ? "" : found.front();
}

// Walks the link table breadth first from one object and returns the child links of each object
// reached, keyed by table and uid. An object without children still has an entry, with an empty
// list. For a chain A, B, C, D the first statement covers the links of A and B, the next read
// those of C, and a last read finds none under D.
Librarian::LinksBelow Librarian::selectLinksBelow(const std::string& table,
                                                  const std::string& uid) {
  // Columns per row, in the order both SELECTs name them: childLinksOf reads the first three, and
  // the parent's table, its id and the link's id follow at 3, 4 and 5.
  constexpr size_t kStride = 6;
  LinksBelow below;
  // The objects of the level whose links come next, by their entries (which stay put).
  std::vector<LinksBelow::iterator> level{below.try_emplace({table, uid}).first};
  DataStoreLock lock;
  // The links of the first level and of the one below it, in one statement: most trees are no
  // deeper. Rows of other parents that share an id are left out by their table below.
  std::vector<std::string> flat;
  flat.reserve(kStride * 8);
  // Made once: every tree read asks it.
  static const std::string kTwoLevels =
      "SELECT c_id, c_name, p_fieldname, p_name, p_id, id FROM tm_internal_link_table WHERE p_id=?1 "
      "UNION ALL SELECT b.c_id, b.c_name, b.p_fieldname, b.p_name, b.p_id, b.id FROM tm_internal_link_table a "
      "JOIN tm_internal_link_table b ON b.p_id=a.c_id WHERE a.p_id=?1";
  lock->read(kTwoLevels, {uid}, flat);
  // The number of levels whose links flat still holds: two after the joined statement, one after
  // each later read. At zero the next level has to be fetched.
  int levelsRead = 2;
  while (!level.empty()) {
    if (levelsRead == 0) {
      std::vector<std::string_view> ids;
      ids.reserve(level.size());
      // Only ids go into the query, so objects of other tables with the same id may bring rows
      // along; the search by table and id below passes over them.
      for (const auto& node : level) ids.emplace_back(node->first.second);
      flat.clear();
      lock->readWhereIn(
          "SELECT c_id, c_name, p_fieldname, p_name, p_id, id FROM tm_internal_link_table", "p_id",
          ids, flat);
      levelsRead = 1;
    }
    // Each parent's rows in the order of their ids, each row once: sorted by parent, id and
    // place, the first of each id kept.
    struct LinkRow {
      std::string_view parentName, parentId;
      int64_t id;
      size_t at;
    };
    // The rows hold views into flat, so they are rebuilt each time flat is read anew.
    std::vector<LinkRow> rows;
    rows.reserve(flat.size() / kStride);
    for (size_t i = 0; i + kStride <= flat.size(); i += kStride) {
      rows.push_back(
          {flat[i + 3], flat[i + 4], std::strtoll(flat[i + 5].c_str(), nullptr, 10), i / kStride});
    }
    auto parentLess = [](const LinkRow& a, const LinkRow& b) {
      return a.parentName < b.parentName ||
             (a.parentName == b.parentName && a.parentId < b.parentId);
    };
    // The parent comes first in the order because lower_bound below searches by parent alone.
    // Position breaks the last tie, so the result does not depend on how the sort treats equal
    // rows.
    std::sort(rows.begin(), rows.end(), [&](const LinkRow& a, const LinkRow& b) {
      if (parentLess(a, b)) return true;
      if (parentLess(b, a)) return false;
      return a.id < b.id || (a.id == b.id && a.at < b.at);
    });
    // The joined statement can return one link several times. If A links to two children of
    // different tables that share an id, each link under that id comes back twice; an object
    // linked to itself shows up in both halves.
    rows.erase(std::unique(rows.begin(), rows.end(),
                           [&](const LinkRow& a, const LinkRow& b) {
                             return a.id == b.id && !parentLess(a, b) && !parentLess(b, a);
                           }),
               rows.end());
    std::vector<size_t> ordered;
    ordered.reserve(rows.size());
    for (; levelsRead > 0 && !level.empty(); --levelsRead) {
      std::vector<LinksBelow::iterator> next;
      next.reserve(rows.size());
      for (const auto& node : level) {
        ordered.clear();
        // Only the table and id of this key are compared; the two zeros fill the remaining
        // members.
        const LinkRow key{node->first.first, node->first.second, 0, 0};
        for (auto it = std::lower_bound(rows.begin(), rows.end(), key, parentLess);
             it != rows.end() && !parentLess(key, *it); ++it)
          ordered.push_back(it->at);
        std::vector<ChildLink>& links = node->second;
        // Even an empty range is handed over, leaving the entry with an empty list.
        links = childLinksOf(flat, kStride, ordered);
        for (const ChildLink& link : links) {
          // Each object's links are asked once, so a cycle ends here.
          const std::pair<std::string_view, std::string_view> child(link.childName, link.childId);
          auto at = below.lower_bound(child);
          // An object met before, on this level or a higher one, has its entry already and is not
          // queued again. Its link still stands in the parent's list, so a shared child is found
          // under both parents.
          if (at != below.end() && !below.key_comp()(child, at->first)) continue;
          next.push_back(below.emplace_hint(at, std::make_pair(link.childName, link.childId),
                                            std::vector<ChildLink>()));
        }
      }
      level = std::move(next);
    }
  }
  return below;
}

std::unique_ptr<DataNode> Librarian::getNode(const std::string& table, const std::string& uid) {
  // The objects above the one being read, nearest last.
  std::vector<std::pair<std::string_view, std::string_view>> path;
  // The librarian's lock before the store's, in the order every caller under a LibrarianLock
  // takes them: the tree's walk needs both, and the other order deadlocks with such a caller.
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  // One read transaction for the whole tree, not one per statement.
  DataStoreLock lock(true);
  // The path starts empty. The links are all read before the first node is built, and the map
  // lives until this expression ends, so the recursion can refer to it freely.
  return getNodeGuarded(table, uid, path, selectLinksBelow(table, uid));
}

// Builds one node from its attributes and then, recursively, its children from the links gathered
// beforehand. The path holds just the objects above and including this one, so an object linked
// from two branches is built twice, once under each, while a link back to an object on the path is
// skipped. The path's views refer to texts owned by the caller or by the link map, which outlive
// the call.
std::unique_ptr<DataNode> Librarian::getNodeGuarded(
    const std::string& table, const std::string& uid,
    std::vector<std::pair<std::string_view, std::string_view>>& path, const LinksBelow& below) {
  auto node = std::make_unique<DataNode>(table, std::make_unique<DataNode::AttributeMap>());
  node->children = std::make_unique<DataNode::ChildMap>();
  path.emplace_back(table, uid);
  getTable(table).readNodeAttributes(uid, *node->attributes);
  auto links = below.find(std::pair<std::string_view, std::string_view>(table, uid));
  if (links != below.end()) {
    for (const ChildLink& link : links->second) {
      if (std::find(path.begin(), path.end(),
                    std::pair<std::string_view, std::string_view>(link.childName, link.childId)) !=
          path.end()) {
        LIB_LOG(TMUtil::kLogError, "link cycle: %s %s lies above itself", link.childName.c_str(),
                link.childId.c_str());
        continue;
      }
      // The reverse of the shortening in addRowFromNode: an empty field name means the child goes
      // under its table name.
      const std::string& key = link.fieldName;
      node->AddChild(key.empty() ? link.childName : key,
                     getNodeGuarded(link.childName, link.childId, path, below));
    }
  }
  // Takes off this node again; left on, it would make a later sibling that shares it look like a
  // cycle.
  path.pop_back();
  return node;
}

// Gives the same object graph as a ValueTree, starting with an empty path for the cycle test.
void Librarian::getValueTree(ValueTree& out, const std::string& table, const std::string& uid) {
  std::set<std::pair<std::string, std::string>> path;
  getValueTreeGuarded(out, table, uid, path);
}

// Replaces whatever out held. Unlike getNodeGuarded, it runs a link query for each object and
// files each child under its uid instead of its field name.
void Librarian::getValueTreeGuarded(ValueTree& out, const std::string& table,
                                    const std::string& uid,
                                    std::set<std::pair<std::string, std::string>>& path) {
  out = ValueTree(table, ValueTree::kElement, std::string());
  path.insert({table, uid});
  ColumnMap map;
  getTable(table).getRow(uid).toMap(map);
  // Each column becomes a list entry under its own name, the same shape in which the children are
  // added.
  for (const auto& [field, value] : map) out.ChildList(field).push_back(ValueTree(field, 1, value));
  for (const auto& [cId, cName] : selectChildLinks(table, uid)) {
    // A link back to an object above is left out without a log line; the other children are still
    // added.
    if (path.count({cName, cId})) continue;
    ValueTree child;
    getValueTreeGuarded(child, cName, cId, path);
    out.ChildList(cId).push_back(std::move(child));
  }
  // Once this object is done it may appear again in another branch, since the path is meant to
  // stop cycles, not sharing.
  path.erase({table, uid});
}

}  // namespace TMInternal
