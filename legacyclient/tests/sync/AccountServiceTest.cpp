/*
 * Tests the account calls of the older client, each of which may sign in and then send a form to
 * the account or education service. A fixture sets up the client library with its own database,
 * key file and credential store, and points both services at one loopback server. That server
 * answers the sign-in path with success and other paths with the text in school, which a test can
 * replace to act out a refusal. The tests look at the return codes and at which requests went out
 * with which fields.
 */
#include <gtest/gtest.h>

#include "legacyclient/services/AccountService.h"
#include "legacyclient/services/ClientApi.h"
#include "legacyclient/services/CurlProxy.h"
#include "legacyclient/services/SecureRegistryStore.h"
#include "legacyclient/store/Device.h"
#include "legacyclient/tests/LegacyFixtures.h"
#include "cloudsim/LoopbackHttpServer.h"
#include "testsupport/TempDir.h"

using namespace TMClient_1_0;
using lumo::cloudsim::HttpRequest;
using lumo::cloudsim::HttpResponse;
using lumo::cloudsim::LoopbackHttpServer;
using lumo::test::TempDir;

namespace {

const char kSignedIn[] =
    "<engineResponse><stateData><data name=\"signedIn\">1</data></stateData></engineResponse>";

// SetUp installs crypto settings and credential store before it initializes the library, and
// TearDown goes the other way, shutting the library down while both are still in place.
class AccountServiceTest : public ::testing::Test {
 protected:
  AccountServiceTest()
      : server([this](const HttpRequest& r) {
          HttpResponse reply = HttpResponse::Text(
              200, r.path == "/services/service.aspx" ? kSignedIn : school, "text/xml");
          // The cookie goes out with every reply, so the sign-in reply carries it as well.
          reply.headers.push_back({"Set-Cookie", "pds_life=1; Path=/"});
          return reply;
        }) {}
  void SetUp() override {
    ServiceEndpointSettings settings;
    settings.schemeOverride = "http";
    settings.accountHost = settings.educationHost = "127.0.0.1:" + std::to_string(server.port());
    ApplyServiceEndpointSettings(settings);
    SetCryptoSettings(std::make_shared<legacy_fixtures::KeyFileCrypto>(dir.File("key.pem")));
    SecureDataStoreHolder::SetStore(SecureRegistryStore::create());
    // Static, because the library keeps using the pointer after SetUp has returned.
    static CurlProxy proxy;
    const std::string db = dir.File("ClientAPI.db");
    ASSERT_EQ(
        ClientApi::initialize(db.c_str(), &proxy, "Reader", "3", "src", 1, dir.path().c_str(), "X"),
        1000);
  }
  void TearDown() override {
    ClientApi::shutdown();
    SecureDataStoreHolder::SetStore(nullptr);
    SetCryptoSettings(nullptr);
  }
  // Writes the three values straight into the device store, so a test becomes registered without
  // any request to the server.
  void Register() {
    ASSERT_TRUE(Device::setEmail("me@x"));
    ASSERT_TRUE(Device::setPassword("pw"));
    ASSERT_TRUE(Device::setDeviceId("dev-1"));
  }
  size_t SchoolRequests() {
    size_t n = 0;
    // The comparison adds 1 for each request to the education path and 0 for the rest, so sign-in
    // requests are not counted.
    for (const auto& r : server.Requests()) n += r.path == "/MentovaServices/DigEdService.ashx";
    return n;
  }

  // Declared before the server, whose handler reads it: it exists before the first request and
  // outlives the server.
  std::string school = "<ServiceResponse><statedata success=\"1\"/></ServiceResponse>";
  LoopbackHttpServer server;
  TempDir dir;
};

}  // namespace

TEST_F(AccountServiceTest, ChecksBeforeSending) {
  // The missing registration is noticed before the empty code. After Register the same call gives
  // 1007, for the empty code itself.
  EXPECT_EQ(AccountService::setSchoolCode(""), 1004);
  EXPECT_EQ(server.RequestCount(), 0u);
  std::vector<School> schools;
  ASSERT_EQ(AccountService::getSchoolsInfo(schools), 1000);
  // Without a registration there is no device to name, so the device fields must be left out, not
  // sent empty.
  for (const auto& r : server.Requests()) {
    EXPECT_EQ(r.body.find("devID="), std::string::npos);
    EXPECT_EQ(r.body.find("deviceinfo="), std::string::npos);
  }
  Register();
  EXPECT_EQ(AccountService::setSchoolCode(""), 1007);
  LegacyAccountRecord account;
  EXPECT_EQ(AccountService::createAccount(account), 1003);
  CreditCard card;
  card.setNumber("4111");
  card.setSecurityCode("123");
  card.setExpiryYear(2030);
  // The two values just outside the months 1 to 12.
  for (int month : {0, 13}) {
    card.setExpiryMonth(month);
    EXPECT_EQ(AccountService::addNewCreditCard(card), 1007);
  }
  const size_t before = SchoolRequests();
  EXPECT_EQ(AccountService::changeEmail("me@x"), 1000);  // signed in, nothing else sent
  EXPECT_EQ(SchoolRequests(), before);
}

TEST_F(AccountServiceTest, DefaultCardWithoutAddress) {
  Register();
  school =
      "<ServiceResponse><statedata success=\"0\"/><errors><error id=\"2012\"/></errors></ServiceResponse>";
  PaymentMethod empty;
  // The service's answer is the same for both calls, yet error 2012 becomes 2167 for a payment
  // method without an address and 2165 for one with an address.
  EXPECT_EQ(AccountService::setDefaultCreditCard(empty), 2167);
  BillingAddress address;
  address.setCity("Town");
  PaymentMethod filled(1, CreditCard(), address);
  EXPECT_EQ(AccountService::setDefaultCreditCard(filled), 2165);
  // An expiry that was never set goes out padded with zeros as 00/0000, its slash encoded as %2F.
  EXPECT_NE(server.Requests().back().body.find("ExpiryMMYYYY=00%2F0000"), std::string::npos);
}
