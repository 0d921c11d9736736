// The sync service: keeps annotations, bookmarks, reading positions, library item states and
// reading lists in step with the cloud service through "sync" exchanges with anchors per
// datastore, applies what the service sends, and serves queued sync requests on its thread.
//
// Local changes are tracked per row: a row written by the user carries its modification time,
// a row written from the service or acknowledged by it carries 0 ("in step"). So every edit made
// after the last acknowledged state is sent, whatever the clocks of the device and the service
// say, and nothing received is ever sent back.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "cloud/Client.h"
#include "cloud/Proxy.h"
#include "foundation/DataNode.h"
#include "foundation/Log.h"
#include "foundation/ReturnCode.h"
#include "port/Event.h"
#include "sync/InternalValueStore.h"
#include "sync/SyncErrorTracker.h"

// The wire messages of the exchange methods; sync/SyncMessages.h brings their definitions, so
// that only the code that builds or reads messages compiles the protocol headers.
namespace google::protobuf {
class Message;
template <typename Element>
class RepeatedPtrField;
}  // namespace google::protobuf
namespace tmsync {
class SyncItem;
class SyncRequestV1;
class SyncResponseV1;
}  // namespace tmsync

namespace TMInternal {

class LibrarianLock;

enum SyncState : int {
  SYNCSTATE_UNINITIALIZED = 0,
  SYNCSTATE_READY = 1,
  SYNCSTATE_SYNCING = 2,
  SYNCSTATE_SYNCFAILED = 3,
  SYNCSTATE_ABORTING = 4,
  SYNCSTATE_SHUTTINGDOWN = 5,
};

using ChangeLists = std::map<std::string, std::vector<std::string>>;

// The status snapshot handed to the page.
struct SyncDelta {
  int state = SYNCSTATE_UNINITIALIZED;
  int64_t lastSyncTime = 0;  // milliseconds; start of the last completed sync
  bool hasLocalChanges = false;
  ChangeLists changes;
};

// What a sync needs of the cloud client.
class SyncTransport {
 public:
  virtual ~SyncTransport() = default;
  virtual bool IsNetworkEnabled() = 0;
  virtual ReturnCode Send(const std::string& request, std::string& response,
                          TMClient::CallbackBase& callback) = 0;
};

// The client facade's "sync" command.
class ClientSyncTransport : public SyncTransport {
 public:
  bool IsNetworkEnabled() override;
  ReturnCode Send(const std::string& request, std::string& response,
                  TMClient::CallbackBase& callback) override;
};

class SyncService : public TMClient::SyncScheduler {
 public:
  struct Options {
    SyncTransport* transport = nullptr;              // null: the client facade
    TMClient::InternalValueStore* values = nullptr;  // null: the Librarian's tm_internal rows
    SyncRecoveryStore* recovery = nullptr;           // null: the Librarian
    std::function<int64_t()> adjustedTime;           // UTC seconds; null: the object layer's source
    std::function<void()> pulse;                     // one time-service pulse per sync; may be null
    bool startThread = true;
    // Exchanges of one sync, continuations included; a service that keeps asking for more
    // cannot hold the sync thread for ever.
    int maxExchanges = 100;
    // Asks the store about each received item on its own instead of once per response for all
    // of them: the slower way, kept to compare the two.
    bool lookUpEachItem = false;
  };

  static constexpr uint32_t kSyncableMask = 647;  // 1, 2, 4, 128, 512
  static constexpr int32_t kChunkSize = 5000;
  // What sentPayloads_ holds for a row sent as DELETE.
  static constexpr const char* kDeletedMark = "<deleted>";
  // The local change state of a row and the rows below it: each one's uid, modification time
  // and deletion mark. Any local write after a request was built changes it, a deletion too,
  // which the payload does not show.
  static std::string LocalChangeMark(const DataNode& node);
  // The rows of a datastore's table that are local changes to send (into out when given);
  // whether there are any. Notes and bookmarks of every book go, new ones as ADD. A place goes
  // as an update of the record the service made with the book, except an imported book's,
  // which the service does not know: that one goes as new once it was read to.
  static bool UnsentRows(Librarian& librarian, uint32_t flag,
                         std::vector<std::unique_ptr<DataNode>>* out);

  // The process-wide service over the client facade and the Librarian; never destroyed.
  static SyncService* GetInstance();

  explicit SyncService(Options options);
  ~SyncService() override;
  SyncService(const SyncService&) = delete;
  SyncService& operator=(const SyncService&) = delete;

  // SyncScheduler: Start initialises an uninitialised service (a client started again).
  void Start() override;
  void SetScheduledSyncTime(const std::string& time, bool force) override;
  void Shutdown() override;

  ReturnCode Init();
  void SetState(int state);
  int GetState() const { return state_.load(); }

  // One whole sync on the calling thread.
  ReturnCode Synchronize(TMClient::CallbackBase* callback, uint32_t mask);
  ReturnCode BuildSyncRequest(uint32_t mask, tmsync::SyncRequestV1& request, bool continuation);
  ReturnCode HandleServerResponse(const tmsync::SyncResponseV1& response, bool& continuation,
                                  uint32_t& mask);
  ReturnCode HandleSyncAcks(const tmsync::SyncResponseV1& response);
  ReturnCode HandleSyncItemList(const google::protobuf::RepeatedPtrField<tmsync::SyncItem>& items,
                                int count);
  ReturnCode HandleSyncItems(const google::protobuf::RepeatedPtrField<tmsync::SyncItem>& items,
                             int count);
  // New ids made ahead for a tree's nodes that will need them: a merge takes them in its order
  // and makes more when they run out.
  struct MadeIds {
    std::vector<std::string> ids;
    size_t next = 0;
    std::string Take();
  };
  ReturnCode MergeNode(DataNode& node, const std::string& parentUid);
  ReturnCode MergeNode(Librarian& store, DataNode& node, const std::string& parentUid,
                       MadeIds* made = nullptr);
  // Whether a node of that name gets an id made for it, having no other to take.
  bool IdIsMade(const std::string& nodeName) const;
  // How many new ids a merge of the tree will make, its root stamped with an id or not.
  size_t IdsToMake(const DataNode& node, bool stampedRoot) const;
  void StampReceivedNode(const tmsync::SyncItem& item, DataNode& node);
  std::string FindUidByGuid(const std::string& table, const std::string& guid);
  ReturnCode ReportFailedItem(const tmsync::SyncItem& item);

  void ScheduleNextSync();
  std::string GetSyncTime();
  int64_t GetNextScheduledSyncTime();

  static int DatastoreToSyncCategory(uint32_t flag);
  static uint32_t SyncCategoryToDatastore(int category);

  SyncDelta GetLocalChanges();

  // Queues a sync of mask for the sync thread; keepAlive is held until the callback completed
  // or the request was dropped.
  ReturnCode QueueSyncRequest(TMClient::CallbackBase* callback, uint32_t mask,
                              std::shared_ptr<void> keepAlive = nullptr);
  // A sync runs or requests wait.
  bool IsBusy();

  // Empties the local library (side-loaded books and unsent local changes stay), resets the
  // anchors and syncs mask again on this thread. 1011 while the sync thread is busy.
  ReturnCode ResetAndSynchronize(TMClient::CallbackBase* callback, uint32_t mask);

  std::map<uint32_t, int64_t> Anchors();
  // Every anchor back to 0 (the library was emptied): the next sync brings everything again.
  // persist false when the database itself is gone.
  void ResetAnchors(bool persist = true);
  SyncErrorTracker* Tracker() { return tracker_.get(); }

  // The thread's callback over the callbacks of the requests one sync serves.
  class AsyncCallback : public TMClient::CallbackBase {
   public:
    explicit AsyncCallback(std::vector<TMClient::CallbackBase*> callbacks)
        : callbacks_(std::move(callbacks)) {}
    bool DownloadingProgress(int64_t expectedTotal, int64_t soFar) override;

   private:
    std::vector<TMClient::CallbackBase*> callbacks_;
  };

 private:
  struct QueuedRequest {
    uint32_t mask = 0;
    TMClient::CallbackBase* callback = nullptr;
    std::shared_ptr<void> keepAlive;
  };
  struct SavedRows;
  struct ReceivedItem;

  void ThreadBody();
  ReturnCode SynchronizeLocked(TMClient::CallbackBase* callback, uint32_t mask);
  ReturnCode PersistAnchors();
  int64_t AdjustedSeconds();
  // The payload of a local row as it is sent; empty when the flag sends nothing.
  std::string BuildPayload(uint32_t flag, DataNode& node, bool hasGuid,
                           TMUtil::LogMessageMaker* logText);
  // Rows of the tables of flags that hold unsent local changes, with their children.
  std::unique_ptr<SavedRows> SaveLocalChanges(uint32_t flags);
  void RestoreLocalChanges(SavedRows& saved);
  // A received item's payload decoded and mapped to nodes; nothing of the store is read, and
  // what there is to log waits for the item's turn to be applied.
  void ParseReceivedItem(ReceivedItem& received);
  // The same for a response's items, into received (sized to the items to take).
  void ParseReceivedItems(const google::protobuf::RepeatedPtrField<tmsync::SyncItem>& items,
                          std::vector<ReceivedItem>& received);
  void ParseLibraryObject(ReceivedItem& received);
  // Applies parsed items in their order: deletions, lookups, ids, storage and change lists. The
  // files of deleted store books are added to files, to go once the store has committed.
  ReturnCode ApplyReceivedItems(std::vector<ReceivedItem>& received,
                                std::vector<std::string>& files);
  // The library items a response has stored so far, by EAN, with their rental.
  struct StoredItem {
    std::string guid;
    bool rental = false;
    std::string code;
    std::string trial;
  };
  using StoredItems = std::unordered_multimap<std::string, StoredItem>;
  ReturnCode ApplyLibraryObject(ReceivedItem& received, StoredItems& stored);
  void ExpectReceivedRows(LibrarianLock& lock, const std::vector<ReceivedItem>& received);
  // What one look-up per response found the store not to hold, while its items are applied:
  // applying them only deletes from the file (the rows they store wait in the cache), so what
  // is not there at the start stays so.
  struct NotStored {
    bool known = false;
    std::map<std::string, std::unordered_set<std::string>> guids;  // by table
    std::unordered_set<std::string> itemEans;                      // tm_ean of LibraryItemV2
    std::unordered_set<std::string> linklessParents;               // p_id of no link
  };
  NotStored notStored_;
  static void DeleteBookFiles(const std::vector<std::string>& files);
  void AddChange(const std::string& list, const std::string& value);

  Options options_;
  ClientSyncTransport clientTransport_;
  std::unique_ptr<TMClient::InternalValueStore> ownValues_;
  std::unique_ptr<SyncRecoveryStore> ownRecovery_;

  lumo::Event syncRequestEvent_{true, false};
  lumo::Event threadExitEvent_{true, false};
  std::mutex queueLock_;
  std::vector<QueuedRequest> requestQueue_;
  std::thread thread_;
  std::atomic<bool> running_{false};

  std::atomic<int> state_{SYNCSTATE_UNINITIALIZED};
  std::map<int, std::string> stateNames_;

  // One sync at a time: the thread's and a full resynchronisation's.
  std::mutex runLock_;
  std::map<uint32_t, int64_t> anchors_;
  std::map<uint32_t, int64_t> workingAnchors_;
  int64_t currentSyncStart_ = 0;
  std::atomic<int64_t> lastCompletedSyncStart_{0};  // read by status snapshots during a sync
  uint32_t requestedMask_ = 0;
  // A row as this sync sent it: the payload (the row as the service now knows it) and its local
  // change mark when the request was built.
  struct SentRow {
    std::string payload;
    std::string changeMark;
  };
  // flag -> luid -> the row sent in this sync.
  std::map<uint32_t, std::map<std::string, SentRow>> sentPayloads_;
  // Categories under reset already emptied in this sync.
  uint32_t emptiedThisSync_ = 0;
  // While a response is applied (under the Librarian lock): the book files its deletions
  // free, removed once its transaction has committed.
  bool applyingResponse_ = false;
  std::vector<std::string> responseBookFiles_;

  std::mutex changesLock_;
  ChangeLists changes_;

  std::map<std::string, std::string> uidFields_;
  std::map<int, std::vector<std::string>> categoryTypes_;

  std::mutex scheduleLock_;
  std::string syncTime_;
  int64_t nextScheduledSyncTime_ = 0;

  std::unique_ptr<SyncErrorTracker> tracker_;
};

// The text form of a sync message for the log: secret fields masked, item payloads shown by
// size, and the user's own texts (notes, highlights, snippets, list names) masked.
std::string SyncLogText(const google::protobuf::Message& message);
// The same made only if its log line is read (TMUtil::LogLater): head + the text form. The
// message must not change while the maker lives; the copying form is for one that may.
TMUtil::LogMessageMaker SyncLogLater(std::string head,
                                     std::shared_ptr<const google::protobuf::Message> message);
TMUtil::LogMessageMaker SyncLogLaterCopy(std::string head,
                                         const google::protobuf::Message& message);

}  // namespace TMInternal
