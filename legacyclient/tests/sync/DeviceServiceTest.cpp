// Registration, credentials and sign-out of the older client against its loopback service.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>

#include "legacyclient/services/AccountService.h"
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

// Lives as long as the process, so the pointer given to initialize stays valid over all tests of
// the fixture. Its cookies last just as long, which is why SetUp clears them.
CurlProxy gDeviceProxy;

// Gives a test an initialized but unregistered library and a service that plays one account. The
// handler answers from linkId and school, so a test can change who the account is between two
// calls, and a change made through the service shows up in later profile answers.
class DeviceServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetCryptoSettings(std::make_shared<legacy_fixtures::KeyFileCrypto>(dir.File("key.pem")));
    SecureDataStoreHolder::SetStore(SecureRegistryStore::create());
    db = dir.File("ClientAPI.db");
    ASSERT_EQ(ClientApi::initialize(db.c_str(), &gDeviceProxy, "Reader", "3", "src", 1,
                                    dir.path().c_str(), "X"),
              1000);
    gDeviceProxy.clearCookies();
    // The account service knows one account; its link id says which.
    service.SetFormHandler([this](const HttpRequest& r) {
      // The handler and the test's AccountIs both touch linkId, so both take the lock.
      std::lock_guard<std::mutex> hold(m);
      // Body and query are joined so that an operation is found wherever the client puts it.
      const std::string form = r.body + "&" + r.query;
      auto has = [&form](const char* part) { return form.find(part) != std::string::npos; };
      // The profile is built anew for each request and so reflects the current link id and school.
      if (has("operation=getcustomerinfo")) {
        return HttpResponse::Text(
            200,
            "<ServiceResponse><statedata success=\"1\"/><profile email=\"me@x\" adobeLinkId=\"" +
                linkId + "\"><institution id=\"" + school + "\"/></profile></ServiceResponse>",
            "text/xml");
      }
      if (has("operation=getutc")) {
        return HttpResponse::Text(
            200,
            "<ServiceResponse><statedata success=\"1\"><UTC>1356998400</UTC></statedata></ServiceResponse>",
            "text/xml");
      }
      // Changes what later profile answers say, then falls through to the next test, which sends
      // the success reply. The value is fixed at 12, the code the school step uses.
      if (has("operation=setschool")) school = "12";
      if (has("operation=setschool") || has("operation=changepassword") ||
          has("operation=emailupdate")) {
        return HttpResponse::Text(
            200, "<ServiceResponse><statedata success=\"1\"/></ServiceResponse>", "text/xml");
      }
      if (has("accessCode=CODE-1")) {
        return HttpResponse::Text(
            200,
            "<RedeemAccesscode><Ean>978</Ean><ErrorCode></ErrorCode><Redeem>true</Redeem></RedeemAccesscode>",
            "text/xml");
      }
      // An operation the handler does not know gets a 404, so a call that sends something
      // unexpected does not pass as a success.
      return HttpResponse::Text(404, "no such operation");
    });
  }
  void TearDown() override {
    ClientApi::shutdown();
    SecureDataStoreHolder::SetStore(nullptr);
    SetCryptoSettings(nullptr);
  }
  // From the next profile request on, the service answers as the account with this link id.
  void AccountIs(const std::string& id) {
    std::lock_guard<std::mutex> hold(m);
    linkId = id;
  }

  TempDir dir;
  std::string db;
  std::mutex m;
  std::string linkId = "L1";
  std::string school = "7";
  // Declared last and so destroyed first: the handler is gone before the mutex and strings it
  // uses.
  LoopbackSyncMLService service;
};

}  // namespace

// Walks one library through its whole life in a single table, from the first registration to a
// second sign-out.
TEST_F(DeviceServiceTest, RegistrationCredentialsAndSignOut) {
  int64_t utc = 0;
  // A step runs one call, compares its code and then, unless check is null, looks at what was
  // stored.
  struct Step {
    const char* name;
    std::function<ReturnCode()> run;
    ReturnCode expected;
    std::function<void()> check;
  };
  // The order matters, since each step starts from the state the one before left behind. The
  // refused calls are placed between the accepted ones to show that they change nothing.
  const Step steps[] = {
      {"register without a password",
       [] { return DeviceService::registerDevice("me@x", "", "dev-1", "Reader"); }, 1007,
       [] { EXPECT_FALSE(IsRegistered()); }},
      {"sign in before registering", [] { return DeviceService::authenticate(); }, 1004, nullptr},
      {"register", [] { return DeviceService::registerDevice("me@x", "pw", "dev-1", "Reader"); },
       1000,
       [] {
         EXPECT_TRUE(IsRegistered());
         EXPECT_EQ(GetAccountEmail(), "me@x");
         EXPECT_EQ(Device::getDeviceId(), "dev-1");
       }},
      {"register again",
       [] { return DeviceService::registerDevice("other@x", "pw", "dev-2", "Other"); }, 1003,
       [] { EXPECT_EQ(Device::getDeviceId(), "dev-1"); }},
      {"a second identity", [] { return SetDeviceIdentity("dev-3", "Third"); }, 1003, nullptr},
      {"the account's values",
       [] {
         // L1 is the link id the service answers with, so the stored record and the service agree
         // on the account until a later step changes that.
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
         // The address from the registration holds; the one in the saved record is not taken over.
         EXPECT_EQ(read.email(), "me@x");
         EXPECT_EQ(read.deviceId(), "dev-1");
       }},
      {"new password of the same account",
       [] { return DeviceService::updateCredentials("me@x", "new"); }, 1000,
       [] { EXPECT_EQ(Device::getPassword(), "new"); }},
      {"credentials of another account",
       [this] {
         // The service now answers with L2 while L1 is stored. The credentials thus belong to
         // someone else, and the call gives 1002 without replacing the stored address or password.
         AccountIs("L2");
         return DeviceService::updateCredentials("someone@x", "theirs");
       },
       1002,
       [] {
         EXPECT_EQ(GetAccountEmail(), "me@x");
         EXPECT_EQ(Device::getPassword(), "new");
       }},
      {"password check", [] { return VerifyAccountPassword("new"); }, 1000, nullptr},
      {"server time", [&utc] { return DeviceService::getUtc(utc); }, 1000,
       [&utc] { EXPECT_EQ(utc, 1356998400); }},
      {"sign out",
       [] {
         // Puts one change in the queue so that the count of 0 afterwards shows that signing out
         // emptied it.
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
    // EXPECT lets the remaining steps run after a failure, and the trace above names the step that
    // failed.
    EXPECT_EQ(step.run(), step.expected);
    if (step.check) step.check();
  }
}

TEST_F(DeviceServiceTest, AccountServiceChangesReachTheServiceAndTheStore) {
  ASSERT_EQ(DeviceService::registerDevice("me@x", "pw", "dev-1", "Reader"), 1000);
  LegacyAccountRecord record;
  // The same link id as the service's, so the account matches when the following calls compare the
  // two.
  record.setLinkId("L1");
  ASSERT_EQ(SaveAccountInfo(record), 1000);
  // Outside the table because two functions of the last step share it: one fills it, the other
  // checks it.
  std::string ean;
  struct Step {
    const char* name;
    std::function<ReturnCode()> run;
    ReturnCode expected;
    size_t sent;  // form requests the step makes
    std::function<void()> check;
  };
  const Step steps[] = {
      {"a school", [] { return AccountService::setSchoolCode("12"); }, 1000, 2,
       [] { EXPECT_EQ(Device::getSchoolCode(), "12"); }},
      {"a new password", [] { return AccountService::changePassword("pw", "brand new"); }, 1000, 2,
       [] { EXPECT_EQ(Device::getPassword(), "brand new"); }},
      {"a new password with a wrong current one",
       [this] {
         // From here the service refuses the sign-in. The call has to stop there, which is why
         // this step expects 1002 and no form request.
         service.SetSignIn(
             "<engineResponse><stateData><data name=\"signedIn\">0</data></stateData></engineResponse>",
             true);
         return AccountService::changePassword("wrong", "other");
       },
       1002, 0,
       [this] {
         EXPECT_EQ(Device::getPassword(), "brand new");
         // Lets sign-ins succeed again; without this the e-mail and access code steps would be
         // refused too.
         service.SetSignIn(
             "<engineResponse><stateData><data name=\"signedIn\">1</data></stateData></engineResponse>",
             true);
       }},
      {"the same e-mail", [] { return AccountService::changeEmail("me@x"); }, 1000, 0, nullptr},
      {"a new e-mail", [] { return AccountService::changeEmail("new@x"); }, 1000, 2,
       [] { EXPECT_EQ(GetAccountEmail(), "new@x"); }},
      {"an access code", [&ean] { return AccountService::redeemAccessCode("CODE-1", ean); }, 1000,
       1, [&ean] { EXPECT_EQ(ean, "978"); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // The service keeps the requests of registration and earlier steps, so only the difference
    // belongs to this step. A change to the address already stored, for example, must leave it at
    // 0.
    const size_t before = service.FormRequests().size();
    EXPECT_EQ(step.run(), step.expected);
    EXPECT_EQ(service.FormRequests().size() - before, step.sent);
    if (step.check) step.check();
  }
}
