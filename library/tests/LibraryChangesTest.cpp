// The change set after a synchronisation, over a real store.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "cloudops/Lists.h"
#include "cloudops/Product.h"
#include "cloudops/AnnotationWrappers.h"
#include "cloudops/ListWrappers.h"
#include "cloudops/tests/ObjectTestSupport.h"
#include "platform/AppDataLayout.h"
#include "platform/Platform.h"
#include "library/LibraryChanges.h"
#include "library/LibraryHooks.h"
#include "library/tests/UtilsTestSupport.h"
#include "reader/DocumentManager.h"
#include "reader/Reader.h"
#include "testsupport/BookFixtures.h"

namespace utils_test {
namespace {

using Set = TMRVU_EanSet;

// Copies the named list into a set, so order and duplicates don't matter in a comparison. The
// lookup uses operator[], which creates an empty list for a name that is absent; a missing entry
// therefore reads as an empty set and is from then on present in the delta.
Set Entry(TMInternal::SyncDelta& delta, const std::string& name) {
  auto& list = delta.changes[name];
  return Set(list.begin(), list.end());
}

class LibraryChangesTest : public UtilsFixture {};

// The rows run one after another over the same stored books, so each row depends on the one before
// it having left no pending ids behind. The end of the loop checks that.
TEST_F(LibraryChangesTest, DeltaTable) {
  // 9781..9784 in the library; 9785 a lend offer; 9789 not in the library.
  for (const char* n : {"1", "2", "3", "4"}) StoreBook(n);
  StoreBook("5", "80");
  // Stored with "10" where 9785 has "80"; the lend offer row expects both to be kept out of the
  // product sets.
  StoreBook("6", "10");
  // The sets named in out are compared exactly. A name left out of it is merely required to exist
  // in the delta. releasedAtLeast is a lower bound: further releases don't fail a row.
  struct Case {
    const char* what;
    std::map<std::string, Set> in;
    Set pendingAdded, pendingRemoved;
    std::map<std::string, Set> out;
    Set releasedAtLeast;
  } cases[] = {
      {"added and removed is upgraded only",
       {{"productAdded", {"9781"}}, {"productRemoved", {"9781"}}, {"productUpdated", {"9781"}}},
       {},
       {},
       {{"productUpgraded", {"9781"}},
        {"productAdded", {}},
        {"productRemoved", {}},
        {"productUpdated", {}}},
       {"9781"}},
      {"updated without a library item is dropped",
       {{"productUpdated", {"9789", "9782"}}},
       {},
       {},
       {{"productUpdated", {"9782"}}},
       {"9782"}},
      {"lend offers are in no product set",
       {{"productAdded", {"9785"}},
        {"productRemoved", {"9786"}},
        {"productUpdated", {"9785"}},
        {"productUpgraded", {"9786", "9783"}}},
       {},
       {},
       {{"productAdded", {}},
        {"productRemoved", {}},
        {"productUpdated", {}},
        {"productUpgraded", {"9783"}}},
       {"9783"}},
      {"pending additions and removals join; added wins",
       {{"productAdded", {"9782"}}, {"productUpdated", {"9783", "9784"}}},
       {"9783"},
       {"9782", "9784"},
       {{"productAdded", {"9782", "9783"}}, {"productRemoved", {"9784"}}, {"productUpdated", {}}},
       {}},
      {"upgraded removes the book from every other set",
       {{"productUpgraded", {"9784"}}, {"productAdded", {"9784"}}, {"productUpdated", {"9784"}}},
       {},
       {},
       {{"productUpgraded", {"9784"}}, {"productAdded", {}}, {"productUpdated", {}}},
       {}},
  };
  for (Case& c : cases) {
    // The released ids pile up over the rows; without this a release from an earlier row could
    // satisfy a later one.
    released_.clear();
    // Pending ids have to be noted before the adjustment, which is the step that merges them into
    // the delta and empties both pending sets.
    for (const std::string& e : c.pendingAdded) TMRVU_NotePendingAddedProduct(e);
    for (const std::string& e : c.pendingRemoved) TMRVU_NotePendingRemovedProduct(e);
    TMInternal::SyncDelta delta;
    for (auto& [name, set] : c.in)
      delta.changes[name] = std::vector<std::string>(set.begin(), set.end());
    // In the pending row, productAdded {9782} joins the noted 9783 to give {9782, 9783}. The noted
    // removals {9782, 9784} lose 9782 because it is also added, leaving {9784}. The updates 9783
    // and 9784 are both covered by those sets, so productUpdated ends empty.
    TMRVU_AdjustSyncDelta(delta);
    // The six names must exist even when they have nothing to report. This check has to come
    // before the calls to Entry, whose lookup would create a missing name and hide its absence.
    for (const char* name : {"productAdded", "productRemoved", "productUpdated", "productUpgraded",
                             "folderAdded", "folderUpdated"}) {
      EXPECT_EQ(delta.changes.count(name), 1u) << c.what << ": " << name;
    }
    for (auto& [name, set] : c.out) EXPECT_EQ(Entry(delta, name), set) << c.what << ": " << name;
    for (const std::string& e : c.releasedAtLeast) {
      EXPECT_NE(std::find(released_.begin(), released_.end(), e), released_.end())
          << c.what << ": " << e;
    }
    // The adjustment must have drained both pending sets; an id left here would leak into the next
    // row's result.
    Set left;
    TMRVU_TakePendingAddedProducts(left);
    EXPECT_TRUE(left.empty()) << c.what;
    TMRVU_TakePendingRemovedProducts(left);
    EXPECT_TRUE(left.empty()) << c.what;
  }
}

// Follows the old file of an upgraded book in two situations: a file used by that book alone, and
// a file that a second book still points to.
TEST_F(LibraryChangesTest, AnUpgradedBooksOldFileWaitsOnTheDeadListUnderANameNoDownloadReuses) {
  namespace fs = std::filesystem;
  const std::string old = User() + "book.epub";
  const std::string shared = User() + "shared.epub";
  WriteText(old, "old");
  WriteText(shared, "shared");
  StoreBook("1", "2", false, old);
  // 9782 and 9783 point to one file, and 9783 alone is upgraded below. The file must therefore
  // outlive the upgrade, because 9782 still needs it.
  StoreBook("2", "2", false, shared);
  StoreBook("3", "2", false, shared);
  TMInternal::SyncDelta delta;
  // An id in both the added and the removed list counts as an upgrade, which is the path that sets
  // the old file aside.
  delta.changes["productAdded"] = {"9781", "9783"};
  delta.changes["productRemoved"] = {"9781", "9783"};
  TMRVU_AdjustSyncDelta(delta);
  EXPECT_EQ(Entry(delta, "productUpgraded"), (Set{"9781", "9783"}));

  // The old file left its name; the dead list holds the name it was moved to.
  const std::vector<std::string> dead = Dead();
  // An assertion, not an expectation, because the lines below index dead[0]. Two upgraded books
  // give one dead file, as the shared one is still in use.
  ASSERT_EQ(dead.size(), 1u);
  EXPECT_FALSE(fs::exists(old));
  EXPECT_NE(dead[0], old);
  // The file was renamed within its own folder and kept its content; just the name differs.
  EXPECT_EQ(TMRVP_GetFolderOfPath(dead[0]), User());
  EXPECT_EQ(TMRVU_ReadFileToString(dead[0]), "old");
  // A re-download under the old name survives the retry of pending deletions.
  WriteText(old, "new");
  // The retry deletes what the dead list names. Had the list kept the name book.epub, this call
  // would delete the new download written just above.
  TMRVU_DeletePendingFiles();
  EXPECT_EQ(TMRVU_ReadFileToString(old), "new");
  EXPECT_FALSE(fs::exists(dead[0]));
  // shared.epub is the current file of 9782 as well: it stays where it is, off the list.
  EXPECT_EQ(TMRVU_ReadFileToString(shared), "shared");
  EXPECT_TRUE(Dead().empty());
}

// A synchronisation replaced an open book's file and brought a note: the reader that has it open
// keeps its copy, the next one to open it gets the new file and the new note.
TEST_F(LibraryChangesTest, AfterASyncTheNextOpenOfAnOpenBookSeesItsNewFileAndNotes) {
  TMRVU_GetLibraryHooks().releaseDocument = nullptr;  // the program's own document manager
  WritePdf(home_.File("in/paper.pdf"), 1);
  const std::string ean = Import(home_.File("in/paper.pdf"));
  const std::string path = TMClient::Product(ean).GetProperty("AssetPath").getString();
  ASSERT_FALSE(path.empty());
  // This reader stays open through the whole change, so its page count and note count can be
  // compared with those of the second reader.
  TMRVU_Reader first(nullptr, "first", ean, false, "", false);
  ASSERT_EQ(first.OpenSharedDocument("").GetCode(), kReturnCode_OK);
  const int pagesBefore = first.GetPageCount();
  std::string start, end;
  {
    // The lock covers the direct calls into the document and is released at the end of the block,
    // before the readers are used again. A position is a page index plus a fraction, so 0.2 and
    // 0.4 both lie on the first page.
    TMUtil::MutexLock kitLock(TMRVU_ReaderKitLock);
    start = first.GetDocument()->GetLocationForPosition(0.2)->getBookmark().str();
    end = first.GetDocument()->GetLocationForPosition(0.4)->getBookmark().str();
  }

  // What the synchronisation brought: a new file under the same name and a note.
  WriteText(path, lumo::test::MakePdf(reader_test::PdfBook(pagesBefore + 3)));
  TMClient::Annotation note("synced-note");
  note.rmsdkPostion().GetField("startAbsOffset").setString(start);
  note.rmsdkPostion().GetField("endAbsOffset").setString(end);
  // The note goes straight into the store and not through the open reader, as a synchronisation
  // would bring it. The first reader's document therefore doesn't learn of it.
  ASSERT_EQ(TMRVCL_AddAnnotation(TMClient::Product(ean), note).GetCode(), kReturnCode_OK);
  TMInternal::SyncDelta delta;
  delta.changes["productUpdated"] = {ean};
  // The notification must come after the new file and note are in place and before the second
  // open: it is what makes the next open load the book anew instead of sharing the first reader's
  // document.
  TMRVU_NotifyLibraryChanges(delta);
  EXPECT_EQ(Entry(delta, "productUpdated"), Set{ean});

  TMRVU_Reader second(nullptr, "second", ean, false, "", false);
  ASSERT_EQ(second.OpenSharedDocument("").GetCode(), kReturnCode_OK);
  // Two separate documents for one book: the second has the new page count and one note, while the
  // first still shows the old count and no note.
  EXPECT_NE(second.GetDocument(), first.GetDocument());
  EXPECT_EQ(second.GetPageCount(), pagesBefore + 3);
  EXPECT_EQ(TMRVU_DocumentManager::GetAnnotationCount(second.GetDocument()), 1);
  EXPECT_EQ(first.GetPageCount(), pagesBefore);
  EXPECT_EQ(TMRVU_DocumentManager::GetAnnotationCount(first.GetDocument()), 0);
  first.Close();
  second.Close();
  // With both readers closed, neither the old nor the new document may remain registered under the
  // book's id.
  EXPECT_FALSE(TMRVU_DocumentManager::FindDocument(ean));
}

// A change that reaches a book still shared under its key has its notes reloaded at the next open.
TEST_F(LibraryChangesTest, ChangedBooksStillSharedReloadTheirNotesAtTheNextOpen) {
  WritePdf(home_.File("in/notes.pdf"), 2);
  const std::string ean = Import(home_.File("in/notes.pdf"));
  TMRVU_Reader first(nullptr, "first", ean, false, "", false);
  ASSERT_EQ(first.OpenSharedDocument("").GetCode(), kReturnCode_OK);
  std::string start, end;
  {
    TMUtil::MutexLock kitLock(TMRVU_ReaderKitLock);
    start = first.GetDocument()->GetLocationForPosition(0.2)->getBookmark().str();
    end = first.GetDocument()->GetLocationForPosition(0.4)->getBookmark().str();
  }
  TMClient::Annotation note("synced-note");
  note.rmsdkPostion().GetField("startAbsOffset").setString(start);
  note.rmsdkPostion().GetField("endAbsOffset").setString(end);
  ASSERT_EQ(TMRVCL_AddAnnotation(TMClient::Product(ean), note).GetCode(), kReturnCode_OK);
  TMInternal::SyncDelta delta;
  delta.changes["productUpdated"] = {ean};
  TMRVU_NotifyLibraryChanges(delta);  // the fixture's release hook keeps the entry
  TMRVU_Reader second(nullptr, "second", ean, false, "", false);
  ASSERT_EQ(second.OpenSharedDocument("").GetCode(), kReturnCode_OK);
  // The same document object as the first reader's, yet it now has the note that was stored after
  // it was opened.
  EXPECT_EQ(second.GetDocument(), first.GetDocument());
  EXPECT_EQ(TMRVU_DocumentManager::GetAnnotationCount(second.GetDocument()), 1);
  first.Close();
  second.Close();
}

// Lengths 12, 13 and 64 are tried; the 12-character id is removed from the list, and 13 is the
// shortest tried here that stays.
TEST_F(LibraryChangesTest, ShortEansLeaveReadingLists) {
  TMClient::ListSyncV1Ref list("list1");
  list.GetField("name").setString("Reading");
  ASSERT_EQ(TMRVCL_CreateList(list).GetCode(), kReturnCode_OK);
  for (const std::string& ean :
       {std::string(12, '1'), std::string(13, '2'), std::string(64, 'a')}) {
    TMClient::ListItemSync item;
    item.GetField("ean").setString(ean);
    ASSERT_EQ(TMRVCL_AddItemToList(list, item).GetCode(), kReturnCode_OK);
  }
  TMInternal::SyncDelta delta;
  // Folder entries carry list ids, not book ids. Naming the list here is what gets its contents
  // checked during the adjustment.
  delta.changes["folderUpdated"] = {"list1"};
  TMRVU_AdjustSyncDelta(delta);
  std::vector<TMClient::ListItemSync> items;
  TMRVCL_GetListContents(list, items);
  std::vector<std::string> eans;
  for (auto& item : items) eans.push_back(item.GetField("ean").getString());
  // Sorted so that the comparison doesn't depend on the order in which the store returns the
  // items.
  std::sort(eans.begin(), eans.end());
  EXPECT_EQ(eans, (std::vector<std::string>{std::string(13, '2'), std::string(64, 'a')}));
  EXPECT_TRUE(Entry(delta, "folderAdded").empty());
}

TEST_F(LibraryChangesTest, PendingSetsTakeEverythingNotedFromManyThreads) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      // The ids run from 0 to 49, 100 to 149, 200 to 249 and 300 to 349. No two threads note the
      // same one, so a lost insertion shows up as a count below 200.
      for (int i = 0; i < 50; ++i) TMRVU_NotePendingAddedProduct(std::to_string(t * 100 + i));
    });
  }
  for (auto& th : threads) th.join();
  // Taking replaces what the caller's set held: if it merely added to it, "stale" would make the
  // count 201. The second take then finds nothing and empties the set again.
  Set taken = {"stale"};
  TMRVU_TakePendingAddedProducts(taken);
  EXPECT_EQ(taken.size(), 200u);
  TMRVU_TakePendingAddedProducts(taken);
  EXPECT_TRUE(taken.empty());
}

}  // namespace
}  // namespace utils_test
