/*
 * Answers "sync" requests from records kept per account and category: a device's items are applied
 * first, then the records changed since each asked category's anchor are returned. The logical
 * clock now_ stamps each accepted change, and the same stamps serve as anchors. Changes are noted
 * in touched_ and touchedLuids_, and KeepTouched writes them to the optional ServiceState, from
 * which Load rebuilds the maps. Tick, ApplyItem and KeepTouched take no lock themselves and rely
 * on the caller holding m_.
 */
#include "cloudsim/LoopbackSyncModel.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "cloud/WireMessage.h"

namespace lumo::cloudsim {

// The state part is what later device updates replace; the library part is what MergeLibraryObject
// carries over. Both hold the same ean and delivery id.
tmsync::LibraryV2 DeliveredBookRecord(const DeliveredBook& book) {
  tmsync::LibraryV2 record;
  auto* state = record.mutable_state();
  state->set_ean(book.ean);
  state->set_deliveryid(book.delivery);
  state->set_status(tmsync::ACTIVE);
  state->set_lendstatus(tmsync::NONE);
  state->set_lendable(false);
  state->set_isdownloadable(true);
  state->set_purchasestatus(tmsync::ACTIVE_STATUS);
  auto* library = record.mutable_library();
  library->set_dateadded(book.dateAdded);
  library->set_purchasestatus(tmsync::STATUS_ACTIVE);
  library->set_deliveryid(book.delivery);
  library->set_productean(book.ean);
  auto* item = library->mutable_item();
  item->set_ean(book.ean);
  item->set_producttype(productinfo::EBOOK);
  item->set_formatcode(book.pdf ? "PDF" : "EPUB");
  item->set_filesize(book.size);
  item->add_titles(book.title);
  if (!book.publisher.empty()) item->set_publisher(book.publisher);
  auto* image = item->mutable_image()->mutable_largeimage();
  image->set_url(book.coverUrl);
  image->set_imagetype(commons::LARGE_IMAGE);
  return record;
}

namespace {

// The luid is echoed so that the device can match the ack to its own item. An empty guid or a zero
// modTime leaves the field unset, as for an item whose guid is unknown.
void Ack(tmsync::SyncResponseV1& response, const tmsync::SyncItem& item, const std::string& guid,
         int64_t modTime, tmsync::SyncStatus status) {
  tmsync::SyncAck* ack = response.add_acks();
  if (item.has_luid()) ack->set_luid(item.luid());
  if (!guid.empty()) ack->set_guid(guid);
  if (modTime) ack->set_modtime(modTime);
  ack->set_status(status);
  ack->set_categorytype(item.categorytype());
  ack->set_action(item.action());
}

// Times in the records of notes, bookmarks and reading positions are seconds since 1970. A value
// past the year 5000 is no time in seconds (milliseconds of today are about 1.7e12); what is
// wrong is said, or nothing when every time is plausible.
std::string ImplausibleTime(const tmsync::SyncItem& item) {
  // 1700000000 passes; the same moment in milliseconds, 1700000000000, is 17 times over the limit.
  constexpr int64_t kLatestSeconds = 100000000000;
  std::unique_ptr<google::protobuf::Message> record;
  switch (item.categorytype()) {
    case tmsync::BOOKMARK: record = std::make_unique<tmsync::BookMarkV1>(); break;
    case tmsync::ANNOTATION: record = std::make_unique<tmsync::AnnotationV1>(); break;
    case tmsync::READPOSITION: record = std::make_unique<tmsync::ReadPositionV1>(); break;
    default: return "";
  }
  // A delete, or data that does not parse, is not judged here and counts as plausible.
  if (item.action() == tmsync::DELETE || !record->ParseFromString(item.data())) return "";
  std::vector<std::string> fields = {"created", "lastUpdated"};
  // An update's "modified" is this service's own version mark, in its milliseconds.
  if (item.action() == tmsync::ADD) fields.push_back("modified");
  // Reflection lets one loop serve all three record types; a field the type lacks or the record
  // leaves unset is skipped. GetInt64 works on int64 fields only, so a name added to the list must
  // be one.
  const auto* reflection = record->GetReflection();
  for (const std::string& name : fields) {
    const auto* field = record->GetDescriptor()->FindFieldByName(name);
    if (!field || !reflection->HasField(*record, field)) continue;
    const int64_t value = reflection->GetInt64(*record, field);
    if (value >= 0 && value < kLatestSeconds) continue;
    return name + " of " + record->GetDescriptor()->name() + " is " + std::to_string(value) +
           ", not a time in seconds since 1970";
  }
  return "";
}

// A library object's update from a device carries only its state: the item stays.
std::string MergeLibraryObject(const std::string& stored, const std::string& update) {
  tmsync::LibraryV2 old, next;
  // If either side does not parse, there is nothing to merge and the update is stored as it came.
  if (!TMClient::ParseWireMessage(stored, &old) || !TMClient::ParseWireMessage(update, &next))
    return update;
  // Only the library part is carried over; the state is the update's own. An update that brings a
  // library replaces the stored one.
  if (!next.has_library() && old.has_library()) *next.mutable_library() = old.library();
  return TMClient::SerializeWireMessage(next);
}

// The guid of the live place record of the book the place payload names; "" when none.
std::string PlaceOfBook(const std::map<std::string, LoopbackSyncModel::Record>& records,
                        const std::string& data) {
  // Books are matched by ean, and deleted places are passed over, so a place added after a delete
  // gets a new record. Without an ean there is no match.
  tmsync::ReadPositionV1 place;
  if (!TMClient::ParseWireMessage(data, &place) || place.ean().empty()) return "";
  for (const auto& [guid, record] : records) {
    tmsync::ReadPositionV1 kept;
    if (!record.deleted && TMClient::ParseWireMessage(record.data, &kept) &&
        kept.ean() == place.ean())
      return guid;
  }
  return "";
}

}  // namespace

LoopbackSyncModel::LoopbackSyncModel(LoopbackCloudService& cloud, ServiceState* state)
    : state_(state) {
  Load();
  // Registered after Load, so the first request already sees the stored records. The handler
  // captures this: the model must live as long as the service can call it.
  cloud.On("sync", [this](const CloudRequest& r) { return Serve(r); });
}

void LoopbackSyncModel::Load() {
  if (!state_) return;
  // Cleared first because KeepTouched also calls Load to drop changes that could not be stored.
  records_.clear();
  luids_.clear();
  state_->Transaction([&](ServiceState::Tx& tx) {
    for (const auto& r :
         tx.Query("SELECT account, category, guid, luid, data, created, mod_time, deleted, "
                  "last_writer FROM sync_records")) {
      // Columns are taken by position: the SELECT list and these indexes have to change together.
      Record& rec = records_[r[0]][std::stoi(r[1])][r[2]];
      rec.guid = r[2];
      rec.luid = r[3];
      rec.category = std::stoi(r[1]);
      rec.data = r[4];
      rec.created = std::stoll(r[5]);
      rec.modTime = std::stoll(r[6]);
      rec.deleted = r[7] == "1";
      rec.lastWriter = r[8];
    }
    for (const auto& r : tx.Query("SELECT account, category, luid, guid FROM sync_luids"))
      luids_[r[0]][std::stoi(r[1])][r[2]] = r[3];
    now_ = ServiceState::Counter(tx, "syncClock", now_);
    nextGuid_ = static_cast<int>(ServiceState::Counter(tx, "nextGuid", nextGuid_));
  });
}

// Writes just the rows noted since the last call. The notes carry no account, so it has to run
// before changes to another account are noted.
void LoopbackSyncModel::KeepTouched(const std::string& account) {
  if (!state_) {
    touched_.clear();
    touchedLuids_.clear();
    return;
  }
  try {
    state_->Transaction([&](ServiceState::Tx& tx) {
      for (const auto& [category, guid] : touched_) {
        // Reads the record as it is now: a guid noted twice in one request is written twice with
        // the same final values.
        const Record& r = records_[account][category][guid];
        tx.Exec(
            "INSERT OR REPLACE INTO sync_records(account, category, guid, luid, data, created, mod_time, "
            "deleted, last_writer) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {account, int64_t{category}, guid, r.luid, Blob{r.data}, r.created, r.modTime,
             int64_t{r.deleted ? 1 : 0}, r.lastWriter});
      }
      for (const auto& [category, luid] : touchedLuids_) {
        tx.Exec(
            "INSERT OR REPLACE INTO sync_luids(account, category, luid, guid) VALUES(?, ?, ?, ?)",
            {account, int64_t{category}, luid, luids_[account][category][luid]});
      }
      // Saved along with the rows: after a reload with an older clock or counter, a guid could be
      // given out twice, or a new change stamped below an anchor a device already holds.
      ServiceState::SetCounter(tx, "syncClock", now_);
      ServiceState::SetCounter(tx, "nextGuid", nextGuid_);
    });
  } catch (...) {
    // The maps already hold changes that were not stored. Reloading returns them to what the store
    // has, and the rethrow keeps Serve from acknowledging those changes.
    touched_.clear();
    touchedLuids_.clear();
    Load();
    throw;
  }
  touched_.clear();
  touchedLuids_.clear();
}

// Requests without an account check all share the records of the account "".
std::string LoopbackSyncModel::AccountOf(const CloudRequest& request) {
  if (!request.envelope.has_auth() || !request.envelope.auth().has_accountcheck()) return "";
  return std::to_string(request.envelope.auth().accountcheck().accountid());
}

int64_t LoopbackSyncModel::Now() {
  std::lock_guard<std::mutex> l(m_);
  return now_;
}

// Moving the clock back gives later changes stamps at or below anchors already handed out, and
// devices holding those anchors are not sent them. The new value reaches the store with the next
// kept change.
void LoopbackSyncModel::SetNow(int64_t ms) {
  std::lock_guard<std::mutex> l(m_);
  now_ = ms;
}

void LoopbackSyncModel::Advance(int64_t ms) {
  std::lock_guard<std::mutex> l(m_);
  now_ += ms;
}

void LoopbackSyncModel::SetStep(int64_t ms) {
  std::lock_guard<std::mutex> l(m_);
  step_ = ms;
}

// Must be at least 1, since the last record of a cut page supplies the next anchor.
void LoopbackSyncModel::SetPageSize(int size) {
  std::lock_guard<std::mutex> l(m_);
  pageSize_ = size;
}

// The step has to be positive for stamps to differ; paging depends on that, because a page ends at
// a stamp and the next begins strictly after it.
int64_t LoopbackSyncModel::Tick() {
  now_ += step_;
  return now_;
}

void LoopbackSyncModel::Put(const std::string& account, int category, const std::string& guid,
                            const google::protobuf::MessageLite& payload) {
  std::lock_guard<std::mutex> l(m_);
  Record& r = records_[account][category][guid];
  const int64_t t = Tick();
  // An empty guid marks a record that operator[] has just made. A later Put keeps the first
  // creation time, also when it revives a deleted record.
  if (r.guid.empty()) r.created = t;
  r.guid = guid;
  r.category = category;
  r.data = TMClient::SerializeWireMessage(payload);
  r.modTime = t;
  r.deleted = false;
  touched_.emplace_back(category, guid);
  KeepTouched(account);
}

void LoopbackSyncModel::Delete(const std::string& account, int category, const std::string& guid) {
  std::lock_guard<std::mutex> l(m_);
  auto& records = records_[account][category];
  auto it = records.find(guid);
  if (it == records.end()) return;
  // Marked rather than erased, so that devices with an older anchor can still be told of the
  // delete.
  it->second.deleted = true;
  it->second.modTime = Tick();
  touched_.emplace_back(category, guid);
  KeepTouched(account);
}

std::vector<LoopbackSyncModel::Record> LoopbackSyncModel::Records(const std::string& account,
                                                                  int category) {
  std::lock_guard<std::mutex> l(m_);
  std::vector<Record> out;
  // Deleted records are included; callers check the flag.
  for (const auto& [guid, r] : records_[account][category]) out.push_back(r);
  return out;
}

bool LoopbackSyncModel::Find(const std::string& account, int category, const std::string& guid,
                             Record& out) {
  std::lock_guard<std::mutex> l(m_);
  auto& records = records_[account][category];
  auto it = records.find(guid);
  if (it == records.end()) return false;
  out = it->second;
  return true;
}

void LoopbackSyncModel::FailCategory(int category, const std::string& code,
                                     const std::string& desc) {
  std::lock_guard<std::mutex> l(m_);
  tmsync::SyncError e;
  e.set_errorcode(code);
  e.set_errordesc(desc);
  // Errors queue up, and each answer that covers the category uses one. The items of that answer
  // are applied and returned all the same.
  categoryErrors_[category].push_back(e);
}

void LoopbackSyncModel::RefuseNextItem(int category, const std::string& code) {
  std::lock_guard<std::mutex> l(m_);
  // Each code refuses one item, in order. An empty code gives an error ack without error details.
  refusals_[category].push_back(code);
}

void LoopbackSyncModel::KeepRequests(bool keep) {
  std::lock_guard<std::mutex> l(m_);
  keepRequests_ = keep;
}

std::vector<tmsync::SyncRequestV1> LoopbackSyncModel::SyncRequests() {
  std::lock_guard<std::mutex> l(m_);
  return requests_;
}

std::vector<tmsync::SyncAck> LoopbackSyncModel::ErrorAcksReceived() {
  std::lock_guard<std::mutex> l(m_);
  return errorAcks_;
}

// Both refusals come before anything is changed, so a refused item leaves the records, the luids
// and the clock as they were.
void LoopbackSyncModel::ApplyItem(std::map<std::string, Record>& records,
                                  std::map<std::string, std::string>& byLuid,
                                  const tmsync::SyncItem& item, tmsync::SyncResponseV1& response,
                                  const std::string& writer) {
  const int category = item.categorytype();
  auto refusal = refusals_.find(category);
  if (refusal != refusals_.end() && !refusal->second.empty()) {
    const std::string code = refusal->second.front();
    refusal->second.pop_front();
    tmsync::SyncAck* ack = response.add_acks();
    if (item.has_luid()) ack->set_luid(item.luid());
    ack->set_status(tmsync::ERROR_STATUS);
    ack->set_categorytype(item.categorytype());
    if (!code.empty()) {
      ack->mutable_error()->set_errorcode(code);
      ack->mutable_error()->set_errordesc("refused by the loopback service");
    }
    return;
  }
  if (const std::string wrong = ImplausibleTime(item); !wrong.empty()) {
    tmsync::SyncAck* ack = response.add_acks();
    if (item.has_luid()) ack->set_luid(item.luid());
    if (item.has_guid()) ack->set_guid(item.guid());
    ack->set_status(tmsync::ERROR_STATUS);
    ack->set_categorytype(item.categorytype());
    ack->set_action(item.action());
    ack->mutable_error()->set_errorcode(kImplausibleTimeCode);
    ack->mutable_error()->set_errordesc(wrong);
    return;
  }

  std::string guid = item.guid();
  if (item.action() == tmsync::ADD) {
    // An ADD sent again, say because its answer was lost, finds the guid its luid got the first
    // time: if luid "a" became G7, the repeat updates G7 instead of making G8.
    auto known = item.has_luid() ? byLuid.find(item.luid()) : byLuid.end();
    if (known != byLuid.end()) {
      guid = known->second;
    } else {
      // A book has one place: a device's new place of a book whose place is kept (the same
      // file imported on two devices) updates that record.
      guid = category == tmsync::READPOSITION ? PlaceOfBook(records, item.data()) : "";
      if (guid.empty()) guid = "G" + std::to_string(nextGuid_++);
      // Without a luid nothing can be remembered, so a repeated ADD makes another record, except
      // for a place whose book is already known.
      if (item.has_luid() && !item.luid().empty()) {
        byLuid[item.luid()] = guid;
        touchedLuids_.emplace_back(category, item.luid());
      }
    }
  }
  auto it = records.find(guid);
  // Updates and deletes need a known guid. A deleted record still counts as known, so an update
  // can revive it.
  if (item.action() != tmsync::ADD && it == records.end()) {
    Ack(response, item, "", 0, tmsync::ERROR_STATUS);
    return;
  }
  const int64_t t = Tick();
  Record& r = records[guid];
  if (r.guid.empty()) {
    r.guid = guid;
    r.created = t;
    r.category = category;
    r.luid = item.luid();
  }
  r.modTime = t;
  if (item.action() == tmsync::DELETE) {
    // The data stays, so a later state-only update of a library object can still take its item
    // from it.
    r.deleted = true;
  } else {
    r.deleted = false;
    r.data = category == tmsync::LIBRARYOBJECT && !r.data.empty()
                 ? MergeLibraryObject(r.data, item.data())
                 : item.data();
  }
  r.lastWriter = writer;
  touched_.emplace_back(category, guid);
  Ack(response, item, guid, t, tmsync::SUCCESS_STATUS);
}

// Holds m_ from applying the items to the end of the answer, so no change can slip in between
// collecting the records and handing out now_ as the anchor.
CloudReply LoopbackSyncModel::Serve(const CloudRequest& request) {
  tmsync::SyncRequestV1 req;
  if (!request.PayloadAs(&req)) return CloudReply::WithError("SIM400", "not a sync request");
  const std::string account = AccountOf(request);

  std::lock_guard<std::mutex> l(m_);
  // Turning this off also stops the collecting of error acks.
  if (keepRequests_) {
    requests_.push_back(req);
    for (const auto& ack : req.erroracks()) errorAcks_.push_back(ack);
  }

  // A request without device id counts as a device of its own.
  std::string writer;
  if (request.envelope.has_auth() && request.envelope.auth().devicecheck().has_deviceid())
    writer = "device:" + request.envelope.auth().devicecheck().deviceid();
  // A bare "device:" means the id was sent but empty. Such requests get a fresh number each, so
  // that two unnamed devices are not taken for the same writer.
  const bool anonymous = writer.empty() || writer == "device:";
  if (anonymous) writer = "request:" + std::to_string(++anonymousRequests_);

  tmsync::SyncResponseV1 response;
  // What the device writes during one sync is answered by the acks, never sent back, also not
  // in the later parts of that sync; everything it wrote before it gets again when its anchor
  // is older, so a store that starts from nothing gets back its own work too. A request that
  // continues no category starts a new sync.
  const bool continues =
      std::any_of(req.category().begin(), req.category().end(),
                  [](const tmsync::SyncCategory& c) { return c.continuationrequired(); });
  int64_t syncStart = now_;
  if (!anonymous) {
    auto started = syncStarts_.find({account, writer});
    // A continuing request keeps the start of its sync. The starts live in memory only, so a
    // continuation after a restart begins from now_.
    if (!continues || started == syncStarts_.end())
      started = syncStarts_.insert_or_assign({account, writer}, now_).first;
    syncStart = started->second;
  }
  for (const auto& item : req.items()) {
    const int category = item.categorytype();
    ApplyItem(records_[account][category], luids_[account][category], item, response, writer);
  }
  // Answered only once the changes are kept: an answer the client commits is never lost here.
  KeepTouched(account);

  // Only the categories asked for are answered; an item in another category gets just its ack.
  for (const auto& asked : req.category()) {
    const int category = asked.categorytype();
    const int64_t anchor = asked.lastanchor();
    std::vector<const Record*> changed;
    for (const auto& [guid, r] : records_[account][category]) {
      // A record stamped exactly at the anchor was covered by the answer that gave out that
      // anchor.
      if (r.modTime <= anchor) continue;
      // With a sync started at 100 and a step of 10, the device's own write at 110 is held back.
      // In a sync started at 110 the same record does go out to an anchor of 90, since 110 is not
      // later than the start.
      if (r.lastWriter == writer && r.modTime > syncStart) continue;
      // A device that never saw a record has nothing to delete.
      if (r.deleted && (anchor == 0 || r.created > anchor)) continue;
      changed.push_back(&r);
    }
    // Oldest first, so that whatever a page cuts off is newer than the anchor it returns.
    std::sort(changed.begin(), changed.end(),
              [](const Record* a, const Record* b) { return a->modTime < b->modTime; });

    tmsync::SyncCategory* out = response.add_category();
    out->set_categorytype(asked.categorytype());
    const bool more = static_cast<int>(changed.size()) > pageSize_;
    if (more) changed.resize(static_cast<size_t>(pageSize_));
    for (const Record* r : changed) {
      tmsync::SyncItem* item = response.add_items();
      item->set_guid(r->guid);
      item->set_modtime(r->modTime);
      item->set_categorytype(asked.categorytype());
      // A delete carries the guid and stamp but no data.
      if (r->deleted) {
        item->set_action(tmsync::DELETE);
      } else {
        // For an anchor of 50, a record created at 60 is new to the device and goes as ADD; one
        // created at 40 and changed at 60 goes as UPDATE.
        item->set_action(r->created > anchor ? tmsync::ADD : tmsync::UPDATE);
        item->set_data(r->data);
      }
    }
    // With a page size of 2 and changes at 10, 20 and 30, the first answer ends at anchor 20 and
    // the next brings 30. An uncut answer returns now_, which also moves the anchor past the
    // device's own writes that were held back.
    out->set_lastanchor(more ? changed.back()->modTime : now_);
    if (more) out->set_continuationrequired(true);
    auto error = categoryErrors_.find(category);
    if (error != categoryErrors_.end() && !error->second.empty()) {
      *out->mutable_error() = error->second.front();
      // Used up once sent, so the next request for this category succeeds unless more errors are
      // queued.
      error->second.pop_front();
    }
  }
  return CloudReply::WithPayload(response);
}

}  // namespace lumo::cloudsim
