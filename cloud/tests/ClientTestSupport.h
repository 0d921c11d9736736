// A started client against the loopback cloud service: settings in a temporary settings file,
// a real database and log in a temporary folder, and doubles of the account operations and
// the sync service.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/Client.h"
#include "cloud/CurlProxy.h"
#include "foundation/Logger.h"
#include "platform/SettingsFile.h"
#include "testsupport/LoopbackClient.h"
#include "cloudsim/LoopbackCloudService.h"
#include "testsupport/TempDir.h"

namespace TMClient::test {

// Keeps the local user in memory and counts the calls made to it. Its methods lock because sends
// may come from several threads; tests read the fields without the lock, so they must do that when
// no send is running.
class FakeAccount : public AccountService {
 public:
  ReturnCode GetLocalUserInfo(PropertyMap& out) override {
    std::lock_guard<std::mutex> hold(m);
    // Returns before out is assigned, so a failed read leaves the caller's map alone.
    if (failRead) return ReturnCode(kReturnCode_DataStoreException, TM_RC_HERE);
    out = info;
    return ReturnCode(kReturnCode_OK);
  }
  ReturnCode SetLocalUserInfo(const PropertyMap& in) override {
    std::lock_guard<std::mutex> hold(m);
    info = in;
    ++writes;
    return ReturnCode(kReturnCode_OK);
  }
  ReturnCode Cloud_RegisterDeviceAccount() override {
    std::lock_guard<std::mutex> hold(m);
    // Counted before the failure is decided, so failed attempts are included.
    ++reauths;
    if (failReauth) return ReturnCode(kReturnCode_NetworkException, TM_RC_HERE);
    // Replaces only the account token; the next read of the local user returns it.
    info["accountAuthToken"] = "fresh-account-token";
    return ReturnCode(kReturnCode_OK);
  }
  void Set(const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> hold(m);
    info[key] = value;
  }

  std::mutex m;
  PropertyMap info;
  bool failRead = false;
  bool failReauth = false;
  int writes = 0;
  int reauths = 0;
};

class FakeSync : public SyncScheduler {
 public:
  void Start() override { ++starts; }
  void SetScheduledSyncTime(const std::string& time, bool force) override {
    std::lock_guard<std::mutex> hold(m);
    // The force flag is recorded as a suffix, so one string comparison checks both arguments.
    scheduled.push_back(time + (force ? " forced" : ""));
  }
  void Shutdown() override { ++shutdowns; }

  std::mutex m;
  std::vector<std::string> scheduled;
  int starts = 0;
  int shutdowns = 0;
};

class FakeTime : public TimeKeeper {
 public:
  void Pulse() override { ++pulses; }
  void Shutdown() override { ++shutdowns; }
  int pulses = 0;
  int shutdowns = 0;
};

inline CurlProxy& SharedProxy() { return lumo::test::SharedCurlProxy(); }
using lumo::test::PortOf;

class ClientFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must precede the WriteSetting calls, so that they land in the temporary folder.
    setenv("XDG_CONFIG_HOME", dir_.File("config").c_str(), 1);
    port_ = lumo::test::PortOf(cloud_.EndpointUrl());
    const std::string local = "127.0.0.1:" + port_;
    lumo::test::PointCloudHostsAt(cloud_);
    TMRVP::WriteSetting(CloudServiceSettings::kSettingsKey, "PortalHost", local);
    TMRVP::WriteSetting(CloudServiceSettings::kSettingsKey, "AnalyticsHost", local);

    params_ = lumo::test::LoopbackClientParams(dir_.path(), &SharedProxy());
    params_.logLevel = 7;

    client_ = Client::GetInstance();
    // The client keeps using these doubles across restarts within a test, so they are set once,
    // before any Initialize.
    client_->SetAccountService(&account_);
    client_->SetSyncScheduler(&sync_);
    client_->SetTimeKeeper(&time_);
  }

  void TearDown() override {
    if (started_) client_->Shutdown(false);
    // The client outlives the fixture: flags left pending would leak into the next test, and the
    // doubles are destroyed with the fixture, so their pointers are reset.
    client_->TakePendingCategories();
    client_->SetAccountService(nullptr);
    client_->SetSyncScheduler(nullptr);
    client_->SetTimeKeeper(nullptr);
  }

  void Start() {
    ReturnCode rc = client_->Initialize(params_);
    // A failed ASSERT leaves only this helper; the test body carries on with started_ still false.
    ASSERT_EQ(rc.Code(), 1000) << rc.Describe();
    started_ = true;
  }

  // The whole client log (stops the client).
  std::string StopAndReadLog() {
    // The client stops before the file is read, so its shutdown lines are included.
    client_->Shutdown(false);
    started_ = false;
    return lumo::test::TempDir::Read(dir_.File("data/TMClientLog.txt"));
  }

  ReturnCode Send(const std::string& command, const std::string& payload, std::string& out,
                  bool quiet = false, bool noReauth = false) {
    // A local callback suffices for a call whose result is returned directly.
    CallbackBase plain;
    return client_->SendToCloud(command, 1, payload, out, quiet, noReauth, plain);
  }

  // Declared first and so destroyed last, after the members that follow it.
  lumo::test::TempDir dir_;
  lumo::cloudsim::LoopbackCloudService cloud_;
  std::string port_;
  ClientInitParams params_;
  FakeAccount account_;
  FakeSync sync_;
  FakeTime time_;
  Client* client_ = nullptr;
  bool started_ = false;
};

}  // namespace TMClient::test
