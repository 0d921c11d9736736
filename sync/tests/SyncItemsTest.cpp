// Received items applied to the store: library objects and their files, duplicates, node merge,
// lists and the change lists.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "cloudops/Product.h"
#include "sync/tests/SyncTestSupport.h"

namespace TMClient::test {
namespace {

tmsync::LibraryV2 StoreBook(const std::string& ean, const std::string& sampleEan = "",
                            bool sample = false) {
  tmsync::LibraryV2 lib;
  auto* state = lib.mutable_state();
  state->set_ean(ean);
  state->set_deliveryid(7);
  state->set_status(tmsync::ACTIVE);
  auto* item = lib.mutable_library();
  item->set_dateadded(1600000000);
  item->set_purchasestatus(tmsync::STATUS_ACTIVE);
  if (sample) item->set_issampleean(true);
  auto* product = item->mutable_item();
  product->set_ean(ean);
  product->set_producttype(productinfo::EBOOK);
  product->add_titles("A Title");
  if (!sampleEan.empty()) product->set_sampleean(sampleEan);
  auto* author = product->add_contributors();
  author->set_lastname("Doe");
  author->set_firstname("Jane");
  author->set_role("author");
  return lib;
}

tmsync::LibraryV2 Rental(const std::string& ean, const std::string& code, bool trial) {
  tmsync::LibraryV2 lib = StoreBook(ean);
  auto* rental = lib.mutable_state()->mutable_rentalinfo();
  rental->set_textbookcode(code);
  rental->set_accesscode(1);
  rental->set_isfreetrial(trial);
  return lib;
}

class SyncItemsTest : public SyncFixture {
 protected:
  std::vector<std::string> Changes(const std::string& list) {
    auto delta = service_->GetLocalChanges();
    return delta.changes[list];
  }
};

TEST_F(SyncItemsTest, ANewStoreBookSharesTheGuidAsUidAndIsAnnounced) {
  StartAll();
  model_.Put(account, tmsync::LIBRARYOBJECT, "GB1", StoreBook("9781111111111"));
  ASSERT_EQ(Sync(128).Code(), 1000);
  EXPECT_EQ(Value("SELECT tm_uid || ' ' || tm_ean FROM LibraryItemV2"), "GB1 9781111111111");
  EXPECT_EQ(Value("SELECT tm_uid FROM LibraryProductV2"), "GB1");
  EXPECT_EQ(Value("SELECT tm_uid || ' ' || tm_ean FROM LibraryItemStateV2"), "GB1 9781111111111");
  // A contributor's id is made of its names and role, an absent middle name left empty.
  EXPECT_EQ(Value("SELECT tm_uid FROM ContributorV1"), "Doe@Jane@@author");
  EXPECT_EQ(Changes("productAdded"), std::vector<std::string>{"9781111111111"});
  EXPECT_EQ(Product::GetCachedUids("9781111111111")[Product::kItemState], "GB1");
  // Stored from the service: nothing of it goes back.
  EXPECT_FALSE(service_->GetLocalChanges().hasLocalChanges);

  model_.Put(account, tmsync::LIBRARYOBJECT, "GB2",
             StoreBook("9782222222222", "9782222222299", true));
  ASSERT_EQ(Sync(128).Code(), 1000);
  EXPECT_EQ(Value("SELECT tm_ean FROM LibraryItemV2 WHERE tm_uid='GB2'"), "9782222222299");
}

TEST_F(SyncItemsTest, AServiceDeleteRemovesAStoreBookAndItsFileButNotSideloadedBooks) {
  StartAll();
  model_.Put(account, tmsync::LIBRARYOBJECT, "GB1", StoreBook("9781111111111"));
  ASSERT_EQ(Sync(128).Code(), 1000);
  const std::string storeFile = dir_.Write("books/store.epub", "store book");
  const std::string sideFile = dir_.Write("books/side.pdf", "side-loaded");
  Edit("LibraryItemV2", "GB1", {{"AssetPath", storeFile}});
  Edit("LibraryItemV2", "side",
       {{"tm_ean", "sideean"}, {"tm_sideloaded", "1"}, {"AssetPath", sideFile}});
  Edit("LibraryItemStateV2", "side",
       {{"tm_ean", "sideean"}, {"ean", "sideean"}, {"deliveryId", "0"}, {"tm_sideloaded", "1"}});

  model_.Delete(account, tmsync::LIBRARYOBJECT, "GB1");
  ASSERT_EQ(Sync(128).Code(), 1000);
  EXPECT_FALSE(std::filesystem::exists(storeFile));
  EXPECT_TRUE(std::filesystem::exists(sideFile));
  EXPECT_EQ(Rows("SELECT tm_uid FROM LibraryItemV2"), std::vector<std::string>{"side"});
  EXPECT_EQ(Rows("SELECT tm_uid FROM LibraryItemStateV2"), std::vector<std::string>{"side"});
  EXPECT_EQ(Value("SELECT count(*) FROM LibraryProductV2"), "0");
  EXPECT_EQ(Changes("productRemoved"), std::vector<std::string>{"9781111111111"});
  EXPECT_TRUE(Product::GetCachedUids("9781111111111")[Product::kItemState].empty());
}

// The rows of a deletion and the book's file go together: a response the store cannot commit
// leaves both, and its anchor too, so the next sync brings the deletion again.
TEST_F(SyncItemsTest, AStoreBookFileGoesOnlyOnceItsDeletionIsCommitted) {
  store_test::FailingVfs disk;  // before the store opens: its connection writes through it
  StartAll();
  model_.Put(account, tmsync::LIBRARYOBJECT, "GB1", StoreBook("9781111111111"));
  ASSERT_EQ(Sync(128).Code(), 1000);
  const std::string storeFile = dir_.Write("books/store.epub", "store book");
  Edit("LibraryItemV2", "GB1", {{"AssetPath", storeFile}});
  const int64_t anchor = service_->Anchors()[DS_LIBRARYOBJECT];

  model_.Delete(account, tmsync::LIBRARYOBJECT, "GB1");
  disk.arm(true);
  EXPECT_NE(Sync(128).Code(), 1000);
  disk.arm(false);
  EXPECT_TRUE(std::filesystem::exists(storeFile));
  EXPECT_EQ(Rows("SELECT tm_uid FROM LibraryItemV2"), std::vector<std::string>{"GB1"});
  EXPECT_EQ(service_->Anchors()[DS_LIBRARYOBJECT], anchor);

  ASSERT_EQ(Sync(128).Code(), 1000);
  EXPECT_FALSE(std::filesystem::exists(storeFile));
  EXPECT_EQ(Value("SELECT count(*) FROM LibraryItemV2"), "0");
}

TEST_F(SyncItemsTest, ASecondItemOfOneEanIsRefusedOnlyForTheSameRental) {
  StartAll();
  model_.Put(account, tmsync::LIBRARYOBJECT, "R1", Rental("9783333333333", "TB1", false));
  ASSERT_EQ(Sync(128).Code(), 1000);
  model_.Put(account, tmsync::LIBRARYOBJECT, "R2", Rental("9783333333333", "TB1", false));
  model_.Put(account, tmsync::LIBRARYOBJECT, "R3", Rental("9783333333333", "TB1", true));
  ASSERT_EQ(Sync(128).Code(), 1000);
  EXPECT_EQ(Rows("SELECT tm_uid FROM LibraryItemV2 ORDER BY tm_uid"),
            (std::vector<std::string>{"R1", "R3"}));
  // The refused item goes back to the service as an error acknowledgement.
  ASSERT_EQ(Sync(128).Code(), 1000);
  auto acks = model_.ErrorAcksReceived();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].guid(), "R2");

  // The same within one response (a first sync brings everything in one): the first is still in
  // the row cache when the second comes.
  model_.Put(account, tmsync::LIBRARYOBJECT, "R4", Rental("9784444444444", "TB4", false));
  model_.Put(account, tmsync::LIBRARYOBJECT, "R5", Rental("9784444444444", "TB4", false));
  model_.Put(account, tmsync::LIBRARYOBJECT, "R6", Rental("9784444444444", "TB4", true));
  ASSERT_EQ(Sync(128).Code(), 1000);
  EXPECT_EQ(Rows("SELECT tm_uid FROM LibraryItemV2 WHERE tm_ean='9784444444444' ORDER BY tm_uid"),
            (std::vector<std::string>{"R4", "R6"}));
  ASSERT_EQ(Sync(128).Code(), 1000);
  acks = model_.ErrorAcksReceived();
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[1].guid(), "R5");
}

// A response large enough to be parsed on several threads is applied in its order all the same:
// every item stored once, the books announced in the response's order, the repeated rental at
// its end refused.
TEST_F(SyncItemsTest, AResponseParsedOnSeveralThreadsIsAppliedInItsOrder) {
  StartAll();
  model_.Put(account, tmsync::LIBRARYOBJECT, "R1", Rental("9783333333333", "TB1", false));
  ASSERT_EQ(Sync(128).Code(), 1000);
  model_.SetPageSize(5000);
  std::vector<std::string> eans;
  for (int i = 0; i < 1600; ++i) {
    eans.push_back(std::to_string(9781000000000LL + i));
    model_.Put(account, tmsync::LIBRARYOBJECT, "GB" + std::to_string(i), StoreBook(eans.back()));
  }
  model_.Put(account, tmsync::LIBRARYOBJECT, "R2", Rental("9783333333333", "TB1", false));
  ASSERT_EQ(Sync(128).Code(), 1000);
  EXPECT_EQ(Value("SELECT count(*) FROM LibraryItemV2"), "1601");
  EXPECT_EQ(Value("SELECT count(*) FROM LibraryItemStateV2"), "1601");
  EXPECT_EQ(Value("SELECT count(*) FROM tmr_titles"), "1601");
  EXPECT_EQ(Value("SELECT count(*) FROM ContributorV1"), "1");
  EXPECT_EQ(Value("SELECT tm_ean FROM LibraryItemV2 WHERE tm_uid='GB1234'"), "9781000001234");
  EXPECT_EQ(Changes("productAdded"), eans);
  ASSERT_EQ(Sync(128).Code(), 1000);
  auto acks = model_.ErrorAcksReceived();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].guid(), "R2");
}

// All items of a response are parsed before any is applied, yet each item's log lines stand
// together: what applying one found is logged before the next item's text.
TEST_F(SyncItemsTest, TheLogLinesOfAnItemStandTogether) {
  StartAll();
  model_.Put(account, tmsync::LIBRARYOBJECT, "R1", Rental("9783333333333", "TB1", false));
  ASSERT_EQ(Sync(128).Code(), 1000);
  model_.Put(account, tmsync::LIBRARYOBJECT, "R2", Rental("9783333333333", "TB1", false));
  model_.Put(account, tmsync::LIBRARYOBJECT, "R3", Rental("9784444444444", "TB2", false));
  ASSERT_EQ(Sync(128).Code(), 1000);
  service_->Shutdown();
  const std::string log = StopAndReadLog();
  const size_t itemR2 = log.find("guid: \"R2\"");
  const size_t refused = log.find("Server sent duplicate GUID:[R2]");
  const size_t itemR3 = log.find("guid: \"R3\"");
  ASSERT_NE(itemR2, std::string::npos);
  ASSERT_NE(refused, std::string::npos);
  ASSERT_NE(itemR3, std::string::npos);
  EXPECT_LT(itemR2, refused);
  EXPECT_LT(refused, itemR3);
}

TEST_F(SyncItemsTest, AnUpdatedAnnotationReplacesItsPositionAndDeletesAreAnnounced) {
  StartAll();
  tmsync::AnnotationV1 a;
  a.set_ean("9781111111111");
  a.set_created(1);
  a.set_note("first");
  a.mutable_rmsdkpostion()->set_startabsoffset("10");
  model_.Put(account, tmsync::ANNOTATION, "GA", a);
  ASSERT_EQ(Sync(DS_ANNOTATION).Code(), 1000);
  a.mutable_rmsdkpostion()->set_startabsoffset("20");
  model_.Put(account, tmsync::ANNOTATION, "GA", a);
  ASSERT_EQ(Sync(DS_ANNOTATION).Code(), 1000);
  EXPECT_EQ(Rows("SELECT startAbsOffset FROM AnnotationPostitionV1"),
            std::vector<std::string>{"20"});
  EXPECT_EQ(Changes("productUpdated"), std::vector<std::string>{"9781111111111"});

  model_.Delete(account, tmsync::ANNOTATION, "GA");
  ASSERT_EQ(Sync(DS_ANNOTATION).Code(), 1000);
  EXPECT_EQ(Value("SELECT count(*) FROM AnnotationV1"), "0");
  EXPECT_EQ(Changes("productUpdated"), std::vector<std::string>{"9781111111111"});
}

TEST_F(SyncItemsTest, ListsDropTheirProductsAndWishListsAreNotAnnounced) {
  StartAll();
  community::ListSyncV1 shelf;
  shelf.set_id(5);
  shelf.set_name("Shelf");
  shelf.set_category(community::SHELF);
  shelf.set_position(1);
  auto* entry = shelf.add_items();
  entry->set_ean("9781111111111");
  entry->set_listpos(0);
  entry->set_description("d");
  entry->mutable_item()->set_ean("9781111111111");
  entry->mutable_item()->set_producttype(productinfo::EBOOK);
  community::ListSyncV1 wish = shelf;
  wish.set_id(6);
  wish.set_category(community::WISHLIST);
  model_.Put(account, tmsync::LIST, "GL1", shelf);
  model_.Put(account, tmsync::LIST, "GL2", wish);
  ASSERT_EQ(Sync(DS_LIST).Code(), 1000);
  EXPECT_EQ(Value("SELECT count(*) FROM ListItemSyncV1"), "2");
  EXPECT_EQ(Value("SELECT count(*) FROM LibraryProductV2"), "0");
  EXPECT_EQ(Changes("folderAdded"), std::vector<std::string>{"GL1"});

  model_.Delete(account, tmsync::LIST, "GL1");
  ASSERT_EQ(Sync(DS_LIST).Code(), 1000);
  EXPECT_EQ(Changes("folderRemoved"), std::vector<std::string>{"GL1"});
  EXPECT_EQ(Rows("SELECT tm_uid FROM ListSyncV1"), std::vector<std::string>{"GL2"});
}

// The id each kind of node gets from a merge: its id field, its parent's, its names, one made
// for it, or the one it already has; a node that cannot have its id is refused with an empty one.
TEST_F(SyncItemsTest, AMergeGivesEachKindOfNodeItsId) {
  StartAll();
  auto node = [](const std::string& name, DataNode::AttributeMap attributes) {
    return std::make_unique<DataNode>(
        name, std::make_unique<DataNode::AttributeMap>(std::move(attributes)));
  };
  auto uid = [](const DataNode& n) {
    if (!n.attributes) return std::string("<no attributes>");
    auto it = n.attributes->find("tm_uid");
    return it == n.attributes->end() ? std::string("<no tm_uid>") : it->second;
  };
  struct Row {
    std::string name;
    DataNode::AttributeMap attributes;
    std::string parent;
    bool refused;
    std::string id;
  };
  const Row rows[] = {
      {"ProductV2", {{"ean", "9781"}}, "", false, "9781"},
      {"ProductV2", {{"ean", "9781"}, {"tm_uid", "kept"}}, "", false, "kept"},
      {"ProductV2", {{"title", "t"}}, "", true, ""},
      // The id field is asked for even when an id is there.
      {"ProductV2", {{"tm_uid", "kept"}}, "", true, "kept"},
      {"ReadPositionV1", {{"id", "rp1"}}, "", false, "rp1"},
      {"LibraryProductV2", {}, "G1", false, "G1"},
      {"LibraryProductV2", {{"tm_uid", "kept"}}, "G1", false, "kept"},
      {"LibraryProductV2", {}, "", true, ""},
      {"ContributorV1",
       {{"lastName", "Doe"}, {"firstName", "Jane"}, {"role", "author"}},
       "",
       false,
       "Doe@Jane@@author"},
      {"ContributorV1", {{"lastName", "Doe"}, {"middleName", "Q"}}, "", false, "Doe@@Q@"},
      {"LibraryItemV2", {{"tm_uid", "G1"}}, "", false, "G1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name + " -> " + row.id);
    auto n = node(row.name, row.attributes);
    ReturnCode rc = service_->MergeNode(*n, row.parent);
    EXPECT_EQ(rc.IsError(), row.refused);
    if (row.refused) {
      EXPECT_TRUE(rc.IsCode(kReturnCode_IllegalArgumentException));
    }
    EXPECT_EQ(uid(*n), row.id);
  }

  // A tree: the item keeps its id, its product takes it, the contributor its names, and every
  // node without an id field gets one of its own.
  auto item = node("LibraryItemV2", {{"tm_uid", "G1"}});
  DataNode* product = item->AddChild("item", node("LibraryProductV2", {}));
  DataNode* author =
      product->AddChild("contributors", node("ContributorV1", {{"lastName", "Doe"}}));
  DataNode* image = product->AddChild("images", node("ImageV1", {{"url", "a"}}));
  DataNode* other = product->AddChild("images", node("ImageV1", {{"url", "b"}}));
  DataNode* state = item->AddChild("extra", node("ExtraV1", {}));
  ASSERT_FALSE(service_->MergeNode(*item, "").IsError());
  EXPECT_EQ(uid(*item), "G1");
  EXPECT_EQ(uid(*product), "G1");
  EXPECT_EQ(uid(*author), "Doe@@@");
  const std::set<std::string> made = {uid(*image), uid(*other), uid(*state)};
  EXPECT_EQ(made.size(), 3u);
  for (const std::string& id : made) {
    EXPECT_FALSE(id.empty());
    EXPECT_NE(id, "G1");
  }
}

// The ids made ahead for a received tree are the ones its merge gives, as many as it needs: none
// for a node with an id field, a contributor, a product, a node that has an id, or a root that
// is stamped with one; when they run short the merge makes the rest itself.
TEST_F(SyncItemsTest, IdsMadeAheadAreTheOnesAMergeGives) {
  StartAll();
  auto node = [](const std::string& name, DataNode::AttributeMap attributes = {}) {
    return std::make_unique<DataNode>(
        name, std::make_unique<DataNode::AttributeMap>(std::move(attributes)));
  };
  std::vector<DataNode*> made;  // the nodes that need a new id
  auto tree = [&](bool stamped) {
    made.clear();
    auto root = node("LibraryItemV2",
                     stamped ? DataNode::AttributeMap{{"tm_uid", "G1"}} : DataNode::AttributeMap{});
    if (!stamped) made.push_back(root.get());
    DataNode* product = root->AddChild("item", node("LibraryProductV2"));
    product->AddChild("contributors", node("ContributorV1", {{"lastName", "Doe"}}));
    product->AddChild("product", node("ProductV2", {{"ean", "9781"}}));
    DataNode* pair = product->AddChild("image", node("ImagePairV1"));
    made.push_back(pair);
    made.push_back(pair->AddChild("largeImage", node("ImageV1", {{"url", "a"}})));
    made.push_back(pair->AddChild("smallImage", node("ImageV1", {{"url", "b"}})));
    root->AddChild("extra", node("ExtraV1", {{"tm_uid", "kept"}}));
    return root;
  };
  auto uid = [](const DataNode* n) { return n->attributes->at("tm_uid"); };
  TMInternal::LibrarianLock store(TMInternal::LibrarianLock::Mode::Unlocked);

  for (bool stamped : {true, false}) {
    SCOPED_TRACE(stamped ? "stamped root" : "root without an id");
    auto root = tree(stamped);
    const size_t need = service_->IdsToMake(*root, stamped);
    EXPECT_EQ(need, stamped ? 3u : 4u);
    TMInternal::SyncService::MadeIds ids;
    for (size_t i = 0; i < need; ++i) ids.ids.push_back("M" + std::to_string(i));
    ASSERT_FALSE(service_->MergeNode(*store.get(), *root, "", &ids).IsError());
    EXPECT_EQ(ids.next, need);
    std::set<std::string> given;
    for (const DataNode* n : made) given.insert(uid(n));
    std::set<std::string> expected;
    for (size_t i = 0; i < need; ++i) expected.insert("M" + std::to_string(i));
    EXPECT_EQ(given, expected);
  }

  auto root = tree(true);
  TMInternal::SyncService::MadeIds few;
  few.ids = {"S1"};
  ASSERT_FALSE(service_->MergeNode(*store.get(), *root, "", &few).IsError());
  std::set<std::string> given;
  for (const DataNode* n : made) given.insert(uid(n));
  EXPECT_EQ(given.size(), 3u);
  EXPECT_EQ(given.count("S1"), 1u);
  EXPECT_EQ(given.count(""), 0u);
}

// The store asked once for a whole response stores what asking it for each item stores, for a
// response that repeats a guid, changes one record twice, deletes a stored book and adds it
// again, adds one and deletes it, and repeats a stored rental, beside books already stored.
TEST_F(SyncItemsTest, AResponseLookedUpAtOnceStoresWhatLookingUpEachItemStores) {
  model_.Put(account, tmsync::LIBRARYOBJECT, "GB1", StoreBook("9781111111111"));
  model_.Put(account, tmsync::LIBRARYOBJECT, "GB2", StoreBook("9782222222222"));
  model_.Put(account, tmsync::LIBRARYOBJECT, "R1", Rental("9783333333333", "TB1", false));
  auto titled = [](tmsync::LibraryV2 book, const std::string& title) {
    book.mutable_library()->mutable_item()->set_titles(0, title);
    return book;
  };
  tmsync::SyncResponseV1 response;
  auto* category = response.add_category();
  category->set_categorytype(tmsync::LIBRARYOBJECT);
  category->set_lastanchor(9000);
  int64_t modtime = 1700000100000;
  auto add = [&](const std::string& guid, tmsync::SyncAction action,
                 const tmsync::LibraryV2* book) {
    auto* item = response.add_items();
    item->set_guid(guid);
    item->set_categorytype(tmsync::LIBRARYOBJECT);
    item->set_action(action);
    item->set_modtime(modtime += 1000);
    if (book) item->set_data(book->SerializeAsString());
  };
  const tmsync::LibraryV2 n1 = StoreBook("9784444444444"), n1Again = titled(n1, "Second Title");
  const tmsync::LibraryV2 gb1 = titled(StoreBook("9781111111111"), "New Title");
  const tmsync::LibraryV2 gb1Again = titled(gb1, "Newer Title");
  const tmsync::LibraryV2 gb2 = StoreBook("9782222222222"), n2 = StoreBook("9785555555555");
  const tmsync::LibraryV2 r2 = Rental("9783333333333", "TB1", false),
                          r3 = Rental("9783333333333", "TB9", true);
  add("N1", tmsync::ADD, &n1);
  add("N1", tmsync::ADD, &n1Again);
  add("GB1", tmsync::UPDATE, &gb1);
  add("GB1", tmsync::UPDATE, &gb1Again);
  add("GB2", tmsync::DELETE, nullptr);
  add("GB2", tmsync::ADD, &gb2);
  add("N2", tmsync::ADD, &n2);
  add("N2", tmsync::DELETE, nullptr);
  add("R2", tmsync::ADD, &r2);
  add("R3", tmsync::ADD, &r3);

  auto storeWith = [&](bool eachItem, const std::string& database) {
    UseDevice("device-A", database);
    client_->SetSyncScheduler(nullptr);
    Start();
    TMInternal::SyncService::Options options = ServiceOptions();
    options.lookUpEachItem = eachItem;
    service_ = std::make_unique<TMInternal::SyncService>(options);
    service_->Init();
    EXPECT_EQ(Sync(128).Code(), 1000);
    bool more = false;
    uint32_t mask = 0;
    EXPECT_EQ(service_->HandleServerResponse(response, more, mask).Code(), 1000);
    const std::vector<std::string> changes = Changes("productAdded");
    StopAll();
    std::vector<std::string> contents =
        store_test::StoreContents(params_.databaseFolder + database, true);
    contents.insert(contents.end(), changes.begin(), changes.end());
    return contents;
  };
  const std::vector<std::string> eachItem = storeWith(true, "each-item.db3");
  const std::vector<std::string> atOnce = storeWith(false, "at-once.db3");
  EXPECT_EQ(atOnce, eachItem);
  store_test::RawDb raw(params_.databaseFolder + "at-once.db3");
  // The response was applied: the repeated rental refused, the others stored.
  EXPECT_EQ(
      raw.value(
          "SELECT count(*) FROM LibraryItemV2 WHERE tm_uid IN ('GB1', 'GB2', 'N1', 'R1', 'R3')"),
      "5");
  EXPECT_EQ(raw.value("SELECT count(*) FROM LibraryItemV2 WHERE tm_uid='R2'"), "0");
  EXPECT_EQ(raw.value("SELECT count(*) FROM tmr_titles WHERE titles='Newer Title'"), "1");
}

TEST_F(SyncItemsTest, ItemsWithoutUsablePayloadAreReportedNotStored) {
  StartAll();
  tmsync::SyncResponseV1 response;
  auto* category = response.add_category();
  category->set_categorytype(tmsync::BOOKMARK);
  category->set_lastanchor(5000);
  auto* empty = response.add_items();
  empty->set_guid("E1");
  empty->set_categorytype(tmsync::BOOKMARK);
  empty->set_action(tmsync::ADD);
  auto* garbage = response.add_items();
  garbage->set_guid("E2");
  garbage->set_categorytype(tmsync::BOOKMARK);
  garbage->set_action(tmsync::ADD);
  garbage->set_data("\x0a\x03xyz");  // no created time: not a whole bookmark
  auto* ignored = response.add_items();
  ignored->set_guid("E3");
  ignored->set_categorytype(tmsync::DISPLAYTABLES);
  ignored->set_action(tmsync::ADD);
  ignored->set_data("x");
  bool more = true;
  uint32_t mask = 99;
  ASSERT_EQ(service_->HandleServerResponse(response, more, mask).Code(), 1000);
  EXPECT_FALSE(more);
  EXPECT_EQ(mask, 0u);
  EXPECT_EQ(service_->Anchors()[DS_BOOKMARK], 0);  // only the working anchor moved
  EXPECT_EQ(Value("SELECT count(*) FROM BookMarkV1"), "0");
  std::vector<TMInternal::SyncErrorTracker::ItemError> errors;
  service_->Tracker()->TakeItemErrors(errors);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].guid, "E1");
  EXPECT_EQ(errors[1].guid, "E2");
}

}  // namespace
}  // namespace TMClient::test
