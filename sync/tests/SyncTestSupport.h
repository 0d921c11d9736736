// A started client against the loopback cloud service with its sync model, a sync service over
// them (no thread unless asked), and helpers that write rows as the user's edits do.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cloud/tests/ClientTestSupport.h"
#include "store/Librarian.h"
#include "store/StoreClock.h"
#include "store/tests/StoreTestSupport.h"
#include "cloud/external/community/CommunityList.pb.h"
#include "cloud/Datastores.h"
#include "sync/SyncMessages.h"
#include "testsupport/FakeClock.h"
#include "cloudsim/LoopbackSyncModel.h"

namespace TMClient::test {

// The client's transport with a hook that runs while the request is on its way.
class HookedTransport : public TMInternal::SyncTransport {
 public:
  bool IsNetworkEnabled() override { return inner.IsNetworkEnabled(); }
  ReturnCode Send(const std::string& request, std::string& response, CallbackBase& cb) override {
    if (beforeSend) beforeSend();
    ReturnCode rc = inner.Send(request, response, cb);
    if (received) received(response);
    return rc;
  }
  TMInternal::ClientSyncTransport inner;
  std::function<void()> beforeSend;
  // Sees each answer as it came.
  std::function<void(const std::string&)> received;
};

// Records completions in order.
class RecordingCallback : public CallbackBase {
 public:
  explicit RecordingCallback(std::string name, std::vector<std::string>* log = nullptr)
      : name_(std::move(name)), log_(log) {}
  bool DownloadingComplete(const ReturnCode& result) override {
    {
      std::lock_guard<std::mutex> hold(m);
      results.push_back(result.Code());
      if (log_) log_->push_back(name_ + ":" + std::to_string(result.Code()));
    }
    // Last: the waiting test may destroy this callback as soon as it is set.
    done.Set();
    return true;
  }
  std::mutex m;
  std::vector<int> results;
  lumo::Event done{true, false};

 private:
  std::string name_;
  std::vector<std::string>* log_;
};

class SyncFixture : public ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    clock_.SetWallTime(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
    TMInternal::SetStoreClock(&clock_);
    UseDevice("device-A", "client-a.db3");
  }

  void TearDown() override {
    service_.reset();
    ClientFixture::TearDown();
    TMInternal::SetStoreClock(nullptr);
  }

  void UseDevice(const std::string& deviceId, const std::string& database) {
    account_.Set("deviceId", deviceId);
    account_.Set("deviceAuthToken", "device-token");
    account_.Set("cloudAccountId", "4242");
    account_.Set("accountAuthToken", "account-token");
    params_.databaseName = database;
  }

  TMInternal::SyncService::Options ServiceOptions(bool thread = false) {
    TMInternal::SyncService::Options o;
    o.transport = &transport_;
    o.startThread = thread;
    o.adjustedTime = [] { return int64_t{1700000000}; };
    return o;
  }

  // Starts the client and a service of this fixture's own.
  void StartAll(bool thread = false) {
    client_->SetSyncScheduler(nullptr);
    Start();
    NewService(thread);
  }
  void NewService(bool thread = false) {
    service_ = std::make_unique<TMInternal::SyncService>(ServiceOptions(thread));
    service_->Init();
  }
  void StopAll() {
    if (service_) service_->Shutdown();
    service_.reset();
    client_->Shutdown(false);
    started_ = false;
  }

  ReturnCode Sync(uint32_t mask) { return service_->Synchronize(nullptr, mask); }

  // A user edit: fields set through the row cache as the object handles do, then committed with
  // the store's clock.
  void Edit(const std::string& table, const std::string& uid,
            const std::map<std::string, std::string>& fields) {
    TMInternal::LibrarianLock lock(TMInternal::LibrarianLock::Mode::LockedTransaction);
    DBRow& row = lock->getTable(table).getRow(uid);
    for (const auto& [k, v] : fields) {
      if (k == "tm_deleted") row.setDeleted(v == "1");
      row.getField(k).assignString(v);
    }
    lock->commitAll(true);
  }
  void Link(const std::string& parent, const std::string& parentUid, const std::string& child,
            const std::string& childUid, const std::string& field) {
    TMInternal::LibrarianLock lock(TMInternal::LibrarianLock::Mode::LockedTransaction);
    lock->addLink(parent, parentUid, child, childUid, field);
  }
  std::string Value(const std::string& sql) {
    store_test::RawDb db(params_.databaseFolder + params_.databaseName);
    return db.value(sql);
  }
  std::vector<std::string> Rows(const std::string& sql) {
    store_test::RawDb db(params_.databaseFolder + params_.databaseName);
    return db.rows(sql);
  }

  tmsync::SyncRequestV1 LastRequest() {
    auto all = model_.SyncRequests();
    return all.empty() ? tmsync::SyncRequestV1() : all.back();
  }

  lumo::test::FakeClock clock_;
  lumo::cloudsim::LoopbackSyncModel model_{cloud_};
  HookedTransport transport_;
  std::unique_ptr<TMInternal::SyncService> service_;
  const std::string account = "4242";
};

}  // namespace TMClient::test
