// The registry of documents open in readers, keyed by the book's EAN: one shared document per
// PDF book, one per reader for reflowable books, one annotation and one bookmark list per book,
// a marker file per open book, and the funnel through which every note change reaches all the
// readers of its book.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "foundation/ReturnCode.h"
#include "reader/Collections.h"
#include "reader/Document.h"

struct TMRVU_SnapshotCrop {
  int left = 0, top = 0, right = 0, bottom = 0;
};

// What the manager and the document need of a reader; the book reader implements it.
class TMRVU_ManagedReader {
 public:
  virtual ~TMRVU_ManagedReader() = default;
  virtual std::string GetReaderId() const = 0;
  virtual bool IsPrimary() const = 0;
  virtual void SetPrimary(bool primary) = 0;
  // The reader's open document and whether it has a renderer.
  virtual TMRVU_Document* GetOpenDocument() = 0;
  virtual bool HasRenderer() const = 0;
  // The page's style sheets (empty without a provider).
  virtual std::string GetDocumentCustomCss(const std::string& /*guideType*/) { return ""; }
  virtual std::string GetDocumentCss(const std::string& /*css*/) { return ""; }
  virtual void SaveReadingPosition() {}
  virtual void RefreshAfterDocumentChange() {}
  virtual void OnNoteAdded(const TMRVU_AnnotationItem&) {}
  virtual void OnAnnotationUpdated(const TMRVU_AnnotationItem&, int /*extra*/) {}
  virtual void OnAnnotationRemoved(const TMRVU_AnnotationItem&) {}
  virtual void OnBookmarkAdded(const TMRVU_BookmarkItem&) {}
  virtual void OnBookmarkRemoved(const TMRVU_BookmarkItem&) {}
  virtual bool RenderSnapshotImage(const std::string& /*location*/, int /*page*/,
                                   const std::string& /*offset*/, const std::string& /*file*/,
                                   const TMRVU_SnapshotCrop* /*crop*/) {
    return false;
  }
};

struct TMRVU_DocumentEntry {
  bool shared = false;
  bool stale = false;
  TMRVU_AnnotationCollection annotations;
  TMRVU_BookmarkCollection bookmarks;
  std::unique_ptr<TMRVU_Document> document;
  std::set<TMRVU_ManagedReader*> readers;
  std::map<TMRVU_ManagedReader*, std::unique_ptr<TMRVU_Document>> readerDocuments;

  std::vector<TMRVU_ManagedReader*> Readers() const;
  TMRVU_Document* AnyDocument() const;
};

class TMRVU_DocumentManager {
 public:
  static TMRVU_Document* OpenShared(const std::string& password, const std::string& key,
                                    TMRVU_ManagedReader* reader, ReturnCode& result);
  static void CloseShared(const std::string& key, TMRVU_ManagedReader* reader);
  static void MarkCollectionsStale(const std::string& key);
  // Lets go of the key's document: readers that have it keep it until they close, the next open
  // of the key loads the book's file and notes afresh. Nothing when the key is not open.
  static void ReleaseDocument(const std::string& key);
  static TMRVU_DocumentEntry* FindDocument(const std::string& key);
  static TMRVU_DocumentEntry* EntryOfDocument(TMRVU_Document* document);
  static void LoadCollections(TMRVU_Document* document);
  static void ClearCollections(TMRVU_Document* document);
  static void RefreshDocument(TMRVU_Document* document);
  static void SaveAllReadingPositions();
  static void GetReadersOfKey(std::vector<TMRVU_ManagedReader*>& list, const std::string& key);
  static void GetAllReaders(std::vector<TMRVU_ManagedReader*>& list);
  static TMRVU_ManagedReader* ReaderByName(const std::string& name);
  static void SetPrimary(bool primary, const std::string& key, TMRVU_ManagedReader* reader);

  static bool _AddNoteToDocument(TMRVU_AnnotationItem& item, TMRVU_Document* document,
                                 dpdoc::Location* start, dpdoc::Location* end);
  static bool UpdateAnnotation(TMRVU_Document* document, TMRVU_AnnotationItem& item, int extra);
  static bool RemoveAnnotation(TMRVU_Document* document, const std::string& uid);
  static int GetAnnotationCount(TMRVU_Document* document);
  static bool GetAnnotationAt(TMRVU_Document* document, int index, TMRVU_AnnotationItem& out);
  static bool FindAnnotation(TMRVU_Document* document, const std::string& uid,
                             TMRVU_AnnotationItem& out);
  static void GetAnnotations(TMRVU_Document* document, std::vector<TMRVU_AnnotationItem>& out);
  static void VisitAnnotations(TMRVU_Document* document, TMRVU_INotesIteratorHelper& visitor);
  static void GetAllAnnotationAuthors(TMRVU_Document* document, std::set<std::string>& out);
  static bool HasMatchingAnnotation(const std::string& key, TMRVU_AnnotationItem& item);
  static bool AddBookmark(TMRVU_Document* document, dpdoc::Location* location,
                          TMRVU_BookmarkItem& item);
  static bool RemoveBookmark(TMRVU_Document* document, const std::string& uid);
  static void GetBookmarks(TMRVU_Document* document, std::vector<TMRVU_BookmarkItem>& out);

  // The marker file of a key ("<key>.txt" in the application-data folder); empty for a key
  // that is no valid EAN.
  static std::string MarkerPath(const std::string& key);
  // Wall-clock seconds at which this process started: markers older than that were left by an
  // earlier run. Tests may move it.
  static int64_t ProcessStartSeconds();
  static void SetProcessStartSeconds(int64_t seconds);
  // Closes everything (tests; the end of the program).
  static void CloseAll();
};
