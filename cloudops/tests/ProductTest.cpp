/*
 * Checks how Product, which holds just an EAN, finds the item, state, product record, images and
 * reading position behind it. Lookups go through a cache of uids kept per EAN and shared by all
 * Product objects, then to the store; some accessors make a missing object, but a lookup for an
 * unknown EAN must leave no trace. Tests store nodes, call the accessors and compare the rows or a
 * snapshot of the whole store. Since the cache outlives a Product, a test that must reach the
 * store first calls ForgetCachedUids. Book(n) gives EAN 978n with uids such as i1, s1 and p1 for n
 * = 1.
 */
#include "cloudops/Product.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "cloud/ObjectHooks.h"
#include "cloudops/tests/ObjectTestSupport.h"
#include "store/FieldAccessors.h"

namespace {

using namespace TMClient;
using cloudops_test::Book;
using cloudops_test::Node;

class ProductTest : public cloudops_test::ObjectFixture {};

// Another book is stored first, so the snapshot is not empty and a lookup that matched the wrong
// row would show.
TEST_F(ProductTest, LookupsOfAnUnknownEanLeaveTheStoreUnchanged) {
  Store(*Book("1"));
  auto before = Snapshot();
  Product unknown("4000000000001");
  EXPECT_EQ(unknown.GetItemUid(), "");
  EXPECT_EQ(unknown.GetItemStateUid(), "");
  EXPECT_FALSE(unknown.HasItem());
  EXPECT_FALSE(unknown.HasItemState());
  EXPECT_FALSE(unknown.HasLibraryProduct());
  EXPECT_FALSE(unknown.HasSmallImage());
  EXPECT_FALSE(unknown.HasLargeImage());
  LibraryItem item = unknown.item();
  EXPECT_TRUE(item.IsValid());
  EXPECT_NE(unknown.item().GetUid(), item.GetUid());
  EXPECT_TRUE(unknown.itemState().IsValid());
  EXPECT_TRUE(unknown.libraryProduct().IsValid());
  EXPECT_EQ(unknown.GetProperty("formatCode").getString(), "");
  EXPECT_EQ(unknown.GetProperty("lendStatus").getString(), "");
  EXPECT_EQ(unknown.GetProperty("deliveryId").getString(), "");
  EXPECT_TRUE(unknown.GetAllProperties().empty());
  EXPECT_FALSE(unknown.IsFormatCodeE9());
  EXPECT_FALSE(unknown.IsFormatCodeEE());
  EXPECT_FALSE(unknown.IsFormatCodeE7E8EJ());
  std::vector<Category> categories;
  EXPECT_EQ(unknown.GetCategories(categories).GetCode(), kReturnCode_OK);
  EXPECT_TRUE(categories.empty());
  std::vector<std::string> titles;
  unknown.GetTitles(titles);
  std::vector<UniqueObject> contributors;
  unknown.GetContributorRecords(contributors);
  std::vector<Annotation> annotations;
  // Annotations and bookmarks report an unknown book as not found, while categories and archiving
  // answer OK and do nothing.
  EXPECT_EQ(unknown.GetAnnotations(annotations).GetCode(), kReturnCode_NotFoundException);
  std::vector<Bookmark> bookmarks;
  EXPECT_EQ(unknown.GetBookmarks(bookmarks).GetCode(), kReturnCode_NotFoundException);
  EXPECT_EQ(unknown.Archive().GetCode(), kReturnCode_OK);
  // Not even later: a commit of the caches writes nothing either.
  CommitAll();
  EXPECT_EQ(Snapshot(), before);
  EXPECT_EQ(unknown.GetCachedUids(), Product::ProductUids{});
  EXPECT_TRUE(categories_.empty());
}

TEST_F(ProductTest, UidsAreFoundCachedAndForgotten) {
  Store(*Book("1"));
  Product book("9781");
  EXPECT_EQ(book.GetItemUid(), "i1");
  EXPECT_EQ(book.GetItemStateUid(), "s1");
  EXPECT_EQ(book.libraryProduct().GetUid(), "p1");
  // The first three slots are item, state and product record. The others stay empty because
  // nothing has asked for those objects yet.
  EXPECT_EQ(book.GetCachedUids(), (Product::ProductUids{"i1", "s1", "p1", "", "", ""}));

  // A cached uid is used without asking the store.
  Product::CacheItemUid("9781", "elsewhere");
  // The false uid comes back unchecked, which proves that the store was not asked. It also shows
  // why a stale entry must be forgotten: after ForgetCachedUids the same call finds i1 again.
  EXPECT_EQ(book.item().GetUid(), "elsewhere");
  Product::ForgetCachedUids("9781");
  EXPECT_EQ(book.GetCachedUids(), Product::ProductUids{});
  EXPECT_EQ(book.item().GetUid(), "i1");

  // Deleted objects are not found.
  Product::ForgetCachedUids("9781");
  {
    // The cache was emptied just before, since a cached i1 would be returned even after the row is
    // marked. The block releases the lock before the lookup.
    TMInternal::LibrarianLock lock(TMInternal::LibrarianLock::Mode::Locked);
    ASSERT_EQ(lock->markDeleted("LibraryItemV2", "i1", true).GetCode(), kReturnCode_OK);
  }
  EXPECT_EQ(book.GetItemUid(), "");

  Product::CacheReadPositionUid("", "x");
  Product::ForgetCachedUids("");
  EXPECT_EQ(Product::GetCachedUids("")[Product::kReadPosition], "");
}

TEST_F(ProductTest, PropertiesComeFromTheirOwningObject) {
  Store(*Book("1"));
  Product book("9781");
  // Each name is routed to one table, and a name that no table claims falls to the item.
  // PropertyOwner answers 0 for such a name.
  const std::vector<std::pair<std::string, std::string>> owners = {
      {"formatCode", "LibraryProductV2"},   {"publisher", "LibraryProductV2"},
      {"lendStatus", "LibraryItemStateV2"}, {"tm_archivingState", "LibraryItemStateV2"},
      {"deliveryId", "LibraryItemV2"},      {"tm_sideloaded", "LibraryItemV2"},
      {"noSuchName", "LibraryItemV2"}};
  for (const auto& [name, table] : owners) {
    EXPECT_EQ(book.GetProperty(name).tableName(), table) << name;
  }
  EXPECT_EQ(book.GetProperty("formatCode").getString(), "E9");
  EXPECT_EQ(book.GetProperty("lendStatus").getString(), "2");
  EXPECT_EQ(book.GetProperty("deliveryId").getString(), "71");
  EXPECT_TRUE(book.IsFormatCodeE9());
  EXPECT_EQ(Product::PropertyOwner("noSuchName"), 0);

  // ean is in the state ("9781") and in the product record ("P9781"): the state wins.
  std::map<std::string, std::string> all = book.GetAllProperties();
  EXPECT_EQ(all["ean"], "9781");
  EXPECT_EQ(all["publisher"], "Ink");
  EXPECT_EQ(all["deliveryId"], "71");
  EXPECT_EQ(all["status"], "1");
}

// Unlike an unknown EAN, an item that is in the store gets a product record on first access.
// HasLibraryProduct only looks and makes nothing, so it is false before the access and true after
// it.
TEST_F(ProductTest, AKnownItemWithoutRecordGetsOneMadeOnce) {
  Store(*Node("LibraryItemV2", {{"tm_uid", "i2"}, {"tm_ean", "9782"}}));
  Product book("9782");
  EXPECT_FALSE(book.HasLibraryProduct());
  LibraryProduct record = book.libraryProduct();
  EXPECT_TRUE(book.HasLibraryProduct());
  EXPECT_EQ(book.libraryProduct().GetUid(), record.GetUid());
  // Rows returns the columns of all rows in one flat list, so two strings mean exactly one link. A
  // second record made by the repeated call would add two more.
  EXPECT_EQ(Rows("SELECT c_id, p_fieldname FROM tm_internal_link_table WHERE p_id='i2'"),
            (std::vector<std::string>{record.GetUid(), "item"}));
}

// Opposite requests cancel out: from 0, archiving gives 1 and unarchiving then leads back to 0;
// from 0, unarchiving gives 3 and archiving then leads back to 0. State 5 does not change in
// either direction, and 2 and 4 change in only one.
TEST(ArchivingTest, TransitionTable) {
  struct Case {
    uint32_t from, archived, unarchived;
  };
  const std::vector<Case> cases = {{0, 1, 3}, {1, 1, 0}, {2, 2, 3},
                                   {3, 0, 3}, {4, 1, 4}, {5, 5, 5}};
  for (const Case& c : cases) {
    EXPECT_EQ(NextArchivingState(c.from, true), c.archived) << c.from;
    EXPECT_EQ(NextArchivingState(c.from, false), c.unarchived) << c.from;
  }
}

TEST_F(ProductTest, ArchivingSetsStatusAndStateAndAsksForALibrarySync) {
  Store(*Book("1"));
  Store(*Book("2", true));
  Product book("9781");
  // Starting from 3, archiving gives 0 by the transition table, while the status column becomes 3.
  // The two columns are separate values that happen to share a number.
  book.itemState().GetField("tm_archivingState").setInt(3);
  ASSERT_EQ(book.Archive().GetCode(), kReturnCode_OK);
  CommitAll();
  EXPECT_EQ(Rows("SELECT status, tm_archivingState FROM LibraryItemStateV2 WHERE tm_uid='s1'"),
            (std::vector<std::string>{"3", "0"}));
  EXPECT_EQ(categories_, (std::vector<uint32_t>{DS_LIBRARYOBJECT}));
  // Two steps from 0: archiving gives 1 and unarchiving gives 0 again, so just the status differs
  // from the previous check.
  ASSERT_EQ(book.Archive().GetCode(), kReturnCode_OK);
  ASSERT_EQ(book.UnArchive().GetCode(), kReturnCode_OK);
  CommitAll();
  EXPECT_EQ(Rows("SELECT status, tm_archivingState FROM LibraryItemStateV2 WHERE tm_uid='s1'"),
            (std::vector<std::string>{"1", "0"}));

  // Emptied so that requests from the first book are not counted. The side-loaded book changes its
  // row in the same way but asks for no sync.
  categories_.clear();
  Product sideloaded("9782");
  ASSERT_EQ(sideloaded.UnArchive().GetCode(), kReturnCode_OK);
  CommitAll();
  EXPECT_EQ(Rows("SELECT status, tm_archivingState FROM LibraryItemStateV2 WHERE tm_uid='s2'"),
            (std::vector<std::string>{"1", "3"}));
  EXPECT_TRUE(categories_.empty());
}

// The state's EAN, S3, differs on purpose from the item's 9783, and a position exists under each.
// The one found through the state must win.
TEST_F(ProductTest, ReadingPositionPrefersTheStateEanThenMakesOne) {
  auto item = Node("LibraryItemV2", {{"tm_uid", "i3"}, {"tm_ean", "9783"}, {"tm_sideloaded", "1"}});
  item->AddChild("itemState",
                 Node("LibraryItemStateV2", {{"tm_uid", "s3"}, {"tm_ean", "9783"}, {"ean", "S3"}}));
  Store(*item);
  Store(*Node("ReadPositionV1", {{"tm_uid", "byEan"}, {"ean", "9783"}}));
  Store(*Node("ReadPositionV1", {{"tm_uid", "byState"}, {"ean", "S3"}}));
  EXPECT_EQ(Product("9783").readingPosition().GetUid(), "byState");

  Store(*Node("LibraryItemV2", {{"tm_uid", "i4"}, {"tm_ean", "9784"}, {"tm_sideloaded", "1"}}));
  Product book("9784");
  ReadPosition made = book.readingPosition();
  EXPECT_EQ(book.readingPosition().GetUid(), made.GetUid());
  // Before this line the made position could come from the cache. Afterwards it has to be found in
  // the store by its EAN, so the same uid proves that it was written.
  Product::ForgetCachedUids("9784");
  EXPECT_EQ(book.readingPosition().GetUid(), made.GetUid());
  auto row = Rows(
      "SELECT ean, lastUpdated, tm_sideloaded, tm_id_field > 0 FROM ReadPositionV1 WHERE tm_uid='" +
      made.GetUid() + "'");
  // The new row takes the product's EAN, the fixture's clock in milliseconds and the item's
  // side-loaded flag.
  EXPECT_EQ(row, (std::vector<std::string>{"9784", "1750000000000", "1", "1"}));
}

// Finding and making a position must be one step per EAN. If two threads could both find nothing,
// each would make a row and the counts below would exceed 1.
TEST_F(ProductTest, OneReadingPositionPerEanUnderSeveralThreads) {
  Store(*Book("5"));
  Store(*Book("6"));
  constexpr int kThreads = 6;
  // Sized before the threads start, so each one writes its own element and the vector never
  // reallocates.
  std::vector<std::string> uids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // With six threads, t = 1, 3, 5 ask for 9785 and t = 0, 2, 4 for 9786, so each EAN has three
    // rivals. The index is captured by value because the loop goes on changing it.
    threads.emplace_back(
        [&, t] { uids[t] = Product(t % 2 ? "9785" : "9786").readingPosition().GetUid(); });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(std::set<std::string>(uids.begin(), uids.end()).size(), 2u);
  EXPECT_EQ(Rows("SELECT ean, count(*) FROM ReadPositionV1 GROUP BY ean ORDER BY ean"),
            (std::vector<std::string>{"9785", "1", "9786", "1"}));
}

TEST_F(ProductTest, ImagesAreCachedInTheirOwnSlots) {
  auto book = Book("1");
  auto record = Node("ImagePairV1", {{"tm_uid", "pair"}});
  record->AddChild("smallImage", Node("ImageV1", {{"tm_uid", "small"}}));
  record->AddChild("largeImage", Node("ImageV1", {{"tm_uid", "large"}}));
  // This node repeats uid p1 and is stored after the book, so the images hang below the record the
  // book already has.
  auto product = Node("LibraryProductV2", {{"tm_uid", "p1"}});
  product->AddChild("image", std::move(record));
  Store(*book);
  Store(*product);
  Product p("9781");
  EXPECT_TRUE(p.HasLargeImage());
  EXPECT_EQ(p.GetCachedUids()[Product::kLargeImage], "large");
  // Asking for the large image must not fill the small slot. A mixed-up slot would make smallImage
  // return "large" from the cache.
  EXPECT_EQ(p.GetCachedUids()[Product::kSmallImage], "");
  EXPECT_EQ(p.largeImage().GetUid(), "large");
  EXPECT_EQ(p.smallImage().GetUid(), "small");
  EXPECT_EQ(p.smallImage().GetClassName(), "ImageV1");
}

// Categories and reviews as the messages write them: below the book's own record, and below the
// store's record of it (its product details), which the book reaches by its EAN.
TEST_F(ProductTest, CategoriesAndReviewsBelowTheRecordAndTheProductDetails) {
  auto item = Node("LibraryItemV2", {{"tm_uid", "i1"}, {"tm_ean", "9781"}});
  Store(*item);
  // The record has the same uid as the item, i1, and the categories sit one level deeper, below
  // extrasInfo.
  auto record = Node("LibraryProductV2", {{"tm_uid", "i1"}});
  auto extras = Node("ExtrasInfoV1", {{"tm_uid", "x1"}});
  extras->AddChild("categories", Node("CategoryV1", {{"tm_uid", "c1"}, {"name", "Manuals"}}));
  record->AddChild("extrasInfo", std::move(extras));
  Store(*record);
  auto details = Node("ProductV2", {{"tm_uid", "p1"}, {"ean", "9781"}});
  details->AddChild("categories", Node("CategoryV1", {{"tm_uid", "c2"}, {"name", "Reference"}}));
  details->AddChild("reviews",
                    Node("EditorialReviewV1", {{"tm_uid", "r1"}, {"content", "Clear."}}));
  Store(*details);
  // A second product with another EAN guards the match by EAN: its category must not appear in the
  // result.
  auto other = Node("ProductV2", {{"tm_uid", "p2"}, {"ean", "9782"}});
  other->AddChild("categories", Node("CategoryV1", {{"tm_uid", "c3"}, {"name", "Elsewhere"}}));
  Store(*other);

  std::vector<Category> categories;
  ASSERT_EQ(Product("9781").GetCategories(categories).GetCode(), kReturnCode_OK);
  std::vector<std::string> names;
  for (const Category& c : categories) names.push_back(c.GetField("name").getString());
  // The order is part of the check: categories of the book's own record come before those of the
  // product details.
  EXPECT_EQ(names, (std::vector<std::string>{"Manuals", "Reference"}));
  std::vector<EditorialReview> reviews;
  Product("9781").GetEditorialReviews(reviews);
  ASSERT_EQ(reviews.size(), 1u);
  EXPECT_EQ(reviews[0].GetField("content").getString(), "Clear.");
}

// The five product-record functions on a bought book, a side-loaded one and a book that is not in
// the library: titles and contributors go to the book's own product record, and removal deletes
// side-loaded rows but only marks a bought book's (the next sync reports them).
TEST_F(ProductTest, ProductRecordFunctionsReadAddAndRemoveThroughTheLibraryProduct) {
  struct Case {
    const char* label;
    const char* n;  // the stored Book(n)
    bool sideloaded;
    const char* contributorRows;  // ContributorV1 rows of the book after removal
  };
  const Case cases[] = {
      {"bought", "1", false, "2"},
      {"side-loaded", "2", true, "0"},
  };
  // Both cases share one store. Their uids differ through n, so p1 and p2 never touch each other's
  // rows.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Store(*Book(c.n, c.sideloaded));
    const std::string record = std::string("p") + c.n;
    // The flag is set on the product record itself; removal below depends on it to delete rows
    // instead of marking them.
    if (c.sideloaded) LibraryProduct(record).GetField("tm_sideloaded").setBool(true);
    const Product book(std::string("978") + c.n);

    // Given a list of strings, this call writes the titles; GetProductTitleRecords is the one that
    // reads them back.
    ASSERT_EQ(GetProductTitles(book, std::vector<std::string>{"Persuasion", "A Novel"}).GetCode(),
              kReturnCode_OK);
    std::vector<std::string> titles;
    ASSERT_EQ(GetProductTitleRecords(book, titles).GetCode(), kReturnCode_OK);
    // Compared without regard to order, but a multiset still shows a title that was stored twice.
    EXPECT_EQ(std::multiset<std::string>(titles.begin(), titles.end()),
              (std::multiset<std::string>{"Persuasion", "A Novel"}));
    EXPECT_EQ(Value("SELECT count(*) FROM tm_internal_link_table WHERE p_id='" + record +
                    "' AND p_fieldname='titles'"),
              "2");

    // The uids are built from the record's, for example p1-a and p1-e, so the later counts can
    // pick out just this book's contributors.
    UniqueObject author = ContributorV1Ref(record + "-a");
    author.GetField("firstName").setString("Jane");
    author.GetField("lastName").setString("Austen");
    author.GetField("role").setString("Author");
    UniqueObject editor = ContributorV1Ref(record + "-e");
    editor.GetField("lastName").setString("Tanner");
    editor.GetField("role").setString("Editor");
    ASSERT_EQ(GetProductContributors(book, std::vector<UniqueObject>{author, editor}).GetCode(),
              kReturnCode_OK);
    std::vector<UniqueObject> contributors;
    ASSERT_EQ(GetProductContributorRecords(book, contributors).GetCode(), kReturnCode_OK);
    std::set<std::string> names;
    for (const UniqueObject& found : contributors) names.insert(GetContributorDisplayName(found));
    // The editor has no first name, and the display name is then the last name alone, without a
    // leading space.
    EXPECT_EQ(names, (std::set<std::string>{"Jane Austen", "Tanner"}));

    // This is the removing call. It leaves the two bought rows in the table and deletes the two
    // side-loaded ones.
    ASSERT_EQ(GetProductSideloadedContributors(book, contributors).GetCode(), kReturnCode_OK);
    const std::string mine = "tm_uid IN ('" + record + "-a','" + record + "-e')";
    EXPECT_EQ(Value("SELECT count(*) FROM ContributorV1 WHERE " + mine), c.contributorRows);
    if (!c.sideloaded) {
      // A minimum of 1 over both rows means that neither was left unmarked.
      EXPECT_EQ(Value("SELECT min(tm_deleted) FROM ContributorV1 WHERE " + mine), "1");
    }
    // Emptied first, so the list can be empty afterwards only if the read adds nothing. Marked
    // rows must not be returned even though they still exist.
    contributors.clear();
    ASSERT_EQ(GetProductContributorRecords(book, contributors).GetCode(), kReturnCode_OK);
    EXPECT_TRUE(contributors.empty());
  }

  // Reading a book that is not in the library answers 1000 with nothing and writes nothing.
  auto before = Snapshot();
  const Product unknown("4000000000001");
  std::vector<std::string> titles;
  std::vector<UniqueObject> contributors;
  EXPECT_EQ(GetProductTitleRecords(unknown, titles).GetCode(), kReturnCode_OK);
  EXPECT_EQ(GetProductContributorRecords(unknown, contributors).GetCode(), kReturnCode_OK);
  EXPECT_TRUE(titles.empty());
  EXPECT_TRUE(contributors.empty());
  // A row held back in a cache would be written here, so the snapshot is compared after the
  // commit.
  CommitAll();
  EXPECT_EQ(Snapshot(), before);
}

}  // namespace
