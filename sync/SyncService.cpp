/*
 * Keeps the local datastores in step with the cloud service. Init loads the anchors and the
 * schedule and starts a thread that sleeps until QueueSyncRequest signals it; the thread merges
 * the waiting requests into one mask and calls Synchronize, which can also be called directly.
 * Under runLock_ a sync builds a request from the unsent rows, sends it, passes the reply to
 * HandleServerResponse and repeats while a continuation is due. Progress is kept in
 * workingAnchors_, which replaces anchors_ after the last exchange and is then persisted. The
 * schedule, the queue and the change lists each have their own lock.
 */
#include "sync/SyncService.h"

#include <algorithm>
#include <ctime>

#include <google/protobuf/descriptor.h>

#include "cloud/WireMessage.h"
#include "cloud/external/community/CommunityList.pb.h"
#include "foundation/Log.h"
#include "sync/SyncMessages.h"
#include "port/System.h"
#include "store/Librarian.h"
#include "store/SQLiteDatabase.h"
#include "cloud/Datastores.h"
#include "sync/LibrarianStores.h"
#include "sync/MessageNodeMapper.h"

namespace TMInternal {

std::function<int64_t()> DefaultAdjustedTimeSource();

namespace {

constexpr const char* kChannel = "Sync";
#define SYNC_LOG(level, ...) TM_LOG(kChannel, TMUtil::level, __VA_ARGS__)

// Init reads and PersistAnchors writes through this one function. Changing the prefix or a table
// name would leave the anchors already stored unfound.
std::string AnchorKey(uint32_t flag) {
  return std::string("SyncService_lastSync_") + TMClient::DatastoreTableName(flag);
}

// A missing map, a missing attribute and an empty value all read as the empty string. The result
// is a reference, usually into the node's own map, so copy it before changing the node's
// attributes.
const std::string& Attr(const DataNode& node, const std::string& name) {
  static const std::string empty;
  if (!node.attributes) return empty;
  auto it = node.attributes->find(name);
  return it == node.attributes->end() ? empty : it->second;
}

// Texts the user wrote or marked; they stay out of the log.
bool IsUserTextField(const google::protobuf::FieldDescriptor* field) {
  // The match is on the exact, case-sensitive field name, so a new message field that holds user
  // text stays readable in the log until its name is added here.
  static const char* const kNames[] = {"note", "highlightedText", "snippet", "tags",  "description",
                                       "name", "metaData",        "url",     "title", "author"};
  for (const char* n : kNames)
    if (field->name() == n) return true;
  return false;
}

// Rewrites the message in place and descends into nested messages, so it must be given a copy and
// not the message that goes to the service.
void MaskForLog(google::protobuf::Message* message) {
  const auto* d = message->GetDescriptor();
  const auto* r = message->GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const auto* f = d->field(i);
    if (f->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) {
      if (f->is_repeated()) {
        for (int k = 0; k < r->FieldSize(*message, f); ++k)
          MaskForLog(r->MutableRepeatedMessage(message, f, k));
      } else if (r->HasField(*message, f)) {
        MaskForLog(r->MutableMessage(message, f));
      }
      continue;
    }
    if (f->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_STRING || f->is_repeated())
      continue;
    // Unset fields stay unset, so the log still shows which fields the message really carried.
    if (!r->HasField(*message, f)) continue;
    // Both string and bytes fields have CPPTYPE_STRING; only type() tells them apart. Bytes are
    // replaced by their length, so a 12-byte value prints as "<12 bytes>".
    if (f->type() == google::protobuf::FieldDescriptor::TYPE_BYTES) {
      r->SetString(message, f, "<" + std::to_string(r->GetString(*message, f).size()) + " bytes>");
    } else if (IsUserTextField(f)) {
      r->SetString(message, f, "***");
    }
  }
}

}  // namespace

// Both maskings work on a private copy, so the message passed in can still be sent unchanged.
std::string SyncLogText(const google::protobuf::Message& message) {
  std::unique_ptr<google::protobuf::Message> copy(message.New());
  copy->CopyFrom(message);
  TMClient::MaskSecretFields(copy.get());
  MaskForLog(copy.get());
  return copy->DebugString();
}

// Nothing is masked or formatted until the returned function is called. The shared pointer keeps
// the message alive until then, and nobody may alter the message in between.
TMUtil::LogMessageMaker SyncLogLater(std::string head,
                                     std::shared_ptr<const google::protobuf::Message> message) {
  return [head = std::move(head), message = std::move(message)] {
    return head + SyncLogText(*message);
  };
}

// For messages the caller goes on to change or destroy: the copy is made at once, only the masking
// and formatting wait.
TMUtil::LogMessageMaker SyncLogLaterCopy(std::string head,
                                         const google::protobuf::Message& message) {
  std::shared_ptr<google::protobuf::Message> copy(message.New());
  copy->CopyFrom(message);
  return SyncLogLater(std::move(head), std::move(copy));
}

// --- the client facade ---------------------------------------------------------------------

bool ClientSyncTransport::IsNetworkEnabled() {
  return TMClient::Client::GetInstance()->IsNetworkEnabled();
}

ReturnCode ClientSyncTransport::Send(const std::string& request, std::string& response,
                                     TMClient::CallbackBase& callback) {
  // Quiet: the envelope's text form would carry the user's notes; the service logs its own
  // masked form of every request.
  return TMClient::Client::GetInstance()->SendToCloud("sync", 3, request, response, true, false,
                                                      callback);
}

// --- life ------------------------------------------------------------------------------------

SyncService* SyncService::GetInstance() {
  // The instance is created on first use and never deleted, so the pointer stays valid until the
  // process ends. Creating it starts nothing; that takes Start or Init.
  static std::mutex creation;
  static SyncService* instance = nullptr;
  std::lock_guard<std::mutex> hold(creation);
  if (!instance) instance = new SyncService(Options());
  return instance;
}

// Fills each dependency the caller left out with a default that the service owns itself. Those the
// caller did pass are held as plain pointers and must outlive the service.
SyncService::SyncService(Options options) : options_(std::move(options)) {
  if (!options_.transport) options_.transport = &clientTransport_;
  if (!options_.values) {
    ownValues_ = std::make_unique<TMClient::LibrarianValueStore>();
    options_.values = ownValues_.get();
  }
  if (!options_.recovery) {
    ownRecovery_ = std::make_unique<LibrarianRecoveryStore>();
    options_.recovery = ownRecovery_.get();
  }
  if (!options_.adjustedTime) options_.adjustedTime = DefaultAdjustedTimeSource();
  // The limit is tested after an exchange has run, so 1 is the smallest limit that means anything.
  if (options_.maxExchanges < 1) options_.maxExchanges = 1;
  // The keys are the numeric SYNCSTATE values and must follow them; SetState uses the names for
  // its log line.
  stateNames_ = {{0, "SYNCSTATE_UNINITIALIZED"}, {1, "SYNCSTATE_READY"},
                 {2, "SYNCSTATE_SYNCING"},       {3, "SYNCSTATE_SYNCFAILED"},
                 {4, "SYNCSTATE_ABORTING"},      {5, "SYNCSTATE_SHUTTINGDOWN"}};
}

SyncService::~SyncService() {
  // A service dropped without Shutdown (a crash in tests) still must not leave its thread.
  if (thread_.joinable()) {
    // The thread waits without a timeout, so joining it before this signal could block forever.
    threadExitEvent_.Set();
    thread_.join();
  }
}

// Does nothing once the service is initialised, and works again after Shutdown, which ends in the
// uninitialised state.
void SyncService::Start() {
  if (GetState() == SYNCSTATE_UNINITIALIZED) Init();
}

// The thread is started near the end, when the tracker, the anchors and the type tables are
// already in place for it. A failed read of the stored values is logged but does not stop the
// start.
ReturnCode SyncService::Init() {
  SYNC_LOG(kLogInfo, "initializing");
  // Shutdown leaves the exit event signalled; it is cleared here so that a new thread does not end
  // on the old signal.
  syncRequestEvent_.Reset();
  threadExitEvent_.Reset();
  tracker_ = std::make_unique<SyncErrorTracker>(options_.recovery);

  std::vector<std::string> keys = {"nextScheduledSyncTime", "syncTime"};
  for (uint32_t flag : TMClient::kDatastoreBits) keys.push_back(AnchorKey(flag));
  TMClient::InternalValueStore::Values values;
  ReturnCode rc = options_.values->ReadValues(keys, values);
  if (rc.IsError()) rc.Log(kChannel, TMUtil::kLogError);
  {
    std::lock_guard<std::mutex> hold(scheduleLock_);
    // Stored in milliseconds but kept in seconds: 1700000000000 in the store becomes 1700000000
    // here. SetScheduledSyncTime multiplies by 1000 on the way back.
    nextScheduledSyncTime_ = StringToInt64(values["nextScheduledSyncTime"]) / 1000;
    syncTime_ = values["syncTime"];
  }
  {
    std::lock_guard<std::mutex> run(runLock_);
    anchors_.clear();
    for (uint32_t flag : TMClient::kDatastoreBits)
      anchors_[flag] = StringToInt64(values[AnchorKey(flag)]);
    workingAnchors_.clear();
    // Two equal start marks mean that no sync was left unfinished, so the first BuildSyncRequest
    // after this takes a fresh start time.
    lastCompletedSyncStart_ = 0;
    currentSyncStart_ = 0;
    requestedMask_ = 0;
  }

  uidFields_ = {{"AnnotationV1", ""},
                {"BookMarkV1", ""},
                {"ReadPositionV1", "id"},
                {"Addressbook", "Id"},
                {"RecommendFromFriend", "Id"},
                {"DisplayTables", "Id"},
                {"UserProfiles", "Id"},
                {"LibraryItemStateV2", ""},
                {"LendRequest", "lendRequestId"},
                {"ListSyncV1", "id"},
                {"LibraryItemV2", ""},
                {"LibraryProductV2", "__PARENT__"},
                {"ProductV2", "ean"},
                {"LendPartyInfo", "lendId"}};
  categoryTypes_ = {{0, {"BookMarkV1"}},
                    {1, {"AnnotationV1"}},
                    {2, {"ReadPositionV1"}},
                    {3, {"LibraryItemStateV2", "LibraryItemV2"}},
                    {9, {"LibraryItemStateV2", "LibraryItemV2"}},
                    {11, {"ListSyncV1"}}};
  // Assigning to a std::thread that is still joinable ends the program, so a second Init keeps the
  // running thread.
  if (options_.startThread && !thread_.joinable()) thread_ = std::thread([this] { ThreadBody(); });
  SetState(SYNCSTATE_READY);
  return ReturnCode(kReturnCode_OK);
}

// The exchange returns the state that was really replaced, so the logged pair is right even when
// two threads change the state at about the same time. A number without a name is logged as "?".
void SyncService::SetState(int state) {
  const int old = state_.exchange(state);
  auto name = [this](int s) {
    auto it = stateNames_.find(s);
    return it == stateNames_.end() ? std::string("?") : it->second;
  };
  SYNC_LOG(kLogInfo, "state changing from %s to %s", name(old).c_str(), name(state).c_str());
}

// The caller must hold runLock_, since this reads anchors_ and the subscript adds a 0 for a
// datastore that has no entry yet. The error is returned as well as logged, because
// SynchronizeLocked takes its new anchors back when the write fails.
ReturnCode SyncService::PersistAnchors() {
  std::vector<std::pair<std::string, std::string>> rows;
  for (uint32_t flag : TMClient::kDatastoreBits)
    rows.emplace_back(AnchorKey(flag), std::to_string(anchors_[flag]));
  ReturnCode rc = options_.values->WriteValues(rows);
  if (rc.IsError()) {
    rc.SetInfoText("writing the sync anchors");
    rc.Log(kChannel, TMUtil::kLogError);
  }
  return rc;
}

// The thread is stopped before the queue and the tracker are cleared, because it may use both
// until it has been joined.
void SyncService::Shutdown() {
  if (GetState() == SYNCSTATE_UNINITIALIZED) return;
  SYNC_LOG(kLogSucc, "Shutting down...");
  {
    std::unique_lock<std::mutex> run(runLock_, std::try_to_lock);
    // A sync still running stores its own anchors when it completes.
    if (run.owns_lock()) PersistAnchors();
  }
  SetState(SYNCSTATE_SHUTTINGDOWN);
  threadExitEvent_.Set();
  // The thread looks at the exit event only between syncs, so this waits for a running sync to
  // finish. Shutdown must therefore not be called from a callback that runs on the sync thread,
  // which would be joining itself.
  if (thread_.joinable()) thread_.join();
  {
    std::lock_guard<std::mutex> hold(queueLock_);
    requestQueue_.clear();
  }
  {
    // A direct Synchronize call may still be running on another thread, so the lock is awaited
    // before the tracker goes. Later calls find it null and return NotInitialized.
    std::lock_guard<std::mutex> run(runLock_);
    tracker_.reset();
  }
  SetState(SYNCSTATE_UNINITIALIZED);
  SYNC_LOG(kLogSucc, "Completed shutting down.");
}

int64_t SyncService::AdjustedSeconds() { return options_.adjustedTime(); }

// A sync holds runLock_ from start to end, so this call waits for a running one. The copy stays
// usable after the lock is released.
std::map<uint32_t, int64_t> SyncService::Anchors() {
  std::lock_guard<std::mutex> run(runLock_);
  return anchors_;
}

// An anchor of 0 makes the next request mark its category as an initial sync. Without persist the
// zeros stay in memory until something else calls PersistAnchors, such as Shutdown or the end of a
// sync.
void SyncService::ResetAnchors(bool persist) {
  std::lock_guard<std::mutex> run(runLock_);
  for (uint32_t flag : TMClient::kDatastoreBits) anchors_[flag] = 0;
  workingAnchors_ = anchors_;
  if (persist) PersistAnchors();
}

// --- categories -------------------------------------------------------------------------------

int SyncService::DatastoreToSyncCategory(uint32_t flag) {
  // Expects a single bit. A mask with several bits matches no case and ends up as LIBRARYOBJECT
  // with an error in the log.
  switch (flag) {
    case TMClient::DS_ANNOTATION: return tmsync::ANNOTATION;
    case TMClient::DS_BOOKMARK: return tmsync::BOOKMARK;
    case TMClient::DS_READPOSITION: return tmsync::READPOSITION;
    case TMClient::DS_ABC: return tmsync::ABC;
    case TMClient::DS_RECOMMENDFROMFRIEND: return tmsync::RECOMMENDFROMFRIEND;
    case TMClient::DS_DISPLAYTABLES: return tmsync::DISPLAYTABLES;
    case TMClient::DS_USERPROFILES: return tmsync::USERPROFILES;
    case TMClient::DS_LIBRARYOBJECT: return tmsync::LIBRARYOBJECT;
    case TMClient::DS_LENDREQUEST: return tmsync::LENDREQUEST;
    case TMClient::DS_LIST: return tmsync::LIST;
  }
  SYNC_LOG(kLogError, "unknown datastore %d, returning tmsync::LIBRARYOBJECT",
           static_cast<int>(flag));
  return tmsync::LIBRARYOBJECT;
}

uint32_t SyncService::SyncCategoryToDatastore(int category) {
  // The inverse of DatastoreToSyncCategory. A new datastore needs a case in both switches, or it
  // will be treated as library objects in one direction.
  switch (category) {
    case tmsync::ANNOTATION: return TMClient::DS_ANNOTATION;
    case tmsync::BOOKMARK: return TMClient::DS_BOOKMARK;
    case tmsync::READPOSITION: return TMClient::DS_READPOSITION;
    case tmsync::ABC: return TMClient::DS_ABC;
    case tmsync::RECOMMENDFROMFRIEND: return TMClient::DS_RECOMMENDFROMFRIEND;
    case tmsync::DISPLAYTABLES: return TMClient::DS_DISPLAYTABLES;
    case tmsync::USERPROFILES: return TMClient::DS_USERPROFILES;
    case tmsync::LIBRARYOBJECT: return TMClient::DS_LIBRARYOBJECT;
    case tmsync::LENDREQUEST: return TMClient::DS_LENDREQUEST;
    case tmsync::LIST: return TMClient::DS_LIST;
  }
  SYNC_LOG(kLogError, "unknown sync category %d, returning TMClient::DS_LIBRARYOBJECT", category);
  return TMClient::DS_LIBRARYOBJECT;
}

// --- schedule ---------------------------------------------------------------------------------

void SyncService::SetScheduledSyncTime(const std::string& text, bool force) {
  // The text is a local time of day as hour, minute and second split by colons. Missing parts
  // count as 0: "3:30" has one colon, so it means 03:30:00.
  try {
    std::lock_guard<std::mutex> hold(scheduleLock_);
    // Without this return, setting the same time again would compute the same moment, which the
    // comparison below would then push one day further.
    if (text == syncTime_ && !force) return;
    const int64_t now = AdjustedSeconds();
    if (now <= 0) {
      SYNC_LOG(kLogError, "error getting current time, aborting SetScheduledSyncTime()");
      return;
    }
    int hour = 0, minute = 0, second = 0;
    const size_t c1 = text.find(':');
    const size_t c2 = c1 == std::string::npos ? std::string::npos : text.find(':', c1 + 1);
    hour = std::atoi(text.substr(0, c1).c_str());
    if (c1 != std::string::npos)
      minute = std::atoi(
          text.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1).c_str());
    if (c2 != std::string::npos) second = std::atoi(text.substr(c2 + 1).c_str());
    std::tm local{};
    if (!lumo::port::LocalTime(now, &local)) {
      SYNC_LOG(kLogError, "error getting current time, aborting SetScheduledSyncTime()");
      return;
    }
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    // The value copied from the current time may not hold at the due hour; -1 lets mktime work out
    // whether daylight saving applies.
    local.tm_isdst = -1;
    int64_t due = static_cast<int64_t>(std::mktime(&local));
    // Compared with the previous due time, not with the clock. After a sync due at 03:00,
    // ScheduleNextSync arrives at the same 03:00 again, and the 86400 seconds move it to the next
    // day.
    if (due <= nextScheduledSyncTime_) due += 86400;
    nextScheduledSyncTime_ = due;
    syncTime_ = text;
    // The members are already updated here, so when the write fails the new schedule holds only
    // until the next Init.
    ReturnCode rc = options_.values->WriteValues(
        {{"nextScheduledSyncTime", std::to_string(due * 1000)}, {"syncTime", text}});
    if (rc.IsError()) rc.Log(kChannel, TMUtil::kLogError);
  } catch (const std::exception&) {
    SYNC_LOG(kLogError, "exception while processing new syncTime");
  }
}

// Copies the text and releases the lock first, because SetScheduledSyncTime takes the same
// non-recursive mutex. The text is unchanged, so force is needed to get past its early return.
void SyncService::ScheduleNextSync() {
  std::string time;
  {
    std::lock_guard<std::mutex> hold(scheduleLock_);
    time = syncTime_;
  }
  SetScheduledSyncTime(time, true);
}

std::string SyncService::GetSyncTime() {
  std::lock_guard<std::mutex> hold(scheduleLock_);
  return syncTime_;
}

int64_t SyncService::GetNextScheduledSyncTime() {
  std::lock_guard<std::mutex> hold(scheduleLock_);
  return nextScheduledSyncTime_;
}

// --- the sync loop ----------------------------------------------------------------------------

ReturnCode SyncService::Synchronize(TMClient::CallbackBase* callback, uint32_t mask) {
  // Held for the whole sync, so a second caller waits its turn. A progress callback runs under
  // this lock and must not call Synchronize, Anchors or ResetAnchors, which would wait for it
  // forever.
  std::lock_guard<std::mutex> run(runLock_);
  return SynchronizeLocked(callback, mask);
}

// The caller must hold runLock_. The error returns inside the loop skip the step that moves
// workingAnchors_ into anchors_.
ReturnCode SyncService::SynchronizeLocked(TMClient::CallbackBase* callback, uint32_t mask) {
  if (!options_.transport->IsNetworkEnabled()) {
    SYNC_LOG(kLogInfo, "sync not started due to NetworkStopEvent being set");
    ReturnCode rc(kReturnCode_DownloadCanceled, TM_RC_HERE);
    rc.SetInfoText("NetworkStopEvent was set");
    return rc;
  }
  // The tracker exists only between Init and Shutdown.
  if (!tracker_) return ReturnCode(kReturnCode_NotInitialized, TM_RC_HERE);
  // Send takes the callback by reference, so a null pointer is replaced by a plain base object
  // that lives as long as this call.
  TMClient::CallbackBase plain;
  if (!callback) callback = &plain;
  try {
    if (options_.pulse) options_.pulse();
    {
      // With another program holding the store nothing of the exchange could be kept, and every
      // step would wait for it in turn: the sync says so at once instead.
      LibrarianLock lock(LibrarianLock::Mode::Locked);
      ReturnCode probed = lock->probeWritable();
      if (IsStoreInUse(probed)) {
        probed.SetInfoText("the store is in use by another program; nothing was synchronised");
        probed.Log(kChannel, TMUtil::kLogError);
        return probed;
      }
    }
    {
      LibrarianLock lock(LibrarianLock::Mode::LockedTransaction);
      lock->commitAll(true);
    }
    ReturnCode result(kReturnCode_OK);
    bool continuation = false;
    int exchanges = 0;
    emptiedThisSync_ = 0;
    do {
      tmsync::SyncRequestV1 request;
      ReturnCode built = BuildSyncRequest(mask, request, continuation);
      // Having nothing to sync counts as success. Breaking out instead of returning still runs the
      // closing steps, which bring the state back from SYNCING to READY.
      if (built.IsCode(kReturnCode_SyncNoCategories)) {
        SYNC_LOG(kLogWarn, "No categories to sync, aborting sync request.");
        result = ReturnCode(kReturnCode_OK);
        break;
      }
      if (built.IsError()) return built;
      request.set_chunksize(kChunkSize);
      SYNC_LOG(kLogDebug, "sending Sync request to server, SyncRequestV1:\n%s",
               SyncLogText(request).c_str());
      std::string reply;
      ReturnCode sent =
          options_.transport->Send(TMClient::SerializeWireMessage(request), reply, *callback);
      if (sent.IsError()) {
        SYNC_LOG(kLogError, "problems sending Sync request to the server");
        return sent;
      }
      // To protobuf, zero bytes can be a valid message with no fields set, so an empty reply is
      // refused here and cannot pass for a sync without news.
      if (reply.empty()) {
        SYNC_LOG(kLogError, "didn't get a usable Sync response from the Cloud");
        return ReturnCode(kReturnCode_IllegalArgumentException, TM_RC_HERE);
      }
      tmsync::SyncResponseV1 response;
      TMClient::ParseWireMessage(reply, &response);
      ReturnCode handled = HandleServerResponse(response, continuation, mask);
      if (handled.IsError()) {
        SYNC_LOG(kLogError, "problems handling Sync response from the server");
        handled.Log(kChannel, TMUtil::kLogError);
        return handled;
      }
      result = handled;
      // Counts only exchanges that ask for another one. With a limit of 3, the third such reply
      // ends the loop; a reply that needs no continuation ends it through the loop condition.
      if (continuation && ++exchanges >= options_.maxExchanges) {
        // What arrived so far is stored with its anchors; the next sync goes on from there.
        SYNC_LOG(kLogWarn, "sync-continuation limit of %d exchanges reached, continuing next sync",
                 options_.maxExchanges);
        break;
      }
    } while (continuation);

    // Kept for two uses: Finalize gets the old anchors beside the new ones, and they are put back
    // if the new ones cannot be stored.
    const std::map<uint32_t, int64_t> previous = anchors_;
    tracker_->Finalize(requestedMask_, workingAnchors_, previous);
    // Making the two marks equal records the sync as completed. After an early error return they
    // can differ, and BuildSyncRequest then reports a restart.
    lastCompletedSyncStart_.store(currentSyncStart_);
    // An empty working map must not wipe the known anchors. The emplace calls below add a 0 only
    // for datastores without an entry and leave the others alone.
    if (!workingAnchors_.empty()) anchors_ = workingAnchors_;
    for (uint32_t flag : TMClient::kDatastoreBits) anchors_.emplace(flag, 0);
    requestedMask_ = 0;
    sentPayloads_.clear();
    // Persisted with every completed sync: a crash must not make the next run start over.
    ReturnCode stored = PersistAnchors();
    SetState(SYNCSTATE_READY);
    if (stored.IsError()) {
      // A sync whose anchors could not be stored is not done (the store may not have kept what
      // arrived either): the next one asks again from the anchors the store holds.
      anchors_ = previous;
      return stored;
    }
    return result;
  } catch (const std::exception& e) {
    // ThreadBody has no handler of its own, and an exception leaving a thread ends the program, so
    // it is turned into a return code here.
    SYNC_LOG(kLogError, "Sync threw an exception: %s", e.what());
    // The reset-all mark: the next sync starts every category afresh.
    if (tracker_) tracker_->AddCategoryError(TMClient::kAllDatastores, "AD1007");
    return ReturnCode(kReturnCode_GenericErrorException, TM_RC_HERE);
  }
}

// Returns whether there is anything to send. With a null out the rows are only checked for, which
// is how GetLocalChanges uses it.
bool SyncService::UnsentRows(Librarian& librarian, uint32_t flag,
                             std::vector<std::unique_ptr<DataNode>>* out) {
  const std::string table = TMClient::DatastoreTableName(flag);
  // Rows in step with the service carry modification time 0; anything later is unsent.
  if (flag != TMClient::DS_READPOSITION) {
    const bool imported = flag == TMClient::DS_ANNOTATION || flag == TMClient::DS_BOOKMARK;
    return librarian.getModifiedSince(table, 0, out, imported, false);
  }
  std::vector<std::unique_ptr<DataNode>> rows;
  librarian.getModifiedSince(table, 0, &rows, true, false);
  bool any = false;
  for (auto& row : rows) {
    // Deleted read positions are left out altogether, while deleted rows of other datastores go
    // out as DELETE items.
    if (!row || Attr(*row, "tm_deleted") == "1") continue;
    // Without a guid only an imported book's place goes, and only once it was read: the row a
    // book gets when it is first shown says nothing, and would overwrite the place it has.
    if (Attr(*row, "guid").empty() &&
        (Attr(*row, "tm_sideloaded") != "1" || Attr(*row, "offsetRmsdk").empty()))
      continue;
    any = true;
    if (out) out->push_back(std::move(row));
  }
  return any;
}

// Builds a text that differs as soon as the id, the modification time or the deleted flag of the
// node or of a nested child differs. A deleted row 7 modified at 1200, with a child "x" of id 8
// modified at 1300, gives "7@1200D;x{8@1300;}".
std::string SyncService::LocalChangeMark(const DataNode& node) {
  std::string mark = Attr(node, "tm_uid") + "@" + Attr(node, "tm_modified") +
                     (Attr(node, "tm_deleted") == "1" ? "D" : "") + ";";
  if (node.children) {
    for (const auto& [name, child] : *node.children) {
      if (child) mark += name + "{" + LocalChangeMark(*child) + "}";
    }
  }
  return mark;
}

// Maps the node onto the message type of its datastore and serializes it. The node is changed on
// the way: "modified" may be overwritten and list entries erased, so anything needed from the
// original must be read first. A datastore without a case gives an empty payload and leaves
// logText unset.
std::string SyncService::BuildPayload(uint32_t flag, DataNode& node, bool hasGuid,
                                      TMUtil::LogMessageMaker* logText) {
  const bool serviceVersion =
      (flag == TMClient::DS_ANNOTATION || flag == TMClient::DS_BOOKMARK) && hasGuid;
  if (serviceVersion && node.attributes) {
    // A copy: adding "modified" moves the entries the version is read from.
    std::string version = Attr(node, "tm_server_modtime");
    (*node.attributes)["modified"] = std::move(version);
  }
  // The store's times go out in seconds; an update's "modified" is the service's own version
  // mark and goes back as the service gave it.
  auto timesOf = [&](const google::protobuf::Descriptor* type) {
    TimeFields times = TimeFields::OfStore({type});
    if (serviceVersion) times.Remove(type->FindFieldByName("modified"));
    return times;
  };
  auto finish = [&](const google::protobuf::Message& m, const char* name) {
    // The message is a local of its case and is gone by the time the log text is made, so the log
    // gets its own copy.
    if (logText) *logText = SyncLogLaterCopy(std::string("--> GPBWriter built ") + name + ":\n", m);
    return TMClient::SerializeWireMessage(m);
  };
  switch (flag) {
    case TMClient::DS_ANNOTATION: {
      tmsync::AnnotationV1 m;
      const TimeFields times = timesOf(m.GetDescriptor());
      MessageNodeMapper(&times).NodeToMessage(node, &m);
      return finish(m, "AnnotationV1");
    }
    case TMClient::DS_BOOKMARK: {
      tmsync::BookMarkV1 m;
      const TimeFields times = timesOf(m.GetDescriptor());
      MessageNodeMapper(&times).NodeToMessage(node, &m);
      return finish(m, "BookMarkV1");
    }
    case TMClient::DS_READPOSITION: {
      tmsync::ReadPositionV1 m;
      const TimeFields times = TimeFields::OfStore({m.GetDescriptor()});
      MessageNodeMapper(&times).NodeToMessage(node, &m);
      return finish(m, "ReadPositionV1");
    }
    case TMClient::DS_LIBRARYOBJECT: {
      tmsync::LibraryV2 m;
      // The mapper fills only the nested state message, so the time fields are taken from that
      // type and not from the LibraryV2 around it.
      const TimeFields times = TimeFields::OfStore({m.state().GetDescriptor()});
      MessageNodeMapper(&times).NodeToMessage(node, m.mutable_state());
      return finish(m, "LibraryV2");
    }
    case TMClient::DS_LIST: {
      // Entries at position -1 are kept out of the payload. erase returns the following element,
      // so the iterator is advanced by hand only when nothing was removed.
      if (node.children) {
        for (auto it = node.children->begin(); it != node.children->end();) {
          if (it->second && Attr(*it->second, "listpos") == "-1") {
            it = node.children->erase(it);
          } else {
            ++it;
          }
        }
      }
      community::ListSyncV1 m;
      const TimeFields times = TimeFields::OfStore({m.GetDescriptor()});
      MessageNodeMapper(&times).NodeToMessage(node, &m);
      return finish(m, "ListSyncV1");
    }
  }
  return {};
}

// A first request resets the working anchors, reports earlier item failures and carries the unsent
// rows. A continuation carries only the categories with their current working anchors. The tracker
// must exist, and SyncNoCategories is returned when no syncable category remains.
ReturnCode SyncService::BuildSyncRequest(uint32_t mask, tmsync::SyncRequestV1& request,
                                         bool continuation) {
  SetState(SYNCSTATE_SYNCING);
  if (continuation) {
    SYNC_LOG(kLogInfo, "performing sync-continuation");
  } else if (lastCompletedSyncStart_.load() == currentSyncStart_) {
    SYNC_LOG(kLogInfo, "initiating new sync-request");
    // In milliseconds. A restarted sync skips this and keeps the start time of the attempt that
    // did not finish.
    currentSyncStart_ = AdjustedSeconds() * 1000;
  } else {
    SYNC_LOG(kLogWarn, "WARNING: Restarting last sync-request");
  }
  LibrarianLock lock(LibrarianLock::Mode::Unlocked);
  uint32_t effective = mask;
  if (!continuation) {
    workingAnchors_ = anchors_;
    for (uint32_t flag : TMClient::kDatastoreBits) workingAnchors_.emplace(flag, 0);
    sentPayloads_.clear();
    const uint32_t recovery = tracker_->RecoveryMask();
    tracker_->ResetAnchors(workingAnchors_);
    std::vector<SyncErrorTracker::ItemError> failed;
    // A request that is not sent must not take the failed items with it.
    if ((mask | recovery) & kSyncableMask) tracker_->TakeItemErrors(failed);
    for (const auto& e : failed) {
      tmsync::SyncAck* ack = request.add_erroracks();
      ack->set_guid(e.guid);
      ack->set_luid(e.luid);
      ack->set_categorytype(
          static_cast<tmsync::SyncCategoryType>(DatastoreToSyncCategory(e.datastore)));
      // A stored number that the protocol's enum does not know leaves the action unset instead of
      // being forced into the field.
      if (tmsync::SyncAction_IsValid(e.action))
        ack->set_action(static_cast<tmsync::SyncAction>(e.action));
      ack->set_status(tmsync::ERROR_STATUS);
    }
    // Categories the tracker wants recovered are requested even if the caller did not name them,
    // so a mask of 0 can still lead to a request.
    effective |= recovery;
  }
  if ((effective & kSyncableMask) == 0) {
    SYNC_LOG(kLogWarn, "No categories to sync, so not building this sync request.");
    ReturnCode rc(kReturnCode_SyncNoCategories, TM_RC_HERE);
    rc.SetInfoText("no categories specified");
    return rc;
  }
  for (uint32_t flag : TMClient::kDatastoreBits) {
    if (!(effective & flag & kSyncableMask)) continue;
    // Collected over all exchanges and cleared only after Finalize has used it.
    requestedMask_ |= flag;
    const int category = DatastoreToSyncCategory(flag);
    tmsync::SyncCategory* cat = request.add_category();
    cat->set_categorytype(static_cast<tmsync::SyncCategoryType>(category));
    cat->set_lastanchor(workingAnchors_[flag]);
    // Judged by anchors_, not by the working anchor sent just above, which can move between the
    // exchanges of one sync.
    cat->set_initialsync(anchors_[flag] == 0);
    // The local rows went out with the first request; a continuation only asks for the rest of the
    // service's answer.
    if (continuation) {
      cat->set_continuationrequired(true);
      continue;
    }
    std::vector<std::unique_ptr<DataNode>> nodes;
    UnsentRows(*lock.get(), flag, &nodes);
    // Sets the sending order: deletions first, then new rows without a guid, then updates.
    auto group = [](const DataNode& n) {
      if (Attr(n, "tm_deleted") == "1") return 0;
      return Attr(n, "guid").empty() ? 1 : 2;
    };
    // Within a group the ids run downwards, compared as text and not as numbers: "9" comes before
    // "10".
    std::stable_sort(nodes.begin(), nodes.end(), [&](const auto& a, const auto& b) {
      const int ga = group(*a), gb = group(*b);
      if (ga != gb) return ga < gb;
      return Attr(*b, "tm_uid") < Attr(*a, "tm_uid");
    });
    for (auto& node : nodes) {
      if (!node) continue;
      tmsync::SyncItem* item = request.add_items();
      const std::string guid = Attr(*node, "guid");
      const uint64_t serverMod =
          static_cast<uint64_t>(StringToInt64(Attr(*node, "tm_server_modtime")));
      // Tested before the guid, because a deleted row that has one would otherwise go out as an
      // update.
      if (Attr(*node, "tm_deleted") == "1") {
        item->set_modtime(static_cast<int64_t>(serverMod));
        item->set_guid(guid);
        item->set_action(tmsync::DELETE);
      } else if (!guid.empty()) {
        item->set_modtime(static_cast<int64_t>(serverMod));
        item->set_guid(guid);
        item->set_action(tmsync::UPDATE);
      } else {
        // A new row has no guid or service version to send; the luid set below is what identifies
        // it.
        item->set_action(tmsync::ADD);
      }
      const std::string luid = Attr(*node, "tm_uid");
      item->set_luid(luid);
      // Taken before the payload, which drops list entries on their way out.
      const std::string changeMark = LocalChangeMark(*node);
      TMUtil::LogMessageMaker logText;
      std::string payload = BuildPayload(flag, *node, !guid.empty(), &logText);
      if (logText) TM_LOG_LATER(kChannel, TMUtil::kLogDebug, std::move(logText));
      item->set_data(payload);
      item->set_categorytype(static_cast<tmsync::SyncCategoryType>(category));
      // Remembers per datastore and luid what was sent, together with the change mark. A deleted
      // row is recorded by kDeletedMark in place of its payload. The record is dropped when the
      // sync completes or a new first request is built.
      sentPayloads_[flag][luid] = SentRow{
          Attr(*node, "tm_deleted") == "1" ? std::string(kDeletedMark) : payload, changeMark};
      TM_LOG_LATER(kChannel, TMUtil::kLogDebug,
                   SyncLogLaterCopy("--> GPBWriter built SyncItem:\n", *item));
    }
  }
  return ReturnCode(kReturnCode_OK);
}

// --- status -----------------------------------------------------------------------------------

SyncDelta SyncService::GetLocalChanges() {
  // Stops at the first datastore with unsent rows. The store lock ends with its block, so it is
  // not held while changesLock_ is taken. lastSyncTime is the start of the last completed sync in
  // milliseconds, and 0 after Init.
  SyncDelta delta;
  {
    LibrarianLock lock(LibrarianLock::Mode::Locked);
    for (uint32_t flag : TMClient::kDatastoreBits) {
      if (!(flag & kSyncableMask)) continue;
      if (UnsentRows(*lock.get(), flag, nullptr)) {
        delta.hasLocalChanges = true;
        break;
      }
    }
  }
  delta.state = GetState();
  delta.lastSyncTime = lastCompletedSyncStart_.load();
  std::lock_guard<std::mutex> hold(changesLock_);
  delta.changes = changes_;
  return delta;
}

// Takes no lock itself; GetLocalChanges copies changes_ under changesLock_, so the caller needs to
// hold that lock.
void SyncService::AddChange(const std::string& list, const std::string& value) {
  changes_[list].push_back(value);
}

// --- the sync thread --------------------------------------------------------------------------

ReturnCode SyncService::QueueSyncRequest(TMClient::CallbackBase* callback, uint32_t mask,
                                         std::shared_ptr<void> keepAlive) {
  {
    std::lock_guard<std::mutex> hold(queueLock_);
    requestQueue_.push_back(QueuedRequest{mask, callback, std::move(keepAlive)});
  }
  // Signalled only after the request is in the queue, so the woken thread finds it. OK means no
  // more than queued; the result comes through DownloadingComplete, and the callback must stay
  // valid until then, which keepAlive can ensure.
  syncRequestEvent_.Set();
  return ReturnCode(kReturnCode_OK);
}

bool SyncService::IsBusy() {
  if (running_.load()) return true;
  std::lock_guard<std::mutex> hold(queueLock_);
  return !requestQueue_.empty();
}

bool SyncService::AsyncCallback::DownloadingProgress(int64_t expectedTotal, int64_t soFar) {
  // The merged requests share one transfer, so the first callback to return true decides for all
  // of them and the remaining ones are not asked.
  for (TMClient::CallbackBase* cb : callbacks_) {
    if (cb && cb->DownloadingProgress(expectedTotal, soFar)) return true;
  }
  return false;
}

void SyncService::ThreadBody() {
  SYNC_LOG(kLogSucc, "Starting sync thread");
  // WaitAny returns the position in the list: 0 is the exit event and ends the loop, 1 is a
  // request. The order of the two must not be swapped.
  int woke = lumo::Event::WaitAny({&threadExitEvent_, &syncRequestEvent_}, lumo::Clock::kInfinite);
  while (woke != 0) {
    SYNC_LOG(kLogInfo, woke == 1 ? "sync-request signalled" : "timer event detected");
    // Reset before the queue is emptied: a request added after the swap sets the event again and
    // gets its own round. Resetting later could erase that signal and leave the request waiting.
    // At worst a round finds an empty queue and runs with mask 0.
    syncRequestEvent_.Reset();
    std::vector<QueuedRequest> served;
    uint32_t mask = 0;
    {
      std::lock_guard<std::mutex> hold(queueLock_);
      running_.store(true);
      served.swap(requestQueue_);
    }
    std::vector<TMClient::CallbackBase*> callbacks;
    for (const auto& r : served) {
      // One sync serves all waiting requests: masks 1 and 4 are run together as 5, and every
      // callback gets the same result.
      mask |= r.mask;
      callbacks.push_back(r.callback);
    }
    AsyncCallback progress(callbacks);
    ReturnCode result = Synchronize(&progress, mask);
    for (TMClient::CallbackBase* cb : callbacks) {
      if (cb) cb->DownloadingComplete(result);
    }
    // Drops the keepAlive references only now, so the objects behind the callbacks live through
    // DownloadingComplete.
    served.clear();
    running_.store(false);
    woke = lumo::Event::WaitAny({&threadExitEvent_, &syncRequestEvent_}, lumo::Clock::kInfinite);
  }
  SYNC_LOG(kLogSucc, "ThreadExitEvent detected, so terminating sync-thread");
}

}  // namespace TMInternal
