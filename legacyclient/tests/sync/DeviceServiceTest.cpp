// Registration, credentials and sign-out of the older client against its loopback service.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>

#include "legacyclient/services/ClientApi.h"
#include "legacyclient/services/CurlProxy.h"
#include "legacyclient/services/DeviceService.h"
#include "legacyclient/services/SecureRegistryStore.h"
#include "legacyclient/store/Device.h"
#include "legacyclient/store/SyncItem.h"
#include "legacyclient/tests/LegacyFixtures.h"
#include "testsupport/LoopbackSyncMLService.h"
#include "testsupport/TempDir.h"

using namespace TMClient_1_0;
using namespace legacy_fixtures;
using lumo::cloudsim::HttpRequest;
using lumo::cloudsim::HttpResponse;
using lumo::test::LoopbackSyncMLService;
using lumo::test::TempDir;

namespace {

CurlProxy gDeviceProxy;

class DeviceServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetCryptoSettings(std::make_shared<legacy_fixtures::KeyFileCrypto>(dir.File("key.pem")));
    SecureDataStoreHolder::SetStore(SecureRegistryStore::create());
    db = dir.File("ClientAPI.db");
    ASSERT_EQ(ClientApi::initialize(db.c_str(), &gDeviceProxy, "Reader", "3", "src", 1, dir.path().c_str(), "X"),
              1000);
    gDeviceProxy.clearCookies();
    // The account service knows one account; its link id says which.
    service.SetFormHandler([this](const HttpRequest& r) {
      std::lock_guard<std::mutex> hold(m);
      if (r.body.find("operation=getcustomerinfo") != std::string::npos) {
        return HttpResponse::Text(200, "<ServiceResponse><statedata success=\"1\"/><profile email=\"me@x\" adobeLinkId=\"" +
                                           linkId + "\"><institution id=\"7\"/></profile></ServiceResponse>",
                                  "text/xml");
      }
      if (r.body.find("operation=getutc") != std::string::npos) {
        return HttpResponse::Text(
            200, "<ServiceResponse><statedata success=\"1\"><UTC>1356998400</UTC></statedata></ServiceResponse>",
            "text/xml");
      }
      return HttpResponse::Text(404, "no such operation");
    });
  }
  void TearDown() override {
    ClientApi::shutdown();
    SecureDataStoreHolder::SetStore(nullptr);
    SetCryptoSettings(nullptr);
  }
  void AccountIs(const std::string& id) {
    std::lock_guard<std::mutex> hold(m);
    linkId = id;
  }

  TempDir dir;
  std::string db;
  std::mutex m;
  std::string linkId = "L1";
  LoopbackSyncMLService service;
};

}  // namespace

TEST_F(DeviceServiceTest, RegistrationCredentialsAndSignOut) {
  int64_t utc = 0;
  struct Step {
    const char* name;
    std::function<ReturnCode()> run;
    ReturnCode expected;
    std::function<void()> check;
  };
  const Step steps[] = {
      {"register without a password", [] { return DeviceService::registerDevice("me@x", "", "dev-1", "Reader"); },
       1007, [] { EXPECT_FALSE(IsRegistered()); }},
      {"sign in before registering", [] { return DeviceService::authenticate(); }, 1004, nullptr},
      {"register", [] { return DeviceService::registerDevice("me@x", "pw", "dev-1", "Reader"); }, 1000,
       [] {
         EXPECT_TRUE(IsRegistered());
         EXPECT_EQ(GetAccountEmail(), "me@x");
         EXPECT_EQ(Device::getDeviceId(), "dev-1");
       }},
      {"register again", [] { return DeviceService::registerDevice("other@x", "pw", "dev-2", "Other"); }, 1003,
       [] { EXPECT_EQ(Device::getDeviceId(), "dev-1"); }},
      {"a second identity", [] { return SetDeviceIdentity("dev-3", "Third"); }, 1003, nullptr},
      {"the account's values",
       [] {
         LegacyAccountRecord record;
         record.setLinkId("L1");
         record.setFirstName("Ada");
         record.setEmail("ignored@x");
         return SaveAccountInfo(record);
       },
       1000,
       [] {
         LegacyAccountRecord read;
         ASSERT_EQ(GetAccountInfo(read), 1000);
         EXPECT_EQ(read.firstName(), "Ada");
         EXPECT_EQ(read.email(), "me@x");
         EXPECT_EQ(read.deviceId(), "dev-1");
       }},
      {"new password of the same account", [] { return DeviceService::updateCredentials("me@x", "new"); }, 1000,
       [] { EXPECT_EQ(Device::getPassword(), "new"); }},
      {"credentials of another account",
       [this] {
         AccountIs("L2");
         return DeviceService::updateCredentials("someone@x", "theirs");
       },
       1002,
       [] {
         EXPECT_EQ(GetAccountEmail(), "me@x");
         EXPECT_EQ(Device::getPassword(), "new");
       }},
      {"password check", [] { return VerifyAccountPassword("new"); }, 1000, nullptr},
      {"server time", [&utc] { return DeviceService::getUtc(utc); }, 1000, [&utc] { EXPECT_EQ(utc, 1356998400); }},
      {"sign out",
       [] {
         EXPECT_EQ(SyncItem::queueChange(9, 1, "", SyncItem::kAdd, ""), 1000);
         return SignOut();
       },
       1000,
       [this] {
         EXPECT_FALSE(IsRegistered());
         EXPECT_EQ(GetAccountEmail(), "");
         EXPECT_EQ(Query(db, "SELECT count(*) FROM tm_client_sync_items"), "0");
       }},
      {"sign out again", [] { return SignOut(); }, 1004, nullptr},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(step.run(), step.expected);
    if (step.check) step.check();
  }
}
