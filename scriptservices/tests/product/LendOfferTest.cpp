// Lend offers from the page: the offers the cloud object lists, accepting without and with a
// payment card, a second answer while the first is under way, and rejecting.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>

#include "cloud/external/accounts/Lending.pb.h"
#include "cloud/external/accounts/Purchase.pb.h"
#include "cloud/external/sync/sync.pb.h"
#include "cloud/external/sync/sync2.pb.h"
#include "cloudops/Product.h"
#include "scriptservices/tests/product/ProductFixture.h"

namespace lumo::test {
using namespace lumo::cloudsim;
namespace {

constexpr const char* kEan = "9780000000042";

class LendOffers : public ProductFixture {
 protected:
  // Stores one book with a lend status of 10 and a lend id, and one with neither. The page
  // listener turns an event into text with its keys sorted, so one added book reads
  // productAdded=9780000000042. offers is fetched once here, so the tests keep using the same page
  // objects after the stored book has changed.
  void SetUp() override {
    ProductFixture::SetUp();
    Book offer{kEan};
    offer.lendStatus = 10;  // pending borrow
    offer.lendId = "5001";
    StoreBook(offer);
    StoreBook({"9780000000043"});  // an owned book: no offer
    Eval(
        "var events = [];"
        "cirrolink.registerEventListener('onSynchronizeComplete', function(d) {"
        "  events.push(Object.keys(d).sort().map(function(k) { return k + '=' + d[k].join(','); }).join(';')); });"
        "var offers = cirrolink.getLendOffers();");
  }

  // A count of 0 gives a successful reply with an empty list, which is how an account without a
  // card looks to the client. Otherwise the entries differ only in their payment id: P0, P1 and so
  // on.
  void ServeCards(int count) {
    model_.ServeSignedIn("GetAccountCCs", [count](const CloudRequest&) {
      account::PaymentMethodsResponseV1 reply;
      for (int i = 0; i < count; ++i) {
        auto* card = reply.add_paymenttype();
        card->set_cardnumber("4111111111111111");
        card->set_expiredmonth(12);
        card->set_expiredyear(2030);
        card->set_type("VISA");
        card->set_paymentid("P" + std::to_string(i));
      }
      return CloudReply::WithPayload(reply);
    });
  }

  // The book's new state as the service sends it.
  static void AddState(google::protobuf::RepeatedPtrField<tmsync::SyncItem>* items,
                       tmsync::LendStatus status) {
    tmsync::LibraryItemStateV2 state;
    state.set_ean(kEan);
    state.set_deliveryid(77);
    state.set_lendstatus(status);
    tmsync::SyncItem* item = items->Add();
    // The guid equals the tm_uid that StoreBook gives this book's state record, i9780000000042, so
    // the update names the record already stored.
    item->set_guid(std::string("i") + kEan);
    item->set_data(state.SerializePartialAsString());
    item->set_categorytype(tmsync::LIBRARYSTATE);
    item->set_action(tmsync::UPDATE);
  }
  // The service's acceptance: the book becomes a borrowed one.
  static CloudReply Accepted() {
    account::LendOfferAcceptedResponseV1 reply;
    reply.set_ean(kEan);
    AddState(reply.mutable_items(), tmsync::BORROWED);
    return CloudReply::WithPayload(reply);
  }
};

TEST_F(LendOffers, TheCloudObjectListsEachPendingOfferWithItsProduct) {
  EXPECT_EQ(EvalNumber("offers.length"), 1);
  EXPECT_TRUE(
      EvalBool("typeof offers[0].accept === 'function' && typeof offers[0].reject === 'function'"));
  EXPECT_EQ(EvalText("offers[0].lendId + '|' + offers[0].user + '|' + offers[0].message"),
            "5001|lender@example.org|enjoy");
  // StoreBook does write a type into the lend record; the page object leaves it out.
  EXPECT_FALSE(EvalBool("'type' in offers[0]"));
  EXPECT_EQ(EvalText("offers[0].product.ean"), kEan);
  // Assigning to product has no effect, so a page cannot cut the offer off from its book.
  Eval("offers[0].product = null;");
  EXPECT_EQ(EvalText("offers[0].product.ean"), kEan);
}

TEST_F(LendOffers, AcceptingWithoutAPaymentCardSendsNothing) {
  ServeCards(0);
  // This callback also records rc.code, which cb does not. It reads the field without a null
  // check, so it suits a call that ends in an error.
  Eval("function answer(rc) { calls.push(code(rc) + '|' + rc.code); }");
  EXPECT_EQ(CallAndWait("offers[0].accept(answer)"), "1009|AD1308");
  EXPECT_TRUE(cloud_.RequestsFor("LendOfferAccepted").empty());
  EXPECT_EQ(EvalText("events.join(' / ')"), "");
  EXPECT_EQ(EvalNumber("cirrolink.getLendOffers().length"), 1);
}

TEST_F(LendOffers, AcceptingWithACardAddsTheBookAndTellsThePage) {
  ServeCards(1);
  model_.ServeSignedIn("LendOfferAccepted", [](const CloudRequest&) { return Accepted(); });
  EXPECT_EQ(CallAndWait("offers[0].accept(cb)"), "1000");
  auto sent = cloud_.RequestsFor("LendOfferAccepted");
  ASSERT_EQ(sent.size(), 1u);
  account::LendOfferAcceptedRequestV1 request;
  ASSERT_TRUE(sent[0].PayloadAs(&request));
  EXPECT_EQ(request.lenditemid(), 5001);
  // CallAndWait waits for cb alone, and the event may reach the page later, so it is waited for
  // separately.
  PumpUntil([&] { return EvalNumber("events.length") >= 1; });
  EXPECT_EQ(EvalText("events.join(' / ')"), std::string("productAdded=") + kEan);
  // The book is the user's now, no longer an offer.
  EXPECT_EQ(TMClient::Product(kEan).itemState().GetField("lendStatus").getInt(), 20);
  EXPECT_EQ(EvalNumber("cirrolink.getLendOffers().length"), 0);
}

TEST_F(LendOffers, ASecondAnswerWhileTheFirstRunsIsRefused) {
  ServeCards(1);
  std::promise<void> release;
  // A shared_future can be copied, so the handler lambda stays copyable; a plain future would make
  // it move-only.
  std::shared_future<void> released = release.get_future().share();
  auto entered = std::make_shared<std::atomic<bool>>(false);
  model_.ServeSignedIn("LendOfferAccepted", [released, entered](const CloudRequest&) {
    entered->store(true);
    released.wait();
    return Accepted();
  });
  Eval("calls = []; function first(rc) { calls.push('first:' + code(rc)); }");
  ASSERT_EQ(EvalNumber("code(offers[0].accept(first))"), 1000);
  // Once the service is inside the handler, the first answer is certainly under way when the next
  // two are tried.
  PumpUntil([&] { return entered->load(); });
  // A plain object holding the same product is answered like the offer itself.
  EXPECT_EQ(EvalNumber("code(offers[0].accept(cb))"), 1011);
  EXPECT_EQ(EvalNumber("code(offers[0].reject.call({product: offers[0].product}, cb))"), 1011);
  // Has to come before the waits below, since the first callback cannot arrive while the handler
  // is blocked.
  release.set_value();
  WaitForCalls(1);
  JoinThreads();
  PumpReady();
  // Both refusals came back as return values; cb, which they were given, recorded nothing.
  EXPECT_EQ(Calls(), "first:1000");
  EXPECT_EQ(cloud_.RequestsFor("LendOfferAccepted").size(), 1u);
  EXPECT_TRUE(cloud_.RequestsFor("LendOfferRejected").empty());
}

TEST_F(LendOffers, RejectAnswersOnceAndBadCallsAreRefused) {
  model_.ServeSignedIn("LendOfferRejected", [](const CloudRequest&) {
    account::LendOfferRejectedResponseV1 reply;
    AddState(reply.mutable_items(), tmsync::NULLIFIED);
    return CloudReply::WithPayload(reply);
  });
  EXPECT_EQ(CallAndWait("offers[0].reject(cb)"), "1000");
  EXPECT_EQ(cloud_.RequestsFor("LendOfferRejected").size(), 1u);
  EXPECT_EQ(EvalNumber("cirrolink.getLendOffers().length"), 0);
  // offers[0] still exists on the page after the rejection. The three calls lack in turn a
  // callback, a product, and a product that stands for a book, and the refusal is returned at
  // once.
  EXPECT_EQ(EvalNumber("code(offers[0].accept())"), 1007);
  EXPECT_EQ(EvalNumber("code(offers[0].accept.call({}, cb))"), 1007);
  EXPECT_EQ(EvalNumber("code(offers[0].accept.call({product: {}}, cb))"), 1007);
}

}  // namespace
}  // namespace lumo::test
