/*
 * Checks how values become text in a field, how rows track and keep their fields, and how changes
 * made through field references reach the database. The field and row tests work in memory on
 * tables made without a database. The DBFieldRefTest tests write through references, commit
 * through the Librarian, and then read the file through a RawDb of their own, so they see what was
 * really stored and not what the store remembers. Time stamps come from the fixture's clock, which
 * moves only when a test advances it.
 */
#include "store/DBRow.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "store/Librarian.h"
#include "store/tests/StoreTestSupport.h"

using TMInternal::LibrarianLock;
using store_test::RawDb;

namespace {

TEST(DBFieldSetters, TextTypeAndKindOfEverySetter) {
  struct Case {
    const char* name;
    std::function<void(DBField&)> set;
    const char* text;
    int type;
    int32_t kind;
  };
  // Each setter fixes three things: the text, the column type and the value kind, and the last two
  // need not agree. setIntText, for one, keeps an int in a text column. setTime takes seconds and
  // stores milliseconds, so 1700000000 becomes 1700000000000. The setInt64 value is 2^53 + 1,
  // which a double cannot hold, so a detour through double would change its last digit.
  const Case cases[] = {
      {"setInt", [](DBField& f) { f.setInt(-42, false); }, "-42", kColumnInteger, kValueInt},
      {"setBool", [](DBField& f) { f.setBool(true, false); }, "1", kColumnInteger, kValueBool},
      {"setDouble", [](DBField& f) { f.setDouble(2.5, false); }, "2.5", kColumnFloat, kValueDouble},
      {"setString", [](DBField& f) { f.setString("abc", false); }, "abc", kColumnText, kValueText},
      {"setInt64", [](DBField& f) { f.setInt64(9007199254740993, false); }, "9007199254740993",
       kColumnDate, kValueInt64},
      {"setTime", [](DBField& f) { f.setTime(1700000000, false); }, "1700000000000", kColumnDate,
       kValueInt64},
      {"setIntText", [](DBField& f) { f.setIntText(7, false); }, "7", kColumnText, kValueInt},
      {"setInt64Text", [](DBField& f) { f.setInt64Text(-5000000000, false); }, "-5000000000",
       kColumnText, kValueInt64Text},
      {"setFloatText", [](DBField& f) { f.setFloatText(4.5f, false); }, "4.5", kColumnFloat,
       kValueFloat},
  };
  for (const Case& c : cases) {
    DBField field;
    c.set(field);
    EXPECT_EQ(field.getString(), c.text) << c.name;
    EXPECT_EQ(field.getType(), c.type) << c.name;
    EXPECT_EQ(field.getValueKind(), c.kind) << c.name;
  }
}

TEST(DBFieldSetters, DoublesKeepEveryDigit) {
  // Most of these have no exact binary form, so the text must carry enough digits to give back the
  // very same double. The comparison is exact on purpose.
  const double values[] = {9780123456789.0, 0.1, 1700000000.123, 1.0 / 3.0, 1e300, -0.000123456789};
  for (double v : values) {
    DBField field;
    field.setDouble(v, false);
    EXPECT_EQ(field.getDouble(), v) << field.getString();
  }
  DBField ean;
  ean.setDouble(9780123456789.0, false);
  // A whole number of this size is written with plain digits, without exponent or decimal point.
  EXPECT_EQ(ean.getString(), "9780123456789");
  DBField rating;
  rating.setFloatText(3.1415927f, false);
  EXPECT_EQ(rating.getFloat(), 3.1415927f);
}

TEST(DBFieldSetters, KindIsKeptAndEqualTextChangesNothing) {
  DBTable table("Shelf", nullptr);
  DBRow row("Shelf", &table);
  DBField& field = row.getField("pages");
  // With false as second argument a write sets only the row's system flag; with true, as further
  // down, it counts as a user change.
  field.setString("5", false);
  EXPECT_TRUE(row.isSystemChanged());
  EXPECT_FALSE(row.isChanged());
  // Cleared so that the checks after the next write see only what that write did.
  row.setSystemChanged(false);

  field.setInt(5, true);  // same text
  EXPECT_EQ(field.getType(), kColumnText);
  EXPECT_FALSE(row.isChanged());
  EXPECT_FALSE(row.isSystemChanged());

  // A different text goes through: the column type follows the latest setter, while the kind stays
  // the one set first, here by setString.
  field.setInt(6, true);
  EXPECT_EQ(field.getType(), kColumnInteger);
  EXPECT_EQ(field.getValueKind(), kValueText);
  EXPECT_TRUE(row.isChanged());

  field.assignString("a").assignInt(9);
  EXPECT_EQ(field.getString(), "9");
}

TEST(DBFieldGetters, ConversionsOfStoredText) {
  struct Case {
    const char* text;
    int32_t asInt;
    int64_t asInt64;
    int64_t asTime;
    int32_t asIntText;
    double asDouble;
  };
  // Leading spaces are skipped and reading stops at the first character that does not fit, so
  // "2.5e3x" is 2 as an integer but 2500 as a double. Times are stored milliseconds cut towards
  // zero to seconds: "-1500" gives -1 and "123" gives 0. getIntText answers 0 for a number beyond
  // 32 bits instead of cutting off its high bits.
  const Case cases[] = {
      {"", 0, 0, 0, 0, 0.0},
      {"  42abc", 42, 42, 0, 42, 42.0},
      {"-1500", -1500, -1500, -1, -1500, -1500.0},
      {"123", 123, 123, 0, 123, 123.0},
      {"1700000000999", static_cast<int32_t>(1700000000999LL), 1700000000999LL, 1700000000, 0,
       1700000000999.0},
      {"2.5e3x", 2, 2, 0, 2, 2500.0},
      {"abc", 0, 0, 0, 0, 0.0},
  };
  for (const Case& c : cases) {
    DBField field;
    field.setString(c.text, false);
    EXPECT_EQ(field.getInt64(), c.asInt64) << c.text;
    EXPECT_EQ(field.getTime(), c.asTime) << c.text;
    EXPECT_EQ(field.getIntText(), c.asIntText) << c.text;
    EXPECT_EQ(field.getDouble(), c.asDouble) << c.text;
    // getInt is compared only where the value fits 32 bits, which leaves out the 13-digit case.
    if (c.asInt64 >= INT32_MIN && c.asInt64 <= INT32_MAX) {
      EXPECT_EQ(field.getInt(), c.asInt) << c.text;
    }
  }
  EXPECT_EQ(StringToInt64("-5000000000"), -5000000000);
  EXPECT_EQ(StringToInt64(""), 0);

  // Case does not matter but the whole text has to match, so "yess" is false, and so is any number
  // but 1 shown here.
  const std::pair<const char*, bool> bools[] = {{"YES", true}, {"True", true}, {"1", true},
                                                {"y", true},   {"2", false},   {"on", false},
                                                {"", false},   {"yess", false}};
  for (auto [text, expected] : bools) {
    DBField field;
    field.setString(text, false);
    EXPECT_EQ(field.getBool(), expected) << text;
  }
}

TEST(DBRowMatching, CriteriaAndUserFields) {
  DBTable table("Shelf", nullptr);
  DBRow row("Shelf", &table);
  row.getField("title").setString("A", false);
  // guid and tm_temp are not user fields, so getUserFields below answers title alone.
  row.getField("guid").setString("g", false);
  row.getField("tm_temp").setString("0", false);
  // Empty criteria match any row. A field the row lacks matches nothing, not even an empty text.
  EXPECT_TRUE(row.matches({}));
  EXPECT_TRUE(row.matches({{"title", "A"}}));
  EXPECT_FALSE(row.matches({{"title", "B"}}));
  EXPECT_FALSE(row.matches({{"missing", ""}}));
  EXPECT_EQ(row.getUserFields(), (std::set<std::string>{"title"}));
  // A name that is no valid identifier gets the one shared empty field instead of a new one, and
  // the shared empty row hands out that same field for a valid name. Comparing addresses proves it
  // is the same object.
  EXPECT_EQ(&row.getField("bad name; --"), &DBField::sharedEmpty());
  EXPECT_EQ(&DBRow::sharedEmpty().getField("title"), &DBField::sharedEmpty());
  // Writes to the shared field must be dropped, or every refused name would from then on read this
  // text.
  DBField::sharedEmpty().setString("ignored", true);
  EXPECT_EQ(DBField::sharedEmpty().getString(), "");
}

// Rows of one table share the memory of their fields: many rows made and dropped, long and short
// names and texts, each row still answers with its own fields, and a field handed out stays the
// same field while its row gains others.
TEST(DBRowFields, RowsOfOneTableKeepTheirOwnFieldsAsOthersComeAndGo) {
  DBTable table("Shelf", nullptr);
  const std::string longText(300, 'x');
  auto fill = [&](DBRow& row, int n) {
    row.getField("title").setString("title " + std::to_string(n), false);
    row.getField("aFieldNameLongerThanAShortString").setString(longText + std::to_string(n), false);
    row.getField("pages").setInt(n, false);
  };
  std::vector<std::unique_ptr<DBRow>> rows;
  for (int n = 0; n < 200; ++n) {
    rows.push_back(std::make_unique<DBRow>("Shelf", &table));
    fill(*rows.back(), n);
  }
  // This reference is held while half of the rows are replaced and 50 fields are added to its own
  // row. Code that keeps a DBField& relies on it staying valid through both.
  DBField& kept = rows[199]->getField("title");
  // Every other row goes, and new ones take its place.
  for (int n = 0; n < 200; n += 2) {
    rows[n] = std::make_unique<DBRow>("Shelf", &table);
    fill(*rows[n], 1000 + n);
  }
  for (int f = 0; f < 50; ++f) rows[199]->getField("extra" + std::to_string(f)).setInt(f, false);
  EXPECT_EQ(&rows[199]->getField("title"), &kept);
  EXPECT_EQ(kept.getString(), "title 199");

  for (int n = 0; n < 200; ++n) {
    // Even rows were replaced and hold 1000 + n, odd ones still hold n: row 4 reads "title 1004"
    // and row 5 "title 5".
    const int value = n % 2 ? n : 1000 + n;
    DBRow& row = *rows[n];
    EXPECT_EQ(row.getField("title").getString(), "title " + std::to_string(value)) << n;
    EXPECT_EQ(row.getField("aFieldNameLongerThanAShortString").getString(),
              longText + std::to_string(value))
        << n;
    EXPECT_EQ(row.getField("pages").getInt(), value) << n;
    EXPECT_TRUE(row.hasField("pages"));
    EXPECT_FALSE(row.hasField("unknown"));
  }
  // A name not set yet reads as an empty text and becomes a field of that row alone.
  EXPECT_EQ(rows[3]->getField("unknown").getString(), "");
  EXPECT_TRUE(rows[3]->hasField("unknown"));
  EXPECT_FALSE(rows[4]->hasField("unknown"));

  rows[5]->setUid("u5");
  ColumnMap map;
  rows[5]->toMap(map);
  // The map holds the four tm_ columns although only the uid was set here; times never stamped
  // come out as "0000". There is no "unknown" entry, as asking hasField for a name does not create
  // the field.
  EXPECT_EQ(map, (ColumnMap{{"aFieldNameLongerThanAShortString", longText + "5"},
                            {"pages", "5"},
                            {"title", "title 5"},
                            {"tm_created", "0000"},
                            {"tm_deleted", "0"},
                            {"tm_modified", "0000"},
                            {"tm_uid", "u5"}}));
}

// Gives the store tests their common steps: commit, look into the file, and move the clock. The
// database path and the clock belong to the base fixture.
class DBFieldRefTest : public store_test::StoreFixture {
 protected:
  static ReturnCode Commit() {
    LibrarianLock lock(LibrarianLock::Mode::Locked);
    return lock->commitAll(true);
  }
  // The values come back as one flat list, row after row and column after column, so two rows of
  // two columns give four strings.
  std::vector<std::string> Rows(const std::string& sql) {
    RawDb raw(path_);
    return raw.rows(sql);
  }
  void Advance(int seconds) {
    now_ += seconds;
    clock_.SetWallTime(std::chrono::system_clock::time_point(std::chrono::seconds(now_)));
  }
  // Seconds since 1970. This has to equal the instant the fixture's clock starts at, since tests
  // that commit without advancing expect the stamp 1700000000000.
  int64_t now_ = 1700000000;
};

TEST_F(DBFieldRefTest, UserChangeIsStampedWithTheCommitTime) {
  DBFieldRef title("LibraryProductV2", "p1", "publisher");
  title.setString("Ink & Paper");
  // Moving the clock between the write and the commit tells the two instants apart: the stamps
  // must read 1700000060000, not 1700000000000.
  Advance(60);
  ASSERT_EQ(Commit().GetCode(), kReturnCode_OK);
  EXPECT_EQ(
      Rows(
          "SELECT publisher, tm_created, tm_modified, tm_deleted FROM LibraryProductV2 WHERE tm_uid='p1'"),
      (std::vector<std::string>{"Ink & Paper", "1700000060000", "1700000060000", "0"}));
  EXPECT_EQ(title.getString(), "Ink & Paper");
  EXPECT_TRUE(std::string("Ink & Paper") == title);
}

TEST_F(DBFieldRefTest, SystemFieldsKeepTheModificationTime) {
  DBFieldRef("LibraryItemV2", "i1", "guid").setString("g1");
  ASSERT_EQ(Commit().GetCode(), kReturnCode_OK);
  Advance(3600);
  // Both fields are system fields, so the commit an hour later writes the row but leaves
  // tm_modified at the first commit's 1700000000000 instead of 1700003600000.
  DBFieldRef("LibraryItemV2", "i1", "tm_sideloaded").setBool(true);
  DBFieldRef("LibraryItemV2", "i1", "tm_deleted").setString("1");
  ASSERT_EQ(Commit().GetCode(), kReturnCode_OK);
  // tm_deleted follows the row's own flag, never a field write.
  EXPECT_EQ(
      Rows("SELECT tm_sideloaded, tm_modified, tm_deleted FROM LibraryItemV2 WHERE tm_uid='i1'"),
      (std::vector<std::string>{"1", "1700000000000", "0"}));
}

TEST_F(DBFieldRefTest, ReadingAnUnknownObjectWritesNothing) {
  DBFieldRef ghost("LibraryItemV2", "nobody", "guid");
  EXPECT_EQ(ghost.getString(), "");
  EXPECT_EQ(ghost.getInt(), 0);
  EXPECT_FALSE(ghost.getBool());
  ASSERT_EQ(Commit().GetCode(), kReturnCode_OK);
  EXPECT_EQ(Rows("SELECT count(*) FROM LibraryItemV2"), (std::vector<std::string>{"0"}));
  LibrarianLock lock(LibrarianLock::Mode::Locked);
  // The reads did put a row for the unknown object into the cache. The commit has to tell such a
  // row from a changed one and skip it.
  EXPECT_EQ(lock->cachedRowCount(), 1u);
}

TEST_F(DBFieldRefTest, NewFieldsAddTypedColumnsAndRegisterTheirKind) {
  // Writing a field the table has no column for adds the column at commit, with a type taken from
  // the setter: INTEGER for setInt, FLOAT for setDouble.
  DBFieldRef("Shelf", "s1", "pages").setInt(320);
  DBFieldRef("Shelf", "s1", "price").setDouble(12.99);
  ASSERT_EQ(Commit().GetCode(), kReturnCode_OK);
  EXPECT_EQ(
      Rows(
          "SELECT name, type FROM pragma_table_info('Shelf') WHERE name IN ('pages','price') ORDER BY name"),
      (std::vector<std::string>{"pages", "INTEGER", "price", "FLOAT"}));
  EXPECT_EQ(Rows("SELECT pages, price FROM Shelf"), (std::vector<std::string>{"320", "12.99"}));
  EXPECT_EQ(Rows("SELECT value FROM tm_value_types_table WHERE class='Shelf' AND field='pages'"),
            (std::vector<std::string>{"2"}));

  // After reopening, the values and the kind can come only from the file, which shows that the
  // kind was registered there and not just remembered.
  Reopen();
  DBFieldRef pages("Shelf", "s1", "pages");
  EXPECT_EQ(pages.getInt(), 320);
  EXPECT_EQ(pages.getValueType(), kValueInt);
  EXPECT_EQ(DBFieldRef("Shelf", "s1", "price").getDouble(), 12.99);
}

TEST_F(DBFieldRefTest, ChildChangeMarksItsAncestorsEvenAcrossALinkCycle) {
  DBFieldRef("LibraryItemV2", "i1", "guid").setString("g1");
  DBFieldRef("LibraryItemStateV2", "s1", "status").setString("1");
  ASSERT_EQ(Commit().GetCode(), kReturnCode_OK);
  {
    // The link rows are written past the store, and the block ends the raw connection's life
    // before the store commits again.
    RawDb raw(path_);
    // The item is the parent of the state and the state the parent of the item. A walk up the
    // parents that did not notice where it had already been would never end.
    ASSERT_EQ(raw.exec("INSERT INTO tm_internal_link_table (p_name, p_id, c_name, c_id) VALUES "
                       "('LibraryItemV2','i1','LibraryItemStateV2','s1'),"
                       "('LibraryItemStateV2','s1','LibraryItemV2','i1')"),
              0);
  }
  Advance(100);
  DBFieldRef("LibraryItemStateV2", "s1", "status").setString("2");
  ASSERT_EQ(Commit().GetCode(), kReturnCode_OK);
  // Only the state was written, yet the item carries the second commit's time, 1700000000 + 100
  // seconds.
  EXPECT_EQ(Rows("SELECT tm_modified FROM LibraryItemV2 WHERE tm_uid='i1'"),
            (std::vector<std::string>{"1700000100000"}));
}

TEST_F(DBFieldRefTest, InjectionThroughFieldOrTableNamesIsRefused) {
  DBFieldRef("LibraryItemV2", "i1", "guid").setString("g1");
  // The names below try to end the statement, to close the quoted identifier early, and to do the
  // first through the table name. Each such write is dropped on its own: the commit still succeeds
  // and the valid guid is stored.
  DBFieldRef("LibraryItemV2", "i1", "x TEXT; DROP TABLE LibraryItemV2; --").setString("boom");
  DBFieldRef("LibraryItemV2", "i1", "guid\" = 'x', \"tm_uid").setString("boom");
  DBFieldRef("LibraryItemV2; DROP TABLE LibraryItemV2", "i1", "guid").setString("boom");
  EXPECT_EQ(DBFieldRef("LibraryItemV2", "i1", "x TEXT; DROP TABLE LibraryItemV2; --").getString(),
            "");
  ASSERT_EQ(Commit().GetCode(), kReturnCode_OK);
  EXPECT_EQ(Rows("SELECT tm_uid, guid FROM LibraryItemV2"), (std::vector<std::string>{"i1", "g1"}));
  // A refused name that had become a column after all would show up here by the word DROP or by a
  // double quote in it.
  EXPECT_EQ(
      Rows(
          "SELECT count(*) FROM pragma_table_info('LibraryItemV2') WHERE name LIKE '%DROP%' OR name LIKE "
          "'%\"%'"),
      (std::vector<std::string>{"0"}));
}

TEST_F(DBFieldRefTest, FailedRowWriteIsReportedAndTheChangeIsKept) {
  // The VFS is made before Reopen so that the store opens its database with it in place; it lets
  // writes through until armed.
  store_test::FailingVfs vfs;
  Reopen();
  DBFieldRef("LibraryItemV2", "i1", "guid").setString("g1");
  // Two rows are pending, so a commit that stored one and failed on the other would show in the
  // count below.
  DBFieldRef("LibraryItemV2", "i2", "guid").setString("g2");
  vfs.arm(true);
  EXPECT_TRUE(Commit().IsError());
  vfs.arm(false);
  EXPECT_EQ(Rows("SELECT count(*) FROM LibraryItemV2"), (std::vector<std::string>{"0"}));
  // Nothing is written between the two commits, so both rows can come only from changes the failed
  // one kept in memory.
  ASSERT_EQ(Commit().GetCode(), kReturnCode_OK);
  EXPECT_EQ(Rows("SELECT tm_uid, guid FROM LibraryItemV2 ORDER BY tm_uid"),
            (std::vector<std::string>{"i1", "g1", "i2", "g2"}));
}

TEST_F(DBFieldRefTest, RowsLoadedFromStorageCarryTheirValues) {
  {
    RawDb raw(path_);
    // The row goes in past the store, so the getters below show what loading makes of stored text.
    ASSERT_EQ(
        raw.exec(
            "INSERT INTO LibraryItemV2 (tm_uid, tm_created, tm_modified, tm_deleted, dateAdded) "
            "VALUES ('i9', '1600000000000', '1650000000500', '1', '1600000000000')"),
        0);
  }
  LibrarianLock lock(LibrarianLock::Mode::Locked);
  DBRow& row = lock->getTable("LibraryItemV2").getRow("i9");
  EXPECT_EQ(row.getUid(), "i9");
  EXPECT_TRUE(row.isDeleted());
  EXPECT_EQ(row.getCreated(), 1600000000);
  // The stored 1650000000500 milliseconds lose their half second, as the getter answers whole
  // seconds.
  EXPECT_EQ(row.getModified(), 1650000000);
  EXPECT_EQ(row.getField("dateAdded").getTime(), 1600000000);
  EXPECT_TRUE(lock->getTable("LibraryItemV2").hasRow("i9"));
  EXPECT_FALSE(lock->getTable("LibraryItemV2").hasRow("nothing"));
  std::vector<std::string> found;
  // Criteria compare the stored text, so a time has to be given in milliseconds here, although
  // getTime answers seconds.
  lock->getTable("LibraryItemV2").findRows({{"dateAdded", "1600000000000"}}, found);
  EXPECT_EQ(found, (std::vector<std::string>{"i9"}));
  EXPECT_EQ(lock->findUid({{"LibraryItemV2", {{"tm_uid", "i9"}}}}), "i9");
}

}  // namespace
