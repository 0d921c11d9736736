/*
 * Runs the client side of a SyncML 1.1 exchange between the local store and the service.
 * SyncSession holds the anchors, the command handler, one request and one response. newRequest
 * gathers the queued SyncItem rows and write turns them into XML; the answer then comes in through
 * handleResponse or receiveChunk, and SyncMLXMLParser passes its changes and statuses to the
 * handler. The handler's writes share one transaction, which commit or abort ends. Received
 * changes are themselves queued as SyncItem rows, so that the following request can confirm them.
 */
#include "legacyclient/sync/SyncML.h"

#include <cstdlib>
#include <mutex>

#include "legacyclient/services/Logger.h"
#include "legacyclient/services/TextHelpers.h"
#include "legacyclient/store/Device.h"
#include "legacyclient/sync/CodeTables.h"
#include "legacyclient/sync/SyncRecords.h"

namespace TMClient_1_0 {

namespace {

constexpr const char kSessionSource[] = "SyncSession";
constexpr const char kHandlerSource[] = "SyncResponseCommandHandler";

// Describes one kind of synced data. It has two numbers that must not be mixed: bit is its place
// in the session's kinds mask, dataType is what SyncItem rows carry. Bit 8, for example, is data
// type 3, while data type 8 has bit 2.
struct Kind {
  int bit;
  int dataType;
  const char* logName;
  const char* suffix;
  const char* store;
  // Read and write the stored anchor of this kind; the session reads it when it is created and
  // writes it in commit.
  int64_t (*getAnchor)();
  bool (*setAnchor)(int64_t);
};

// The order of the rows is the order in which the request writes its status, map and sync blocks.
const Kind kKinds[] = {
    {1, 1, "PRODUCTS", "/products", "digital_locker", &Device::getLastProductsSync,
     &Device::setLastProductsSync},
    {2, 8, "PRODUCT STATES", "/product_states", "locker_item_state",
     &Device::getLastProductStatesSync, &Device::setLastProductStatesSync},
    {4, 9, "BOOKMARKS", "/bookmarks", "bookmarks", &Device::getLastBookmarksSync,
     &Device::setLastBookmarksSync},
    {8, 3, "ANNOTATIONS", "/annotations", "annotations", &Device::getLastAnnotationsSync,
     &Device::setLastAnnotationsSync},
    {16, 12, "FOLDERS", "/folders", "folders", &Device::getLastFoldersSync,
     &Device::setLastFoldersSync},
};

// Expects a single bit; a mask of several bits matches no row and gives null.
const Kind* KindOfBit(int bit) {
  for (const auto& k : kKinds) {
    if (k.bit == bit) return &k;
  }
  return nullptr;
}

const Kind* KindOfType(int type) {
  for (const auto& k : kKinds) {
    if (k.dataType == type) return &k;
  }
  return nullptr;
}

// Guards gAuthority, which may be set while another thread builds or compares store addresses.
std::mutex gAuthorityMutex;
std::string gAuthority = "com.legacy.invalid";

int IntegerOf(const std::string& text) { return std::atoi(text.c_str()); }

// Server references can carry two parts split by a bar: "a|77" gives "77", and text without a
// second part gives empty text.
std::string SecondPiece(const std::string& text) {
  std::vector<std::string> pieces;
  Tokenize(text, pieces, "|");
  return pieces.size() >= 2 ? pieces[1] : std::string();
}

// Compares only the start of the text, so characters after the command name are ignored; an
// unknown command gives 0. The codes for Add and Delete are later compared with SyncItem::kAdd and
// SyncItem::kDelete, so they must agree with them.
int CommandCode(const std::string& text) {
  static const std::pair<const char*, int> kCommands[] = {
      {"Add", 2}, {"Replace", 4}, {"Delete", 3}, {"Sync", 1}, {"Alert", 5}, {"Map", 6}};
  for (const auto& [name, code] : kCommands) {
    if (text.compare(0, std::char_traits<char>::length(name), name) == 0) return code;
  }
  return 0;
}

bool Success(int status) { return status >= 200 && status <= 299; }

// Element text of the header, statuses, maps and LocURIs: only what XML itself needs is escaped,
// so addresses stay readable.
std::string EscapeText(const std::string& text) {
  std::string out;
  for (char c : text) {
    // Handles one input character at a time, so the ampersand of an inserted reference is not
    // escaped again.
    if (c == '&')
      out += "&#x26;";
    else if (c == '<')
      out += "&#x3c;";
    else if (c == '>')
      out += "&#x3e;";
    else
      out += c;
  }
  return out;
}

}  // namespace

// Store addresses are built from this value both for the request and to recognise those in the
// answer. Set it before a session starts, since a change in between would leave the answer's
// addresses unmatched.
void SetSyncStoreAuthority(const std::string& authority) {
  std::lock_guard<std::mutex> lock(gAuthorityMutex);
  gAuthority = authority;
}

// A data type outside kKinds gives empty text.
std::string StoreUri(int dataType) {
  const Kind* kind = KindOfType(dataType);
  if (!kind) return {};
  std::lock_guard<std::mutex> lock(gAuthorityMutex);
  return "uri://" + gAuthority + "/store/" + kind->store;
}

// Matches by prefix, so an address with further text after the store name is still recognised; 0
// means no match. Each type listed here must have a row in kKinds: without one StoreUri would
// return empty text, which is a prefix of everything.
int DataTypeOfStoreUri(const std::string& text) {
  for (int type : {3, 9, 8, 1, 12}) {
    const std::string uri = StoreUri(type);
    if (text.compare(0, uri.size(), uri) == 0) return type;
  }
  return 0;
}

int DataTypeOfKindBit(int bit) {
  const Kind* kind = KindOfBit(bit);
  return kind ? kind->dataType : 0;
}

int KindBitOfDataType(int dataType) {
  const Kind* kind = KindOfType(dataType);
  return kind ? kind->bit : 0;
}

// ---- command handler ----

void SyncResponseCommandHandler::ensureTransaction() {
  // The add, delete, replace and status methods call this first, so the first of them opens the
  // transaction and the others join it.
  if (transactionOpen_) return;
  DataStore::getInstance().beginTransaction();
  transactionOpen_ = true;
}

// Queues a change that came from the server. Both flags start out false, which makes the next
// SyncRequest pick the row up for a status and, if it is an Add, for a map entry. The row is
// stamped with the session's next anchor for its kind.
void SyncResponseCommandHandler::record(int dataType, int64_t id, const std::string& source,
                                        int operation, const std::string& data) {
  SyncItem::insertRow(dataType, id, source, SyncItem::kServer, operation, false, false,
                      session_.anchor(KindBitOfDataType(dataType)).next, data);
}

void SyncResponseCommandHandler::addAnnotation(TextAnnotation& r, const std::string& source) {
  ensureTransaction();
  Log(kLogInfo, kHandlerSource, 132, "%s", "Added Annotation:");
  // Recorded only after a successful insert, as the row id is what the service will be told and a
  // failed insert must not be confirmed.
  if (r.insert() == 1000) record(3, r.getId(), source, SyncItem::kAdd, "");
}

void SyncResponseCommandHandler::addBookmark(Bookmark& r, const std::string& source) {
  ensureTransaction();
  if (r.insert() == 1000) record(9, r.getId(), source, SyncItem::kAdd, "");
}

void SyncResponseCommandHandler::addProductState(ProductState& r, const std::string& source) {
  ensureTransaction();
  if (r.insert() == 1000) record(8, r.getId(), source, SyncItem::kAdd, "");
}

// Stores a received product and returns its locker EAN, or empty text when nothing was stored,
// which tells the caller not to count it.
void SyncResponseCommandHandler::addLibraryItem(Product& r, const std::string& source,
                                                std::string& lockerEan) {
  ensureTransaction();
  lockerEan.clear();
  // An Add the service repeats updates the item it already gave, rather than a second copy.
  if (auto existing = Product::findByLockerEan(GetLockerEan(&r))) {
    ColumnMap map;
    r.toMap(map);
    existing->fromMap(map);
    // The locker item is an object of its own, so the stored product gets a separate copy and r
    // keeps its own.
    if (r.getLockerItem())
      existing->setLockerItem(std::make_unique<LockerItem>(*r.getLockerItem()));
    if (existing->update() != 1000) return;
    lockerEan = GetLockerEan(existing.get());
    record(1, existing->getId(), source, SyncItem::kAdd, existing->getEan());
    return;
  }
  if (r.insert() != 1000 || r.getId() == 0) return;
  lockerEan = GetLockerEan(&r);
  record(1, r.getId(), source, SyncItem::kAdd, r.getEan());
}

// updated becomes true only when a folder with the same folder id existed and was saved; the
// caller uses it to choose the summary category.
void SyncResponseCommandHandler::addFolder(Folder& r, const std::string& source, bool& updated) {
  ensureTransaction();
  updated = false;
  if (auto existing = Folder::findByFolderId(r.folderId())) {
    existing->createFromParsed(r);
    if (existing->update() == 1000) {
      updated = true;
      record(12, existing->getId(), source, SyncItem::kAdd, "");
    }
    return;
  }
  if (r.insert() == 1000) record(12, r.getId(), source, SyncItem::kAdd, "");
}

// The target is the local row id. The EAN is read before the removal and handed back for the
// summary; it stays empty when no such annotation is stored.
void SyncResponseCommandHandler::deleteAnnotation(const std::string& source,
                                                  const std::string& target, std::string& ean) {
  ensureTransaction();
  ean.clear();
  auto stored = TextAnnotation::findById(IntegerOf(target));
  if (!stored) return;
  ean = stored->productEan();
  if (stored->remove() == 1000) record(3, stored->getId(), source, SyncItem::kDelete, "");
}

void SyncResponseCommandHandler::deleteBookmark(const std::string& source,
                                                const std::string& target, std::string& ean) {
  ensureTransaction();
  ean.clear();
  auto stored = Bookmark::findById(IntegerOf(target));
  if (!stored) return;
  ean = stored->productEan();
  if (stored->remove() == 1000) record(9, stored->getId(), source, SyncItem::kDelete, "");
}

// Finds the product by the delivery id in the second part of the source: "a|77" looks for 77. The
// locker EAN and file name are taken before the row is removed, because the caller reports them
// and the clean-up below needs the EAN.
void SyncResponseCommandHandler::deleteLibraryItem(const std::string& source,
                                                   std::string& lockerEan, std::string& localFile) {
  ensureTransaction();
  lockerEan.clear();
  localFile.clear();
  const std::string delivery = SecondPiece(source);
  if (delivery.empty()) return;
  auto stored = Product::findByDeliveryId(StringToInt64(delivery.c_str()));
  if (!stored) return;
  lockerEan = GetLockerEan(stored.get());
  localFile = stored->localFilename();
  if (stored->remove() != 1000) return;
  // The book's own records go with it rather than stay behind without their book.
  SqliteDatabase& db = SqliteDatabase::getInstance();
  // Quotes within the EAN are escaped because it becomes part of the SQL text.
  const std::string ean = "'" + EscapeSqlQuotes(lockerEan) + "'";
  db.exec("DELETE FROM tm_client_product_states WHERE product_ean = " + ean);
  db.exec("DELETE FROM tm_client_bookmarks WHERE product_ean = " + ean);
  // Annotations are loaded and removed one at a time through their own remove method, unlike the
  // product states and bookmarks, which go by direct SQL.
  std::vector<std::unique_ptr<TextAnnotation>> notes;
  TextAnnotation::findByProduct(stored.get(), 0, notes);
  for (auto& note : notes) note->remove();
  FolderProduct::removeProductFromAllFolders(lockerEan);
  record(1, stored->getId(), source, SyncItem::kDelete, "");
}

// Needs only the source, whose second part is the delivery id; without that part nothing is
// deleted.
void SyncResponseCommandHandler::deleteProductState(const std::string& source) {
  ensureTransaction();
  const std::string delivery = SecondPiece(source);
  if (delivery.empty()) return;
  auto stored = ProductState::findByDeliveryId(StringToInt64(delivery.c_str()));
  if (!stored) return;
  if (stored->remove() == 1000) record(8, stored->getId(), source, SyncItem::kDelete, "");
}

void SyncResponseCommandHandler::deleteFolder(const Folder* r, const std::string& source,
                                              const std::string& target) {
  ensureTransaction();
  // A folder id from the parsed record comes first; without one the target is read as the local
  // row id.
  auto stored = (r && !r->folderId().empty()) ? Folder::findByFolderId(r->folderId())
                                              : Folder::findById(IntegerOf(target));
  if (!stored) return;
  if (stored->remove() == 1000) record(12, stored->getId(), source, SyncItem::kDelete, "");
}

namespace {
// Copies the received values into the stored object through a column map and saves it. The update
// runs on the object loaded from the store; true means that it was saved.
template <typename T>
bool TakeOver(T& stored, const T& received) {
  ColumnMap map;
  received.toMap(map);
  stored.fromMap(map);
  return stored.update() == 1000;
}
}  // namespace

// The target names the local row. If it no longer exists, nothing is written or recorded.
void SyncResponseCommandHandler::replaceAnnotation(TextAnnotation& r, const std::string& source,
                                                   const std::string& target) {
  ensureTransaction();
  auto stored = TextAnnotation::findById(IntegerOf(target));
  if (stored && TakeOver(*stored, r))
    record(3, stored->getId(), source, SyncItem::kReplace, target);
}

void SyncResponseCommandHandler::replaceBookmark(Bookmark& r, const std::string& source,
                                                 const std::string& target) {
  ensureTransaction();
  auto stored = Bookmark::findById(IntegerOf(target));
  if (stored && TakeOver(*stored, r))
    record(9, stored->getId(), source, SyncItem::kReplace, target);
}

void SyncResponseCommandHandler::replaceLibraryItem(Product& r, const std::string& source,
                                                    const std::string& target) {
  ensureTransaction();
  auto stored = Product::findByRowId(IntegerOf(target));
  if (!stored) return;
  ColumnMap map;
  r.toMap(map);
  stored->fromMap(map);
  if (stored->update() == 1000) record(1, stored->getId(), source, SyncItem::kReplace, target);
}

void SyncResponseCommandHandler::replaceProductState(ProductState& r, const std::string& source,
                                                     const std::string& target) {
  ensureTransaction();
  Log(kLogInfo, kHandlerSource, 453, "%s", "Replaced ProductState");
  auto stored = ProductState::findById(IntegerOf(target));
  if (stored && TakeOver(*stored, r)) record(8, stored->getId(), source, SyncItem::kReplace, "");
}

// Handles the service's verdict on one local change that was sent. A refusal leaves the queued row
// untouched; a success marks it as done and stores the reference the service gave for the record.
void SyncResponseCommandHandler::itemStatus(int dataType, int64_t localId,
                                            const std::string& targetRef, int status, int command) {
  ensureTransaction();
  if (!Success(status)) {
    // Remembered so that markSent passes over this change and it goes out again in a later run.
    refused_.insert({dataType, localId});
    Log(kLogError, kHandlerSource, __LINE__,
        "Change of kind %d, id %lld refused with status %d; kept for the next run", dataType,
        static_cast<long long>(localId), status);
    return;
  }
  // Any command other than Add or Delete is looked up as a Replace.
  const int operation =
      (command == SyncItem::kAdd || command == SyncItem::kDelete) ? command : SyncItem::kReplace;
  std::vector<std::unique_ptr<SyncItem>> items;
  SyncItem::findMatching(dataType, SyncItem::kAnyFlag, SyncItem::kAnyFlag, operation, 0,
                         SyncItem::kLocal, localId, items);
  if (!items.empty()) {
    items[0]->setAcked(true);
    items[0]->setMapped(true);
    items[0]->update();
  }
  // For annotations and bookmarks the reference becomes the server id, for folders the folder id.
  // Products and product states have no such field to fill here. A record that has since been
  // deleted is skipped.
  if (dataType == 3) {
    if (auto a = TextAnnotation::findById(localId)) {
      a->setServerId(targetRef);
      a->update();
    }
  } else if (dataType == 9) {
    if (auto b = Bookmark::findById(localId)) {
      b->setServerId(targetRef);
      b->update();
    }
  } else if (dataType == 12) {
    if (auto f = Folder::findById(localId)) {
      f->setFolderId(targetRef);
      f->update();
    }
  }
}

// Marks the waiting server rows of this kind as mapped, with 418 taken like 200. It runs while the
// status is being read, before applyCollected records the Adds of the same answer, so those remain
// unmapped for the next request.
void SyncResponseCommandHandler::mapStatus(int dataType, int status) {
  ensureTransaction();
  if (status != 200 && status != 418) return;
  std::vector<std::unique_ptr<SyncItem>> items;
  SyncItem::findMatching(dataType, SyncItem::kAnyFlag, 0, SyncItem::kAnyOperation, 0,
                         SyncItem::kServer, 0, items);
  for (auto& item : items) {
    item->setMapped(true);
    item->update();
  }
}

// ---- request ----

SyncRequest::SyncRequest(SyncSession& session)
    : session_(session), mode_(session.refreshRequired() ? 201 : 200) {
  // Takes the queue as it stands now. Statuses are server changes not yet acknowledged, maps are
  // server Adds not yet mapped, and changes are local edits with neither flag set. Rows queued
  // later are not in this request, and markSent does not touch them.
  for (const auto& kind : kKinds) {
    if (!(session.kinds() & kind.bit)) continue;
    KindLists lists;
    lists.dataType = kind.dataType;
    SyncItem::findMatching(kind.dataType, 0, SyncItem::kAnyFlag, SyncItem::kAnyOperation, 0,
                           SyncItem::kServer, 0, lists.statuses);
    // Folders get no map entries; they are identified by their folder id.
    if (kind.dataType != 12) {
      SyncItem::findMatching(kind.dataType, SyncItem::kAnyFlag, 0, SyncItem::kAdd, 0,
                             SyncItem::kServer, 0, lists.maps);
    }
    SyncItem::findMatching(kind.dataType, 0, 0, SyncItem::kAnyOperation, 0, SyncItem::kLocal, 0,
                           lists.changes);
    kinds_.push_back(std::move(lists));
  }
}

namespace {
// The device id followed by the suffix of the kind. The result is already escaped, so callers must
// not escape it again.
std::string LocalUri(const SyncSession& s, int dataType) {
  const Kind* kind = KindOfType(dataType);
  return EscapeText(s.deviceId() + (kind ? kind->suffix : ""));
}
}  // namespace

// The bit must be one from kKinds, as its row is used without a null test. The alert tells the
// service which span is being synced, from the last stored anchor to the new one.
void SyncRequest::writeAlert(std::string& out, int bit, int code) {
  const Kind* kind = KindOfBit(bit);
  const SyncSession::Anchor anchor = session_.anchor(bit);
  out += "<Alert><CmdID>" + std::to_string(nextCmd()) + "</CmdID><Data>" + std::to_string(code) +
         "</Data><Item><Target><LocURI>" + EscapeText(StoreUri(kind->dataType)) +
         "</LocURI></Target><Source><LocURI>" + LocalUri(session_, kind->dataType) +
         "</LocURI></Source><Meta><Anchor>";
  // A last anchor of 0 means that there is none yet and is written as an empty element.
  out +=
      anchor.last != 0 ? "<Last>" + Int64ToString(anchor.last) + "</Last>" : std::string("<Last/>");
  out += "<Next>" + Int64ToString(anchor.next) + "</Next></Anchor></Meta></Item></Alert>";
}

// Confirms received changes: one status for the Sync command as a whole, then one for each change.
// The source is the server's reference and the target the local row id.
void SyncRequest::writeStatusBlock(std::string& out, const KindLists& kind) {
  if (kind.statuses.empty()) return;
  const std::string store = EscapeText(StoreUri(kind.dataType));
  out += "<Status><CmdID>" + std::to_string(nextCmd()) +
         "</CmdID><MsgRef>0</MsgRef><CmdRef>0</CmdRef><Cmd>Sync</Cmd><SourceRef>" + store +
         "</SourceRef><TargetRef>" + LocalUri(session_, kind.dataType) +
         "</TargetRef><Data>200</Data></Status>";
  for (const auto& item : kind.statuses) {
    out += "<Status><CmdID>" + std::to_string(nextCmd()) +
           "</CmdID><MsgRef>0</MsgRef><CmdRef>0</CmdRef><Cmd>" +
           SyncOperationName(item->getSyncOperation()) + "</Cmd><SourceRef>" +
           EscapeText(item->serverId()) + "</SourceRef><TargetRef>" +
           Int64ToString(item->getDataId()) + "</TargetRef><Data>200</Data></Status>";
  }
}

// Tells the service which local row id each received Add was given.
void SyncRequest::writeMapBlock(std::string& out, const KindLists& kind) {
  if (kind.maps.empty()) return;
  out += "<Map><Source><LocURI>" + LocalUri(session_, kind.dataType) +
         "</LocURI></Source><Target><LocURI>" + EscapeText(StoreUri(kind.dataType)) +
         "</LocURI></Target>";
  for (const auto& item : kind.maps) {
    // Uses the part after the bar when there is one: "a|77" is sent as 77, and a plain "77" goes
    // out as it is.
    std::string target = SecondPiece(item->serverId());
    if (target.empty()) target = item->serverId();
    out += "<MapItem><Target><LocURI>" + EscapeText(target) + "</LocURI></Target><Source><LocURI>" +
           Int64ToString(item->getDataId()) + "</LocURI></Source></MapItem>";
  }
  out += "</Map>";
}

// Sends the local edits of one kind. In contrast to the status block, the source is here the local
// row id and the target the server id.
void SyncRequest::writeSyncBlock(std::string& out, const KindLists& kind) {
  if (kind.changes.empty()) return;
  out += "<Sync><Source><LocURI>" + LocalUri(session_, kind.dataType) +
         "</LocURI></Source><Target><LocURI>" + EscapeText(StoreUri(kind.dataType)) +
         "</LocURI></Target>";
  for (const auto& item : kind.changes) {
    const std::string command = SyncOperationName(item->getSyncOperation());
    const int cmdId = nextCmd();
    // Remembers which record each command number stands for, so that sentItem can check the
    // statuses of the answer against it.
    sentItems_[cmdId] = {kind.dataType, item->getDataId()};
    if (!command.empty()) out += "<" + command + ">";
    out += "<CmdID>" + std::to_string(cmdId) + "</CmdID><Item><Target><LocURI>" +
           EscapeText(item->serverId()) + "</LocURI></Target><Source><LocURI>" +
           Int64ToString(item->getDataId()) + "</LocURI></Source><Data>";
    // For a deleted annotation or bookmark there is no row to load, so the writers get null and
    // work from the server id.
    const bool keep = item->getSyncOperation() != SyncItem::kDelete;
    switch (kind.dataType) {
      case 3: {
        auto note = keep ? TextAnnotation::findById(item->getDataId()) : nullptr;
        WriteAnnotationItem(out, note.get(), item->serverId());
        break;
      }
      case 8:
        // If the state is no longer stored, the data element stays empty.
        if (auto state = ProductState::findById(item->getDataId()))
          WriteLockerStateData(out, *state);
        break;
      case 9: {
        auto mark = keep ? Bookmark::findById(item->getDataId()) : nullptr;
        WriteBookmark(out, mark.get(), item->data(), item->serverId());
        break;
      }
      case 12: {
        // Folders are looked up by the server id, not by the row id as the other kinds are.
        auto folder = Folder::findByFolderId(item->serverId());
        WriteFolder(out, folder.get(), item->serverId(), item->getModified());
        break;
      }
      default: break;
    }
    out += "</Data></Item>";
    if (!command.empty()) out += "</" + command + ">";
  }
  out += "</Sync>";
}

// Builds the whole message. Command numbers and sentItems_ start afresh, so a second call numbers
// its commands from the beginning again and forgets the earlier ones.
void SyncRequest::write(std::string& out) {
  out.clear();
  if (mode_ != 200 && mode_ != 201) return;
  nextCmdId_ = 1;
  sentItems_.clear();
  std::string url, host;
  GetServiceEndpoint(1, url, host);
  out +=
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<SyncML><SyncHdr><VerDTD>1.1</VerDTD><VerProto>SyncML/1.1"
      "</VerProto><SessionID>" +
      Int64ToString(session_.sessionId()) + "</SessionID><Target><LocURI>" + EscapeText(url) +
      "</LocURI></Target><Source><LocURI>" + EscapeText(session_.deviceId()) +
      "</LocURI></Source></SyncHdr><SyncBody>";
  auto has = [&](int bit) { return (session_.kinds() & bit) != 0; };
  // Alerts have an order of their own: products, annotations, product states, bookmarks, folders.
  // It differs from kKinds and holds bits, not data types.
  const int alertOrder[] = {1, 8, 2, 4, 16};
  // A refresh sends alerts alone. A normal run sends statuses and maps for the earlier answer
  // first, then the alerts, then the local changes.
  if (mode_ == 201) {
    for (int bit : alertOrder) {
      if (has(bit)) writeAlert(out, bit, 201);
    }
  } else {
    for (const auto& kind : kinds_) writeStatusBlock(out, kind);
    for (const auto& kind : kinds_) writeMapBlock(out, kind);
    for (int bit : alertOrder) {
      if (has(bit)) writeAlert(out, bit, 200);
    }
    for (const auto& kind : kinds_) writeSyncBlock(out, kind);
  }
  out += "<Final/></SyncBody></SyncML>";
}

// Marks what this request carried as done, so that it is not sent again. commit calls it after
// SyncItem::removeAcknowledged, so that call does not yet see the flags set here.
void SyncRequest::markSent() {
  for (auto& kind : kinds_) {
    for (auto* list : {&kind.statuses, &kind.maps, &kind.changes}) {
      for (auto& item : *list) {
        // A change the service refused stays queued for the next run.
        if (list == &kind.changes && session_.handler().isRefused(kind.dataType, item->getDataId()))
          continue;
        item->setAcked(true);
        item->setMapped(true);
        item->update();
      }
    }
  }
}

// Number, data type and row id must all agree. If command 7 was annotation 12, a status for
// command 7 that names record 13 is ignored.
bool SyncRequest::sentItem(int cmdId, int dataType, int64_t localId) const {
  auto it = sentItems_.find(cmdId);
  return it != sentItems_.end() && it->second.first == dataType && it->second.second == localId;
}

}  // namespace TMClient_1_0

namespace TMClient_1_0 {

// ---- answer ----

SyncMLXMLParser::SyncMLXMLParser(SyncResponse& response, SyncResponseCommandHandler& handler,
                                 const SyncRequest* request, int64_t sessionId)
    : response_(response), handler_(handler), request_(request), sessionId_(sessionId) {}

// delegate_ points into recordParser_, which is destroyed before the base class part, so it is
// cleared first.
SyncMLXMLParser::~SyncMLXMLParser() { delegate_ = nullptr; }

namespace {
bool IsItemData(XMLParser& p) {
  return p.isPath("/SyncML/SyncBody/Sync/Add/Item/Data") ||
         p.isPath("/SyncML/SyncBody/Sync/Delete/Item/Data") ||
         p.isPath("/SyncML/SyncBody/Sync/Replace/Item/Data");
}
}  // namespace

// From the opening of an item's data element to its close, everything goes to a record parser
// chosen by syncKind_. The kind comes from the source address of the Sync element, which therefore
// has to precede the items. With an unknown kind no parser is made and the data is passed over.
void SyncMLXMLParser::startElement(const std::string& name, const unsigned char** attributes) {
  pushPath(name);
  if (delegate_) {
    delegate_->startElement(name, attributes);
    return;
  }
  if (!IsItemData(*this)) return;
  switch (syncKind_) {
    case 3: recordParser_ = std::make_unique<TextAnnotationXMLParser>(); break;
    case 9: recordParser_ = std::make_unique<BookmarkXMLParser>(); break;
    case 8: recordParser_ = std::make_unique<ProductStateXMLParser>(); break;
    case 1: recordParser_ = std::make_unique<LockerItemXMLParser>(); break;
    case 12: recordParser_ = std::make_unique<FolderXMLParser>(); break;
    default: return;
  }
  delegate_ = recordParser_.get();
}

// Counts per category and key; the first non-empty label is kept. Two changed bookmarks of one
// book give a single entry with count 2.
void SyncMLXMLParser::count(const char* category, const std::string& key,
                            const std::string& label) {
  SummaryEntry& entry = summary_[category][key];
  ++entry.count;
  if (entry.label.empty()) entry.label = label;
}

void SyncMLXMLParser::endElement(const std::string& name) {
  const std::string t = text();
  // Tested before the forwarding branch, because the end of the data element belongs to this
  // parser. syncKind_ is still the value that chose the record parser, which makes the casts below
  // valid. delegate_ is cleared before that parser is destroyed.
  if (IsItemData(*this) && recordParser_) {
    delegate_ = nullptr;
    switch (syncKind_) {
      case 3:
        annotation_ = static_cast<TextAnnotationXMLParser*>(recordParser_.get())->takeResult();
        break;
      case 9: bookmark_ = static_cast<BookmarkXMLParser*>(recordParser_.get())->takeResult(); break;
      case 8:
        state_ = static_cast<ProductStateXMLParser*>(recordParser_.get())->takeResult();
        break;
      case 1: item_ = static_cast<LockerItemXMLParser*>(recordParser_.get())->takeResult(); break;
      case 12: folder_ = static_cast<FolderXMLParser*>(recordParser_.get())->takeResult(); break;
      default: break;
    }
    recordParser_.reset();
  } else if (delegate_) {
    delegate_->endElement(name);
  } else if (isPath("/SyncML/SyncHdr/SessionID")) {
    // An answer to another session's request is not applied.
    sessionMatches_ = t == Int64ToString(sessionId_);
  } else if (isPath("/SyncML/SyncBody/Sync/Add")) {
    // Adds and Deletes are only collected here and wait for the end of the document. Moving the
    // record out leaves it null, so an Add without data is stored with a null record that
    // applyCollected skips.
    switch (syncKind_) {
      case 3: addedAnnotations_.push_back({std::move(annotation_), itemSource_, ""}); break;
      case 9: addedBookmarks_.push_back({std::move(bookmark_), itemSource_, ""}); break;
      case 1: addedItems_.push_back({std::move(item_), itemSource_, ""}); break;
      case 8: addedStates_.push_back({std::move(state_), itemSource_, ""}); break;
      case 12: addedFolders_.push_back({std::move(folder_), itemSource_, ""}); break;
      default: break;
    }
  } else if (isPath("/SyncML/SyncBody/Sync/Delete")) {
    switch (syncKind_) {
      case 3:
        deletedAnnotations_.push_back({std::move(annotation_), itemSource_, itemTarget_});
        break;
      case 9: deletedBookmarks_.push_back({std::move(bookmark_), itemSource_, itemTarget_}); break;
      case 1: deletedItems_.push_back({std::move(item_), itemSource_, ""}); break;
      case 8: deletedStates_.push_back({std::move(state_), itemSource_, ""}); break;
      case 12: deletedFolders_.push_back({std::move(folder_), itemSource_, itemTarget_}); break;
      default: break;
    }
  } else if (isPath("/SyncML/SyncBody/Sync/Replace")) {
    // A Replace is applied at once, but only when the answer names this session and a record was
    // parsed. Folders have no branch here, so their Replace changes nothing.
    if (sessionMatches_) {
      if (syncKind_ == 3 && annotation_) {
        count("replaced", annotation_->productEan());
        handler_.replaceAnnotation(*annotation_, itemSource_, itemTarget_);
      } else if (syncKind_ == 9 && bookmark_) {
        count("replaced", bookmark_->productEan());
        handler_.replaceBookmark(*bookmark_, itemSource_, itemTarget_);
      } else if (syncKind_ == 1 && item_) {
        count("replaced", item_->getEan());
        handler_.replaceLibraryItem(*item_, itemSource_, itemTarget_);
      } else if (syncKind_ == 8 && state_) {
        count("replaced", state_->getProductEan());
        handler_.replaceProductState(*state_, itemSource_, itemTarget_);
      }
    }
    // Cleared so that no record carries over to the next command.
    annotation_.reset();
    bookmark_.reset();
    item_.reset();
    state_.reset();
    folder_.reset();
  } else if (isPath("/SyncML/SyncBody/Sync/Source/LocURI")) {
    // An address that is not one of the known stores gives 0, and the items under it are then
    // ignored.
    syncKind_ = DataTypeOfStoreUri(t);
  } else if (isPath("/SyncML/SyncBody/Sync/Add/Item/Source/LocURI") ||
             isPath("/SyncML/SyncBody/Sync/Delete/Item/Source/LocURI") ||
             isPath("/SyncML/SyncBody/Sync/Replace/Item/Source/LocURI")) {
    itemSource_ = t;
  } else if (isPath("/SyncML/SyncBody/Sync/Add/Item/Target/LocURI") ||
             isPath("/SyncML/SyncBody/Sync/Delete/Item/Target/LocURI") ||
             isPath("/SyncML/SyncBody/Sync/Replace/Item/Target/LocURI")) {
    itemTarget_ = t;
  } else if (isPath("/SyncML/SyncBody/Status/Data")) {
    statusData_ = IntegerOf(t);
  } else if (isPath("/SyncML/SyncBody/Status/Cmd")) {
    // Keeps the last command that was not an item command. For the statuses Sync, Add, Replace,
    // reading Add moves 1 into containerCmd_, and reading Replace leaves it there because the
    // previous command was an Add. Both are thus recognised as items within a Sync.
    if (statusCmd_ == 0 || statusCmd_ == 1 || statusCmd_ == 5 || statusCmd_ == 6)
      containerCmd_ = statusCmd_;
    statusCmd_ = CommandCode(t);
  } else if (isPath("/SyncML/SyncBody/Status/TargetRef")) {
    statusTargetRef_ = t;
  } else if (isPath("/SyncML/SyncBody/Status/SourceRef")) {
    statusSourceRef_ = t;
  } else if (isPath("/SyncML/SyncBody/Status/CmdRef")) {
    statusCmdRef_ = t;
  } else if (isPath("/SyncML/SyncBody/Status")) {
    if (statusCmd_ == 5) {
      // The kind named by an alert status also applies to the item statuses that follow it. Once
      // the response status is 508, later alerts do not overwrite it, so the need for a refresh is
      // not lost.
      statusKind_ = DataTypeOfStoreUri(statusTargetRef_);
      if (response_.status() != 508) response_.setStatus(statusData_);
    } else if (containerCmd_ == 1 && sessionMatches_ &&
               (((statusCmd_ == 3 || statusCmd_ == 4) &&
                 (statusKind_ == 1 || statusKind_ == 3 || statusKind_ == 8 || statusKind_ == 9 ||
                  statusKind_ == 12)) ||
                (statusCmd_ == 2 && (statusKind_ == 3 || statusKind_ == 9 || statusKind_ == 12)))) {
      // Reached by Delete and Replace for all five kinds, but by Add only for data types 3, 9 and
      // 12. The source reference is the local row id that the request sent.
      const int64_t localId = StringToInt64(statusSourceRef_.c_str());
      // The status must answer a command this request sent, for that very record.
      if (!request_ || request_->sentItem(IntegerOf(statusCmdRef_), statusKind_, localId)) {
        handler_.itemStatus(statusKind_, localId, statusTargetRef_, statusData_, statusCmd_);
      }
    } else if (statusCmd_ == 6 && sessionMatches_) {
      handler_.mapStatus(DataTypeOfStoreUri(statusTargetRef_), statusData_);
    }
  } else if (isPath("/SyncML")) {
    // Set only by the closing root element; getStatus returns 0 without it.
    complete_ = true;
    if (sessionMatches_) applyCollected();
  }
  popPath(name);
}

// Deletes run before Adds, so a record that the answer removes and adds again ends up stored.
// Deleting a product also wipes its bookmarks, states and annotations, so new ones for the same
// EAN must come after it too.
void SyncMLXMLParser::applyCollected() {
  std::string ean, file;
  for (auto& e : deletedAnnotations_) {
    handler_.deleteAnnotation(e.source, e.target, ean);
    if (!ean.empty()) count("replaced", ean);
  }
  for (auto& e : deletedBookmarks_) {
    handler_.deleteBookmark(e.source, e.target, ean);
    if (!ean.empty()) count("replaced", ean);
  }
  for (auto& e : deletedItems_) {
    // The handler fills the EAN and file name, and the file name becomes the label of the summary
    // entry.
    handler_.deleteLibraryItem(e.source, ean, file);
    if (!ean.empty()) count("deleted", ean, file);
  }
  for (auto& e : deletedStates_) {
    // A Delete may arrive without a record. It is then not counted but still carried out, as the
    // handler needs only the source.
    if (e.record) count("replaced", e.record->getProductEan());
    handler_.deleteProductState(e.source);
  }
  for (auto& e : deletedFolders_) {
    if (e.record) count("deleted_folders", e.record->folderId(), e.record->details());
    handler_.deleteFolder(e.record.get(), e.source, e.target);
  }
  for (auto& e : addedAnnotations_) {
    if (!e.record) continue;
    count("replaced", e.record->productEan());
    handler_.addAnnotation(*e.record, e.source);
  }
  for (auto& e : addedBookmarks_) {
    if (!e.record) continue;
    count("replaced", e.record->productEan());
    handler_.addBookmark(*e.record, e.source);
  }
  for (auto& e : addedItems_) {
    if (!e.record) continue;
    handler_.addLibraryItem(*e.record, e.source, ean);
    if (!ean.empty()) count("added", ean);
  }
  for (auto& e : addedStates_) {
    if (!e.record) continue;
    count("replaced", e.record->getProductEan());
    handler_.addProductState(*e.record, e.source);
  }
  for (auto& e : addedFolders_) {
    if (!e.record) continue;
    bool updated = false;
    handler_.addFolder(*e.record, e.source, updated);
    count(updated ? "replaced_folders" : "added_folders", e.record->folderId(),
          e.record->details());
  }
  // Emptied so that the same change cannot be applied twice.
  deletedAnnotations_.clear();
  deletedBookmarks_.clear();
  deletedItems_.clear();
  deletedStates_.clear();
  deletedFolders_.clear();
  addedAnnotations_.clear();
  addedBookmarks_.clear();
  addedItems_.clear();
  addedStates_.clear();
  addedFolders_.clear();
}

// Created on first use, and getStatus reads a missing parser as no answer. It takes the session's
// request at that moment, so the request must exist before the first piece of the answer is
// parsed.
SyncMLXMLParser& SyncResponse::parser() {
  if (!parser_) {
    parser_ = std::make_unique<SyncMLXMLParser>(*this, session_.handler(), session_.request(),
                                                session_.sessionId());
  }
  return *parser_;
}

// An answer above the limit is not parsed at all, and getStatus then stays at 0; one of exactly
// kMaxAnswerBytes is still accepted.
void SyncResponse::parseString(const std::string& answer) {
  if (answer.size() > kMaxAnswerBytes) {
    tooLarge_ = true;
    return;
  }
  SyncMLXMLParser& p = parser();
  p.parseString(answer);
  if (p.hasError()) {
    LogEvent(kLogError, "CLIENTAPI", "SyncResponse::parseString", "SyncResponse", 49,
             "Parsing error: %s:", answer.c_str());
  }
}

int SyncResponse::parseChunk(const char* bytes, int length) {
  // The limit applies to the sum of all pieces. Replaces from earlier pieces may already be
  // applied when it is passed; SyncSession::abort takes them back.
  received_ += static_cast<size_t>(length);
  if (received_ > kMaxAnswerBytes) {
    tooLarge_ = true;
    return -1;
  }
  return parser().parseChunk(bytes, length);
}

// Gives 0 until the answer is complete and free of parse errors, so a 508 seen in a partial answer
// does not yet lead to a refresh.
int SyncResponse::getStatus() const {
  // Only a whole answer of this session counts; a cut-off one must not be committed.
  if (tooLarge_ || !parser_ || parser_->hasError() || !parser_->complete()) return 0;
  return status_;
}

// ---- session ----

SyncSession::SyncSession(SyncCallback callback, void* userData, int kinds)
    : sessionId_(CurrentTime()),
      callback_(callback),
      userData_(userData),
      handler_(std::make_unique<SyncResponseCommandHandler>(*this)),
      kinds_(kinds) {
  deviceId_ = Device::getDeviceId();
  // Read once so that all kinds of the session share the same next anchor.
  const int64_t t = CurrentTime();
  int line = 57;
  for (const auto& kind : kKinds) {
    if (kinds_ & kind.bit) {
      anchors_[kind.bit] = Anchor{kind.getAnchor(), t};
      Log(kLogInfo, kSessionSource, line, "SYNCML %s lastAnchor: %s", kind.logName,
          Int64ToString(anchors_[kind.bit].last).c_str());
    }
    // Advances for kinds that are left out as well, so each kind logs under a fixed number: 57,
    // 62, 67, 72 or 77.
    line += 5;
  }
  if (kinds_ & kKindAll) {
    anchors_[kKindAll] = Anchor{Device::getLastSync(), t};
    Log(kLogInfo, kSessionSource, 82, "SYNCML ALL lastAnchor: %s",
        Int64ToString(anchors_[kKindAll].last).c_str());
  }
}

SyncSession::~SyncSession() = default;

// A bit outside this session gives a default anchor instead of failing.
SyncSession::Anchor SyncSession::anchor(int bit) const {
  auto it = anchors_.find(bit);
  return it == anchors_.end() ? Anchor{} : it->second;
}

// The callback runs only when the state changes, and its result is passed back to the caller.
// Without a callback, or with the same state again, the result is true.
bool SyncSession::setState(int state, int code, int extra) {
  if (state == state_) return true;
  state_ = state;
  return callback_ ? callback_(state, code, extra, userData_) : true;
}

SyncRequest& SyncSession::newRequest() {
  // The response goes first because its parser holds a pointer to the request.
  response_.reset();
  request_.reset();
  // Must happen before the request is built, as its constructor reads the queued rows.
  if (refreshRequired_) DataStore::getInstance().deleteAllOfKinds(true, kinds_);
  request_ = std::make_unique<SyncRequest>(*this);
  return *request_;
}

// A refresh is needed when the service answered 508 or the database asks for a slow sync. The
// database flag is cleared once it has been taken over into the session.
void SyncSession::refreshCheck() {
  SqliteDatabase& db = SqliteDatabase::getInstance();
  if ((response_ && response_->getStatus() == 508) || db.slowSyncRequired) {
    db.slowSyncRequired = false;
    refreshRequired_ = true;
  }
}

// For an answer received in one piece; it replaces an earlier response, unlike receiveChunk, which
// continues it.
SyncResponse& SyncSession::handleResponse(const std::string& answer) {
  response_ = std::make_unique<SyncResponse>(*this);
  response_->parseString(answer);
  refreshCheck();
  return *response_;
}

// Use this after the last chunk: receiveChunk does not run the refresh check, so it happens here.
// The result is null when nothing was received.
SyncResponse* SyncSession::getResponse() {
  refreshCheck();
  return response_.get();
}

int SyncSession::receiveChunk(const char* bytes, int length) {
  if (!response_) response_ = std::make_unique<SyncResponse>(*this);
  return response_->parseChunk(bytes, length);
}

void SyncSession::abort() {
  // Whatever the answer applied goes back with the transaction.
  if (handler_->transactionOpen()) DataStore::getInstance().rollbackTransaction();
}

// Makes the answer permanent. It tests only that a response exists; whether that was whole is for
// the caller to check through getStatus.
void SyncSession::commit() {
  if (!response_) return;
  // An answer that changed nothing has opened no transaction, but the anchor and queue updates
  // below still need one.
  if (!handler_->transactionOpen()) handler_->ensureTransaction();
  for (const auto& kind : kKinds) {
    // The next anchor becomes the stored one, from which the following session starts.
    if (kinds_ & kind.bit) kind.setAnchor(anchors_[kind.bit].next);
  }
  if (kinds_ & kKindAll) Device::setLastSync(anchors_[kKindAll].next);
  Device::commitSyncAnchors();
  // Runs before markSent, so it works on flags set by item statuses or by earlier runs.
  SyncItem::removeAcknowledged(kinds_);
  if (request_) request_->markSent();
  // Comes last, so that received records and queue flags become permanent together.
  DataStore::getInstance().commitTransaction();
}

}  // namespace TMClient_1_0
