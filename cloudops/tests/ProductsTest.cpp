/*
 * Checks Products, which works on whole books: importing a file, finding and deleting books,
 * buying, and fetching product details. The side-load tests need only a store and a temporary
 * folder; they import a file, read the rows back by SQL and compare snapshots when a call must
 * change nothing. The cloud tests queue a reply or register a handler, then check the request and
 * the stored record. Tests that touch the library folder point HOME at the temporary folder and
 * make the remembered layout be forgotten, before use and again at the end.
 */
#include "cloudops/Products.h"

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "cloud/external/accounts/Purchase.pb.h"
#include "cloud/external/product/ProductInfoV2.pb.h"
#include "cloudops/tests/ObjectTestSupport.h"
#include "cloudops/tests/ProductCloudSupport.h"
#include "foundation/StringHelpers.h"
#include "port/File.h"
#include "store/Librarian.h"
#include "sync/SyncMessages.h"

namespace cloudops_test {
namespace {

using TMClient::Product;
using TMClient::Products;
using TMClient::SearchCriteria;
using TMClient::StoreProduct;

// Sets every unset required scalar of the message (and of its set sub-messages).
void FillRequired(google::protobuf::Message* message) {
  // Works by reflection, so one helper serves every reply type. Proto2 messages do not count as
  // complete while a required field is unset, and the tests want to set just the fields they
  // check.
  const auto* d = message->GetDescriptor();
  const auto* r = message->GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const auto* f = d->field(i);
    if (f->is_repeated()) continue;
    if (f->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) {
      // MutableMessage creates a missing sub-message. That is right for a required one, but an
      // optional one is entered only if already set, or the call itself would add it to the reply.
      if (f->is_required() || r->HasField(*message, f)) FillRequired(r->MutableMessage(message, f));
      continue;
    }
    // Fields that are already set keep their value, so call this after setting the ones the test
    // cares about.
    if (!f->is_required() || r->HasField(*message, f)) continue;
    switch (f->cpp_type()) {
      case google::protobuf::FieldDescriptor::CPPTYPE_STRING: r->SetString(message, f, "x"); break;
      case google::protobuf::FieldDescriptor::CPPTYPE_BOOL: r->SetBool(message, f, false); break;
      case google::protobuf::FieldDescriptor::CPPTYPE_INT32: r->SetInt32(message, f, 0); break;
      case google::protobuf::FieldDescriptor::CPPTYPE_INT64: r->SetInt64(message, f, 0); break;
      case google::protobuf::FieldDescriptor::CPPTYPE_UINT32: r->SetUInt32(message, f, 0); break;
      case google::protobuf::FieldDescriptor::CPPTYPE_UINT64: r->SetUInt64(message, f, 0); break;
      case google::protobuf::FieldDescriptor::CPPTYPE_FLOAT: r->SetFloat(message, f, 0); break;
      case google::protobuf::FieldDescriptor::CPPTYPE_DOUBLE: r->SetDouble(message, f, 0); break;
      case google::protobuf::FieldDescriptor::CPPTYPE_ENUM:
        // Uses the first declared value, because 0 need not be a member of a proto2 enum.
        r->SetEnum(message, f, f->enum_type()->value(0));
        break;
      default: break;
    }
  }
}

// --- side-loaded content, find and delete (store only) -------------------------------------------

class SideloadTest : public ObjectFixture {
 protected:
  void TearDown() override {
    // The uid cache is static and outlives the store of one test. A later test using the same EAN,
    // such as 9781, would otherwise get uids of rows that are gone.
    for (const std::string& ean : eans_) Product::ForgetCachedUids(ean);
    ObjectFixture::TearDown();
  }
  // Returns the EAN the import settled on. The parameter is a copy that AddSideLoadedContent may
  // fill in or clear: an empty EAN comes back as the file's hash on success and stays empty on
  // refusal.
  std::string Import(const std::string& path, std::string ean = "", int64_t date = 0,
                     int* code = nullptr) {
    ReturnCode rc = Products().AddSideLoadedContent(path, ean, date);
    if (code) *code = rc.GetCode();
    if (!ean.empty()) eans_.push_back(ean);
    return ean;
  }
  // Table and column names are put into the SQL as they stand, so pass only fixed names from the
  // test.
  std::string Field(const std::string& table, const std::string& uid, const std::string& field) {
    return Value("SELECT \"" + field + "\" FROM \"" + table + "\" WHERE tm_uid='" + uid + "'");
  }
  std::vector<std::string> eans_;
};

TEST_F(SideloadTest, ImportWritesItemStateAndRecordUnderTheFileHashAndASecondImportIsRefused) {
  const std::string path = dir_.Write("book.epub", "the bytes of a book");
  int code = 0;
  const std::string ean = Import(path, "", 0, &code);
  ASSERT_EQ(code, 1000);
  EXPECT_EQ(ean, GetTextSha256Hex("the bytes of a book"));
  // SHA-256 has 256 bits, which makes 64 hex digits at 4 bits each. The next check also rules out
  // capital letters, which would give the same file a second EAN.
  ASSERT_EQ(ean.size(), 64u);
  EXPECT_EQ(ean.find_first_not_of("0123456789abcdef"), std::string::npos);

  const std::string itemUid = Value("SELECT tm_uid FROM LibraryItemV2 WHERE tm_ean='" + ean + "'");
  ASSERT_FALSE(itemUid.empty());
  // The state shares the item's uid; all three rows are side-loaded.
  EXPECT_EQ(Field("LibraryItemStateV2", itemUid, "ean"), ean);
  EXPECT_EQ(Field("LibraryItemStateV2", itemUid, "tm_sideloaded"), "1");
  EXPECT_EQ(Field("LibraryItemV2", itemUid, "tm_sideloaded"), "1");
  EXPECT_EQ(Field("LibraryItemV2", itemUid, "AssetPath"), path);
  EXPECT_EQ(Field("LibraryItemV2", itemUid, "deliveryId"), ean);
  EXPECT_EQ(Field("LibraryItemV2", itemUid, "purchaseStatus"), "1");
  // Date added 0: the corrected clock (the fixture's 1750000000 s), stored in milliseconds.
  EXPECT_EQ(Field("LibraryItemV2", itemUid, "dateAdded"), "1750000000000");
  const std::string productUid = TMClient::LibraryItem(itemUid).GetProductUid();
  ASSERT_FALSE(productUid.empty());
  // The text "the bytes of a book" is 19 characters long, one byte each.
  EXPECT_EQ(Field("LibraryProductV2", productUid, "fileSize"), "19");
  EXPECT_EQ(Field("LibraryProductV2", productUid, "productType"), "1");
  EXPECT_EQ(Field("LibraryProductV2", productUid, "publishedDate"), "1750000000000");

  auto before = Snapshot();
  Product::ForgetCachedUids(ean);  // the refusal must not rest on the cache
  // The second import finds the same hash already in the store and answers 1013. No EAN is
  // returned and no row changes.
  EXPECT_EQ(Import(path, "", 0, &code), "");
  EXPECT_EQ(code, 1013);
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(SideloadTest, GivenEanAndDateAreUsedUnchangedAndUnreadableFilesAreRefused) {
  const std::string path = dir_.Write("given.pdf", "pdf bytes");
  int code = 0;
  // A given EAN replaces the hash, and the date is taken in seconds: 1600000000 is stored as
  // 1600000000000 for both the item and the record.
  EXPECT_EQ(Import(path, "9780000000001", 1600000000, &code), "9780000000001");
  EXPECT_EQ(code, 1000);
  const std::string uid = Value("SELECT tm_uid FROM LibraryItemV2 WHERE tm_ean='9780000000001'");
  EXPECT_EQ(Field("LibraryItemV2", uid, "dateAdded"), "1600000000000");
  EXPECT_EQ(Field("LibraryProductV2", TMClient::LibraryItem(uid).GetProductUid(), "publishedDate"),
            "1600000000000");

  auto before = Snapshot();
  // A missing file and an empty path both give 1007, before anything is written.
  EXPECT_EQ(Import(dir_.File("missing.epub"), "", 0, &code), "");
  EXPECT_EQ(code, 1007);
  EXPECT_EQ(Import("", "", 0, &code), "");
  EXPECT_EQ(code, 1007);
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(SideloadTest, AnImportThatCannotBeWrittenFailsAndLeavesNothingBehind) {
  const std::string path = dir_.Write("io.epub", "io bytes");
  int code = 0;
  store_test::FailingVfs vfs;
  // The store is reopened once the failing file layer exists, and that layer is armed only
  // afterwards, so opening succeeds and the import is what fails.
  Reopen();
  vfs.arm(true);
  EXPECT_EQ(Import(path, "", 0, &code), "");
  // Only failure is checked, not which code it gives.
  EXPECT_NE(code, 1000);
  vfs.arm(false);
  // Nothing was left in the cache to make the book look imported.
  EXPECT_EQ(Import(path, "", 0, &code), GetTextSha256Hex("io bytes"));
  EXPECT_EQ(code, 1000);
  EXPECT_EQ(Value("SELECT count(*) FROM LibraryItemV2"), "1");
}

TEST_F(SideloadTest, FindProductsReadsTheItemsOfTheSelectedStates) {
  Store(*Book("1"));
  Store(*Book("2"));
  // These books were stored without Import, so their EANs are listed by hand for TearDown.
  eans_ = {"9781", "9782"};
  std::string found;
  EXPECT_EQ(Products().FindProduct("9782", found).GetCode(), 1000);
  EXPECT_EQ(found, "9782");
  found.clear();
  EXPECT_EQ(Products().FindProduct("9789", found).GetCode(), 1005);
  EXPECT_EQ(found, "");

  // Synchronised items and states share one uid, so a condition on states names items.
  Store(*Node("LibraryItemV2", {{"tm_uid", "s1"}, {"tm_ean", "9781"}}));
  Store(*Node("LibraryItemV2", {{"tm_uid", "s2"}, {"tm_ean", "9782"}}));
  SearchCriteria lent("LibraryItemStateV2", "lendStatus", 0, "2");
  // The books' own items, i1 and i2, do not match, because their uids differ from the states' s1
  // and s2. The two items added above supply the EANs, and each EAN appears once.
  EXPECT_EQ(Products().FindProducts(lent), (std::vector<std::string>{"9781", "9782"}));
  EXPECT_EQ(Products().CountProducts(lent), 2);
  // Empty criteria select nothing; they do not mean every book.
  EXPECT_TRUE(Products().FindProducts(SearchCriteria("", "", 0, "")).empty());
}

TEST_F(SideloadTest, DeleteRemovesTheBookAndOnlyTheFilesInsideTheLibraryFolders) {
  // The library folder is derived from HOME and then remembered, so both steps are needed to move
  // it into the temporary folder.
  setenv("HOME", dir_.File("home").c_str(), 1);
  TMRVU_ForgetRememberedLayout();
  const std::string library = TMRVU_GetMainLibraryFolder(false);
  ASSERT_FALSE(library.empty());
  // Stops the test unless the library lies inside the temporary folder, because files are deleted
  // below.
  ASSERT_EQ(library.rfind(dir_.path(), 0), 0u);
  // Write takes a path relative to the temporary folder, so that prefix is cut off. With /t as the
  // folder and /t/home/lib/ as the library, the rest is /home/lib/owned.epub.
  const std::string owned = dir_.Write(library.substr(dir_.path().size()) + "owned.epub", "owned");
  const std::string inPlace = dir_.Write("mine/in-place.epub", "the user's own file");

  const std::string a = Import(owned);
  const std::string b = Import(inPlace);
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  // Makes a reading position for the first book, so the check that deletion removes it has a row
  // to remove.
  Product(a).readingPosition();

  EXPECT_EQ(Products().DeleteProduct(Product(a)).GetCode(), 1000);
  EXPECT_FALSE(TMUtil::GetFileAttributesUtf8(owned));
  EXPECT_EQ(Value("SELECT count(*) FROM LibraryItemV2 WHERE tm_ean='" + a + "'"), "0");
  EXPECT_EQ(Value("SELECT count(*) FROM LibraryItemStateV2 WHERE tm_ean='" + a + "'"), "0");
  EXPECT_EQ(Value("SELECT count(*) FROM ReadPositionV1 WHERE ean='" + a + "'"), "0");
  // A book that is already gone answers 1005, while the empty EAN below answers 1007.
  EXPECT_EQ(Products().DeleteProduct(Product(a)).GetCode(), 1005);

  EXPECT_EQ(Products().DeleteProduct(Product(b)).GetCode(), 1000);
  // The rows of the second book go, but its file lies outside the library folder and must stay on
  // disk.
  EXPECT_TRUE(TMUtil::GetFileAttributesUtf8(inPlace));
  EXPECT_EQ(Value("SELECT count(*) FROM LibraryItemV2 WHERE tm_ean='" + b + "'"), "0");

  EXPECT_EQ(Products().DeleteProduct(Product("")).GetCode(), 1007);
  TMRVU_ForgetRememberedLayout();
}

TEST(LibraryFolders, OnlyPathsBelowTheMainLibraryFolderCount) {
  lumo::test::TempDir dir;
  setenv("HOME", dir.File("home").c_str(), 1);
  TMRVU_ForgetRememberedLayout();
  const std::string library = TMRVU_GetMainLibraryFolder(false);
  ASSERT_FALSE(library.empty());
  // The third path begins with the library folder as text but leaves it through "..". The fourth
  // drops the final slash, so /h/lib/ becomes /h/lib-other/c.epub, a neighbour with the same
  // beginning. A plain comparison of prefixes would get at least one of them wrong. The folder
  // itself does not count as inside.
  struct Case {
    std::string path;
    bool inside;
  } cases[] = {
      {library + "a.epub", true},
      {library + "user/sideloaded/b.pdf", true},
      {library + "../outside.epub", false},
      {library.substr(0, library.size() - 1) + "-other/c.epub", false},
      {library, false},
      {dir.File("elsewhere.epub"), false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Products::IsInLibraryFolders(c.path), c.inside) << c.path;
  TMRVU_ForgetRememberedLayout();
}

TEST_F(SideloadTest, DeleteLocalProductMarksTheItemAndKeepsStateAndPosition) {
  setenv("HOME", dir_.File("home").c_str(), 1);
  TMRVU_ForgetRememberedLayout();
  Store(*Book("3"));
  eans_ = {"9783"};
  Product("9783").readingPosition();
  // Here the item row stays and is only marked, and the state and position are kept, whereas
  // DeleteProduct removed all three for the side-loaded book.
  EXPECT_EQ(Products().DeleteLocalProduct(Product("9783")).GetCode(), 1000);
  EXPECT_EQ(Value("SELECT tm_deleted FROM LibraryItemV2 WHERE tm_uid='i3'"), "1");
  EXPECT_EQ(Value("SELECT count(*) FROM LibraryItemStateV2 WHERE tm_uid='s3'"), "1");
  EXPECT_EQ(Value("SELECT count(*) FROM ReadPositionV1 WHERE ean='9783'"), "1");
  EXPECT_EQ(Products().DeleteLocalProduct(Product("9784")).GetCode(), 1005);
  TMRVU_ForgetRememberedLayout();
}

// --- purchase and product details (loopback service) ----------------------------------------------

class ProductsCloudTest : public CloudOpsFixture {};

TEST_F(ProductsCloudTest, PurchaseSendsEanAndReceiptAndMapsTheAnswers) {
  Start();
  account::PurchaseResponseV1 bought;
  bought.set_ean("9781234567890");
  cloud_.Enqueue("Purchase", lumo::cloudsim::CloudReply::WithPayload(bought));
  EXPECT_EQ(Products().PurchaseProduct("9781234567890", "R-1").GetCode(), 1000);
  auto sent = cloud_.RequestsFor("Purchase");
  ASSERT_EQ(sent.size(), 1u);
  account::PurchaseRequestV1 request;
  ASSERT_TRUE(sent[0].PayloadAs(&request));
  EXPECT_EQ(request.ean(), "9781234567890");
  EXPECT_EQ(request.receiptid(), "R-1");

  cloud_.Enqueue("Purchase", lumo::cloudsim::CloudReply::WithPayloadBytes(""));
  // An empty answer gives 1005. An empty receipt is sent like any other, but an empty EAN is
  // refused with 1007.
  EXPECT_EQ(Products().PurchaseProduct("9781234567890", "").GetCode(), 1005);
  cloud_.Enqueue("Purchase", lumo::cloudsim::CloudReply::WithError("2002", "refused"));
  EXPECT_TRUE(Products().PurchaseProduct("9781234567890", "").IsError());
  EXPECT_EQ(Products().PurchaseProduct("", "R").GetCode(), 1007);
  // Three requests: the purchase, the empty answer and the error. The call without an EAN never
  // reached the service.
  EXPECT_EQ(cloud_.RequestsFor("Purchase").size(), 3u);
}

TEST_F(ProductsCloudTest, ProductDetailsAreStoredOncePerEan) {
  Start();
  // A handler, unlike a queued reply, answers every request, and this test fetches twice. It
  // returns the EAN it was asked for.
  cloud_.On("ProductDetails", [](const lumo::cloudsim::CloudRequest& r) {
    productinfo::ProductDetailsRequestV2 request;
    r.PayloadAs(&request);
    productinfo::ProductDetailsResponseV2 reply;
    productinfo::ProductV2* product = reply.mutable_product();
    product->set_ean(request.ean());
    product->set_publisher("Ink & Quill");
    product->add_titles("First title");
    product->add_titles("Second title");
    FillRequired(&reply);
    return lumo::cloudsim::CloudReply::WithPayload(reply);
  });
  StoreProduct first, second;
  ASSERT_EQ(Products().FetchProductDetails("9781111111111", first).GetCode(), 1000);
  std::vector<std::string> titles;
  first.GetTitles(titles);
  EXPECT_EQ(titles, (std::vector<std::string>{"First title", "Second title"}));
  // The second fetch must update the existing record instead of adding one, so both results have
  // the same uid and the store holds one row for the EAN.
  ASSERT_EQ(Products().FetchProductDetails("9781111111111", second).GetCode(), 1000);
  EXPECT_EQ(first.GetUid(), second.GetUid());
  EXPECT_EQ(second.GetEan(), "9781111111111");
  EXPECT_EQ(second.GetField("publisher").getString(), "Ink & Quill");
  {
    TMInternal::LibrarianLock lock(TMInternal::LibrarianLock::Mode::Unlocked);
    EXPECT_EQ(lock->findUidsMatching({{"ProductV2", {{"ean", "9781111111111"}}}}).size(), 1u);
  }

  // A record without images gets exactly one pair.
  EXPECT_EQ(second.images().GetUid(), second.images().GetUid());
}

TEST_F(ProductsCloudTest, ProductDetailsWithoutAProductOrAnswerStoreNothing) {
  Start();
  productinfo::ProductDetailsResponseV2 empty;
  // The reply needs its required fields to be a complete message; what it lacks is the product.
  FillRequired(&empty);
  cloud_.Enqueue("ProductDetails", lumo::cloudsim::CloudReply::WithPayload(empty));
  // Starts with a known uid, so the check after the first call shows that a failed fetch leaves
  // the caller's object as it was.
  StoreProduct out("untouched", "u");
  EXPECT_EQ(Products().FetchProductDetails("9782222222222", out).GetCode(), 1005);
  EXPECT_EQ(out.GetUid(), "u");
  cloud_.Enqueue("ProductDetails", lumo::cloudsim::CloudReply::WithPayloadBytes(""));
  // An answer without a product gave 1005; an empty payload gives 1007, the same code as an empty
  // EAN.
  EXPECT_EQ(Products().FetchProductDetails("9782222222222", out).GetCode(), 1007);
  EXPECT_EQ(Products().FetchProductDetails("", out).GetCode(), 1007);
  TMInternal::LibrarianLock lock(TMInternal::LibrarianLock::Mode::Unlocked);
  EXPECT_TRUE(lock->findUidsMatching({{"ProductV2", {{"ean", "9782222222222"}}}}).empty());
}

TEST_F(ProductsCloudTest, TheSyncServiceMergesTheDetailsIntoTheRecordOfTheEan) {
  // Repeats the double fetch with the real SyncService in place of the hooks. Both settings come
  // before Start.
  TMClient::SetProductSyncHooks(nullptr);
  client_->SetSyncScheduler(TMInternal::SyncService::GetInstance());
  Start();
  cloud_.On("ProductDetails", [](const lumo::cloudsim::CloudRequest& r) {
    productinfo::ProductDetailsRequestV2 request;
    r.PayloadAs(&request);
    productinfo::ProductDetailsResponseV2 reply;
    reply.mutable_product()->set_ean(request.ean());
    reply.mutable_product()->set_publisher("Ink");
    FillRequired(&reply);
    return lumo::cloudsim::CloudReply::WithPayload(reply);
  });
  StoreProduct first, second;
  ASSERT_EQ(Products().FetchProductDetails("9783333333333", first).GetCode(), 1000);
  ASSERT_EQ(Products().FetchProductDetails("9783333333333", second).GetCode(), 1000);
  EXPECT_EQ(first.GetUid(), second.GetUid());
  TMInternal::LibrarianLock lock(TMInternal::LibrarianLock::Mode::Unlocked);
  // The service must match the second reply to the stored record by its EAN; otherwise two rows
  // would be found here.
  EXPECT_EQ(lock->findUidsMatching({{"ProductV2", {{"ean", "9783333333333"}}}}).size(), 1u);
}

}  // namespace
}  // namespace cloudops_test
