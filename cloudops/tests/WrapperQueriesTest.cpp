// The wrappers over the local store: fixed library queries, the book state for the page,
// archiving, the key-value settings and the error records kept before the client runs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <set>

#include "cloudops/Products.h"
#include "cloudops/AnalyticsWrappers.h"
#include "cloudops/ProductWrappers.h"
#include "cloudops/SettingsWrappers.h"
#include "cloudops/tests/ObjectTestSupport.h"
#include "foundation/ByteCrypto.h"
#include "foundation/ErrorReport.h"
#include "foundation/StringHelpers.h"
#include "port/File.h"
#include "platform/AppDataLayout.h"
#include "platform/Crypto.h"
#include "platform/Platform.h"
#include "port/Text.h"
#include "store/DataStorage.h"
#include "store/Librarian.h"

namespace cloudops_test {
namespace {

using TMClient::Product;

// A book whose item and item state share the uid "b<n>", as synchronised books do.
struct BookSpec {
  // A single digit that completes the uids and the EAN: "1" gives item and state b1, product p1
  // and the EAN 978000000001.
  std::string n;
  // Kept as text because node attributes are text. An empty string means the field is left out of
  // the state altogether.
  std::string lendStatus = "0";
  std::string status = "1";
  std::string deleted = "0";
  std::string lendable = "0";
  std::string sideloaded = "0";
  // Written as a word, unlike the flags above, which are "0" or "1".
  std::string isSubscription = "FALSE";
};

// All EANs share a prefix, so with one-digit numbers their text order is the order of n. The
// sorting test relies on this.
std::string EanOf(const std::string& n) { return "97800000000" + n; }

class WrapperQueriesTest : public ObjectFixture {
 protected:
  void SetUp() override {
    // The base goes first because the paths below are built from its directory.
    ObjectFixture::SetUp();
    // The final 1 makes setenv overwrite a value that is already set, so files the wrappers create
    // land in the test's directory and not in the user's own folders.
    setenv("XDG_DATA_HOME", dir_.File("share").c_str(), 1);
    setenv("XDG_CONFIG_HOME", dir_.File("config").c_str(), 1);
    setenv("XDG_CACHE_HOME", dir_.File("cache").c_str(), 1);
    setenv("HOME", dir_.File("home").c_str(), 1);
    // Folders worked out by an earlier test in the same process would otherwise outlive the new
    // environment values.
    TMRVP_ForgetRememberedFolders();
    TMRVU_ForgetRememberedLayout();
    PendingErrorRecords().clear();
  }
  void TearDown() override {
    // Uids are cached per EAN for the whole process while each test has its own store. Without
    // this, a later test using the same EAN could be led to a uid from an earlier store.
    for (const std::string& ean : eans_) Product::ForgetCachedUids(ean);
    for (int i = 0; i < 10; ++i) Product::ForgetCachedUids(EanOf(std::to_string(i)));
    PendingErrorRecords().clear();
    ObjectFixture::TearDown();
    // Repeated after the base has finished, so nothing remembered from this test's directory
    // reaches the next one.
    TMRVP_ForgetRememberedFolders();
    TMRVU_ForgetRememberedLayout();
  }

  struct Child {
    std::string field;
    std::string table;
    // Callers leave tm_uid out; StoreBook fills it in.
    DataNode::AttributeMap attributes;
  };
  // stateChild goes under the item state, itemChild under the item.
  void StoreBook(const BookSpec& b, std::optional<Child> stateChild = std::nullopt,
                 std::optional<Child> itemChild = std::nullopt) {
    const std::string uid = "b" + b.n;
    const std::string ean = EanOf(b.n);
    auto item = Node("LibraryItemV2", {{"tm_uid", uid},
                                       {"tm_ean", ean},
                                       {"tm_deleted", b.deleted},
                                       {"tm_sideloaded", b.sideloaded},
                                       {"isSubscription", b.isSubscription}});
    // Collected in a map first, because the lend status may have to be erased before the node is
    // built from it.
    DataNode::AttributeMap stateFields{{"tm_uid", uid},
                                       {"tm_ean", ean},
                                       {"ean", ean},
                                       {"tm_deleted", b.deleted},
                                       {"tm_sideloaded", b.sideloaded},
                                       {"lendStatus", b.lendStatus},
                                       {"status", b.status},
                                       {"lendable", b.lendable}};
    // An empty lend status: the field is not sent at all, as a service may leave it out.
    if (b.lendStatus.empty()) stateFields.erase("lendStatus");
    auto state = Node("LibraryItemStateV2", stateFields);
    if (stateChild) {
      // The uid is the table name followed by the book's number, so the image of book 1 is
      // ImageV11. The child arrives by value, so the caller's copy is not changed.
      stateChild->attributes["tm_uid"] = stateChild->table + b.n;
      state->AddChild(stateChild->field, Node(stateChild->table, stateChild->attributes));
    }
    // The state is moved into the item here, so its own child has to be attached before this line.
    item->AddChild("itemState", std::move(state));
    if (itemChild) {
      itemChild->attributes["tm_uid"] = itemChild->table + b.n;
      item->AddChild(itemChild->field, Node(itemChild->table, itemChild->attributes));
    }
    item->AddChild("item", Node("LibraryProductV2", {{"tm_uid", "p" + b.n}, {"ean", ean}}));
    Store(*item);
  }

  // EANs of imported files come from their content and cannot be rebuilt with EanOf, so tests that
  // import a file note them here for TearDown.
  std::vector<std::string> eans_;
};

TEST_F(WrapperQueriesTest, LendOffersAreApartFromTheLibraryAndDeletedBooksAreInNeither) {
  StoreBook({.n = "1", .lendStatus = "10"});
  StoreBook({.n = "2", .deleted = "1"});
  // The old entry shows that a fetch replaces the vector's content even when it finds nothing.
  std::vector<std::string> eans{"stale"};
  // Book 1 has lend status 10, which makes it an offer, and book 2 is deleted, so the library is
  // still empty.
  EXPECT_EQ(TMRVCL_FetchAllProducts(eans), 0);
  EXPECT_TRUE(eans.empty());
  EXPECT_EQ(TMRVCL_GetLendOffers(eans), 1);
  EXPECT_EQ(eans, std::vector<std::string>{EanOf("1")});

  // Status 80 also belongs with the offers, while 40 on the next line stays in the library beside
  // the default 0.
  StoreBook({.n = "3", .lendStatus = "80"});
  StoreBook({.n = "4", .lendStatus = "40"});
  StoreBook({.n = "5"});
  EXPECT_EQ(TMRVCL_FetchAllProducts(eans), 2);
  // No order was asked for, so the results are compared as sets.
  EXPECT_EQ(std::set<std::string>(eans.begin(), eans.end()),
            (std::set<std::string>{EanOf("4"), EanOf("5")}));
  EXPECT_EQ(TMRVCL_GetLendOffers(eans), 2);
  EXPECT_EQ(std::set<std::string>(eans.begin(), eans.end()),
            (std::set<std::string>{EanOf("1"), EanOf("3")}));

  // With 1 as the last argument the larger EAN comes first: book 5, then book 4.
  const TMClient::SortCriteria descending("LibraryItemStateV2", "ean", 1);
  EXPECT_EQ(TMRVCL_FetchAllProducts(descending, eans), 2);
  EXPECT_EQ(eans, (std::vector<std::string>{EanOf("5"), EanOf("4")}));
}

// A synchronised book whose state came without a lend status is in the library, not an offer.
TEST_F(WrapperQueriesTest, ABookWithoutALendStatusIsInTheLibrary) {
  // In SQL a comparison with a missing value is neither true nor false, so a plain filter on the
  // lend status would drop this book from both lists.
  StoreBook({.n = "1", .lendStatus = ""});
  StoreBook({.n = "2", .lendStatus = "10"});
  StoreBook({.n = "3", .lendStatus = "0"});
  std::vector<std::string> eans;
  EXPECT_EQ(TMRVCL_FetchAllProducts(eans), 2);
  EXPECT_EQ(std::set<std::string>(eans.begin(), eans.end()),
            (std::set<std::string>{EanOf("1"), EanOf("3")}));
  // The sorted fetch must count the book without a status as well, not just the unsorted one.
  EXPECT_EQ(TMRVCL_FetchAllProducts(TMClient::SortCriteria("LibraryItemStateV2", "ean", 0), eans),
            2);
  EXPECT_EQ(TMRVCL_GetLendOffers(eans), 1);
  EXPECT_EQ(eans, std::vector<std::string>{EanOf("2")});
}

TEST_F(WrapperQueriesTest, PurchasedProductsAreTheImportedFilesOnly) {
  // An ordinary store book that must not show up among the purchased products.
  StoreBook({.n = "1"});
  const std::string path = dir_.Write("own.epub", "my own book");
  std::string ean;
  ASSERT_EQ(TMRVCL_AddSideLoadedContent(path, 0, ean).GetCode(), kReturnCode_OK);
  eans_.push_back(ean);
  // An imported file has no EAN of its own; the SHA-256 of its content, in hex, takes that place.
  // The same content therefore gives the same identifier.
  EXPECT_EQ(ean, GetTextSha256Hex("my own book"));
  std::vector<std::string> found;
  EXPECT_EQ(TMRVCL_FetchPurchasedProducts(found), 1);
  EXPECT_EQ(found, std::vector<std::string>{ean});
  std::string out;
  EXPECT_TRUE(TMRVCL_IsProductInLibrary(ean, out));
  EXPECT_EQ(out, ean);
  // A miss returns false and must leave the caller's string alone.
  out = "kept";
  EXPECT_FALSE(TMRVCL_IsProductInLibrary("9999999999999", out));
  EXPECT_EQ(out, "kept");
}

TEST_F(WrapperQueriesTest, TheImageOwnerIsFoundByTheExactUrlOnly) {
  auto image = [](const char* n) {
    return Child{"images", "ImageV1", {{"url", std::string("http://img.example/c_") + n + ".jpg"}}};
  };
  StoreBook({.n = "1"}, std::nullopt, image("1"));
  StoreBook({.n = "2", .isSubscription = "TRUE"}, std::nullopt, image("2"));
  StoreBook({.n = "3", .deleted = "1"}, std::nullopt, image("3"));
  std::string ean = "unchanged";
  // The hit goes through this wrapper and the misses below through
  // TMRVCL_FindLibraryItemByImageUrl, so both are covered.
  EXPECT_TRUE(TMRVCL_GetSubscriptionProducts("http://img.example/c_1.jpg", ean));
  EXPECT_EQ(ean, EanOf("1"));

  struct Case {
    const char* url;
    const char* why;
  };
  // The first two images are really stored, so those misses come from the filters on their books.
  // As LIKE patterns, c% and c__.jpg would both match c_1.jpg of book 1; a miss proves that the
  // URL is compared literally.
  const Case misses[] = {
      {"http://img.example/c_2.jpg", "a subscription's image"},
      {"http://img.example/c_3.jpg", "a deleted book's image"},
      {"http://img.example/c%", "a wildcard is no pattern"},
      {"http://img.example/c__.jpg", "an underscore is no pattern"},
      {"http://img.example/c_1.jpg' OR '1'='1", "quotes stay text"},
      {"http://img.example/nothing.jpg", "no image"},
  };
  for (const Case& c : misses) {
    SCOPED_TRACE(c.why);
    // Reset for each case, so that a value written by one miss cannot hide behind the next.
    ean = "unchanged";
    EXPECT_FALSE(TMRVCL_FindLibraryItemByImageUrl(c.url, ean));
    EXPECT_EQ(ean, "unchanged");
  }
}

TEST_F(WrapperQueriesTest, PageNotesAreLeftOutOfTheAnnotationQuery) {
  struct Note {
    const char* uid;
    const char* ean;
    const char* linkName;  // nullptr: a link without a name
  };
  // a1 is left out because of the name of its link. a2 has a link without a name and must stay: in
  // SQL a NOT LIKE on NULL is not true, so a missing name needs a condition of its own.
  const Note notes[] = {
      {"a1", "9782", "startPagePos:12"}, {"a2", "9781", nullptr}, {"a3", "9783", "chapter 3"}};
  for (const Note& n : notes) {
    // Taken anew for each note and released at the end of the pass, so no lock is held when the
    // query under test runs.
    TMInternal::LibrarianLock lock(TMInternal::LibrarianLock::Mode::Locked);
    auto annotation = Node("AnnotationV1", {{"tm_uid", n.uid}, {"ean", n.ean}});
    DataNode::AttributeMap link{{"tm_uid", std::string("l") + n.uid}};
    if (n.linkName) link["name"] = n.linkName;
    annotation->AddChild("link", Node("LinkV1", link));
    lock->addNode(*annotation, false);
    // The query reads the tables, so the added nodes have to be flushed before it can see them.
    lock->flushServerTables();
    lock->clearCache();
  }
  std::vector<TMClient::Annotation> found{TMClient::Annotation("stale")};
  ASSERT_EQ(GetPageNoteAnnotationCriteria(found), 2);
  // Ordered by the annotations' EAN.
  EXPECT_EQ(found[0].GetUid(), "a2");
  EXPECT_EQ(found[1].GetUid(), "a3");
}

TEST_F(WrapperQueriesTest, RentalKindsExpirationDatesAndLendStates) {
  // A lender's "expires" is in milliseconds: 1760000000000 comes back as 1760000000. The rental
  // dates below are in seconds already and come back unchanged.
  StoreBook(
      {.n = "1", .lendStatus = "20"},
      Child{
          "info", "LendPartyInfo", {{"type", "0"}, {"expires", "1760000000000"}, {"lendId", "L"}}});
  // The free-trial flag settles the kind as 3, whatever the textbook code beside it.
  StoreBook(
      {.n = "2"},
      Child{"rentalInfo",
            "RentalStateInfoV1",
            {{"isFreeTrial", "1"}, {"textBookCode", "N"}, {"rentalExpirationDate", "1770000000"}}});
  // Marked lendable like book 5, yet its lend state is 0 where book 5 has 1: a rented book is not
  // offered for lending.
  StoreBook(
      {.n = "3", .lendable = "1"},
      Child{"rentalInfo",
            "RentalStateInfoV1",
            {{"isFreeTrial", "0"}, {"textBookCode", "D"}, {"rentalExpirationDate", "1780000000"}}});
  // Type 1 instead of 0 means that the other party is not a lender, so the record counts neither
  // as a loan nor as a source for the expiration date, and all three results are 0.
  StoreBook({.n = "4", .lendStatus = "60"},
            Child{"info", "LendPartyInfo", {{"type", "1"}, {"expires", "5"}, {"lendId", "M"}}});
  StoreBook({.n = "5", .lendable = "1"});
  StoreBook({.n = "6", .lendStatus = "40"});
  StoreBook({.n = "7", .lendStatus = "50"});
  StoreBook({.n = "8", .lendStatus = "30"});
  StoreBook({.n = "9", .lendStatus = "90"});

  // Expected results for one stored book. Without a rental or lending flag, the lend state follows
  // lendStatus: 20 gives 3, 30 and 40 give 2, 50 gives 4.
  struct Case {
    const char* n;
    int kind;
    int64_t expires;
    int lendState;
  };
  const Case cases[] = {
      {"1", 1, 1760000000, 3},  // borrowed from a lender
      {"2", 3, 1770000000, 0},  // free trial
      {"3", 2, 1780000000, 0},  // rental
      {"4", 0, 0, 0},           // expired, but not from a lender
      {"5", 0, 0, 1},           // lendable
      {"6", 0, 0, 2},           // lent
      {"7", 0, 0, 4},           // returned
      {"8", 0, 0, 2},           // offered for lending
      {"9", 0, 0, 0},           // nullified, not lendable
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    Product product(EanOf(c.n));
    EXPECT_EQ(TMRVCL_GetRentalKind(product), c.kind);
    EXPECT_EQ(TMRVCL_GetRentalExpirationDate(product), c.expires);
    EXPECT_EQ(TMRVCL_GetLendState(product), c.lendState);
  }
  // An EAN without a stored book falls back to 0 instead of failing.
  Product unknown("0000000000000");
  EXPECT_EQ(TMRVCL_GetRentalKind(unknown), 0);
  EXPECT_EQ(TMRVCL_GetLendState(unknown), 0);
}

TEST_F(WrapperQueriesTest, ArchivingDeletesOnlyTheStoreBooksFilesAndSkipsOthers) {
  StoreBook({.n = "1"});
  const std::string storeFile = dir_.Write("library/store.epub", "store content");
  // Stands in for a download: the file exists and the book's AssetPath names it, which is what
  // TMRVCL_AssetFileExists needs further down.
  TMClient::Product(EanOf("1")).GetProperty("AssetPath").setString(storeFile);
  CommitAll();
  const std::string ownFile = dir_.Write("own.epub", "own content");
  std::string ownEan;
  ASSERT_EQ(TMRVCL_AddSideLoadedContent(ownFile, 0, ownEan).GetCode(), kReturnCode_OK);
  eans_.push_back(ownEan);
  // Gives the imported book the same starting status as book 1, so that archiving has a change to
  // make, from 1 to 3.
  Product(ownEan).itemState().GetField("status").setInt(1);
  StoreBook({.n = "2", .status = "3"});  // archived already
  CommitAll();
  EXPECT_TRUE(TMRVCL_AssetFileExists(Product(EanOf("1"))));

  // Collects the EANs by event name, so a caller can tell which books really changed.
  ProductEventMap events;
  EXPECT_EQ(
      TMRVCL_ArchiveProducts({EanOf("1"), ownEan, EanOf("2"), "9999999999999"}, events).GetCode(),
      kReturnCode_OK);
  // Book 2 was at status 3 before and the last EAN is unknown. Both are skipped without an event
  // and without turning the result into an error.
  EXPECT_EQ(events["productUpdated"], (std::set<std::string>{EanOf("1"), ownEan}));
  EXPECT_EQ(Product(EanOf("1")).itemState().GetField("status").getInt(), 3);
  EXPECT_EQ(Product(ownEan).itemState().GetField("status").getInt(), 3);
  // For the store book the file is deleted and AssetPath is emptied with it, so no path to a
  // missing file is left behind.
  EXPECT_FALSE(TMUtil::GetFileAttributesUtf8(storeFile));
  EXPECT_EQ(Product(EanOf("1")).GetProperty("AssetPath").getString(), "");
  EXPECT_FALSE(TMRVCL_AssetFileExists(Product(EanOf("1"))));
  // The imported book changes status in the same way but keeps its file and its path.
  EXPECT_TRUE(TMUtil::GetFileAttributesUtf8(ownFile));
  EXPECT_TRUE(TMRVCL_AssetFileExists(Product(ownEan)));

  ProductEventMap back;
  EXPECT_EQ(TMRVCL_UnArchiveProducts({EanOf("1"), EanOf("2"), "9999999999999"}, back).GetCode(),
            kReturnCode_OK);
  // Book 2 is reported this time, as its stored status was 3 even though the call above had
  // skipped it. The unknown EAN is passed over again.
  EXPECT_EQ(back["productUpdated"], (std::set<std::string>{EanOf("1"), EanOf("2")}));
  EXPECT_EQ(Product(EanOf("2")).itemState().GetField("status").getInt(), 1);
}

TMUtil::Crypto* TestCipher() {
  // setCryptoProvider is given a raw pointer, so the cipher has to outlive its use by the store. A
  // function-local static lasts until the process ends, beyond any single test.
  static std::unique_ptr<TMRVP_Crypto> cipher = TMRVP_CreateCrypto();
  return cipher.get();
}

TEST_F(WrapperQueriesTest, KeyValueSettingsPlainAndEncrypted) {
  // Has to come before the first encrypted value below.
  ASSERT_EQ(DataStorage::setCryptoProvider(TestCipher()).GetCode(), kReturnCode_OK);
  EXPECT_EQ(TMRVCL_GetValueOr("missing", "fallback"), "fallback");
  EXPECT_EQ(TMRVCL_GetValueOrEmpty("missing"), "");
  std::string value = "kept";
  // This form tells a missing key from an empty value through its code and leaves the output
  // untouched, while the two above fold both into a plain string.
  EXPECT_EQ(TMRVCL_GetValue("missing", value, false).GetCode(), kReturnCode_NotFoundException);
  EXPECT_EQ(value, "kept");

  // Each call adds a value under the same key and keeps the earlier ones; TMRVCL_SetValue further
  // down replaces them.
  ASSERT_EQ(TMRVCL_SetValueWithExtra("list", "a", false).GetCode(), kReturnCode_OK);
  ASSERT_EQ(TMRVCL_SetValueWithExtra("list", "b", false).GetCode(), kReturnCode_OK);
  ASSERT_EQ(TMRVCL_SetValueWithExtra("list", "c", false).GetCode(), kReturnCode_OK);
  std::vector<std::string> values;
  EXPECT_EQ(TMRVCL_GetValues("list", values, false).GetCode(), kReturnCode_OK);
  EXPECT_EQ(values, (std::vector<std::string>{"a", "b", "c"}));
  // Removes the one value equal to "b" and leaves the others in their order.
  EXPECT_EQ(TMRVCL_DeleteValueField("list", "b").GetCode(), kReturnCode_OK);
  EXPECT_EQ(TMRVCL_GetValues("list", values, false).GetCode(), kReturnCode_OK);
  EXPECT_EQ(values, (std::vector<std::string>{"a", "c"}));
  // When a key has several values, the single-value getters return the first.
  EXPECT_EQ(TMRVCL_GetValueOr("list", "x"), "a");

  // Encrypted: three values replaced by one; the stored text is not the value.
  for (const char* v : {"s1", "s2", "s3"})
    ASSERT_EQ(TMRVCL_SetValueWithExtra("secret", v, true).GetCode(), 1000);
  EXPECT_EQ(TMRVCL_GetValues("secret", values, true).GetCode(), kReturnCode_OK);
  EXPECT_EQ(values.size(), 3u);
  ASSERT_EQ(TMRVCL_SetValue("secret", "only", true).GetCode(), kReturnCode_OK);
  EXPECT_EQ(TMRVCL_GetValues("secret", values, true).GetCode(), kReturnCode_OK);
  EXPECT_EQ(values, std::vector<std::string>{"only"});
  // No flag is passed here, yet the encrypted value comes back readable.
  EXPECT_EQ(TMRVCL_GetValueOrEmpty("secret"), "only");
  // Committed first, since a row not yet written would also give a count of 0 and prove nothing.
  CommitAll();
  EXPECT_EQ(Value("SELECT count(*) FROM tm_internal_key_value_table WHERE value LIKE '%only%'"),
            "0");

  // Deleting a key goes whatever the flag.
  EXPECT_EQ(TMRVCL_DeleteValue("secret", false).GetCode(), kReturnCode_OK);
  EXPECT_EQ(TMRVCL_GetValueOrEmpty("secret"), "");
  EXPECT_EQ(TMRVCL_DeleteValue("list", true).GetCode(), kReturnCode_OK);
  EXPECT_EQ(TMRVCL_GetValueOr("list", "gone"), "gone");

  int32_t number = 7;
  EXPECT_EQ(TMRVCL_GetIntValue("count", number).GetCode(), kReturnCode_NotFoundException);
  EXPECT_EQ(number, 7);
  // A negative number shows that the sign survives being stored as text.
  ASSERT_EQ(TMRVCL_SetIntValue("count", -42).GetCode(), kReturnCode_OK);
  // Appends a second value rather than adding up: the next read still gives -42, not -37, and the
  // list holds "-42" and "5".
  ASSERT_EQ(TMRVCL_AppendIntValue("count", 5).GetCode(), kReturnCode_OK);
  EXPECT_EQ(TMRVCL_GetIntValue("count", number).GetCode(), kReturnCode_OK);
  EXPECT_EQ(number, -42);
  EXPECT_EQ(TMRVCL_GetValues("count", values, false).GetCode(), kReturnCode_OK);
  EXPECT_EQ(values, (std::vector<std::string>{"-42", "5"}));
}

int32_t AnalyticsCount() {
  TMInternal::LibrarianLock lock(TMInternal::LibrarianLock::Mode::Unlocked);
  // Starts at -1 so that a call which leaves the count unset cannot pass for an empty queue.
  int32_t count = -1;
  lock->getAnalyticsCount(count);
  return count;
}

TEST_F(WrapperQueriesTest, PendingErrorRecordsWaitAndAreReportedOnceEach) {
  // With nothing pending, a dispatch must not queue an empty record.
  TMRVCL_ReportErrorAndDispatch();
  EXPECT_EQ(AnalyticsCount(), 0);

  // The missing file and function names must turn into empty strings, as the record holds text and
  // cannot be built from a null pointer.
  TMRVCL_ReportError("GLUE", "TMRVU_ParseConfig", nullptr, 12, nullptr, "bad file %s (%d)",
                     "config.xml", 3);
  // The percent sign is in the argument and not in the format, so it must reach the record
  // unchanged.
  TMRVCL_ReportError("GLUE", "TMRVU_ParseConfig", "Config.cpp", 40, "TMRVU_ParseConfig", "%s",
                     "100% wrong");
  ASSERT_EQ(PendingErrorRecords().size(), 2u);
  // A reference into the pending list, good just until the dispatch below empties it.
  const PendingErrorRecord& first = PendingErrorRecords()[0];
  EXPECT_EQ(first.at("fileName"), "");
  EXPECT_EQ(first.at("function"), "");
  EXPECT_EQ(first.at("lineNumber"), "12");
  EXPECT_EQ(first.at("message"), "bad file config.xml (3)");
  EXPECT_EQ(first.at("category"), "GLUE");
  EXPECT_EQ(first.at("action"), "TMRVU_ParseConfig");
  EXPECT_EQ(AnalyticsCount(), 0);  // nothing queued yet

  TMRVCL_ReportErrorAndDispatch();
  EXPECT_TRUE(PendingErrorRecords().empty());
  // No client runs, so the upload sends nothing and both records wait in the queue.
  EXPECT_EQ(AnalyticsCount(), 2);
  // The records left the pending list with the first dispatch, so a second one finds nothing to
  // add and the count stays at 2.
  TMRVCL_ReportErrorAndDispatch();
  EXPECT_EQ(AnalyticsCount(), 2);
  EXPECT_EQ(TMRVU_FormatString("%d-%s", 42, "x"), "42-x");
}

TEST_F(WrapperQueriesTest, TheFoundationsEarlyReportsWaitAsPendingRecords) {
  // Must come before ReportError: it routes the foundation's reports into the pending list.
  TMRVCL_CollectEarlyErrorReports();
  TMUtil::ErrorReport report;
  report.category = "GLUE";
  report.action = "TMRVU_ParseConfig";
  report.fileName = "Config.cpp";
  report.lineNumber = 77;
  report.function = "TMRVU_ParseConfig";
  // The message is finished text. Treated as a format, "% u" would ask for an argument that was
  // never passed.
  report.message = "config.xml: 50% unreadable";
  TMUtil::ReportError(report);
  // Removes the process-wide sink before the first ASSERT, because a failing ASSERT leaves the
  // test at once and the sink would go on collecting during later tests.
  TMUtil::SetErrorReportSink({});
  ASSERT_EQ(PendingErrorRecords().size(), 1u);
  EXPECT_EQ(PendingErrorRecords()[0].at("message"), "config.xml: 50% unreadable");
  EXPECT_EQ(PendingErrorRecords()[0].at("lineNumber"), "77");
  // Collecting alone queues nothing; the record enters the analytics queue with the dispatch that
  // follows.
  EXPECT_EQ(AnalyticsCount(), 0);
  TMRVCL_ReportErrorAndDispatch();
  EXPECT_EQ(AnalyticsCount(), 1);
}

}  // namespace
}  // namespace cloudops_test
