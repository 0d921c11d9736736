/*
 * Brings the side-loaded part of the library up to date: it marks books whose files are gone,
 * fills in covers, imports unrecorded files, loads the user guide, moves files, drops some records
 * and rewrites the names of page notes. TMRVU_RunLibraryUpgrades calls these steps in a fixed
 * order, and they share their results through the product records and the settings, not through
 * memory. Steps meant to run once leave a mark in the settings when they finish. Relinking is not
 * part of that run; it follows the folder moves after a change of user name.
 */
#include "library/LibraryUpgrades.h"

#include <list>
#include <memory>
#include <vector>

#include "cloudops/Product.h"
#include "cloudops/UniqueObject.h"
#include "cloudops/AccountWrappers.h"
#include "cloudops/ProductWrappers.h"
#include "cloudops/SettingsWrappers.h"
#include "platform/AppDataLayout.h"
#include "platform/Platform.h"
#include "platform/Settings.h"
#include "port/File.h"
#include "port/Locks.h"
#include "library/LibraryChanges.h"
#include "library/LibraryHooks.h"
#include "library/SideloadedImport.h"
#include "port/Text.h"
#include "reader/DocExtras.h"
#include "reader/Document.h"
#include "reader/PagePosition.h"
#include "reader/Reader.h"
#include "store/FieldAccessors.h"
#include "store/Librarian.h"

namespace {

// The keys for covers, moved files and notes hold 1 once their step has finished; the user guide's
// key holds the program version that last loaded it.
constexpr const char* kCoverArtKey = "sideloadedCoverArtUpdated";
constexpr const char* kStrayKey = "filesInSideloadedFolderWereSideloaded";
// Set on a side-loaded product whose file is known to be gone; the page reads it.
constexpr const char* kFileMissingField = "tm_fileMissing";
constexpr const char* kMovedKey = "sideloadedFilesMovedToSideloadedFolder";
constexpr const char* kNotesKey = "notesPositionDataUpgraded2";
constexpr const char* kUserGuideKey = "versionOfLastUserGuideLoaded";

std::vector<std::string> SideloadedProducts() {
  std::vector<std::string> eans;
  TMRVCL_FetchPurchasedProducts(eans);
  return eans;
}

std::string AssetPath(const TMClient::Product& product) {
  return product.GetProperty("AssetPath").getString();
}

bool Exists(const std::string& path) {
  return !path.empty() && TMUtil::GetFileAttributesUtf8(path);
}

// An empty path becomes "/", which matters to the folder test that compares the results.
std::string WithSlash(std::string path) {
  if (path.empty() || path.back() != '/') path += '/';
  return path;
}

// A missing file counts as gone only when its folder can be seen: an unmounted or briefly
// unreachable drive says nothing about the books on it.
bool KnownToBeGone(const std::string& path) {
  // A record without a path has no file to wait for, so it counts as gone at once.
  if (path.empty()) return true;
  if (Exists(path)) return false;
  const std::string folder = TMRVP_GetFolderOfPath(path);
  return !folder.empty() && TMRVP_IsDirectory(folder);
}

// Does nothing without a callback. The index counts from 0, so with 5 items the last report
// carries 4. The step number comes from the caller: 4 for covers, 3 for notes.
void Report(TMRVU_UpgradeProgressCallback callback, void* context, int32_t step, size_t total,
            size_t index) {
  if (!callback) return;
  TMRVU_UpgradeProgress progress;
  progress.step = step;
  progress.result = ReturnCode(kReturnCode_OK);
  progress.total = static_cast<int32_t>(total);
  progress.index = static_cast<int32_t>(index);
  progress.context = context;
  callback(progress);
}

}  // namespace

bool TMRVU_IsPathInFolder(const std::string& path, const std::string& folder) {
  // The closing slash keeps names that merely begin alike apart: "/library/" differs from "/lib/"
  // at the fifth character, so it is not inside, while "/Lib/ann/" is, as ASCII case is ignored.
  // Equal folders give false, because a path has to be longer than the folder that holds it.
  const std::string p = WithSlash(path), f = WithSlash(folder);
  if (f.size() >= p.size()) return false;
  for (size_t i = 0; i < f.size(); ++i) {
    if (LowerAscii(p[i]) != LowerAscii(f[i])) return false;
  }
  return true;
}

// The kit lock is taken only around the kit calls of each step (covers, readers), never
// around the whole run: the steps take the store's locks and may stop the indexer.
void TMRVU_RunLibraryUpgrades(void* context, TMRVU_UpgradeProgressCallback callback,
                              bool withNotes) {
  // The steps return nothing, so one that finds no work or gives up early does not hold back those
  // after it.
  TMRVU_RemoveMissingSideloadedProducts();
  TMRVU_UpdateSideloadedCoverArt(context, callback);
  TMRVU_ImportStrayLibraryFiles();
  TMRVU_LoadUserGuide();
  TMRVU_MoveSideloadedFilesIntoFolder();
  TMRVU_RemoveOtherUsersProducts();
  if (withNotes) TMRVU_UpgradeNotePositions(callback, context);
  // An indexer left waiting (its copy of the library found no room) starts once there is room.
  if (IndexerRefreshPending()) lumo::utils::RefreshIndexer();
}

// A book whose file went missing keeps its row with its place and notes: deleting it would lose
// the reader's work without a word. It is marked, the page says so and offers to remove it; a
// file that is back clears the mark.
void TMRVU_RemoveMissingSideloadedProducts() {
  bool marked = false;
  for (const std::string& ean : SideloadedProducts()) {
    TMClient::Product product(ean);
    const std::string path = AssetPath(product);
    const bool gone = KnownToBeGone(path);
    if (!gone && !Exists(path)) continue;  // an unreachable folder says nothing either way
    // The mark is written only when it differs from what is stored, so a run without changes needs
    // no commit.
    DBFieldRef missing = product.GetProperty(kFileMissingField);
    if (missing.getBool() == gone) continue;
    missing.setBool(gone);
    marked = true;
  }
  // Stored now: the page reads the mark by its kind, which the store learns when it writes it.
  if (marked) {
    TMInternal::LibrarianLock lock(TMInternal::LibrarianLock::Mode::Locked);
    lock->commitAll(false);
  }
}

void TMRVU_UpdateSideloadedCoverArt(void* context, TMRVU_UpgradeProgressCallback callback) {
  // Any value other than 0 means the pass was made. The mark is set after the last book, so a run
  // cut short starts again from the first one.
  if (TMRVU_GetTypedSetting(kCoverArtKey, 0) != 0) return;
  const std::vector<std::string> eans = SideloadedProducts();
  for (size_t i = 0; i < eans.size(); ++i) {
    Report(callback, context, 4, eans.size(), i);
    TMClient::Product product(eans[i]);
    // A book with an address for either its large or its small image is left alone. Each image is
    // asked for only after the product says it has one.
    if (product.HasLargeImage() && !product.largeImage().GetField("url").getString().empty())
      continue;
    if (product.HasSmallImage() && !product.smallImage().GetField("url").getString().empty())
      continue;
    TMRVU_UpdateCoverArt(product);
  }
  TMRVU_SetTypedSetting(kCoverArtKey, 1);
}

void TMRVU_ImportStrayLibraryFiles() {
  if (!TMRVCL_IsSignedIn()) return;
  TMRVU_SetTypedSetting(kStrayKey, 1);
  // The paths already on record are gathered first, and a file matching one of them is skipped.
  // That is what keeps a repeated run from importing the same books again.
  std::vector<std::string> known;
  for (const std::string& ean : SideloadedProducts()) {
    std::string path = AssetPath(TMClient::Product(ean));
    if (!path.empty()) known.push_back(path);
  }
  std::list<std::string> files;
  TMRVP_ListFiles(TMRVU_GetSideloadedFolder(), "*", "", files, true, true, false, false);
  TMRVP_ListFiles(TMRVU_GetMainLibraryFolder(), "*", "", files, false, true, false, false);
  bool any = false;
  for (const std::string& file : files) {
    if (!Exists(file)) continue;
    bool isKnown = false;
    for (const std::string& k : known) isKnown = isKnown || TMRVP_FoldersEqual(file, k);
    if (isKnown) continue;
    std::string ean;
    if (TMRVU_CopyFileToSideloadedLibrary(file, false, true, ean).IsCode(kReturnCode_OK))
      any = true;
  }
  // Asked for once after the loop rather than per file, and only if at least one import succeeded.
  if (any) lumo::utils::RefreshIndexer();
}

void TMRVU_LoadUserGuide() {
  const std::string guide = lumo::utils::UserGuideFileName();
  if (guide.empty()) return;
  const std::string version = TMRVU_GetAppVersion();
  const std::string last = TMRVCL_GetValueOr(kUserGuideKey, "");
  // With "2.1" stored and "2.2" running, the old guide's record is deleted, the new guide is
  // imported and "2.2" is stored. An empty stored version means no guide has been loaded yet, so
  // there is none to delete.
  if (version == last || !TMRVCL_IsSignedIn()) return;
  if (!last.empty()) {
    for (const std::string& ean : SideloadedProducts()) {
      TMClient::Product product(ean);
      if (!product.GetProperty("tm_isUserGuide").getBool()) continue;
      // The guide's file belongs to the program: it stays where it is.
      product.GetProperty("AssetPath").setString("");
      TMRVCL_DeleteProduct(ean);
    }
  }
  const std::string html = lumo::utils::HtmlFolder();
  // Leaving here or below does not record the version, so the next run tries again.
  if (html.empty()) return;
  const std::string path = TMRVP_JoinPath(html, guide, true);
  if (!Exists(path)) return;
  std::string ean;
  ReturnCode rc = TMRVU_CopyFileToSideloadedLibrary(path, false, true, ean);
  if (!rc.IsError()) {
    TMClient::Product(ean).GetProperty("tm_isUserGuide").setBool(true);
    // Stored only after a successful import; storing it earlier would keep a failed guide from
    // being retried.
    TMRVCL_SetValue(kUserGuideKey, version, false);
  }
}

void TMRVU_MoveSideloadedFilesIntoFolder() {
  if (TMRVU_GetTypedSetting(kMovedKey, 0) != 0) return;
  const std::string user = TMRVU_GetUserLibraryFolder();
  const std::string sideloaded = TMRVU_GetSideloadedFolder();
  for (const std::string& ean : SideloadedProducts()) {
    TMClient::Product product(ean);
    const std::string path = AssetPath(product);
    if (!path.empty() && !Exists(path)) continue;
    // Only files lying directly in the user's folder are moved; those in its subfolders stay where
    // they are.
    if (user.empty() || !TMRVP_PathsEqual(TMRVP_GetFolderOfPath(path), user)) continue;
    const std::string target = sideloaded + TMRVP_GetFileName(path);
    // The record follows the file only when the move succeeded, so a failed move leaves the old
    // path in place.
    if (TMUtil::MoveFileUtf8(path, target)) product.GetProperty("AssetPath").setString(target);
  }
  TMRVU_SetTypedSetting(kMovedKey, 1);
}

void TMRVU_RemoveOtherUsersProducts() {
  const std::string user = TMRVU_GetUserLibraryFolder();
  const std::string main = TMRVU_GetMainLibraryFolder();
  for (const std::string& ean : SideloadedProducts()) {
    TMClient::Product product(ean);
    const std::string path = AssetPath(product);
    if (!path.empty() && !Exists(path)) continue;
    const std::string folder = TMRVP_GetFolderOfPath(path);
    if (!TMRVU_IsPathInFolder(folder, user) && !TMRVP_PathsEqual(folder, main) &&
        TMRVU_IsPathInFolder(folder, main)) {
      // The file is the other account's: the client library must not delete it with the record.
      product.GetProperty("AssetPath").setString("");
      if (TMRVCL_DeleteProduct(ean).IsCode(kReturnCode_OK)) {
        // The record is deleted outside a synchronisation, so the removal is noted for
        // TMRVU_AdjustSyncDelta to put into the next report.
        TMRVU_NotePendingRemovedProduct(ean);
      } else {
        // The deletion failed and the record stays, so it gets back the path that was blanked
        // above.
        product.GetProperty("AssetPath").setString(path);
      }
    }
  }
}

void TMRVU_UpgradeNotePositions(TMRVU_UpgradeProgressCallback callback, void* context) {
  if (!TMRVCL_IsSignedIn()) return;
  // Without a callback the done mark is ignored and the notes are gone through again. The check on
  // each note's name keeps that from redoing finished ones.
  if (callback && TMRVU_GetTypedSetting(kNotesKey, 0) != 0) return;
  std::vector<TMClient::Annotation> notes;
  GetPageNoteAnnotationCriteria(notes);
  std::string currentEan;
  std::unique_ptr<TMRVU_Reader> reader;
  // Used at each change of book, after a failed opening and at the end, so at most one reader is
  // open at a time. Calling it without a reader is harmless.
  auto closeReader = [&reader] {
    if (reader) reader->Close();
    reader.reset();
  };
  for (size_t i = 0; i < notes.size(); ++i) {
    Report(callback, context, 3, notes.size(), i);
    TMClient::Link link = notes[i].link();
    const std::string name = GetAnnotationName(link);
    // A name that already reads as a page range needs no work, and its book is not opened for it.
    if (PageRange_StartFromText(name)) continue;
    const std::string ean = notes[i].GetField("ean").getString();
    // The reader is kept while consecutive notes belong to the same book. The EAN is remembered
    // even when opening fails, so the following notes of that book are skipped without another
    // attempt.
    if (ean != currentEan) {
      currentEan = ean;
      closeReader();
      reader =
          std::make_unique<TMRVU_Reader>(nullptr, std::string(), ean, false, std::string(), true);
      if (!reader->OpenSharedDocument("").IsCode(kReturnCode_OK) || !reader->IsDocumentOpen()) {
        closeReader();
      }
    }
    if (!reader) continue;
    const std::string startText = GetAnnotationStartAbsOffset(notes[i]);
    const std::string endText = GetAnnotationEndAbsOffset(notes[i]);
    if (startText.empty() || endText.empty()) continue;
    std::string text;
    {
      // Declared before the two locations, so they are let go of while the lock is still held;
      // leaving by continue keeps that order. The text is declared outside the block so that the
      // note is written after the lock is released.
      TMUtil::MutexLock kitLock(TMRVU_ReaderKitLock);
      dp::ref<dpdoc::Location> start = reader->GetLocationFromString(startText);
      dp::ref<dpdoc::Location> end = reader->GetLocationFromString(endText);
      if (!start || !end) continue;
      TMRVU_Document* document = reader->GetDocument();
      const PositionKey startKey = PositionKeyOfLocation(start.get());
      const PositionKey endKey = PositionKeyOfLocation(end.get());
      const std::string pageName = document->GetPageName(startKey.p);
      TocItem chapter;
      document->GetChapterForPosition(startKey, chapter);
      text = PageRange_ToText(startKey, endKey, pageName, chapter.title, name);
    }
    link.GetField("name").setString(text);
  }
  closeReader();
  // Set once the whole list has been walked, including notes skipped because their book or
  // positions could not be opened or found.
  TMRVU_SetTypedSetting(kNotesKey, 1);
}

void TMRVU_RelinkSideloadedFiles() {
  if (!TMRVCL_IsSignedIn()) return;
  const std::string sideloaded = TMRVU_GetSideloadedFolder();
  const std::string user = TMRVU_GetUserLibraryFolder();
  for (const std::string& ean : SideloadedProducts()) {
    TMClient::Product product(ean);
    if (!product.GetProperty("tm_sideloaded").getBool()) continue;
    const std::string path = AssetPath(product);
    if (path.empty()) continue;
    const std::string name = TMRVP_GetFileName(path);
    // Matches by file name alone, and the side-loaded folder wins: for "/old/x.epub" it tries
    // x.epub there first and then in the user's folder. With neither present the record is
    // unchanged.
    std::string candidate = sideloaded + name;
    if (!Exists(candidate)) candidate = user + name;
    if (!Exists(candidate)) continue;
    const uint32_t size = TMRVU_GetFileSize(candidate);
    // A size of 0 gives no usable file to point at, so the record keeps its old path and size.
    if (size == 0) continue;
    product.GetProperty("AssetPath").setString(candidate);
    product.GetProperty("fileSize").setString(std::to_string(size));
  }
}

void TMRVU_MigrateUserLibraryFolders(const std::string& previousUserName) {
  if (previousUserName.empty()) return;
  // Both moves come before the relinking, which looks for the files in the current user's folders.
  TMRVU_MoveFolderFiles(TMRVU_GetUserLibraryFolder(previousUserName), TMRVU_GetUserLibraryFolder());
  TMRVU_MoveFolderFiles(TMRVU_GetSideloadedFolder(previousUserName), TMRVU_GetSideloadedFolder());
  // Asking for the previous folders made them: the relinking always runs.
  TMRVU_RelinkSideloadedFiles();
}
