// The one-time library upgrades on a temporary tree with a real store and real books.
#include <gtest/gtest.h>

#include <filesystem>

#include "cloudops/Product.h"
#include "cloudops/AnnotationWrappers.h"
#include "cloudops/ProductWrappers.h"
#include "cloudops/SettingsWrappers.h"
#include "platform/AppDataLayout.h"
#include "platform/Platform.h"
#include "platform/Settings.h"
#include "library/LibraryChanges.h"
#include "library/LibraryHooks.h"
#include "library/LibraryUpgrades.h"
#include "port/Locks.h"
#include "library/tests/UtilsTestSupport.h"
#include "reader/DocExtras.h"
#include "reader/Document.h"
#include "reader/Reader.h"

#include <thread>

namespace utils_test {
namespace {

namespace fs = std::filesystem;
using TMClient::Product;
using Set = TMRVU_EanSet;

std::string AssetPath(const std::string& ean) {
  return Product(ean).GetProperty("AssetPath").getString();
}

// Sorted, so that two calls can be compared directly, whatever order the store gives.
std::vector<std::string> SideloadedBooks() {
  std::vector<std::string> eans;
  TMRVCL_FetchPurchasedProducts(eans);
  std::sort(eans.begin(), eans.end());
  return eans;
}

// Starts from an empty delta, so what comes back stems from the pending additions and removals
// noted by the upgrade steps. The adjustment drains both pending sets, whichever name is asked
// for: a second call in the same test would no longer see the first one's ids.
Set Reported(const char* name) {
  TMInternal::SyncDelta delta;
  TMRVU_AdjustSyncDelta(delta);
  auto& list = delta.changes[name];
  return Set(list.begin(), list.end());
}

// Shared by the tests, so SetUp clears it, and a test that checks a second run clears it again in
// between.
std::vector<std::pair<int, int>> g_progress;
// Also checks that each report carries a success code; a failing step thus fails the test that
// passed this callback.
void Progress(const TMRVU_UpgradeProgress& p) {
  EXPECT_EQ(p.result.GetCode(), kReturnCode_OK);
  g_progress.push_back({p.index, p.total});
}

class LibraryUpgradesTest : public UtilsFixture {
 protected:
  void SetUp() override {
    UtilsFixture::SetUp();
    g_progress.clear();
  }
};

// Trailing slashes don't matter, and a match must end at a folder boundary: "/a/bc/d" begins with
// the text "/a/b" but lies in a different folder.
TEST_F(LibraryUpgradesTest, PathInFolderIgnoresAsciiCaseAndAFolderIsNotInItself) {
  EXPECT_TRUE(TMRVU_IsPathInFolder("/a/B/c", "/a/b"));
  EXPECT_TRUE(TMRVU_IsPathInFolder("/a/b/c/", "/a/b/"));
  EXPECT_FALSE(TMRVU_IsPathInFolder("/a/b", "/a/b/"));
  EXPECT_FALSE(TMRVU_IsPathInFolder("/a/bc/d", "/a/b"));
  EXPECT_FALSE(TMRVU_IsPathInFolder("/a", "/a/b"));
}

TEST_F(LibraryUpgradesTest, BooksWhoseFileVanishedStayMarkedMissingUntilTheFileIsBack) {
  WritePdf(home_.File("d/gone.pdf"), 0);
  WritePdf(home_.File("d/kept.pdf"), 1);
  const std::string gone = Import(home_.File("d/gone.pdf"));
  const std::string kept = Import(home_.File("d/kept.pdf"));
  const std::string file = AssetPath(gone);
  // A copy kept outside the library, so that the same file can be put back under its old path
  // later in the test.
  const std::string saved = home_.File("saved.pdf");
  fs::copy_file(file, saved);
  fs::remove(file);
  // A book registered on a drive that is not mounted just now.
  StoreBook("1", "2", true, home_.File("media/usb/book.pdf"));

  TMRVU_RemoveMissingSideloadedProducts();
  // A vanished file doesn't cost the book its place in the library: the three books are still
  // listed and no removal is reported for the next synchronisation.
  std::vector<std::string> expected{"9781", gone, kept};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(SideloadedBooks(), expected);
  EXPECT_TRUE(Reported("productRemoved").empty());
  EXPECT_TRUE(Product(gone).GetProperty("tm_fileMissing").getBool());
  EXPECT_EQ(Product(gone).GetAllProperties().count("tm_fileMissing"), 1u);  // the page sees it
  EXPECT_FALSE(Product(kept).GetProperty("tm_fileMissing").getBool());
  // This book's file is absent too, but its folder is not there either. It stays unmarked, unlike
  // the first book, whose folder exists without the file.
  EXPECT_FALSE(Product("9781").GetProperty("tm_fileMissing").getBool());

  fs::copy_file(saved, file);
  // The step looks at the files anew on each call, so a second run takes the mark off once the
  // file is back.
  TMRVU_RemoveMissingSideloadedProducts();
  EXPECT_FALSE(Product(gone).GetProperty("tm_fileMissing").getBool());
}

TEST_F(LibraryUpgradesTest, CoversAreDrawnOnceWithProgressForEachBook) {
  for (int i = 0; i < 3; ++i) WritePdf(home_.File("d/c" + std::to_string(i) + ".pdf"), i);
  std::vector<std::string> eans;
  for (int i = 0; i < 3; ++i)
    eans.push_back(Import(home_.File("d/c" + std::to_string(i) + ".pdf")));
  // One book lost its cover record's url; the step draws it again.
  Product(eans[1]).largeImage().GetField("url").setString("");

  TMRVU_UpdateSideloadedCoverArt(nullptr, &Progress);
  // Progress counts from zero and covers the three books, although just one of them lacks its
  // cover.
  EXPECT_EQ(g_progress, (std::vector<std::pair<int, int>>{{0, 3}, {1, 3}, {2, 3}}));
  EXPECT_FALSE(Product(eans[1]).largeImage().GetField("url").getString().empty());
  EXPECT_EQ(TMRVU_GetTypedSetting("sideloadedCoverArtUpdated", 0), 1);

  g_progress.clear();
  // The done mark set by the first run makes this one return without a single progress report.
  TMRVU_UpdateSideloadedCoverArt(nullptr, &Progress);
  EXPECT_TRUE(g_progress.empty());
}

TEST_F(LibraryUpgradesTest, StrayFilesInTheLibraryFoldersAreImportedAndReported) {
  WritePdf(Sideloaded() + "by-hand.pdf", 0);
  WriteEpub(Sideloaded() + "sub/nested.epub", 1);
  WritePdf(Main() + "top.pdf", 2);
  WriteText(Sideloaded() + "readme.txt", "not a book");
  WritePdf(home_.File("d/known.pdf"), 3);
  // Imported before the step runs, so its copy already belongs to a product and must not be taken
  // for a stray file.
  const std::string known = Import(home_.File("d/known.pdf"));

  TMRVU_ImportStrayLibraryFiles();
  std::vector<std::string> paths;
  for (const std::string& ean : SideloadedBooks()) {
    if (ean != known) paths.push_back(AssetPath(ean));
    eans_.push_back(ean);
  }
  std::sort(paths.begin(), paths.end());
  // Directly in the sideloaded or main folder: in place; in a sub-folder: copied up.
  std::vector<std::string> expected{Main() + "top.pdf", Sideloaded() + "by-hand.pdf",
                                    Sideloaded() + "nested.epub"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(paths, expected);
  EXPECT_TRUE(fs::exists(Sideloaded() + "sub/nested.epub"));
  // The three strays are reported as added; the book imported by hand before is not among them.
  // The text file was passed over.
  EXPECT_EQ(Reported("productAdded").size(), 3u);
  // One refresh for the whole batch of three, not one per file.
  EXPECT_EQ(indexerRefreshes_, 1);
  EXPECT_EQ(TMRVU_GetTypedSetting("filesInSideloadedFolderWereSideloaded", 0), 1);

  // Nothing new: nothing imported, the indexer left alone.
  TMRVU_ImportStrayLibraryFiles();
  // Three strays and the known book. The nested file still lies in its sub-folder after being
  // copied up, and the second run must not import it again.
  EXPECT_EQ(SideloadedBooks().size(), 4u);
  EXPECT_EQ(indexerRefreshes_, 1);
}

TEST_F(LibraryUpgradesTest, TheUserGuideIsImportedOncePerVersionAndItsFileStays) {
  // The hook supplies a bare file name, which is looked up in the "HTML" folder.
  TMRVU_GetLibraryHooks().userGuideFileName = [] { return std::string("guide.pdf"); };
  WritePdf(Html() + "guide.pdf", 0);
  TMRVU_LoadUserGuide();
  std::vector<std::string> first = SideloadedBooks();
  ASSERT_EQ(first.size(), 1u);
  eans_.push_back(first[0]);
  EXPECT_EQ(AssetPath(first[0]), Html() + "guide.pdf");
  EXPECT_TRUE(Product(first[0]).GetProperty("tm_isUserGuide").getBool());
  EXPECT_EQ(TMRVCL_GetValueOr("versionOfLastUserGuideLoaded", ""), TMRVU_GetAppVersion());

  // The stored version equals the running one, so the product from the first load is kept.
  TMRVU_LoadUserGuide();
  EXPECT_EQ(SideloadedBooks(), first);

  // A program update ships a new guide: the old product goes, its file stays, the new comes in.
  TMRVCL_SetValue("versionOfLastUserGuideLoaded", "0.0.1", false);
  WritePdf(Html() + "guide.pdf", 1);
  TMRVU_LoadUserGuide();
  std::vector<std::string> second = SideloadedBooks();
  ASSERT_EQ(second.size(), 1u);
  eans_.push_back(second[0]);
  // A different id and still one book: the old guide's product was removed and not kept beside the
  // new one.
  EXPECT_NE(second, first);
  EXPECT_TRUE(fs::exists(Html() + "guide.pdf"));
  EXPECT_EQ(TMRVCL_GetValueOr("versionOfLastUserGuideLoaded", ""), TMRVU_GetAppVersion());
}

// The three books are put into the store with their paths as they are, without an import, to
// reproduce a library whose files are not yet in the sideloaded folder.
TEST_F(LibraryUpgradesTest, OldLayoutFilesMoveIntoTheSideloadedFolderAndOtherAccountsBooksLeave) {
  const std::string direct = User() + "direct.pdf";
  const std::string other = Main() + "someone@else.org/theirs.pdf";
  const std::string top = Main() + "top.pdf";
  WritePdf(direct, 0);
  WritePdf(other, 1);
  WritePdf(top, 2);
  StoreBook("1", "2", true, direct);
  StoreBook("2", "2", true, other);
  StoreBook("3", "2", true, top);

  TMRVU_MoveSideloadedFilesIntoFolder();
  // The file lying directly in the user's folder was moved, and the product's path was changed
  // along with it.
  EXPECT_EQ(AssetPath("9781"), Sideloaded() + "direct.pdf");
  EXPECT_TRUE(fs::exists(Sideloaded() + "direct.pdf"));
  EXPECT_EQ(TMRVU_GetTypedSetting("sideloadedFilesMovedToSideloadedFolder", 0), 1);

  // Drops 9782, whose file lies in another account's folder, but leaves that file on disk. 9783
  // lies directly in the main folder, belongs to no account's folder and therefore stays.
  TMRVU_RemoveOtherUsersProducts();
  EXPECT_EQ(SideloadedBooks(), (std::vector<std::string>{"9781", "9783"}));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_EQ(Reported("productRemoved"), Set{"9782"});
}

// Runs the steps together on a library with something for several of them to do: a guide to load,
// a stray file to import and a book whose file is gone.
TEST_F(LibraryUpgradesTest, AWholeRunOnATemporaryTreeDoesItsWorkOnce) {
  TMRVU_GetLibraryHooks().userGuideFileName = [] { return std::string("guide.pdf"); };
  WritePdf(Html() + "guide.pdf", 0);
  WritePdf(Sideloaded() + "stray.pdf", 1);
  WritePdf(home_.File("d/gone.pdf"), 2);
  const std::string gone = Import(home_.File("d/gone.pdf"));
  fs::remove(AssetPath(gone));

  TMRVU_RunLibraryUpgrades(nullptr, &Progress, true);
  std::vector<std::string> after = SideloadedBooks();
  for (const std::string& e : after) eans_.push_back(e);
  EXPECT_EQ(after.size(), 3u);  // the guide, the stray file and the book marked missing
  EXPECT_TRUE(Product(gone).GetProperty("tm_fileMissing").getBool());
  EXPECT_TRUE(Reported("productRemoved").empty());
  EXPECT_EQ(TMRVU_GetTypedSetting("notesPositionDataUpgraded2", 0), 1);

  g_progress.clear();
  // The second run must find its work done: the same three books and no progress report.
  TMRVU_RunLibraryUpgrades(nullptr, &Progress, true);
  EXPECT_EQ(SideloadedBooks(), after);
  EXPECT_TRUE(g_progress.empty());
  // One delta is adjusted and both lists are read from it. Calling Reported twice would not do,
  // because the first call would empty the pending sets for the second.
  TMInternal::SyncDelta delta;
  TMRVU_AdjustSyncDelta(delta);
  EXPECT_TRUE(delta.changes["productAdded"].empty());
  EXPECT_TRUE(delta.changes["productRemoved"].empty());
}

// The book starts in the sideloaded folder of the old address. The migration has to move the file,
// rewrite the stored path and leave a file size that agrees with the file at its new place.
TEST_F(LibraryUpgradesTest, AfterAnEmailChangeTheBooksAndTheirPathsFollow) {
  const std::string oldSideloaded = TMRVU_GetSideloadedFolder("old@x.org");
  WritePdf(oldSideloaded + "mine.pdf", 0);
  StoreBook("1", "2", true, oldSideloaded + "mine.pdf");
  TMRVU_MigrateUserLibraryFolders("old@x.org");
  EXPECT_EQ(AssetPath("9781"), Sideloaded() + "mine.pdf");
  EXPECT_TRUE(fs::exists(Sideloaded() + "mine.pdf"));
  EXPECT_EQ(Product("9781").GetProperty("fileSize").getString(),
            std::to_string(TMRVU_GetFileSize(Sideloaded() + "mine.pdf")));
}

TEST_F(LibraryUpgradesTest, PageNotesGetTheirPageRangeOnce) {
  lumo::test::PdfSpec spec = reader_test::PdfBook(4, {0, 2});
  // Two label ranges: the pages with index 0 and 1 are labelled i and ii, and from index 2 on the
  // labels are decimal and start again at 1. The third page is thus called "1", which tells a
  // label apart from a page number.
  spec.pageLabels = {{0, "r", "", 1}, {2, "D", "", 1}};
  TMRVP_CreateDirectoryTree(home_.File("d"));
  WriteText(home_.File("d/notes.pdf"), lumo::test::MakePdf(spec));
  const std::string ean = Import(home_.File("d/notes.pdf"));
  std::string start, end;
  {
    TMRVU_Reader reader(nullptr, "", ean, false, "", true);
    ASSERT_EQ(reader.OpenSharedDocument("").GetCode(), kReturnCode_OK);
    TMUtil::MutexLock kitLock(TMRVU_ReaderKitLock);
    start = reader.GetDocument()->GetLocationForPosition(2.2)->getBookmark().str();
    end = reader.GetDocument()->GetLocationForPosition(2.6)->getBookmark().str();
    // Released by hand before the reader is closed, since the lock object itself lives until the
    // end of the block.
    kitLock.Unlock();
    reader.Close();
  }
  TMClient::Annotation note("n1");
  note.GetField("startAbsOffset").setString(start);
  note.GetField("endAbsOffset").setString(end);
  ASSERT_EQ(TMRVCL_AddAnnotation(Product(ean), note).GetCode(), kReturnCode_OK);
  // An empty text stands for a note that has no page range yet, which is what the upgrade looks
  // for.
  note.link().GetField("name").setString("");
  CommitAll();

  TMRVU_UpgradeNotePositions(nullptr, nullptr);
  const std::string text = note.link().GetField("name").getString();
  // Asserted first because the text is parsed right after; a note left without a range stops the
  // test here.
  ASSERT_TRUE(PageRange_StartFromText(text)) << text;
  PositionKey from, to;
  std::string pageName, chapter;
  PageRange_FromText(text, from, to, pageName, chapter);
  // Locations fall on characters, near the asked positions on the third page.
  EXPECT_NEAR(from.p, 2.2, 0.05);
  EXPECT_NEAR(to.p, 2.6, 0.05);
  EXPECT_LT(from.p, to.p);
  // The page's label and not its number 3. The chapter is the second one, which begins at page
  // index 2, the very page the note is on.
  EXPECT_EQ(pageName, "1");
  EXPECT_EQ(chapter, "Chapter 2");
  EXPECT_EQ(TMRVU_GetTypedSetting("notesPositionDataUpgraded2", 0), 1);

  // With a callback the done mark is honoured: nothing is looked at again.
  note.link().GetField("name").setString("");
  // The text was emptied again just above, so its staying empty proves that the note was skipped
  // and not upgraded a second time.
  TMRVU_UpgradeNotePositions(&Progress, nullptr);
  EXPECT_TRUE(g_progress.empty());
  EXPECT_EQ(note.link().GetField("name").getString(), "");
}

// The run holds the kit lock only inside kit calls: another thread can take it between them.
TEST_F(LibraryUpgradesTest, TheRunLeavesTheKitLockFreeBetweenKitCalls) {
  for (int i = 0; i < 2; ++i) WritePdf(home_.File("d/k" + std::to_string(i) + ".pdf"), i);
  for (int i = 0; i < 2; ++i) Import(home_.File("d/k" + std::to_string(i) + ".pdf"));
  // With the mark at 0 the cover step runs and reports once for each of the two books; without
  // those reports the callback below would not probe the lock.
  TMRVU_SetTypedSetting("sideloadedCoverArtUpdated", 0);
  // Static, so the lambdas can use it without a capture.
  static int free;
  free = 0;
  TMRVU_RunLibraryUpgrades(
      nullptr,
      [](const TMRVU_UpgradeProgress&) {
        // The probe needs a thread of its own, as the question is whether someone other than the
        // running thread can get the lock at this moment.
        std::thread other([] {
          TMUtil::MutexLock probe(TMRVU_ReaderKitLock, true);
          if (probe.IsHeld()) ++free;
        });
        // The join finishes the probe before the run goes on, so the counter is not touched by two
        // threads at once.
        other.join();
      },
      false);
  // One successful probe for each of the two books; a lower count means the lock was held during a
  // callback.
  EXPECT_EQ(free, 2);
}

}  // namespace
}  // namespace utils_test
