// A started client against the loopback cloud service with the library in a temporary home
// folder, and a double of the sync service's merge and item application.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cloud/external/sync/sync.pb.h"
#include "cloud/external/sync/sync2.pb.h"
#include "cloud/tests/ClientTestSupport.h"
#include "cloudops/Product.h"
#include "cloudops/ProductSyncHooks.h"
#include "store/UidGenerator.h"
#include "platform/AppDataLayout.h"
#include "store/Librarian.h"
#include "sync/MessageNodeMapper.h"

namespace cloudops_test {

// Merge: a "ProductV2" root takes the uid of the stored record of its EAN; every other node
// without a uid gets a fresh one. Items: each item's data is an item state, stored under its guid.
class SyncHooksDouble : public TMClient::ProductSyncHooks {
 public:
  // A match found by EAN replaces even a uid the root already has. Without one, GiveUids fills the
  // gap, so the root has a uid either way when this returns.
  ReturnCode MergeNode(DataNode& root, const std::string& parentUid) override {
    ++merges;
    (void)parentUid;
    if (root.name == "ProductV2" && root.attributes) {
      TMInternal::LibrarianLock lock(TMInternal::LibrarianLock::Mode::Unlocked);
      std::string uid =
          lock->findUidMatching({{"ProductV2", {{"ean", (*root.attributes)["ean"]}}}});
      if (!uid.empty()) (*root.attributes)["tm_uid"] = uid;
    }
    GiveUids(root);
    return ReturnCode(kReturnCode_OK);
  }
  ReturnCode HandleSyncItems(const std::vector<const tmsync::SyncItem*>& items) override {
    // Recorded before the failure check, so a batch that is refused counts too.
    batches.push_back(items.size());
    if (fail) return ReturnCode(kReturnCode_DataStoreException, TM_RC_HERE);
    TMInternal::LibrarianLock lock(TMInternal::LibrarianLock::Mode::Locked);
    for (const tmsync::SyncItem* item : items) {
      tmsync::LibraryItemStateV2 state;
      // Partial parsing accepts a state whose required fields are not all set, which fits the
      // partial serialising in StateItem.
      state.ParsePartialFromString(item->data());
      MessageNodeMapper mapper;
      mapper.MessageToNode(state, nullptr, "");
      std::unique_ptr<DataNode> node = mapper.TakeRoot();
      // An item that yields no node is passed over, and the rest of the batch is still stored.
      if (!node) continue;
      (*node->attributes)["tm_uid"] = item->guid();
      (*node->attributes)["tm_ean"] = state.ean();
      // The guid is already in place as the root's uid, and GiveUids keeps what is there, so it
      // only fills in children that have none.
      GiveUids(*node);
      lock->addNode(*node, false);
    }
    return ReturnCode(kReturnCode_OK);
  }

  // Packs a state the way HandleSyncItems unpacks it: the state's fields travel serialised in the
  // data, the uid outside it as the guid. StateItem("i1", "9781", 2) therefore ends up as state
  // row i1 with EAN 9781 and lend status 2. The delivery id is the same for every item made here.
  static tmsync::SyncItem StateItem(const std::string& guid, const std::string& ean,
                                    int lendStatus) {
    tmsync::LibraryItemStateV2 state;
    state.set_ean(ean);
    state.set_deliveryid(77);
    state.set_lendstatus(static_cast<tmsync::LendStatus>(lendStatus));
    tmsync::SyncItem item;
    item.set_guid(guid);
    item.set_data(state.SerializePartialAsString());
    item.set_categorytype(tmsync::LIBRARYSTATE);
    item.set_action(tmsync::UPDATE);
    return item;
  }

  int merges = 0;
  // One entry per call of HandleSyncItems: a call with three items and then one with a single item
  // leave {3, 1}.
  std::vector<size_t> batches;
  // While set, HandleSyncItems returns an error before it touches the store.
  bool fail = false;

 private:
  // Walks the tree from the parent down. A uid that is present stays, and a missing or empty one
  // is replaced by a generated one.
  static void GiveUids(DataNode& node) {
    if (!node.attributes) node.attributes = std::make_unique<DataNode::AttributeMap>();
    if ((*node.attributes)["tm_uid"].empty())
      (*node.attributes)["tm_uid"] = TMClient::UidGenerator::Generate();
    if (!node.children) return;
    for (auto& [name, child] : *node.children) GiveUids(*child);
  }
};

// The content server of every test of the process (https with the test CA) and the one
// transport of the process, which trusts that CA.
inline lumo::cloudsim::LoopbackCloudService& content() {
  // Made at the first call and never deleted, so it serves until the process ends. Its request log
  // therefore runs on from test to test unless a test clears it.
  static auto* service = [] {
    lumo::cloudsim::LoopbackCloudService::Options options;
    options.tls = true;
    return new lumo::cloudsim::LoopbackCloudService(options);
  }();
  return *service;
}
inline TMClient::CurlProxy& ContentProxy() {
  static auto* proxy = [] {
    TMClient::CurlProxy::Settings settings;
    // Asking for the CA file starts the content server if no one has used it yet. The settings are
    // fixed from this first call on.
    settings.caFile = content().server().CaFile();
    return new TMClient::CurlProxy(settings);
  }();
  return *proxy;
}

class CloudOpsFixture : public TMClient::test::ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    params_.proxy = &ContentProxy();
    // HOME must point into the test's folder before the remembered layout is dropped, so that the
    // next lookup works out its paths from the new value.
    setenv("HOME", dir_.File("home").c_str(), 1);
    TMRVU_ForgetRememberedLayout();
    TMClient::SetProductSyncHooks(&hooks_);
    account_.Set("deviceName", "Desk");
    account_.Set("accountAuthToken", "account-secret");
    account_.Set("deviceAuthToken", "device-secret");
  }
  void TearDown() override {
    // StoreBook notes each EAN it stores, so this covers every book a test made with it.
    for (const std::string& ean : eans_) TMClient::Product::ForgetCachedUids(ean);
    TMClient::SetProductSyncHooks(nullptr);
    ClientFixture::TearDown();
    // Dropped once more at the end, so that the next test does not go on with paths in this test's
    // folder.
    TMRVU_ForgetRememberedLayout();
  }

  // A synchronised book: item and state share uid "i<n>", EAN "978<n>".
  std::string StoreBook(const std::string& n, const std::string& deliveryId = "") {
    // StoreBook("1", "123") stores item i1, product p1 and state i1, all with EAN 9781, and
    // delivery id 123. Without the second argument the delivery id is 71.
    const std::string ean = "978" + n;
    eans_.push_back(ean);
    DataNode item("LibraryItemV2", std::make_unique<DataNode::AttributeMap>(DataNode::AttributeMap{
                                       {"tm_uid", "i" + n},
                                       {"tm_ean", ean},
                                       {"productEan", ean},
                                       {"deliveryId", deliveryId.empty() ? "7" + n : deliveryId}}));
    item.AddChild("item", std::make_unique<DataNode>(
                              "LibraryProductV2",
                              std::make_unique<DataNode::AttributeMap>(
                                  DataNode::AttributeMap{{"tm_uid", "p" + n}, {"ean", ean}})));
    DataNode state("LibraryItemStateV2",
                   std::make_unique<DataNode::AttributeMap>(
                       DataNode::AttributeMap{{"tm_uid", "i" + n}, {"tm_ean", ean}, {"ean", ean}}));
    TMInternal::LibrarianLock lock(TMInternal::LibrarianLock::Mode::Locked);
    lock->addNode(item, false);
    lock->addNode(state, false);
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a string.
    EXPECT_EQ(lock->flushServerTables().GetCode(), kReturnCode_OK);
    lock->clearCache();
    return ean;
  }

  // Reads through the Librarian under its lock rather than from the database file.
  std::string Value(const std::string& table, const std::string& uid, const std::string& field) {
    TMInternal::LibrarianLock lock(TMInternal::LibrarianLock::Mode::Locked);
    return lock->getTable(table).getRow(uid).getField(field).getString();
  }

  SyncHooksDouble hooks_;
  std::vector<std::string> eans_;
};

}  // namespace cloudops_test
