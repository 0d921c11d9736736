// Annotations and bookmarks on the current screen, the change notices of the document manager,
// the screen report and the page's custom cursor.
#include <filesystem>

#include <algorithm>
#include "platform/Platform.h"
#include "port/Locks.h"
#include "reader/Document.h"
#include "reader/Reader.h"

namespace {

using KitLock = TMUtil::MutexLock;
// The slot of cursors_ that SetCustomCursor writes; the same index in defaultCursors_ holds what
// the slot goes back to.
constexpr int kCustomCursorSlot = 20;

// The file inside folder that name names; empty when name would lead out of it.
std::string ConfinedPath(const std::string& folder, const std::string& name) {
  namespace fs = std::filesystem;
  // The name is checked twice: first as written, then with links resolved. "img/hand.png" passes,
  // while "../hand.png" and "img/../hand.png" are refused on their text alone, even though the
  // second would stay inside.
  if (name.empty()) return "";
  fs::path relative(name);
  // On Windows is_absolute is not enough: "C:hand.png" has a root name without a root directory
  // and "\hand.png" the reverse, and joining either to the base could replace part of it.
  if (relative.is_absolute() || relative.has_root_name() || relative.has_root_directory())
    return "";
  for (const fs::path& part : relative)
    if (part == "..") return "";
  // With an error_code, a file system failure ends as an empty result instead of an exception.
  // weakly_canonical also accepts a path that does not exist, so the caller has to test for the
  // file itself.
  std::error_code ec;
  fs::path base = fs::weakly_canonical(fs::path(folder), ec);
  if (ec) return "";
  fs::path full = fs::weakly_canonical(base / relative, ec);
  if (ec) return "";
  // Compares whole path components, not characters. With the base /app/html, a link resolving to
  // /app/html2/a.png differs at html against html2, before the base is used up, and is refused.
  auto mismatch = std::mismatch(base.begin(), base.end(), full.begin(), full.end());
  if (mismatch.first != base.end()) return "";
  return TMRVP_JoinPath(folder, name, true);
}

}  // namespace

// --- Bookmarks ----------------------------------------------------------------------------------

bool TMRVU_Reader::GetBookmarksOnCurrentScreen(std::vector<TMRVU_BookmarkItem>& out) {
  if (!IsDocumentOpen()) return false;
  dp::ref<dpdoc::Location> start, end;
  GetCurrentScreenLocations(start, end);
  if (!start || !end) return false;
  return document_->GetBookmarksInRange(start.get(), end.get(), out);
}

// Allows one bookmark per screen. A failed lookup of the existing ones does not count as a
// duplicate, so adding goes on, and the illegal-argument result stands if the renderer then gives
// no screen beginning.
ReturnCode TMRVU_Reader::AddBookmarkOnCurrentScreen(const std::string& name) {
  ReturnCode result(kReturnCode_IllegalArgumentException);
  if (!IsDocumentOpen()) return result;
  std::vector<TMRVU_BookmarkItem> existing;
  if (GetBookmarksOnCurrentScreen(existing) && !existing.empty())
    return ReturnCode(kReturnCode_DuplicateExists);
  dp::ref<dpdoc::Location> start;
  {
    // The kit lock covers just the renderer call and is released before the document adds the
    // bookmark.
    KitLock lock(TMRVU_ReaderKitLock);
    start = renderer_->getScreenBeginning();
  }
  if (start) {
    TMRVU_BookmarkItem item;
    result = document_->AddBookmarkAtLocation(start.get(), name, item);
  }
  return result;
}

// A closed document and a screen without a beginning both give an empty string, which
// AddBookmarkAtText turns away.
std::string TMRVU_Reader::GetScreenStartText() {
  if (!IsDocumentOpen()) return "";
  KitLock lock(TMRVU_ReaderKitLock);
  dp::ref<dpdoc::Location> start = renderer_->getScreenBeginning();
  return start ? start->getBookmark().str() : "";
}

// The location need not be on the current screen, and unlike AddBookmarkOnCurrentScreen this does
// not look for an existing bookmark first.
ReturnCode TMRVU_Reader::AddBookmarkAtText(const std::string& locationText,
                                           const std::string& name) {
  if (!IsDocumentOpen() || locationText.empty())
    return ReturnCode(kReturnCode_IllegalArgumentException);
  dp::ref<dpdoc::Location> at = document_->GetLocationFromString(locationText);
  if (!at) return ReturnCode(kReturnCode_IllegalArgumentException);
  TMRVU_BookmarkItem item;
  return document_->AddBookmarkAtLocation(at.get(), name, item);
}

bool TMRVU_Reader::RemoveBookmarksOnCurrentScreen() {
  std::vector<TMRVU_BookmarkItem> items;
  // With no open document or no known screen range there is nothing to remove, and that counts as
  // success.
  if (!GetBookmarksOnCurrentScreen(items)) return true;
  bool result = true;
  for (const TMRVU_BookmarkItem& item : items)
    result = TMRVU_DocumentManager::RemoveBookmark(document_, item.GetUid());
  return result;
}

// --- Annotations --------------------------------------------------------------------------------

bool TMRVU_Reader::AddAnnotation(TMRVU_AnnotationItem& item) {
  if (!IsDocumentOpen() || !item.start.IsSet()) return false;
  if (!item.end.IsSet()) return false;
  // Both ends must resolve to kit locations in this document before anything is stored; one set
  // position that does not resolve is enough to refuse the note.
  dp::ref<dpdoc::Location> s = PagePosition_GetKitLocation(item.start, document_);
  dp::ref<dpdoc::Location> e = PagePosition_GetKitLocation(item.end, document_);
  if (!s || !e) return false;
  // Fills the caller's item before it is handed over, so the note goes to the document manager
  // with its rectangles.
  GetRangeRects("", s.get(), e.get(), item.rects, TMRVU_GetHighlightColor(), 0);
  return TMRVU_DocumentManager::_AddNoteToDocument(item, document_, s.get(), e.get());
}

bool TMRVU_Reader::UpdateAnnotation(TMRVU_AnnotationItem& item) {
  if (!document_) return false;
  // Serves just to prove that the uid exists; the values passed on are those of the caller's item.
  TMRVU_AnnotationItem stored;
  if (!TMRVU_DocumentManager::FindAnnotation(document_, item.GetUid(), stored)) return false;
  return TMRVU_DocumentManager::UpdateAnnotation(document_, item, 0);
}

// Appends to out without clearing it. An early return leaves out as it was, so the caller can't
// tell a closed document from a screen without notes.
void TMRVU_Reader::GetNotesOnCurrentScreen(std::vector<TMRVU_AnnotationItem>& out) {
  if (!IsDocumentOpen()) return;
  dp::ref<dpdoc::Location> screenStart, screenEnd;
  GetCurrentScreenLocations(screenStart, screenEnd);
  if (!screenStart || !screenEnd) return;
  std::vector<TMRVU_AnnotationItem> items;
  TMRVU_DocumentManager::GetAnnotations(document_, items);
  for (TMRVU_AnnotationItem& item : items) {
    dp::ref<dpdoc::Location> s = PagePosition_GetKitLocation(item.start, document_);
    dp::ref<dpdoc::Location> e = PagePosition_GetKitLocation(item.end, document_);
    if (!TMRVU_CompareLocationRanges(nullptr, s.get(), screenStart.get(), screenEnd.get(), e.get(),
                                     nullptr))
      continue;
    // Drops the rectangles that came with the item, so that those left are the ones worked out
    // now, for the note's whole range from s to e.
    item.rects.clear();
    GetRangeRects("", s.get(), e.get(), item.rects, TMRVU_GetHighlightColor(), 0);
    out.push_back(item);
  }
}

// The author filter decides just whether the screen is refreshed; the page hears of the note
// either way. The action codes sent for annotations are 0 for added, 1 for updated and 3 for
// removed.
void TMRVU_Reader::OnNoteAdded(const TMRVU_AnnotationItem& item) {
  if (!IsDocumentOpen() || !readerProvider_) return;
  if (AuthorFilterAccepts(item)) {
    UpdateAnnotationBoundingBoxes();
    ClearSelection();
    InvalidateOverlays(true);
  }
  readerProvider_->OnAnnotationUpdate({item.GetUid()}, 0);
}

void TMRVU_Reader::OnAnnotationUpdated(const TMRVU_AnnotationItem& item, int) {
  if (!IsDocumentOpen() || !readerProvider_) return;
  if (AuthorFilterAccepts(item)) {
    UpdateAnnotationBoundingBoxes();
    InvalidateOverlays(true);
  }
  readerProvider_->OnAnnotationUpdate({item.GetUid()}, 1);
}

// No author filter here: boxes and overlays are refreshed whoever wrote the removed note, before
// the page is told.
void TMRVU_Reader::OnAnnotationRemoved(const TMRVU_AnnotationItem& item) {
  if (!IsDocumentOpen() || !readerProvider_) return;
  UpdateAnnotationBoundingBoxes();
  InvalidateOverlays(true);
  readerProvider_->OnAnnotationUpdate({item.GetUid()}, 3);
}

void TMRVU_Reader::OnBookmarkAdded(const TMRVU_BookmarkItem& item) {
  if (IsDocumentOpen() && readerProvider_) readerProvider_->OnBookmarkUpdate(item, 0);
}

// Bookmark removal is action 2, not the 3 used for annotations, so the page can't share one table
// of codes between the two notices.
void TMRVU_Reader::OnBookmarkRemoved(const TMRVU_BookmarkItem& item) {
  if (IsDocumentOpen() && readerProvider_) readerProvider_->OnBookmarkUpdate(item, 2);
}

// --- Screen report ------------------------------------------------------------------------------

bool TMRVU_Reader::ReportScreen() {
  dp::ref<dpdoc::Location> start, end;
  GetCurrentScreenLocations(start, end);
  // Without both screen ends no report goes out, and the caller gets false.
  if (!start || !end) return false;
  PagePosition startPosition = PagePosition_FromLocation(document_, start.get());
  PagePosition endPosition = PagePosition_FromLocation(document_, end.get());
  std::vector<int> toc;
  GetScreenTocIndexes(toc);
  std::vector<TMRVU_AnnotationItem> notes;
  GetNotesOnCurrentScreen(notes);
  std::vector<TMRVU_BookmarkItem> bookmarks;
  GetBookmarksOnCurrentScreen(bookmarks);
  // Carries the find range with no text and no notes; start and end are null when findRange_ is
  // empty.
  ClickInfo find(this, findRange_.start.get(), findRange_.end.get(), "", {});
  GetFindRangeRects(find.rects);
  std::string guideType;
  if (IsReflowable()) {
    std::string text;
    {
      // The lock is held just while the kit builds the string, not during the guide lookup. For a
      // document that is not reflowable guideType stays empty.
      KitLock lock(TMRVU_ReaderKitLock);
      text = start->getBookmark().str();
    }
    guideType = document_->FindGuideTypeForPath(text);
  }
  if (!readerProvider_) return false;
  return readerProvider_->OnScrollUpdate(startPosition, endPosition, toc, notes, bookmarks, find,
                                         guideType);
}

// --- Custom cursor ------------------------------------------------------------------------------

ReturnCode TMRVU_Reader::SetCustomCursor(const std::string& fileName, int x, int y) {
  LoadCursorTable();
  ReturnCode result(kReturnCode_GenericErrorException, __FILE__, __LINE__);
  // An empty name is the request to go back to the default cursor, and it succeeds.
  if (fileName.empty()) {
    cursors_[kCustomCursorSlot] = defaultCursors_[kCustomCursorSlot];
    return ReturnCode(kReturnCode_OK);
  }
  // The position is part of the key because the image is loaded with it: "hand.png" at 4, 7
  // becomes "hand.png-4-7", and the same file at 0, 0 is a separate entry.
  std::string key = fileName + "-" + std::to_string(x) + "-" + std::to_string(y);
  TMRVU_Cursor cursor;
  auto it = customCursors_.find(key);
  if (it != customCursors_.end()) {
    cursor = it->second;
  } else {
    // The page names a file of the program's HTML folder; nothing outside it is read.
    std::string path = ConfinedPath(TMRVP_GetHtmlFolder(), fileName);
    if (!path.empty() && std::filesystem::is_regular_file(path)) {
      // Successful loads alone enter the cache, so a file that is missing or unreadable is tried
      // again on the next call.
      std::unique_ptr<TMRVP_CursorImage> image = TMRVP_LoadImageAsBitmap(path, x, y);
      if (image) {
        cursor.image = std::move(image);
        customCursors_[key] = cursor;
      }
    }
  }
  if (!cursor.empty()) {
    cursors_[kCustomCursorSlot] = cursor;
    return ReturnCode(kReturnCode_OK);
  }
  // A failed request also puts the default back, so a custom cursor set earlier does not survive
  // it.
  cursors_[kCustomCursorSlot] = defaultCursors_[kCustomCursorSlot];
  return result;
}
