/*
 * Keeps track of which readers have which book open and routes note and bookmark changes to them.
 * OpenShared loads a fixed-layout book once for its readers and a reflowable one separately per
 * reader; CloseShared drops the entry when its last reader leaves. A marker file per key stands
 * while the book is open, so a later run can tell that an earlier one ended too soon. Changes of
 * readers are made under the manager's lock and copied by Publish into a directory with its own
 * lock, which the reader lookups use. Calls that take a document find its entry first, change the
 * entry's collections, then tell that entry's readers.
 */
#include "reader/DocumentManager.h"

#include <chrono>
#include <mutex>

#include "foundation/ErrorReport.h"
#include "foundation/Log.h"
#include "platform/AppDataLayout.h"
#include "platform/ClientServices.h"
#include "platform/Platform.h"
#include "port/File.h"
#include "port/Locks.h"

namespace {

using Guard = TMUtil::MutexLock;

// Constant-initialised, so static initialisers elsewhere can already lock it. Methods here call
// one another while holding it (LoadCollections calls EntryOfDocument, which calls FindDocument),
// so it must stay re-entrant.
constinit TMUtil::Mutex g_lock;

// One load in progress. Several records may carry the same key, one per reader whose load is
// running.
struct Opening {
  std::string key;
  TMRVU_ManagedReader* reader = nullptr;
};

struct State {
  // At most one current entry per key; this is what new opens join.
  std::map<std::string, std::unique_ptr<TMRVU_DocumentEntry>> entries;
  // Entries let go of while readers still had them open (a synchronisation replaced the book's
  // file or notes): they stay with those readers until the last one closes, while the next open
  // of the key starts a fresh entry.
  std::multimap<std::string, std::unique_ptr<TMRVU_DocumentEntry>> released;
  // Loads in progress; the manager's lock is not held while a book loads, so the page's style
  // sheet requests made during the load never wait on it.
  std::vector<Opening> openings;
  // Seconds since the system clock's epoch, compared with the file times of markers to tell this
  // run's markers from older ones.
  int64_t processStart = 0;
};

// Who reads which key, copied out under a lock of its own that is never held while anything
// else is taken: the document's resource callbacks run inside kit calls (under the kit lock)
// and must find the readers without taking the manager's lock, which ranks before the kit's.
struct ReaderDirectory {
  std::mutex mutex;
  std::map<std::string, std::vector<TMRVU_ManagedReader*>> entryReaders;
  std::map<std::string, std::vector<TMRVU_ManagedReader*>> openingReaders;
};

ReaderDirectory& Directory() {
  // Never deleted, so a lookup made during static destruction still finds a valid directory.
  static ReaderDirectory* directory = new ReaderDirectory;
  return *directory;
}

State& S();

// Called with the manager's lock held after any change of the key's readers.
void Publish(const std::string& key) {
  std::vector<TMRVU_ManagedReader*> entry, opening;
  auto found = S().entries.find(key);
  if (found != S().entries.end()) entry = found->second->Readers();
  // Readers of released entries still have the book open, so they are listed together with those
  // of the current entry.
  auto [from, to] = S().released.equal_range(key);
  for (auto it = from; it != to; ++it) {
    std::vector<TMRVU_ManagedReader*> readers = it->second->Readers();
    entry.insert(entry.end(), readers.begin(), readers.end());
  }
  for (const Opening& o : S().openings)
    if (o.key == key) opening.push_back(o.reader);
  // The lists are built before this lock is taken. The order is manager's lock, then directory
  // lock; code holding the directory lock must not call back into the manager.
  ReaderDirectory& d = Directory();
  std::lock_guard<std::mutex> g(d.mutex);
  // A key without readers is erased rather than left with an empty list, so the directory does not
  // grow with books that were closed.
  if (entry.empty()) {
    d.entryReaders.erase(key);
  } else {
    d.entryReaders[key] = entry;
  }
  if (opening.empty()) {
    d.openingReaders.erase(key);
  } else {
    d.openingReaders[key] = opening;
  }
}

State& S() {
  // Created once on first use and never deleted, so books still open at exit are not destroyed by
  // static destruction, when things they depend on may be gone.
  static State* state = [] {
    auto* s = new State;
    s->processStart = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    return s;
  }();
  return *state;
}

// Taken once at start-up, before any book can be opened.
[[maybe_unused]] const bool g_started = (S(), true);

// A shared entry has one document to compare; otherwise the document may belong to any of the
// entry's readers. The comparison is by address, since two copies of one book have the same EAN.
bool HoldsDocument(const TMRVU_DocumentEntry& entry, const TMRVU_Document* document) {
  if (entry.shared) return entry.document.get() == document;
  for (const auto& [reader, own] : entry.readerDocuments)
    if (own.get() == document) return true;
  return false;
}

bool HoldsReader(const TMRVU_DocumentEntry& entry, TMRVU_ManagedReader* reader) {
  return entry.shared ? entry.readers.count(reader) != 0 : entry.readerDocuments.count(reader) != 0;
}

// Does nothing for a key that gives no marker path or when the file is already gone, so callers
// need not check first.
void DeleteMarker(const std::string& key) {
  std::string path = TMRVU_DocumentManager::MarkerPath(key);
  if (!path.empty() && TMUtil::GetFileAttributesUtf8(path)) TMUtil::DeleteFileUtf8(path);
}

}  // namespace

// An entry works in one of two modes: shared uses document and readers, the other uses only
// readerDocuments. The result is a copy, so callers can loop over it while a notified reader opens
// or closes books.
std::vector<TMRVU_ManagedReader*> TMRVU_DocumentEntry::Readers() const {
  std::vector<TMRVU_ManagedReader*> out;
  if (shared) {
    out.assign(readers.begin(), readers.end());
  } else {
    for (const auto& [reader, document] : readerDocuments) out.push_back(reader);
  }
  return out;
}

// For a reflowable book this is whichever reader's copy comes first in the map, so use it only
// where the copies are interchangeable. Null when no reader is left.
TMRVU_Document* TMRVU_DocumentEntry::AnyDocument() const {
  if (shared) return document.get();
  return readerDocuments.empty() ? nullptr : readerDocuments.begin()->second.get();
}

// Returns an empty path for a key that is not a valid EAN; OpenShared then refuses to load the
// book.
std::string TMRVU_DocumentManager::MarkerPath(const std::string& key) {
  // The key becomes a file name.
  if (!TMRVU_IsValidEan(key)) return "";
  return TMRVP_JoinPath(TMRVU_GetAppDataFolder(true), key + ".txt", true);
}

int64_t TMRVU_DocumentManager::ProcessStartSeconds() {
  Guard guard(g_lock);
  return S().processStart;
}

// Moves the boundary between old and current markers: a later value makes existing markers count
// as left by an earlier run.
void TMRVU_DocumentManager::SetProcessStartSeconds(int64_t seconds) {
  Guard guard(g_lock);
  S().processStart = seconds;
}

// Returns a document owned by the entry, not the caller; it stays valid until CloseShared,
// CloseAll or a repeated open by the same reader drops it. On failure it returns null. The lock is
// released during the load, so whatever was looked up before that point has to be looked up again
// afterwards.
TMRVU_Document* TMRVU_DocumentManager::OpenShared(const std::string& password,
                                                  const std::string& key,
                                                  TMRVU_ManagedReader* reader, ReturnCode& result) {
  Guard guard(g_lock);
  State& s = S();
  auto found = s.entries.find(key);
  // A shared hit returns without loading, so the password is not used and the marker is not
  // examined. A reflowable entry falls through, because this reader needs its own copy.
  if (found != s.entries.end() && found->second->shared) {
    TMRVU_DocumentEntry& entry = *found->second;
    entry.readers.insert(reader);
    Publish(key);
    result = ReturnCode(kReturnCode_OK);
    // Notes and bookmarks marked stale are reloaded at this point, when the next reader joins,
    // rather than when they were marked.
    if (entry.stale) {
      ClearCollections(entry.document.get());
      LoadCollections(entry.document.get());
    }
    return entry.document.get();
  }
  // The first open of a key owns its marker; a second one while that load runs only waits
  // for the entry.
  bool fresh = found == s.entries.end() && s.released.count(key) == 0;
  for (const Opening& opening : s.openings)
    if (opening.key == key) fresh = false;
  std::string marker = MarkerPath(key);
  if (marker.empty()) {
    result = ReturnCode(kReturnCode_IllegalArgumentException, __FILE__, __LINE__);
    return nullptr;
  }
  if (fresh) {
    int64_t written = 0;
    // With a process start of 1000, a marker timed 940 is logged and overwritten below, and the
    // book opens. One timed 1000 or 1020, or one whose time cannot be read, is deleted and this
    // call is refused; the next try then finds no marker and goes on.
    if (TMUtil::GetFileAttributesUtf8(marker)) {
      // A marker from this run means the book is being opened or was left open by another
      // holder: refuse once. One older than this process was left by a run that ended with the
      // book open (a crash): it is noted and the book opens.
      if (TMUtil::GetFileTimeSeconds(marker, written) && written < s.processStart) {
        TMUtil::Log("GLUE", TMUtil::kLogWarn, __FILE__, __LINE__, __func__,
                    "book %s was open when an earlier run ended", key.c_str());
      } else {
        TMUtil::DeleteFileUtf8(marker);
        result = ReturnCode(kReturnCode_GenericErrorExceptionPleaseRetry, __FILE__, __LINE__);
        return nullptr;
      }
    }
    // Written before the load begins, so a crash during loading leaves a marker too.
    TMRVU_WriteStringToFile(marker, key);
  }
  // The reader must be published as opening before the load starts: resource callbacks made during
  // the load find it through GetReadersOfKey, and it is in no entry yet.
  s.openings.push_back({key, reader});
  Publish(key);
  guard.Unlock();
  std::unique_ptr<TMRVU_Document> document =
      TMRVU_Document_CreateAndLoadDefault(key, password, result);
  guard.Lock();
  // Searched for afresh because other loads may have added or removed records meanwhile. Only one
  // record is removed, matching the one this call added.
  for (auto it = s.openings.begin(); it != s.openings.end(); ++it) {
    if (it->key == key && it->reader == reader) {
      s.openings.erase(it);
      break;
    }
  }
  Publish(key);
  // Entries may have been added, closed or released during the load, so the earlier iterator
  // cannot be used.
  found = s.entries.find(key);
  if (!result.IsCode(kReturnCode_OK) || !document) {
    // Only the open that wrote the marker takes it away, and only if no current or released entry
    // of the key has appeared since; otherwise the marker belongs to a book that is still open.
    if (found == s.entries.end() && fresh && s.released.count(key) == 0) DeleteMarker(key);
    return nullptr;
  }
  // Taken before ownership moves into the entry; moving the unique_ptr leaves the document at the
  // same address.
  TMRVU_Document* out = document.get();
  if (found == s.entries.end()) {
    auto entry = std::make_unique<TMRVU_DocumentEntry>();
    // The first load decides the mode for the entry's whole life: a fixed-layout book is shared, a
    // reflowable one is held per reader.
    entry->shared = !document->IsReflowable();
    if (entry->shared) {
      entry->document = std::move(document);
      entry->readers.insert(reader);
    } else {
      entry->readerDocuments[reader] = std::move(document);
    }
    s.entries[key] = std::move(entry);
    Publish(key);
    // Has to follow the insertion into entries, since LoadCollections finds the entry through the
    // document and silently does nothing when there is none.
    LoadCollections(out);
    return out;
  }
  // Another reader opened the key while this one loaded.
  TMRVU_DocumentEntry& entry = *found->second;
  // If readers A and B load the same fixed-layout book at once and A finishes first, B joins A's
  // document here and B's own copy is destroyed on return. For a reflowable book B keeps its copy
  // but shares the entry's notes and bookmarks.
  if (entry.shared) {
    entry.readers.insert(reader);
    out = entry.document.get();
  } else {
    entry.readerDocuments[reader] = std::move(document);
  }
  Publish(key);
  if (entry.stale) {
    ClearCollections(out);
    LoadCollections(out);
  }
  return out;
}

// Looks for the reader in the current entry first, then in the released ones, so a reader that
// opened the book before ReleaseDocument closes the old entry and not the new one. A reader found
// in neither leaves the entry's other readers untouched.
void TMRVU_DocumentManager::CloseShared(const std::string& key, TMRVU_ManagedReader* reader) {
  Guard guard(g_lock);
  State& s = S();
  auto found = s.entries.find(key);
  if (found == s.entries.end() || !HoldsReader(*found->second, reader)) {
    auto [from, to] = s.released.equal_range(key);
    for (auto it = from; it != to; ++it) {
      TMRVU_DocumentEntry& old = *it->second;
      if (!HoldsReader(old, reader)) continue;
      // Only one of the two containers is in use, depending on the entry's mode; erasing from the
      // other has no effect.
      old.readers.erase(reader);
      old.readerDocuments.erase(reader);
      if (old.Readers().empty()) {
        // The entry is taken out of the map before it is destroyed, so the map is consistent while
        // the document's destructor runs. The iterator is invalid after the erase, and the loop is
        // left below.
        std::unique_ptr<TMRVU_DocumentEntry> gone = std::move(it->second);
        s.released.erase(it);
        gone.reset();
      }
      Publish(key);
      // The marker stands for the key, not for one entry, so it stays while a current or another
      // released entry still has the book open.
      if (s.entries.count(key) == 0 && s.released.count(key) == 0) DeleteMarker(key);
      return;
    }
    if (found == s.entries.end()) return;
  }
  TMRVU_DocumentEntry& entry = *found->second;
  bool empty = false;
  if (entry.shared) {
    entry.readers.erase(reader);
    empty = entry.readers.empty();
  } else {
    entry.readerDocuments.erase(reader);
    empty = entry.readerDocuments.empty();
  }
  if (!empty) {
    Publish(key);
    return;
  }
  std::unique_ptr<TMRVU_DocumentEntry> gone = std::move(found->second);
  s.entries.erase(found);
  // The directory is updated before the document is destroyed, so lookups no longer find this
  // reader through the entry while the book is torn down.
  Publish(key);
  gone.reset();
  if (s.released.count(key) == 0) DeleteMarker(key);
}

// Detaches the current entry so that the next open loads the file again. Documents in use are not
// destroyed: an entry with readers moves to released and the marker stays. That next open sees the
// released entry, does not count as fresh, and so is not refused because of the marker.
void TMRVU_DocumentManager::ReleaseDocument(const std::string& key) {
  Guard guard(g_lock);
  State& s = S();
  auto found = s.entries.find(key);
  if (found == s.entries.end()) return;
  std::unique_ptr<TMRVU_DocumentEntry> entry = std::move(found->second);
  s.entries.erase(found);
  if (!entry->Readers().empty()) {
    s.released.emplace(key, std::move(entry));
  } else {
    entry.reset();
    if (s.released.count(key) == 0) DeleteMarker(key);
  }
  Publish(key);
}

// Destroys the documents even if readers still hold them and does not notify those readers, so
// their document pointers must not be used afterwards. Loads in progress are not cancelled; they
// make new entries when they finish.
void TMRVU_DocumentManager::CloseAll() {
  Guard guard(g_lock);
  State& s = S();
  while (!s.entries.empty()) {
    // The key is copied because erasing the entry destroys the original string, which is still
    // needed for the steps below.
    std::string key = s.entries.begin()->first;
    s.entries.erase(s.entries.begin());
    s.released.erase(key);
    Publish(key);
    DeleteMarker(key);
  }
  // What remains are keys that had released entries but no current one. Erasing by key removes all
  // released entries of that key together.
  while (!s.released.empty()) {
    std::string key = s.released.begin()->first;
    s.released.erase(key);
    Publish(key);
    DeleteMarker(key);
  }
}

// Only sets a flag on the current entry; released entries keep the notes they have.
// LoadCollections clears the flag.
void TMRVU_DocumentManager::MarkCollectionsStale(const std::string& key) {
  Guard guard(g_lock);
  if (TMRVU_DocumentEntry* entry = FindDocument(key)) entry->stale = true;
}

// Finds current entries only, not released ones. The guard here ends on return, so a caller must
// hold the lock itself for as long as it uses the pointer, or CloseShared on another thread could
// destroy the entry.
TMRVU_DocumentEntry* TMRVU_DocumentManager::FindDocument(const std::string& key) {
  Guard guard(g_lock);
  auto found = S().entries.find(key);
  return found == S().entries.end() ? nullptr : found->second.get();
}

// After a release, reader A may hold the old document and reader B a new one under the same EAN:
// A's document leads to the released entry, B's to the current one. A document that no entry holds
// falls back to the current entry of its EAN, or null. The caller must hold the lock while using
// the result.
TMRVU_DocumentEntry* TMRVU_DocumentManager::EntryOfDocument(TMRVU_Document* document) {
  if (!document) return nullptr;
  Guard guard(g_lock);
  const std::string key = document->GetEan();
  TMRVU_DocumentEntry* live = FindDocument(key);
  if (live && HoldsDocument(*live, document)) return live;
  // A reader of a released entry keeps working on its own notes.
  auto [from, to] = S().released.equal_range(key);
  for (auto it = from; it != to; ++it)
    if (HoldsDocument(*it->second, document)) return it->second.get();
  return live;
}

// The collections belong to the entry, so loading them through one reader's document serves the
// entry's other readers as well.
void TMRVU_DocumentManager::LoadCollections(TMRVU_Document* document) {
  Guard guard(g_lock);
  TMRVU_DocumentEntry* entry = EntryOfDocument(document);
  if (!entry) return;
  entry->annotations.Load(document);
  entry->bookmarks.Load(document);
  entry->stale = false;
}

void TMRVU_DocumentManager::ClearCollections(TMRVU_Document* document) {
  Guard guard(g_lock);
  TMRVU_DocumentEntry* entry = EntryOfDocument(document);
  if (!entry) return;
  entry->annotations.Clear();
  entry->bookmarks.Clear();
}

// The reader list is copied under the lock, but the readers are called after it is released, so
// their refresh work does not block other users of the manager.
void TMRVU_DocumentManager::RefreshDocument(TMRVU_Document* document) {
  ClearCollections(document);
  LoadCollections(document);
  std::vector<TMRVU_ManagedReader*> readers;
  {
    Guard guard(g_lock);
    if (TMRVU_DocumentEntry* entry = EntryOfDocument(document)) readers = entry->Readers();
  }
  for (TMRVU_ManagedReader* reader : readers) reader->RefreshAfterDocumentChange();
}

void TMRVU_DocumentManager::SaveAllReadingPositions() {
  std::vector<TMRVU_ManagedReader*> readers;
  GetAllReaders(readers);
  for (TMRVU_ManagedReader* reader : readers) {
    TMRVU_Document* document = reader->GetOpenDocument();
    // Readers still loading are not in this list, and those without an open book or a renderer are
    // skipped.
    if (document && document->IsOpen() && reader->HasRenderer()) reader->SaveReadingPosition();
  }
}

// Takes only the directory lock, so resource callbacks can call it inside the kit. It appends to
// the list without clearing it, and a reader reopening a book it already holds can appear twice.
void TMRVU_DocumentManager::GetReadersOfKey(std::vector<TMRVU_ManagedReader*>& list,
                                            const std::string& key) {
  ReaderDirectory& d = Directory();
  std::lock_guard<std::mutex> g(d.mutex);
  auto entry = d.entryReaders.find(key);
  if (entry != d.entryReaders.end())
    list.insert(list.end(), entry->second.begin(), entry->second.end());
  auto opening = d.openingReaders.find(key);
  if (opening != d.openingReaders.end())
    list.insert(list.end(), opening->second.begin(), opening->second.end());
}

// Appends readers that have a book open, including those on released entries, but not readers
// whose first load is still running.
void TMRVU_DocumentManager::GetAllReaders(std::vector<TMRVU_ManagedReader*>& list) {
  ReaderDirectory& d = Directory();
  std::lock_guard<std::mutex> g(d.mutex);
  for (const auto& [key, readers] : d.entryReaders)
    list.insert(list.end(), readers.begin(), readers.end());
}

TMRVU_ManagedReader* TMRVU_DocumentManager::ReaderByName(const std::string& name) {
  std::vector<TMRVU_ManagedReader*> readers;
  GetAllReaders(readers);
  for (TMRVU_ManagedReader* reader : readers)
    if (reader->GetReaderId() == name) return reader;
  return nullptr;
}

// Making a reader primary takes the role from the entry's other readers; passing false changes
// only the given reader and may leave the book without a primary. Readers on released entries are
// not touched.
void TMRVU_DocumentManager::SetPrimary(bool primary, const std::string& key,
                                       TMRVU_ManagedReader* reader) {
  Guard guard(g_lock);
  TMRVU_DocumentEntry* entry = FindDocument(key);
  if (!entry) return;
  for (TMRVU_ManagedReader* r : entry->Readers()) {
    if (r == reader) {
      r->SetPrimary(primary);
    } else if (primary) {
      r->SetPrimary(false);
    }
  }
}

bool TMRVU_DocumentManager::_AddNoteToDocument(TMRVU_AnnotationItem& item, TMRVU_Document* document,
                                               dpdoc::Location* start, dpdoc::Location* end) {
  Guard guard(g_lock);
  TMRVU_DocumentEntry* entry = EntryOfDocument(document);
  if (!entry) return false;
  bool added = entry->annotations.Add(start, document, end, item, document->GetEan());
  if (added) {
    // The readers are called with the manager's lock held, so a reader can call the manager again
    // on this thread, but other threads wait until the notifications are done.
    for (TMRVU_ManagedReader* reader : entry->Readers()) reader->OnNoteAdded(item);
    // The text is read only for its length; the report names the style, the length and the EAN,
    // not what was highlighted.
    std::string text = item.annotation.GetField("tm_highlightedText").getString();
    std::string message = "Added note of style \"" + item.GetField("style") + "\" covering " +
                          std::to_string(text.size()) + " chars of text (" + document->GetEan() +
                          ")";
    TMUtil::ErrorReport report;
    report.category = "GLUE";
    report.action = "TMRVU_DocumentManager::_AddNoteToDocument";
    report.fileName = __FILE__;
    report.lineNumber = __LINE__;
    report.function = __func__;
    report.message = message;
    TMUtil::LogAndReportErrorRecord("GLUE", TMUtil::kLogSucc, report);
  }
  return added;
}

// Readers are notified only if the collection accepted the change; extra is handed to them as
// given.
bool TMRVU_DocumentManager::UpdateAnnotation(TMRVU_Document* document, TMRVU_AnnotationItem& item,
                                             int extra) {
  Guard guard(g_lock);
  TMRVU_DocumentEntry* entry = EntryOfDocument(document);
  if (!entry || !entry->annotations.Update(document, item)) return false;
  for (TMRVU_ManagedReader* reader : entry->Readers()) reader->OnAnnotationUpdated(item, extra);
  return true;
}

bool TMRVU_DocumentManager::RemoveAnnotation(TMRVU_Document* document, const std::string& uid) {
  Guard guard(g_lock);
  TMRVU_DocumentEntry* entry = EntryOfDocument(document);
  // Receives the removed annotation, so readers can still be told which one it was after it has
  // left the collection.
  TMRVU_AnnotationItem removed;
  if (!entry || !entry->annotations.Remove(uid, document, removed)) return false;
  for (TMRVU_ManagedReader* reader : entry->Readers()) reader->OnAnnotationRemoved(removed);
  return true;
}

int TMRVU_DocumentManager::GetAnnotationCount(TMRVU_Document* document) {
  Guard guard(g_lock);
  TMRVU_DocumentEntry* entry = EntryOfDocument(document);
  return entry ? entry->annotations.Count() : 0;
}

bool TMRVU_DocumentManager::GetAnnotationAt(TMRVU_Document* document, int index,
                                            TMRVU_AnnotationItem& out) {
  Guard guard(g_lock);
  TMRVU_DocumentEntry* entry = EntryOfDocument(document);
  return entry && entry->annotations.GetAt(index, out);
}

bool TMRVU_DocumentManager::FindAnnotation(TMRVU_Document* document, const std::string& uid,
                                           TMRVU_AnnotationItem& out) {
  Guard guard(g_lock);
  TMRVU_DocumentEntry* entry = EntryOfDocument(document);
  return entry && entry->annotations.FindByUid(uid, out);
}

// Replaces the contents of out with a copy that can be used without the lock; out ends up empty
// when the document has no entry.
void TMRVU_DocumentManager::GetAnnotations(TMRVU_Document* document,
                                           std::vector<TMRVU_AnnotationItem>& out) {
  Guard guard(g_lock);
  TMRVU_DocumentEntry* entry = EntryOfDocument(document);
  out = entry ? entry->annotations.GetAll() : std::vector<TMRVU_AnnotationItem>();
}

// The visitor runs under the manager's lock and on the live collection, so it should be quick.
void TMRVU_DocumentManager::VisitAnnotations(TMRVU_Document* document,
                                             TMRVU_INotesIteratorHelper& visitor) {
  Guard guard(g_lock);
  if (TMRVU_DocumentEntry* entry = EntryOfDocument(document)) entry->annotations.ForEach(visitor);
}

void TMRVU_DocumentManager::GetAllAnnotationAuthors(TMRVU_Document* document,
                                                    std::set<std::string>& out) {
  Guard guard(g_lock);
  if (TMRVU_DocumentEntry* entry = EntryOfDocument(document)) entry->annotations.GetAuthors(out);
}

// Looks for a stored annotation with exactly the same start, end and note text, for example both
// from "120" to "180" with equal notes; other fields are not compared. On a match item is
// overwritten with the stored annotation, otherwise it is unchanged. It searches by key, so
// released entries are not covered.
bool TMRVU_DocumentManager::HasMatchingAnnotation(const std::string& key,
                                                  TMRVU_AnnotationItem& item) {
  Guard guard(g_lock);
  TMRVU_DocumentEntry* entry = FindDocument(key);
  if (!entry) return false;
  std::string start = item.GetStartAbsOffset(), end = item.GetEndAbsOffset();
  std::string note = item.GetField("note");
  for (const TMRVU_AnnotationItem& candidate : entry->annotations.GetAll()) {
    if (candidate.GetStartAbsOffset() == start && candidate.GetEndAbsOffset() == end &&
        candidate.GetField("note") == note) {
      item = candidate;
      return true;
    }
  }
  return false;
}

bool TMRVU_DocumentManager::AddBookmark(TMRVU_Document* document, dpdoc::Location* location,
                                        TMRVU_BookmarkItem& item) {
  Guard guard(g_lock);
  TMRVU_DocumentEntry* entry = EntryOfDocument(document);
  if (!entry) return false;
  bool added = entry->bookmarks.Add(document, location, item, true);
  // Readers hear only of a bookmark that was added and stored.
  if (added)
    for (TMRVU_ManagedReader* reader : entry->Readers()) reader->OnBookmarkAdded(item);
  return added;
}

bool TMRVU_DocumentManager::RemoveBookmark(TMRVU_Document* document, const std::string& uid) {
  Guard guard(g_lock);
  TMRVU_DocumentEntry* entry = EntryOfDocument(document);
  TMRVU_BookmarkItem removed;
  if (!entry || !entry->bookmarks.Remove(document, uid, removed)) return false;
  for (TMRVU_ManagedReader* reader : entry->Readers()) reader->OnBookmarkRemoved(removed);
  return true;
}

// Like GetAnnotations, replaces out and leaves it empty when there is no entry.
void TMRVU_DocumentManager::GetBookmarks(TMRVU_Document* document,
                                         std::vector<TMRVU_BookmarkItem>& out) {
  Guard guard(g_lock);
  TMRVU_DocumentEntry* entry = EntryOfDocument(document);
  out = entry ? entry->bookmarks.GetAll() : std::vector<TMRVU_BookmarkItem>();
}
