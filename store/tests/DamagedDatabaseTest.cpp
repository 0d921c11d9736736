// A database with one damaged page: set aside, and what the service cannot send again comes over
// to the new file as far as it can be read.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>

#include "store/Librarian.h"
#include "store/tests/StoreTestSupport.h"

namespace {

using store_test::RawDb;

class DamagedDatabaseTest : public store_test::StoreFixture {
 protected:
  // Overwrites the one page of the file that holds marker.
  void DamagePageHolding(const std::string& marker) {
    std::string bytes = lumo::test::TempDir::Read(path_);
    size_t at = bytes.find(marker);
    ASSERT_NE(at, std::string::npos) << marker;
    const size_t page = at / kPageSize;
    ASSERT_GT(page, 0u) << "the marker lies on the first page";
    std::fstream file(path_, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(page * kPageSize));
    const std::string garbage(kPageSize, '\x55');
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    ASSERT_TRUE(file.good());
  }
  std::vector<std::string> NewRows(const std::string& sql) {
    RawDb raw(path_);
    return raw.rows(sql);
  }
  static constexpr size_t kPageSize = 4096;
};

TEST_F(DamagedDatabaseTest, RowsTheServiceCannotSendAgainComeOverAndTheRestIsReported) {
  {
    RawDb raw(path_);
    ASSERT_EQ(raw.value("PRAGMA page_size"), "4096");
    ASSERT_EQ(
        raw.exec(
            // A side-loaded book with its product and the link between them.
            "INSERT INTO LibraryItemV2 (tm_uid, tm_modified, tm_sideloaded, productEan) "
            "  VALUES ('side-item', 0, 1, 'side-ean');"
            "INSERT INTO LibraryProductV2 (tm_uid, tm_modified, tm_sideloaded, ean) "
            "  VALUES ('side-product', 0, 1, 'side-ean');"
            "INSERT INTO tm_internal_link_table (p_name, p_id, c_name, c_id) "
            "  VALUES ('LibraryItemV2', 'side-item', 'LibraryProductV2', 'side-product'),"
            "         ('LibraryItemV2', 'cloud-item', 'LibraryProductV2', 'side-product');"
            // What came from the service and can come again.
            "INSERT INTO LibraryItemV2 (tm_uid, tm_modified, guid) VALUES ('cloud-item', 0, 'g-cloud');"
            "INSERT INTO BookMarkV1 (tm_uid, tm_modified, guid) VALUES ('cloud-mark', 0, 'g-mark');"
            // Local changes not yet sent: a deleted bookmark, a temporary row that never
            // counts, and a field the store added to a table.
            "INSERT INTO BookMarkV1 (tm_uid, tm_modified, tm_deleted, guid) "
            "  VALUES ('deleted-mark', 1700000000000, 1, 'g-del');"
            "INSERT INTO BookMarkV1 (tm_uid, tm_modified, tm_temp) VALUES ('temp-mark', 1700000000000, 1);"
            "ALTER TABLE AnnotationV1 ADD COLUMN shade INTEGER;"),
        SQLITE_OK);
    // Enough unsent notes to fill many pages, one of which will be damaged.
    ASSERT_EQ(raw.exec("BEGIN"), SQLITE_OK);
    for (int i = 0; i < 300; ++i) {
      const std::string n = std::to_string(i);
      ASSERT_EQ(
          raw.exec("INSERT INTO AnnotationV1 (tm_uid, tm_modified, note, shade) VALUES ('note-" +
                   n + "', 1700000000000, 'marker-" + n + "-" + std::string(200, 'n') + "', " + n +
                   ")"),
          SQLITE_OK);
    }
    ASSERT_EQ(raw.exec("COMMIT"), SQLITE_OK);
  }
  ASSERT_EQ(TMInternal::Librarian::deleteInstance().GetCode(), kReturnCode_OK);
  DamagePageHolding("marker-150-");

  {
    TMInternal::LibrarianLock lock(TMInternal::LibrarianLock::Mode::Locked);
    ASSERT_EQ(lock->init(path_).GetCode(), kReturnCode_OK);
    const TMInternal::DamagedDatabaseReport& report = lock->damagedDatabaseReport();
    EXPECT_TRUE(lock->databaseWasCorrupted());
    EXPECT_EQ(lock->corruptedDatabaseBackup(), path_ + ".corrupted_1");
    EXPECT_TRUE(std::filesystem::exists(path_ + ".corrupted_1"));

    EXPECT_EQ(NewRows("SELECT tm_uid, tm_sideloaded FROM LibraryItemV2"),
              (std::vector<std::string>{"side-item", "1"}));
    EXPECT_EQ(NewRows("SELECT tm_uid, ean FROM LibraryProductV2"),
              (std::vector<std::string>{"side-product", "side-ean"}));
    EXPECT_EQ(NewRows("SELECT p_id, c_id FROM tm_internal_link_table"),
              (std::vector<std::string>{"side-item", "side-product"}));
    // NULL stays NULL, so the row is neither temporary nor side-loaded.
    EXPECT_EQ(
        NewRows(
            "SELECT tm_uid, tm_deleted, coalesce(tm_temp, 'null'), typeof(tm_modified) FROM BookMarkV1"),
        (std::vector<std::string>{"deleted-mark", "1", "null", "integer"}));

    // The notes on the damaged page are gone, those before and after it came over whole.
    std::vector<std::string> notes = NewRows("SELECT tm_uid FROM AnnotationV1");
    std::set<std::string> kept(notes.begin(), notes.end());
    EXPECT_EQ(kept.count("note-150"), 0u);
    EXPECT_EQ(kept.count("note-0"), 1u);
    EXPECT_EQ(kept.count("note-299"), 1u);
    EXPECT_GT(kept.size(), 270u);
    EXPECT_LT(kept.size(), 300u);
    EXPECT_EQ(NewRows("SELECT shade, typeof(shade) FROM AnnotationV1 WHERE tm_uid = 'note-299'"),
              (std::vector<std::string>{"299", "integer"}));
    EXPECT_EQ(report.rowsCarriedOver, static_cast<int32_t>(3 + kept.size()));
    ASSERT_EQ(report.unreadable.size(), 1u);
    EXPECT_EQ(report.unreadable[0].rfind("AnnotationV1: the rows between id ", 0), 0u)
        << report.unreadable[0];

    // The store goes on with the carried rows as local changes to send.
    std::vector<std::unique_ptr<DataNode>> pending;
    EXPECT_TRUE(lock->getModifiedSince("BookMarkV1", 0, &pending, false, false));
    ASSERT_EQ(pending.size(), 1u);
  }
  // A sound file the next time: nothing set aside, nothing to report.
  Reopen();
  TMInternal::LibrarianLock again(TMInternal::LibrarianLock::Mode::Locked);
  EXPECT_FALSE(again->databaseWasCorrupted());
  EXPECT_EQ(again->corruptedDatabaseBackup(), "");
  EXPECT_FALSE(std::filesystem::exists(path_ + ".corrupted_2"));
}

}  // namespace
