/*
 * Runs the local store against real SQLite files: waiting on a locked file, plain row operations,
 * saving records, bulk deletion and the queue of pending sync changes, followed by adapter
 * addresses, generated ids and the locks. The database object is a singleton, so a test that needs
 * it opens it on a temporary file of its own and closes it at the end. Results are checked by
 * return code, where 1000 is success, and often by Query as well, which reads the file over a
 * second connection and so sees just what was committed. Calls that look up or insert a row answer
 * its id instead, with 0 for none.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "LegacyFixtures.h"
#include "legacyclient/services/TextHelpers.h"
#include "legacyclient/store/Annotation.h"
#include "legacyclient/store/DataStore.h"
#include "legacyclient/store/LocalKeyValue.h"
#include "legacyclient/store/MACAddress.h"
#include "legacyclient/store/SyncItem.h"
#include "legacyclient/store/UniqueIdGenerator.h"
#include "testsupport/SqliteLockWatch.h"
#include "testsupport/TempDir.h"

using namespace TMClient_1_0;
using namespace legacy_fixtures;
using lumo::test::TempDir;

namespace {

// Gives a test an empty database in its own directory. TearDown closes the singleton while dir
// still exists, because members are destroyed after TearDown has run.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir.File("ClientAPI.db");
    ASSERT_EQ(SqliteDatabase::getInstance().openDatabaseFile(path), 1000);
  }
  void TearDown() override { SqliteDatabase::getInstance().close(); }
  std::string Count(const std::string& table, const std::string& where = "") {
    return Query(path, "SELECT count(*) FROM " + table + (where.empty() ? "" : " WHERE " + where));
  }

  TempDir dir;
  std::string path;
};

// A record of the key-value table used to exercise the base operations.
class KeyValueRecord : public ActiveRecord {
 public:
  // The base class adds its own columns first; leaving that call out would lose the id and the
  // times that save and find depend on.
  void toMap(ColumnMap& map) const override {
    ActiveRecord::toMap(map);
    map["keyname"] = key;
  }
  void fromMap(const ColumnMap& map) override {
    ActiveRecord::fromMap(map);
    key = MapText(map, "keyname");
  }
  int getTableId() const override { return kTableLocalKeyValue; }
  std::string key;
};

}  // namespace

// Another connection's short transaction holds the file; the store's write waits for it instead
// of failing at once with "database is locked".
TEST(LegacyStoreBusy, AWriteWaitsForAnotherConnectionsShortTransaction) {
  TempDir dir;
  const std::string path = dir.File("ClientAPI.db");
  std::mutex lock;
  std::condition_variable changed;
  bool storeWaiting = false;
  // The callback runs when SQLite reports the file locked. It sets the flag under the mutex, so
  // the holder thread can't miss the change between testing the flag and going to sleep.
  lumo::test::SqliteLockWatch watch([&] {
    std::lock_guard<std::mutex> hold(lock);
    storeWaiting = true;
    changed.notify_all();
  });
  SqliteDatabase& db = SqliteDatabase::getInstance();
  ASSERT_EQ(db.openDatabaseFile(path), 1000);
  ASSERT_EQ(db.exec("CREATE TABLE busy_probe (a TEXT)"), 1000);

  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  // BEGIN EXCLUSIVE takes the lock at once, before the holder thread or the store's write starts,
  // so the write is certain to meet a locked file.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE; INSERT INTO busy_probe VALUES ('other');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // Commits only after the store has been seen waiting, so the test doesn't depend on a guessed
  // delay. The 20 seconds are just a cap: on a timeout the thread still commits and the test ends
  // with a failure instead of hanging.
  std::thread holder([&] {
    std::unique_lock<std::mutex> hold(lock);
    bool waited = changed.wait_for(hold, std::chrono::seconds(20), [&] { return storeWaiting; });
    EXPECT_TRUE(waited) << "the store's write never found the file locked";
    // Released before the commit so that further lock callbacks on the store's thread aren't held
    // up by it.
    hold.unlock();
    EXPECT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  });
  ReturnCode written = db.exec("INSERT INTO busy_probe VALUES ('store')");
  // The thread uses the other connection and the flag, so it has to end before the connection is
  // closed and the flag is read without the mutex.
  holder.join();
  sqlite3_close(other);
  db.close();
  EXPECT_EQ(written, 1000);
  EXPECT_TRUE(storeWaiting);
  EXPECT_EQ(Query(path, "SELECT count(*) FROM busy_probe"), "2");
}

TEST_F(StoreTest, ReadFirstAndInsertIgnoreRowKeys) {
  DataStore& store = DataStore::getInstance();
  ColumnMap row, filter;
  EXPECT_EQ(store.readFirst(kTableLocalKeyValue, row, filter), 0);
  // The caller's id of 999 is dropped and the table gives the row its own, as the two checks on id
  // show.
  ColumnMap values{{"id", "999"}, {"keyname", "a"}, {"value_1", "x"}};
  const int64_t id = store.insert(kTableLocalKeyValue, values);
  EXPECT_NE(id, 0);
  EXPECT_NE(id, 999);
  // The filter is changed in place: id and created are struck out and keyname alone is left, hence
  // the size of 1. If they had counted, 12345 would have matched no row.
  filter = {{"id", "12345"}, {"created", "1"}, {"keyname", "a"}};
  EXPECT_EQ(store.readFirst(kTableLocalKeyValue, row, filter), id);
  EXPECT_EQ(filter.size(), 1u);
  EXPECT_EQ(row["value_1"], "x");
  // With no condition at all, the first row of the table is the answer.
  filter.clear();
  EXPECT_EQ(store.readFirst(kTableLocalKeyValue, row, filter), id);

  // A unique-index conflict stores nothing and answers 0, not an older id.
  ColumnMap state{{"product_ean", "9780000000001"}};
  EXPECT_NE(store.insert(kTableProductStates, state), 0);
  state = {{"product_ean", "9780000000001"}};
  EXPECT_EQ(store.insert(kTableProductStates, state), 0);

  // A filter holding nothing but an id removes no row, yet the call still answers 1000, so success
  // here does not mean that something was deleted.
  ColumnMap onlyId{{"id", Int64ToString(id)}};
  EXPECT_EQ(store.removeWhere(kTableLocalKeyValue, onlyId), 1000);
  EXPECT_EQ(Count("tm_local_key_value"), "1");
  std::string name;
  EXPECT_EQ(store.getTableName(15, name), 1008);
  EXPECT_EQ(store.getTableName(4, name), 1000);
  EXPECT_EQ(name, "tm_client_software_version");
}

TEST_F(StoreTest, SaveInsertsThenUpdatesAndTimesStay64Bit) {
  KeyValueRecord record;
  record.key = "k";
  // Larger than 2147483647, the highest signed 32-bit value, so a time cut to 32 bits anywhere
  // between save and fromMap would come back different.
  const int64_t after2038 = 4102444800;  // 2100-01-01
  record.setCreated(after2038);
  record.setModified(after2038 + 5);
  ASSERT_EQ(record.save(), 1000);
  const int64_t id = record.getId();
  ASSERT_NE(id, 0);
  ColumnMap row, filter{{"keyname", "k"}};
  ASSERT_EQ(ActiveRecord::find(kTableLocalKeyValue, row, filter), id);
  KeyValueRecord loaded;
  loaded.fromMap(row);
  EXPECT_EQ(loaded.getCreated(), after2038);
  EXPECT_EQ(loaded.getModified(), after2038 + 5);

  // The record now carries an id, so this save updates its row. The unchanged id and the count of
  // 1 rule out a second insert.
  record.key = "k2";
  ASSERT_EQ(record.save(), 1000);
  EXPECT_EQ(record.getId(), id);
  EXPECT_EQ(Count("tm_local_key_value"), "1");
  EXPECT_EQ(Query(path, "SELECT keyname FROM tm_local_key_value"), "k2");

  // Text that is no number reads as 0, while a negative number keeps its sign.
  KeyValueRecord bad;
  bad.fromMap({{"created", "abc"}, {"modified", "-7"}});
  EXPECT_EQ(bad.getCreated(), 0);
  EXPECT_EQ(bad.getModified(), -7);

  // A write that cannot happen does not answer 1000.
  Exec(path, "DROP TABLE tm_local_key_value");
  // With the table gone, both paths are tried: record has an id and goes through the update, fresh
  // has none and goes through the insert. The failed insert must leave the id at 0, or the object
  // would look saved.
  record.key = "k3";
  EXPECT_EQ(record.save(), 1008);
  KeyValueRecord fresh;
  EXPECT_EQ(fresh.save(), 1008);
  EXPECT_EQ(fresh.getId(), 0);
}

TEST_F(StoreTest, DeleteAllOfKindsKeepsSideloadedWhenAsked) {
  // The folder row of the cloud book names its locker_item_ean, 'cloud-l', and not its ean. The
  // side-loaded book has no locker ean and is named by its ean, so the folder clean-up has to
  // handle both forms. Contributor links go by product id, 1 and 2.
  Exec(path, R"SQL(
    INSERT INTO tm_client_products (id, ean, locker_item_ean, sideloaded) VALUES (1, 'cloud', 'cloud-l', 0);
    INSERT INTO tm_client_products (id, ean, sideloaded) VALUES (2, 'side', 1);
    INSERT INTO tm_client_product_contributor VALUES (1, 5), (2, 5);
    INSERT INTO tm_client_folder_product (folder_id, product_ean) VALUES ('f', 'cloud-l'), ('f', 'side');
    INSERT INTO tm_client_product_states (product_ean) VALUES ('cloud'), ('side');
    INSERT INTO tm_client_bookmarks (product_ean) VALUES ('cloud'), ('side');
    INSERT INTO tm_client_sync_items (data_type) VALUES ('1'), ('8'), ('12');
  )SQL");
  DataStore& store = DataStore::getInstance();
  // Of the queued changes only type 8 goes, the one belonging to product states; 1 and 12 belong
  // to kinds not asked for.
  EXPECT_EQ(store.deleteAllOfKinds(true, kKindProductStates | kKindBookmarks), 1000);
  EXPECT_EQ(Query(path, "SELECT group_concat(product_ean) FROM tm_client_product_states"), "side");
  EXPECT_EQ(Count("tm_client_bookmarks"), "0");  // bookmarks of side-loaded books go too
  EXPECT_EQ(Query(path, "SELECT group_concat(data_type) FROM tm_client_sync_items"), "1,12");

  // Removing product 1 takes its contributor link, its folder row and the queued changes of type 1
  // with it, while everything tied to product 2 stays.
  EXPECT_EQ(store.deleteAllOfKinds(true, kKindProducts), 1000);
  EXPECT_EQ(Query(path, "SELECT group_concat(ean) FROM tm_client_products"), "side");
  EXPECT_EQ(Query(path, "SELECT group_concat(product_id) FROM tm_client_product_contributor"), "2");
  EXPECT_EQ(Query(path, "SELECT group_concat(product_ean) FROM tm_client_folder_product"), "side");
  EXPECT_EQ(Query(path, "SELECT group_concat(data_type) FROM tm_client_sync_items"), "12");

  EXPECT_EQ(store.deleteAllOfKinds(false, kKindAll), 1000);
  EXPECT_EQ(Count("tm_client_products"), "0");
  EXPECT_EQ(Count("tm_client_sync_items"), "0");
}

TEST_F(StoreTest, SyncQueueMergesPendingChanges) {
  // Starts at -1 so that the 0 below can only have been written by count.
  int64_t n = -1;
  EXPECT_EQ(SyncItem::count(n), 1000);
  EXPECT_EQ(n, 0);

  // Add twice: the second conflicts.
  EXPECT_EQ(SyncItem::queueChange(1, 7, "", SyncItem::kAdd, "d"), 1000);
  EXPECT_EQ(SyncItem::queueChange(1, 7, "", SyncItem::kAdd, "d"), 1010);
  EXPECT_EQ(Count("tm_client_sync_items"), "1");
  // Replace after a pending add keeps only the add; with other data it is a second row.
  EXPECT_EQ(SyncItem::queueChange(1, 7, "", SyncItem::kReplace, "d"), 1000);
  EXPECT_EQ(Count("tm_client_sync_items"), "1");
  EXPECT_EQ(SyncItem::queueChange(1, 7, "", SyncItem::kReplace, "other"), 1000);
  EXPECT_EQ(Count("tm_client_sync_items"), "2");
  // Empties the queue so that the counts of the next case start from zero.
  SyncItem::removeAll();

  // Add then delete of a record the service never saw leaves nothing.
  EXPECT_EQ(SyncItem::queueChange(3, 9, "", SyncItem::kAdd, "d"), 1000);
  EXPECT_EQ(SyncItem::queueChange(3, 9, "", SyncItem::kDelete, "d"), 1000);
  EXPECT_EQ(Count("tm_client_sync_items"), "0");
  // With a server id, one delete stays; a replace after it conflicts.
  EXPECT_EQ(SyncItem::queueChange(3, 9, "srv", SyncItem::kAdd, "d"), 1000);
  EXPECT_EQ(SyncItem::queueChange(3, 9, "srv", SyncItem::kDelete, "d"), 1000);
  EXPECT_EQ(Count("tm_client_sync_items", "sync_operation = '3'"), "1");
  EXPECT_EQ(Count("tm_client_sync_items"), "1");
  EXPECT_EQ(SyncItem::queueChange(3, 9, "srv", SyncItem::kReplace, "d"), 1010);
  EXPECT_EQ(SyncItem::queueChange(3, 9, "srv", SyncItem::kDelete, "d"), 1010);
  EXPECT_EQ(SyncItem::count(n), 1000);
  EXPECT_EQ(n, 1);
}

TEST_F(StoreTest, SyncQueueFiltersAndAcknowledgedRemoval) {
  const int64_t bigId = 9780000000001;  // a 13-digit id must not wrap
  const int64_t anchor = 4102444800;
  // One unacknowledged row from the server and two acknowledged local ones, each of another type,
  // give the searches and removals below something to tell apart.
  ASSERT_EQ(SyncItem::insertRow(1, bigId, "s1", SyncItem::kServer, SyncItem::kAdd, false, false,
                                anchor, "p"),
            1000);
  ASSERT_EQ(
      SyncItem::insertRow(8, 2, "s2", SyncItem::kLocal, SyncItem::kReplace, true, true, 0, "q"),
      1000);
  ASSERT_EQ(
      SyncItem::insertRow(9, 3, "s3", SyncItem::kLocal, SyncItem::kDelete, true, true, 0, "r"),
      1000);

  std::vector<std::unique_ptr<SyncItem>> items;
  // This combination of arguments returns all three rows, although they differ in type, source,
  // operation and flags.
  ASSERT_EQ(SyncItem::findMatching(0, 2, 2, 1, 0, 3, 0, items), 1000);
  EXPECT_EQ(items.size(), 3u);
  items.clear();
  // Type 1, 0 in second place and the server as source narrow the result to the first row.
  ASSERT_EQ(SyncItem::findMatching(1, 0, 2, 1, 0, SyncItem::kServer, 0, items), 1000);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]->getDataId(), bigId);
  EXPECT_EQ(items[0]->getSyncAnchor(), anchor);
  EXPECT_EQ(items[0]->serverId(), "s1");
  EXPECT_EQ(items[0]->data(), "p");
  EXPECT_FALSE(items[0]->isAcked());
  items.clear();
  // The anchor and the 13-digit id now select the same row, so both are compared at full width.
  ASSERT_EQ(SyncItem::findMatching(0, 2, 2, 1, anchor, 3, bigId, items), 1000);
  EXPECT_EQ(items.size(), 1u);

  // The flags are read back through a new SyncItem, which shows that update wrote them to the
  // table and not just to the object.
  items[0]->setAcked(true);
  items[0]->setMapped(true);
  ASSERT_EQ(items[0]->update(), 1000);
  ColumnMap row, filter{{"server_id", "s1"}};
  ASSERT_NE(DataStore::getInstance().readFirst(kTableSyncItems, row, filter), 0);
  SyncItem loaded;
  loaded.fromMap(row);
  EXPECT_EQ(loaded.getDataId(), bigId);
  EXPECT_TRUE(loaded.isMapped());

  // Rows 8 and 9 are both acknowledged, but only 8 is of the kind asked for. The kKindAll call
  // then clears row 1 too, which works because it was marked acknowledged above.
  EXPECT_EQ(SyncItem::removeAcknowledged(kKindProductStates), 1000);
  EXPECT_EQ(Query(path, "SELECT group_concat(data_type) FROM tm_client_sync_items"), "1,9");
  EXPECT_EQ(SyncItem::removeAcknowledged(kKindAll), 1000);
  EXPECT_EQ(Count("tm_client_sync_items"), "0");
}

namespace {
// Replaces the hardware read with given bytes and counts the reads, which makes the caching
// visible.
class FixedAddress : public MACAddress {
 public:
  explicit FixedAddress(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  int reads = 0;

 protected:
  std::vector<uint8_t> readAdapterAddress() override {
    ++reads;
    return bytes_;
  }

 private:
  std::vector<uint8_t> bytes_;
};
}  // namespace

TEST(LegacyAdapterAddress, FormsAndIds) {
  FixedAddress mac({0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E});
  // Six bytes become eight by putting FF FE in the middle and flipping bit 0x02 of the first byte,
  // so 00 becomes 02. The second call must not read the adapter again.
  EXPECT_EQ(mac.GetEUI64(), (std::vector<uint8_t>{0x02, 0x1A, 0x2B, 0xFF, 0xFE, 0x3C, 0x4D, 0x5E}));
  mac.GetEUI64();
  EXPECT_EQ(mac.reads, 1);

  // An eight-byte address is used as it stands. The 48-bit form drops the two middle bytes, here 3
  // and 4, and flips the same bit back, from 02 to 00.
  FixedAddress eight({0x02, 1, 2, 3, 4, 5, 6, 7});
  EXPECT_EQ(eight.GetEUI64(), (std::vector<uint8_t>{0x02, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(eight.address48(), (std::vector<uint8_t>{0x00, 1, 2, 5, 6, 7}));

  // An empty answer isn't cached, so an adapter that appears later can still be found: two calls
  // make two reads.
  FixedAddress none({});
  EXPECT_TRUE(none.GetEUI64().empty());
  none.GetEUI64();
  EXPECT_EQ(none.reads, 2);

  // The loopback entry with its zero address is passed over and eth0 supplies the bytes.
  TempDir net;
  net.Write("lo/address", "00:00:00:00:00:00\n");
  net.Write("eth0/address", "00:1a:2b:3c:4d:5e\n");
  SysfsMACAddress sysfs(net.path());
  EXPECT_EQ(sysfs.GetEUI64().size(), 8u);
  EXPECT_EQ(sysfs.address48(), (std::vector<uint8_t>{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}));

  const auto when =
      std::chrono::system_clock::time_point(std::chrono::milliseconds(4102444800123LL));
  // The clock stands still, so ids made at the same instant must still differ; the difference is
  // confined to the last two of the 26 characters.
  UniqueIdGenerator ids(mac, [when] { return when; });
  const std::string a = ids.next();
  const std::string b = ids.next();
  EXPECT_EQ(a.size(), 26u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.substr(0, 24), b.substr(0, 24));
  // Eight bytes of seconds, lowest first, then two of milliseconds: 4102444800 is 0xF4865700,
  // stored as 00 57 86 F4 and four zeros, and the remaining 123 ms give 123, 0.
  const auto time = WinExtendedTime(when);
  EXPECT_EQ(time, (std::vector<uint8_t>{0x00, 0x57, 0x86, 0xF4, 0, 0, 0, 0, 123, 0}));
}

TEST(LegacyLocks, SyncLockIsOnlyTriedAndDataLockIsReentrant) {
  CriticalSection& sync = CriticalSection::sync();
  ASSERT_TRUE(sync.tryEnter());
  // Starts as true, so false can only come from the failed try. The join makes the value ready to
  // read.
  bool other = true;
  std::thread([&] { other = CriticalSection::sync().tryEnter(); }).join();
  EXPECT_FALSE(other);
  sync.leave();
  {
    ScopedLock outer;
    ScopedLock inner;  // the same thread takes the data lock again
  }
  // Both guards have ended, so another thread can get the lock. It has to leave it itself, since
  // the lock belongs to the thread that took it.
  std::thread([&] {
    other = CriticalSection::global().tryEnter();
    if (other) CriticalSection::global().leave();
  }).join();
  EXPECT_TRUE(other);
}

// The guard lets go and takes again, tries without waiting, and leaves only what it holds.
TEST(LegacyLocks, TheGuardLocksUnlocksAndTries) {
  // Asks from a second thread, because a try on the holder's own thread could succeed and prove
  // nothing. If the try works, the guard gives the lock back before the join returns.
  auto freeElsewhere = [](CriticalSection& section) {
    bool free = false;
    std::thread([&] {
      ScopedLock other(section, ScopedLock::Deferred{});
      free = other.tryLock();
    }).join();
    return free;
  };
  CriticalSection& sync = CriticalSection::sync();
  {
    ScopedLock guard(sync, ScopedLock::Deferred{});
    EXPECT_FALSE(guard.held());
    EXPECT_TRUE(freeElsewhere(sync));
    EXPECT_TRUE(guard.tryLock());
    EXPECT_TRUE(guard.tryLock());  // held already: not taken twice
    EXPECT_FALSE(freeElsewhere(sync));
    guard.unlock();
    guard.unlock();
    EXPECT_FALSE(guard.held());
    EXPECT_TRUE(freeElsewhere(sync));
    // Locking twice through one guard takes the lock once. Otherwise the single release at the end
    // of the block would leave it held and the last check would fail.
    guard.lock();
    guard.lock();
    EXPECT_FALSE(freeElsewhere(sync));
  }
  EXPECT_TRUE(freeElsewhere(sync));
}

// The key-value rows and the removal of an author's annotations wait for the data lock that
// another thread holds.
TEST_F(StoreTest, KeyValueRowsAndAuthorRemovalTakeTheDataLock) {
  ASSERT_TRUE(LocalKeyValue::findOrCreate("present"));
  struct Case {
    const char* what;
    std::function<void()> run;
  } cases[] = {
      {"find", [] { LocalKeyValue::find("present"); }},
      {"findOrCreate", [] { LocalKeyValue::findOrCreate("new"); }},
      {"readValue",
       [] {
         std::string v;
         LocalKeyValue::readValue("present", v);
       }},
      {"removeByKey", [] { LocalKeyValue::removeByKey("new"); }},
      {"removeByProductAndAuthor",
       [] { TextAnnotation::removeByProductAndAuthor("9780000000001", "ann"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Taken before the worker starts, so the call under test finds the lock held from its first
    // moment.
    ScopedLock held;
    std::atomic<bool> done{false};
    std::thread worker([&] {
      c.run();
      done = true;
    });
    // Time enough for a call that ignores the lock to finish and set done, which would fail the
    // check below.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(done.load()) << "ran while the data lock was held elsewhere";
    // Has to come before the join: the worker is waiting for this lock, and joining first would
    // block both threads for good.
    held.unlock();
    worker.join();
    EXPECT_TRUE(done.load());
  }
}
