#include "store/SQLiteDatabase.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "foundation/Logger.h"
#include "store/tests/StoreTestSupport.h"
#include "testsupport/SqliteLockWatch.h"
#include "testsupport/TempDir.h"

using TMInternal::SQLiteDatabase;
using TMInternal::SQLiteQuery;
using store_test::RawDb;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

bool Exists(const std::string& path) { return std::filesystem::exists(path); }

class SQLiteDatabaseTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (db_.isOpen()) db_.shutdownDB();
  }
  lumo::test::TempDir dir_;
  std::string path_ = dir_.File("lib.db");
  SQLiteDatabase db_;
};

TEST_F(SQLiteDatabaseTest, MissingFileIsCreatedEmpty) {
  ReturnCode rc = db_.openDatabaseFile(path_);
  EXPECT_EQ(rc.GetCode(), kReturnCode_OK);
  EXPECT_THAT(rc.GetInfoText(),
              StartsWith("successfully opened or created a database at " + path_));
  EXPECT_TRUE(Exists(path_));
  EXPECT_FALSE(Exists(path_ + ".corrupted_1"));
}

// The store is the user's alone, whatever the umask: a new file, one an earlier version left
// readable by others, and the journal of a write.
TEST_F(SQLiteDatabaseTest, TheFileAndItsJournalAreReadableByTheirUserOnly) {
  const mode_t old = umask(022);
  auto mode = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 01000u;
  };
  ASSERT_EQ(db_.openDatabaseFile(path_).GetCode(), kReturnCode_OK);
  EXPECT_EQ(mode(path_), 0600u);
  db_.shutdownDB();

  std::string earlier = dir_.File("earlier.db");
  {
    RawDb raw(earlier);
    raw.exec("CREATE TABLE t(a)");
  }
  chmod(earlier.c_str(), 0644);
  SQLiteDatabase second;
  ASSERT_EQ(second.openDatabaseFile(earlier).GetCode(), kReturnCode_OK);
  EXPECT_EQ(mode(earlier), 0600u);
  // SQLite makes a rollback journal with the database's mode: held open by a write in progress.
  RawDb writer(earlier);
  ASSERT_EQ(writer.exec("BEGIN; INSERT INTO t VALUES (1)"), SQLITE_OK);
  EXPECT_EQ(mode(earlier + "-journal"), 0600u);
  writer.exec("ROLLBACK");
  second.shutdownDB();
  umask(old);
}

TEST_F(SQLiteDatabaseTest, FileThatIsNoDatabaseMovesToFirstFreeName) {
  dir_.Write("lib.db", std::string(4096, 'x'));
  dir_.Write("lib.db.corrupted_1", "one");
  dir_.Write("lib.db.corrupted_2", "two");
  ASSERT_EQ(db_.openDatabaseFile(path_).GetCode(), kReturnCode_OK);
  EXPECT_EQ(lumo::test::TempDir::Read(path_ + ".corrupted_3"), std::string(4096, 'x'));
  EXPECT_EQ(lumo::test::TempDir::Read(path_ + ".corrupted_1"), "one");
  EXPECT_EQ(db_.executeStatement("CREATE TABLE t (a TEXT)").GetCode(), kReturnCode_OK);
}

TEST_F(SQLiteDatabaseTest, LogLinesNameTheQualifiedFunction) {
  const std::string log = dir_.File("log.txt");
  ASSERT_TRUE(
      TMUtil::Logger::Initialize(log.c_str(), TMUtil::kLogInfo, TMUtil::Logger::kModeImmediate));
  dir_.Write("lib.db", std::string(4096, 'x'));
  EXPECT_EQ(db_.openDatabaseFile(path_).GetCode(), kReturnCode_OK);
  TMUtil::Logger::Shutdown();
  EXPECT_THAT(lumo::test::TempDir::Read(log), HasSubstr("[Librarian] [SQLiteDatabase.cpp:"));
  EXPECT_THAT(
      lumo::test::TempDir::Read(log),
      HasSubstr(
          "] [TMInternal::SQLiteDatabase::openDatabaseFile] SQLiteDatabase::openDatabaseFile - "
          "integrity_check failed with: SQLite error 26"));
}

TEST_F(SQLiteDatabaseTest, IntegrityRowsOtherThanOkMoveTheFileAside) {
  {
    RawDb raw(path_);
    ASSERT_EQ(raw.exec("CREATE TABLE t (a TEXT, b TEXT); CREATE INDEX i ON t (a);"
                       "INSERT INTO t VALUES ('1','z'),('2','y'),('3','x');"),
              SQLITE_OK);
    // The index now claims to cover another column than the one it holds.
    ASSERT_EQ(raw.exec("PRAGMA writable_schema=ON;"
                       "UPDATE sqlite_master SET sql='CREATE INDEX i ON t (b)' WHERE name='i';"),
              SQLITE_OK);
  }
  {
    RawDb raw(path_);
    ASSERT_NE(raw.value("PRAGMA integrity_check"), "ok");
    ASSERT_EQ(raw.value("SELECT count(*) FROM t"), "3");  // opens and reads fine
  }
  SQLiteDatabase db;
  ASSERT_EQ(db.openDatabaseFile(path_).GetCode(), kReturnCode_OK);
  EXPECT_TRUE(Exists(path_ + ".corrupted_1"));
  std::unique_ptr<SQLiteQuery> query;
  EXPECT_TRUE(
      db.createQuery("SELECT count(*) FROM t", query).IsError());  // the new file has no table t
  db.shutdownDB();
}

TEST_F(SQLiteDatabaseTest, FileLockedByAnotherConnectionIsNeverMovedAside) {
  {
    RawDb raw(path_);
    ASSERT_EQ(raw.exec("CREATE TABLE t (a TEXT); INSERT INTO t VALUES ('kept');"), SQLITE_OK);
  }
  RawDb holder(path_);
  ASSERT_EQ(holder.exec("BEGIN EXCLUSIVE; INSERT INTO t VALUES ('pending');"), SQLITE_OK);

  ReturnCode rc = db_.openDatabaseFile(path_);
  EXPECT_TRUE(rc.IsError());
  EXPECT_EQ(rc.GetNativeCode(), SQLITE_BUSY);
  EXPECT_FALSE(Exists(path_ + ".corrupted_1"));

  ASSERT_EQ(holder.exec("ROLLBACK"), SQLITE_OK);
  SQLiteDatabase again;
  ASSERT_EQ(again.openDatabaseFile(path_).GetCode(), kReturnCode_OK);
  std::unique_ptr<SQLiteQuery> query;
  ASSERT_EQ(again.createQuery("SELECT a FROM t", query).GetCode(), kReturnCode_OK);
  ASSERT_EQ(query->step().GetNativeCode(), SQLITE_ROW);
  EXPECT_STREQ(query->getTextAt(0), "kept");
  query.reset();
  again.shutdownDB();
}

// A file its user may not write is refused as such (SQLite would open it for reading and drop
// every change), and left as it is. Root writes any file: the open then runs as nobody.
TEST_F(SQLiteDatabaseTest, AFileThatCannotBeWrittenIsRefusedAndKept) {
  {
    RawDb raw(path_);
    ASSERT_EQ(raw.exec("CREATE TABLE t (a TEXT); INSERT INTO t VALUES ('kept');"), SQLITE_OK);
  }
  chmod(path_.c_str(), 0444);
  chmod(dir_.path().c_str(), 0755);
  const passwd* nobody = geteuid() == 0 ? getpwnam("nobody") : nullptr;
  if (geteuid() == 0 && !nobody)
    GTEST_SKIP() << "running as root, and there is no user nobody to open the file as";
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (nobody && (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0)) _exit(2);
    SQLiteDatabase db;
    ReturnCode rc = db.openDatabaseFile(path_);
    _exit(rc.IsError() && rc.GetNativeCode() == SQLITE_READONLY &&
                  rc.GetInfoText().find("cannot be written") != std::string::npos
              ? 0
              : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  chmod(path_.c_str(), 0644);
  RawDb check(path_);
  EXPECT_EQ(check.value("SELECT a FROM t"), "kept");
  EXPECT_FALSE(Exists(path_ + ".corrupted_1"));
}

TEST_F(SQLiteDatabaseTest, NestedTransactionsReachSqliteOnlyAtTheOuterEnds) {
  ASSERT_EQ(db_.openDatabaseFile(path_).GetCode(), kReturnCode_OK);
  ASSERT_EQ(db_.executeStatement("CREATE TABLE t (a TEXT)").GetCode(), kReturnCode_OK);
  RawDb observer(path_);

  for (int i = 0; i < 3; ++i) ASSERT_EQ(db_.beginTransaction().GetCode(), kReturnCode_OK);
  ASSERT_EQ(db_.executeStatement("INSERT INTO t VALUES ('x')").GetCode(), kReturnCode_OK);
  EXPECT_EQ(db_.commitTransaction().GetCode(), kReturnCode_OK);
  EXPECT_EQ(db_.commitTransaction().GetCode(), kReturnCode_OK);
  EXPECT_EQ(observer.value("SELECT count(*) FROM t"), "0");
  EXPECT_EQ(db_.transactionDepth(), 1);
  EXPECT_EQ(db_.commitTransaction().GetCode(), kReturnCode_OK);
  EXPECT_EQ(observer.value("SELECT count(*) FROM t"), "1");

  // A commit with nothing open is a caller's fault, not a success.
  ReturnCode extra = db_.commitTransaction();
  EXPECT_TRUE(extra.IsError());
  EXPECT_EQ(db_.transactionDepth(), 0);
}

TEST_F(SQLiteDatabaseTest, RollbackAtDepthTwoDiscardsEverythingAndEndsAtDepthZero) {
  ASSERT_EQ(db_.openDatabaseFile(path_).GetCode(), kReturnCode_OK);
  ASSERT_EQ(db_.executeStatement("CREATE TABLE t (a TEXT)").GetCode(), kReturnCode_OK);
  db_.beginTransaction();
  db_.beginTransaction();
  db_.executeStatement("INSERT INTO t VALUES ('x')");
  EXPECT_EQ(db_.rollbackTransaction().GetCode(), kReturnCode_OK);
  EXPECT_EQ(db_.transactionDepth(), 0);
  EXPECT_EQ(db_.rollbackTransaction().GetCode(), kReturnCode_OK);
  RawDb observer(path_);
  EXPECT_EQ(observer.value("SELECT count(*) FROM t"), "0");
}

TEST_F(SQLiteDatabaseTest, DoomedTransactionRollsBackAtItsOuterCommit) {
  ASSERT_EQ(db_.openDatabaseFile(path_).GetCode(), kReturnCode_OK);
  ASSERT_EQ(db_.executeStatement("CREATE TABLE t (a TEXT)").GetCode(), kReturnCode_OK);
  db_.beginTransaction();
  db_.executeStatement("INSERT INTO t VALUES ('first')");
  db_.beginTransaction();
  db_.markTransactionFailed();
  EXPECT_EQ(db_.commitTransaction().GetCode(), kReturnCode_OK);  // inner end: nothing decided yet
  EXPECT_TRUE(db_.commitTransaction().IsError());
  RawDb observer(path_);
  EXPECT_EQ(observer.value("SELECT count(*) FROM t"), "0");
  // The next transaction starts clean.
  db_.beginTransaction();
  db_.executeStatement("INSERT INTO t VALUES ('second')");
  EXPECT_EQ(db_.commitTransaction().GetCode(), kReturnCode_OK);
  EXPECT_EQ(observer.value("SELECT a FROM t"), "second");
}

// A begin can fail two ways: a transaction is already open on the connection, or SQLite cannot
// run it at all (here: out of memory). Either way a write that answers success must be kept by
// the matching commit, and a write that could not be undone by a rollback must not answer success.
TEST_F(SQLiteDatabaseTest, FailedBeginNeverLosesAWriteThatAnsweredSuccess) {
  ASSERT_EQ(db_.openDatabaseFile(path_).GetCode(), kReturnCode_OK);
  ASSERT_EQ(db_.executeStatement("CREATE TABLE t (a TEXT)").GetCode(), kReturnCode_OK);
  RawDb observer(path_);
  auto insert = [&](const std::string& value) {
    std::unique_ptr<SQLiteQuery> query;
    EXPECT_EQ(db_.createQuery("INSERT INTO t VALUES (?)", query).GetCode(), kReturnCode_OK);
    query->bindText(value, 1);
    return query->execute();
  };

  // Already open underneath (a statement text of its own began one).
  ASSERT_EQ(db_.executeStatement("BEGIN").GetCode(), kReturnCode_OK);
  ASSERT_EQ(db_.executeStatement("INSERT INTO t VALUES ('raw')").GetCode(), kReturnCode_OK);
  EXPECT_TRUE(db_.beginTransaction().IsError());
  EXPECT_FALSE(db_.writesRefused());
  ASSERT_EQ(insert("joined").GetNativeCode(), SQLITE_DONE);
  EXPECT_EQ(db_.commitTransaction().GetCode(), kReturnCode_OK);
  EXPECT_EQ(observer.rows("SELECT a FROM t ORDER BY a"),
            (std::vector<std::string>{"joined", "raw"}));

  // Out of memory at begin: no transaction opens, so the writes are refused until its end.
  sqlite3_hard_heap_limit64(sqlite3_memory_used());
  ReturnCode begun = db_.beginTransaction();
  sqlite3_hard_heap_limit64(0);
  ASSERT_EQ(begun.GetNativeCode(), SQLITE_NOMEM);
  EXPECT_TRUE(db_.writesRefused());
  EXPECT_TRUE(db_.beginTransaction().IsCode(kReturnCode_OK));  // nested: nothing runs
  EXPECT_TRUE(insert("alone").IsError());
  EXPECT_TRUE(db_.executeStatement("DELETE FROM t").IsError());
  std::unique_ptr<SQLiteQuery> read;
  ASSERT_EQ(db_.createQuery("SELECT count(*) FROM t", read).GetCode(), kReturnCode_OK);
  ASSERT_EQ(read->step().GetNativeCode(), SQLITE_ROW);  // reads go on
  EXPECT_EQ(read->getInt64At(0), 2);
  read.reset();
  EXPECT_EQ(db_.commitTransaction().GetCode(), kReturnCode_OK);
  EXPECT_TRUE(db_.commitTransaction().IsError());  // the outer end tells the transaction never was
  EXPECT_FALSE(db_.writesRefused());
  EXPECT_EQ(observer.rows("SELECT a FROM t ORDER BY a"),
            (std::vector<std::string>{"joined", "raw"}));

  // The next transaction works as usual, and so does a rollback after a failed begin.
  ASSERT_EQ(db_.beginTransaction().GetCode(), kReturnCode_OK);
  ASSERT_EQ(insert("later").GetNativeCode(), SQLITE_DONE);
  EXPECT_EQ(db_.commitTransaction().GetCode(), kReturnCode_OK);
  sqlite3_hard_heap_limit64(sqlite3_memory_used());
  begun = db_.beginTransaction();
  sqlite3_hard_heap_limit64(0);
  ASSERT_TRUE(begun.IsError());
  EXPECT_EQ(db_.rollbackTransaction().GetCode(), kReturnCode_OK);
  ASSERT_EQ(insert("after").GetNativeCode(), SQLITE_DONE);
  EXPECT_EQ(observer.rows("SELECT a FROM t ORDER BY a"),
            (std::vector<std::string>{"after", "joined", "later", "raw"}));
}

// Another connection's short transaction holds the file; the store's write waits for it instead
// of failing at once. The other side commits only once the store has found the file locked.
TEST_F(SQLiteDatabaseTest, AWriteWaitsForAnotherConnectionsShortTransaction) {
  std::mutex lock;
  std::condition_variable changed;
  bool storeWaiting = false;
  lumo::test::SqliteLockWatch watch([&] {
    std::lock_guard<std::mutex> hold(lock);
    storeWaiting = true;
    changed.notify_all();
  });
  ASSERT_EQ(db_.openDatabaseFile(path_).GetCode(), kReturnCode_OK);
  ASSERT_EQ(db_.executeStatement("CREATE TABLE t (a TEXT)").GetCode(), kReturnCode_OK);

  RawDb other(path_);
  ASSERT_EQ(other.exec("BEGIN EXCLUSIVE; INSERT INTO t VALUES ('other');"), SQLITE_OK);
  std::thread holder([&] {
    std::unique_lock<std::mutex> hold(lock);
    bool waited = changed.wait_for(hold, std::chrono::seconds(20), [&] { return storeWaiting; });
    EXPECT_TRUE(waited) << "the store's write never found the file locked";
    hold.unlock();
    EXPECT_EQ(other.exec("COMMIT"), SQLITE_OK);
  });
  ReturnCode written = db_.executeStatement("INSERT INTO t VALUES ('store')");
  holder.join();
  EXPECT_EQ(written.GetCode(), kReturnCode_OK) << written.GetInfoText();
  EXPECT_TRUE(storeWaiting);
  EXPECT_EQ(other.rows("SELECT a FROM t ORDER BY a"), (std::vector<std::string>{"other", "store"}));
}

// Another program holding the file for good: the write is refused (never reported done), the
// refused transaction says why, the probe tells at once whether a write would go through, and
// the same write goes through once the other program lets go.
TEST_F(SQLiteDatabaseTest, AFileHeldByAnotherProgramRefusesTheWriteAndSaysItIsInUse) {
  ASSERT_EQ(db_.openDatabaseFile(path_).GetCode(), kReturnCode_OK);
  ASSERT_EQ(db_.executeStatement("CREATE TABLE t (a TEXT)").GetCode(), kReturnCode_OK);
  EXPECT_FALSE(db_.probeWritable().IsError());

  RawDb other(path_);
  ASSERT_EQ(other.exec("BEGIN EXCLUSIVE"), SQLITE_OK);
  const ReturnCode probed = db_.probeWritable();
  EXPECT_TRUE(TMInternal::IsStoreInUse(probed)) << probed.Describe();

  ASSERT_FALSE(db_.beginTransaction().IsError());
  ReturnCode written = db_.executeStatement("INSERT INTO t VALUES ('note')");
  EXPECT_TRUE(TMInternal::IsStoreInUse(written)) << written.Describe();
  db_.markTransactionFailed();
  ReturnCode committed = db_.commitTransaction();
  EXPECT_TRUE(committed.IsError());
  // Not the bare rollback: the caller learns that the file was held, so it can try again.
  EXPECT_TRUE(TMInternal::IsStoreInUse(committed)) << committed.Describe();
  EXPECT_EQ(committed.GetErrorText(), "The database file is locked");
  EXPECT_FALSE(TMInternal::IsStoreInUse(ReturnCodeFromSqliteResult(SQLITE_FULL, "", "t", 1)));
  EXPECT_FALSE(TMInternal::IsStoreInUse(ReturnCodeFromSqliteResult(SQLITE_OK, "", "t", 1)));

  ASSERT_EQ(other.exec("COMMIT"), SQLITE_OK);
  EXPECT_FALSE(db_.probeWritable().IsError());
  ASSERT_FALSE(db_.beginTransaction().IsError());
  ASSERT_FALSE(db_.executeStatement("INSERT INTO t VALUES ('note')").IsError());
  ASSERT_FALSE(db_.commitTransaction().IsError());
  EXPECT_EQ(other.rows("SELECT a FROM t"), (std::vector<std::string>{"note"}));
}

TEST_F(SQLiteDatabaseTest, QueriesPrepareTheFirstStatementAndReadRows) {
  ASSERT_EQ(db_.openDatabaseFile(path_).GetCode(), kReturnCode_OK);
  db_.executeStatement(
      "CREATE TABLE t (a TEXT, b TEXT, n INTEGER); INSERT INTO t VALUES ('x', NULL, 7);");

  std::unique_ptr<SQLiteQuery> query;
  std::string rest;
  ASSERT_EQ(db_.createQuery("SELECT a, b, n FROM t; DELETE FROM t;", query, &rest).GetCode(),
            kReturnCode_OK);
  EXPECT_EQ(rest, " DELETE FROM t;");
  ASSERT_EQ(query->step().GetNativeCode(), SQLITE_ROW);
  std::vector<std::string> values;
  query->readRowValues(values);
  EXPECT_EQ(values, (std::vector<std::string>{"x", "", "7"}));
  std::map<std::string, std::string> row;
  query->readRowMap(row);
  EXPECT_EQ(row, (std::map<std::string, std::string>{{"a", "x"}, {"b", ""}, {"n", "7"}}));
  EXPECT_EQ(query->getint64("n"), 7);
  EXPECT_STREQ(query->nextText(), "x");
  EXPECT_EQ(query->nextText(), nullptr);
  EXPECT_EQ(query->nextInt64(), 7);
  EXPECT_EQ(query->getTextAt(3), nullptr);
  query.reset();

  std::unique_ptr<SQLiteQuery> bound;
  ASSERT_EQ(db_.createQuery("SELECT count(*) FROM t WHERE a = :a AND n = ?2", bound).GetCode(),
            kReturnCode_OK);
  EXPECT_EQ(bound->bindTextByName("x", ":a").GetCode(), kReturnCode_OK);
  EXPECT_EQ(bound->bindInt64(7, 2).GetCode(), kReturnCode_OK);
  EXPECT_TRUE(bound->bindInt64ByName(1, ":missing").IsError());
  ASSERT_EQ(bound->step().GetNativeCode(), SQLITE_ROW);
  EXPECT_EQ(bound->getInt64At(0), 1);
  bound.reset();

  RawDb observer(path_);
  EXPECT_EQ(observer.value("SELECT count(*) FROM t"), "1");  // the DELETE never ran
}

TEST_F(SQLiteDatabaseTest, ReusedStatementsStartClean) {
  ASSERT_EQ(db_.openDatabaseFile(path_).GetCode(), kReturnCode_OK);
  db_.executeStatement("CREATE TABLE t (a TEXT); INSERT INTO t VALUES ('x'), ('y'), ('z');");
  const std::string sql = "SELECT a FROM t WHERE a >= ? ORDER BY a";
  for (const char* from : {"x", "y", "z"}) {
    std::unique_ptr<SQLiteQuery> query;
    ASSERT_EQ(db_.createQuery(sql, query).GetCode(), kReturnCode_OK);
    if (std::string(from) != "y") query->bindText(from, 1);  // unbound reads as NULL: no row
    std::vector<std::string> rows;
    while (query->step().GetNativeCode() == SQLITE_ROW) query->readRowValues(rows);
    EXPECT_EQ(rows.size(), std::string(from) == "x"   ? 3u
                           : std::string(from) == "z" ? 1u
                                                      : 0u)
        << from;
  }
  EXPECT_GE(db_.pooledStatementCount(), 1u);

  // A query dropped in the middle of its rows keeps no lock on the file.
  {
    std::unique_ptr<SQLiteQuery> query;
    ASSERT_EQ(db_.createQuery(sql, query).GetCode(), kReturnCode_OK);
    query->bindText("a", 1);
    ASSERT_EQ(query->step().GetNativeCode(), SQLITE_ROW);
  }
  RawDb writer(path_);
  EXPECT_EQ(writer.exec("BEGIN EXCLUSIVE; INSERT INTO t VALUES ('w'); COMMIT;"), SQLITE_OK);
  EXPECT_FALSE(db_.shutdownDB().IsError());
}

TEST_F(SQLiteDatabaseTest, ReusedStatementsReadTheColumnsTheirTableHasNow) {
  ASSERT_EQ(db_.openDatabaseFile(path_).GetCode(), kReturnCode_OK);
  db_.executeStatement("CREATE TABLE t (b TEXT, a TEXT); INSERT INTO t VALUES ('1', '2');");
  auto readAll = [this] {
    std::unique_ptr<SQLiteQuery> query;
    std::map<std::string, std::string> row;
    EXPECT_EQ(db_.createQuery("SELECT * FROM t", query).GetCode(), kReturnCode_OK);
    if (query && query->step().GetNativeCode() == SQLITE_ROW) query->readRowMap(row);
    return row;
  };
  using Row = std::map<std::string, std::string>;
  EXPECT_EQ(readAll(), (Row{{"a", "2"}, {"b", "1"}}));
  EXPECT_EQ(readAll(), (Row{{"a", "2"}, {"b", "1"}}));
  // Changed by this connection, then by another program (as many columns, one renamed): the
  // kept statement is prepared anew.
  ASSERT_FALSE(db_.executeStatement("ALTER TABLE t ADD COLUMN c TEXT DEFAULT '3'").IsError());
  EXPECT_EQ(readAll(), (Row{{"a", "2"}, {"b", "1"}, {"c", "3"}}));
  RawDb other(path_);
  ASSERT_EQ(other.exec("ALTER TABLE t RENAME COLUMN b TO bb"), SQLITE_OK);
  EXPECT_EQ(readAll(), (Row{{"a", "2"}, {"bb", "1"}, {"c", "3"}}));
  EXPECT_EQ(readAll(), (Row{{"a", "2"}, {"bb", "1"}, {"c", "3"}}));
}

TEST_F(SQLiteDatabaseTest, CallsWithoutConnectionOrStatementFail) {
  std::unique_ptr<SQLiteQuery> query;
  ReturnCode none = db_.createQuery("SELECT 1", query);
  EXPECT_EQ(none.GetNativeCode(), SQLITE_ERROR);
  EXPECT_THAT(none.GetInfoText(), StartsWith("tried to create query for null database"));
  EXPECT_THAT(db_.shutdownDB().GetInfoText(), StartsWith("attempted to shut down null database"));

  ASSERT_EQ(db_.openDatabaseFile(path_).GetCode(), kReturnCode_OK);
  ASSERT_EQ(db_.createQuery("", query).GetCode(), kReturnCode_OK);
  ASSERT_TRUE(query);
  ReturnCode stepped = query->step();
  EXPECT_TRUE(stepped.IsError());
  EXPECT_EQ(stepped.GetCode(), kReturnCode_SQLiteException);
  EXPECT_THAT(stepped.GetInfoText(), StartsWith("attempted to fetch(step) in a null statement"));
  EXPECT_THAT(query->bindText("x", 1).GetInfoText(),
              StartsWith("attempted to bind to a null statement"));
  query.reset();

  ReturnCode bad = db_.createQuery("SELEKT 1", query);
  EXPECT_TRUE(bad.IsError());
  EXPECT_THAT(bad.GetInfoText(), HasSubstr(" - sql: [SELEKT 1]"));
  EXPECT_FALSE(query);
}

}  // namespace
