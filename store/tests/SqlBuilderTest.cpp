/*
 * Checks the SQL text made by the builder and the search criteria, then runs much of it on a real
 * SQLite store to see which ids come back. The first tests compare strings only. The fixture tests
 * start from a small graph of items, states, products, contributors and one image, joined by rows
 * of tm_internal_link_table. Those rows go in over a separate connection once the store has made
 * its tables, while the queries run through the store itself. The expected ids follow from the
 * rows in SetUp, so a change there shifts the results of several tests.
 */
#include "store/SqlBuilder.h"

#include <gtest/gtest.h>

#include "store/Librarian.h"
#include "store/tests/StoreTestSupport.h"

using TMClient::SearchCriteria;
using TMClient::SortCriteria;
using TMInternal::DataStoreLock;

namespace {

// The comparisons pin the spacing too: two spaces between appended pieces and one before the
// closing semicolon. INSERT INTO and DELETE FROM are single pieces, so they have one space inside.
TEST(SqlBuilderText, AppendersWriteTheirWords) {
  EXPECT_EQ(SqlBuilder().select().operand("*").from().operand("t").end(), "SELECT  *  FROM  t ;");
  EXPECT_EQ(SqlBuilder().select().all().from().operand("t").where().operand("a = ?").end(),
            "SELECT  *  FROM  t  WHERE  a = ? ;");
  EXPECT_EQ(SqlBuilder()
                .create()
                .table()
                .ifNotExists()
                .operand("t")
                .operand("(")
                .operand("a TEXT")
                .operand(")")
                .end(),
            "CREATE  TABLE  IF  NOT  EXISTS  t  (  a TEXT  ) ;");
  EXPECT_EQ(SqlBuilder().alter().table().operand("t").add().operand("c").operand("TEXT").end(),
            "ALTER  TABLE  t  ADD  c  TEXT ;");
  EXPECT_EQ(SqlBuilder().drop().table().operand("t").end(), "DROP  TABLE  t ;");
  EXPECT_EQ(SqlBuilder().drop().index().operand("i").end(), "DROP  INDEX  i ;");
  EXPECT_EQ(SqlBuilder().insertInto().operand("t").end(), "INSERT INTO  t ;");
  EXPECT_EQ(SqlBuilder().deleteFrom().operand("t").end(), "DELETE FROM  t ;");
  EXPECT_EQ(SqlBuilder().update().operand("t").set().operand("a=?").end(), "UPDATE  t  SET  a=? ;");
  SqlBuilder reused;
  reused.select();
  // clear() must drop the SELECT already written and hand back the same builder; otherwise the
  // text would start with two verbs.
  EXPECT_EQ(reused.clear().deleteFrom().operand("t").end(), "DELETE FROM  t ;");
}

TEST(SqlNames, IdentifiersAndLiterals) {
  // A valid name starts with an ASCII letter or underscore and goes on with letters, digits or
  // underscores. The last entries show that spaces, quotes, semicolons, accents and hyphens are
  // all refused, as is the empty name.
  const std::pair<const char*, bool> names[] = {
      {"LibraryItemV2", true}, {"_x9", true},   {"tm_uid", true},  {"", false},  {"9lives", false},
      {"a b", false},          {"a\"b", false}, {"a;DROP", false}, {"é", false}, {"a-b", false}};
  for (auto [name, valid] : names) EXPECT_EQ(IsValidSqlIdentifier(name), valid) << name;
  EXPECT_EQ(QuoteSqlIdentifier("order"), "\"order\"");
  EXPECT_EQ(QuoteSqlLiteral("O'Brien"), "'O''Brien'");
  // The backslash is escaped along with % and _, since it is the escape character itself: 50%_a\b
  // becomes 50\%\_a\\b.
  EXPECT_EQ(EscapeLikePattern("50%_a\\b"), "50\\%\\_a\\\\b");
}

class SearchCriteriaTest : public store_test::StoreFixture {
 protected:
  // The base SetUp has to run first, because it sets path_ and opens the store whose tables are
  // filled here. The raw connection closes on return, before a test body runs.
  void SetUp() override {
    StoreFixture::SetUp();
    store_test::RawDb raw(path_);
    // Item i1 leads to state s1 and product p1, and p1 to contributor c1 and image m1. Item i2
    // leads to s2 and p2, and p2 to c2. Item i3 has a state but no product, so a join through
    // products can't reach it.
    ASSERT_EQ(
        raw.exec(
            "INSERT INTO LibraryItemV2 (tm_uid, guid, productEan) VALUES ('i1','g1','50%off'),('i2','g2','500'),"
            "('i3','g3','O''Brien');"
            "INSERT INTO LibraryItemStateV2 (tm_uid, status, tm_deleted) VALUES ('s1','2','0'),('s2','2','1'),"
            "('s3','5','0');"
            "INSERT INTO LibraryProductV2 (tm_uid, ean) VALUES ('p1','978'),('p2','979');"
            "INSERT INTO ContributorV1 (tm_uid, lastName) VALUES ('c1','Austen'),('c2','Brontë');"
            "INSERT INTO ImageV1 (tm_uid, url) VALUES ('m1','u');"
            "INSERT INTO tm_internal_link_table (p_name, p_id, c_name, c_id) VALUES "
            "('LibraryItemV2','i1','LibraryItemStateV2','s1'),('LibraryItemV2','i2','LibraryItemStateV2','s2'),"
            "('LibraryItemV2','i3','LibraryItemStateV2','s3'),"
            "('LibraryItemV2','i1','LibraryProductV2','p1'),('LibraryItemV2','i2','LibraryProductV2','p2'),"
            "('LibraryProductV2','p1','ContributorV1','c1'),('LibraryProductV2','p2','ContributorV1','c2'),"
            "('LibraryProductV2','p1','ImageV1','m1');"),
        0);
  }
  // Returns the values as one flat list, which is one id per row for queries that select only
  // tm_uid. A failed read is reported with its SQL but doesn't end the test.
  std::vector<std::string> Run(const std::string& sql) {
    DataStoreLock lock;
    std::vector<std::string> out;
    EXPECT_EQ(lock->read(sql, out).GetCode(), kReturnCode_OK) << sql;
    return out;
  }
};

TEST_F(SearchCriteriaTest, SingleConditionGivesHeadAndClause) {
  SearchCriteria notDeleted("LibraryItemStateV2", "tm_deleted", TMClient::kSearchNotEqual, "1");
  EXPECT_EQ(notDeleted.clause(), "\"LibraryItemStateV2\".\"tm_deleted\" <> '1'");
  const std::string sql = notDeleted.GetSql();
  EXPECT_EQ(sql, "SELECT \"LibraryItemStateV2\".tm_uid FROM \"LibraryItemStateV2\"  WHERE "
                 "\"LibraryItemStateV2\".\"tm_deleted\" <> '1' ");
  // Only s2 has tm_deleted set to '1', so the other two states remain.
  EXPECT_EQ(Run(sql), (std::vector<std::string>{"s1", "s3"}));

  // IS NULL takes no operand, so the value passed in must not show up in the clause. SetUp leaves
  // subscriptionId unset, hence all three items match.
  SearchCriteria noGuid("LibraryItemV2", "subscriptionId", TMClient::kSearchIsNull, "ignored");
  EXPECT_EQ(noGuid.clause(), "\"LibraryItemV2\".\"subscriptionId\" IS NULL");
  EXPECT_EQ(Run(noGuid.GetSql()).size(), 3u);

  // The quote is doubled inside the literal. Without that the string would end after the O and the
  // rest would be read as SQL.
  SearchCriteria quoted("LibraryItemV2", "productEan", TMClient::kSearchEqual, "O'Brien");
  EXPECT_EQ(Run(quoted.GetSql()), (std::vector<std::string>{"i3"}));
}

TEST_F(SearchCriteriaTest, LikePatternsFromOutsideMatchLiterally) {
  // A pattern given as it stands keeps its wildcard: '50%' matches both 50%off and 500.
  SearchCriteria raw("LibraryItemV2", "productEan", TMClient::kSearchLike, "50%");
  EXPECT_EQ(raw.clause(), "\"LibraryItemV2\".\"productEan\" LIKE '50%' ESCAPE '\\'");
  EXPECT_EQ(Run(raw.GetSql()), (std::vector<std::string>{"i1", "i2"}));
  // The pattern becomes 50\%%, where the first percent sign is literal and the second a wildcard,
  // so 500 no longer matches.
  SearchCriteria escaped("LibraryItemV2", "productEan", TMClient::kSearchLike,
                         EscapeLikePattern("50%") + "%");
  EXPECT_EQ(Run(escaped.GetSql()), (std::vector<std::string>{"i1"}));
  // NOT LIKE gives the exact complement here because every item has a productEan; a NULL would
  // match neither form.
  SearchCriteria notLike("LibraryItemV2", "productEan", TMClient::kSearchNotLike,
                         EscapeLikePattern("50%") + "%");
  EXPECT_EQ(Run(notLike.GetSql()), (std::vector<std::string>{"i2", "i3"}));
}

TEST_F(SearchCriteriaTest, CombinedCriteriaJoinThroughTheLinkTable) {
  SearchCriteria a("LibraryItemStateV2", "status", TMClient::kSearchEqual, "2");
  SearchCriteria b("LibraryItemStateV2", "status", TMClient::kSearchEqual, "5");
  SearchCriteria c("LibraryItemV2", "guid", TMClient::kSearchNotEqual, "g2");
  // The criteria start with the state table, yet the combination selects from LibraryItemV2, the
  // table above it in the links.
  SearchCriteria all = (a || b) && c;
  EXPECT_EQ(all.table(), "LibraryItemV2");
  EXPECT_EQ(all.tables(), (std::set<std::string>{"LibraryItemStateV2", "LibraryItemV2"}));
  // Each side is wrapped in parentheses, so the OR is settled before the AND whatever SQL's own
  // precedence says.
  EXPECT_EQ(all.clause(),
            "((" + a.clause() + ") OR (" + b.clause() + ")) AND (" + c.clause() + ")");
  // An empty sort table stands for the table selected from, and 1 gives DESC.
  const std::string sql = all.GetSql(SortCriteria("", "guid", 1));
  // The join condition looks up the children linked to the current item. Both table names are part
  // of the lookup, so a link to another kind of child can't match.
  EXPECT_EQ(
      sql,
      "SELECT \"LibraryItemV2\".tm_uid FROM \"LibraryItemV2\"  JOIN \"LibraryItemStateV2\" ON "
      "\"LibraryItemStateV2\".tm_uid IN (SELECT c_id FROM tm_internal_link_table WHERE "
      "p_name='LibraryItemV2' AND c_name='LibraryItemStateV2' AND p_id=\"LibraryItemV2\".tm_uid) WHERE " +
          all.clause() + " ORDER BY \"LibraryItemV2\".\"guid\" DESC");
  // All three states have status 2 or 5, so the OR keeps every item. The guid test removes i2, and
  // descending order puts g3 before g1.
  EXPECT_EQ(Run(sql), (std::vector<std::string>{"i3", "i1"}));
}

TEST_F(SearchCriteriaTest, TwoLevelJoinAndSortByAChildTable) {
  SearchCriteria austen("ContributorV1", "lastName", TMClient::kSearchEqual, "Austen");
  // No guid is empty, so this condition keeps every item. It is there to bring the item table into
  // the query.
  SearchCriteria items("LibraryItemV2", "guid", TMClient::kSearchNotEqual, "");
  SearchCriteria both = austen && items;
  EXPECT_EQ(both.table(), "LibraryItemV2");
  const std::string sql = both.GetSql();
  // No criterion names the product table between items and contributors. It appears only inside
  // the nested lookup, which goes from item to product and from product to contributor.
  EXPECT_NE(
      sql.find(
          "p_name='LibraryProductV2' AND c_name='ContributorV1' AND p_id IN (SELECT c_id FROM "
          "tm_internal_link_table WHERE p_name='LibraryItemV2' AND c_name='LibraryProductV2' AND "
          "p_id=\"LibraryItemV2\".tm_uid)"),
      std::string::npos)
      << sql;
  // The chain i1, p1, c1 ends at Austen, while i2 ends at Brontë and i3 has no product.
  EXPECT_EQ(Run(sql), (std::vector<std::string>{"i1"}));

  SearchCriteria products("LibraryProductV2", "ean", TMClient::kSearchNotEqual, "");
  // The sort alone brings in the contributor table, which no condition mentions. With 0 the order
  // is ascending, so Austen's p1 precedes Brontë's p2.
  const std::string sorted = products.GetSql(SortCriteria("ContributorV1", "lastName", 0));
  EXPECT_EQ(Run(sorted), (std::vector<std::string>{"p1", "p2"}));
}

TEST_F(SearchCriteriaTest, TablesWithoutTheFromTableAboveThemBuildNothing) {
  // An empty string means that no statement could be built. Tables that can't be reached downwards
  // from the one selected from give that result instead of an unrestricted join.
  SearchCriteria contributors("ContributorV1", "lastName", TMClient::kSearchNotEqual, "");
  // ImageV1 and ContributorV1 meet only at LibraryProductV2.
  EXPECT_EQ(contributors.GetSql(SortCriteria("ImageV1", "url", 0)), "");
  SearchCriteria loose("tmr_titles", "titles", TMClient::kSearchEqual, "x");
  EXPECT_EQ((loose && contributors).GetSql(), "");
}

TEST_F(SearchCriteriaTest, FieldNamesThatAreNotIdentifiersBuildNothing) {
  // A field name becomes part of the statement, not a quoted value, so one that fails the
  // identifier rule yields no SQL at all.
  SearchCriteria evil("LibraryItemV2", "guid = guid OR 1=1 --", TMClient::kSearchEqual, "x");
  EXPECT_EQ(evil.GetSql(), "");
  SearchCriteria good("LibraryItemV2", "guid", TMClient::kSearchEqual, "g1");
  // One bad field empties the whole combination even beside a valid condition, and the sort field
  // is held to the same rule.
  EXPECT_EQ((good || evil).GetSql(), "");
  EXPECT_EQ(good.GetSql(SortCriteria("", "guid; DROP TABLE LibraryItemV2", 0)), "");
  EXPECT_STREQ(TMClient::SearchOperatorText(42), "");
}

TEST_F(SearchCriteriaTest, AnUnknownOperatorHasAnEmptyTextAndFindsNothing) {
  for (int32_t op : {-1, 9, 42}) {
    SearchCriteria unknown("LibraryItemV2", "guid", op, "g1");
    // The missing operator leaves only the two spaces around it, so column and literal stand side
    // by side, which is a syntax error.
    EXPECT_EQ(unknown.clause(), "\"LibraryItemV2\".\"guid\"  'g1'") << op;
    const std::string sql = unknown.GetSql();
    EXPECT_EQ(sql, "SELECT \"LibraryItemV2\".tm_uid FROM \"LibraryItemV2\"  WHERE " +
                       unknown.clause() + " ");
    // SQLite refuses the text, alone or combined, so nothing is found and nothing else runs.
    DataStoreLock lock;
    std::vector<std::string> out;
    EXPECT_TRUE(lock->read(sql, out).IsError());
    TMInternal::LibrarianLock librarian(TMInternal::LibrarianLock::Mode::Locked);
    SearchCriteria any("LibraryItemV2", "guid", TMClient::kSearchNotEqual, "");
    // The other half of the OR would match all three items by itself, so an empty result shows
    // that the query failed as a whole.
    EXPECT_TRUE(librarian.get()->search(unknown || any, SortCriteria()).uids.empty()) << op;
    EXPECT_EQ(librarian.get()->count(any && unknown), 0) << op;
    // A valid count straight afterwards shows that the refused statements leave the store usable.
    EXPECT_EQ(librarian.get()->count(any), 3) << op;
  }
}

}  // namespace
