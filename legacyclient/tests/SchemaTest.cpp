/*
 * Checks how opening a database file brings its tables to version 29, starting from new, empty,
 * older, newer and damaged files. A test prepares the file at path, opens it through the
 * SqliteDatabase singleton, closes it and then inspects it by path with Query, HasObject and
 * HasColumn. The singleton, the secure store holder and the crypto settings are shared by the
 * whole process, so TearDown resets them after each test. A test that expects the device row to
 * move installs an encrypted store before the open.
 */
#include <gtest/gtest.h>

#include "LegacyFixtures.h"
#include "legacyclient/services/Crypto.h"
#include "legacyclient/services/SecureDataStore.h"
#include "legacyclient/services/SecureRegistryStore.h"
#include "legacyclient/store/SqliteDatabase.h"
#include "testsupport/TempDir.h"

using namespace TMClient_1_0;
using namespace legacy_fixtures;
using lumo::test::TempDir;

namespace {

class SchemaTest : public ::testing::Test {
 protected:
  void SetUp() override { path = dir.File("ClientAPI.db"); }
  void TearDown() override {
    SqliteDatabase::getInstance().close();
    // The flag lives on the singleton, so a value left set would carry over into the next test in
    // the same process and fail its EXPECT_FALSE check.
    SqliteDatabase::getInstance().slowSyncRequired = false;
    SecureDataStoreHolder::SetStore(nullptr);
    SetCryptoSettings(nullptr);
  }
  // Closes even after a failed open, so that the checks that follow see what the file itself
  // holds, not state kept by the library's connection.
  ReturnCode Open() {
    const ReturnCode rc = SqliteDatabase::getInstance().openDatabaseFile(path);
    SqliteDatabase::getInstance().close();
    return rc;
  }
  std::string Version() {
    return Query(path, "SELECT schema_version FROM tm_schema_version WHERE id = 0");
  }
  // The settings must be in place before create(), which takes the key file from them.
  void InstallEncryptedStore() {
    SetCryptoSettings(std::make_shared<legacy_fixtures::KeyFileCrypto>(dir.File("key.pem")));
    SecureDataStoreHolder::SetStore(SecureRegistryStore::create());
  }
  void ExpectVersion29Layout() {
    EXPECT_EQ(Version(), "29");
    EXPECT_FALSE(HasObject(path, "tm_client_device"));
    EXPECT_FALSE(HasObject(path, "tm_client_product_states_i1"));
    EXPECT_FALSE(HasObject(path, "index_locker_status"));
    EXPECT_TRUE(HasObject(path, "index_tm_client_tags_object_id"));
    EXPECT_TRUE(HasColumn(path, "tm_client_bookmarks", "color"));
    EXPECT_TRUE(HasColumn(path, "tm_client_text_annotations", "author"));
    EXPECT_TRUE(HasColumn(path, "tm_client_folder_product", "product_ean"));
    EXPECT_TRUE(HasColumn(path, "tm_client_product_states", "lend_ended"));
    EXPECT_TRUE(HasColumn(path, "tm_client_contributor", "middlename"));
    EXPECT_TRUE(HasObject(path, "tm_client_analytics"));
  }

  TempDir dir;
  std::string path;
};

}  // namespace

TEST_F(SchemaTest, NewMissingOrEmptyFilesRunTheWholeChain) {
  ASSERT_EQ(Open(), 1000);
  ExpectVersion29Layout();
  EXPECT_FALSE(SqliteDatabase::getInstance().slowSyncRequired);
  EXPECT_EQ(Query(path, "SELECT count(*) FROM tm_local_key_value"), "0");

  path = dir.Write("empty.db", "");
  ASSERT_EQ(Open(), 1000);
  ExpectVersion29Layout();
}

TEST_F(SchemaTest, FixtureVersionsReach29) {
  // Each version gets a file of its own, so no start depends on the one before. 11 and 21 join the
  // chain midway, and 29 has nothing left to do.
  for (int version : {0, 11, 21, 29}) {
    SCOPED_TRACE(version);
    path = dir.File("v" + std::to_string(version) + ".db");
    WriteDatabaseAtVersion(path, version);
    ASSERT_EQ(Open(), 1000);
    ExpectVersion29Layout();
    EXPECT_FALSE(SqliteDatabase::getInstance().slowSyncRequired);
  }
}

TEST_F(SchemaTest, AFailingStepIsRolledBackWholeAndTheOpenFails) {
  // An installation at 10 whose lend_message column already exists: step 10 to 11 fails at its
  // last statement, after it created the tags table and its indexes.
  WriteDatabaseAtVersion(path, 10);
  Exec(path, "ALTER TABLE tm_client_product_states add lend_message TEXT");
  EXPECT_EQ(Open(), 1008);
  EXPECT_EQ(Version(), "10");
  // Traces of the step that must vanish with it. Together with the version still at 10 they show
  // that a retry starts from an unchanged layout.
  EXPECT_FALSE(HasObject(path, "tm_client_tags"));
  EXPECT_FALSE(HasObject(path, "index_tm_client_tags_name"));
  EXPECT_FALSE(HasColumn(path, "tm_client_device", "last_products_sync"));
  EXPECT_FALSE(HasColumn(path, "tm_client_text_annotations", "tags"));
  // The next open resumes at the same place and fails the same way.
  EXPECT_EQ(Open(), 1008);
  EXPECT_EQ(Version(), "10");
}

TEST_F(SchemaTest, LaterReleasesVersionIsLeftAlone) {
  WriteDatabaseAtVersion(path, 29);
  Exec(path, "UPDATE tm_schema_version SET schema_version = 30");
  EXPECT_EQ(Open(), 1000);
  EXPECT_EQ(Version(), "30");
}

TEST_F(SchemaTest, DeviceRowMovesIntoTheSecureStoreAndLeavesNoPasswordInTheFile) {
  WriteDatabaseAtVersion(path, 16);
  Exec(
      path,
      "INSERT INTO tm_client_device (email, password, device_id, device_name, last_sync, created, modified) VALUES "
      "('me@example.org', 'hunter2-secret-pw', 'dev-77', 'Reader', 4102444800, 1, 2)");
  InstallEncryptedStore();
  // Not Open(), which would close the database: the store keeps its rows in that database, and the
  // reads below need it open.
  ASSERT_EQ(SqliteDatabase::getInstance().openDatabaseFile(path), 1000);
  SecureDataStoreBase* store = SecureDataStoreHolder::GetStore();
  EXPECT_EQ(store->getString("email"), "me@example.org");
  EXPECT_EQ(store->getString("device_id"), "dev-77");
  EXPECT_EQ(store->getString("password"), "hunter2-secret-pw");
  // The number comes back as decimal text. It is above 2147483647, so a cut to a signed 32-bit
  // value on the way would show here.
  EXPECT_EQ(store->getString("last_sync"), "4102444800");
  SqliteDatabase::getInstance().close();
  ExpectVersion29Layout();
  EXPECT_EQ(Query(path, "SELECT value_2 FROM tm_local_key_value WHERE keyname = 'password'"),
            "Crypto CNG");
  // Searches the raw bytes because SQLite can leave deleted content in free pages, where no query
  // would find it.
  EXPECT_EQ(TempDir::Read(path).find("hunter2-secret-pw"), std::string::npos);
}

TEST_F(SchemaTest, DeviceRowStaysWhenNoEncryptedStoreTakesIt) {
  WriteDatabaseAtVersion(path, 16);
  Exec(
      path,
      "INSERT INTO tm_client_device (email, password, device_id) VALUES ('me@example.org', 'pw', 'dev-77')");
  // With no store installed the holder gives out its stub, which refuses to keep a password, so
  // the step fails and the row stays.
  EXPECT_EQ(Open(), 1008);
  EXPECT_EQ(Version(), "16");
  EXPECT_EQ(Query(path, "SELECT email FROM tm_client_device"), "me@example.org");
  EXPECT_EQ(Query(path, "SELECT count(*) FROM tm_local_key_value"), "0");
}

TEST_F(SchemaTest, FolderLinksAreCarriedOverAtVersion21) {
  WriteDatabaseAtVersion(path, 21);
  // Links go from numeric row ids to pairs of folder_id text and EAN. Product 2 shows that
  // locker_item_ean wins over ean, product 3 that a NULL there falls back to ean. Link (11, 4)
  // names no product and (12, 1) no folder, so three of the five links remain.
  Exec(path, R"SQL(
    INSERT INTO tm_client_products (id, ean, locker_item_ean) VALUES (1, '9780000000001', '9780000000001');
    INSERT INTO tm_client_products (id, ean, locker_item_ean) VALUES (2, '9780000000002', '9789999999992');
    INSERT INTO tm_client_products (id, ean, locker_item_ean) VALUES (3, '9780000000003', NULL);
    INSERT INTO tm_client_folders (id, folder_id, details) VALUES (10, 'f-ten', 'Ten');
    INSERT INTO tm_client_folders (id, folder_id, details) VALUES (11, 'f-eleven', 'Eleven');
    INSERT INTO tm_client_folder_product VALUES (10, 1);
    INSERT INTO tm_client_folder_product VALUES (10, 2);
    INSERT INTO tm_client_folder_product VALUES (11, 3);
    INSERT INTO tm_client_folder_product VALUES (11, 4);
    INSERT INTO tm_client_folder_product VALUES (12, 1);
  )SQL");
  ASSERT_EQ(Open(), 1000);
  ExpectVersion29Layout();
  EXPECT_EQ(Query(path, "SELECT count(*) FROM tm_client_folder_product"), "3");
  EXPECT_EQ(
      Query(path, "SELECT group_concat(folder_id || ':' || product_ean, ',') FROM (SELECT * FROM "
                  "tm_client_folder_product ORDER BY id)"),
      "f-ten:9780000000001,f-ten:9789999999992,f-eleven:9780000000003");
}

TEST_F(SchemaTest, DamagedButReadableFileIsSetAside) {
  // A file that opens and answers queries, but whose index no longer matches its table: the
  // integrity check runs and reports problems instead of "ok".
  const std::string damaged = dir.File("damaged.db");
  // The index is built over x, which holds 1 to 50, and then relabelled as one over y, which holds
  // 999 down to 950. A connection that reads the changed definition finds entries that match no
  // row.
  Exec(damaged, R"SQL(
    CREATE TABLE t(x, y);
    CREATE INDEX ti ON t(x);
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50)
      INSERT INTO t SELECT i, 1000 - i FROM n;
    PRAGMA writable_schema = ON;
    UPDATE sqlite_master SET sql = 'CREATE INDEX ti ON t(y)' WHERE name = 'ti';
  )SQL");
  ASSERT_NE(Query(damaged, "PRAGMA integrity_check"), "ok");
  ASSERT_EQ(Query(damaged, "SELECT count(*) FROM t"), "50");
  // Occupies the first name, so the set-aside file has to take number 2 and must not overwrite
  // this one.
  dir.Write("damaged.db.corrupted_1", "taken");
  path = damaged;
  ASSERT_EQ(Open(), 1000);
  ExpectVersion29Layout();
  EXPECT_EQ(Query(dir.File("damaged.db.corrupted_2"), "SELECT count(*) FROM t"), "50");
  EXPECT_EQ(TempDir::Read(dir.File("damaged.db.corrupted_1")), "taken");
}
