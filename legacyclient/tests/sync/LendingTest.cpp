#include <gtest/gtest.h>

#include "legacyclient/services/ClientApi.h"
#include "legacyclient/services/CurlProxy.h"
#include "legacyclient/services/LendingService.h"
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

const char kOk[] = "<response><success>Y</success></response>";

}  // namespace

TEST(LegacyLending, FormsAddressesAndStoredStates) {
  std::string answer = kOk;
  LoopbackHttpServer server([&](const HttpRequest&) { return HttpResponse::Text(200, answer, "text/xml"); });
  ServiceEndpointSettings settings;
  settings.schemeOverride = "http";
  settings.accountHost = settings.communityHost = "127.0.0.1:" + std::to_string(server.port());
  ApplyServiceEndpointSettings(settings);

  TempDir dir;
  SetCryptoSettings(std::make_shared<legacy_fixtures::KeyFileCrypto>(dir.File("key.pem")));
  SecureDataStoreHolder::SetStore(SecureRegistryStore::create());
  static CurlProxy proxy;
  const std::string db = dir.File("ClientAPI.db");
  ASSERT_EQ(ClientApi::initialize(db.c_str(), &proxy, "Reader", "3", "src", 1, dir.path().c_str(), "X"), 1000);

  BookProduct book("978", {}, {}, "", "", nullptr, nullptr, nullptr);
  EXPECT_EQ(LockerService::returnLend(&book), 1004);  // not registered
  ASSERT_TRUE(Device::setDeviceId("dev-1"));
  EXPECT_EQ(LockerService::returnLend(&book), 1010);  // no state: nothing sent
  EXPECT_EQ(server.RequestCount(), 0u);

  ProductState state;
  state.setProductEan("978");
  state.setLendId("../7?x");
  ASSERT_EQ(state.save(), 1000);
  ASSERT_EQ(LockerService::decideLend(&book, false), 1000);
  EXPECT_EQ(server.Requests().back().path, "/ebooks/lendingoffers/..%2F7%3Fx/reject.xml");
  EXPECT_EQ(ProductState::findByProductEan("978")->getLendingState(), 8);

  ASSERT_EQ(LockerService::lendProduct(&book, "me@x", "you@y", ""), 1000);
  const std::string form = server.Requests().back().body;
  EXPECT_EQ(form.find("personalnote"), std::string::npos);
  EXPECT_EQ(form.find("LendDeliveryId"), std::string::npos);
  EXPECT_NE(form.find("contentType=lendebook"), std::string::npos);
  auto stored = ProductState::findByProductEan("978");
  EXPECT_EQ(stored->getLendingState(), 2);
  EXPECT_EQ(stored->getLendee(), "you@y");

  answer = "<response><success>N</success><resultcode>diglib_15</resultcode></response>";
  EXPECT_EQ(LockerService::decideLend(&book, true), 2070);
  EXPECT_EQ(ProductState::findByProductEan("978")->getLendingState(), 2);  // nothing stored
  EXPECT_EQ(LockerService::lendProduct(&book, "me@x", "", ""), 1007);

  ClientApi::shutdown();
  SecureDataStoreHolder::SetStore(nullptr);
  SetCryptoSettings(nullptr);
}
