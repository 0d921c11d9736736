// Test helpers of the store: a raw second connection, a file-system shim that fails writes on
// demand, and a fixture with the Librarian open on a database in a temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport/FakeClock.h"
#include "testsupport/TempDir.h"

struct sqlite3;

namespace store_test {

// A plain connection of the test's own, for setting up files and looking at them.
class RawDb {
 public:
  explicit RawDb(const std::string& path);
  ~RawDb();
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;
  // Result code of running the whole text.
  int exec(const std::string& sql);
  // Every value of every row, NULL as "<null>"; empty on failure.
  std::vector<std::string> rows(const std::string& sql);
  std::string value(const std::string& sql);
  sqlite3* handle() { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// Every row of every table but the analytics queue, without the row id, rows in sorted order
// (links in the order they were made), each table after a "[name]" line: what two ways of
// storing the same things must agree on. A field kind of none reads as one never noted, so such
// rows of the field definitions are left out. With renameGenerated, ids made by the id generator
// become "#1", "#2", ... in the order the links first name them, so two stores built alike
// compare equal.
std::vector<std::string> StoreContents(const std::string& path, bool renameGenerated = false);

// Installs itself as SQLite's default file system while it lives; while armed, every write and
// sync fails with an I/O error.
class FailingVfs {
 public:
  FailingVfs();
  ~FailingVfs();
  void arm(bool on);
};

class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Commits the caches, closes the store and opens it again on the same file.
  void Reopen();

  lumo::test::TempDir dir_;
  lumo::test::FakeClock clock_;
  std::string path_;
};

}  // namespace store_test
