/*
 * Drives DataStore, a process-wide object around one SQLite file, through the scoped
 * DataStoreLock: rows are created, read, changed and removed, odd names and values are tried, and
 * data must survive failed inserts, I/O errors and a dying process. SetUp opens a new file and
 * creates the Book table that most tests use. Insert() takes a lock of its own, so under an outer
 * lock it nests and joins the transaction open there. RawDb reads the file by its path rather than
 * through the store, to check what really reached it. Locks count as references, and the instance
 * can be deleted only when none is left.
 */
#include "store/DataStore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "store/tests/StoreTestSupport.h"
#include "testsupport/TempDir.h"

using TMInternal::ColumnMap;
using TMInternal::DataStore;
using TMInternal::DataStoreLock;
using store_test::RawDb;
using ::testing::StartsWith;

namespace {

class DataStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // init() has to come first, since statements on a store without a database return
    // kReturnCode_NotInitialized. The lock ends with this function, so no reference is left over
    // for the test.
    DataStoreLock lock;
    ASSERT_EQ(lock->init(path_).GetCode(), kReturnCode_OK);
    ASSERT_EQ(
        lock->executeSql("CREATE TABLE Book (id INTEGER PRIMARY KEY, tm_uid TEXT UNIQUE NOT NULL, "
                         "title TEXT, ean TEXT)")
            .GetCode(),
        kReturnCode_OK);
  }
  // Also a check on the test itself: deletion fails if the test left the reference count above or
  // below zero.
  void TearDown() override { EXPECT_EQ(DataStore::deleteInstance().GetCode(), kReturnCode_OK); }

  // The row is a local variable because create() takes it by reference and may erase its id.
  static ReturnCode Insert(const std::string& uid, const std::string& title) {
    DataStoreLock lock;
    ColumnMap row{{"tm_uid", uid}, {"title", title}};
    return lock->create("Book", row);
  }
  std::string Count() {
    RawDb raw(path_);
    return raw.value("SELECT count(*) FROM Book");
  }

  lumo::test::TempDir dir_;
  std::string path_ = dir_.File("store.db");
};

TEST_F(DataStoreTest, CreateBindsEveryColumnAndDropsTheCallersId) {
  DataStoreLock lock;
  // The caller's id is erased from the map and SQLite assigns one, so id <> 99 reads 1. The empty
  // title is stored as an empty string here, unlike in update().
  ColumnMap row{{"id", "99"}, {"tm_uid", "u1"}, {"title", ""}};
  ASSERT_EQ(lock->create("Book", row).GetCode(), kReturnCode_OK);
  EXPECT_EQ(row.count("id"), 0u);
  RawDb raw(path_);
  EXPECT_EQ(raw.rows("SELECT tm_uid, title, id <> 99 FROM Book"),
            (std::vector<std::string>{"u1", "", "1"}));

  // A value that looks like SQL is only ever data.
  ColumnMap tricky{{"tm_uid", "u2"}, {"title", "x'); DROP TABLE Book; --"}};
  ASSERT_EQ(lock->create("Book", tricky).GetCode(), kReturnCode_OK);
  EXPECT_EQ(raw.value("SELECT title FROM Book WHERE tm_uid='u2'"), "x'); DROP TABLE Book; --");
}

TEST_F(DataStoreTest, UpdateWritesEmptyValuesAsNull) {
  ASSERT_EQ(Insert("u1", "Old").GetCode(), kReturnCode_OK);
  DataStoreLock lock;
  ASSERT_EQ(lock->update("Book", "u1", {{"title", ""}, {"ean", "978"}}).GetCode(), kReturnCode_OK);
  RawDb raw(path_);
  // The raw read is needed to see the NULL, because readRowByUid below returns it as an empty
  // string.
  EXPECT_EQ(raw.rows("SELECT title, ean FROM Book"), (std::vector<std::string>{"<null>", "978"}));
  ColumnMap row;
  ASSERT_EQ(lock->readRowByUid("Book", "u1", row).GetCode(), kReturnCode_OK);
  EXPECT_EQ(row["title"], "");
  EXPECT_EQ(row["ean"], "978");
}

TEST_F(DataStoreTest, ReadsFillListsMapsAndColumns) {
  DataStoreLock lock;
  // Without parameters executeSql runs both statements of the text; the form with parameters
  // accepts only one.
  ASSERT_EQ(lock->executeSql("CREATE TABLE Pair (k TEXT, v TEXT); INSERT INTO Pair VALUES "
                             "('a','1'),('b','2'),('a','3')")
                .GetCode(),
            kReturnCode_OK);
  std::map<std::string, ColumnMap> byKey;
  ASSERT_EQ(lock->readAllEx("SELECT * FROM Pair ORDER BY rowid", {}, byKey, "k").GetCode(),
            kReturnCode_OK);
  // Three rows give two entries, as the later row with key "a" replaces the earlier: a=1, b=2, a=3
  // ends as a=3, b=2. ORDER BY rowid fixes which one is last.
  EXPECT_EQ(byKey.size(), 2u);
  EXPECT_EQ(byKey["a"]["v"], "3");
  // A key column the rows lack is looked up, never added to them.
  std::map<std::string, ColumnMap> byMissing;
  ASSERT_EQ(lock->readAllEx("SELECT v FROM Pair WHERE k = 'b'", {}, byMissing, "k").GetCode(),
            kReturnCode_OK);
  // The row is filed under an empty key and keeps only its own column v.
  EXPECT_EQ(byMissing, (std::map<std::string, ColumnMap>{{"", ColumnMap{{"v", "2"}}}}));

  std::vector<std::string> values;
  ASSERT_EQ(lock->read("SELECT v FROM Pair WHERE k = ?", {"a"}, values).GetCode(), kReturnCode_OK);
  EXPECT_EQ(values, (std::vector<std::string>{"1", "3"}));
  std::vector<std::string> column;
  ASSERT_EQ(lock->readColumn("SELECT * FROM Pair", {}, column, "k").GetCode(), kReturnCode_OK);
  EXPECT_EQ(column, (std::vector<std::string>{"a", "b", "a"}));

  ColumnMap untouched{{"keep", "me"}};
  // For readRow, finding no row is an error, and the caller's map keeps its contents.
  EXPECT_EQ(lock->readRow("SELECT * FROM Pair WHERE k = ?", {"zzz"}, untouched).GetCode(),
            kReturnCode_DataStoreException);
  EXPECT_EQ(untouched, (ColumnMap{{"keep", "me"}}));
  EXPECT_EQ(lock->read("SELECT * FROM Missing", values).GetCode(), kReturnCode_DataStoreException);

  std::vector<std::pair<std::string, std::string>> types;
  ASSERT_EQ(lock->getColumnTypes("Book", types).GetCode(), kReturnCode_OK);
  // The columns come sorted by name, not in the order of the CREATE TABLE statement, which was id,
  // tm_uid, title, ean.
  EXPECT_EQ(types, (std::vector<std::pair<std::string, std::string>>{
                       {"ean", "TEXT"}, {"id", "INTEGER"}, {"title", "TEXT"}, {"tm_uid", "TEXT"}}));
  EXPECT_TRUE(lock->tableExists("Book"));
  EXPECT_FALSE(lock->tableExists("Book' OR '1'='1"));
  std::vector<std::string> names;
  ASSERT_EQ(lock->getTableNames(names).GetCode(), kReturnCode_OK);
  // Only a superset is asked for, so that other tables in the database do not break the test.
  EXPECT_THAT(names, ::testing::IsSupersetOf({"Book", "Pair"}));
}

TEST_F(DataStoreTest, RemoveDeletesByBoundValue) {
  Insert("u1", "a");
  Insert("u2", "b");
  DataStoreLock lock;
  // Pasted into the statement, this uid would match every row; bound, it matches none. Deleting
  // nothing still counts as success, so the row count is what proves the point.
  EXPECT_EQ(lock->removeByUid("Book", "u1' OR '1'='1").GetCode(), kReturnCode_OK);
  EXPECT_EQ(Count(), "2");
  EXPECT_EQ(lock->removeByUid("Book", "u1").GetCode(), kReturnCode_OK);
  EXPECT_EQ(Count(), "1");
}

TEST_F(DataStoreTest, NamesThatAreNotIdentifiersNeverReachSql) {
  DataStoreLock lock;
  // SQLite can bind values but not table or column names, so a name has to be checked before it
  // goes into the statement text. This one would close the column list and append a second
  // statement.
  const std::string evil = "title) VALUES ('x'); DROP TABLE Book; --";
  ColumnMap row{{"tm_uid", "u1"}, {evil, "v"}};
  EXPECT_EQ(lock->create("Book", row).GetCode(), kReturnCode_IllegalArgumentException);
  EXPECT_EQ(lock->update("Book", "u1", {{evil, "v"}}).GetCode(),
            kReturnCode_IllegalArgumentException);
  ColumnMap ok{{"tm_uid", "u1"}};
  EXPECT_EQ(lock->create("Book; DROP TABLE Book", ok).GetCode(),
            kReturnCode_IllegalArgumentException);
  EXPECT_EQ(lock->remove("Book", "tm_uid OR 1=1 --", "x").GetCode(),
            kReturnCode_IllegalArgumentException);
  std::vector<std::string> cols;
  EXPECT_EQ(lock->getTableColumns("Book\"); DROP TABLE Book; --", cols).GetCode(),
            kReturnCode_IllegalArgumentException);
  // The return codes alone would not show that nothing ran, so the table and its empty state are
  // checked as well.
  EXPECT_TRUE(lock->tableExists("Book"));
  EXPECT_EQ(Count(), "0");
  // Reserved words are fine once quoted.
  ASSERT_EQ(lock->executeSql("CREATE TABLE Keywords (tm_uid TEXT, \"order\" TEXT)", {}).GetCode(),
            kReturnCode_OK);
  ColumnMap keyword{{"tm_uid", "k"}, {"order", "1"}};
  EXPECT_EQ(lock->create("Keywords", keyword).GetCode(), kReturnCode_OK);
}

TEST_F(DataStoreTest, ParameterisedExecuteRunsExactlyOneStatement) {
  DataStoreLock lock;
  // The second statement makes the call fail as a whole: the insert before it leaves no row
  // either. A lone trailing semicolon, as in the next call, is accepted.
  EXPECT_TRUE(
      lock->executeSql("INSERT INTO Book (tm_uid) VALUES (?); DELETE FROM Book", {"u1"}).IsError());
  EXPECT_EQ(Count(), "0");
  EXPECT_EQ(lock->executeSql("INSERT INTO Book (tm_uid) VALUES (?);", {"u1"}).GetCode(),
            kReturnCode_OK);
  EXPECT_EQ(Count(), "1");
}

TEST_F(DataStoreTest, FailedInsertRollsTheWholeTransactionBack) {
  ASSERT_EQ(Insert("existing", "kept").GetCode(), kReturnCode_OK);
  {
    // The lock opens a transaction here, and the Insert() calls below run inside it although they
    // take locks of their own.
    DataStoreLock lock(true);
    EXPECT_EQ(Insert("new1", "a").GetCode(), kReturnCode_OK);
    ReturnCode dup = Insert("existing", "duplicate uid");
    EXPECT_TRUE(dup.IsError());
    // The native code is SQLite's primary result code, not the extended one for a unique
    // constraint.
    EXPECT_EQ(dup.GetNativeCode(), SQLITE_CONSTRAINT);
    // A statement after the failed insert still reports success, but the transaction can no longer
    // be committed: commit() returns an error and this change is lost with new1.
    EXPECT_TRUE(lock->update("Book", "existing", {{"title", "changed"}}).IsCode(kReturnCode_OK));
    EXPECT_TRUE(lock.commit().IsError());
  }
  RawDb raw(path_);
  EXPECT_EQ(raw.rows("SELECT tm_uid, title FROM Book"),
            (std::vector<std::string>{"existing", "kept"}));
  // The store goes on working.
  EXPECT_EQ(Insert("later", "b").GetCode(), kReturnCode_OK);
  EXPECT_EQ(Count(), "2");
}

TEST_F(DataStoreTest, IoErrorAtCommitLosesNothingThatWasCommittedBefore) {
  ASSERT_EQ(Insert("before", "kept").GetCode(), kReturnCode_OK);
  // The database must be closed and opened again under the failing VFS, because an open connection
  // keeps the one it started with.
  ASSERT_EQ(DataStore::deleteInstance().GetCode(), kReturnCode_OK);
  {
    store_test::FailingVfs vfs;
    DataStoreLock lock;
    ASSERT_EQ(lock->init(path_).GetCode(), kReturnCode_OK);
    ASSERT_EQ(lock.begin().GetCode(), kReturnCode_OK);
    // All 50 rows wait in one transaction, and failures are armed only afterwards, so the first
    // error falls in the commit.
    for (int i = 0; i < 50; ++i)
      ASSERT_EQ(Insert("u" + std::to_string(i), "t").GetCode(), kReturnCode_OK);
    vfs.arm(true);
    ReturnCode committed = lock.commit();
    EXPECT_TRUE(committed.IsError());
    EXPECT_EQ(committed.GetNativeCode(), SQLITE_IOERR);
    vfs.arm(false);
    // Shows that the failed commit left no transaction open: this insert is committed on its own,
    // while the 50 rows stay gone.
    EXPECT_EQ(Insert("after", "t").GetCode(), kReturnCode_OK);
  }
  EXPECT_EQ(DataStore::deleteInstance().GetCode(), kReturnCode_OK);
  RawDb raw(path_);
  EXPECT_EQ(raw.value("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(raw.rows("SELECT tm_uid FROM Book ORDER BY tm_uid"),
            (std::vector<std::string>{"after", "before"}));
  // An I/O error is not damage, so opening the file again must not set it aside under a
  // .corrupted_1 name.
  DataStoreLock reopen;
  EXPECT_EQ(reopen->init(path_).GetCode(), kReturnCode_OK);
  EXPECT_FALSE(std::filesystem::exists(path_ + ".corrupted_1"));
}

TEST_F(DataStoreTest, CrashInsideATransactionLeavesTheLastCommittedState) {
  ASSERT_EQ(Insert("before", "kept").GetCode(), kReturnCode_OK);
  // A SQLite connection must not be carried across fork(), so the parent closes its own first and
  // the child opens another.
  ASSERT_EQ(DataStore::deleteInstance().GetCode(), kReturnCode_OK);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child reports only through its exit code, 2 for a failed open and 3 for a failed insert,
  // which the parent checks below.
  if (child == 0) {
    DataStoreLock lock;
    if (lock->init(path_).IsError()) _exit(2);
    // A tiny page cache makes SQLite write pages into the file before the commit.
    lock->executeSql("PRAGMA cache_size = 1");
    lock.begin();
    // 500 titles of 200 bytes are about 100 KB, far more than the small cache holds, so
    // uncommitted pages spill into the database file.
    for (int i = 0; i < 500; ++i) {
      ColumnMap row{{"tm_uid", "c" + std::to_string(i)}, {"title", std::string(200, 'x')}};
      if (lock->create("Book", row).IsError()) _exit(3);
    }
    // _exit runs no destructors, so the lock gets no chance to commit or roll back.
    _exit(0);  // dies with the transaction open
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // The journal left behind is what lets SQLite undo the spilled pages at the next open. Without
  // it the test would prove nothing about recovery.
  ASSERT_TRUE(std::filesystem::exists(path_ + "-journal"));

  DataStoreLock lock;
  ASSERT_EQ(lock->init(path_).GetCode(), kReturnCode_OK);
  EXPECT_FALSE(std::filesystem::exists(path_ + ".corrupted_1"));
  std::vector<std::string> uids;
  ASSERT_EQ(lock->read("SELECT tm_uid FROM Book", uids).GetCode(), kReturnCode_OK);
  EXPECT_EQ(uids, (std::vector<std::string>{"before"}));
}

TEST_F(DataStoreTest, SingletonIsDeletedOnlyWithoutReferences) {
  {
    DataStoreLock held;
    ReturnCode rc = DataStore::deleteInstance();
    EXPECT_EQ(rc.GetCode(), kReturnCode_DataStoreException);
    EXPECT_THAT(rc.GetInfoText(), StartsWith("failed to shutdown DataStore - references > 0"));
    EXPECT_EQ(Insert("still", "works").GetCode(), kReturnCode_OK);
  }
  // A release with no matching getInstance() takes the count from 0 to -1, which deletion refuses
  // with a message of its own. The getInstance() at the end brings it back to 0 for TearDown.
  DataStore::release();
  ReturnCode negative = DataStore::deleteInstance();
  EXPECT_THAT(negative.GetInfoText(),
              StartsWith("negative reference counter -- too many releases"));
  DataStore::getInstance();
}

TEST_F(DataStoreTest, WithoutDatabaseEveryOperationIsNotInitialised) {
  ASSERT_EQ(DataStore::deleteInstance().GetCode(), kReturnCode_OK);
  // Taking the lock after the deletion yields an instance again, but one with no database until
  // init() is called.
  DataStoreLock lock;
  ColumnMap row{{"tm_uid", "u"}};
  EXPECT_EQ(lock->create("Book", row).GetCode(), kReturnCode_NotInitialized);
  EXPECT_EQ(lock->executeSql("SELECT 1").GetCode(), kReturnCode_NotInitialized);
  EXPECT_FALSE(lock->tableExists("Book"));
  // Transactions stay balanced: the store lock is taken and given back.
  EXPECT_EQ(lock.begin().GetCode(), kReturnCode_NotInitialized);
  EXPECT_EQ(lock.commit().GetCode(), kReturnCode_NotInitialized);
  EXPECT_EQ(lock->shutdown().GetCode(), kReturnCode_DataStoreException);
  // The failed calls, shutdown() included, do not keep the same instance from being opened
  // afterwards.
  ASSERT_EQ(lock->init(path_).GetCode(), kReturnCode_OK);
}

TEST(DataStoreTypes, ColumnTypeNames) {
  // Codes 2 and 4 both give TEXT, so a name cannot be turned back into its code. An unknown code
  // such as 9 is an error and leaves the output string alone.
  const std::pair<int, const char*> cases[] = {
      {0, "INTEGER"}, {1, "DATE"}, {2, "TEXT"}, {3, "FLOAT"}, {4, "TEXT"}};
  for (auto [code, name] : cases) {
    std::string out;
    EXPECT_EQ(DataStore::getColumnTypeName(code, out).GetCode(), kReturnCode_OK);
    EXPECT_EQ(out, name);
  }
  std::string none = "unchanged";
  EXPECT_EQ(DataStore::getColumnTypeName(9, none).GetCode(), kReturnCode_DataStoreException);
  EXPECT_EQ(none, "unchanged");
}

}  // namespace
