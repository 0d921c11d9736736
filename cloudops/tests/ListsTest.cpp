/*
 * Checks the operations of Lists on a real store file: lists are created, moved and removed, and
 * entries are added, read and removed. The tests mostly put their rows in place with the fixture's
 * Store, call an operation, and compare what Lists returns or what plain SQL finds in the file. As
 * the SQL runs right after the call, an operation must have written its rows by the time it
 * returns. Where a call must change nothing, a Snapshot of the tables taken before it is compared
 * with one taken after.
 */
#include "cloudops/Lists.h"

#include <gtest/gtest.h>

#include "cloudops/tests/ObjectTestSupport.h"

namespace cloudops_test {
namespace {

using TMClient::ListItemSync;
using TMClient::Lists;
using TMClient::ListSyncV1Ref;

class ListsTest : public ObjectFixture {
 protected:
  // Lists "l<n>" of a category, stored at the given positions.
  void StoreLists(const std::vector<int>& positions, int category = 2,
                  const std::string& prefix = "l") {
    // The number in the uid is the index plus one, not the position: {1, 2, 5} gives l1, l2 and l3
    // at positions 1, 2 and 5.
    for (size_t i = 0; i < positions.size(); ++i) {
      Store(*Node("ListSyncV1", {{"tm_uid", prefix + std::to_string(i + 1)},
                                 {"category", std::to_string(category)},
                                 {"position", std::to_string(positions[i])},
                                 {"tm_deleted", "0"}}));
    }
  }
  // Entries linked under list "L" with the given uids and positions.
  void StoreEntries(const std::vector<std::pair<std::string, int>>& entries) {
    auto list = Node("ListSyncV1",
                     {{"tm_uid", "L"}, {"category", "1"}, {"position", "1"}, {"tm_deleted", "0"}});
    // Entries hang under "items" as children of the list, so one Store writes the list, its
    // entries and the links between them.
    for (const auto& [uid, pos] : entries) {
      list->AddChild("items", Node("ListItemSyncV1", {{"tm_uid", uid},
                                                      {"listpos", std::to_string(pos)},
                                                      {"tm_deleted", "0"},
                                                      {"description", "d"}}));
    }
    Store(*list);
  }
  // The result is one flat vector in uid order with uid and value taking turns, such as {"a", "2",
  // "b", "-1"}.
  std::vector<std::string> Positions(const std::string& table, const std::string& column) {
    return Rows("SELECT tm_uid, " + column + " FROM " + table + " ORDER BY tm_uid");
  }
  static int Pos(const ListSyncV1Ref& l) { return l.GetField("position").getInt(); }
};

TEST_F(ListsTest, CreateListPlacesANewListAfterTheLastOfItsCategory) {
  ListSyncV1Ref first("new1");
  first.GetField("category").setString("2");
  ASSERT_EQ(Lists().CreateList(first).GetCode(), 1000);
  EXPECT_EQ(Value("SELECT position FROM ListSyncV1 WHERE tm_uid='new1'"), "1");

  // The gap after 2 tells the highest position from the number of lists: the new one must get 5 +
  // 1 = 6, not 3 + 1 = 4.
  StoreLists({1, 2, 5}, 3);
  ListSyncV1Ref next("new2");
  next.GetField("category").setString("3");
  ASSERT_EQ(Lists().CreateList(next).GetCode(), 1000);
  EXPECT_EQ(Value("SELECT position FROM ListSyncV1 WHERE tm_uid='new2'"), "6");

  // The list is stored by now, so creating it again must be refused without touching a table.
  auto before = Snapshot();
  EXPECT_EQ(Lists().CreateList(next).GetCode(), 1007);
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(ListsTest, MovingAListShiftsTheOnesBetweenAndMovingItBackRestoresTheOrder) {
  StoreLists({1, 2, 3, 4, 5});
  // These share positions 1 and 2 with the lists being moved but belong to category 4. A shift
  // that ignored the category would push other2 from 2 to 3.
  StoreLists({1, 2}, 4, "other");
  const auto start = Positions("ListSyncV1", "position");
  // Going from 4 to 2 pushes l2 from 2 to 3 and l3 from 3 to 4, while l1 and l5 lie outside the
  // range and stay.
  ASSERT_EQ(Lists().MoveList(ListSyncV1Ref("l4"), 2).GetCode(), 1000);
  std::vector<std::string> order;
  for (const ListSyncV1Ref& l : Lists().GetAllLists(2)) order.push_back(l.GetUid());
  EXPECT_EQ(order, (std::vector<std::string>{"l1", "l4", "l2", "l3", "l5"}));
  EXPECT_EQ(Value("SELECT position FROM ListSyncV1 WHERE tm_uid='other2'"), "2");

  ASSERT_EQ(Lists().MoveList(ListSyncV1Ref("l4"), 4).GetCode(), 1000);
  EXPECT_EQ(Positions("ListSyncV1", "position"), start);

  auto before = Snapshot();
  // Five lists allow the targets 1 to 5, so 6 is the first one past the end.
  for (int bad : {0, -1, 6})
    EXPECT_EQ(Lists().MoveList(ListSyncV1Ref("l2"), bad).GetCode(), 1007) << bad;
  // l2 is back at 2 here, so this move has no distance: it succeeds, and the snapshot shows that
  // it writes nothing.
  EXPECT_EQ(Lists().MoveList(ListSyncV1Ref("l2"), 2).GetCode(), 1000);
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(ListsTest, RemovingAListMarksItAndClosesTheGap) {
  StoreLists({1, 2, 3, 4});
  ASSERT_EQ(Lists().RemoveList(ListSyncV1Ref("l2")).GetCode(), 1000);
  EXPECT_EQ(Value("SELECT tm_deleted FROM ListSyncV1 WHERE tm_uid='l2'"), "1");
  std::vector<std::pair<std::string, int>> remaining;
  // The removed l2 is left out, and the lists behind it move up: l3 from 3 to 2, l4 from 4 to 3.
  for (const ListSyncV1Ref& l : Lists().GetAllLists(2)) remaining.emplace_back(l.GetUid(), Pos(l));
  EXPECT_EQ(remaining, (std::vector<std::pair<std::string, int>>{{"l1", 1}, {"l3", 2}, {"l4", 3}}));
  // A removed list is still found by its uid.
  ListSyncV1Ref found;
  EXPECT_EQ(Lists().GetListById("l2", found).GetCode(), 1000);
  EXPECT_EQ(found.GetUid(), "l2");
  EXPECT_EQ(Lists().GetListById("nope", found).GetCode(), 1005);

  // A list at position 0 has no place in the order, and its removal is refused.
  StoreLists({0}, 5, "unplaced");
  EXPECT_EQ(Lists().RemoveList(ListSyncV1Ref("unplaced1")).GetCode(), 1007);
}

TEST_F(ListsTest, GetAllListsOfAnEmptyStoreIsEmpty) {
  EXPECT_TRUE(Lists().GetAllLists(-1).empty());
}

TEST_F(ListsTest, AddedEntriesGoAfterTheLastPositionAndGetTheRequiredDescription) {
  // The last position is 7 although there are three entries, so the added one must get 8, not 4.
  StoreEntries({{"e1", 1}, {"e2", 2}, {"e3", 7}});
  ListItemSync entry("added");
  ASSERT_EQ(Lists().AddItem(ListSyncV1Ref("L"), entry).GetCode(), 1000);
  EXPECT_EQ(Value("SELECT listpos FROM ListItemSyncV1 WHERE tm_uid='added'"), "8");
  // The query itself tells NULL from empty text, so the check does not depend on how Value would
  // show a NULL.
  EXPECT_EQ(
      Value(
          "SELECT description IS NOT NULL AND description = '' FROM ListItemSyncV1 WHERE tm_uid='added'"),
      "1");
  // Adding again neither duplicates the link nor loses the place.
  ASSERT_EQ(Lists().AddItem(ListSyncV1Ref("L"), entry).GetCode(), 1000);
  EXPECT_EQ(Value("SELECT count(*) FROM tm_internal_link_table WHERE c_id='added'"), "1");

  // No row was stored for "E" beforehand; its first entry must still get position 1.
  ListSyncV1Ref empty("E");
  ASSERT_EQ(Lists().AddNewItem(empty, "9781", "note").GetCode(), 1000);
  auto contents = Lists().GetContents(empty);
  ASSERT_EQ(contents.size(), 1u);
  EXPECT_EQ(contents[0].GetField("listpos").getInt(), 1);
  EXPECT_EQ(contents[0].GetField("ean").getString(), "9781");
  EXPECT_EQ(contents[0].GetField("description").getString(), "note");
}

TEST_F(ListsTest, RemovingAnEntryClosesTheGapInListOrderNotUidOrder) {
  // Uid order (a, b, c, d) differs from list order (d, b, a, c).
  StoreEntries({{"a", 3}, {"b", 2}, {"c", 4}, {"d", 1}});
  // Removing b at 2 moves a from 3 to 2 and c from 4 to 3, leaves d at 1, and sets b itself to -1.
  ASSERT_EQ(Lists().RemoveItem(ListSyncV1Ref("L"), ListItemSync("b")).GetCode(), 1000);
  EXPECT_EQ(Positions("ListItemSyncV1", "listpos"),
            (std::vector<std::string>{"a", "2", "b", "-1", "c", "3", "d", "1"}));
  EXPECT_EQ(Value("SELECT tm_deleted FROM ListItemSyncV1 WHERE tm_uid='b'"), "1");
  // d is first in the list but last by uid, so both others must move although their uids sort
  // before it. The removed b has to stay at -1 and take no part in the shift.
  ASSERT_EQ(Lists().RemoveItem(ListSyncV1Ref("L"), ListItemSync("d")).GetCode(), 1000);
  EXPECT_EQ(Positions("ListItemSyncV1", "listpos"),
            (std::vector<std::string>{"a", "1", "b", "-1", "c", "2", "d", "-1"}));
  std::vector<std::string> left;
  for (const ListItemSync& e : Lists().GetContents(ListSyncV1Ref("L"))) left.push_back(e.GetUid());
  EXPECT_EQ(left, (std::vector<std::string>{"a", "c"}));
}

}  // namespace
}  // namespace cloudops_test
