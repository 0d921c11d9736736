/*
 * Exercises the store-backed object handles, from bare uid and class name pairs up to child
 * records, titles and contributors. Cases that look just at the handle itself are plain TESTs,
 * while those that read or write rows run on the fixture, which brings the store and the helpers
 * that query it. The usual path is to store a tree of nodes, act through a typed handle, then
 * compare what the handle returns with what SQL finds in the tables. Parent and child are joined
 * by rows of tm_internal_link_table, so several checks look there rather than in the child's
 * table. Where a test claims that nothing was written, CommitAll runs before the second Snapshot,
 * so that a pending write would show up.
 */
#include "cloudops/UniqueObject.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>

#include "cloudops/tests/ObjectTestSupport.h"

namespace {

using namespace TMClient;
using cloudops_test::Node;

class UniqueObjectTest : public cloudops_test::ObjectFixture {};

TEST(HandleTest, EmptyIdGetsAFreshOneAndNoneStaysInvalid) {
  UniqueObject fresh("");
  // The generated uid is 26 characters long. The single-argument constructor takes a uid and no
  // class, so the class name below stays empty.
  EXPECT_EQ(fresh.GetUid().size(), 26u);
  EXPECT_TRUE(fresh.IsValid());
  EXPECT_EQ(fresh.GetClassName(), "");
  // "None" is kept as the uid text yet makes the handle invalid, so callers must ask IsValid
  // rather than test the uid for emptiness.
  UniqueObject none("None");
  EXPECT_EQ(none.GetUid(), "None");
  EXPECT_FALSE(none.IsValid());
  // An empty uid set afterwards is not replaced by a generated one, unlike the empty uid given to
  // the constructor above.
  UniqueObject cleared("x");
  cleared.SetUid("");
  EXPECT_FALSE(cleared.IsValid());
  EXPECT_NE(LibraryItem().GetUid(), LibraryItem().GetUid());
}

TEST(HandleTest, TypedHandlesCarryTheStoreTableNames) {
  // The first of each pair is what the handle reports, the second the table name it must equal
  // letter for letter. Spellings such as BookMarkV1 and AnnotationPostitionV1 are part of the
  // stored schema, so changing one would point the handle at another table.
  const std::vector<std::pair<std::string, std::string>> names = {
      {LibraryItem("u").GetClassName(), "LibraryItemV2"},
      {LibraryItemState("u").GetClassName(), "LibraryItemStateV2"},
      {LibraryProduct("u").GetClassName(), "LibraryProductV2"},
      {ReadPosition("u").GetClassName(), "ReadPositionV1"},
      {Bookmark("u").GetClassName(), "BookMarkV1"},
      {Annotation("u").GetClassName(), "AnnotationV1"},
      {AnnotationPosition("u").GetClassName(), "AnnotationPostitionV1"},
      {Link("u").GetClassName(), "LinkV1"},
      {ImagePair("u").GetClassName(), "ImagePairV1"},
      {ExtrasInfo("u").GetClassName(), "ExtrasInfoV1"},
      {LendParty("u").GetClassName(), "LendPartyInfo"},
      {RentalInfo("u").GetClassName(), "RentalStateInfoV1"},
      {Category("u").GetClassName(), "CategoryV1"},
      {EditorialReview("u").GetClassName(), "EditorialReviewV1"},
      {ImageV1Ref("u").GetClassName(), "ImageV1"},
      {ContributorV1Ref("u").GetClassName(), "ContributorV1"},
  };
  for (const auto& [actual, expected] : names) EXPECT_EQ(actual, expected);
}

TEST(HandleTest, RetypingKeepsTheUidAndReplacesTheClass) {
  // Held as a plain UniqueObject, the handle still carries the class ContributorV1, so the two
  // conversions below have a class to overwrite and not just an empty one to fill.
  UniqueObject contributor = ContributorV1Ref("c-17");
  Annotation annotation(contributor);
  Bookmark bookmark(contributor);
  EXPECT_EQ(annotation.GetClassName(), "AnnotationV1");
  EXPECT_EQ(annotation.GetUid(), "c-17");
  EXPECT_EQ(bookmark.GetClassName(), "BookMarkV1");
  EXPECT_EQ(bookmark.GetUid(), "c-17");
  // The field handle takes its table from the converted handle. Had the conversion kept the
  // Bookmark's class, this would read BookMarkV1.
  EXPECT_EQ(Annotation(Bookmark("b1")).GetField("note").tableName(), "AnnotationV1");
}

// The typed handles' field handles take the field first and name the handle's own row.
TEST(HandleTest, TypedFieldHandlesNameTheFieldOfTheHandlesRow) {
  struct Case {
    DBFieldRef ref;
    const char* table;
    const char* uid;
  } cases[] = {
      {AnnotationV1Ref::FieldRef("note", Annotation("a-1")), "AnnotationV1", "a-1"},
      {ContributorV1Ref::FieldRef("note", ContributorV1Ref("c-2")), "ContributorV1", "c-2"},
      {ImageV1Ref::FieldRef("note", ImageV1Ref("i-3")), "ImageV1", "i-3"},
      // The field handle of whatever handle it is given, as ObjectRef's.
      {ImageV1Ref::FieldRef("note", Bookmark("b-4")), "BookMarkV1", "b-4"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.ref.fieldName(), "note");
    EXPECT_EQ(c.ref.tableName(), c.table);
    EXPECT_EQ(c.ref.uid(), c.uid);
  }
  // An empty uid gets a fresh one.
  EXPECT_FALSE(ContributorV1Ref().GetUid().empty());
  EXPECT_NE(ImageV1Ref().GetUid(), ImageV1Ref().GetUid());
}

TEST(HandleTest, ASecondConditionOnOneFieldReplacesTheFirst) {
  // Conditions are grouped by class and then by field. After the four of them X holds f=2 and g=3
  // and Y holds f=4, so size() is 2: it counts classes, not the three conditions left.
  FieldMatchMap match("X", "f", "1");
  match.Add("X", "f", "2");
  match.Add("X", "g", "3");
  match.Add("Y", "f", "4");
  EXPECT_EQ(match.size(), 2u);
  EXPECT_EQ(match["X"], (std::map<std::string, std::string>{{"f", "2"}, {"g", "3"}}));
  match.Clear();
  EXPECT_TRUE(match.empty());
}

TEST_F(UniqueObjectTest, AllFieldsOfAStoredRowAndNoneOfAMissingOne) {
  // The argument runs through the whole sample tree: "1" gives the item uid i1, the delivery id 71
  // and the EAN 9781 used below.
  Store(*cloudops_test::Book("1"));
  std::map<std::string, std::string> fields;
  LibraryItem("i1").GetAllFields(fields);
  EXPECT_EQ(fields["deliveryId"], "71");
  EXPECT_EQ(fields["tm_ean"], "9781");
  // Bookkeeping columns must not be handed out as fields. The check uses count because operator[]
  // would insert the missing key and hide the difference.
  for (const char* hidden :
       {"id", "tm_uid", "tm_created", "tm_modified", "tm_deleted", "tm_temp"}) {
    EXPECT_EQ(fields.count(hidden), 0u) << hidden;
  }

  // Taken before the lookups, so a row or table created by merely reading would make the later
  // comparison fail.
  auto before = Snapshot();
  std::map<std::string, std::string> none;
  // Three kinds of miss share one map: a row that is not there, a table that is not there, and a
  // class name that is no identifier. All must add nothing and leave the store as it was.
  LibraryItem("nobody").GetAllFields(none);
  UniqueObject("NoSuchTable", "x").GetAllFields(none);
  UniqueObject("bad name; DROP TABLE x", "x").GetAllFields(none);
  EXPECT_TRUE(none.empty());
  CommitAll();
  EXPECT_EQ(Snapshot(), before);
}

// One creating accessor under test, with the link it is expected to leave behind: parent class,
// field and child class.
struct ChildCase {
  std::string parentClass;
  // Takes the parent's uid and builds a new handle on each call, so a second call can find the
  // child through the store alone and not through something kept in the first handle.
  std::function<UniqueObject(const std::string&)> access;
  std::string field;
  std::string childClass;
};

TEST_F(UniqueObjectTest, CreatingAccessorsMakeOneChildAndFindItAgain) {
  const std::vector<ChildCase> cases = {
      {"LibraryItemV2", [](const std::string& u) { return LibraryItem(u).item(); }, "item",
       "LibraryProductV2"},
      {"LibraryProductV2", [](const std::string& u) { return LibraryProduct(u).image(); }, "image",
       "ImagePairV1"},
      {"LibraryProductV2", [](const std::string& u) { return LibraryProduct(u).extrasInfo(); },
       "extrasInfo", "ExtrasInfoV1"},
      {"LibraryItemStateV2", [](const std::string& u) { return LibraryItemState(u).info(); },
       "info", "LendPartyInfo"},
      {"ImagePairV1", [](const std::string& u) { return ImagePair(u).smallImage(); }, "smallImage",
       "ImageV1"},
      {"ImagePairV1", [](const std::string& u) { return ImagePair(u).largeImage(); }, "largeImage",
       "ImageV1"},
      {"AnnotationV1", [](const std::string& u) { return Annotation(u).link(); }, "link", "LinkV1"},
      {"AnnotationV1", [](const std::string& u) { return Annotation(u).rmsdkPostion(); },
       "rmsdkPostion", "AnnotationPostitionV1"},
  };
  int n = 0;
  for (const ChildCase& c : cases) {
    SCOPED_TRACE(c.field);
    // Numbers follow the order of the table above: parent0 is the LibraryItem, parent4 the
    // ImagePair asked for its small image. The checks after the loop name these two, so reordering
    // the cases breaks them.
    std::string parent = "parent" + std::to_string(n++);
    // No parent row has been stored. The first call has to make the child and its link, the second
    // has to follow that link to the same uid.
    UniqueObject first = c.access(parent);
    UniqueObject second = c.access(parent);
    EXPECT_EQ(first.GetClassName(), c.childClass);
    EXPECT_EQ(first.GetUid(), second.GetUid());
    EXPECT_EQ(Value("SELECT count(*) FROM \"" + c.childClass + "\" WHERE tm_uid='" +
                    first.GetUid() + "'"),
              "1");
    // Rows strings all columns of all rows together, so one link with three columns compares equal
    // to three strings. A duplicate link would give six.
    EXPECT_EQ(Rows("SELECT c_name, c_id, p_fieldname FROM tm_internal_link_table WHERE p_name='" +
                   c.parentClass + "' AND p_id='" + parent + "'"),
              (std::vector<std::string>{c.childClass, first.GetUid(), c.field}));
  }
  // The two image fields of one pair are two children.
  EXPECT_NE(ImagePair("parent4").largeImage().GetUid(), ImagePair("parent4").smallImage().GetUid());
  // True because the comparison just above asked parent4 for its large image and so created it. In
  // the loop that pair received a small image alone.
  EXPECT_TRUE(ImagePair("parent4").HasLargeImage());
  EXPECT_FALSE(ImagePair("other").HasSmallImage());
  EXPECT_EQ(LibraryItem("parent0").GetProductUid(), LibraryItem("parent0").item().GetUid());
  // Reading the product uid of an item without a link gives an empty string, whereas item() would
  // have created a product.
  EXPECT_EQ(LibraryItem("other").GetProductUid(), "");
}

TEST_F(UniqueObjectTest, TwoThreadsAskingForAMissingChildMakeOne) {
  constexpr int kThreads = 6;
  // Each round uses a new parent, so the threads race for a child that is missing. With the same
  // parent, later rounds would just find the first round's link.
  for (int round = 0; round < 5; ++round) {
    std::string parent = "p" + std::to_string(round);
    // Sized before the threads start, so each thread writes an element of its own and the vector
    // never reallocates under them.
    std::vector<std::string> uids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop goes on changing it. The rest is captured by
      // reference, which holds because the threads are joined before this round's variables end.
      threads.emplace_back([&, t] { uids[t] = LibraryProduct(parent).image().GetUid(); });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(std::set<std::string>(uids.begin(), uids.end()).size(), 1u);
    EXPECT_EQ(Value("SELECT count(*) FROM tm_internal_link_table WHERE p_id='" + parent + "'"),
              "1");
  }
  // Five rounds leave five rows. The link count above would miss an unlinked child made by a
  // losing thread; this total would not.
  EXPECT_EQ(Value("SELECT count(*) FROM ImagePairV1"), "5");
}

TEST_F(UniqueObjectTest, MissingRentalInformationIsNeverCreated) {
  Store(*cloudops_test::Book("1"));
  auto before = Snapshot();
  LibraryItemState state("s1");
  // Unlike the creating accessors, this hands out a valid handle with a fresh uid and no row
  // behind it. IsValid therefore says nothing about a rental being present; HasRentalInfo does.
  RentalInfo rental = state.rentalInfo();
  EXPECT_TRUE(rental.IsValid());
  EXPECT_EQ(rental.GetClassName(), "RentalStateInfoV1");
  EXPECT_FALSE(state.HasRentalInfo());
  // With no link written, a second call invents another uid.
  EXPECT_NE(state.rentalInfo().GetUid(), rental.GetUid());
  CommitAll();
  EXPECT_EQ(Snapshot(), before);

  auto withRental = Node("LibraryItemStateV2", {{"tm_uid", "s9"}});
  withRental->AddChild("rentalInfo", Node("RentalStateInfoV1", {{"tm_uid", "r9"}}));
  Store(*withRental);
  EXPECT_TRUE(LibraryItemState("s9").HasRentalInfo());
  EXPECT_EQ(LibraryItemState("s9").rentalInfo().GetUid(), "r9");
}

TEST_F(UniqueObjectTest, TitlesAreAddedAndReadBackInTheOrderGiven) {
  LibraryProduct product("p1");
  ASSERT_EQ(product.SetTitles({"A", "B"}).GetCode(), kReturnCode_OK);
  std::vector<std::string> titles;
  ASSERT_EQ(product.GetTitles(titles).GetCode(), kReturnCode_OK);
  // Uids made a millisecond apart need not sort as they were made: the order is the links'.
  EXPECT_EQ(titles, (std::vector<std::string>{"A", "B"}));
  // Written at once: the rows are in the file without a later commit.
  const std::vector<std::string> rows = Rows("SELECT titles FROM tmr_titles");
  // Compared as a multiset because the query has no ORDER BY, so SQL promises no order for the
  // rows.
  EXPECT_EQ(std::multiset<std::string>(rows.begin(), rows.end()),
            (std::multiset<std::string>{"A", "B"}));
  // SetTitles adds to what is there: "C" joins "A" and "B" and the product then has three titles
  // and three links.
  ASSERT_EQ(product.SetTitles({"C"}).GetCode(), kReturnCode_OK);
  // Emptied so that the count does not depend on whether GetTitles appends or replaces.
  titles.clear();
  product.GetTitles(titles);
  EXPECT_EQ(titles.size(), 3u);
  EXPECT_EQ(
      Value("SELECT count(*) FROM tm_internal_link_table WHERE p_id='p1' AND p_fieldname='titles'"),
      "3");
  titles.clear();
  EXPECT_EQ(LibraryProduct("p2").GetTitles(titles).GetCode(), kReturnCode_OK);
  EXPECT_TRUE(titles.empty());
}

TEST_F(UniqueObjectTest, ContributorsAreCopiedLinkedFoundBelowAndRemovedBySideloadState) {
  // A parent of an unrelated class brings the contributor c1 into the store without tying it to a
  // product.
  auto source = Node("Scratch", {{"tm_uid", "x"}});
  source->AddChild(
      "a",
      Node("ContributorV1",
           {{"tm_uid", "c1"}, {"firstName", "Jane"}, {"lastName", "Austen"}, {"role", "author"}}));
  // A contributor below a nested record of another product.
  auto nested = Node("LibraryProductV2", {{"tm_uid", "store"}, {"tm_sideloaded", "0"}});
  // c2 hangs two links below the product, store to series to contributors, so finding it needs a
  // walk down the tree and not just a look at the product's direct children.
  auto series = Node("SeriesV1", {{"tm_uid", "sr"}});
  series->AddChild("contributors",
                   Node("ContributorV1", {{"tm_uid", "c2"}, {"lastName", "Eliot"}}));
  nested->AddChild("series", std::move(series));
  Store(*source);
  Store(*nested);

  LibraryProduct side("side");
  // This flag decides how the contributors are removed further down: outright for the sideloaded
  // product, by marking for the other.
  side.GetField("tm_sideloaded").setBool(true);
  ASSERT_EQ(side.SetContributors({ContributorV1Ref("c1")}).GetCode(), kReturnCode_OK);
  std::vector<UniqueObject> found;
  side.GetContributorRecords(found);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(GetContributorFirstName(found[0]), "Jane");
  EXPECT_EQ(GetContributorLastName(found[0]), "Austen");
  EXPECT_EQ(GetContributorRole(found[0]), "author");

  std::vector<UniqueObject> below;
  LibraryProduct("store").GetContributorRecords(below);
  ASSERT_EQ(below.size(), 1u);
  EXPECT_EQ(below[0].GetUid(), "c2");

  // "store" was stored with tm_sideloaded 0, so c2 keeps its row with tm_deleted set to 1 and
  // merely drops out of later lookups.
  EXPECT_EQ(LibraryProduct("store").RemoveAllContributors().GetCode(), kReturnCode_OK);
  EXPECT_EQ(Rows("SELECT tm_deleted FROM ContributorV1 WHERE tm_uid='c2'"),
            (std::vector<std::string>{"1"}));
  below.clear();
  LibraryProduct("store").GetContributorRecords(below);
  EXPECT_TRUE(below.empty());
  EXPECT_EQ(side.RemoveAllContributors().GetCode(), kReturnCode_OK);
  // For the sideloaded product the row itself is gone. The next query is not limited to one
  // parent, so the link from the Scratch record must have gone too.
  EXPECT_EQ(Value("SELECT count(*) FROM ContributorV1 WHERE tm_uid='c1'"), "0");
  EXPECT_EQ(Value("SELECT count(*) FROM tm_internal_link_table WHERE c_id='c1'"), "0");
  EXPECT_EQ(side.RemoveContributors({}).GetCode(), kReturnCode_OK);
}

}  // namespace
