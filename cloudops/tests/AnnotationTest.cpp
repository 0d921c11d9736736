/*
 * Exercises annotations and bookmarks against a real store: notes are added, removed and searched
 * through the object classes, then checked by reading the rows behind them with SQL. A note gets
 * its book's EAN and its times when it is added through a Product, and that add writes to the
 * store at once. Values set directly on a stored object are followed by CommitAll before the rows
 * are read. Removal only marks the row, so a book's own list and the list of all annotations give
 * different answers afterwards. The last test makes the write itself fail and follows the change
 * until a later commit.
 */
#include <gtest/gtest.h>

#include "cloud/ObjectHooks.h"
#include "cloudops/Product.h"
#include "cloudops/tests/ObjectTestSupport.h"
#include "store/tests/StoreTestSupport.h"

namespace {

using namespace TMClient;
using cloudops_test::Book;

class AnnotationTest : public cloudops_test::ObjectFixture {};

TEST_F(AnnotationTest, NewNotesGetTheBookTimesAndSideLoadFlagsOnlyForImportedBooks) {
  // Book("1") is stored under EAN 9781 and Book("2", true) under 9782, the side-loaded one.
  Store(*Book("1"));
  Store(*Book("2", true));
  struct Case {
    std::string ean;
    bool sideloaded;
  };
  // The side-loaded book first, so the isSideLoaded column exists for the other.
  for (const Case& c : {Case{"9782", true}, Case{"9781", false}}) {
    SCOPED_TRACE(c.ean);
    Annotation annotation;
    annotation.GetField("note").setString("why");
    Bookmark bookmark;
    ASSERT_EQ(Product(c.ean).AddAnnotation(annotation).GetCode(), kReturnCode_OK);
    ASSERT_EQ(Product(c.ean).AddBookmark(bookmark).GetCode(), kReturnCode_OK);
    // One query serves both kinds of note because class name and uid are taken from the object.
    // The coalesce on isSideLoaded turns a null into "-", so the ordinary book's note proves the
    // flag was left unset and not written as 0. For tm_sideloaded, null and 0 both read as "0".
    for (const UniqueObject& note : {UniqueObject(annotation), UniqueObject(bookmark)}) {
      auto row = Rows(
          "SELECT ean, created, modified, coalesce(isSideLoaded, '-'), coalesce(tm_sideloaded, 0) FROM " +
          note.GetClassName() + " WHERE tm_uid='" + note.GetUid() + "'");
      std::string flag = c.sideloaded ? "1" : "-";
      EXPECT_EQ(row, (std::vector<std::string>{c.ean, "1750000000000", "1750000000000", flag,
                                               c.sideloaded ? "1" : "0"}));
    }
    // The row holds milliseconds while the accessor answers in seconds: 1750000000000 becomes
    // 1750000000.
    EXPECT_EQ(bookmark.created(), 1750000000);
    EXPECT_EQ(bookmark.created(), bookmark.modified());
    EXPECT_EQ(bookmark.ean(), c.ean);
  }
}

TEST_F(AnnotationTest, AddingToABookOutsideTheLibraryFailsAndWritesNothing) {
  Store(*Book("1"));
  auto before = Snapshot();
  Annotation annotation("a-none");
  EXPECT_EQ(Product("4000000000001").AddAnnotation(annotation).GetCode(),
            kReturnCode_DataStoreException);
  EXPECT_EQ(Product("4000000000001").AddBookmark(Bookmark("b-none")).GetCode(),
            kReturnCode_DataStoreException);
  // Committing before the comparison brings out any change the refused adds might have left
  // pending, which an immediate snapshot could miss.
  CommitAll();
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(AnnotationTest, RemovedNotesLeaveTheBookListButStayInTheStore) {
  Store(*Book("1"));
  Product book("9781");
  std::vector<Annotation> none;
  // An empty result is reported as not found rather than OK, so callers must not treat that code
  // as a failed query.
  EXPECT_EQ(Annotation::GetAllAnnotations(none).GetCode(), kReturnCode_NotFoundException);
  EXPECT_EQ(book.GetAnnotations(none).GetCode(), kReturnCode_NotFoundException);
  EXPECT_TRUE(none.empty());

  Annotation kept("a1"), removed("a2");
  Bookmark mark("b1");
  ASSERT_EQ(book.AddAnnotation(kept).GetCode(), kReturnCode_OK);
  ASSERT_EQ(book.AddAnnotation(removed).GetCode(), kReturnCode_OK);
  ASSERT_EQ(book.AddBookmark(mark).GetCode(), kReturnCode_OK);
  ASSERT_EQ(book.RemoveAnnotation(removed).GetCode(), kReturnCode_OK);
  ASSERT_EQ(book.RemoveBookmark(mark).GetCode(), kReturnCode_OK);

  std::vector<Annotation> listed;
  ASSERT_EQ(book.GetAnnotations(listed).GetCode(), kReturnCode_OK);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].GetUid(), "a1");
  std::vector<Bookmark> marks;
  EXPECT_EQ(book.GetBookmarks(marks).GetCode(), kReturnCode_NotFoundException);
  std::vector<Annotation> all;
  ASSERT_EQ(Annotation::GetAllAnnotations(all).GetCode(), kReturnCode_OK);
  // The count of 2 includes the removed a2, which GetAnnotations on the book left out.
  EXPECT_EQ(all.size(), 2u);
  EXPECT_EQ(Rows("SELECT tm_deleted, tm_modified FROM AnnotationV1 WHERE tm_uid='a2'"),
            (std::vector<std::string>{"1", "1700000000000"}));
}

TEST_F(AnnotationTest, BookmarkAccessorsReadAndWriteTheirFields) {
  // The bookmark is stored directly, without a book. Its id is 2^53 + 1, which a double cannot
  // hold: a detour through floating point would give 9007199254740992.
  Store(*cloudops_test::Node("BookMarkV1", {{"tm_uid", "b1"},
                                            {"tm_id_field", "9007199254740993"},
                                            {"startAbsRmsdk", "/6/4!/2:10"},
                                            {"style", "s"},
                                            {"color", "red"},
                                            {"pageNumber", "12"},
                                            {"startAbs", "88"}}));
  Bookmark mark("b1");
  EXPECT_EQ(mark.id(), 9007199254740993);
  EXPECT_EQ(mark.GetStartAbsRmsdk(), "/6/4!/2:10");
  EXPECT_EQ(mark.startAbs(), "88");
  EXPECT_EQ(mark.style(), "s");
  EXPECT_EQ(mark.color(), "red");
  EXPECT_EQ(mark.pageNumber(), "12");
  EXPECT_EQ(mark.GetSnippet(), "");
  mark.SetSnippet("It is a truth");
  mark.SetName("Opening");
  CommitAll();
  EXPECT_EQ(Rows("SELECT snippet, name FROM BookMarkV1 WHERE tm_uid='b1'"),
            (std::vector<std::string>{"It is a truth", "Opening"}));
  EXPECT_EQ(mark.GetReadOnlyField("name").getString(), "Opening");
  // Reading a time from a uid with no stored row gives 0.
  EXPECT_EQ(Bookmark("missing").created(), 0);
}

TEST_F(AnnotationTest, FindAnnotationsRunsTheSearch) {
  Store(*Book("1"));
  Product book("9781");
  Annotation red("a1"), blue("a2");
  red.GetField("color").setString("red");
  blue.GetField("color").setString("blue");
  book.AddAnnotation(red);
  book.AddAnnotation(blue);
  std::vector<Annotation> found;
  Annotation::FindAnnotations(SearchCriteria("AnnotationV1", "color", 0, "red"), SortCriteria(),
                              found);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].GetUid(), "a1");
  // A value is bound, never spliced into the query.
  found.clear();
  // Spliced into the text, this value would make the condition true for each row and return both
  // notes.
  Annotation::FindAnnotations(SearchCriteria("AnnotationV1", "color", 0, "x' OR '1'='1"),
                              SortCriteria(), found);
  EXPECT_TRUE(found.empty());
  found.clear();
  // Without a class name the search finds nothing, even though a red note exists.
  Annotation::FindAnnotations(SearchCriteria("", "color", 0, "red"), SortCriteria(), found);
  EXPECT_TRUE(found.empty());
}

}  // namespace

namespace {

using namespace TMClient;

class AnnotationWriteFailureTest : public cloudops_test::ObjectFixture {};

TEST_F(AnnotationWriteFailureTest, AFailedWriteIsReportedAndKeptForTheNextCommit) {
  // Created before Reopen, so that the store is opened with the failing file layer already in
  // place.
  store_test::FailingVfs vfs;
  Reopen();
  Store(*cloudops_test::Book("1"));
  Product book("9781");
  // Confirms the book is found before failures are switched on, so the error below comes from the
  // write and not from a missing book.
  ASSERT_TRUE(book.HasItem());
  Annotation annotation("a1");
  vfs.arm(true);
  ReturnCode rc = book.AddAnnotation(annotation);
  // Switched off again before the checks, since the commit below has to succeed.
  vfs.arm(false);
  EXPECT_TRUE(rc.IsError());
  EXPECT_EQ(Rows("SELECT count(*) FROM AnnotationV1"), (std::vector<std::string>{"0"}));
  // AddAnnotation is not called again: the commit alone writes the kept change, with the EAN and
  // creation time a normal add would give.
  CommitAll();
  EXPECT_EQ(Rows("SELECT ean, created FROM AnnotationV1 WHERE tm_uid='a1'"),
            (std::vector<std::string>{"9781", "1750000000000"}));
}

}  // namespace
