/*
 * Exercises the product records against a real SQLite file: conversion to and from column maps,
 * saving and reading back, removal, the library queries and the lending rules. The fixture opens a
 * fresh database in a temporary directory for each test and afterwards checks that no product
 * object is left alive. Some tests save through the classes and then look at the tables with plain
 * SQL; others insert rows as an older installation would have left them and read them through the
 * queries. The lending test at the end needs no database and works on objects in memory.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "LegacyFixtures.h"
#include "legacyclient/services/ClientApi.h"
#include "legacyclient/store/Product.h"
#include "legacyclient/store/ProductQueries.h"
#include "testsupport/TempDir.h"

using namespace TMClient_1_0;
using namespace legacy_fixtures;
using lumo::test::TempDir;

namespace {

class ProductTest : public ::testing::Test {
 protected:
  // The database is a single shared instance, so each test has to open its own file here and close
  // it in TearDown before the next one starts.
  void SetUp() override {
    path = dir.File("ClientAPI.db");
    ASSERT_EQ(SqliteDatabase::getInstance().openDatabaseFile(path), 1000);
  }
  // Runs after the test body has returned, when its local products are already destroyed. A count
  // above zero means that something still holds a product.
  void TearDown() override {
    SqliteDatabase::getInstance().close();
    EXPECT_EQ(LiveProductCount().load(), 0);
  }
  // Sorts the EANs, so the comparisons check which products were found and not the order in which
  // the query returned them.
  static std::vector<std::string> Eans(const ProductList& list) {
    std::vector<std::string> eans;
    for (const auto& p : list) eans.push_back(p->getEan());
    std::sort(eans.begin(), eans.end());
    return eans;
  }

  TempDir dir;
  std::string path;
};

}  // namespace

TEST_F(ProductTest, ColumnMapOfABook) {
  ContributorList people;
  people.push_back(std::make_unique<Contributor>("Ann", "Lee", "author"));
  people.push_back(std::make_unique<Contributor>("Bo", "Wu", "editor"));
  BookProduct book("9780000000001", {"A", "B"}, std::move(people), "Pub", "Syn", nullptr, nullptr,
                   nullptr);
  ColumnMap map;
  book.toMap(map);
  // Only the first of the two contributors goes into the sort column.
  EXPECT_EQ(map["contributor_sort"], "Ann Lee");
  EXPECT_EQ(map["titles"], "[\"A\",\"B\"]");
  // A missing image still writes its column, as an empty text, while a missing locker item leaves
  // its column out altogether.
  EXPECT_EQ(map["thumb_image"], "");
  EXPECT_EQ(map["type"], "1");
  // Tested with count, because reading with the index operator would insert the key and hide the
  // difference between absent and empty.
  EXPECT_EQ(map.count("locker_item_ean"), 0u);

  // An empty product has no contributor column, but its titles column is present and holds an
  // empty list.
  BookProduct bare;
  ColumnMap bareMap;
  bare.toMap(bareMap);
  EXPECT_EQ(bareMap.count("contributor_sort"), 0u);
  EXPECT_EQ(bareMap["titles"], "[]");

  // Type 4 is accepted for creation yet written back as type 2. The accepted range ends there: 0
  // and 5 give no product.
  auto web = CreateProductOfType(4);
  ASSERT_TRUE(web);
  ColumnMap webMap;
  web->toMap(webMap);
  EXPECT_EQ(webMap["type"], "2");
  EXPECT_EQ(webMap["is_web_pub"], "0");
  EXPECT_FALSE(CreateProductOfType(0));
  EXPECT_FALSE(CreateProductOfType(5));
}

TEST_F(ProductTest, ServerFieldMap) {
  // The flags are not read alike: a lower-case "y" does not make a product loanable, while "Y"
  // makes it free and "yes" makes it a web publication.
  const ColumnMap fields{{"ean", "e"},
                         {"is_loanable", "y"},
                         {"is_free_product", "Y"},
                         {"is_web_pub", "yes"},
                         {"file_size", "123"},
                         {"published_date", "3/5/2012"},
                         {"expected_shipdate", "2012-03-05"},
                         {"device_limit", "4"},
                         {"subscription", "1"}};
  BookProduct book(fields);
  EXPECT_FALSE(book.isLoanable());
  EXPECT_TRUE(book.isFreeProduct());
  EXPECT_TRUE(book.isWebPub());
  EXPECT_EQ(book.getFileSize(), 123);
  // The expected date counts years from 1900 and months from 0, so 112 and 2 stand for March 2012.
  // "3/5/2012" is thus read month first, at local midnight.
  std::tm march5{};
  march5.tm_year = 112;
  march5.tm_mon = 2;
  march5.tm_mday = 5;
  march5.tm_isdst = 0;
  EXPECT_EQ(book.getPublished(), static_cast<int64_t>(std::mktime(&march5)));
  // The date with dashes is not in the form the reader takes and gives 0 instead of a wrong date.
  EXPECT_EQ(book.getExpectedShipDate(), 0);
  EXPECT_EQ(book.getDeviceLimit(), 4);

  // A product that already has a local file and a size keeps its 99; the 123 from the server map
  // must not replace it. The book above had neither and took the 123.
  BookProduct local;
  local.setLocalFilename("/books/a.epub");
  local.setFileSize(99);
  local.fromMap(fields);
  EXPECT_EQ(local.getFileSize(), 99);
  MagazineProduct magazine(fields);
  EXPECT_TRUE(magazine.isSubscription());

  // With an empty alternative text two images compare as different even when all their values
  // agree. The same values with the text "alt" compare as equal.
  Image a("u", "", 1, 2), b("u", "", 1, 2), c("u", "alt", 1, 2), d("u", "alt", 1, 2);
  EXPECT_FALSE(a == b);
  EXPECT_TRUE(c == d);
}

TEST_F(ProductTest, SavedProductsReadBackWithTitlesImagesAndContributors) {
  ContributorList people;
  people.push_back(std::make_unique<Contributor>("Ann", "Q", "Lee", "author"));
  // The first title contains the sequence quote, comma, quote, which looks like the border between
  // two list entries. It has to come back as one title, and likewise the comma in the image
  // address and the quotes in its text.
  auto book = std::make_unique<BookProduct>(
      "9780000000001", std::vector<std::string>{"Odd \",\" title", "Second"}, std::move(people),
      "Pub", "Syn", std::make_unique<Image>("http://x/a,b.jpg", "a \"cover\"", 10, 20), nullptr,
      nullptr);
  auto locker = std::make_unique<LockerItem>();
  locker->setEan("9780000000001");
  locker->setDeliveryId("77");
  // Larger than 2147483647, so the value would be damaged if it passed through a signed 32-bit
  // number on its way to the table or back.
  locker->setDateAdded(4102444800);
  book->setLockerItem(std::move(locker));
  book->setFreeProduct(true);
  ASSERT_EQ(book->save(), 1000);
  // The state is saved on its own and tied to the book by the EAN alone; the lookup below must
  // attach it to the product it returns.
  ProductState state;
  state.setProductEan("9780000000001");
  state.setReadingPositionTimestamp(4102444900);
  ASSERT_EQ(state.save(), 1000);
  // The same contributor on a second product is one row.
  ContributorList again;
  again.push_back(std::make_unique<Contributor>("Ann", "Q", "Lee", "author"));
  BookProduct other("9780000000002", {"Other"}, std::move(again), "", "", nullptr, nullptr,
                    nullptr);
  ASSERT_EQ(other.save(), 1000);
  EXPECT_EQ(Query(path, "SELECT count(*) FROM tm_client_contributor"), "1");
  EXPECT_EQ(Contributor::countLibraryContributors(0), 1);

  // Reads the product back from the tables into a new object, so what follows checks the stored
  // form and not the values still held by book.
  auto found = Product::findByLockerEan("9780000000001");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->titles(), (std::vector<std::string>{"Odd \",\" title", "Second"}));
  ASSERT_TRUE(found->getThumbImage());
  EXPECT_EQ(found->getThumbImage()->url(), "http://x/a,b.jpg");
  EXPECT_EQ(found->getThumbImage()->altText(), "a \"cover\"");
  EXPECT_EQ(found->getThumbImage()->getHeight(), 20);
  ASSERT_EQ(found->contributors().size(), 1u);
  // The display name runs first, middle, last; the sort name puts the last name in front, followed
  // by a comma.
  EXPECT_EQ(found->contributors()[0]->displayName(), "Ann Q Lee");
  EXPECT_EQ(found->contributors()[0]->sortName(), "Lee, Ann Q");
  EXPECT_TRUE(found->isFreeProduct());
  EXPECT_EQ(found->getLockerItem()->dateAdded(), 4102444800);
  ASSERT_TRUE(found->getProductState());
  EXPECT_EQ(found->getProductState()->getReadingPositionTimestamp(), 4102444900);
  // The delivery id was set as the text "77" and is searched as a number. An EAN passed as a
  // number must not match it.
  auto byDelivery = Product::findByDeliveryId(77);
  ASSERT_TRUE(byDelivery);
  EXPECT_EQ(byDelivery->getEan(), "9780000000001");
  EXPECT_FALSE(Product::findByDeliveryId(9780000000001));

  // Older rows keep reading as they did.
  Exec(path,
       "UPDATE tm_client_products SET titles = '[\"Plain\",\"Two\"]' WHERE ean = '9780000000002'");
  // The row id was filled in by save(). The plain list form without escapes, as written by the
  // update above, must still be split into its two titles.
  auto older = Product::findByRowId(other.getId());
  ASSERT_TRUE(older);
  EXPECT_EQ(older->titles(), (std::vector<std::string>{"Plain", "Two"}));

  // Removing the book also removes its link to the contributor. The one link left belongs to the
  // second product.
  EXPECT_EQ(book->remove(), 1000);
  EXPECT_EQ(Query(path, "SELECT count(*) FROM tm_client_product_contributor"), "1");
}

TEST_F(ProductTest, RemoveSideloadedOnlyForSideloadedProducts) {
  // A product that was not side-loaded is refused with 1007, and the query at the end of the test
  // confirms that its row stays.
  BookProduct cloud("cloud", {}, {}, "", "", nullptr, nullptr, nullptr);
  ASSERT_EQ(cloud.save(), 1000);
  EXPECT_EQ(cloud.removeSideloaded(), 1007);
  // The apostrophe would end a text literal early if the EAN were put into a statement unescaped,
  // so the removal has to quote or bind it.
  BookProduct side("it's", {}, {}, "", "", nullptr, nullptr, nullptr);
  side.setSideloaded(true);
  ASSERT_EQ(side.save(), 1000);
  Exec(path, "INSERT INTO tm_client_product_states (product_ean) VALUES ('it''s')");
  EXPECT_EQ(side.removeSideloaded(), 1000);
  EXPECT_EQ(Query(path, "SELECT group_concat(ean) FROM tm_client_products"), "cloud");
  // The state row has no locker item to lead to it; it is found by the product's EAN and goes
  // together with the product.
  EXPECT_EQ(Query(path, "SELECT count(*) FROM tm_client_product_states"), "0");
}

namespace {

// An older installation's library: a purchased book, a lent-out offer, a magazine subscription
// with an issue, an issue without its subscription, and side-loaded books as older releases
// stored them: without a locker item, with or without a state row.
const char kLibrary[] = R"SQL(
  INSERT INTO tm_client_products (id, type, ean, titles, locker_item_ean, sideloaded, created, subscription,
      subscription_ean) VALUES
    (1, '1', 'book', '["Book"]', 'book', 0, 10, 0, NULL),
    (2, '1', 'offer', '["Offer"]', 'offer', 0, 11, 0, NULL),
    (3, '2', 'mag-sub', '["Mag"]', 'mag-sub', 0, 12, 1, NULL),
    (4, '2', 'mag-1', '["Mag 1"]', 'mag-1', 0, 13, 0, 'mag-sub'),
    (5, '3', 'news-1', '["News 1"]', 'news-1', 0, 14, 0, 'news-sub'),
    (6, '1', 'side-state', '["Side A"]', NULL, 1, 15, NULL, NULL),
    (7, '1', 'side-bare', '["Side B"]', '', 1, 16, NULL, NULL),
    (8, '4', 'web', '["Web"]', 'web', 0, 17, 0, NULL);
  INSERT INTO tm_client_product_states (id, product_ean, lending_state, locker_status, reading_position_timestamp,
      modified) VALUES
    (1, 'book', '1', '1', 100, 1),
    (2, 'offer', '3', '1', 0, 2),
    (3, 'mag-sub', '1', '1', 0, 3),
    (4, 'mag-1', '1', '1', 300, 4),
    (5, 'news-1', '1', '1', 0, 5),
    (6, 'side-state', NULL, NULL, 200, 6),
    (8, 'web', '1', '1', 0, 8);
)SQL";

}  // namespace

TEST_F(ProductTest, SideloadedBooksOfOlderInstallationsAreFound) {
  Exec(path, kLibrary);
  // The join of the older query needs a state row under the locker EAN and drops NULL lending
  // states: both side-loaded books would be left behind by a migration that read through it.
  EXPECT_EQ(
      Query(
          path,
          "SELECT group_concat(p.ean) FROM tm_client_products p, tm_client_product_states ps WHERE "
          "p.sideloaded = 1 AND (ps.lending_state != 3 AND ps.lending_state != 6 ) AND p.locker_item_ean = "
          "ps.product_ean"),
      "");

  // Seven of the eight rows are returned. The offer is left out because of its lending state 3,
  // while a side-loaded book with a NULL lending state, or with no state row, is kept.
  EXPECT_EQ(Eans(Product::findAllLibraryProducts()),
            (std::vector<std::string>{"book", "mag-1", "mag-sub", "news-1", "side-bare",
                                      "side-state", "web"}));
  // The second argument picks the kind: 5 takes them all here, 1 books, 2 magazines. The fourth
  // picks the source: 1 only side-loaded, 0 only the others, 2 both. So (5, 1) gives the two
  // side-loaded books and (1, 0) just the purchased one.
  EXPECT_EQ(Eans(Product::findFiltered(0, 5, 1, 1, 2, false)),
            (std::vector<std::string>{"side-bare", "side-state"}));
  EXPECT_EQ(Eans(Product::findFiltered(0, 1, 1, 0, 2, false)), (std::vector<std::string>{"book"}));
  auto sideState = Product::findByRowId(6);
  ASSERT_TRUE(sideState);
  ASSERT_TRUE(sideState->getProductState());
  EXPECT_EQ(sideState->getProductState()->getReadingPositionTimestamp(), 200);
  // This row has no locker EAN, so the product's own EAN is used in its place.
  EXPECT_EQ(GetLockerEan(sideState.get()), "side-state");

  EXPECT_EQ(Eans(Product::findLendOffers()), (std::vector<std::string>{"offer"}));
  // The row with the largest reading position time wins: 300 for mag-1 against 200 and 100 for the
  // two books with a position.
  auto last = Product::findLastRead();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->getEan(), "mag-1");

  // The row is stored with type 4 and no web flag. Reading it turns it into type 2 with the flag
  // set.
  auto web = Product::findByLockerEan("web");
  ASSERT_TRUE(web);
  EXPECT_EQ(web->getType(), 2);
  EXPECT_TRUE(web->isWebPub());
}

TEST_F(ProductTest, SubscriptionModesAndResultForms) {
  // Mode 0 in the fifth argument drops mag-sub, whose subscription flag is 1. The NULL flags of
  // the side-loaded rows must count as no subscription.
  Exec(path, kLibrary);
  // Not subscriptions: books, issues and side-loaded books.
  EXPECT_EQ(
      Eans(Product::findFiltered(0, 5, 1, 2, 0, false)),
      (std::vector<std::string>{"book", "mag-1", "news-1", "side-bare", "side-state", "web"}));
  // Mode 1 hides an issue whose subscription is stored, keeps one whose subscription is missing.
  EXPECT_EQ(
      Eans(Product::findFiltered(0, 5, 1, 2, 1, false)),
      (std::vector<std::string>{"book", "mag-sub", "news-1", "side-bare", "side-state", "web"}));
  // Grouped magazines: the subscriptions that have issues.
  EXPECT_EQ(Eans(Product::findFiltered(0, 2, 1, 2, 1, false)),
            (std::vector<std::string>{"mag-sub"}));

  // The count is added to what the variable already holds, so a caller that wants a plain total
  // has to start from zero.
  int64_t count = 5;
  std::ostringstream where;
  BuildLibraryFilterClause(where, 0, 1, 2, 2);
  Product::findWhere("", where.str(), 1, &count);
  EXPECT_EQ(count, 8);  // three books added to five
  std::vector<std::string> eans;
  // Form 4 fills the list of EANs instead of being used for its products. The list is compared
  // unsorted, so the order is part of the check.
  Product::findWhere("", where.str(), 4, nullptr, &eans);
  EXPECT_EQ(eans, (std::vector<std::string>{"book", "side-state", "side-bare"}));
  // The second entry matches no product. It is there for its apostrophe, which must not break the
  // clause built from the list; excluding "book" leaves the two side-loaded ones.
  const std::vector<std::string> excluded{"book", "it's"};
  std::ostringstream without;
  BuildLibraryFilterClause(without, 0, 1, 2, 2, &excluded, false);
  EXPECT_EQ(Eans(Product::findWhere("", without.str(), 1)),
            (std::vector<std::string>{"side-bare", "side-state"}));
  // The filter matches three books: a limit of 1 cuts them to one, and a limit of -1 means no
  // limit.
  EXPECT_EQ(Product::findWhereLimited("", where.str(), 17, 1).size(), 1u);
  EXPECT_EQ(Product::findWhereLimited("", where.str(), 17, -1).size(), 3u);
}

TEST(ProductLending, WhoMayLendFollowsTheLockerItemAndTheState) {
  struct Case {
    const char* purchaseStatus;
    int lockerStatus;
    bool lendable;
    int lendingState;
    const char* lendee;
    bool productCanLend, stateCanLend, noActiveLend;
  };
  // State and product are judged apart. A locker status of 2 or a purchase status of "0" blocks
  // only the product, and so do lending states 8 and 12. State 9 lends only when a lendee is
  // named. States 2, 3, 5 and 6 count as an active lend; state 7 does not, but still cannot be
  // lent.
  const Case cases[] = {
      {"1", 1, true, 1, "", true, true, true},      {"1", 1, true, 9, "", false, true, true},
      {"1", 1, true, 9, "you@y", true, true, true}, {"1", 2, true, 1, "", false, true, true},
      {"0", 1, true, 1, "", false, true, true},     {"1", 1, false, 1, "", false, false, true},
      {"1", 1, true, 2, "", false, false, false},   {"1", 1, true, 3, "", false, false, false},
      {"1", 1, true, 5, "", false, false, false},   {"1", 1, true, 6, "", false, false, false},
      {"1", 1, true, 7, "", false, false, true},    {"1", 1, true, 8, "", false, true, true},
      {"1", 1, true, 12, "", false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.purchaseStatus) + " " + std::to_string(c.lockerStatus) + " " +
                 std::to_string(c.lendable) + " " + std::to_string(c.lendingState) + " " +
                 c.lendee);
    auto state = std::make_unique<ProductState>();
    state->setLockerStatus(c.lockerStatus);
    state->setLendable(c.lendable);
    state->setLendingState(c.lendingState);
    state->setLendee(c.lendee);
    // The state is checked on its own before it is moved into the book, since the local pointer is
    // empty after that.
    EXPECT_EQ(state->canLend(), c.stateCanLend);
    EXPECT_EQ(state->hasNoActiveLend(), c.noActiveLend);
    BookProduct book;
    auto locker = std::make_unique<LockerItem>();
    locker->setPurchaseStatus(c.purchaseStatus);
    book.setLockerItem(std::move(locker));
    // A purchased locker item alone is not enough, because the state is needed too.
    EXPECT_FALSE(book.canLend());  // no state yet
    book.setProductState(std::move(state));
    EXPECT_EQ(book.canLend(), c.productCanLend);
    EXPECT_EQ(book.hasLendee(), c.lendee[0] != '\0');
  }
  // The reverse case: a state without a locker item cannot be lent either, and asking must not
  // fail on the missing item.
  BookProduct stateOnly;
  stateOnly.setProductState(std::make_unique<ProductState>());
  EXPECT_FALSE(stateOnly.canLend());
}
