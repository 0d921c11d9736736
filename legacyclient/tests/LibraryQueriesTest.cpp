/*
 * Checks the library's list, search and count calls against four fixed products, where each
 * expected answer can be worked out by hand from the inserted rows. The fixture opens a new
 * database, fills it with plain SQL and, after each test, requires that no product object is still
 * alive. Results are mostly compared as ordered EANs, so both the filter and the sort order are
 * tested. The counters are held to the same data as the lists.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "LegacyFixtures.h"
#include "legacyclient/services/ClientApi.h"
#include "legacyclient/services/LibraryQueries.h"
#include "testsupport/TempDir.h"

using namespace TMClient_1_0;
using namespace legacy_fixtures;
using lumo::test::TempDir;

namespace {

// Two books and two magazines. The issue mag-1 points to mag-sub through subscription_ean, and
// side is the one side-loaded product, with neither a locker EAN nor a state row. The folder id
// f'1 contains a quote, so a query that pasted it unescaped into its SQL would fail.
const char kLibrary[] = R"SQL(
  INSERT INTO tm_client_products (id, type, ean, titles, locker_item_ean, sideloaded, subscription, subscription_ean,
      contributor_sort, publisher, local_filename) VALUES
    (1, '1', 'book', '["Rivers"]', 'book', 0, 0, NULL, 'Ann Lee', 'North', '/b/1.epub'),
    (2, '2', 'mag-sub', '["Mag"]', 'mag-sub', 0, 1, NULL, NULL, 'South', NULL),
    (3, '2', 'mag-1', '["Mag 1"]', 'mag-1', 0, 0, 'mag-sub', NULL, 'South', '/b/3.pdf'),
    (4, '1', 'side', '["Mine"]', NULL, 1, NULL, NULL, 'Bo Wu', NULL, '/b/4.pdf');
  INSERT INTO tm_client_product_states (product_ean, lending_state, locker_status) VALUES
    ('book', '1', '1'), ('mag-sub', '1', '1'), ('mag-1', '1', '1');
  INSERT INTO tm_client_folders (id, folder_id, details) VALUES (1, 'f''1', 'F');
  INSERT INTO tm_client_folder_product (folder_id, product_ean) VALUES ('f''1', 'book'), ('f''1', 'side');
)SQL";

// Keeps the order of the list, which lets the tests compare sorting as well as content.
std::vector<std::string> Eans(const ProductList& list) {
  std::vector<std::string> eans;
  for (const auto& p : list) eans.push_back(p->getEan());
  return eans;
}

class LibraryQueriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir.File("ClientAPI.db");
    ASSERT_EQ(SqliteDatabase::getInstance().openDatabaseFile(path), 1000);
    // Has to follow the open, which creates the tables in the new file.
    Exec(path, kLibrary);
  }
  void TearDown() override {
    SqliteDatabase::getInstance().close();
    // The lists local to a test body are destroyed before this runs, so any other count means that
    // a product was not freed.
    EXPECT_EQ(LiveProductCount().load(), 0);
  }
  TempDir dir;
  std::string path;
};

}  // namespace

TEST_F(LibraryQueriesTest, FoldersCountsAndPages) {
  std::unique_ptr<ProductList> list;
  ASSERT_EQ(QueryLibraryPage(0, 5, 4, 20, 0, 2, 2, "f'1", nullptr, list), 1000);
  EXPECT_EQ(Eans(*list), (std::vector<std::string>{"side", "book"}));  // titles: Mine, Rivers
  // The list reports the 20 that was passed in as its offset, although both rows of the folder are
  // returned.
  EXPECT_EQ(list->total, 2);
  EXPECT_EQ(list->pageSize, 2);
  EXPECT_EQ(list->offset, 20);
  // A folder id that is not stored does not empty the page: all four products come back. The
  // folder counter in the last test gives 0 for the same id.
  ASSERT_EQ(QueryLibraryPage(0, 5, 4, 0, 0, 2, 2, "no-such-folder", nullptr, list), 1000);
  EXPECT_EQ(list->size(), 4u);
  list.reset();

  // Starts at a value that is no valid answer, so a call that leaves it unwritten is noticed.
  int64_t count = 99;
  ASSERT_EQ(CountLibraryProductsInFolder(5, 0, 1, 2, "f'1", count), 1000);
  EXPECT_EQ(count, 1);
  ASSERT_EQ(CountLibraryProductsOfType(1, 0, count), 1000);
  EXPECT_EQ(count, 2);
  std::vector<std::string> eans;
  ASSERT_EQ(QueryLibraryEans(0, 1, 4, 0, 0, 2, 2, "", nullptr, eans), 1000);
  EXPECT_EQ(eans, (std::vector<std::string>{"side", "book"}));

  // The subscription view: magazines grouped under their subscription, then books.
  ASSERT_EQ(QueryLibraryPage(0, 5, 1, 0, 0, 2, 1, "", nullptr, list), 1000);
  EXPECT_EQ(Eans(*list), (std::vector<std::string>{"mag-sub", "book", "side"}));
  list.reset();
  // The view above leaves out mag-1 because it belongs under mag-sub; this call is the way to
  // reach it.
  ASSERT_EQ(GetSubscriptionIssues(1, 0, 1, "mag-sub", 0, 0, list), 1000);
  EXPECT_EQ(Eans(*list), (std::vector<std::string>{"mag-1"}));
  list.reset();
  ASSERT_EQ(GetLibraryProducts(0, 5, 1, 0, 0, 1, list), 1000);
  EXPECT_EQ(Eans(*list), (std::vector<std::string>{"side"}));
}

TEST_F(LibraryQueriesTest, SearchAndSorting) {
  std::unique_ptr<ProductList> list;
  // Matches without regard to case: "south" finds the publisher South of both magazines.
  ASSERT_EQ(SearchLibrary("south", 16, 1, 0, 0, 2, 0, 0, list), 1000);
  EXPECT_EQ(list->size(), 2u);
  ASSERT_EQ(SearchLibrary("Bo", 6, 1, 0, 0, 1, 0, 0, list), 1000);
  EXPECT_EQ(Eans(*list), (std::vector<std::string>{"side"}));
  // The quote must reach the query as data. Pasted in raw it would end the SQL string and the call
  // would fail, where an empty list with 1000 is wanted.
  ASSERT_EQ(SearchLibrary("it's", 1, 1, 0, 0, 5, 0, 0, list), 1000);
  EXPECT_TRUE(list->empty());
  // The sixth argument is accepted as 1, 2 and 5 in this test; 6 is refused with 1007.
  EXPECT_EQ(SearchLibrary("x", 1, 1, 0, 0, 6, 0, 0, list), 1007);
  ASSERT_EQ(SearchLibrary("", 0, 1, 0, 0, 5, 0, 0, list), 1000);
  EXPECT_EQ(list->size(), 4u);
  // Orders by title: Mag, Mag 1, Mine, Rivers. A title that begins another one comes first.
  SortProductList(*list, 4);
  EXPECT_EQ(Eans(*list), (std::vector<std::string>{"mag-sub", "mag-1", "side", "book"}));
  list.reset();
  int unread = -1;
  ASSERT_EQ(CountRecentUnreadIssues(unread), 1000);
  EXPECT_EQ(unread, 0);
}

TEST_F(LibraryQueriesTest, ProductCountersCountWhatTheLibraryListsHold) {
  // These hold the EANs to leave out, so passing "book" brings the count of 4 down to 3.
  const std::vector<std::string> withoutBook{"book"}, withoutSide{"side"};
  struct Case {
    const char* what;
    int64_t count;
    int64_t expected;
  };
  // All counts are taken while the array is built, against the same rows. Grouping issues gives 3
  // because mag-1 folds into mag-sub. The magazine and newspaper classes count every type of
  // product; the newspaper row gives 3 because its second argument, 0, leaves out the side-loaded
  // product.
  const Case cases[] = {
      {"every product", Product::GetLibraryCount(0, 5, 2, 2, nullptr), 4},
      {"every product but one", Product::GetLibraryCount(0, 5, 2, 2, &withoutBook), 3},
      {"issues under their subscription", Product::GetLibraryCount(0, 5, 2, 1, nullptr), 3},
      {"books", Product::CountLibraryBooks(0, 2, 2), 2},
      {"books but the side-loaded one", Product::CountLibraryBooks(0, 2, 2, &withoutSide), 1},
      {"side-loaded books", Product::CountLibraryBooks(0, 1, 2), 1},
      {"the folder", Product::GetFolderProductCount(0, 5, 2, 2, "f'1"), 2},
      {"the folder's side-loaded products", Product::GetFolderProductCount(0, 5, 1, 2, "f'1"), 1},
      {"a folder that is not stored", Product::GetFolderProductCount(0, 5, 2, 2, "no-such-folder"),
       0},
      {"all products", Product::CountAllLibraryProducts(0, 2, 2), 4},
      {"all products, asked of magazines", MagazineProduct::CountAllLibraryProducts(0, 2, 2), 4},
      {"all products, asked of newspapers", NewspaperProduct::CountAllLibraryProducts(0, 0, 2), 3},
  };
  for (const Case& c : cases) EXPECT_EQ(c.count, c.expected) << c.what;
}
