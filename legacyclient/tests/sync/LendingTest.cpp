/*
 * Covers lending and recommending books through LockerService. A call finds the stored
 * ProductState of the book by its EAN, sends a form or an offer request to a loopback service, and
 * stores the new lending state if the answer is a success. The tests check the three parts
 * separately: return code, request path and fields, and the state read back from the database.
 * Both set up the library themselves and shut it down at the end, before crypto settings and
 * credential store are removed. The reply is held in a local string, so a test switches the
 * service to refusal by assigning to it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "legacyclient/services/ClientApi.h"
#include "legacyclient/services/CurlProxy.h"
#include "legacyclient/services/LendingService.h"
#include "legacyclient/services/SecureRegistryStore.h"
#include "legacyclient/store/Device.h"
#include "legacyclient/tests/LegacyFixtures.h"
#include "cloudsim/LoopbackHttpServer.h"
#include "testsupport/LoopbackSyncMLService.h"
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
  // The handler captures answer by reference, so an assignment further down changes the replies
  // from then on.
  LoopbackHttpServer server(
      [&](const HttpRequest&) { return HttpResponse::Text(200, answer, "text/xml"); });
  ServiceEndpointSettings settings;
  settings.schemeOverride = "http";
  settings.accountHost = settings.communityHost = "127.0.0.1:" + std::to_string(server.port());
  ApplyServiceEndpointSettings(settings);

  TempDir dir;
  SetCryptoSettings(std::make_shared<legacy_fixtures::KeyFileCrypto>(dir.File("key.pem")));
  SecureDataStoreHolder::SetStore(SecureRegistryStore::create());
  // Static, so that the pointer handed to the library stays valid for the rest of the process.
  static CurlProxy proxy;
  const std::string db = dir.File("ClientAPI.db");
  ASSERT_EQ(
      ClientApi::initialize(db.c_str(), &proxy, "Reader", "3", "src", 1, dir.path().c_str(), "X"),
      1000);

  BookProduct book("978", {}, {}, "", "", nullptr, nullptr, nullptr);
  EXPECT_EQ(LockerService::returnLend(&book), 1004);  // not registered
  // A device id alone is enough to count as registered here: the same call now gets past 1004 and
  // fails on the missing state.
  ASSERT_TRUE(Device::setDeviceId("dev-1"));
  EXPECT_EQ(LockerService::returnLend(&book), 1010);  // no state: nothing sent
  EXPECT_EQ(server.RequestCount(), 0u);

  ProductState state;
  state.setProductEan("978");
  // An id with path and query characters. It has to stay a single path segment, so the slash is
  // sent as %2F and the question mark as %3F, while the dots stay as they are.
  state.setLendId("../7?x");
  ASSERT_EQ(state.save(), 1000);
  // False rejects the offer: the request goes to reject.xml and the stored state becomes 8.
  ASSERT_EQ(LockerService::decideLend(&book, false), 1000);
  EXPECT_EQ(server.Requests().back().path, "/ebooks/lendingoffers/..%2F7%3Fx/reject.xml");
  EXPECT_EQ(ProductState::findByProductEan("978")->getLendingState(), 8);

  ASSERT_EQ(LockerService::lendProduct(&book, "me@x", "you@y", ""), 1000);
  const std::string form = server.Requests().back().body;
  // An empty note and a delivery id that was never set are left out of the form altogether, not
  // sent as empty fields.
  EXPECT_EQ(form.find("personalnote"), std::string::npos);
  EXPECT_EQ(form.find("LendDeliveryId"), std::string::npos);
  EXPECT_NE(form.find("contentType=lendebook"), std::string::npos);
  // Read again from the database, since the local state object is not what lendProduct updated.
  auto stored = ProductState::findByProductEan("978");
  EXPECT_EQ(stored->getLendingState(), 2);
  EXPECT_EQ(stored->getLendee(), "you@y");

  // A refusal arrives with HTTP status 200, so the outcome has to come from the body; the result
  // code diglib_15 becomes 2070.
  answer = "<response><success>N</success><resultcode>diglib_15</resultcode></response>";
  EXPECT_EQ(LockerService::decideLend(&book, true), 2070);
  EXPECT_EQ(ProductState::findByProductEan("978")->getLendingState(), 2);  // nothing stored
  // An empty recipient is refused with 1007.
  EXPECT_EQ(LockerService::lendProduct(&book, "me@x", "", ""), 1007);

  ClientApi::shutdown();
  SecureDataStoreHolder::SetStore(nullptr);
  SetCryptoSettings(nullptr);
}

// A recommendation and the answers to a lend offer, against the older service's loopback.
TEST(LegacyLending, RecommendationsAndOfferAnswersAreSentAndStored) {
  lumo::test::LoopbackSyncMLService service;
  std::string answer = kOk;
  service.SetFormHandler(
      [&](const HttpRequest&) { return HttpResponse::Text(200, answer, "text/xml"); });
  TempDir dir;
  SetCryptoSettings(std::make_shared<legacy_fixtures::KeyFileCrypto>(dir.File("key.pem")));
  SecureDataStoreHolder::SetStore(SecureRegistryStore::create());
  static CurlProxy proxy;
  const std::string db = dir.File("ClientAPI.db");
  ASSERT_EQ(
      ClientApi::initialize(db.c_str(), &proxy, "Reader", "3", "src", 1, dir.path().c_str(), "X"),
      1000);
  ASSERT_TRUE(Device::setDeviceId("dev-1"));

  // Two products for the two ways of recommending. This one is marked as a sample through its
  // locker item and has a product code, so it needs no stored state; the other has no locker item
  // and depends on its state.
  BookProduct sample("979", {}, {}, "", "", nullptr, nullptr, nullptr);
  auto locker = std::make_unique<LockerItem>();
  locker->setSample(true);
  sample.setLockerItem(std::move(locker));
  sample.setProductCode("PC9");
  BookProduct owned("978", {}, {}, "", "", nullptr, nullptr, nullptr);
  // A step is one call with its expected code, the path of the request it causes and the lending
  // state it leaves. An expected code of -1 means any failure.
  struct Step {
    const char* name;
    std::function<ReturnCode()> run;
    ReturnCode expected;
    const char* path;  // of the request sent; null when nothing may be sent
    int lendingState;  // of the stored state of 978 afterwards; 0 when none is looked at
  };
  // The steps build on each other: the state of 978 does not exist until the fourth step saves it,
  // which is why recommending the owned book before that gives 1010.
  const Step steps[] = {
      {"a recommendation to nobody",
       [&] { return LockerService::tellAFriend(&sample, "me@x", "", ""); }, 1007, nullptr, 0},
      {"a recommendation of a product without its state",
       [&] { return LockerService::tellAFriend(&owned, "me@x", "you@y", ""); }, 1010, nullptr, 0},
      {"a sample recommended",
       [&] { return LockerService::tellAFriend(&sample, "me@x", "you@y", "read this"); }, 1000,
       "/tellafriend/serviceResponse.aspx", 0},
      {"an offer viewed",
       [&] {
         // Saved inside the step so that the earlier one still meets a book without a state.
         // Accepting and returning then use the same offer.
         ProductState state;
         state.setProductEan("978");
         state.setLendId("offer-1");
         EXPECT_EQ(state.save(), 1000);
         return LockerService::viewLend(&owned);
       },
       1000, "/ebooks/lendingoffers/offer-1/view.xml", 6},
      {"an offer accepted", [&] { return LockerService::decideLend(&owned, true); }, 1000,
       "/ebooks/lendingoffers/offer-1/accept.xml", 7},
      {"a borrowed book returned", [&] { return LockerService::returnLend(&owned); }, 1000, nullptr,
       8},
      {"a recommendation the service refuses",
       [&] {
         // Switches the service to refusal for the last step. The result code x has no fixed
         // counterpart, so the step only asks for something other than 1000.
         answer = "<response><success>N</success><resultcode>x</resultcode></response>";
         return LockerService::tellAFriend(&owned, "me@x", "you@y", "");
       },
       -1, "/tellafriend/serviceResponse.aspx", 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const size_t before = service.FormRequests().size();
    const ReturnCode rc = step.run();
    if (step.expected == -1) {
      EXPECT_NE(rc, 1000);
    } else {
      EXPECT_EQ(rc, step.expected);
    }
    const auto sent = service.FormRequests();
    // A step with a path must send exactly one form. The count is asserted first, because back()
    // needs an entry and would otherwise show an older request.
    if (step.path) {
      ASSERT_EQ(sent.size(), before + 1);
      EXPECT_EQ(sent.back().path, step.path);
    } else if (step.expected != 1000) {
      // Applies to refused calls, which have to fail before anything leaves the client.
      EXPECT_EQ(sent.size(), before);
    }
    if (step.lendingState != 0) {
      // Viewing gives 6, accepting 7 and returning 8, each read from the database after the call.
      EXPECT_EQ(ProductState::findByProductEan("978")->getLendingState(), step.lendingState);
    }
  }
  // The first form sent is the sample's recommendation, as the two steps before it end without a
  // request.
  const std::string form = service.FormRequests()[0].body;
  EXPECT_NE(form.find("productcode=PC9"), std::string::npos) << form;
  EXPECT_NE(form.find("contentType=tmproduct"), std::string::npos) << form;

  ClientApi::shutdown();
  SecureDataStoreHolder::SetStore(nullptr);
  SetCryptoSettings(nullptr);
}
