/*
 * Runs the lending calls and the synopsis fetch of Product against a simulated cloud. A test
 * queues a reply under a command name, makes the call, then checks the return code, the request
 * that went out and the rows in the store. Item states in a reply pass through sync hooks that
 * record each batch; the last test removes those hooks and uses the real SyncService. A reply must
 * be queued before the call that consumes it.
 */
#include <gtest/gtest.h>

#include "cloud/external/accounts/Lending.pb.h"
#include "cloud/external/product/ProductInfo.pb.h"
#include "cloudops/tests/ProductCloudSupport.h"
#include "sync/SyncService.h"

namespace cloudops_test {
namespace {

using lumo::cloudsim::CloudReply;
using TMClient::Product;

// Tests start with a running client and one stored book: EAN 9781, item uid i1, delivery id 71.
class LendingTest : public CloudOpsFixture {
 protected:
  void SetUp() override {
    CloudOpsFixture::SetUp();
    Start();
    StoreBook("1", "71");
  }
  // The state's "info" child with this lend id.
  void StoreLendId(const std::string& lendId) {
    // The state takes uid i1 because the lend id is read through the "info" link of that row.
    // Without the link the lend calls send 0, as the second test shows.
    DataNode state("LibraryItemStateV2",
                   std::make_unique<DataNode::AttributeMap>(
                       DataNode::AttributeMap{{"tm_uid", "i1"}, {"tm_ean", "9781"}}));
    state.AddChild("info", std::make_unique<DataNode>(
                               "LendPartyInfo",
                               std::make_unique<DataNode::AttributeMap>(
                                   DataNode::AttributeMap{{"tm_uid", "lp1"}, {"lendId", lendId}})));
    // Flushing and then clearing the cache makes later reads come from the tables. A failed
    // assertion leaves only this helper, so the test itself would go on.
    TMInternal::LibrarianLock lock(TMInternal::LibrarianLock::Mode::Locked);
    lock->addNode(state, false);
    ASSERT_EQ(lock->flushServerTables().GetCode(), kReturnCode_OK);
    lock->clearCache();
  }
  // Parses the one request sent for a command. Requests add up over the test, so call this before
  // the same command goes out again. With no request it records a failure and returns a default
  // message, so the caller's comparisons still run.
  template <typename Message>
  Message Sent(const std::string& command) {
    Message m;
    auto requests = cloud_.RequestsFor(command);
    EXPECT_EQ(requests.size(), 1u);
    if (!requests.empty()) {
      EXPECT_TRUE(requests.back().PayloadAs(&m));
    }
    return m;
  }
  std::string StateLendStatus(const std::string& uid) {
    return Value("LibraryItemStateV2", uid, "lendStatus");
  }
};

// The reply's EAN differs from the product's 9781, so the value returned can only come from the
// reply. Neither item belongs to 9781, and both are stored all the same.
TEST_F(LendingTest, AcceptingStoresTheReplyItemsAndReturnsTheBooksEan) {
  StoreLendId("555");
  account::LendOfferAcceptedResponseV1 reply;
  reply.set_ean("9789999999999");
  *reply.add_items() = SyncHooksDouble::StateItem("g1", "9789999999999", 20);
  *reply.add_items() = SyncHooksDouble::StateItem("g2", "9788888888888", 20);
  cloud_.Enqueue("LendOfferAccepted", CloudReply::WithPayload(reply));

  std::string ean;
  ASSERT_EQ(Product("9781").AcceptLendOffer(ean).GetCode(), 1000);
  EXPECT_EQ(ean, "9789999999999");
  EXPECT_EQ(Sent<account::LendOfferAcceptedRequestV1>("LendOfferAccepted").lenditemid(), 555);
  // One batch of two: the items are handed over together, not one by one.
  EXPECT_EQ(hooks_.batches, (std::vector<size_t>{2}));
  // Flushed to the file, not only held in the received-rows cache.
  EXPECT_EQ(StateLendStatus("g1"), "20");
  EXPECT_EQ(StateLendStatus("g2"), "20");
}

TEST_F(LendingTest, AcceptingWithoutAnEanInTheReplyNamesTheProductAndASyncFailureNamesNothing) {
  account::LendOfferAcceptedResponseV1 reply;
  *reply.add_items() = SyncHooksDouble::StateItem("g3", "9781", 20);
  cloud_.Enqueue("LendOfferAccepted", CloudReply::WithPayload(reply));
  std::string ean;
  ASSERT_EQ(Product("9781").AcceptLendOffer(ean).GetCode(), 1000);
  EXPECT_EQ(ean, "9781");
  // Reading the lend id made the missing "info" child (empty, so the id is 0).
  EXPECT_EQ(Sent<account::LendOfferAcceptedRequestV1>("LendOfferAccepted").lenditemid(), 0);
  {
    // The lock has its own block so that it is released before the next call works on the store.
    TMInternal::LibrarianLock lock(TMInternal::LibrarianLock::Mode::Unlocked);
    EXPECT_EQ(lock->selectChildLinks("LibraryItemStateV2", "i1", "info").size(), 1u);
  }

  // The same reply arrives but the hooks refuse it. The EAN stays empty although 9781 was at hand,
  // so a filled EAN means the items were stored.
  hooks_.fail = true;
  cloud_.Enqueue("LendOfferAccepted", CloudReply::WithPayload(reply));
  std::string none;
  EXPECT_EQ(Product("9781").AcceptLendOffer(none).GetCode(), kReturnCode_DataStoreException);
  EXPECT_EQ(none, "");
}

TEST_F(LendingTest, LendSendsTheOfferAndAppliesTheReplyItemOnlyWhenThereIsOne) {
  // An empty recipient is refused before anything is sent.
  ReturnCode rc = Product("9781").Lend("", "hi");
  EXPECT_EQ(rc.GetCode(), 1007);
  EXPECT_EQ(rc.GetInfoText(), "Missing recipient email.");
  EXPECT_TRUE(cloud_.RequestsFor("LendOffer").empty());

  account::LendOfferResponseV1 bare;
  bare.set_ean("9781");
  cloud_.Enqueue("LendOffer", CloudReply::WithPayload(bare));
  ASSERT_EQ(Product("9781").Lend("friend@example.com", "enjoy").GetCode(), 1000);
  auto offer = Sent<account::LendOfferRequestV2>("LendOffer");
  EXPECT_EQ(offer.deliveryid(), 71);
  EXPECT_EQ(offer.recipientemail(), "friend@example.com");
  EXPECT_EQ(offer.lendmessage(), "enjoy");
  EXPECT_FALSE(offer.has_itemtype());
  // A reply without an item is still a success, and it causes no batch at all, not a batch of size
  // 0.
  EXPECT_TRUE(hooks_.batches.empty());

  account::LendOfferResponseV1 withItem;
  *withItem.mutable_item() = SyncHooksDouble::StateItem("g4", "9781", 30);
  cloud_.Enqueue("LendOffer", CloudReply::WithPayload(withItem));
  ASSERT_EQ(Product("9781").Lend("friend@example.com", "").GetCode(), 1000);
  EXPECT_EQ(StateLendStatus("g4"), "30");
}

TEST_F(LendingTest, RejectAndReturnApplyTheirItemsAndEmptyAnswersAreRefused) {
  StoreLendId("9");
  account::LendOfferRejectedResponseV1 rejected;
  *rejected.add_items() = SyncHooksDouble::StateItem("g5", "9781", 0);
  cloud_.Enqueue("LendOfferRejected", CloudReply::WithPayload(rejected));
  ASSERT_EQ(Product("9781").RejectLendOffer().GetCode(), 1000);
  EXPECT_EQ(Sent<account::LendOfferRejectedRequestV1>("LendOfferRejected").lenditemid(), 9);
  EXPECT_EQ(StateLendStatus("g5"), "0");

  account::LendOfferReturnedResponseV1 returned;
  *returned.mutable_items() = SyncHooksDouble::StateItem("g6", "9781", 0);
  cloud_.Enqueue("LendOfferReturned", CloudReply::WithPayload(returned));
  ASSERT_EQ(Product("9781").ReturnLend().GetCode(), 1000);
  EXPECT_EQ(Sent<account::LendOfferReturnedRequestV1>("LendOfferReturned").lenditemid(), 9);
  EXPECT_EQ(StateLendStatus("g6"), "0");

  // Each of the four calls below consumes its own empty payload. The answer is 1007 even for
  // reject and return, which hand no data to the caller.
  for (const char* command :
       {"LendOfferRejected", "LendOfferReturned", "LendOfferAccepted", "LendOffer"}) {
    cloud_.Enqueue(command, CloudReply::WithPayloadBytes(""));
  }
  std::string ean;
  EXPECT_EQ(Product("9781").RejectLendOffer().GetCode(), 1007);
  EXPECT_EQ(Product("9781").ReturnLend().GetCode(), 1007);
  EXPECT_EQ(Product("9781").AcceptLendOffer(ean).GetCode(), 1007);
  EXPECT_EQ(Product("9781").Lend("a@b.c", "").GetCode(), 1007);
  cloud_.Enqueue("LendOffer", CloudReply::WithError("2043", "not lendable"));
  EXPECT_TRUE(Product("9781").Lend("a@b.c", "").IsError());
}

TEST_F(LendingTest, TheSynopsisIsStoredOnlyForTheEanThatWasAsked) {
  auto answer = [](const std::string& ean, const std::string& text) {
    productinfo::ProductSynopsisResponseV1 reply;
    reply.set_ean(ean);
    reply.set_synopsis(text);
    reply.set_hash("h");
    reply.set_expirytime(1);
    return CloudReply::WithPayload(reply);
  };
  cloud_.Enqueue("ProductSynopsis", answer("9780000000000", "another book"));
  // A reply about another EAN still gives 1000, but its text is dropped and p1 keeps an empty
  // synopsis.
  ASSERT_EQ(Product("9781").GetFullSynopsis().GetCode(), 1000);
  EXPECT_EQ(Value("LibraryProductV2", "p1", "synopsis"), "");
  // Checked before the second fetch, because Sent accepts only one request for the command.
  EXPECT_EQ(Sent<productinfo::ProductSynopsisRequestV1>("ProductSynopsis").ean(), "9781");

  cloud_.Enqueue("ProductSynopsis", answer("9781", "The whole story."));
  ASSERT_EQ(Product("9781").GetFullSynopsis().GetCode(), 1000);
  EXPECT_EQ(Value("LibraryProductV2", "p1", "synopsis"), "The whole story.");

  cloud_.Enqueue("ProductSynopsis", CloudReply::WithPayloadBytes(""));
  EXPECT_EQ(Product("9781").GetFullSynopsis().GetCode(), 1005);
}

// Does not derive from LendingTest, whose SetUp already starts the client: here the hooks and the
// scheduler are set before Start.
class LendingWithTheSyncService : public CloudOpsFixture {};

TEST_F(LendingWithTheSyncService, AcceptedItemsAreStoredByTheSyncService) {
  TMClient::SetProductSyncHooks(nullptr);
  client_->SetSyncScheduler(TMInternal::SyncService::GetInstance());
  Start();
  StoreBook("1", "71");
  account::LendOfferAcceptedResponseV1 reply;
  *reply.add_items() = SyncHooksDouble::StateItem("g9", "9787777777777", 20);
  cloud_.Enqueue("LendOfferAccepted", CloudReply::WithPayload(reply));
  std::string ean;
  ASSERT_EQ(Product("9781").AcceptLendOffer(ean).GetCode(), 1000);
  EXPECT_EQ(ean, "9781");
  TMInternal::LibrarianLock lock(TMInternal::LibrarianLock::Mode::Unlocked);
  // Looked up by EAN and not by g9, so the check does not rest on the uid the service stores the
  // item under.
  std::string uid = lock->findUidMatching({{"LibraryItemStateV2", {{"ean", "9787777777777"}}}});
  ASSERT_FALSE(uid.empty());
  EXPECT_EQ(lock->getTable("LibraryItemStateV2").getRow(uid).getField("lendStatus").getString(),
            "20");
}

}  // namespace
}  // namespace cloudops_test
