/*
 * Checks the typed field getters on stored objects, the account getters on an in-memory
 * PropertyMap and the ordering of position keys. Only the first group needs the store fixture: it
 * writes fields through ObjectRef references and reads them back through the named getters.
 */
#include "store/FieldAccessors.h"

#include <gtest/gtest.h>

#include "store/Librarian.h"
#include "store/tests/StoreTestSupport.h"

namespace {

// Stands in for the stored-object handles of the cloud operations.
struct Handle {
  std::string className;
  std::string uid;
  // The class name and the uid are all that a handle offers, and they are enough for ObjectRef to
  // find a field.
  std::string GetClassName() const { return className; }
  std::string GetUid() const { return uid; }
};

class FieldAccessorsTest : public store_test::StoreFixture {};

TEST_F(FieldAccessorsTest, GettersReadTheNamedFieldsOfStoredObjects) {
  Handle annotation{"AnnotationV1", "a1"};
  // No object is created beforehand; setting a field under a new uid is enough for the getters to
  // find it.
  ObjectRef::GetFieldRef(annotation, "note").setString("margin note");
  ObjectRef::GetFieldRef(annotation, "style").setString("underline");
  ObjectRef::MakeFieldRef(annotation, "tags").setString("t1,t2");
  EXPECT_EQ(GetAnnotationNote(annotation), "margin note");
  EXPECT_EQ(GetAnnotationStyle(annotation), "underline");
  EXPECT_EQ(GetAnnotationTags(annotation), "t1,t2");
  // A field that was never set reads as an empty string.
  EXPECT_EQ(GetAnnotationUrl(annotation), "");

  Handle product{"LibraryItemV2", "i1"};
  ObjectRef::FieldRefOf(product, "expires").setTime(1800000000);
  ObjectRef::GetFieldRef(product, "isFreeTrial").setBool(true);
  EXPECT_EQ(GetProductExpires(product), 1800000000);
  EXPECT_TRUE(GetProductIsFreeTrial(product));
  // An object that does not exist reads as false or empty instead of failing.
  EXPECT_FALSE(GetProductIsFreeTrial(Handle{"LibraryItemV2", "missing"}));
  EXPECT_EQ(ObjectRef::GetFieldRef(Handle{"ImageV1", "m"}, "url").getString(), "");
}

TEST_F(FieldAccessorsTest, ContributorDisplayNames) {
  struct Case {
    const char* first;
    const char* middle;
    const char* last;
    const char* expected;
  };
  // A first name gets a space after it unless it already ends in one, so "Ann " and "Lee" give
  // "Ann Lee". A middle name that is not empty gets one regardless, so "M " and "X" give two
  // spaces. Nothing is trimmed at the end, as in "John ".
  const Case cases[] = {
      {"A", "", "B", "A B"},          {"", "M", "", "M "},
      {"", "", "", "Anonymous"},      {"John", "", "", "John "},
      {"Ann ", "", "Lee", "Ann Lee"}, {"", "M ", "X", "M  X"},
      {"A", "M", "B", "A M B"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A new uid for each case keeps the names of an earlier case out of the result.
    Handle contributor{"ContributorV1", "c" + std::to_string(n++)};
    ObjectRef::GetFieldRef(contributor, "firstName").setString(c.first);
    ObjectRef::GetFieldRef(contributor, "middleName").setString(c.middle);
    ObjectRef::GetFieldRef(contributor, "lastName").setString(c.last);
    EXPECT_EQ(GetContributorDisplayName(contributor), c.expected)
        << c.first << "|" << c.middle << "|" << c.last;
  }
}

TEST(PropertyMapTest, MissingNamesReadEmptyAndAreNotAdded) {
  PropertyMap account({{"email", "reader@example.org"}, {"firstName", "Ada"}});
  EXPECT_EQ(GetAccountEmail(account), "reader@example.org");
  EXPECT_EQ(GetAccountFirstName(account), "Ada");
  EXPECT_EQ(GetAccountLastName(account), "");
  EXPECT_FALSE(account.Has("lastName"));
}

TEST(PositionKeyTest, OrderIsPThenUnsignedSubPositions) {
  struct Case {
    PositionKey a;
    PositionKey b;
    int expected;
  };
  // The sign is the reverse of strcmp: 1 means that a comes before b, as 1.0 does before 2.0. The
  // rows with 0x8000000000000000 would change sign if the sub-positions were compared as signed
  // numbers.
  const Case cases[] = {
      {{1.0, 5, 0}, {2.0, 0, 0}, 1},
      {{1.0, 5, 0}, {1.0, 4, 9}, -1},
      {{1.0, 0x8000000000000000ULL, 0}, {1.0, 1, 0}, -1},
      {{1.0, 1, 0}, {1.0, 0x8000000000000000ULL, 0}, 1},
      {{3.5, 2, 7}, {3.5, 2, 7}, 0},
      {{3.5, 2, 7}, {3.5, 2, 8}, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(ComparePositionKeys(c.a, c.b), c.expected);
  PositionKey a{1.0, 1, 1}, b{1.0, 1, 2};
  EXPECT_TRUE(PositionBefore(a, b));
  EXPECT_FALSE(PositionAfter(a, b));
  EXPECT_TRUE(PositionAtOrAfter(b, a));
  EXPECT_TRUE(PositionAtOrAfter(a, a));
  EXPECT_TRUE(PositionsEqual(a, a));
}

}  // namespace
