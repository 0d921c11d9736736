// The sync model of the cloud service: the "sync" command over records kept per account and
// category, keyed by guid, with modification times on a virtual millisecond clock. With a state
// file the records, the luids they were made from, the clock and the guid counter are kept
// there: one request's changes are one transaction, written before the answer goes out.
//
// A request's items are applied first (ADD makes a record and a guid, an ADD of a luid the
// account already sent updates that record, UPDATE and DELETE need a known guid) and each gets
// an acknowledgement. Then every requested category gets the records changed after its anchor,
// except those the requesting device itself changed during its current sync (the request and
// the continuations after it), oldest first, at most pageSize per answer; when more
// are left the category asks for continuation and its anchor is the last record sent, otherwise
// the anchor is the clock's current time. Category errors and error acknowledgements can be
// scripted.
//
//   lumo::cloudsim::LoopbackCloudService cloud;
//   lumo::cloudsim::LoopbackSyncModel sync(cloud);
//   sync.Put("", tmsync::BOOKMARK, "G1", bookmark);
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "cloud/external/sync/sync.pb.h"
#include "cloud/external/sync/sync2.pb.h"
#include "cloudsim/LoopbackCloudService.h"
#include "cloudsim/ServiceState.h"

namespace lumo::cloudsim {

// A store book the service delivered, as its library record says it.
struct DeliveredBook {
  int64_t delivery = 0;
  std::string ean;
  int64_t dateAdded = 0;
  std::string title;
  bool pdf = false;
  int32_t size = 0;
  std::string publisher;  // none when empty
  std::string coverUrl;
};

// The library record of a delivered book: its state, its library entry and its product. The
// client's library query keeps only books whose lending state is known and not an offer, so the
// state always says it, as for any book the service sells. Contributors are the caller's.
tmsync::LibraryV2 DeliveredBookRecord(const DeliveredBook& book);

class LoopbackSyncModel {
 public:
  struct Record {
    std::string guid;
    std::string luid;  // the luid of the device row that made it, if any
    int category = 0;
    std::string data;
    int64_t created = 0;
    int64_t modTime = 0;
    bool deleted = false;
    std::string lastWriter;  // the device whose change this is; empty for Put
  };

  // Installs the "sync" handler on cloud; with state (which must outlive it) loads what it holds
  // and keeps every change there.
  explicit LoopbackSyncModel(LoopbackCloudService& cloud, ServiceState* state = nullptr);

  // The answer to one "sync" request (what the installed handler does).
  CloudReply Serve(const CloudRequest& request);

  // The account of a request: its account id in the envelope's auth, "" without one.
  static std::string AccountOf(const CloudRequest& request);

  // Virtual clock in milliseconds; every change moves it on by `step` first.
  int64_t Now();
  void SetNow(int64_t ms);
  void Advance(int64_t ms);
  void SetStep(int64_t ms);
  void SetPageSize(int size);

  // A record as if another device had made or changed it; the modification time is the clock's.
  void Put(const std::string& account, int category, const std::string& guid,
           const google::protobuf::MessageLite& payload);
  void Delete(const std::string& account, int category, const std::string& guid);
  std::vector<Record> Records(const std::string& account, int category);
  bool Find(const std::string& account, int category, const std::string& guid, Record& out);

  // The next answer for the category carries this error (its anchor and items still come).
  void FailCategory(int category, const std::string& code, const std::string& desc);
  // The next item of the category in a request is refused with an error acknowledgement
  // (without guid; with error when code is not empty) and not applied.
  void RefuseNextItem(int category, const std::string& code);
  // The error code of an item refused because a time of its record is not in seconds (the
  // error's description names the field and its value).
  static constexpr const char* kImplausibleTimeCode = "SIM422";

  // Whether SyncRequests() and ErrorAcksReceived() record (on by default).
  void KeepRequests(bool keep);
  // Requests as parsed, in order, and the error acknowledgements they carried.
  std::vector<tmsync::SyncRequestV1> SyncRequests();
  std::vector<tmsync::SyncAck> ErrorAcksReceived();

 private:
  int64_t Tick();
  void Load();
  // Writes the touched records and the counters in one transaction; on failure the model goes
  // back to what the file holds and the error goes on.
  void KeepTouched(const std::string& account);
  void ApplyItem(std::map<std::string, Record>& records, std::map<std::string, std::string>& byLuid,
                 const tmsync::SyncItem& item, tmsync::SyncResponseV1& response,
                 const std::string& writer);

  ServiceState* state_;
  std::vector<std::pair<int, std::string>> touched_;       // (category, guid) of this request
  std::vector<std::pair<int, std::string>> touchedLuids_;  // (category, luid)
  std::mutex m_;
  int64_t now_ = 1700000000000;
  int64_t step_ = 1000;
  int pageSize_ = 100;
  int nextGuid_ = 1;
  // account -> category -> guid -> record
  std::map<std::string, std::map<int, std::map<std::string, Record>>> records_;
  // account -> category -> luid -> guid
  std::map<std::string, std::map<int, std::map<std::string, std::string>>> luids_;
  std::map<int, std::deque<tmsync::SyncError>> categoryErrors_;
  std::map<int, std::deque<std::string>> refusals_;
  std::vector<tmsync::SyncRequestV1> requests_;
  std::vector<tmsync::SyncAck> errorAcks_;
  bool keepRequests_ = true;
  int64_t anonymousRequests_ = 0;
  // (account, device) -> the clock when that device's current sync began
  std::map<std::pair<std::string, std::string>, int64_t> syncStarts_;
};

}  // namespace lumo::cloudsim
