// The object-graph store: one table per message type plus a parent-child link table, the row
// caches over them, the field-definition table and the process-wide instance with its lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/DataNode.h"
#include "foundation/ReturnCode.h"
#include "foundation/ValueTree.h"
#include "store/DBRow.h"
#include "store/DataStore.h"
#include "store/SqlBuilder.h"

namespace TMInternal {

// table name → (field name → required value).
using FieldMatchMap = std::map<std::string, std::map<std::string, std::string>>;
using TableCache = std::map<std::string, std::unique_ptr<DBTable>>;
// (child uid, child table) pairs, each child once, in the order its links were made: uids do not
// sort by the time they were made, so the link row's id keeps a repeated field's order.
using ChildMap = std::vector<std::pair<std::string, std::string>>;
// (uid, table) pairs.
using IdNameList = std::vector<std::pair<std::string, std::string>>;

struct TableUidList {
  std::string table;
  std::vector<std::string> uids;
};

// (trunc(seconds × 65536) << 16 | counter) in decimal, the counter being the one the id
// generator (store/UidGenerator.h) advances for every id it makes. Computed in 128 bits, so it
// stays correct after 2038 and 2106 alike.
std::string MakeRowId();

// What the last open found: a damaged file set aside (and kept under backupPath), how many of its
// rows came over to the new file, and what could not be read.
struct DamagedDatabaseReport {
  bool setAside = false;
  std::string backupPath;
  int32_t rowsCarriedOver = 0;
  std::vector<std::string> unreadable;
};

class Librarian {
 public:
  // About 50 MB of cached rows.
  static constexpr size_t kDefaultServerRowBound = 50000;
  const std::string linkTableName = "tm_internal_link_table";
  const std::string keyValueTableName = "tm_internal_key_value_table";
  const std::string analyticsTableName = "tm_analytics_value_table";
  const std::string removeTableName = "tm_internal_remove_table";
  const std::string valueTypesTableName = "tm_value_types_table";

  static Librarian* getInstance();
  static void release();
  static ReturnCode deleteInstance();

  ReturnCode init(const std::string& path);
  ReturnCode openDatabase(const std::string& path);
  ReturnCode shutdown(bool dropDatabase);
  const std::string& databasePath() const { return databasePath_; }
  // Whether the last init found the database damaged and started a new one, and where the
  // damaged file is kept; for telling the user.
  bool databaseWasCorrupted() const { return damaged_.setAside; }
  const std::string& corruptedDatabaseBackup() const { return damaged_.backupPath; }
  const DamagedDatabaseReport& damagedDatabaseReport() const { return damaged_; }

  static DataStore* GetDataStore(DataStoreLock& lock) { return lock.store(); }

  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }

  // Caches.
  DBTable& getTable(const std::string& name);
  DBTable& getTableFrom(const std::string& name, TableCache& cache);
  void clearTableCache(TableCache& cache);
  void clearCache();
  ReturnCode commitTables(TableCache& cache, bool stampModified);
  ReturnCode commitAll(bool stampModified);
  // Whether the store file can be written now (SQLiteDatabase::probeWritable). Not from inside
  // a write of this connection: the probe would meet its lock. A short write of another thread
  // is waited for briefly; a longer one answers busy like another program.
  ReturnCode probeWritable();
  // Forgets a cached row without writing it: what a refused write left behind.
  void forgetCachedRow(const std::string& table, const std::string& uid);
  ReturnCode flushServerTables();
  // Received rows about to be added to the server tables: those the store does not hold are
  // written without being read first (DBTable::expectRows, DBTable::expectNewRow).
  ReturnCode expectServerRows(const std::string& table, const std::vector<std::string>& uids);
  void expectNewServerRow(const std::string& table, const std::string& uid);
  void setServerTableTime(const std::string& name, int64_t seconds);
  // Received rows held before addNode writes them out early (in the caller's transaction), so a
  // long run of trees without a flush does not hold them all; 0 holds every row until the flush.
  void setServerRowBound(size_t rows) { serverRowBound_ = rows; }
  size_t serverRowBound() const { return serverRowBound_; }
  // While one of these lives, received rows stay in memory until flushServerTables, whatever
  // their number: for callers that read the store between trees and must not see them early.
  class KeepServerRows {
   public:
    explicit KeepServerRows(Librarian& librarian);
    ~KeepServerRows();
    KeepServerRows(const KeepServerRows&) = delete;
    KeepServerRows& operator=(const KeepServerRows&) = delete;

   private:
    Librarian& librarian_;
  };
  size_t serverCachedRowCount() const;
  void loadTables(const std::map<std::string, std::map<std::string, ColumnMap>>& rows,
                  TableCache& cache);
  ReturnCode setRowMax(uint32_t n);
  bool flushIfFull();
  void addRowCount(uint32_t n) { cachedRowCount_ += n; }
  uint32_t cachedRowCount() const { return cachedRowCount_; }
  TableCache& tableCache() { return tableCache_; }
  TableCache& serverTableCache() { return serverTableCache_; }

  // Key-value table. Every write is one transaction with a real result.
  ReturnCode getValues(const std::string& key, std::vector<std::string>& values);
  ReturnCode getValue(const std::string& key, std::string& value);
  ReturnCode setValue(const std::string& key, const std::string& value);
  ReturnCode setValues(const std::string& key, const std::vector<std::string>& values);
  ReturnCode deleteKey(const std::string& key);
  ReturnCode deleteKeyValue(const std::string& key, const std::string& value);

  // Field definitions.
  ReturnCode registerKnownValueTypes();
  int32_t getValueType(const std::string& table, const std::string& field);
  void setValueType(const std::string& table, const std::string& field, int32_t code);
  // The kinds known for the fields of a table (null when none): for looking up many fields of one
  // table. Stays valid while the Librarian lives.
  const std::unordered_map<std::string, int32_t>* valueTypesFor(const std::string& table) const {
    auto it = valueTypes_.find(table);
    return it == valueTypes_.end() ? nullptr : &it->second;
  }

  // Node trees and links.
  void addNode(const DataNode& node, bool temporary);
  void addRowFromNode(const DataNode& node, const std::string& parentName,
                      const std::string& parentKey, const std::string& parentUid, bool temporary);
  ReturnCode addLink(const std::string& pName, const std::string& pId, const std::string& cName,
                     const std::string& cId, const std::string& pFieldname);
  // A new tree owned by the caller; an object met again below itself is left out.
  std::unique_ptr<DataNode> getNode(const std::string& table, const std::string& uid);
  void getValueTree(ValueTree& out, const std::string& table, const std::string& uid);
  std::string getLinkFieldName(const std::string& pName, const std::string& pId,
                               const std::string& cName, const std::string& cId);
  std::map<std::string, int32_t> getValueTypes(const std::string& table);
  void touchRow(const std::string& table, const std::string& uid, int64_t now);
  std::pair<std::string, std::string> findParent(const std::string& childName,
                                                 const std::string& childId);

  // Queries.
  std::vector<std::string> findUids(const FieldMatchMap& match);
  std::string findUid(const FieldMatchMap& match);
  std::vector<std::string> findUidsMatching(const FieldMatchMap& match) { return findUids(match); }
  std::string findUidMatching(const FieldMatchMap& match) { return findUid(match); }
  // findUid among the cached rows alone: for a match the file is known not to hold.
  std::string findCachedUid(const FieldMatchMap& match);
  ReturnCode selectWhere(const std::vector<std::string>& columns, const std::string& table,
                         const std::map<std::string, std::string>& conditions,
                         std::vector<std::string>& out);
  std::vector<std::string> selectRows(const std::string& table,
                                      const std::vector<std::string>& columns);
  ChildMap selectChildLinks(const std::string& pName, const std::string& pId,
                            const std::string& pFieldname = "");
  // The children of selectChildLinks, in its order, each with the field of its first link.
  struct ChildLink {
    std::string childId, childName, fieldName;
  };
  std::vector<ChildLink> selectChildLinksWithField(const std::string& pName,
                                                   const std::string& pId);
  // The links of every object below (table, uid), each object's as selectChildLinksWithField
  // gives them, asked a level of the tree at a time.
  // Orders (table, uid) keys as their pair of strings does, and finds them by views as well: a
  // look-up copies nothing.
  struct NodeKeyLess {
    using is_transparent = void;
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      const std::string_view aTable = a.first, aUid = a.second, bTable = b.first, bUid = b.second;
      return aTable < bTable || (aTable == bTable && aUid < bUid);
    }
  };
  using LinksBelow =
      std::map<std::pair<std::string, std::string>, std::vector<ChildLink>, NodeKeyLess>;
  LinksBelow selectLinksBelow(const std::string& table, const std::string& uid);
  std::vector<std::string> getChildren(const std::string& pName, const std::string& pId,
                                       const std::string& table);
  IdNameList getAncestors(const std::string& table, const std::string& uid);
  // Parents linked to every (distinct) child of the list.
  IdNameList findCommonParents(const IdNameList& children);
  std::pair<std::string, std::string> findFirstCommonParent(const IdNameList& children);
  std::vector<std::string> findCommonParentUids(const std::string& parentTable,
                                                const FieldMatchMap& match);
  std::string findCommonParentUid(const std::string& parentTable, const FieldMatchMap& match);
  TableUidList search(const TMClient::SearchCriteria& criteria, const TMClient::SortCriteria& sort);
  int32_t count(const TMClient::SearchCriteria& criteria);
  bool getModifiedSince(const std::string& table, uint64_t since,
                        std::vector<std::unique_ptr<DataNode>>* out, bool includeSideloaded,
                        bool onlySynced);
  ReturnCode describeRowCounts(std::string& out);

  // Deletion and clean-up.
  ReturnCode markDeleted(const std::string& table, const std::string& uid, bool stampModified);
  ReturnCode removeFamily(const std::string& table, const std::string& uid);
  ReturnCode remove(const std::string& table, const std::string& uid);
  ReturnCode removeTree(const std::string& table, const std::string& uid);
  ReturnCode removeTable(const std::string& table, bool includeSideloaded);
  ReturnCode removeTemporaryProducts();
  ReturnCode removeMatching(const ValueTree& tree, bool force);
  ReturnCode purgeTemporaries();
  ReturnCode deleteAllRows(bool includeSideloaded, bool includeKeyValue);
  ReturnCode dropAllTables(bool all);
  ReturnCode deleteDatabase();

  // Analytics queue.
  ReturnCode addAnalyticsValue(const std::string& text);
  ReturnCode readAnalytics(std::map<std::string, ColumnMap>& rows);
  ReturnCode getAnalyticsCount(int32_t& count);
  ReturnCode removeAnalytics(const std::map<std::string, ColumnMap>& rows);

  std::string findCommonParent(const std::string& firstTable, const std::string& secondTable,
                               std::vector<std::string>& firstPath,
                               std::vector<std::string>& secondPath);

 private:
  Librarian() = default;
  ~Librarian();
  // The upward table path of firstTable through the link table; false on a read error.
  // path holds views of the names and uids of the nodes above, which outlive the walk.
  std::unique_ptr<DataNode> getNodeGuarded(
      const std::string& table, const std::string& uid,
      std::vector<std::pair<std::string_view, std::string_view>>& path, const LinksBelow& links);
  // The child links of selectChildLinksWithField from link rows (c_id, c_name, p_fieldname first
  // in each row of stride values), the given rows in the order of their ids.
  static std::vector<ChildLink> childLinksOf(const std::vector<std::string>& flat, size_t stride,
                                             const std::vector<size_t>& rows);
  void getValueTreeGuarded(ValueTree& out, const std::string& table, const std::string& uid,
                           std::set<std::pair<std::string, std::string>>& path);
  void collectDescendants(const std::string& table, const std::string& uid,
                          std::set<std::pair<std::string, std::string>>& out);
  bool tablePath(const std::string& table, std::vector<std::string>& path, const char* which);
  // Stores the pending links that are not stored yet, together.
  ReturnCode addPendingLinks();
  // Writes the received rows and their links now, when more are held than the bound allows.
  void spillServerRowsIfOver();
  // The received rows and their links written and let go; kept on an error.
  ReturnCode writeServerRows();
  // Runs the schema steps the database has not run yet, each once.
  ReturnCode runSchemaSteps();
  // Copies into the new file what the service cannot send again from the damaged one.
  void carryOverDamagedRows(const std::string& damagedPath);

  std::string databasePath_;
  DamagedDatabaseReport damaged_;
  TableCache tableCache_;
  TableCache serverTableCache_;
  int32_t refCount_ = 1;
  std::vector<std::string> droppableTables_;
  // Hashed: every field of every row written or read asks for its kind.
  std::unordered_map<std::string, std::unordered_map<std::string, int32_t>> valueTypes_;
  struct PendingLink {
    std::string parentName, parentId, childName, childId, fieldName;
  };
  // Links of trees stored by addNode; written with their rows by flushServerTables.
  std::vector<PendingLink> pendingLinks_;
  // The pending links by index, each (parent uid, child uid, parent table, child table) once:
  // hashed on the link's own texts rather than on copies of them.
  struct PendingLinkKey {
    const std::vector<PendingLink>* links;
    size_t operator()(size_t at) const;
    bool operator()(size_t a, size_t b) const;
  };
  std::unordered_set<size_t, PendingLinkKey, PendingLinkKey> pendingLinkKeys_{
      0, PendingLinkKey{&pendingLinks_}, PendingLinkKey{&pendingLinks_}};
  uint32_t rowMax_ = 0;
  uint32_t cachedRowCount_ = 0;
  size_t serverRowBound_ = kDefaultServerRowBound;
  int keepServerRows_ = 0;
  // Rows written early, by table: a later setServerTableTime gives them its time as well.
  std::map<std::string, std::unordered_set<std::string>> spilledServerRows_;
  std::recursive_mutex mutex_;
};

// Scoped access to the Librarian, optionally holding its lock and a database transaction.
class LibrarianLock {
 public:
  // What the caller holds while the object lives; every mode also holds a reference to the
  // Librarian. The lock is re-entrant on one thread; a transaction is committed by commit() or
  // at the end of the scope, before the lock is left.
  enum class Mode {
    Unlocked,             // no lock: each Librarian call takes the lock for itself
    Locked,               // the Librarian lock for the whole scope
    LockedTransaction,    // the Librarian lock and a database transaction
    UnlockedTransaction,  // a database transaction without the Librarian lock
  };

  explicit LibrarianLock(Mode mode);
  ~LibrarianLock();
  LibrarianLock(const LibrarianLock&) = delete;
  LibrarianLock& operator=(const LibrarianLock&) = delete;

  void lock();
  void unlock();
  Librarian* get() const { return librarian_; }
  Librarian* operator->() const { return librarian_; }
  DataStoreLock& dataStoreLock() { return dataStoreLock_; }
  // Commits this lock's transaction now and reports the result.
  ReturnCode commit();

 private:
  Librarian* librarian_ = nullptr;
  DataStoreLock dataStoreLock_;
  bool transaction_ = false;
  bool locked_ = false;
};

}  // namespace TMInternal
