// Received sync items: deletions, payloads mapped to nodes, local ids, storage and the change
// lists the page is told about.
#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "cloud/WireMessage.h"
#include "cloud/external/community/CommunityList.pb.h"
#include "store/ProductUidCache.h"
#include "store/UidGenerator.h"
#include "foundation/Log.h"
#include "store/Librarian.h"
#include "cloud/Datastores.h"
#include "sync/MessageNodeMapper.h"
#include "sync/SyncMessages.h"

namespace TMInternal {

namespace {

constexpr const char* kChannel = "Sync";
#define SYNC_LOG(level, ...) TM_LOG(kChannel, TMUtil::level, __VA_ARGS__)

std::string& AttrRef(DataNode& node, const std::string& name) {
  if (!node.attributes) node.attributes = std::make_unique<DataNode::AttributeMap>();
  return (*node.attributes)[name];
}

std::string AttrOf(const DataNode& node, const std::string& name) {
  if (!node.attributes) return "";
  auto it = node.attributes->find(name);
  return it == node.attributes->end() ? "" : it->second;
}

std::string Field(LibrarianLock& lock, const std::string& table, const std::string& uid,
                  const std::string& field) {
  if (uid.empty()) return "";
  DBTable& t = lock->getTable(table);
  if (!t.hasRow(uid)) return "";
  return t.getRow(uid).getField(field).getString();
}

bool Parse(const tmsync::SyncItem& item, google::protobuf::Message* message) {
  return TMClient::ParseWireMessage(item.data(), message) && message->IsInitialized();
}

}  // namespace

std::string SyncService::FindUidByGuid(const std::string& table, const std::string& guid) {
  LibrarianLock lock(LibrarianLock::Mode::Unlocked);
  if (notStored_.known) {
    auto absent = notStored_.guids.find(table);
    // Not in the file: only the row cache can know it.
    if (absent != notStored_.guids.end() && absent->second.count(guid))
      return lock->findCachedUid(FieldMatchMap{{table, {{"guid", guid}}}});
  }
  return lock->findUidMatching(FieldMatchMap{{table, {{"guid", guid}}}});
}

ReturnCode SyncService::ReportFailedItem(const tmsync::SyncItem& item) {
  return tracker_->AddItemError(item.has_guid() ? item.guid() : "",
                                item.has_luid() ? item.luid() : "",
                                SyncCategoryToDatastore(item.categorytype()), item.action());
}

void SyncService::StampReceivedNode(const tmsync::SyncItem& item, DataNode& node) {
  if (item.has_modtime())
    AttrRef(node, "tm_server_modtime") =
        std::to_string(static_cast<unsigned long long>(item.modtime()));
  if (item.has_guid() && !item.guid().empty()) {
    AttrRef(node, "guid") = item.guid();
    std::string uid = FindUidByGuid(node.name, item.guid());
    if (uid.empty()) uid = item.guid();
    AttrRef(node, "tm_uid") = uid;
  }
}

ReturnCode SyncService::MergeNode(DataNode& node, const std::string& parentUid) {
  LibrarianLock lock(LibrarianLock::Mode::Unlocked);
  return MergeNode(*lock.get(), node, parentUid);
}

std::string SyncService::MadeIds::Take() {
  return next < ids.size() ? std::move(ids[next++]) : TMClient::UidGenerator::Generate();
}

bool SyncService::IdIsMade(const std::string& nodeName) const {
  // Neither an id field nor a contributor's names to take it from.
  auto field = uidFields_.find(nodeName);
  return (field == uidFields_.end() || field->second.empty()) && nodeName != "ContributorV1";
}

size_t SyncService::IdsToMake(const DataNode& node, bool stampedRoot) const {
  const bool made = IdIsMade(node.name) && !stampedRoot && AttrOf(node, "tm_uid").empty();
  size_t n = made ? 1 : 0;
  if (node.children) {
    for (const auto& [key, child] : *node.children)
      if (child) n += IdsToMake(*child, false);
  }
  return n;
}

ReturnCode SyncService::MergeNode(Librarian& store, DataNode& node, const std::string& parentUid,
                                  MadeIds* made) {
  static const std::string kNoField;
  auto field = uidFields_.find(node.name);
  const std::string& idField = field == uidFields_.end() ? kNoField : field->second;
  if (idField == "__PARENT__") {
    if (parentUid.empty()) {
      ReturnCode result(kReturnCode_IllegalArgumentException, TM_RC_HERE);
      result.SetInfoText("need to add parent's UID to node, but we don't know of one; child:[" +
                         node.name + "]");
      result.Log(kChannel, TMUtil::kLogError);
      AttrRef(node, "tm_uid");
      return result;
    }
  } else if (node.name != "ContributorV1" && !idField.empty() && AttrOf(node, idField).empty()) {
    ReturnCode result(kReturnCode_IllegalArgumentException, TM_RC_HERE);
    result.SetInfoText("can't find uidField:[" + idField + "] on item:[" + node.name + "]");
    result.Log(kChannel, TMUtil::kLogError);
    AttrRef(node, "tm_uid");
    return result;
  }
  std::string& uid = AttrRef(node, "tm_uid");
  // A node that only now gets a new id has nothing stored below it to replace.
  bool fresh = false;
  if (uid.empty()) {
    if (idField == "__PARENT__") {
      uid = parentUid;
    } else if (node.name == "ContributorV1") {
      uid = AttrOf(node, "lastName") + "@" + AttrOf(node, "firstName") + "@" +
            AttrOf(node, "middleName") + "@" + AttrOf(node, "role");
    } else if (!idField.empty()) {
      uid = AttrOf(node, idField);
    } else {
      uid = made ? made->Take() : TMClient::UidGenerator::Generate();
      fresh = true;
    }
  }
  if (fresh) store.expectNewServerRow(node.name, uid);
  // The children change only their own attributes, so this stays.
  const std::string& myUid = uid;
  if (node.children) {
    // Only a node that was stored before can have children stored below it.
    const bool mayHaveStored =
        !fresh && !(notStored_.known && notStored_.linklessParents.count(myUid));
    std::set<std::string> replaced;
    for (auto& [key, child] : *node.children) {
      if (!child) continue;
      if (IdIsMade(child->name) && mayHaveStored && replaced.insert(child->name).second) {
        // Id-less children get a new id on every merge: the stored ones are replaced, not added to.
        for (const std::string& old : store.getChildren(node.name, myUid, child->name))
          store.remove(child->name, old);
      }
      MergeNode(store, *child, myUid, made);
    }
  }
  return ReturnCode(kReturnCode_OK);
}

// One item of a response, parsed.
struct SyncService::ReceivedItem {
  enum class Payload {
    kNone,      // a deletion: nothing to parse
    kReady,     // node (and for a library object, its item tree) mapped
    kIgnored,   // a category this client does not store
    kRejected,  // reported as failed, nothing stored
    kBroken,    // no usable node: reported as failed after the log line that says so
  };
  const tmsync::SyncItem* item = nullptr;
  // The store's time fields of the received records, shared by the items of a response.
  const TimeFields* times = nullptr;
  int category = 0;
  int action = 0;
  std::string guid;
  std::string luid;
  Payload payload = Payload::kNone;
  std::unique_ptr<DataNode> node;
  std::string ean;
  // The EAN the payload names (reading positions and states look the stored one up by it).
  std::string payloadEan;
  // A library object: the whole message, and its item tree when it carried one.
  std::shared_ptr<tmsync::LibraryV2> library;  // shared with its log line
  std::unique_ptr<DataNode> itemNode;
  // What parsing found to say, logged when the item is applied: so the lines of an item stand
  // together, and the ring of recent detail before an error line holds that item's.
  struct Line {
    int level;
    std::string text;
    TMUtil::LogMessageMaker make;  // instead of the text: detail made only if its line is read
  };
  std::vector<Line> lines;
  // The new ids its trees will need, made while parsing.
  MadeIds ids;
  void Note(int level, std::string text) { lines.push_back({level, std::move(text), {}}); }
  void NoteLater(int level, TMUtil::LogMessageMaker make) {
    lines.push_back({level, {}, std::move(make)});
  }
};

void SyncService::ParseLibraryObject(ReceivedItem& r) {
  const tmsync::SyncItem& item = *r.item;
  if (!item.has_data() || item.data().empty()) {
    r.Note(TMUtil::kLogError, "LibraryObject syncitem has no data");
    r.payload = ReceivedItem::Payload::kRejected;
    return;
  }
  r.library = std::make_shared<tmsync::LibraryV2>();
  if (!Parse(item, r.library.get())) {
    r.payload = ReceivedItem::Payload::kBroken;
    return;
  }
  const tmsync::LibraryV2& library = *r.library;
  r.NoteLater(TMUtil::kLogDebug, SyncLogLater("...found item, LibraryObjectV2:\n", r.library));
  if (library.has_library()) {
    const tmsync::LibraryItemV2& li = library.library();
    MessageNodeMapper mapper(r.times);
    mapper.MessageToNode(li, nullptr, "");
    r.itemNode = mapper.TakeRoot();
    if (!li.has_item() || !r.itemNode) {
      r.Note(TMUtil::kLogError,
             "LibraryItemV2 is missing LibraryProductV2 which is a required field!");
      r.payload = ReceivedItem::Payload::kRejected;
      return;
    }
    r.ean = (li.has_issampleean() && li.issampleean() && li.item().has_sampleean())
                ? li.item().sampleean()
                : li.item().ean();
  }
  MessageNodeMapper mapper(r.times);
  mapper.MessageToNode(library.state(), nullptr, "");
  r.node = mapper.TakeRoot();
  r.payloadEan = library.state().ean();
  r.payload = ReceivedItem::Payload::kReady;
}

// The store half of a library object: its item tree stored (unless it duplicates a rental the
// store has), then the state node completed. An error other than 1005 refuses the item.
ReturnCode SyncService::ApplyLibraryObject(ReceivedItem& r, StoredItems& stored) {
  LibrarianLock lock(LibrarianLock::Mode::Unlocked);
  const tmsync::SyncItem& item = *r.item;
  const tmsync::LibraryV2& library = *r.library;
  const std::string& ean = r.ean;
  if (r.itemNode) {
    DataNode& itemNode = *r.itemNode;
    StampReceivedNode(item, itemNode);
    AttrRef(itemNode, "tm_ean") = ean;
    const auto& state = library.state();
    const bool rental = state.has_rentalinfo() && state.rentalinfo().has_textbookcode() &&
                        state.rentalinfo().has_isfreetrial();
    const std::string code = rental ? state.rentalinfo().textbookcode() : "";
    const std::string trial = rental ? (state.rentalinfo().isfreetrial() ? "TRUE" : "FALSE") : "";
    if (item.action() != tmsync::REPLACE) {
      std::vector<std::string> guids;
      if (!(notStored_.known && notStored_.itemEans.count(ean)))
        lock->selectWhere({"guid"}, "LibraryItemV2", {{"tm_ean", ean}}, guids);
      bool other = std::any_of(guids.begin(), guids.end(),
                               [&](const std::string& g) { return g != item.guid(); });
      // Items stored earlier in this response are still in the row cache, not in the file.
      const auto [first, last] = stored.equal_range(ean);
      for (auto it = first; it != last; ++it) {
        if (it->second.guid == item.guid()) continue;
        other = true;
        if (rental && it->second.rental && it->second.code == code && it->second.trial == trial) {
          SYNC_LOG(kLogWarn, "Server sent duplicate GUID:[%s] for EAN:[%s]", item.guid().c_str(),
                   ean.c_str());
          return ReturnCode(kReturnCode_DuplicateExists, TM_RC_HERE);
        }
      }
      if (other && rental) {
        std::vector<std::string> states;
        lock->selectWhere({"tm_uid"}, "LibraryItemStateV2", {{"tm_ean", ean}}, states);
        for (const std::string& s : states) {
          for (const std::string& rental :
               lock->getChildren("LibraryItemStateV2", s, "RentalStateInfoV1")) {
            if (Field(lock, "RentalStateInfoV1", rental, "textBookCode") == code &&
                Field(lock, "RentalStateInfoV1", rental, "isFreeTrial") == trial) {
              SYNC_LOG(kLogWarn, "Server sent duplicate GUID:[%s] for EAN:[%s]",
                       item.guid().c_str(), ean.c_str());
              return ReturnCode(kReturnCode_DuplicateExists, TM_RC_HERE);
            }
          }
        }
      }
    }
    MergeNode(*lock.get(), itemNode, "", &r.ids);
    lock->addNode(itemNode, false);
    stored.emplace(ean, StoredItem{item.guid(), rental, code, trial});
    const std::string uid = AttrOf(itemNode, "tm_uid");
    TMClient::CacheProductUid(ean, TMClient::kProductUidItem, uid);
    TMClient::CacheProductUid(ean, TMClient::kProductUidLibraryProduct, uid);
  } else if (FindUidByGuid("LibraryItemV2", item.guid()).empty()) {
    SYNC_LOG(kLogWarn, "Server sent LibraryItemState for which we have no LibraryItem, guid: %s",
             item.guid().c_str());
    return ReturnCode(kReturnCode_NotFoundException, TM_RC_HERE);
  }
  if (!r.node) return ReturnCode(kReturnCode_XMLParserException, TM_RC_HERE);
  if (r.ean.empty()) r.ean = Field(lock, "LibraryItemV2", r.luid, "tm_ean");
  if (r.ean.empty()) r.ean = r.payloadEan;
  AttrRef(*r.node, "tm_ean") = r.ean;
  const int32_t archiving = static_cast<int32_t>(
      StringToInt64(Field(lock, "LibraryItemStateV2", r.luid, "tm_archivingState")));
  if (archiving == 2 || archiving == 4) AttrRef(*r.node, "tm_archivingState") = "0";
  return ReturnCode(kReturnCode_OK);
}

void SyncService::ParseReceivedItem(ReceivedItem& r) {
  const tmsync::SyncItem& item = *r.item;
  r.category = item.categorytype();
  r.action = item.action();
  if (item.has_guid()) r.guid = item.guid();
  if (item.has_luid()) r.luid = item.luid();
  if (r.action == tmsync::DELETE) return;

  using Payload = ReceivedItem::Payload;
  auto needData = [&](const char* what) {
    if (item.has_data() && !item.data().empty()) return true;
    r.Note(TMUtil::kLogError, std::string(what) + " syncitem has no data");
    r.payload = Payload::kRejected;
    return false;
  };
  auto map = [&](const google::protobuf::Message& m) {
    MessageNodeMapper mapper(r.times);
    mapper.MessageToNode(m, nullptr, "");
    r.node = mapper.TakeRoot();
    r.payload = Payload::kReady;
  };
  r.payload = Payload::kBroken;
  switch (r.category) {
    case tmsync::BOOKMARK:
    case tmsync::ANNOTATION: {
      if (!needData(r.category == tmsync::BOOKMARK ? "Bookmark" : "Annotation")) return;
      std::shared_ptr<google::protobuf::Message> m;
      if (r.category == tmsync::BOOKMARK)
        m = std::make_shared<tmsync::BookMarkV1>();
      else
        m = std::make_shared<tmsync::AnnotationV1>();
      if (!Parse(item, m.get())) return;
      r.NoteLater(TMUtil::kLogDebug,
                  SyncLogLater("...found item, " + m->GetDescriptor()->name() + ":\n", m));
      map(*m);
      const auto* f = m->GetDescriptor()->FindFieldByName("ean");
      r.ean = m->GetReflection()->GetString(*m, f);
      return;
    }
    case tmsync::READPOSITION: {
      if (!needData("ReadPosition")) return;
      auto m = std::make_shared<tmsync::ReadPositionV1>();
      if (!Parse(item, m.get())) return;
      r.NoteLater(TMUtil::kLogDebug, SyncLogLater("...found item, ReadPositionV1:\n", m));
      map(*m);
      r.payloadEan = m->ean();
      return;
    }
    case tmsync::LIBRARY:
      r.Note(TMUtil::kLogError, "...ignoring UNSUPPORTED item, LibraryItemV1\n");
      r.payload = Payload::kIgnored;
      return;
    case tmsync::LIBRARYSTATE: {
      tmsync::LibraryItemStateV2 m;
      if (!Parse(item, &m)) return;
      map(m);
      r.payloadEan = m.ean();
      return;
    }
    case tmsync::DISPLAYTABLES:
    case tmsync::ABC:
    case tmsync::USERPROFILES:
    case tmsync::RECOMMENDFROMFRIEND:
    case tmsync::LENDREQUEST:
      r.Note(TMUtil::kLogWarn,
             "don't know what to do with " +
                 tmsync::SyncCategoryType_Name(static_cast<tmsync::SyncCategoryType>(r.category)) +
                 " sync data!!");
      r.payload = Payload::kIgnored;
      return;
    case tmsync::LIBRARYOBJECT: ParseLibraryObject(r); return;
    case tmsync::LIST: {
      if (!needData("LibraryObject")) return;
      community::ListSyncV1 m;
      if (!Parse(item, &m)) return;
      // A copy: the entries are cut below.
      r.NoteLater(TMUtil::kLogDebug, SyncLogLaterCopy("...found item, ListSyncV1:\n", m));
      // The product of a list entry is not stored with the list.
      for (auto& entry : *m.mutable_items()) entry.clear_item();
      map(m);
      return;
    }
    default:
      r.Note(TMUtil::kLogWarn, "unknown Sync Category detected: " + std::to_string(r.category));
      return;
  }
}

// The rows received objects are stored under when the store does not know their guid yet (their
// guid is their uid then, and a product's is its item's): one look-up per table for the
// response, in place of one read per row.
void SyncService::ExpectReceivedRows(LibrarianLock& lock,
                                     const std::vector<ReceivedItem>& received) {
  std::map<std::string, std::vector<std::string>> uids;
  for (const ReceivedItem& r : received) {
    if (r.payload != ReceivedItem::Payload::kReady || r.action == tmsync::DELETE || r.guid.empty())
      continue;
    if (r.node) uids[r.node->name].push_back(r.guid);
    if (!r.itemNode) continue;
    uids[r.itemNode->name].push_back(r.guid);
    if (!r.itemNode->children) continue;
    for (const auto& [key, child] : *r.itemNode->children) {
      auto field = child ? uidFields_.find(child->name) : uidFields_.end();
      if (field != uidFields_.end() && field->second == "__PARENT__")
        uids[child->name].push_back(r.guid);
    }
  }
  for (const auto& [table, list] : uids) {
    ReturnCode rc = lock->expectServerRows(table, list);
    if (rc.IsError()) rc.Log(kChannel, TMUtil::kLogWarn);
  }
  if (options_.lookUpEachItem) return;

  // Of the guids, EANs and parents the items will ask about, those the file does not hold.
  std::map<std::string, std::vector<std::string>> guids;
  std::vector<std::string> eans, parents;
  for (const ReceivedItem& r : received) {
    if (r.payload != ReceivedItem::Payload::kReady || r.action == tmsync::DELETE) continue;
    if (!r.guid.empty()) {
      if (r.node) guids[r.node->name].push_back(r.guid);
      if (r.itemNode) guids[r.itemNode->name].push_back(r.guid);
      parents.push_back(r.guid);
    }
    if (r.itemNode && r.action != tmsync::REPLACE) eans.push_back(r.ean);
  }
  DataStoreLock& store = lock.dataStoreLock();
  auto absent = [&](const std::string& select, const char* column,
                    const std::vector<std::string>& keys, std::unordered_set<std::string>& out) {
    if (keys.empty()) return true;
    const std::vector<std::string_view> asked(keys.begin(), keys.end());
    std::vector<std::string> found;
    // A table without the column (or any error) teaches nothing: each item asks on its own then.
    if (store->readWhereIn(select, column, asked, found).IsError()) return false;
    const std::unordered_set<std::string_view> there(found.begin(), found.end());
    for (const std::string& key : keys) {
      if (!there.count(key)) out.insert(key);
    }
    return true;
  };
  for (const auto& [table, list] : guids) {
    if (!IsValidSqlIdentifier(table)) continue;
    std::unordered_set<std::string> none;
    if (absent("SELECT guid FROM " + QuoteSqlIdentifier(table), "guid", list, none))
      notStored_.guids[table] = std::move(none);
  }
  if (!absent("SELECT tm_ean FROM LibraryItemV2", "tm_ean", eans, notStored_.itemEans))
    notStored_.itemEans.clear();
  if (!absent("SELECT p_id FROM tm_internal_link_table", "p_id", parents,
              notStored_.linklessParents))
    notStored_.linklessParents.clear();
  notStored_.known = true;
}

ReturnCode SyncService::ApplyReceivedItems(std::vector<ReceivedItem>& received,
                                           std::vector<std::string>& files) {
  using Payload = ReceivedItem::Payload;
  ReturnCode result(kReturnCode_OK);
  LibrarianLock lock(LibrarianLock::Mode::Unlocked);
  changes_.clear();
  StoredItems stored;
  // What the store held before this response: an add of one of them is an update to the page.
  std::unordered_set<std::string> states, lists;
  for (std::string& uid :
       lock->findUidsMatching(FieldMatchMap{{"LibraryItemStateV2", {{"tm_deleted", "0"}}}}))
    states.insert(std::move(uid));
  for (std::string& uid :
       lock->findUidsMatching(FieldMatchMap{{"ListSyncV1", {{"tm_deleted", "0"}}}}))
    lists.insert(std::move(uid));

  // What the look-ups found holds only while these items are applied.
  struct Forget {
    NotStored& notStored;
    ~Forget() { notStored = NotStored(); }
  } forget{notStored_};
  ExpectReceivedRows(lock, received);

  for (ReceivedItem& r : received) {
    // Each item's trees go as soon as it is stored, while they are still in the cache.
    struct Done {
      ReceivedItem& r;
      ~Done() {
        r.node.reset();
        r.itemNode.reset();
        r.library.reset();
        r.lines.clear();
        r.lines.shrink_to_fit();
        r.ids = MadeIds();
      }
    } done{r};
    const tmsync::SyncItem& item = *r.item;
    TM_LOG_LATER(kChannel, TMUtil::kLogDebug, SyncLogLaterCopy("...found item, SyncItem:\n", item));
    for (ReceivedItem::Line& line : r.lines) {
      if (line.make)
        TM_LOG_LATER(kChannel, line.level, std::move(line.make));
      else
        TM_LOG(kChannel, line.level, "%s", line.text.c_str());
    }
    const int category = r.category;
    const int action = r.action;
    auto types = categoryTypes_.find(category);

    // A local change not yet sent stays when what arrives is no newer than the version it was
    // made on: this device's own earlier write coming back, or an older one. Stored, it would
    // also be filed as in step and the change never sent.
    if (types != categoryTypes_.end() && !r.guid.empty() && item.has_modtime()) {
      const std::string& table = types->second.front();
      const std::string uid = FindUidByGuid(table, r.guid);
      if (!uid.empty()) {
        ColumnMap row;
        lock->getTable(table).readRowMap(uid, row);
        auto text = [&row](const char* name) {
          auto it = row.find(name);
          return it == row.end() ? std::string() : it->second;
        };
        const bool unsent =
            StringToInt64(text("tm_modified")) > 0 && StringToInt64(text("tm_temp")) == 0;
        const int64_t based = StringToInt64(text("tm_server_modtime"));
        if (unsent && based > 0 && item.modtime() <= based) {
          SYNC_LOG(kLogInfo,
                   "cat=%d guid=%s keeps its local change over the service's version of %lld",
                   category, r.guid.c_str(), static_cast<long long>(item.modtime()));
          continue;
        }
      }
    }

    if ((action == tmsync::DELETE || action == tmsync::REPLACE) && types != categoryTypes_.end() &&
        !r.guid.empty()) {
      const std::string& first = types->second.front();
      const std::string uid = FindUidByGuid(first, r.guid);
      if (!uid.empty()) {
        if (category == tmsync::LIST) {
          AddChange("folderRemoved", uid);
        } else {
          std::string keyField = "ean";
          if ((category == tmsync::LIBRARY || category == tmsync::LIBRARYOBJECT) &&
              action == tmsync::DELETE) {
            std::string path = Field(lock, "LibraryItemV2", uid, "AssetPath");
            if (!path.empty()) files.push_back(std::move(path));
            keyField = "tm_ean";
          }
          const std::string ean = Field(lock, first, uid, keyField);
          if (!ean.empty()) {
            if (category <= tmsync::READPOSITION) AddChange("productUpdated", ean);
            if ((category == tmsync::LIBRARY || category == tmsync::LIBRARYOBJECT) &&
                action == tmsync::DELETE) {
              AddChange("productRemoved", ean);
              TMClient::ForgetCachedProductUids(ean);
            }
          }
        }
        for (const std::string& type : types->second) lock->removeFamily(type, uid);
      }
    }
    if (action == tmsync::DELETE) continue;
    if (r.payload == Payload::kIgnored) continue;
    if (r.payload == Payload::kRejected) {
      ReportFailedItem(item);
      continue;
    }

    if (r.payload == Payload::kReady) {
      if (category == tmsync::LIBRARYOBJECT) {
        ReturnCode rc = ApplyLibraryObject(r, stored);
        if (rc.IsError()) {
          if (!rc.IsCode(kReturnCode_XMLParserException)) {
            ReportFailedItem(item);
            continue;
          }
          r.payload = Payload::kBroken;
        }
      } else if (category == tmsync::READPOSITION) {
        // A reading position of a book not in the library keeps an empty EAN.
        std::string state =
            lock->findUidMatching(FieldMatchMap{{"LibraryItemStateV2", {{"ean", r.payloadEan}}}});
        if (!state.empty()) {
          r.ean = Field(lock, "LibraryItemStateV2", state, "tm_ean");
        } else if (!lock->findUidMatching(
                            FieldMatchMap{{"LibraryItemStateV2", {{"tm_ean", r.payloadEan}}}})
                        .empty()) {
          r.ean = r.payloadEan;
        }
      } else if (category == tmsync::LIBRARYSTATE) {
        r.ean = Field(lock, "LibraryItemV2", r.luid, "tm_ean");
        if (r.ean.empty()) r.ean = r.payloadEan;
        if (r.node) AttrRef(*r.node, "tm_ean") = r.ean;
      }
    }
    if (r.payload != Payload::kReady || !r.node) {
      SYNC_LOG(
          kLogError,
          "Failed to serialize object. The parser's GPB root is null, so there is most likely an invalid gpb "
          "message.");
      ReportFailedItem(item);
      continue;
    }
    DataNode& node = *r.node;
    const std::string& ean = r.ean;
    StampReceivedNode(item, node);
    result = MergeNode(*lock.get(), node, "", &r.ids);
    const std::string uid = AttrOf(node, "tm_uid");
    if (category == tmsync::LIBRARYOBJECT)
      TMClient::CacheProductUid(ean, TMClient::kProductUidItemState, uid);
    if (category == tmsync::READPOSITION)
      TMClient::CacheProductUid(ean, TMClient::kProductUidReadPosition, uid);
    switch (action) {
      case tmsync::ADD:
      case tmsync::UPDATE:
      case tmsync::CONFLICT:
      case tmsync::REPLACE:
        lock->addNode(node, false);
        if (!ean.empty()) {
          if (category <= tmsync::READPOSITION) {
            AddChange("productUpdated", ean);
          } else if (category == tmsync::LIBRARYOBJECT) {
            if (action == tmsync::REPLACE)
              AddChange("productUpgraded", ean);
            else if (action == tmsync::ADD && !states.count(r.luid))
              AddChange("productAdded", ean);
            else
              AddChange("productUpdated", ean);
          }
        }
        if (category == tmsync::LIST && AttrOf(node, "category") != "0") {
          AddChange(action == tmsync::ADD && !lists.count(uid) ? "folderAdded" : "folderUpdated",
                    uid);
        }
        break;
      default: SYNC_LOG(kLogError, "Unknown SyncItem.action %d", action); break;
    }
  }
  return result;
}

void SyncService::DeleteBookFiles(const std::vector<std::string>& files) {
  for (const std::string& path : files) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) continue;
    if (!std::filesystem::remove(path, ec))
      SYNC_LOG(kLogError, "could not delete the book file %s", path.c_str());
  }
}

void SyncService::ParseReceivedItems(
    const google::protobuf::RepeatedPtrField<tmsync::SyncItem>& items,
    std::vector<ReceivedItem>& received) {
  // Looked up here: the parsing threads do not take the store's lock.
  const TimeFields times = TimeFields::OfStore(
      {tmsync::BookMarkV1::descriptor(), tmsync::AnnotationV1::descriptor(),
       tmsync::ReadPositionV1::descriptor(), tmsync::LibraryItemStateV2::descriptor(),
       tmsync::LibraryV2::descriptor(), community::ListSyncV1::descriptor()});
  auto parse = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      ReceivedItem& r = received[i];
      r.times = &times;
      r.item = &items.Get(static_cast<int>(i));
      ParseReceivedItem(r);
      if (r.payload != ReceivedItem::Payload::kReady) continue;
      // Made here, on several threads, rather than one by one on the way into the store. A
      // root with a guid takes its stored id or the guid.
      const bool stamped = r.item->has_guid() && !r.item->guid().empty();
      size_t n = 0;
      if (r.node) n += IdsToMake(*r.node, stamped);
      if (r.itemNode) n += IdsToMake(*r.itemNode, stamped);
      r.ids.ids.reserve(n);
      for (size_t k = 0; k < n; ++k) r.ids.ids.push_back(TMClient::UidGenerator::Generate());
    }
  };
  // Parsing reads nothing of the store or of this service and each item writes only its own
  // entry, so a large response (a first sync) is parsed a run of items per thread; the items
  // are applied in their order afterwards all the same.
  constexpr size_t kItemsPerThread = 500;
  constexpr size_t kMostThreads = 4;
  const size_t n = received.size();
  const size_t threads =
      std::min({kMostThreads, std::max<size_t>(1, std::thread::hardware_concurrency()),
                std::max<size_t>(1, n / kItemsPerThread)});
  const size_t run = (n + threads - 1) / std::max<size_t>(1, threads);
  std::vector<std::thread> helpers;
  size_t from = run;
  for (; threads > 1 && from < n; from += run) {
    try {
      helpers.emplace_back(parse, from, std::min(n, from + run));
    } catch (const std::system_error&) {
      break;  // no thread to be had: this one parses the rest
    }
  }
  parse(0, std::min(n, run));
  parse(std::min(n, from), n);
  for (std::thread& t : helpers) t.join();
}

ReturnCode SyncService::HandleSyncItems(
    const google::protobuf::RepeatedPtrField<tmsync::SyncItem>& items, int count) {
  SYNC_LOG(kLogDebug, "%d Sync Items detected", count);
  std::vector<ReceivedItem> received(
      static_cast<size_t>(std::max(0, std::min(count, items.size()))));
  ParseReceivedItems(items, received);

  // One transaction for all of them (a part of the response's own when one is open).
  LibrarianLock lock(LibrarianLock::Mode::LockedTransaction);
  Librarian::KeepServerRows keep(*lock.get());
  std::vector<std::string> files;
  ReturnCode result = ApplyReceivedItems(received, files);
  if (applyingResponse_) {
    responseBookFiles_.insert(responseBookFiles_.end(), files.begin(), files.end());
  } else if (!lock.commit().IsError()) {
    DeleteBookFiles(files);
  }
  return result;
}

}  // namespace TMInternal
