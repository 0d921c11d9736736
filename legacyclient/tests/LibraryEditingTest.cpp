/*
 * Runs the editing calls of the library against a real SQLite file and checks both the status they
 * return and the rows they leave behind. The fixture opens the singleton database on a file in a
 * temporary directory and closes it after each test; the tests read the tables back by path, so
 * they judge what was stored and not what the objects hold. The sync queue is the main witness:
 * every test states which edits may leave rows in it.
 */
#include <gtest/gtest.h>

#include "LegacyFixtures.h"
#include "legacyclient/services/LibraryEditing.h"
#include "legacyclient/store/SyncItem.h"
#include "testsupport/TempDir.h"

using namespace TMClient_1_0;
using namespace legacy_fixtures;
using lumo::test::TempDir;

namespace {

class LibraryEditingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir.File("ClientAPI.db");
    ASSERT_EQ(SqliteDatabase::getInstance().openDatabaseFile(path), 1000);
  }
  void TearDown() override { SqliteDatabase::getInstance().close(); }
  // Renders the queue in id order, so one row with data_type 3 and sync_operation 2 reads "3:2".
  // Over no rows group_concat gives NULL, which the tests expect to see as an empty string.
  std::string Queue() {
    return Query(path,
                 "SELECT group_concat(data_type || ':' || sync_operation, ',') FROM (SELECT * FROM "
                 "tm_client_sync_items ORDER BY id)");
  }
  // The caller owns the product and must keep it alive while the import works with the raw
  // pointer.
  std::unique_ptr<Product> Sideloaded(const std::string& ean) {
    auto p = std::make_unique<BookProduct>(ean, std::vector<std::string>{ean}, ContributorList{},
                                           "", "", nullptr, nullptr, nullptr);
    return p;
  }
  TempDir dir;
  std::string path;
};

}  // namespace

TEST_F(LibraryEditingTest, AnnotationsQueueOnlyWhatTheServiceMustSee) {
  BookProduct book("978", {}, {}, "", "", nullptr, nullptr, nullptr);
  TextAnnotation note;
  ASSERT_EQ(AddAnnotation(&book, note), 1000);
  EXPECT_EQ(Queue(), "3:2");
  note.setContent("changed");
  ASSERT_EQ(UpdateAnnotation(note), 1000);  // never synchronised: the pending add carries it
  EXPECT_EQ(Queue(), "3:2");
  TextAnnotation other;
  other.setAuthor("someone else");
  ASSERT_EQ(AddAnnotation(&book, other), 1000);
  // Adding and then deleting a note that never reached the service cancels out, so only the row of
  // the first note is left.
  ASSERT_EQ(DeleteAnnotation(other), 1000);
  EXPECT_EQ(Queue(), "3:2");
  // A change that conflicts with the queue is undone with it.
  TextAnnotation twice;
  twice.setServerId("s");
  ASSERT_EQ(AddAnnotation(&book, twice), 1000);
  ASSERT_EQ(DeleteAnnotation(twice), 1000);
  EXPECT_EQ(DeleteAnnotation(twice), 1010);
}

TEST_F(LibraryEditingTest, FolderTreesDeleteDepthFirst) {
  Folder top("", "Top");
  ASSERT_EQ(CreateFolder(top), 1000);
  // CreateFolder has to fill in the id of top before this line, because the child is tied to its
  // parent by that id.
  Folder child(top.folderId(), "Child");
  ASSERT_EQ(CreateFolder(child), 1000);
  Folder grandchild(child.folderId(), "Grandchild");
  ASSERT_EQ(CreateFolder(grandchild), 1000);
  EXPECT_NE(top.folderId(), child.folderId());
  Folder empty("", "");
  EXPECT_EQ(CreateFolder(empty), 1007);
  // Drops the rows queued by the three creations, so the checks below see only what the update and
  // the delete add.
  SyncItem::removeAll();
  auto stored = Folder::findByFolderId(top.folderId());
  ASSERT_TRUE(stored);
  // Saving a folder just as it was loaded succeeds but queues nothing.
  EXPECT_EQ(UpdateFolder(stored.get()), 1000);
  EXPECT_EQ(Queue(), "");
  ASSERT_EQ(DeleteFolder(&top), 1000);
  // Only top is passed in, yet the whole subtree is queued, deepest folder first: grandchild,
  // child, top. A parent ahead of its children would fail here.
  EXPECT_EQ(
      Query(
          path,
          "SELECT group_concat(server_id, ',') FROM (SELECT * FROM tm_client_sync_items ORDER BY id)"),
      grandchild.folderId() + "," + child.folderId() + "," + top.folderId());
  EXPECT_EQ(Query(path, "SELECT count(*) FROM tm_client_folders"), "0");
}

TEST_F(LibraryEditingTest, ImportIsOneUnitAndSideloadedStatesAreNotQueued) {
  auto a = Sideloaded("side-a");
  auto b = Sideloaded("side-b");
  ProductState sa, sb;
  Bookmark mark;
  TextAnnotation bad;
  // One product comes with two states. The mismatch is refused with 1007 and nothing is stored.
  EXPECT_EQ(ImportSideloadedProducts({a.get()}, {&sa, &sb}, {{}}, {{}}), 1007);
  EXPECT_EQ(Query(path, "SELECT count(*) FROM tm_client_products"), "0");

  // A failure in the second product's records undoes the first product too.
  Exec(
      path,
      "CREATE TRIGGER no_notes BEFORE INSERT ON tm_client_text_annotations BEGIN SELECT RAISE(FAIL, 'x'); END");
  EXPECT_NE(ImportSideloadedProducts({a.get(), b.get()}, {&sa, &sb}, {{&mark}, {}}, {{}, {&bad}}),
            1000);
  EXPECT_EQ(Query(path, "SELECT count(*) FROM tm_client_products"), "0");
  EXPECT_EQ(Query(path, "SELECT count(*) FROM tm_client_bookmarks"), "0");
  EXPECT_EQ(Queue(), "");
  Exec(path, "DROP TRIGGER no_notes");

  auto c = Sideloaded("side-c");
  ProductState sc;
  ASSERT_EQ(ImportSideloadedProducts({c.get()}, {&sc}, {{}}, {{}}), 1000);
  EXPECT_TRUE(c->isSideloaded());
  // Gives the state a real change to save; it still queues nothing because its product is
  // side-loaded.
  sc.setReadingPositionTimestamp(5);
  ASSERT_EQ(SaveProductStateAndQueue(sc), 1000);
  EXPECT_EQ(Queue(), "");
  EXPECT_EQ(ArchiveProduct(c.get()), 1004);  // not registered
  EXPECT_EQ(RemoveSideloadedProduct(c.get()), 1000);
  EXPECT_EQ(Query(path, "SELECT count(*) FROM tm_client_products"), "0");
}

TEST_F(LibraryEditingTest, AProductListAnswerBecomesLockerProductsWithTheirStates) {
  auto Priced = [](const std::string& ean) {
    return "<product><ean>" + ean +
           "</ean><retail_details><list_price>1</list_price><online_price>1</online_price></retail_details></product>";
  };
  struct Case {
    const char* name;
    std::string answer;
    const char* stored;  // ean:locker_item_ean:locker_status of every stored product, by EAN
  };
  // The last answer lists 978b before 978a, while the expected text starts with 978a because the
  // query sorts by EAN.
  const Case cases[] = {
      {"not a product list", "<other/>", ""},
      {"an empty list", "<response><products/></response>", ""},
      {"two products",
       "<response><products>" + Priced("978b") + Priced("978a") + "</products></response>",
       "978a:978a:1,978b:978b:1"},
  };
  // The cases share one database and run in order, so the first two must store nothing for the
  // third to match.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ImportProductListXml(c.answer), 1000);
    // The inner join drops a product without a state row, so a match proves that both records were
    // written.
    EXPECT_EQ(
        Query(
            path,
            "SELECT ifnull(group_concat(x, ','), '') FROM (SELECT p.ean || ':' || p.locker_item_ean || "
            "':' || ps.locker_status AS x FROM tm_client_products p JOIN tm_client_product_states ps "
            "ON ps.product_ean = p.ean ORDER BY p.ean)"),
        c.stored);
    // Nothing of an import goes to the service.
    EXPECT_EQ(Queue(), "");
  }
}
