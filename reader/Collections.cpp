/*
 * Keeps a book's notes and bookmarks in memory as lists ordered by place in the text, in step with
 * the stored records. Load turns records into items and places them through the same code as Add,
 * but without storing. When Add is to store, and in Remove, the store is called first and a failed
 * call leaves the list unchanged. These calls go through TMRVU_Notes(), so one replacement store
 * serves both collections. Each collection guards its list with lock_, which has to be recursive
 * because locking methods call each other; the reader kit lock is taken inside it.
 */
#include "reader/Collections.h"

#include <atomic>
#include <cmath>

#include "cloudops/AnnotationWrappers.h"
#include "foundation/Log.h"
#include "reader/DocExtras.h"
#include "reader/Document.h"
#include "store/FieldAccessors.h"
#include "store/Librarian.h"
#include "store/SQLiteDatabase.h"

namespace {

using Guard = TMUtil::MutexLock;

// Null selects the built-in store. The pointer is not owned, so a replacement must outlive its use
// here; being atomic, it can be read on one thread while another sets it.
std::atomic<TMRVU_NoteStore*> g_store{nullptr};

// The page asks why right after a write it was refused, on the same thread.
thread_local ReturnCode t_lastStoreFailure{kReturnCode_OK};

void LogStoreFailure(const char* what, const ReturnCode& rc, const std::string& ean) {
  t_lastStoreFailure = rc;
  TMUtil::Log("GLUE", TMUtil::kLogError, __FILE__, __LINE__, what, "%s failed for %s: %s", what,
              ean.c_str(), rc.Describe().c_str());
}

}  // namespace

// Answers for the calling thread alone; a failure met on another thread is not seen here. An Add
// that stores clears the value just before its write.
ReturnCode TMRVU_LastNoteStoreFailure() { return t_lastStoreFailure; }

bool TMRVU_IsNoteStoreInUse(const ReturnCode& rc) { return TMInternal::IsStoreInUse(rc); }

// A store in use is remembered as the last failure and a successful probe clears it. Other errors
// are only returned and leave the remembered value as it was.
ReturnCode TMRVU_ProbeNoteStore() {
  ReturnCode rc = TMRVU_Notes().ProbeWritable();
  if (TMInternal::IsStoreInUse(rc))
    t_lastStoreFailure = rc;
  else if (!rc.IsError())
    t_lastStoreFailure = ReturnCode(kReturnCode_OK);
  return rc;
}

// --- the store -----------------------------------------------------------------------------------

ReturnCode TMRVU_NoteStore::ProbeWritable() {
  // The librarian lock is held until the probe has returned.
  TMInternal::LibrarianLock lock(TMInternal::LibrarianLock::Mode::Locked);
  return lock->probeWritable();
}

ReturnCode TMRVU_NoteStore::AddAnnotation(const std::string& ean,
                                          const TMClient::Annotation& annotation) {
  return TMClient::Product(ean).AddAnnotation(annotation);
}

ReturnCode TMRVU_NoteStore::AddBookmark(const TMClient::Bookmark& bookmark,
                                        const std::string& ean) {
  return TMClient::Product(ean).AddBookmark(bookmark);
}

bool TMRVU_NoteStore::FindAnnotationByUid(const std::string& ean, const std::string& uid,
                                          TMClient::Annotation& out) {
  // An empty EAN or uid counts as not found, without a lookup.
  if (ean.empty() || uid.empty()) return false;
  return TMRVCL_FindAnnotationByUid(TMClient::Product(ean), uid, out);
}

bool TMRVU_NoteStore::FindBookmarkByUid(const std::string& ean, const std::string& uid,
                                        TMClient::Bookmark& out) {
  if (ean.empty() || uid.empty()) return false;
  return TMRVCL_FindBookmarkByUid(TMClient::Product(ean), uid, out);
}

bool TMRVU_NoteStore::FindBookmarkAtLocation(const TMClient::Product& product,
                                             const std::string& location, TMClient::Bookmark& out) {
  if (product.GetEan().empty() || location.empty()) return false;
  return TMRVCL_FindBookmarkAtLocation(product, location, out);
}

ReturnCode TMRVU_NoteStore::GetAnnotations(const TMClient::Product& product,
                                           std::vector<TMClient::Annotation>& out) {
  return product.GetAnnotations(out);
}

ReturnCode TMRVU_NoteStore::GetBookmarks(const TMClient::Product& product,
                                         std::vector<TMClient::Bookmark>& out) {
  return product.GetBookmarks(out);
}

ReturnCode TMRVU_NoteStore::RemoveAnnotation(const TMClient::Product& product,
                                             const TMClient::Annotation& annotation) {
  return product.RemoveAnnotation(annotation);
}

ReturnCode TMRVU_NoteStore::RemoveBookmark(const TMClient::Product& product,
                                           const TMClient::Bookmark& bookmark) {
  return product.RemoveBookmark(bookmark);
}

ReturnCode TMRVU_NoteStore::RemoveAnnotationByUid(const TMClient::Product& product,
                                                  const std::string& uid) {
  return TMRVCL_RemoveAnnotationByUid(product, uid);
}

ReturnCode TMRVU_NoteStore::RemoveBookmarkByUid(const TMClient::Product& product,
                                                const std::string& uid) {
  return TMRVCL_RemoveBookmarkByUid(product, uid);
}

TMRVU_NoteStore& TMRVU_Notes() {
  static TMRVU_NoteStore local;
  // The pointer is read once, so the test and the dereference see the same store even if it is
  // replaced in between. A reference already handed out keeps pointing to the earlier store.
  TMRVU_NoteStore* store = g_store.load();
  return store ? *store : local;
}

void TMRVU_SetNoteStore(TMRVU_NoteStore* store) { g_store.store(store); }

// --- items ---------------------------------------------------------------------------------------

TMRVU_AnnotationItem::TMRVU_AnnotationItem(const TMClient::Annotation& handle,
                                           TMRVU_Document* document, dpdoc::Location* startLocation,
                                           dpdoc::Location* endLocation)
    : annotation(handle),
      start(PagePosition_FromLocation(document, startLocation)),
      end(PagePosition_FromLocation(document, endLocation)) {}

// Can be const because the text goes into the record reached through the annotation handle, not
// into a member of the item.
void TMRVU_AnnotationItem::SetStartAbsOffset(const std::string& text) const {
  annotation.rmsdkPostion().GetField("startAbsOffset").setString(text);
}
std::string TMRVU_AnnotationItem::GetStartAbsOffset() const {
  return GetAnnotationStartAbsOffset(annotation.rmsdkPostion());
}
void TMRVU_AnnotationItem::SetEndAbsOffset(const std::string& text) const {
  annotation.rmsdkPostion().GetField("endAbsOffset").setString(text);
}
std::string TMRVU_AnnotationItem::GetEndAbsOffset() const {
  return GetAnnotationEndAbsOffset(annotation.rmsdkPostion());
}

// Needs no document: positions, page name and chapter name are parsed from the range text in the
// link's name. The index is not worked out here.
TMRVU_AnnotationItem TMRVU_AnnotationItem_FromObject(const TMClient::Annotation& handle) {
  TMRVU_AnnotationItem item;
  item.annotation = handle;
  PageRange_FromText(GetAnnotationName(handle.link()), item.start.position, item.end.position,
                     item.pageName, item.chapterName);
  return item;
}

// Completes an item and its record from two locations. Without force, only what is empty is
// filled, so existing values survive; with force, everything derived from the positions is written
// again. A null location or document leaves the item untouched, which Update relies on when a
// position cannot be resolved.
void TMRVU_AnnotationItem::Fill(dpdoc::Location* startLocation, TMRVU_Document* document,
                                dpdoc::Location* endLocation, TMRVU_AnnotationItem& item,
                                bool force) {
  if (!startLocation || !endLocation || !document) return;
  if (!item.start.IsSet()) {
    item.start = PagePosition_FromLocation(document, startLocation);
    item.end = PagePosition_FromLocation(document, endLocation);
    // Names, offsets and text already present may belong to another place once the positions are
    // newly set, so all of them are renewed.
    force = true;
  }
  if (item.pageName.empty() || force) item.pageName = document->GetPageName(item.start.position.p);
  if (item.chapterName.empty() || force) {
    TocItem chapter;
    item.chapterName =
        document->GetChapterForPosition(item.start.position, chapter) ? chapter.title : "";
  }
  const TMClient::Link link = item.annotation.link();
  DBFieldRef range = link.GetField("name");
  std::string existing = GetAnnotationName(link);
  // Page and chapter names have to be settled before this step, since they are part of the range
  // text. The former text is passed along to PageRange_ToText.
  if (existing.empty() || force)
    range.setString(PageRange_ToText(item.start.position, item.end.position, item.pageName,
                                     item.chapterName, existing));
  if (item.GetStartAbsOffset().empty() || force)
    item.SetStartAbsOffset(TMRVU_Document::GetStringForLocation(document, item.start));
  if (item.GetEndAbsOffset().empty() || force)
    item.SetEndAbsOffset(TMRVU_Document::GetStringForLocation(document, item.end));
  DBFieldRef highlighted = item.annotation.GetField("tm_highlightedText");
  if (highlighted.getString().empty() || force) {
    std::string text;
    document->GetText(text, 0, startLocation, endLocation);
    highlighted.setString(text);
  }
}

// --- annotations ---------------------------------------------------------------------------------

bool TMRVU_AnnotationCollection::Add(dpdoc::Location* start, TMRVU_Document* document,
                                     dpdoc::Location* end, TMRVU_AnnotationItem& item,
                                     const std::string& storeEan) {
  Guard guard(lock_);
  return AddLocked(start, document, end, item, storeEan);
}

// The caller holds lock_. storeEan is only a switch: if it is empty the item goes into the list
// alone, as Load needs, and otherwise the record is stored under the document's own EAN. A
// document without an EAN also skips the store.
bool TMRVU_AnnotationCollection::AddLocked(dpdoc::Location* start, TMRVU_Document* document,
                                           dpdoc::Location* end, TMRVU_AnnotationItem& item,
                                           const std::string& storeEan) {
  if (!start || !end || !document) return false;
  TMRVU_AnnotationItem::Fill(start, document, end, item, false);
  // The slot is found before the item is in the list, so the item is not compared with itself.
  item.index = FindAtLocationLocked(document, start);
  if (!storeEan.empty() && !document->GetEan().empty()) {
    // Cleared first so that a question asked after a successful write does not get an older
    // failure.
    t_lastStoreFailure = ReturnCode(kReturnCode_OK);
    ReturnCode rc = TMRVU_Notes().AddAnnotation(document->GetEan(), item.annotation);
    if (rc.IsError()) {
      // Not shown when not stored: a note the user sees must be there after a restart. What
      // the failed write left behind is withdrawn so that a later commit does not revive it.
      LogStoreFailure("TMRVU_AnnotationCollection::Add", rc, document->GetEan());
      TMRVU_Notes().RemoveAnnotation(document->GetProduct(), item.annotation);
      return false;
    }
  }
  bool inserted = Insert(item);
  Renumber();
  return inserted;
}

bool TMRVU_AnnotationCollection::Insert(const TMRVU_AnnotationItem& item) {
  Guard guard(lock_);
  // An index equal to the size means past the last entry and appends, as does one out of range.
  // With three entries, index 1 puts the item before the second one, and Renumber must then
  // correct the indexes that follow.
  if (item.index < 0 || item.index >= static_cast<int>(items_.size())) {
    items_.push_back(item);
  } else {
    items_.insert(items_.begin() + item.index, item);
  }
  return true;
}

int TMRVU_AnnotationCollection::FindAtLocation(TMRVU_Document* document,
                                               dpdoc::Location* location) {
  Guard guard(lock_);
  return FindAtLocationLocked(document, location);
}

// Returns the slot of the first entry at or after the location, or the size if there is none. With
// entries at 10, 20 and 30, a location at 25 gives 2, one at 40 gives 3, and one at 20 gives 1, so
// a new item goes before an equal one. Entries whose location cannot be resolved are passed over.
// A null argument gives 0.
int TMRVU_AnnotationCollection::FindAtLocationLocked(TMRVU_Document* document,
                                                     dpdoc::Location* location) {
  if (!document || !location) return 0;
  for (size_t i = 0; i < items_.size(); ++i) {
    dp::ref<dpdoc::Location> at = PagePosition_GetKitLocation(items_[i].start, document);
    if (!at) continue;
    // Taken after the entry's location has been resolved and released on each pass, so the kit is
    // not held for the whole search.
    TMUtil::MutexLock kit(TMRVU_ReaderKitLock);
    if (at->compare(location) >= 0) return static_cast<int>(i);
  }
  return static_cast<int>(items_.size());
}

// Restores the rule that an item's index equals its slot. Whatever inserts or erases has to call
// this before lock_ is released, since Update compares the index with a search result.
void TMRVU_AnnotationCollection::Renumber() {
  Guard guard(lock_);
  for (size_t i = 0; i < items_.size(); ++i) items_[i].index = static_cast<int>(i);
}

// Replaces the entry with the same uid and moves it if its start now belongs elsewhere. The
// caller's item is completed as well and gets its new text and names. This changes the record's
// fields but makes no call to the note store.
bool TMRVU_AnnotationCollection::Update(TMRVU_Document* document, TMRVU_AnnotationItem& item) {
  Guard guard(lock_);
  if (!document) return false;
  size_t at = items_.size();
  for (size_t i = 0; i < items_.size(); ++i)
    if (items_[i].GetUid() == item.GetUid()) at = i;
  if (at == items_.size()) return false;
  // These stay null when a position is unset or cannot be resolved; Fill then does nothing.
  dp::ref<dpdoc::Location> start, end;
  if (item.start.IsSet()) start = PagePosition_GetKitLocation(item.start, document);
  if (item.end.IsSet()) end = PagePosition_GetKitLocation(item.end, document);
  TMRVU_AnnotationItem::Fill(start.get(), document, end.get(), item, true);
  int stored = items_[at].index;
  // The old entry is still in the list during this search. The same slot means the order holds and
  // the item can be replaced in place.
  if (start && FindAtLocationLocked(document, start.get()) == stored) {
    item.index = stored;
    items_[at] = item;
  } else {
    items_.erase(items_.begin() + static_cast<long>(at));
    // The search is repeated because erasing shifts the later slots. With entries at 10, 20 and
    // 30, moving the first to 25 gives slot 2 before the erase, but 1 among the remaining 20 and
    // 30, for the order 20, 25, 30. Without a start the item goes to the end.
    item.index =
        start ? FindAtLocationLocked(document, start.get()) : static_cast<int>(items_.size());
    Insert(item);
  }
  Renumber();
  return true;
}

bool TMRVU_AnnotationCollection::FindByUid(const std::string& uid, TMRVU_AnnotationItem& out) {
  Guard guard(lock_);
  for (const TMRVU_AnnotationItem& item : items_) {
    if (item.GetUid() == uid) {
      out = item;
      return true;
    }
  }
  return false;
}

// True only when an entry has left the list, with a copy of it in out. A uid without a stored
// record gives false before the list is searched.
bool TMRVU_AnnotationCollection::Remove(const std::string& uid, TMRVU_Document* document,
                                        TMRVU_AnnotationItem& out) {
  Guard guard(lock_);
  if (!document || document->GetEan().empty()) return false;
  TMClient::Annotation stored;
  if (!TMRVU_Notes().FindAnnotationByUid(document->GetEan(), uid, stored)) return false;
  TMRVU_AnnotationItem probe;
  probe.annotation = stored;
  // Only a record with both offsets is removed from the store; if either is empty, this step is
  // passed over and just the list entry goes.
  if (!probe.GetStartAbsOffset().empty() && !probe.GetEndAbsOffset().empty()) {
    ReturnCode rc = TMRVU_Notes().RemoveAnnotationByUid(document->GetProduct(), stored.GetUid());
    if (rc.IsError()) {
      // Still stored, so still shown: it would come back at the next start.
      LogStoreFailure("TMRVU_AnnotationCollection::Remove", rc, document->GetEan());
      return false;
    }
  }
  for (size_t i = 0; i < items_.size(); ++i) {
    if (items_[i].GetUid() == uid) {
      out = items_[i];
      items_.erase(items_.begin() + static_cast<long>(i));
      Renumber();
      return true;
    }
  }
  return false;
}

bool TMRVU_AnnotationCollection::GetAt(int index, TMRVU_AnnotationItem& out) {
  Guard guard(lock_);
  if (index < 0 || index >= static_cast<int>(items_.size())) return false;
  // Copied under the lock, so the caller holds nothing that a later insert or erase could move.
  out = items_[static_cast<size_t>(index)];
  return true;
}

// The visitor runs with lock_ held, so other threads wait until it is done. It must not add or
// remove entries: the same thread can enter the lock again and would shift the list under this
// loop. Begin is called even for an empty list, and a false from Visit ends the walk.
void TMRVU_AnnotationCollection::ForEach(TMRVU_INotesIteratorHelper& visitor) {
  Guard guard(lock_);
  visitor.Begin(static_cast<int>(items_.size()));
  for (size_t i = 0; i < items_.size(); ++i)
    if (!visitor.Visit(static_cast<int>(i), items_[i])) break;
}

void TMRVU_AnnotationCollection::GetAuthors(std::set<std::string>& out) {
  Guard guard(lock_);
  // Names are added to what the set already holds; the set drops duplicates.
  for (const TMRVU_AnnotationItem& item : items_) out.insert(item.GetField("author"));
}

std::vector<TMRVU_AnnotationItem> TMRVU_AnnotationCollection::GetAll() {
  Guard guard(lock_);
  return items_;
}

int TMRVU_AnnotationCollection::Count() {
  Guard guard(lock_);
  return static_cast<int>(items_.size());
}

bool TMRVU_AnnotationCollection::IsLoaded() {
  Guard guard(lock_);
  return loaded_;
}

// False means there was nothing to do: already loaded, or no document. True does not prove that
// notes were read, because a missing EAN or a failed read also gives true; IsLoaded tells the
// difference.
bool TMRVU_AnnotationCollection::Load(TMRVU_Document* document) {
  Guard guard(lock_);
  if (loaded_ || !document) return false;
  if (document->GetEan().empty()) return true;
  std::vector<TMClient::Annotation> records;
  if (!TMRVU_Notes().GetAnnotations(document->GetProduct(), records).IsCode(kReturnCode_OK))
    return true;
  // Set only after the records were read, so a failed read can be tried again. Records skipped
  // below do not undo it, and another Load needs Clear first.
  loaded_ = true;
  for (const TMClient::Annotation& record : records) {
    TMRVU_AnnotationItem probe;
    probe.annotation = record;
    std::string startText = probe.GetStartAbsOffset(), endText = probe.GetEndAbsOffset();
    dp::ref<dpdoc::Location> start, end;
    if (!startText.empty() && !endText.empty()) {
      start = document->GetLocationFromString(startText);
      end = document->GetLocationFromString(endText);
    } else {
      // Without both offsets the note is placed by the positions in its range text, and the
      // offsets are then derived from the locations found. A record with no range text or a
      // negative position cannot be placed and is skipped.
      std::string range = GetAnnotationName(record.link());
      if (range.empty()) continue;
      PositionKey s, e;
      std::string pageName, chapterName;
      PageRange_FromText(range, s, e, pageName, chapterName);
      if (s.p < 0 || e.p < 0) continue;
      start = document->GetLocationForPosition(s.p);
      end = document->GetLocationForPosition(e.p);
      if (start && end) {
        TMUtil::MutexLock kit(TMRVU_ReaderKitLock);
        probe.SetStartAbsOffset(start->getBookmark().str());
        probe.SetEndAbsOffset(end->getBookmark().str());
      }
    }
    if (!start || !end) continue;
    TMRVU_AnnotationItem item(record, document, start.get(), end.get());
    // The empty EAN keeps a record that has just been read from being stored again.
    AddLocked(start.get(), document, end.get(), item, "");
  }
  return true;
}

void TMRVU_AnnotationCollection::Clear() {
  Guard guard(lock_);
  // Resetting the flag together with the list lets the next Load fill it again. Stored records are
  // not touched.
  loaded_ = false;
  items_.clear();
}

// --- bookmarks -----------------------------------------------------------------------------------

bool TMRVU_BookmarkCollection::Add(TMRVU_Document* document, dpdoc::Location* location,
                                   TMRVU_BookmarkItem& item, bool store) {
  // Everything the record needs is filled in before the store call, so the stored bookmark is
  // complete. Unlike a note, a bookmark is refused when the document has no EAN, even if it is not
  // to be stored.
  Guard guard(lock_);
  if (!document || !location || document->GetEan().empty()) return false;
  item.index = FindAtLocationLocked(document, location);
  // Without its location text a stored bookmark could never be placed again.
  if (item.bookmark.GetStartAbsRmsdk().empty()) {
    TMUtil::MutexLock kit(TMRVU_ReaderKitLock);
    item.bookmark.GetField("startAbsRmsdk").setString(location->getBookmark().str());
  }
  // The page label is written only along with a newly set position; an item that brings its
  // position keeps the label it has.
  if (!item.position.IsSet()) {
    item.position = PagePosition_FromLocation(document, location);
    item.bookmark.GetField("pageNumber").setString(document->GetPageLabel(item.position.position));
  }
  if (item.bookmark.GetSnippet().empty() && document->GetKitDocument()) {
    double p = item.position.position.p;
    // The snippet runs for about one page. From 12.3 the end is tried at 13.3; if that gives no
    // location, as may happen near the end of the book, ceil(12.3) - 0.1 = 12.9 stays within the
    // same page. If neither works, the snippet is empty.
    dp::ref<dpdoc::Location> end = document->GetLocationForPosition(p + 1.0);
    if (!end) end = document->GetLocationForPosition(std::ceil(p) - 0.1);
    std::string snippet;
    if (end) document->GetText(snippet, 256, location, end.get());
    item.bookmark.SetSnippet(snippet);
  }
  if (store) {
    t_lastStoreFailure = ReturnCode(kReturnCode_OK);
    ReturnCode rc = TMRVU_Notes().AddBookmark(item.bookmark, document->GetEan());
    if (rc.IsError()) {
      LogStoreFailure("TMRVU_BookmarkCollection::Add", rc, document->GetEan());
      // Withdraws what the failed write may have left, as for notes. The failure was logged and
      // remembered before this, so the result of the removal does not replace it.
      TMRVU_Notes().RemoveBookmark(document->GetProduct(), item.bookmark);
      return false;
    }
  }
  if (item.index < 0 || item.index >= static_cast<int>(items_.size())) {
    items_.push_back(item);
  } else {
    items_.insert(items_.begin() + item.index, item);
  }
  Renumber();
  return true;
}

int TMRVU_BookmarkCollection::FindAtLocation(TMRVU_Document* document, dpdoc::Location* location) {
  Guard guard(lock_);
  return FindAtLocationLocked(document, location);
}

// Follows the same slot rule as for notes, but resolves each entry from its stored location text
// instead of its page position.
int TMRVU_BookmarkCollection::FindAtLocationLocked(TMRVU_Document* document,
                                                   dpdoc::Location* location) {
  if (!document || !location) return 0;
  for (size_t i = 0; i < items_.size(); ++i) {
    dp::ref<dpdoc::Location> at =
        document->GetLocationFromString(items_[i].bookmark.GetStartAbsRmsdk());
    if (!at) continue;
    TMUtil::MutexLock kit(TMRVU_ReaderKitLock);
    if (at->compare(location) >= 0) return static_cast<int>(i);
  }
  return static_cast<int>(items_.size());
}

void TMRVU_BookmarkCollection::Renumber() {
  Guard guard(lock_);
  for (size_t i = 0; i < items_.size(); ++i) items_[i].index = static_cast<int>(i);
}

bool TMRVU_BookmarkCollection::Remove(TMRVU_Document* document, const std::string& uid,
                                      TMRVU_BookmarkItem& out) {
  Guard guard(lock_);
  if (!document || document->GetEan().empty()) return false;
  TMClient::Bookmark stored;
  if (!TMRVU_Notes().FindBookmarkByUid(document->GetEan(), uid, stored)) return false;
  // The record goes first, whatever its fields hold; on failure the bookmark stays in the list
  // because it is still stored.
  ReturnCode rc = TMRVU_Notes().RemoveBookmarkByUid(document->GetProduct(), stored.GetUid());
  if (rc.IsError()) {
    LogStoreFailure("TMRVU_BookmarkCollection::Remove", rc, document->GetEan());
    return false;
  }
  for (size_t i = 0; i < items_.size(); ++i) {
    if (items_[i].GetUid() == uid) {
      out = items_[i];
      items_.erase(items_.begin() + static_cast<long>(i));
      Renumber();
      return true;
    }
  }
  // Reached when the record was removed but the list had no such entry, for example before Load
  // has run.
  return false;
}

bool TMRVU_BookmarkCollection::Load(TMRVU_Document* document) {
  Guard guard(lock_);
  if (loaded_ || !document) return false;
  if (document->GetEan().empty()) return true;
  std::vector<TMClient::Bookmark> records;
  // A failed read leaves loaded_ false and still returns true, so a later call tries again.
  if (!TMRVU_Notes().GetBookmarks(document->GetProduct(), records).IsCode(kReturnCode_OK))
    return true;
  loaded_ = true;
  for (const TMClient::Bookmark& record : records) {
    std::string text = record.GetStartAbsRmsdk();
    // A bookmark is placed by its location text alone; without it, or if the document cannot
    // resolve it, the record stays stored but is not listed.
    if (text.empty()) continue;
    dp::ref<dpdoc::Location> location = document->GetLocationFromString(text);
    if (!location) continue;
    TMRVU_BookmarkItem item(record);
    // Add finds the slot for each record, so the records may come in any order.
    Add(document, location.get(), item, false);
  }
  return true;
}

void TMRVU_BookmarkCollection::Clear() {
  Guard guard(lock_);
  loaded_ = false;
  items_.clear();
}

bool TMRVU_BookmarkCollection::IsLoaded() {
  Guard guard(lock_);
  return loaded_;
}

std::vector<TMRVU_BookmarkItem> TMRVU_BookmarkCollection::GetAll() {
  Guard guard(lock_);
  // Returns a copy, so the caller can walk it without the lock and does not see later changes to
  // the list.
  return items_;
}
