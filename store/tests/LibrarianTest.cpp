/*
 * Drives the librarian's store through its public calls and checks the outcome twice: in the
 * SQLite file, through a separate raw connection, and in what the librarian reads back. Rows reach
 * the file by two paths: received trees go through addNode and wait for flushServerTables, while
 * single fields go through getTable or DBFieldRef and wait for commitAll. Several tests set one
 * path against the other, or edit the file directly in between, so clearCache or Reopen has to
 * come before a read that should show the file. The librarian is one shared instance reached
 * through LibrarianLock, and a test that replaces it calls deleteInstance and then init.
 */
#include "store/Librarian.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "port/File.h"
#include "store/UidGenerator.h"
#include "store/tests/StoreTestSupport.h"
#include "testsupport/SmallDisk.h"
#include "testsupport/WaitUntil.h"

using TMInternal::Librarian;
using TMInternal::LibrarianLock;
using store_test::RawDb;
using store_test::StoreContents;
using ::testing::StartsWith;

namespace {

// Builds a node that owns its attributes and starts with an empty child map. The trees handed to
// addNode are all made here, so a node's table name, its tm_uid and its fields are exactly what
// the test spells out.
std::unique_ptr<DataNode> Node(const std::string& name, DataNode::AttributeMap attributes) {
  auto node = std::make_unique<DataNode>(
      name, std::make_unique<DataNode::AttributeMap>(std::move(attributes)));
  // An empty map rather than a null pointer: tests search the children of a freshly built tree
  // without testing the pointer first.
  node->children = std::make_unique<DataNode::ChildMap>();
  return node;
}

// An item with its state, an image under its own field name, and a product with two contributors.
std::unique_ptr<DataNode> LibraryItem(const std::string& n) {
  // The suffix names every object in the tree. LibraryItem("1") gives the uids i1, s1, p1, c1a,
  // c1b and m1, which makes six rows and five links; the counts of 5, 60 and 30 further down come
  // from this shape.
  auto item =
      Node("LibraryItemV2",
           {{"tm_uid", "i" + n}, {"id", "42"}, {"guid", "g" + n}, {"productEan", "978" + n}});
  // The child's key equals its table name here, and such a link is stored with a NULL field name.
  // The contributors and the image below hang under names of their own, which the link row has to
  // keep.
  item->AddChild("LibraryItemStateV2",
                 Node("LibraryItemStateV2", {{"tm_uid", "s" + n}, {"status", "2"}}));
  auto product = Node("LibraryProductV2", {{"tm_uid", "p" + n}, {"ean", "978" + n}});
  product->AddChild("contributors",
                    Node("ContributorV1", {{"tm_uid", "c" + n + "a"}, {"lastName", "Austen"}}));
  product->AddChild("contributors",
                    Node("ContributorV1", {{"tm_uid", "c" + n + "b"}, {"lastName", "Eliot"}}));
  product->AddChild("smallImage",
                    Node("ImageV1", {{"tm_uid", "m" + n}, {"url", "http://img/" + n}}));
  item->AddChild("LibraryProductV2", std::move(product));
  return item;
}

// Adds to the store fixture one way to look at the file and one way to fill it. Tests that need
// something in between, such as rows still waiting in a cache, take the lock and call the
// librarian themselves.
class LibrarianTest : public store_test::StoreFixture {
 protected:
  // Opens a new raw connection for each query, so it shows what has been committed to the file and
  // nothing that still sits in a cache. The result is flat: two rows of two columns come back as
  // four strings, row after row, with a NULL given as "<null>".
  std::vector<std::string> Rows(const std::string& sql) {
    RawDb raw(path_);
    return raw.rows(sql);
  }
  // Puts a tree into the file and leaves the row cache empty, so that what a test reads next comes
  // from the file. The lock ends with this function, which lets the caller take its own. A failed
  // ASSERT here leaves only this helper; the test goes on.
  void Store(const DataNode& node, bool temporary = false) {
    LibrarianLock lock(LibrarianLock::Mode::Locked);
    lock->addNode(node, temporary);
    ASSERT_EQ(lock->flushServerTables().GetCode(), kReturnCode_OK);
    lock->clearCache();
  }
  // Takes whole seconds, while the time columns hold milliseconds: SetTime(1700000000) shows up in
  // a row as 1700000000000.
  void SetTime(int64_t seconds) {
    clock_.SetWallTime(std::chrono::system_clock::time_point(std::chrono::seconds(seconds)));
  }
};

TEST_F(LibrarianTest, NodeTreeRoundTripThroughRowsAndLinks) {
  Store(*LibraryItem("1"));
  // The object's own "id" goes into tm_id_field, because the column named id is the table's row
  // key.
  EXPECT_EQ(Rows("SELECT tm_id_field, guid, tm_temp FROM LibraryItemV2 WHERE tm_uid='i1'"),
            (std::vector<std::string>{"42", "g1", "0"}));
  // Ordered by child: c1a, c1b, m1, p1, s1, with three values for each link. The last two links
  // have no field name, since their key was the child's table name.
  EXPECT_EQ(
      Rows(
          "SELECT p_id, c_id, coalesce(p_fieldname, '<null>') FROM tm_internal_link_table ORDER BY c_id"),
      (std::vector<std::string>{"p1", "c1a", "contributors", "p1", "c1b", "contributors", "p1",
                                "m1", "smallImage", "i1", "p1", "<null>", "i1", "s1", "<null>"}));

  LibrarianLock lock(LibrarianLock::Mode::Locked);
  std::unique_ptr<DataNode> item = lock->getNode("LibraryItemV2", "i1");
  EXPECT_EQ((*item->attributes)["id"], "42");
  // The renaming is undone on the way out: the node carries "id" again, and the column's name does
  // not leak into it.
  EXPECT_EQ(item->attributes->count("tm_id_field"), 0u);
  EXPECT_EQ((*item->attributes)["guid"], "g1");
  ASSERT_EQ(item->children->count("LibraryItemStateV2"), 1u);
  auto product = item->children->find("LibraryProductV2");
  ASSERT_NE(product, item->children->end());
  EXPECT_EQ(product->second->children->count("contributors"), 2u);
  auto image = product->second->children->find("smallImage");
  ASSERT_NE(image, product->second->children->end());
  EXPECT_EQ((*image->second->attributes)["url"], "http://img/1");

  // The same object as a value tree has another shape: fields are children holding text, and a
  // linked object hangs under its uid, here "p1", not under its table or field name.
  ValueTree tree;
  lock->getValueTree(tree, "LibraryItemV2", "i1");
  EXPECT_EQ(tree.Name(), "LibraryItemV2");
  EXPECT_EQ(tree.GetChild("guid").Text(), "g1");
  EXPECT_EQ(tree.GetChild("p1").GetChild("ean").Text(), "9781");
}

// A page reads under the librarian's lock while the sync thread reads trees without it (as the
// sync request's build does): neither may end up waiting for the other.
TEST_F(LibrarianTest, ATreeReadAndAReadUnderTheLibrariansLockRunSideBySide) {
  Store(*LibraryItem("1"));
  std::atomic<int> done{0};
  // Starts a thread that makes the same read 300 times, taking and giving back its locks on each
  // round so that the two threads meet in many different orders. The counter goes up once per
  // finished thread, not per read; the read is captured by value because the thread outlives this
  // call.
  auto repeat = [&](auto read) {
    return std::thread([&done, read] {
      for (int i = 0; i < 300; ++i) read();
      ++done;
    });
  };
  // Holds the librarian's lock for the whole read, and takes whatever the store itself needs while
  // holding it.
  std::thread page = repeat([] {
    LibrarianLock lock(LibrarianLock::Mode::Locked);
    lock->selectChildLinks("LibraryProductV2", "p1", "contributors");
  });
  // Comes to the store without the librarian's lock. If getNode took that lock while already
  // holding the store's, the two threads could each own what the other wants.
  std::thread sync = repeat([] {
    LibrarianLock lock(LibrarianLock::Mode::Unlocked);
    lock->getNode("LibraryItemV2", "i1");
  });
  // Waits with a time limit before joining, since a join on two blocked threads would hang the
  // test run without a word.
  auto finished = lumo::test::WaitUntil([&] { return done.load() == 2; }, std::chrono::seconds(60),
                                        "both readers to finish their reads");
  if (!finished) {
    // Both hold one lock and wait for the other's: nothing would end this process otherwise.
    ADD_FAILURE() << finished.message() << " (they wait for each other's lock)";
    // Returning from the test is no way out either: destroying a std::thread that is still
    // joinable ends the process through std::terminate, before the failure has been reported in
    // order.
    std::abort();
  }
  page.join();
  sync.join();
}

// Each mode holds what it names and nothing more: a held lock keeps another thread's lock waiting
// until the scope ends, a lock not held lets it in at once.
TEST_F(LibrarianTest, EachLockModeHoldsTheLockAndTransactionItNames) {
  // One row per mode with what it should hold: whether another thread is kept out, and whether the
  // store is inside a transaction. A new mode needs a row here to be covered.
  struct Case {
    LibrarianLock::Mode mode;
    const char* name;
    bool locked;
    bool transaction;
  };
  const Case cases[] = {
      {LibrarianLock::Mode::Unlocked, "Unlocked", false, false},
      {LibrarianLock::Mode::Locked, "Locked", true, false},
      {LibrarianLock::Mode::LockedTransaction, "LockedTransaction", true, true},
      {LibrarianLock::Mode::UnlockedTransaction, "UnlockedTransaction", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The flag and the thread live outside the inner scope, because the other thread may still be
    // waiting when the scope ends and must be joined after the lock has gone.
    std::atomic<bool> entered{false};
    std::thread other;
    {
      LibrarianLock lock(c.mode);
      EXPECT_EQ(lock.dataStoreLock().inTransaction(), c.transaction);
      // The contender asks for the Locked mode in every case, so the outcome depends only on the
      // mode under test.
      other = std::thread([&entered] {
        LibrarianLock theirs(LibrarianLock::Mode::Locked);
        entered = true;
      });
      if (c.locked) {
        // That something does not happen can only be given time to happen. A slow start of the
        // other thread could hide a missing lock, but it cannot make a correct mode fail.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_FALSE(entered.load()) << "another thread took the lock this mode should hold";
      } else {
        EXPECT_TRUE(lumo::test::WaitUntil([&] { return entered.load(); }, std::chrono::seconds(10),
                                          "another thread to take the lock this mode leaves free"));
      }
    }
    // For the two modes without the lock this is true already. For the two with it, this is the
    // proof that the end of the scope gives the lock back.
    EXPECT_TRUE(lumo::test::WaitUntil([&] { return entered.load(); }, std::chrono::seconds(10),
                                      "another thread to take the lock once the scope ended"));
    other.join();
  }
}

TEST_F(LibrarianTest, StoringATreeTwiceAddsNoLinksAndSkipsNodesWithoutUid) {
  auto item = LibraryItem("1");
  // A second state without a tm_uid. It has nothing to be stored or linked under, so it must add
  // neither a row nor a link to the counts below.
  item->AddChild("LibraryItemStateV2", Node("LibraryItemStateV2", {{"status", "9"}}));
  Store(*item);
  // The same uids again: the six rows are updated and the five links are recognised as present, so
  // the counts stay 5 links, 1 state and 2 contributors.
  Store(*LibraryItem("1"));
  EXPECT_EQ(Rows("SELECT count(*) FROM tm_internal_link_table"), (std::vector<std::string>{"5"}));
  EXPECT_EQ(Rows("SELECT count(*) FROM LibraryItemStateV2"), (std::vector<std::string>{"1"}));
  EXPECT_EQ(Rows("SELECT count(*) FROM ContributorV1"), (std::vector<std::string>{"2"}));
}

TEST_F(LibrarianTest, ReadingATreeAndCommittingWritesNothing) {
  SetTime(1700000000);
  Store(*LibraryItem("1"));
  const std::vector<std::string> before =
      Rows("SELECT tm_uid, tm_modified FROM LibraryItemStateV2");
  // The clock moves on after the tree is stored, so that a row written again by mistake would
  // carry a different tm_modified and show up in the comparison.
  SetTime(1800000000);
  // Counted on the raw connection, so the count itself does not enter the change total of the
  // librarian's own connection.
  auto typeRows = [&] {
    return std::stoll(Rows("SELECT count(*) FROM tm_value_types_table").at(0));
  };
  LibrarianLock lock(LibrarianLock::Mode::Locked);
  // The first pass may meet columns whose kind is not registered yet; by the second they are
  // known, so that pass has nothing left to write. The clearCache at the end of the loop makes the
  // second pass read the file again.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    const int64_t types = typeRows();
    // A running total of the rows changed on this connection. The difference over the pass catches
    // writes that leave the data looking the same, which a comparison of rows would miss.
    const int64_t changes = lock.dataStoreLock()->database()->totalChangeCount();
    std::unique_ptr<DataNode> item = lock->getNode("LibraryItemV2", "i1");
    ASSERT_EQ(item->children->count("LibraryProductV2"), 1u);
    ValueTree tree;
    lock->getValueTree(tree, "LibraryItemV2", "i1");
    ASSERT_EQ(lock->commitAll(true).GetCode(), kReturnCode_OK);
    // Columns met for the first time are registered once as of no kind yet; nothing else is written.
    EXPECT_EQ(lock.dataStoreLock()->database()->totalChangeCount() - changes, typeRows() - types);
    if (pass == 1) {
      EXPECT_EQ(typeRows(), types);
    }
    EXPECT_EQ(Rows("SELECT tm_uid, tm_modified FROM LibraryItemStateV2"), before);
    lock->clearCache();
  }
}

TEST_F(LibrarianTest, ATreeReadFromTheFileMatchesItsRowsReadThroughTheCache) {
  Store(*LibraryItem("1"));
  {
    // Times kept to the millisecond and a flag left NULL, as other writers leave them.
    RawDb raw(path_);
    // The two values need work on reading: a time with a millisecond part, and a flag that holds
    // nothing. Both ways of reading have to treat them alike.
    ASSERT_EQ(raw.exec("UPDATE LibraryItemStateV2 SET tm_created=1700000000123, tm_deleted=NULL"),
              0);
  }
  LibrarianLock lock(LibrarianLock::Mode::Locked);
  const int64_t changes = lock.dataStoreLock()->database()->totalChangeCount();
  std::unique_ptr<DataNode> item = lock->getNode("LibraryItemV2", "i1");
  // Columns met for the first time are not registered by a read either.
  EXPECT_EQ(lock.dataStoreLock()->database()->totalChangeCount(), changes);
  const DataNode& product = *item->children->find("LibraryProductV2")->second;
  // Pairs each node of the tree with the table and uid it came from. The pointers lead into the
  // tree owned by item, which therefore has to stay alive through the loop.
  const struct {
    const char* table;
    const char* uid;
    const DataNode* node;
  } cases[] = {
      {"LibraryItemV2", "i1", item.get()},
      {"LibraryItemStateV2", "s1", item->children->find("LibraryItemStateV2")->second.get()},
      {"LibraryProductV2", "p1", &product},
      {"ImageV1", "m1", product.children->find("smallImage")->second.get()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    // The tree read must not have filled the row cache. Otherwise the comparison below would set
    // two copies from the same source against each other.
    EXPECT_FALSE(lock->getTable(c.table).isCached(c.uid));
    ColumnMap cached;
    lock->getTable(c.table).getRow(c.uid).toMap(cached);
    // The row key has to go before the object's own id takes over the name "id". In the other
    // order the erase would remove the value that was just put there.
    cached.erase("id");
    auto own = cached.find("tm_id_field");
    if (own != cached.end()) {
      cached["id"] = own->second;
      cached.erase(own);
    }
    EXPECT_EQ(*c.node->attributes, DataNode::AttributeMap(cached.begin(), cached.end()));
  }
  // The stored 1700000000123 is cut to the second 1700000000 and given back in milliseconds, so
  // the last three digits become zeros. The NULL flag reads as "0".
  EXPECT_EQ((*cases[1].node->attributes)["tm_created"], "1700000000000");
  EXPECT_EQ((*cases[1].node->attributes)["tm_deleted"], "0");
  // A change not yet committed is what the next read shows.
  lock->getTable("ImageV1").getRow("m1").getField("url").setString("http://img/changed", true);
  std::unique_ptr<DataNode> again = lock->getNode("LibraryItemV2", "i1");
  const DataNode& image =
      *again->children->find("LibraryProductV2")->second->children->find("smallImage")->second;
  EXPECT_EQ((*image.attributes)["url"], "http://img/changed");
}

// Stored values other writers may leave: times of every shape, flags other than 0 and 1, NULL
// fields, the object's own id and columns a node cannot name. A node read straight from the file
// holds what the row's map gives, less the row id and with its own id named "id".
TEST_F(LibrarianTest, ANodeReadFromTheFileHoldsItsRowsMapWhateverTheRowHolds) {
  // The item has an id of its own and the state has none, so both branches of the renaming in
  // expected() below are used.
  auto item = Node("LibraryItemV2", {{"tm_uid", "i1"}, {"id", "own"}, {"guid", "g"}});
  item->AddChild("LibraryItemStateV2", Node("LibraryItemStateV2", {{"tm_uid", "s1"}}));
  Store(*item);
  {
    RawDb raw(path_);
    // Columns added behind the librarian's back: one with a space in its name, which a node leaves
    // out, and one that is NULL in the row, which a node gives as empty text.
    ASSERT_EQ(raw.exec("ALTER TABLE LibraryItemV2 ADD COLUMN \"odd name\" TEXT;"
                       "ALTER TABLE LibraryItemV2 ADD COLUMN zeta TEXT;"
                       "UPDATE LibraryItemV2 SET \"odd name\"='x', zeta=NULL"),
              0);
  }
  // Thirteen shapes of a stored time: leading zeros, a sign, trailing letters, a leading space,
  // too many digits for 64 bits, empty, and too short to hold a whole second. The test compares
  // two ways of reading, so for most of them it does not matter which value comes out, provided
  // both agree.
  const char* times[] = {"1700000000123",
                         "0001700000000123",
                         "-1700000000123",
                         "1700000000123abc",
                         " 1700000000123",
                         "99999999999999999999",
                         "",
                         "12",
                         "1234",
                         "abc",
                         "999999999999999999",
                         "0000",
                         "1e15"};
  const char* flags[] = {"1", "0", "2", "", "yes", " 1"};
  // Turns a row's map into what the node should hold. The row key is erased first, because an
  // insert under a name already taken would be dropped and the object's own id would be lost with
  // it.
  auto expected = [](ColumnMap map) {
    map.erase("id");
    auto own = map.find("tm_id_field");
    if (own != map.end()) {
      auto entry = map.extract(own);
      entry.key() = "id";
      map.insert(std::move(entry));
    }
    return DataNode::AttributeMap(map.begin(), map.end());
  };
  // Combines the lists without running every pairing: the created time goes forward, the modified
  // time backward and the flags repeat after six. Round 0 stores "1700000000123", "1e15" and "1";
  // round 7 starts on the eighth time with the flag "0".
  for (size_t n = 0; n < std::size(times); ++n) {
    const std::string time = times[n];
    const std::string flag = flags[n % std::size(flags)];
    SCOPED_TRACE(time + " / " + flag);
    {
      RawDb raw(path_);
      for (const char* table : {"LibraryItemV2", "LibraryItemStateV2"}) {
        // Kept as bytes, so that no column type turns them into numbers first.
        ASSERT_EQ(raw.exec(std::string("UPDATE ") + table + " SET tm_created=CAST('" + time +
                           "' AS BLOB), tm_modified=CAST('" + times[std::size(times) - 1 - n] +
                           "' AS BLOB), tm_deleted=CAST('" + flag + "' AS BLOB)"),
                  0);
      }
      // In rounds 1, 4, 7 and 10 the state's created time and flag are NULL instead, while the
      // item keeps its bytes.
      if (n % 3 == 1) {
        ASSERT_EQ(raw.exec("UPDATE LibraryItemStateV2 SET tm_created=NULL, tm_deleted=NULL"), 0);
      }
    }
    LibrarianLock lock(LibrarianLock::Mode::Locked);
    // The rows were just changed on another connection, so whatever the librarian cached in the
    // round before is out of date.
    lock->clearCache();
    std::unique_ptr<DataNode> read = lock->getNode("LibraryItemV2", "i1");
    const DataNode& state = *read->children->find("LibraryItemStateV2")->second;
    ColumnMap itemMap, stateMap;
    // Read the table's own way, as the yardstick for the node; the node is not compared with
    // values worked out by hand here.
    lock->getTable("LibraryItemV2").readRowMap("i1", itemMap);
    lock->getTable("LibraryItemStateV2").readRowMap("s1", stateMap);
    EXPECT_EQ(*read->attributes, expected(itemMap));
    EXPECT_EQ(*state.attributes, expected(stateMap));
    EXPECT_EQ((*read->attributes)["id"], "own");
    EXPECT_EQ(read->attributes->count("odd name"), 0u);
    EXPECT_EQ((*read->attributes)["zeta"], "");
  }
  // Each time as it reads to the second, in milliseconds.
  LibrarianLock lock(LibrarianLock::Mode::Locked);
  // Pairs of stored and read text, checked against fixed values because agreement alone would not
  // show what the value is. The last three digits go and "000" takes their place: 1234 is second 1
  // and reads "1000", while 12 has no whole second and reads "0000". A negative time is cut
  // towards zero, giving -1700000000000 and not the second before it.
  const std::pair<const char*, const char*> stamps[] = {{"1700000000123", "1700000000000"},
                                                        {"0001700000000123", "1700000000000"},
                                                        {"-1700000000123", "-1700000000000"},
                                                        {"1234", "1000"},
                                                        {"12", "0000"},
                                                        {"abc", "0000"}};
  for (const auto& [stored, read] : stamps) {
    {
      RawDb raw(path_);
      ASSERT_EQ(raw.exec(std::string("UPDATE LibraryItemV2 SET tm_created=CAST('") + stored +
                         "' AS BLOB)"),
                0);
    }
    // Without this the second pair would be at risk of showing the row as it was read for the
    // first.
    lock->clearCache();
    EXPECT_EQ((*lock->getNode("LibraryItemV2", "i1")->attributes)["tm_created"], read) << stored;
  }
}

TEST_F(LibrarianTest, WideDeepAndSharedTreesReadWhole) {
  // More children on one level than one statement asks for, a grandchild below a late one and
  // one image under two contributors.
  auto item = Node("LibraryItemV2", {{"tm_uid", "i1"}});
  auto product = Node("LibraryProductV2", {{"tm_uid", "p1"}});
  // Contributors c0 to c299. The one at 280 has a child of its own, so the next level must also be
  // collected for parents found late. The first and the last share one image, so the same row is
  // wanted from both ends of the list.
  for (int n = 0; n < 300; ++n) {
    auto contributor = Node("ContributorV1", {{"tm_uid", "c" + std::to_string(n)}});
    if (n == 280) contributor->AddChild("largeImage", Node("ImageV1", {{"tm_uid", "deep"}}));
    if (n == 0 || n == 299)
      contributor->AddChild("smallImage", Node("ImageV1", {{"tm_uid", "shared"}}));
    product->AddChild("contributors", std::move(contributor));
  }
  item->AddChild("LibraryProductV2", std::move(product));
  Store(*item);
  // Three image nodes went in and two rows come out, "deep" and "shared": a uid is stored once
  // however many parents have it.
  EXPECT_EQ(Rows("SELECT count(*) FROM ImageV1"), (std::vector<std::string>{"2"}));

  LibrarianLock lock(LibrarianLock::Mode::Locked);
  std::unique_ptr<DataNode> read = lock->getNode("LibraryItemV2", "i1");
  const DataNode& readProduct = *read->children->find("LibraryProductV2")->second;
  ASSERT_EQ(readProduct.children->count("contributors"), 300u);
  // Gathers the grandchildren by contributor. The text is appended, not assigned, so an image
  // attached twice to one contributor would make a longer string and fail the comparison.
  std::map<std::string, std::string> below;
  for (const auto& [field, contributor] : *readProduct.children) {
    for (const auto& [key, child] : *contributor->children) {
      below[(*contributor->attributes)["tm_uid"]] += key + ":" + (*child->attributes)["tm_uid"];
    }
  }
  // The shared image must be present under both contributors, not just under the one reached
  // first, and the other 297 contributors must have nothing below them.
  EXPECT_EQ(below, (std::map<std::string, std::string>{{"c0", "smallImage:shared"},
                                                       {"c280", "largeImage:deep"},
                                                       {"c299", "smallImage:shared"}}));
}

// Link rows stored out of their ids' order, under two parents of one uid in different tables:
// each node gets its own table's links only, a repeated field in the order of the link ids, and
// a child met twice under one parent keeps its first link's field.
TEST_F(LibrarianTest, EachNodeGetsItsOwnLinksInTheOrderOfTheirIds) {
  // The item and its product both have the uid "x". A link looked up by parent uid alone, without
  // the table name, would mix the children of the two.
  auto item = Node("LibraryItemV2", {{"tm_uid", "x"}});
  item->AddChild("LibraryProductV2", Node("LibraryProductV2", {{"tm_uid", "x"}}));
  for (const char* uid : {"a", "b", "c"})
    item->AddChild("contributors", Node("ContributorV1", {{"tm_uid", uid}}));
  // One image under two keys of the same parent. It gets a single link row, and the name kept is
  // largeImage, although smallImage was added first: a node's children are walked in the order of
  // their keys.
  item->AddChild("smallImage", Node("ImageV1", {{"tm_uid", "m"}}));
  item->AddChild("largeImage", Node("ImageV1", {{"tm_uid", "m"}}));
  Store(*item);
  EXPECT_EQ(Rows("SELECT c_id, p_fieldname FROM tm_internal_link_table WHERE c_name='ImageV1'"),
            (std::vector<std::string>{"m", "largeImage"}));
  {
    RawDb raw(path_);
    // The links are replaced by hand so that their ids and the order of insertion disagree.
    // Reading in insertion order would put contributor a, id 5, before c, id 4.
    ASSERT_EQ(raw.exec("DELETE FROM tm_internal_link_table"), 0);
    ASSERT_EQ(
        raw.exec(
            "INSERT INTO tm_internal_link_table (id, p_name, p_id, c_name, c_id, p_fieldname) VALUES "
            "(5, 'LibraryItemV2', 'x', 'ContributorV1', 'a', 'contributors'),"
            "(1, 'LibraryProductV2', 'x', 'ImageV1', 'm', 'smallImage'),"
            "(4, 'LibraryItemV2', 'x', 'ContributorV1', 'c', 'contributors'),"
            "(6, 'LibraryProductV2', 'x', 'ImageV1', 'm', 'largeImage'),"
            "(2, 'LibraryItemV2', 'x', 'LibraryProductV2', 'x', NULL),"
            "(3, 'LibraryProductV2', 'x', 'ContributorV1', 'b', 'contributors')"),
        0);
  }
  LibrarianLock lock(LibrarianLock::Mode::Locked);
  std::unique_ptr<DataNode> read = lock->getNode("LibraryItemV2", "x");
  // Writes the children as "key:uid" in the order the child map gives them: by key first, and
  // among equal keys in the order in which they were attached.
  auto listing = [](const DataNode& node) {
    std::string out;
    for (const auto& [key, child] : *node.children)
      out += key + ":" + (*child->attributes)["tm_uid"] + " ";
    return out;
  };
  // Contributor c has link 4 and a has link 5, so c comes first; b belongs to the product of the
  // same uid and must not appear here.
  EXPECT_EQ(listing(*read), "LibraryProductV2:x contributors:c contributors:a ");
  const DataNode& product = *read->children->find("LibraryProductV2")->second;
  // The image's link has the lower id, 1 against 3, yet it is listed second because the key
  // decides first. Link 6 names the same image again and is dropped, so the field stays
  // smallImage.
  EXPECT_EQ(listing(product), "contributors:b smallImage:m ");
}

TEST_F(LibrarianTest, RowsOfOneTableWithDifferentFieldsAreStoredInOneFlush) {
  // Fixes the clock so that the created time of the rows can be compared as text.
  SetTime(1700000000);
  auto product = Node("LibraryProductV2", {{"tm_uid", "p1"}});
  product->AddChild("contributors",
                    Node("ContributorV1", {{"tm_uid", "a"}, {"lastName", "Austen"}}));
  // Here lastName is given but empty, and a field is present that the other two lack. One
  // statement shared by the three rows would have to tell "empty" from "not given".
  product->AddChild(
      "contributors",
      Node("ContributorV1", {{"tm_uid", "b"}, {"firstName", "Ann"}, {"lastName", ""}}));
  product->AddChild(
      "contributors",
      Node("ContributorV1", {{"tm_uid", "c"}, {"lastName", "Eliot"}, {"role", "author"}}));
  Store(*product);
  // A field that was not given stays NULL and one given as empty text stays empty. Rows from a
  // received tree get the clock as their created time, while the modified time stays 0.
  EXPECT_EQ(
      Rows("SELECT tm_uid, firstName, lastName, role, tm_created, tm_modified, tm_temp, tm_deleted "
           "FROM ContributorV1 ORDER BY tm_uid"),
      (std::vector<std::string>{
          "a", "<null>", "Austen", "<null>", "1700000000000", "0", "0", "0",  //
          "b", "Ann",    "",       "<null>", "1700000000000", "0", "0", "0",  //
          "c", "<null>", "Eliot",  "author", "1700000000000", "0", "0", "0"}));
}

TEST_F(LibrarianTest, ANewRowStoredMeanwhileIsUpdatedNotDoubled) {
  LibrarianLock lock(LibrarianLock::Mode::Locked);
  // Only puts the tree into the server cache. The state row s1 is not in the file yet when the
  // next step asks for it.
  lock->addNode(*LibraryItem("1"), false);
  // The row cache stores the same object before the received tree is written.
  lock->getTable("LibraryItemStateV2").getRow("s1").getField("lendStatus").setString("1", true);
  // The order matters: the commit writes s1 first, so the flush finds a row that was not there
  // when the tree was added. It has to update that row and leave lendStatus alone; an insert would
  // give a second s1.
  ASSERT_EQ(lock->commitAll(true).GetCode(), kReturnCode_OK);
  ASSERT_EQ(lock->flushServerTables().GetCode(), kReturnCode_OK);
  EXPECT_EQ(Rows("SELECT count(*), status, lendStatus FROM LibraryItemStateV2 WHERE tm_uid='s1'"),
            (std::vector<std::string>{"1", "2", "1"}));
  // Rows written once are updated in place by a tree received again.
  auto again = LibraryItem("1");
  (*(*again->children->find("LibraryItemStateV2")).second->attributes)["status"] = "3";
  lock->addNode(*again, false);
  ASSERT_EQ(lock->flushServerTables().GetCode(), kReturnCode_OK);
  EXPECT_EQ(Rows("SELECT count(*), status FROM LibraryItemStateV2 WHERE tm_uid='s1'"),
            (std::vector<std::string>{"1", "3"}));
}

// Rows said to be coming are looked up once for all; those the store did not hold are written
// without a read. The store is still right when that look-up is out of date by the commit.
TEST_F(LibrarianTest, ExpectedRowsAreWrittenRightWhateverTheStoreHoldsByTheCommit) {
  // Puts s1 in the store, so that the look-up below finds one of its three uids and misses the
  // other two.
  Store(*LibraryItem("1"));
  LibrarianLock lock(LibrarianLock::Mode::Locked);
  ASSERT_EQ(lock->expectServerRows("LibraryItemStateV2", {"s1", "s2", "s3"}).GetCode(),
            kReturnCode_OK);
  // Announces m2 as new. The image arrives further down as part of LibraryItem("2").
  lock->expectNewServerRow("ImageV1", "m2");
  // s3 is stored by another cache after the look-up found it absent.
  lock->getTable("LibraryItemStateV2").getRow("s3").getField("lendStatus").setString("7", true);
  // From here on the look-up is wrong about s3: it was noted as absent, and now the file holds it.
  ASSERT_EQ(lock->commitAll(true).GetCode(), kReturnCode_OK);

  auto first = LibraryItem("1");
  (*(*first->children->find("LibraryItemStateV2")).second->attributes)["status"] = "3";
  lock->addNode(*first, false);
  lock->addNode(*LibraryItem("2"), false);
  lock->addNode(*Node("LibraryItemStateV2", {{"tm_uid", "s3"}, {"status", "4"}}), false);
  // A table the store does not have yet: every row is absent.
  ASSERT_EQ(lock->expectServerRows("NotYetMadeV1", {"n1"}).GetCode(), kReturnCode_OK);
  lock->addNode(*Node("NotYetMadeV1", {{"tm_uid", "n1"}, {"text", "new"}}), false);
  ASSERT_EQ(lock->flushServerTables().GetCode(), kReturnCode_OK);

  // Three outcomes in one table: s1 was present and is updated to 3, s2 was absent and is
  // inserted, and s3 gets status 4 while keeping the lendStatus 7 that the other cache wrote.
  EXPECT_EQ(
      Rows(
          "SELECT tm_uid, status, coalesce(lendStatus, '-') FROM LibraryItemStateV2 ORDER BY tm_uid"),
      (std::vector<std::string>{"s1", "3", "-", "s2", "2", "-", "s3", "4", "7"}));
  EXPECT_EQ(Rows("SELECT tm_uid, url FROM ImageV1 ORDER BY tm_uid"),
            (std::vector<std::string>{"m1", "http://img/1", "m2", "http://img/2"}));
  EXPECT_EQ(Rows("SELECT tm_uid, text FROM NotYetMadeV1"), (std::vector<std::string>{"n1", "new"}));
  // Read back whole: an expected row kept its stored fields.
  lock->clearCache();
  EXPECT_EQ(lock->getTable("LibraryItemStateV2").getRow("s3").getField("lendStatus").getString(),
            "7");
}

TEST_F(LibrarianTest, RowsAndLinksOfATreeAreWrittenTogetherOrNotAtAll) {
  // Has to exist before Reopen, so that the store is opened on it. It does nothing until it is
  // armed, which lets the opening itself succeed.
  store_test::FailingVfs vfs;
  Reopen();
  LibrarianLock lock(LibrarianLock::Mode::Locked);
  lock->addNode(*LibraryItem("1"), false);
  // Armed for the flush alone. The check that follows reads the file and needs a working disk
  // again.
  vfs.arm(true);
  EXPECT_TRUE(lock->flushServerTables().IsError());
  vfs.arm(false);
  // The two counts are added, so that a zero means neither links nor items got through. A tree
  // with its rows but without its links could not be found from its parent later.
  EXPECT_EQ(
      Rows(
          "SELECT (SELECT count(*) FROM tm_internal_link_table) + (SELECT count(*) FROM LibraryItemV2)"),
      (std::vector<std::string>{"0"}));
  // The failed flush kept its rows and links in memory: nothing is added again, and a second call
  // writes the whole tree.
  ASSERT_EQ(lock->flushServerTables().GetCode(), kReturnCode_OK);
  EXPECT_EQ(
      Rows(
          "SELECT (SELECT count(*) FROM tm_internal_link_table), (SELECT count(*) FROM ContributorV1)"),
      (std::vector<std::string>{"5", "2"}));
}

TEST_F(LibrarianTest, ShutdownWritesRowsStillInTheServerCache) {
  {
    // The lock is given back before the store is closed and opened again, with both objects still
    // waiting and no flush made.
    LibrarianLock lock(LibrarianLock::Mode::Locked);
    lock->addNode(*LibraryItem("1"), false);
    // Stored as temporary, unlike the item above. Both go through the same shutdown, and only the
    // item may be there afterwards.
    lock->addNode(*Node("ProductV2", {{"tm_uid", "tmp"}}), true);
  }
  Reopen();
  EXPECT_EQ(Rows("SELECT count(*) FROM LibraryItemV2"), (std::vector<std::string>{"1"}));
  EXPECT_EQ(Rows("SELECT count(*) FROM tm_internal_link_table"), (std::vector<std::string>{"5"}));
  // Temporaries end at shutdown.
  EXPECT_EQ(Rows("SELECT count(*) FROM ProductV2"), (std::vector<std::string>{"0"}));
}

TEST_F(LibrarianTest, LinkCyclesEndEveryWalk) {
  Store(*LibraryItem("1"));
  {
    RawDb raw(path_);
    // Closes a ring: i1 leads to p1, p1 to c1a, and now c1a back to i1. A walk that does not
    // remember where it has been would go round for ever, so for most of the calls below it is
    // already a result that they return.
    ASSERT_EQ(raw.exec("INSERT INTO tm_internal_link_table (p_name, p_id, c_name, c_id) VALUES "
                       "('ContributorV1','c1a','LibraryItemV2','i1')"),
              0);
  }
  LibrarianLock lock(LibrarianLock::Mode::Locked);
  std::unique_ptr<DataNode> node = lock->getNode("LibraryItemV2", "i1");
  // The item's own two children, the state and the product. The way round the ring must not add
  // the item or its children a second time.
  EXPECT_EQ(node->children->size(), 2u);
  EXPECT_EQ(lock->getChildren("LibraryItemV2", "i1", "ContributorV1").size(), 2u);
  EXPECT_FALSE(lock->getAncestors("ContributorV1", "c1a").empty());
  // Changes a row that is part of the ring, so that the commit too has to deal with an object that
  // is its own ancestor.
  DBFieldRef("ContributorV1", "c1a", "firstName").setString("Jane");
  ASSERT_EQ(lock->commitAll(true).GetCode(), kReturnCode_OK);
  ASSERT_EQ(lock->markDeleted("LibraryItemV2", "i1", true).GetCode(), kReturnCode_OK);
  // Removal changes the links it is walking along, and still has to reach both contributors,
  // including the one that points back to the top.
  ASSERT_EQ(lock->removeTree("LibraryItemV2", "i1").GetCode(), kReturnCode_OK);
  EXPECT_EQ(Rows("SELECT count(*) FROM ContributorV1"), (std::vector<std::string>{"0"}));
}

TEST_F(LibrarianTest, ValueTypesRegisterOnceAndStoredOnesOverrideBuiltIns) {
  {
    LibrarianLock lock(LibrarianLock::Mode::Locked);
    // A kind that was not set by this test: the field is known from the built-in list.
    EXPECT_EQ(lock->getValueType("LibraryItemV2", "dateAdded"), kValueInt64);
    // A kind set for tm_internal is not taken over; the next line still finds none.
    lock->setValueType("tm_internal", "value", kValueDouble);
    EXPECT_EQ(lock->getValueType("tm_internal", "value"), kValueNone);
    EXPECT_EQ(lock->getValueType("LibraryItemV2", "newField"), kValueNone);
    lock->setValueType("LibraryItemV2", "newField", kValueInt);
    // The first real kind wins. A field with no kind yet may be given one, as newField was just
    // now, but an Int does not become a Text afterwards.
    lock->setValueType("LibraryItemV2", "newField", kValueText);
    EXPECT_EQ(lock->getValueType("LibraryItemV2", "newField"), kValueInt);
  }
  // One row with the number of the first kind: 2 stands for kValueInt here, as the reading after
  // Reopen confirms.
  EXPECT_EQ(
      Rows(
          "SELECT value FROM tm_value_types_table WHERE class='LibraryItemV2' AND field='newField'"),
      (std::vector<std::string>{"2"}));
  {
    RawDb raw(path_);
    // Contradicts the built-in kind of dateAdded from inside the file. The value 1 reads back as
    // kValueText, where the list in the program says kValueInt64.
    ASSERT_EQ(
        raw.exec(
            "INSERT INTO tm_value_types_table (class, field, value) VALUES ('LibraryItemV2','dateAdded','1')"),
        0);
  }
  // The row was written past the librarian, so the store is opened again before asking for the
  // kinds it holds.
  Reopen();
  LibrarianLock lock(LibrarianLock::Mode::Locked);
  EXPECT_EQ(lock->getValueType("LibraryItemV2", "dateAdded"), kValueText);
  EXPECT_EQ(lock->getValueType("LibraryItemV2", "newField"), kValueInt);
}

TEST_F(LibrarianTest, LookupIndexesAreAddedOnceByASchemaStep) {
  // Joins SQLite's description of how it would run a query into one line. An index that is used is
  // named in it, so finding the name proves that the query benefits from the index, which its mere
  // existence would not.
  auto plan = [&](const std::string& query) {
    std::string text;
    for (const std::string& part : Rows("EXPLAIN QUERY PLAN " + query)) text += part + " ";
    return text;
  };
  // Each query with the index it should use. The order counts: entries 0 and 6 are used again
  // below by position, as examples of the first and the second schema step.
  const std::pair<const char*, const char*> lookups[] = {
      {"SELECT tm_uid FROM LibraryItemV2 WHERE guid='g'", "LibraryItemV2__index_guid"},
      {"SELECT guid FROM LibraryItemV2 WHERE tm_ean='978'", "LibraryItemV2__index_tm_ean"},
      {"SELECT tm_uid FROM LibraryItemStateV2 WHERE tm_ean='978'",
       "LibraryItemStateV2__index_tm_ean"},
      {"SELECT tm_uid FROM ReadPositionV1 WHERE guid='g'", "ReadPositionV1__index_guid"},
      {"SELECT tm_uid FROM LibraryItemStateV2 WHERE ean='978'", "LibraryItemStateV2__index_ean"},
      {"SELECT p_id FROM tm_internal_link_table WHERE c_name='a' AND c_id='b'",
       "tm_internal_link_table__index_c_id"},
      // The existence test before a new link: by the child alone it would read every link of a
      // shared contributor.
      {"SELECT 1 FROM tm_internal_link_table WHERE p_id='a' AND p_name='b' AND c_name='c' AND c_id='d'",
       "tm_internal_link_table__index_p_id_c_id"},
  };
  for (const auto& [query, index] : lookups)
    EXPECT_THAT(plan(query), ::testing::HasSubstr(index)) << query;
  EXPECT_EQ(Rows("PRAGMA user_version"), (std::vector<std::string>{"2"}));

  // A store from before the step: it runs once at the next start, and a table made without the
  // column is passed over.
  {
    RawDb raw(path_);
    // Sets the store back to before the steps: version 0, one index gone, and a BookMarkV1 without
    // a guid column. The missing column must not stop the step from adding the other indexes.
    ASSERT_EQ(
        raw.exec(
            "DROP INDEX LibraryItemV2__index_guid; DROP TABLE BookMarkV1;"
            "CREATE TABLE BookMarkV1 (id INTEGER PRIMARY KEY, tm_uid TEXT); PRAGMA user_version = 0"),
        0);
  }
  Reopen();
  EXPECT_THAT(plan(lookups[0].first), ::testing::HasSubstr(lookups[0].second));
  EXPECT_EQ(Rows("PRAGMA user_version"), (std::vector<std::string>{"2"}));
  {
    RawDb raw(path_);
    // The version stays at 2 this time, so the index must stay away after the next start. That
    // shows it comes from the step, which is tied to the version, and is not made at every start.
    ASSERT_EQ(raw.exec("DROP INDEX LibraryItemV2__index_guid"), 0);
  }
  Reopen();
  EXPECT_EQ(Rows("SELECT count(*) FROM sqlite_master WHERE name='LibraryItemV2__index_guid'"),
            (std::vector<std::string>{"0"}));

  // A store that ran the first step only runs the second alone.
  {
    RawDb raw(path_);
    // Version 1 means that the first step has been done and the second has not. The guid index is
    // still missing from the block above, so if it came back, the first step would have run again.
    ASSERT_EQ(
        raw.exec("DROP INDEX tm_internal_link_table__index_p_id_c_id; PRAGMA user_version = 1"), 0);
  }
  Reopen();
  EXPECT_THAT(plan(lookups[6].first), ::testing::HasSubstr(lookups[6].second));
  EXPECT_EQ(Rows("SELECT count(*) FROM sqlite_master WHERE name='LibraryItemV2__index_guid'"),
            (std::vector<std::string>{"0"}));
  EXPECT_EQ(Rows("PRAGMA user_version"), (std::vector<std::string>{"2"}));
}

TEST_F(LibrarianTest, FailedStartUpScriptIsReported) {
  // The fixture's store is closed first, so that the librarian can be given another file below.
  ASSERT_EQ(Librarian::deleteInstance().GetCode(), kReturnCode_OK);
  const std::string other = dir_.File("other.db");
  {
    RawDb raw(other);
    // A table takes the name that an index of the start-up script needs. SQLite keeps both in one
    // name space, so creating the index fails and the script fails with it.
    ASSERT_EQ(raw.exec("CREATE TABLE tm_internal_link_table__index_p_id (x)"), 0);
  }
  LibrarianLock lock(LibrarianLock::Mode::Locked);
  EXPECT_TRUE(lock->init(other).IsError());
  // An instance whose init failed answers with an exception code here, while the working one at
  // the top of the test closed with OK.
  ASSERT_EQ(Librarian::deleteInstance().GetCode(), kReturnCode_DataStoreException);
  lock.get();
}

TEST_F(LibrarianTest, KeyValueTableAndRowLimits) {
  LibrarianLock lock(LibrarianLock::Mode::Locked);
  std::string value = "untouched";
  // A missing key is told by the code alone; the caller's string is left as it was and may serve
  // as a default.
  EXPECT_EQ(lock->getValue("k", value).GetCode(), kReturnCode_NotFoundException);
  EXPECT_EQ(value, "untouched");
  // An empty key is refused with another code than a missing one, so the two can be told apart.
  EXPECT_EQ(lock->getValue("", value).GetCode(), kReturnCode_DataStoreException);
  ASSERT_EQ(lock->setValues("k", {"a", "b"}).GetCode(), kReturnCode_OK);
  std::vector<std::string> values;
  ASSERT_EQ(lock->getValues("k", values).GetCode(), kReturnCode_OK);
  EXPECT_EQ(values, (std::vector<std::string>{"a", "b"}));
  // A key may hold several values, but setting a single one replaces the whole list: "a" and "b"
  // are gone and "c" is what remains.
  ASSERT_EQ(lock->setValue("k", "c").GetCode(), kReturnCode_OK);
  ASSERT_EQ(lock->getValue("k", value).GetCode(), kReturnCode_OK);
  EXPECT_EQ(value, "c");
  ASSERT_EQ(lock->deleteKeyValue("k", "c").GetCode(), kReturnCode_OK);
  EXPECT_EQ(lock->getValues("k", values).GetCode(), kReturnCode_NotFoundException);

  // The lowest limit taken is 20, apart from 0 at the end of the test; 19 is refused and leaves no
  // limit behind, as the next call to flushIfFull shows.
  ReturnCode low = lock->setRowMax(19);
  EXPECT_EQ(low.GetCode(), kReturnCode_IllegalArgumentException);
  EXPECT_THAT(low.GetInfoText(),
              StartsWith("attempted to set rowMax unreasonably low. Use a value greater than 20"));
  EXPECT_FALSE(lock->flushIfFull());
  ASSERT_EQ(lock->setRowMax(20).GetCode(), kReturnCode_OK);
  // Twenty rows, u0 to u19, just reach the limit of 20. That is enough for flushIfFull to write
  // them and empty the cache, which also ends references into it.
  for (int i = 0; i < 20; ++i)
    DBFieldRef("LibraryItemV2", "u" + std::to_string(i), "guid").setString("g");
  EXPECT_TRUE(lock->flushIfFull());
  EXPECT_EQ(lock->cachedRowCount(), 0u);
  EXPECT_EQ(Rows("SELECT count(*) FROM LibraryItemV2"), (std::vector<std::string>{"20"}));
  EXPECT_EQ(lock->setRowMax(0).GetCode(), kReturnCode_OK);
}

// Trees stored past the bound without a flush are written early, in the caller's transaction, and
// the file ends as if they had all waited: a uid stored again after its row was written, the
// received time given afterwards, the links and their order. Rows of the primary cache are not
// touched by it: one held across the early writes still reads and writes.
TEST_F(LibrarianTest, ServerRowsPastTheBoundAreWrittenEarlyAndTheFileEndsTheSame) {
  // Runs one and the same batch with a given bound, so that two files can be compared whole. It
  // works in a transaction of the caller's, which the early writes have to join and must not end.
  auto storeBatch = [&](size_t bound) {
    LibrarianLock lock(LibrarianLock::Mode::LockedTransaction);
    lock->setServerRowBound(bound);
    // A reference into the primary cache kept across all the early writes. If these emptied that
    // cache as well, the reference would be left dangling.
    DBRow& held = lock->getTable("AnnotationV1").getRow("held");
    held.getField("note").assignString("before");
    // Thirty trees of six rows are 180 rows, so a bound of 20 is passed many times before the
    // flush.
    for (int i = 0; i < 30; ++i) lock->addNode(*LibraryItem(std::to_string(i)), false);
    // The first ten again, changed, and one more child each.
    for (int i = 0; i < 10; ++i) {
      // These ten may have been written and dropped from memory already. The guid is left out on
      // purpose: the second write must keep the stored one, just as merging the two trees in
      // memory would.
      std::unique_ptr<DataNode> item = LibraryItem(std::to_string(i));
      (*item->attributes)["productEan"] = "changed" + std::to_string(i);
      (*item->attributes).erase("guid");
      item->AddChild("largeImage", Node("ImageV1", {{"tm_uid", "big" + std::to_string(i)},
                                                    {"url", "http://big"}}));
      lock->addNode(*item, false);
    }
    // Given after the trees, yet it has to apply to items that are already in the file as well as
    // to those still waiting.
    lock->setServerTableTime("LibraryItemV2", 0);
    EXPECT_EQ(held.getField("note").getString(), "before");
    held.getField("note").assignString("after");
    EXPECT_EQ(lock->flushServerTables().GetCode(), kReturnCode_OK);
    EXPECT_EQ(lock->commitAll(true).GetCode(), kReturnCode_OK);
    // The instance may outlive this batch, so the usual bound is put back.
    lock->setServerRowBound(Librarian::kDefaultServerRowBound);
  };
  storeBatch(0);  // every row waits for the flush
  const std::vector<std::string> waited = StoreContents(path_);
  // Gives up the first file, so that the second run starts on an empty store and the two results
  // depend on nothing but the bound.
  ASSERT_EQ(Librarian::deleteInstance().GetCode(), kReturnCode_OK);
  {
    LibrarianLock lock(LibrarianLock::Mode::Locked);
    ASSERT_EQ(lock->init(dir_.File("early.db")).GetCode(), kReturnCode_OK);
  }
  storeBatch(20);  // a few trees at a time
  const std::vector<std::string> early = StoreContents(dir_.File("early.db"));
  EXPECT_EQ(early, waited);
  // The batch is really there: repeated items updated, their time the one given at the end.
  RawDb raw(dir_.File("early.db"));
  // Two equal files could also be equally empty, so a few values are checked by hand: 30 items,
  // although 40 trees were added.
  EXPECT_EQ(raw.value("SELECT count(*) FROM LibraryItemV2"), "30");
  EXPECT_EQ(
      raw.value(
          "SELECT productEan || ' ' || guid || ' ' || tm_modified FROM LibraryItemV2 WHERE tm_uid='i3'"),
      "changed3 g3 0");
  // The state, the product and the large image from the second round. The two links given twice
  // are there once.
  EXPECT_EQ(raw.value("SELECT count(*) FROM tm_internal_link_table WHERE p_id='i3'"), "3");
  EXPECT_EQ(raw.value("SELECT note FROM AnnotationV1 WHERE tm_uid='held'"), "after");
}

// Without a transaction of the caller's, early rows are in the file before the flush; a caller
// that reads the store between trees keeps them all in memory until its flush.
TEST_F(LibrarianTest, KeepingServerRowsHoldsThemUntilTheFlush) {
  LibrarianLock lock(LibrarianLock::Mode::Locked);
  lock->setServerRowBound(20);
  {
    // While this object lives, passing the bound writes nothing. The inner scope ends it, and the
    // bound is in force again from there on.
    Librarian::KeepServerRows keep(*lock.get());
    for (int i = 0; i < 10; ++i) lock->addNode(*LibraryItem(std::to_string(i)), false);
    EXPECT_EQ(Rows("SELECT count(*) FROM LibraryItemV2"), (std::vector<std::string>{"0"}));
    // Ten trees of six rows, three times the bound of 20, and still in memory.
    EXPECT_EQ(lock->serverCachedRowCount(), 60u);
    ASSERT_EQ(lock->flushServerTables().GetCode(), kReturnCode_OK);
  }
  for (int i = 10; i < 20; ++i) lock->addNode(*LibraryItem(std::to_string(i)), false);
  // The same number of trees without the keeper: early writes bring the waiting rows below 20, and
  // the file already holds more than the ten items flushed before.
  EXPECT_LT(lock->serverCachedRowCount(), 20u);
  EXPECT_GT(std::stoi(Rows("SELECT count(*) FROM LibraryItemV2").front()), 10);
  ASSERT_EQ(lock->flushServerTables().GetCode(), kReturnCode_OK);
  EXPECT_EQ(Rows("SELECT count(*) FROM LibraryItemV2"), (std::vector<std::string>{"20"}));
  lock->setServerRowBound(Librarian::kDefaultServerRowBound);
}

// Between two numbers of the id generator made in one millisecond, a row id takes the one step
// of the counter they share.
TEST_F(LibrarianTest, RowIdsAdvanceTheIdGeneratorsCounter) {
  // A row id may need more than 64 bits, so the decimal text is rebuilt in a 128-bit number before
  // its low 16 bits, which hold the counter, are taken.
  auto low16 = [](const std::string& decimal) {
    unsigned __int128 v = 0;
    for (char c : decimal) v = v * 10 + static_cast<unsigned>(c - '0');
    return static_cast<int64_t>(v & 0xFFFF);
  };
  bool sameMillisecond = false;
  for (int attempt = 0; attempt < 1000 && !sameMillisecond; ++attempt) {
    const int64_t before = TMClient::UidGenerator::GenerateNumber();
    const std::string row = TMInternal::MakeRowId();
    const int64_t after = TMClient::UidGenerator::GenerateNumber();
    // The three ids count as a sample only when the parts above the low 20 bits agree. If the time
    // moved on in between, the counter steps prove nothing and the round is tried again.
    if ((before >> 20) != (after >> 20)) continue;
    sameMillisecond = true;
    // With the first number at counter n, the row id has n+1 and the last number n+2. A row id
    // with a counter of its own would leave the last one at n+1.
    EXPECT_EQ(after & 0xFFFF, (before & 0xFFFF) + 2);
    EXPECT_EQ(low16(row), (before & 0xFFFF) + 1) << row;
  }
  EXPECT_TRUE(sameMillisecond) << "no three ids within one millisecond in 1000 tries";
}

TEST_F(LibrarianTest, RowIdsDifferAndAreDecimal) {
  // Enough ids to cross many milliseconds, where a counter starts again.
  std::set<std::string> ids;
  // A set drops repeats, so its size equals the number of ids made only if no two are the same.
  for (int i = 0; i < 20000; ++i) ids.insert(TMInternal::MakeRowId());
  EXPECT_EQ(ids.size(), 20000u);
  for (const std::string& id : ids) {
    EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos);
    // 2^62 is 4611686018427387904, which has 19 digits.
    EXPECT_GE(id.size(), 19u);  // past 2^62 for any time after 2004
  }
}

TEST_F(LibrarianTest, UidLookupsAndCommonParents) {
  Store(*LibraryItem("1"));
  Store(*LibraryItem("2"));
  LibrarianLock lock(LibrarianLock::Mode::Locked);
  DBFieldRef("LibraryItemV2", "i0", "productEan").setString("9781");  // cached only
  DBFieldRef("LibraryItemV2", "i1", "productEan").getString();        // cached and stored
  // The search covers the cache and the file together. i0 exists only in memory, and i1 is in both
  // places and must be listed once. The value 9781 is the ean made for item 1.
  EXPECT_EQ(lock->findUids({{"LibraryItemV2", {{"productEan", "9781"}}}}),
            (std::vector<std::string>{"i0", "i1"}));
  EXPECT_EQ(lock->findUid({{"LibraryItemV2", {{"productEan", "9781"}}}}), "i0");

  EXPECT_EQ(lock->getChildren("LibraryItemV2", "i1", "ContributorV1"),
            (std::vector<std::string>{"c1a", "c1b"}));
  // Both c1a and m1 hang under p1. In the next check m2 belongs to the second tree, so the two
  // share no parent and the list is empty.
  EXPECT_EQ(lock->findCommonParents({{"c1a", "ContributorV1"}, {"m1", "ImageV1"}}),
            (TMInternal::IdNameList{{"p1", "LibraryProductV2"}}));
  EXPECT_TRUE(lock->findCommonParents({{"c1a", "ContributorV1"}, {"m2", "ImageV1"}}).empty());
  // Nearest first: the product that holds the contributor, then the item that holds the product.
  EXPECT_EQ(lock->getAncestors("ContributorV1", "c2b"),
            (TMInternal::IdNameList{{"p2", "LibraryProductV2"}, {"i2", "LibraryItemV2"}}));
  EXPECT_EQ(
      lock->findCommonParentUid("LibraryProductV2", {{"ContributorV1", {{"lastName", "Eliot"}}},
                                                     {"ImageV1", {{"url", "http://img/2"}}}}),
      "");  // Eliot appears twice, so the children outnumber the tables
  EXPECT_EQ(lock->findCommonParentUid("LibraryProductV2", {{"ImageV1", {{"url", "http://img/2"}}}}),
            "p2");

  // A child linked twice to the same parent still counts once.
  {
    RawDb raw(path_);
    ASSERT_EQ(raw.exec("INSERT INTO tm_internal_link_table (p_name, p_id, c_name, c_id) VALUES "
                       "('LibraryProductV2','p1','ImageV1','m1')"),
              0);
  }
  // Two link rows now join p1 and m1. Counting rows instead of different children would make p1
  // appear twice, or make m1 stand for two children in the check below.
  EXPECT_EQ(lock->findCommonParents({{"m1", "ImageV1"}}),
            (TMInternal::IdNameList{{"p1", "LibraryProductV2"}}));
  EXPECT_EQ(lock->findCommonParents({{"c1a", "ContributorV1"}, {"m1", "ImageV1"}}),
            (TMInternal::IdNameList{{"p1", "LibraryProductV2"}}));

  std::vector<std::string> firstPath, secondPath;
  // Works on table names, not on objects. A table compared with itself is its own common parent,
  // and each path holds just that name.
  EXPECT_EQ(lock->findCommonParent("ImageV1", "ImageV1", firstPath, secondPath), "ImageV1");
  EXPECT_EQ(firstPath, (std::vector<std::string>{"ImageV1"}));
  EXPECT_EQ(secondPath, (std::vector<std::string>{"ImageV1"}));
  EXPECT_EQ(lock->findCommonParent("ImageV1", "ContributorV1", firstPath, secondPath),
            "LibraryProductV2");
  // The path starts at the child's table and ends at the common parent, so both ends are included.
  EXPECT_EQ(firstPath, (std::vector<std::string>{"ImageV1", "LibraryProductV2"}));
}

TEST_F(LibrarianTest, SearchAndCount) {
  Store(*LibraryItem("1"));
  Store(*LibraryItem("2"));
  LibrarianLock lock(LibrarianLock::Mode::Locked);
  // On its own this matches a contributor in each tree, c1a and c2a. Only together with the item's
  // guid does one tree remain, which means that the two tables must be joined through the links.
  TMClient::SearchCriteria austen("ContributorV1", "lastName", TMClient::kSearchEqual, "Austen");
  TMClient::SearchCriteria item("LibraryItemV2", "guid", TMClient::kSearchEqual, "g2");
  TMInternal::TableUidList found = lock->search(austen && item, TMClient::SortCriteria());
  // The result is a list of items, although one of the two conditions is about contributors two
  // levels down.
  EXPECT_EQ(found.table, "LibraryItemV2");
  EXPECT_EQ(found.uids, (std::vector<std::string>{"i2"}));
  EXPECT_EQ(lock->count(austen), 2);
  EXPECT_EQ(lock->count(TMClient::SearchCriteria("ContributorV1", "lastName",
                                                 TMClient::kSearchEqual, "Woolf")),
            0);
  std::string counts;
  ASSERT_EQ(lock->describeRowCounts(counts).GetCode(), kReturnCode_OK);
  // Two contributors in each of the two trees.
  EXPECT_NE(counts.find("ContributorV1: 4\n"), std::string::npos);
}

TEST_F(LibrarianTest, ModifiedSinceRules) {
  {
    RawDb raw(path_);
    // Each row breaks one rule and is named after it. With a limit of 1000, 'old' at 500 is too
    // early; 'side' also has a NULL tm_temp, which must count as not temporary. The guid tells
    // rows known to the server from local ones.
    ASSERT_EQ(
        raw.exec(
            "INSERT INTO BookMarkV1 (tm_uid, tm_modified, tm_temp, tm_sideloaded, tm_deleted, guid) VALUES "
            "('plain', 2000, 0, 0, 0, 'g'),"
            "('old', 500, 0, 0, 0, 'g'),"
            "('temp', 2000, 1, 0, 0, 'g'),"
            "('side', 2000, NULL, 1, 0, 'g'),"
            "('deletedSynced', 2000, 0, 0, 1, 'g'),"
            "('deletedLocal', 2000, 0, 0, 1, NULL),"
            "('newLocal', 2000, 0, 0, 0, NULL)"),
        0);
  }
  LibrarianLock lock(LibrarianLock::Mode::Locked);
  auto uids = [&](bool includeSideloaded, bool onlySynced) {
    std::vector<std::unique_ptr<DataNode>> nodes;
    lock->getModifiedSince("BookMarkV1", 1000, &nodes, includeSideloaded, onlySynced);
    std::vector<std::string> out;
    for (auto& node : nodes) out.push_back((*node->attributes)["tm_uid"]);
    return out;
  };
  // Deleted rows are still reported if they have a guid, because the deletion itself is news. A
  // row made and deleted locally is left out, and so are the temporary and the sideloaded one.
  EXPECT_EQ(uids(false, false), (std::vector<std::string>{"deletedSynced", "newLocal", "plain"}));
  EXPECT_EQ(uids(true, false),
            (std::vector<std::string>{"deletedSynced", "newLocal", "plain", "side"}));
  // The stricter reading drops the deleted row and the one without a guid, which leaves a single
  // row.
  EXPECT_EQ(uids(false, true), (std::vector<std::string>{"plain"}));
  // Without a list to fill, the call just answers whether there is such a row; here the limit of
  // 5000 lies after all of them.
  EXPECT_FALSE(lock->getModifiedSince("BookMarkV1", 5000, nullptr, true, false));
}

TEST_F(LibrarianTest, MarkDeletedReachesEveryDescendant) {
  Store(*LibraryItem("1"));
  // Later than the time the tree was stored, so that the marking shows in tm_modified.
  SetTime(1800000000);
  LibrarianLock lock(LibrarianLock::Mode::Locked);
  ASSERT_EQ(lock->markDeleted("LibraryItemV2", "i1", true).GetCode(), kReturnCode_OK);
  // A contributor is two levels below the item, so finding it marked shows that the walk goes
  // beyond direct children.
  EXPECT_EQ(Rows("SELECT tm_deleted, tm_modified FROM ContributorV1 WHERE tm_uid='c1b'"),
            (std::vector<std::string>{"1", "1800000000000"}));
  EXPECT_EQ(Rows("SELECT count(*) FROM LibraryItemStateV2 WHERE tm_deleted=1"),
            (std::vector<std::string>{"1"}));
  // The item now counts as modified after the limit, since marking moved its time to
  // 1800000000000. The stricter question leaves deleted rows out and so finds nothing.
  EXPECT_TRUE(lock->getModifiedSince("LibraryItemV2", 1700000000000, nullptr, false, false));
  EXPECT_FALSE(lock->getModifiedSince("LibraryItemV2", 1700000000000, nullptr, false, true));
}

TEST_F(LibrarianTest, RemovalKeepsWhatAnotherParentHolds) {
  Store(*LibraryItem("1"));
  {
    RawDb raw(path_);
    // The image is also the picture of a second product.
    ASSERT_EQ(raw.exec("INSERT INTO LibraryProductV2 (tm_uid) VALUES ('p9');"
                       "INSERT INTO tm_internal_link_table (p_name, p_id, c_name, c_id) VALUES "
                       "('LibraryProductV2','p9','ImageV1','m1')"),
              0);
  }
  LibrarianLock lock(LibrarianLock::Mode::Locked);
  // Goes down from p1 and takes what nothing else holds. The two contributors go; the image stays,
  // because p9 has a link to it as well.
  ASSERT_EQ(lock->removeFamily("LibraryProductV2", "p1").GetCode(), kReturnCode_OK);
  EXPECT_EQ(Rows("SELECT tm_uid FROM ImageV1"), (std::vector<std::string>{"m1"}));
  EXPECT_EQ(Rows("SELECT count(*) FROM ContributorV1"), (std::vector<std::string>{"0"}));
  // Its parent still links p1, so its row stays; remove takes it and its links.
  EXPECT_EQ(Rows("SELECT count(*) FROM LibraryProductV2 WHERE tm_uid='p1'"),
            (std::vector<std::string>{"1"}));
  ASSERT_EQ(lock->remove("LibraryProductV2", "p1").GetCode(), kReturnCode_OK);
  EXPECT_EQ(Rows("SELECT count(*) FROM LibraryProductV2 WHERE tm_uid='p1'"),
            (std::vector<std::string>{"0"}));
  // No link may be left that names the removed object from either side, as a parent or as a child.
  EXPECT_EQ(Rows("SELECT count(*) FROM tm_internal_link_table WHERE c_id='p1' OR p_id='p1'"),
            (std::vector<std::string>{"0"}));
  // An empty uid names no object and is refused before it can act as a condition.
  EXPECT_EQ(lock->remove("LibraryProductV2", "").GetCode(), kReturnCode_IllegalArgumentException);
}

TEST_F(LibrarianTest, AFailedRemovalIsReportedNotPassedOffAsDone) {
  Store(*LibraryItem("1"));
  store_test::FailingVfs disk;
  Reopen();  // on the failing disk, with the rows written, so deleting them writes
  // No transaction: each delete is written at once, so the disk's failure shows there.
  LibrarianLock lock(LibrarianLock::Mode::Unlocked);
  // Armed only after the store has been opened with its rows in place, and disarmed at the end so
  // that closing the store can write.
  disk.arm(true);
  EXPECT_TRUE(lock->remove("LibraryProductV2", "p1").IsError());
  EXPECT_TRUE(lock->removeFamily("LibraryProductV2", "p1").IsError());
  disk.arm(false);
}

TEST_F(LibrarianTest, RemoveTableTakesRowsWithoutASideloadedValue) {
  LibrarianLock lock(LibrarianLock::Mode::Locked);
  // Removing from a table without rows is answered as not found, with a text that says so, and not
  // as a success.
  ReturnCode empty = lock->removeTable("ListSyncV1", false);
  EXPECT_EQ(empty.GetCode(), kReturnCode_NotFoundException);
  EXPECT_THAT(empty.GetInfoText(), StartsWith("search returned empty list"));
  EXPECT_EQ(lock->removeTable("", false).GetCode(), kReturnCode_IllegalArgumentException);
  {
    RawDb raw(path_);
    ASSERT_EQ(
        raw.exec(
            "INSERT INTO ListSyncV1 (tm_uid, tm_sideloaded) VALUES ('a', NULL), ('b', 0), ('c', 1)"),
        0);
  }
  // The NULL in row a counts as not sideloaded, the same as the 0 in row b, so both go. A plain
  // comparison with 0 would leave a behind, since NULL equals nothing in SQL.
  ASSERT_EQ(lock->removeTable("ListSyncV1", false).GetCode(), kReturnCode_OK);
  EXPECT_EQ(Rows("SELECT tm_uid FROM ListSyncV1"), (std::vector<std::string>{"c"}));
  // With true the sideloaded row goes as well, which empties the table.
  ASSERT_EQ(lock->removeTable("ListSyncV1", true).GetCode(), kReturnCode_OK);
  EXPECT_EQ(Rows("SELECT count(*) FROM ListSyncV1"), (std::vector<std::string>{"0"}));
}

TEST_F(LibrarianTest, ResetsEmptyOrDropTables) {
  {
    RawDb raw(path_);
    ASSERT_EQ(
        raw.exec(
            "INSERT INTO LibraryItemV2 (tm_uid, tm_sideloaded) VALUES ('side', 1), ('bought', 0);"
            "INSERT INTO tm_internal_key_value_table (key, value) VALUES ('k', 'v');"
            "CREATE TABLE LockerItem (x); CREATE TABLE LendingData (x);"),
        0);
  }
  LibrarianLock lock(LibrarianLock::Mode::Locked);
  // The two flags spare different things: here the sideloaded item stays and so does the key-value
  // table. With both set, further down, neither is kept.
  ASSERT_EQ(lock->deleteAllRows(false, false).GetCode(), kReturnCode_OK);
  EXPECT_EQ(Rows("SELECT tm_uid FROM LibraryItemV2"), (std::vector<std::string>{"side"}));
  EXPECT_EQ(Rows("SELECT count(*) FROM tm_internal_key_value_table"),
            (std::vector<std::string>{"1"}));
  ASSERT_EQ(lock->deleteAllRows(true, true).GetCode(), kReturnCode_OK);
  EXPECT_EQ(
      Rows(
          "SELECT (SELECT count(*) FROM LibraryItemV2) + (SELECT count(*) FROM tm_internal_key_value_table)"),
      (std::vector<std::string>{"0"}));

  // The milder form drops LockerItem and LendingData, while LibraryItemV2 stays.
  ASSERT_EQ(lock->dropAllTables(false).GetCode(), kReturnCode_OK);
  EXPECT_EQ(Rows("SELECT count(*) FROM sqlite_master WHERE name IN ('LockerItem','LendingData')"),
            (std::vector<std::string>{"0"}));
  EXPECT_EQ(Rows("SELECT count(*) FROM sqlite_master WHERE name='LibraryItemV2'"),
            (std::vector<std::string>{"1"}));
  // SQLite's own sequence table cannot be dropped; everything else still goes.
  ASSERT_EQ(lock->dropAllTables(true).GetCode(), kReturnCode_OK);
  EXPECT_EQ(Rows("SELECT name FROM sqlite_master WHERE type='table'"),
            (std::vector<std::string>{"sqlite_sequence"}));
}

TEST_F(LibrarianTest, CachedRowsThatAreNotStoredAreInserted) {
  LibrarianLock lock(LibrarianLock::Mode::Locked);
  // Puts a row straight into the cache as if it had been read from the file, which in fact has no
  // such row. The commit has to notice this: an update would match nothing and the row would be
  // lost without an error.
  lock->loadTables({{"ListSyncV1", {{"x1", {{"tm_uid", "x1"}, {"name", "Reading"}}}}}},
                   lock->tableCache());
  ASSERT_EQ(lock->commitAll(true).GetCode(), kReturnCode_OK);
  EXPECT_EQ(Rows("SELECT tm_uid, name FROM ListSyncV1"),
            (std::vector<std::string>{"x1", "Reading"}));
}

TEST_F(LibrarianTest, AnalyticsQueue) {
  LibrarianLock lock(LibrarianLock::Mode::Locked);
  // Starts at -1 to show that the count is set to 0 even when the call answers that nothing was
  // found.
  int32_t count = -1;
  EXPECT_EQ(lock->getAnalyticsCount(count).GetCode(), kReturnCode_NotFoundException);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(lock->addAnalyticsValue("").GetCode(), kReturnCode_DataStoreException);
  ASSERT_EQ(lock->addAnalyticsValue("{\"a\":1}").GetCode(), kReturnCode_OK);
  ASSERT_EQ(lock->addAnalyticsValue("{\"b\":2}").GetCode(), kReturnCode_OK);
  ASSERT_EQ(lock->getAnalyticsCount(count).GetCode(), kReturnCode_OK);
  EXPECT_EQ(count, 2);
  std::map<std::string, TMInternal::ColumnMap> rows;
  // The map read here is handed back for removal, so what is removed is what was read, and a value
  // added between the two calls would stay.
  ASSERT_EQ(lock->readAnalytics(rows).GetCode(), kReturnCode_OK);
  ASSERT_EQ(lock->removeAnalytics(rows).GetCode(), kReturnCode_OK);
  EXPECT_EQ(lock->getAnalyticsCount(count).GetCode(), kReturnCode_NotFoundException);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(lock->removeAnalytics({}).GetCode(), kReturnCode_DataStoreException);
}

}  // namespace

// Members of the Librarian that no part of this system calls yet, each on the stored library.
TEST_F(LibrarianTest, LibraryMembersWithoutACallerAnswerFromTheStore) {
  Store(*LibraryItem("1"));
  Store(*LibraryItem("2"));
  {
    RawDb raw(path_);
    // Adds what the two trees lack: a link whose child has no row of its own, and a ProductV2
    // table holding one lasting and two temporary rows.
    ASSERT_EQ(
        raw.exec(
            "INSERT INTO tm_internal_link_table (p_name, p_id, c_name, c_id, p_fieldname) VALUES "
            "('LibraryItemV2','i1','LinkV1','l9','relatedLink');"
            "CREATE TABLE IF NOT EXISTS ProductV2 (id INTEGER PRIMARY KEY, tm_uid TEXT, tm_temp TEXT,"
            " tm_deleted TEXT);"
            "INSERT INTO ProductV2 (tm_uid, tm_temp) VALUES ('kept', '0'), ('passing', '1'), ('gone', '1')"),
        0);
  }
  LibrarianLock lock(LibrarianLock::Mode::Locked);
  // The uid comes first and the table second. Without a common parent both are empty.
  EXPECT_EQ(lock->findFirstCommonParent({{"c1a", "ContributorV1"}, {"m1", "ImageV1"}}),
            std::make_pair(std::string("p1"), std::string("LibraryProductV2")));
  EXPECT_EQ(lock->findFirstCommonParent({{"c1a", "ContributorV1"}, {"m2", "ImageV1"}}),
            std::make_pair(std::string(), std::string()));

  EXPECT_EQ(lock->getLinkFieldName("LibraryItemV2", "i1", "LinkV1", "l9"), "relatedLink");
  EXPECT_EQ(lock->getLinkFieldName("LibraryProductV2", "p1", "ImageV1", "m1"), "smallImage");
  // A link without a field name and a link that does not exist give the same empty answer, as the
  // next line shows, so this call cannot be used to test for a link.
  EXPECT_EQ(lock->getLinkFieldName("LibraryItemV2", "i1", "LibraryProductV2", "p1"), "");
  EXPECT_EQ(lock->getLinkFieldName("LibraryItemV2", "i1", "LinkV1", "nowhere"), "");

  lock->setValueType("ShelfV1", "count", 3);
  EXPECT_EQ(lock->getValueTypes("ShelfV1"), (std::map<std::string, int32_t>{{"count", 3}}));
  EXPECT_TRUE(lock->getValueTypes("NeverTypedV1").empty());

  ASSERT_EQ(lock->removeTemporaryProducts().GetCode(), kReturnCode_OK);
  EXPECT_EQ(Rows("SELECT tm_uid FROM ProductV2 ORDER BY tm_uid"),
            (std::vector<std::string>{"kept"}));

  // An object with a parent gives up what hangs below it and stays linked; an object without a
  // parent goes only when forced.
  ValueTree product("<tree><LibraryProductV2 tm_uid=\"p2\"/></tree>");
  // Kept as a yardstick, so that the removal under p2 can be shown to leave the first product's
  // links alone.
  const auto otherLinks = Rows("SELECT count(*) FROM tm_internal_link_table WHERE p_id='p1'");
  ASSERT_EQ(lock->removeMatching(product, false).GetCode(), kReturnCode_OK);
  EXPECT_EQ(Rows("SELECT count(*) FROM tm_internal_link_table WHERE p_id='p2'"),
            (std::vector<std::string>{"0"}));
  EXPECT_EQ(Rows("SELECT count(*) FROM LibraryProductV2 WHERE tm_uid='p2'"),
            (std::vector<std::string>{"1"}));
  EXPECT_EQ(Rows("SELECT count(*) FROM tm_internal_link_table WHERE p_id='p1'"), otherLinks);
  EXPECT_NE(otherLinks, (std::vector<std::string>{"0"}));
  ValueTree item("<tree><LibraryItemV2 guid=\"g2\"/></tree>");
  // The item has no parent, and without force it is left in place although it matches. The same
  // pattern with force removes it.
  ASSERT_EQ(lock->removeMatching(item, false).GetCode(), kReturnCode_OK);
  EXPECT_EQ(Rows("SELECT count(*) FROM LibraryItemV2 WHERE guid='g2'"),
            (std::vector<std::string>{"1"}));
  ASSERT_EQ(lock->removeMatching(item, true).GetCode(), kReturnCode_OK);
  EXPECT_EQ(Rows("SELECT count(*) FROM LibraryItemV2 WHERE guid='g2'"),
            (std::vector<std::string>{"0"}));
}

namespace {

// The store on a disk that fills while the program runs: a user's change and a sync's rows
// fail with the disk and its folder named, nothing stored before is lost or damaged, and the
// changes are stored by the next commit once there is room.
TEST_F(LibrarianTest, AFullDiskIsNamedAndLosesNothing) {
  const std::string folder = dir_.File("small/");
  lumo::test::SmallDisk disk(folder, 2 * 1024 * 1024);
  if (!disk.Mounted()) GTEST_SKIP() << disk.WhyNot();
  // Reopen and the raw connections both go by this path, so moving it puts the whole test on the
  // small disk.
  path_ = folder + "Cirrolink.db";
  Reopen();
  // Stored while there is still room. This is the data that must come through the failures
  // unchanged.
  Store(*LibraryItem("1"));
  const std::string text(256 * 1024, 'n');
  // Built from the folder, so the message has to name the place that is full and not just the
  // fact.
  const std::string expected = lumo::port::DiskFullText(folder);
  disk.Fill();

  LibrarianLock lock(LibrarianLock::Mode::Locked);
  // 256 KiB of text need new pages in the file, so the commit cannot get by with space the file
  // already has.
  lock->getTable("AnnotationV1").getRow("a1").getField("note").setString(text, true);
  ReturnCode saved = lock->commitAll(true);
  EXPECT_EQ(saved.GetCode(), kReturnCode_SQLiteException);
  EXPECT_EQ(saved.GetErrorText(), expected) << saved.Describe();
  // The second write path meets the same full disk. Its error has to carry the same text as that
  // of the commit.
  lock->addNode(*LibraryItem("2"), false);
  ReturnCode synced = lock->flushServerTables();
  EXPECT_EQ(synced.GetCode(), kReturnCode_SQLiteException);
  EXPECT_EQ(synced.GetErrorText(), expected) << synced.Describe();

  // Asked while the disk is still full: the file is whole and holds just the item stored before,
  // without part of either failed write.
  EXPECT_EQ(Rows("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  EXPECT_EQ(Rows("SELECT tm_uid FROM LibraryItemV2"), std::vector<std::string>{"i1"});
  EXPECT_EQ(Rows("SELECT count(*) FROM sqlite_master WHERE name='AnnotationV1'").size(), 1u);

  disk.Free();
  // Nothing is set or added again. Both caches kept what they failed to write, so a plain repeat
  // of the two calls is enough.
  ASSERT_EQ(lock->commitAll(true).GetCode(), kReturnCode_OK);
  ASSERT_EQ(lock->flushServerTables().GetCode(), kReturnCode_OK);
  // The length proves that the long text arrived complete, not cut off where the space ran out.
  EXPECT_EQ(Rows("SELECT length(note) FROM AnnotationV1 WHERE tm_uid='a1'"),
            std::vector<std::string>{std::to_string(text.size())});
  EXPECT_EQ(Rows("SELECT tm_uid FROM LibraryItemV2 ORDER BY tm_uid"),
            (std::vector<std::string>{"i1", "i2"}));
  EXPECT_EQ(Rows("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

}  // namespace
