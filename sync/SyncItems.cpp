// Received sync items: deletions, payloads mapped to nodes, local ids, storage and the change
// lists the page is told about.
#include <algorithm>
#include <filesystem>
#include <set>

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
  LibrarianLock lock(false, false);
  return lock->findUidMatching(FieldMatchMap{{table, {{"guid", guid}}}});
}

ReturnCode SyncService::ReportFailedItem(const tmsync::SyncItem& item) {
  return tracker_->AddItemError(item.has_guid() ? item.guid() : "", item.has_luid() ? item.luid() : "",
                                SyncCategoryToDatastore(item.categorytype()), item.action());
}

void SyncService::StampReceivedNode(const tmsync::SyncItem& item, DataNode& node) {
  if (item.has_modtime())
    AttrRef(node, "tm_server_modtime") = std::to_string(static_cast<unsigned long long>(item.modtime()));
  if (item.has_guid() && !item.guid().empty()) {
    AttrRef(node, "guid") = item.guid();
    std::string uid = FindUidByGuid(node.name, item.guid());
    if (uid.empty()) uid = item.guid();
    AttrRef(node, "tm_uid") = uid;
  }
}

ReturnCode SyncService::MergeNode(DataNode& node, const std::string& parentUid) {
  ReturnCode result(kReturnCode_OK);
  auto field = uidFields_.find(node.name);
  const std::string idField = field == uidFields_.end() ? "" : field->second;
  std::string candidate;
  bool failed = false;
  if (idField == "__PARENT__") {
    if (parentUid.empty()) {
      result = ReturnCode(kReturnCode_IllegalArgumentException, TM_RC_HERE);
      result.SetInfoText("need to add parent's UID to node, but we don't know of one; child:[" + node.name + "]");
      result.Log(kChannel, TMUtil::kLogError);
      failed = true;
    }
    candidate = parentUid;
  } else if (node.name == "ContributorV1") {
    candidate = AttrOf(node, "lastName") + "@" + AttrOf(node, "firstName") + "@" + AttrOf(node, "middleName") +
                "@" + AttrOf(node, "role");
  } else if (!idField.empty()) {
    candidate = AttrOf(node, idField);
    if (candidate.empty()) {
      result = ReturnCode(kReturnCode_IllegalArgumentException, TM_RC_HERE);
      result.SetInfoText("can't find uidField:[" + idField + "] on item:[" + node.name + "]");
      result.Log(kChannel, TMUtil::kLogError);
      failed = true;
    }
  } else {
    candidate = TMClient::UidGenerator::Generate();
  }
  std::string& uid = AttrRef(node, "tm_uid");
  if (uid.empty()) uid = candidate;
  if (failed) return result;
  const std::string myUid = uid;
  if (node.children) {
    std::set<std::string> replaced;
    for (auto& [key, child] : *node.children) {
      if (!child) continue;
      auto cf = uidFields_.find(child->name);
      const bool generated = (cf == uidFields_.end() || cf->second.empty()) && child->name != "ContributorV1";
      if (generated && replaced.insert(child->name).second) {
        // Id-less children get a new id on every merge: the stored ones are replaced, not added to.
        LibrarianLock lock(false, false);
        for (const std::string& old : lock->getChildren(node.name, myUid, child->name))
          lock->remove(child->name, old);
      }
      MergeNode(*child, myUid);
    }
  }
  return ReturnCode(kReturnCode_OK);
}

ReturnCode SyncService::HandleLibraryObject(const tmsync::SyncItem& item, std::unique_ptr<DataNode>& node,
                                            std::string& ean) {
  LibrarianLock lock(false, false);
  if (!item.has_data() || item.data().empty()) {
    SYNC_LOG(kLogError, "LibraryObject syncitem has no data");
    return ReturnCode(kReturnCode_IllegalArgumentException, TM_RC_HERE);
  }
  tmsync::LibraryV2 library;
  if (!Parse(item, &library)) return ReturnCode(kReturnCode_XMLParserException, TM_RC_HERE);
  SYNC_LOG(kLogDebug, "...found item, LibraryObjectV2:\n%s", SyncLogText(library).c_str());
  if (library.has_library()) {
    const tmsync::LibraryItemV2& li = library.library();
    MessageNodeMapper mapper;
    mapper.MessageToNode(li, nullptr, "");
    std::unique_ptr<DataNode> itemNode = mapper.TakeRoot();
    if (!li.has_item() || !itemNode) {
      SYNC_LOG(kLogError, "LibraryItemV2 is missing LibraryProductV2 which is a required field!");
      return ReturnCode(kReturnCode_IllegalArgumentException, TM_RC_HERE);
    }
    StampReceivedNode(item, *itemNode);
    ean = (li.has_issampleean() && li.issampleean() && li.item().has_sampleean()) ? li.item().sampleean()
                                                                                  : li.item().ean();
    AttrRef(*itemNode, "tm_ean") = ean;
    if (item.action() != tmsync::REPLACE) {
      std::vector<std::string> guids;
      lock->selectWhere({"guid"}, "LibraryItemV2", {{"tm_ean", ean}}, guids);
      const bool other = std::any_of(guids.begin(), guids.end(), [&](const std::string& g) { return g != item.guid(); });
      const auto& state = library.state();
      if (other && state.has_rentalinfo() && state.rentalinfo().has_textbookcode() &&
          state.rentalinfo().has_isfreetrial()) {
        const std::string code = state.rentalinfo().textbookcode();
        const std::string trial = state.rentalinfo().isfreetrial() ? "TRUE" : "FALSE";
        std::vector<std::string> states;
        lock->selectWhere({"tm_uid"}, "LibraryItemStateV2", {{"tm_ean", ean}}, states);
        for (const std::string& s : states) {
          for (const std::string& r : lock->getChildren("LibraryItemStateV2", s, "RentalStateInfoV1")) {
            if (Field(lock, "RentalStateInfoV1", r, "textBookCode") == code &&
                Field(lock, "RentalStateInfoV1", r, "isFreeTrial") == trial) {
              SYNC_LOG(kLogWarn, "Server sent duplicate GUID:[%s] for EAN:[%s]", item.guid().c_str(), ean.c_str());
              return ReturnCode(kReturnCode_DuplicateExists, TM_RC_HERE);
            }
          }
        }
      }
    }
    MergeNode(*itemNode, "");
    lock->addNode(*itemNode, false);
    const std::string uid = AttrOf(*itemNode, "tm_uid");
    TMClient::CacheProductUid(ean, TMClient::kProductUidItem, uid);
    TMClient::CacheProductUid(ean, TMClient::kProductUidLibraryProduct, uid);
  } else if (FindUidByGuid("LibraryItemV2", item.guid()).empty()) {
    SYNC_LOG(kLogWarn, "Server sent LibraryItemState for which we have no LibraryItem, guid: %s", item.guid().c_str());
    return ReturnCode(kReturnCode_NotFoundException, TM_RC_HERE);
  }
  MessageNodeMapper mapper;
  mapper.MessageToNode(library.state(), nullptr, "");
  node = mapper.TakeRoot();
  if (!node) return ReturnCode(kReturnCode_XMLParserException, TM_RC_HERE);
  const std::string luid = item.has_luid() ? item.luid() : "";
  if (ean.empty()) ean = Field(lock, "LibraryItemV2", luid, "tm_ean");
  if (ean.empty()) ean = library.state().ean();
  AttrRef(*node, "tm_ean") = ean;
  const int32_t archiving = static_cast<int32_t>(StringToInt64(Field(lock, "LibraryItemStateV2", luid, "tm_archivingState")));
  if (archiving == 2 || archiving == 4) AttrRef(*node, "tm_archivingState") = "0";
  return ReturnCode(kReturnCode_OK);
}

ReturnCode SyncService::HandleSyncItems(const google::protobuf::RepeatedPtrField<tmsync::SyncItem>& items,
                                        int count) {
  ReturnCode result(kReturnCode_OK);
  LibrarianLock lock(false, false);
  changes_.clear();
  const std::vector<std::string> states =
      lock->findUidsMatching(FieldMatchMap{{"LibraryItemStateV2", {{"tm_deleted", "0"}}}});
  const std::vector<std::string> lists = lock->findUidsMatching(FieldMatchMap{{"ListSyncV1", {{"tm_deleted", "0"}}}});
  auto contains = [](const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
  };
  SYNC_LOG(kLogDebug, "%d Sync Items detected", count);

  for (int i = 0; i < count && i < items.size(); ++i) {
    const tmsync::SyncItem& item = items.Get(i);
    SYNC_LOG(kLogDebug, "...found item, SyncItem:\n%s", SyncLogText(item).c_str());
    const int category = item.categorytype();
    const int action = item.action();
    const std::string guid = item.has_guid() ? item.guid() : "";
    const std::string luid = item.has_luid() ? item.luid() : "";
    auto types = categoryTypes_.find(category);

    if ((action == tmsync::DELETE || action == tmsync::REPLACE) && types != categoryTypes_.end() && !guid.empty()) {
      const std::string& first = types->second.front();
      const std::string uid = FindUidByGuid(first, guid);
      if (!uid.empty()) {
        if (category == tmsync::LIST) {
          AddChange("folderRemoved", uid);
        } else {
          std::string keyField = "ean";
          if ((category == tmsync::LIBRARY || category == tmsync::LIBRARYOBJECT) && action == tmsync::DELETE) {
            const std::string path = Field(lock, "LibraryItemV2", uid, "AssetPath");
            std::error_code ec;
            if (!path.empty() && std::filesystem::is_regular_file(path, ec)) {
              if (!std::filesystem::remove(path, ec))
                SYNC_LOG(kLogError, "could not delete the book file %s", path.c_str());
            }
            keyField = "tm_ean";
          }
          const std::string ean = Field(lock, first, uid, keyField);
          if (!ean.empty()) {
            if (category <= tmsync::READPOSITION) AddChange("productUpdated", ean);
            if ((category == tmsync::LIBRARY || category == tmsync::LIBRARYOBJECT) && action == tmsync::DELETE) {
              AddChange("productRemoved", ean);
              TMClient::ForgetCachedProductUids(ean);
            }
          }
        }
        for (const std::string& type : types->second) lock->removeFamily(type, uid);
      }
    }
    if (action == tmsync::DELETE) continue;

    std::string ean;
    std::unique_ptr<DataNode> node;
    bool parsed = true;
    auto needData = [&](const char* what) {
      if (item.has_data() && !item.data().empty()) return true;
      SYNC_LOG(kLogError, "%s syncitem has no data", what);
      ReportFailedItem(item);
      return false;
    };
    switch (category) {
      case tmsync::BOOKMARK:
      case tmsync::ANNOTATION: {
        if (!needData(category == tmsync::BOOKMARK ? "Bookmark" : "Annotation")) continue;
        std::unique_ptr<google::protobuf::Message> m;
        if (category == tmsync::BOOKMARK) m = std::make_unique<tmsync::BookMarkV1>();
        else m = std::make_unique<tmsync::AnnotationV1>();
        parsed = Parse(item, m.get());
        if (parsed) {
          SYNC_LOG(kLogDebug, "...found item, %s:\n%s", m->GetDescriptor()->name().c_str(), SyncLogText(*m).c_str());
          MessageNodeMapper mapper;
          mapper.MessageToNode(*m, nullptr, "");
          node = mapper.TakeRoot();
          const auto* f = m->GetDescriptor()->FindFieldByName("ean");
          ean = m->GetReflection()->GetString(*m, f);
        }
        break;
      }
      case tmsync::READPOSITION: {
        if (!needData("ReadPosition")) continue;
        tmsync::ReadPositionV1 m;
        parsed = Parse(item, &m);
        if (parsed) {
          SYNC_LOG(kLogDebug, "...found item, ReadPositionV1:\n%s", SyncLogText(m).c_str());
          MessageNodeMapper mapper;
          mapper.MessageToNode(m, nullptr, "");
          node = mapper.TakeRoot();
          std::string state = lock->findUidMatching(FieldMatchMap{{"LibraryItemStateV2", {{"ean", m.ean()}}}});
          if (!state.empty()) {
            ean = Field(lock, "LibraryItemStateV2", state, "tm_ean");
          } else if (!lock->findUidMatching(FieldMatchMap{{"LibraryItemStateV2", {{"tm_ean", m.ean()}}}}).empty()) {
            ean = m.ean();
          }
        }
        break;
      }
      case tmsync::LIBRARY:
        SYNC_LOG(kLogError, "...ignoring UNSUPPORTED item, LibraryItemV1\n");
        continue;
      case tmsync::LIBRARYSTATE: {
        tmsync::LibraryItemStateV2 m;
        parsed = Parse(item, &m);
        if (parsed) {
          MessageNodeMapper mapper;
          mapper.MessageToNode(m, nullptr, "");
          node = mapper.TakeRoot();
          ean = Field(lock, "LibraryItemV2", luid, "tm_ean");
          if (ean.empty()) ean = m.ean();
          if (node) AttrRef(*node, "tm_ean") = ean;
        }
        break;
      }
      case tmsync::DISPLAYTABLES:
        SYNC_LOG(kLogWarn, "don't know what to do with DISPLAYTABLES sync data!!");
        continue;
      case tmsync::ABC:
        SYNC_LOG(kLogWarn, "don't know what to do with ABC sync data!!");
        continue;
      case tmsync::USERPROFILES:
        SYNC_LOG(kLogWarn, "don't know what to do with USERPROFILES sync data!!");
        continue;
      case tmsync::RECOMMENDFROMFRIEND:
        SYNC_LOG(kLogWarn, "don't know what to do with RECOMMENDFROMFRIEND sync data!!");
        continue;
      case tmsync::LENDREQUEST:
        SYNC_LOG(kLogWarn, "don't know what to do with LENDREQUEST sync data!!");
        continue;
      case tmsync::LIBRARYOBJECT: {
        ReturnCode rc = HandleLibraryObject(item, node, ean);
        if (rc.IsError()) {
          if (!rc.IsCode(kReturnCode_XMLParserException)) {
            ReportFailedItem(item);
            continue;
          }
          parsed = false;
        }
        break;
      }
      case tmsync::LIST: {
        if (!needData("LibraryObject")) continue;
        community::ListSyncV1 m;
        parsed = Parse(item, &m);
        if (parsed) {
          SYNC_LOG(kLogDebug, "...found item, ListSyncV1:\n%s", SyncLogText(m).c_str());
          // The product of a list entry is not stored with the list.
          for (auto& entry : *m.mutable_items()) entry.clear_item();
          MessageNodeMapper mapper;
          mapper.MessageToNode(m, nullptr, "");
          node = mapper.TakeRoot();
        }
        break;
      }
      default:
        SYNC_LOG(kLogWarn, "unknown Sync Category detected: %d", category);
        break;
    }
    if (!parsed || !node) {
      SYNC_LOG(kLogError,
               "Failed to serialize object. The parser's GPB root is null, so there is most likely an invalid gpb "
               "message.");
      ReportFailedItem(item);
      continue;
    }
    StampReceivedNode(item, *node);
    result = MergeNode(*node, "");
    const std::string uid = AttrOf(*node, "tm_uid");
    if (category == tmsync::LIBRARYOBJECT) TMClient::CacheProductUid(ean, TMClient::kProductUidItemState, uid);
    if (category == tmsync::READPOSITION) TMClient::CacheProductUid(ean, TMClient::kProductUidReadPosition, uid);
    switch (action) {
      case tmsync::ADD:
      case tmsync::UPDATE:
      case tmsync::CONFLICT:
      case tmsync::REPLACE:
        lock->addNode(*node, false);
        if (!ean.empty()) {
          if (category <= tmsync::READPOSITION) {
            AddChange("productUpdated", ean);
          } else if (category == tmsync::LIBRARYOBJECT) {
            if (action == tmsync::REPLACE) AddChange("productUpgraded", ean);
            else if (action == tmsync::ADD && !contains(states, luid)) AddChange("productAdded", ean);
            else AddChange("productUpdated", ean);
          }
        }
        if (category == tmsync::LIST && AttrOf(*node, "category") != "0") {
          AddChange(action == tmsync::ADD && !contains(lists, uid) ? "folderAdded" : "folderUpdated", uid);
        }
        break;
      default:
        SYNC_LOG(kLogError, "Unknown SyncItem.action %d", action);
        break;
    }
  }
  return result;
}

}  // namespace TMInternal
