// The annotation, bookmark and list wrappers over a real store.
#include <gtest/gtest.h>

#include "cloudops/AnnotationWrappers.h"
#include "cloudops/ListWrappers.h"
#include "cloudops/tests/ObjectTestSupport.h"

namespace cloudops_test {
namespace {

using TMClient::Annotation;
using TMClient::Bookmark;
using TMClient::Product;

class WrapperNotesTest : public ObjectFixture {};

TEST_F(WrapperNotesTest, NotesAreAddedFoundAndRemovedByUidAndLocation) {
  Store(*Book("1"));
  Product book("9781");
  // The out handles start with a recognisable uid, so a lookup that misses but still overwrites
  // its argument is caught.
  Annotation stray("stray");
  EXPECT_FALSE(TMRVCL_FindAnnotationByUid(book, "a1", stray));
  EXPECT_EQ(stray.GetUid(), "stray");
  Bookmark none("none");
  EXPECT_FALSE(TMRVCL_FindBookmarkAtLocation(book, "/6/2:0", none));
  EXPECT_EQ(none.GetUid(), "none");

  Annotation note("a1");
  // The book comes first here but second in TMRVCL_AddBookmark below.
  ASSERT_EQ(TMRVCL_AddAnnotation(book, note).GetCode(), kReturnCode_OK);
  // The test never set this field: adding the note copied the book's EAN into it.
  EXPECT_EQ(note.GetField("ean").getString(), "9781");
  Bookmark mark("m1");
  // The location must be on the bookmark before the search, as TMRVCL_FindBookmarkAtLocation
  // compares with this field.
  mark.GetField("startAbsRmsdk").setString("/6/4!/2:10");
  ASSERT_EQ(TMRVCL_AddBookmark(mark, book).GetCode(), kReturnCode_OK);
  CommitAll();

  Annotation found("x");
  EXPECT_TRUE(TMRVCL_FindAnnotationByUid(book, "a1", found));
  EXPECT_EQ(found.GetUid(), "a1");
  EXPECT_EQ(found.GetClassName(), Annotation::kClassName);
  Bookmark at("x");
  EXPECT_TRUE(TMRVCL_FindBookmarkAtLocation(book, "/6/4!/2:10", at));
  EXPECT_EQ(at.GetUid(), "m1");
  Bookmark byUid("x");
  EXPECT_TRUE(TMRVCL_FindBookmarkByUid(book, "m1", byUid));
  // The entry already in the vector must not be counted: one annotation is stored, so the result
  // is 1.
  std::vector<Annotation> all{Annotation("stale")};
  EXPECT_EQ(TMRVCL_GetAllAnnotations(all), 1);

  // Removing an unknown uid is reported as an illegal argument, not passed over as already done.
  EXPECT_EQ(TMRVCL_RemoveAnnotationByUid(book, "not-there").GetCode(),
            kReturnCode_IllegalArgumentException);
  EXPECT_EQ(TMRVCL_RemoveBookmarkByUid(book, "not-there").GetCode(),
            kReturnCode_IllegalArgumentException);
  EXPECT_EQ(TMRVCL_RemoveAnnotationByUid(book, "a1").GetCode(), kReturnCode_OK);
  EXPECT_EQ(TMRVCL_RemoveBookmarkByUid(book, "m1").GetCode(), kReturnCode_OK);
  // found and byUid still hold a1 and m1 from the earlier hits, so the return value alone tells
  // that the notes are gone.
  EXPECT_FALSE(TMRVCL_FindAnnotationByUid(book, "a1", found));
  EXPECT_FALSE(TMRVCL_FindBookmarkByUid(book, "m1", byUid));
}

TEST_F(WrapperNotesTest, AListItemOutsideTheListIsRefusedAndNothingChanges) {
  auto list = Node("ListSyncV1",
                   {{"tm_uid", "L"}, {"category", "1"}, {"position", "1"}, {"tm_deleted", "0"}});
  for (const char* uid : {"e1", "e2"}) {
    // The second character of the uid picks the place: e1 gets listpos 1 and e2 gets listpos 2.
    list->AddChild("items", Node("ListItemSyncV1", {{"tm_uid", uid},
                                                    {"listpos", uid[1] == '1' ? "1" : "2"},
                                                    {"tm_deleted", "0"},
                                                    {"description", "d"}}));
  }
  Store(*list);
  TMClient::ListSyncV1Ref handle("L");
  // Ordered by uid so that the two results can be compared as plain lists.
  const char* entries = "SELECT tm_uid, listpos, tm_deleted FROM ListItemSyncV1 ORDER BY tm_uid";
  const auto before = Rows(entries);
  // e9 is in no list. The refusal must leave places and deletion marks of both entries alone,
  // which is checked after a commit so that pending changes count.
  EXPECT_EQ(TMRVCL_RemoveListItem(handle, "e9").GetCode(), kReturnCode_IllegalArgumentException);
  CommitAll();
  EXPECT_EQ(Rows(entries), before);

  EXPECT_EQ(TMRVCL_RemoveListItem(handle, "e1").GetCode(), kReturnCode_OK);
  std::vector<TMClient::ListItemSync> items;
  EXPECT_EQ(TMRVCL_GetListContents(handle, items).GetCode(), kReturnCode_OK);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].GetUid(), "e2");

  // A default-constructed handle has a generated uid of its own, which the lookup must replace
  // with L.
  TMClient::ListSyncV1Ref out;
  EXPECT_EQ(TMRVCL_GetListById("L", out).GetCode(), kReturnCode_OK);
  EXPECT_EQ(out.GetUid(), "L");
  std::vector<TMClient::ListSyncV1Ref> lists;
  EXPECT_EQ(TMRVCL_GetAllLists(-1, lists).GetCode(), kReturnCode_OK);
  EXPECT_EQ(lists.size(), 1u);
}

TEST_F(WrapperNotesTest, ListContentsComeInListOrderWhateverTheUids) {
  // Uids sort against the list order here; two entries share a place and fall back to their uid.
  auto list = Node("ListSyncV1",
                   {{"tm_uid", "L"}, {"category", "1"}, {"position", "1"}, {"tm_deleted", "0"}});
  // Sorted by place, b (1) comes first, then c and z (both 2, so by uid), then a (3). d has place
  // 4 but is stored as deleted and drops out, which gives "bcza".
  const std::vector<std::pair<const char*, const char*>> entries = {
      {"a", "3"}, {"b", "1"}, {"z", "2"}, {"c", "2"}, {"d", "4"}};
  for (const auto& [uid, pos] : entries) {
    list->AddChild("items", Node("ListItemSyncV1", {{"tm_uid", uid},
                                                    {"listpos", pos},
                                                    {"tm_deleted", uid[0] == 'd' ? "1" : "0"},
                                                    {"description", "d"}}));
  }
  Store(*list);
  std::vector<TMClient::ListItemSync> items;
  EXPECT_EQ(TMRVCL_GetListContents(TMClient::ListSyncV1Ref("L"), items).GetCode(), kReturnCode_OK);
  std::string order;
  // The uids are single letters, so joining them shows order, count and membership in one string.
  for (const TMClient::ListItemSync& item : items) order += item.GetUid();
  EXPECT_EQ(order, "bcza");
}

}  // namespace
}  // namespace cloudops_test
