// The annotation and bookmark lists of one open book: loaded once from the store, kept in book
// order, and kept in step with the stored records (an item is listed only once it is stored).
#pragma once

#include <set>
#include <string>
#include <vector>

#include "cloudops/Product.h"
#include "cloudops/UniqueObject.h"
#include "foundation/ReturnCode.h"
#include "port/Locks.h"
#include "reader/OverlayRect.h"
#include "reader/PagePosition.h"

class TMRVU_Document;


struct TMRVU_AnnotationItem {
  TMRVU_AnnotationItem() = default;
  TMRVU_AnnotationItem(const TMClient::Annotation& handle, TMRVU_Document* document,
                       dpdoc::Location* start, dpdoc::Location* end);

  void SetStartAbsOffset(const std::string& text) const;
  std::string GetStartAbsOffset() const;
  void SetEndAbsOffset(const std::string& text) const;
  std::string GetEndAbsOffset() const;
  std::string GetUid() const { return annotation.GetUid(); }
  std::string GetField(const std::string& name) const {
    return annotation.GetField(name).getString();
  }

  // Fills the derived fields (positions, page and chapter names, page-range text, location
  // texts, highlighted text); force recomputes all of them.
  static void Fill(dpdoc::Location* start, TMRVU_Document* document, dpdoc::Location* end,
                   TMRVU_AnnotationItem& item, bool force);

  TMClient::Annotation annotation;
  int index = -1;
  int flags = 0;
  std::vector<OverlayRect> rects;
  PagePosition start;
  PagePosition end;
  std::string pageName;
  std::string chapterName;
};

// An item made from a stored record: positions from its page-range text.
TMRVU_AnnotationItem TMRVU_AnnotationItem_FromObject(const TMClient::Annotation& handle);

struct TMRVU_BookmarkItem {
  TMRVU_BookmarkItem() = default;
  explicit TMRVU_BookmarkItem(const TMClient::Bookmark& handle) : bookmark(handle) {}
  std::string GetUid() const { return bookmark.GetUid(); }

  TMClient::Bookmark bookmark;
  int index = -1;
  PagePosition position;
};

// Why the calling thread's last note, highlight or bookmark was not stored (a full disk, say);
// OK when it was.
ReturnCode TMRVU_LastNoteStoreFailure();
// Asks the store, briefly, whether it would take a note now. When another program holds it the
// answer is also what TMRVU_LastNoteStoreFailure tells, and a store that would take it clears
// that; an answer that tells neither (no store) leaves it as it was.
ReturnCode TMRVU_ProbeNoteStore();
// The failure was another program holding the store: the mark can be made again later.
bool TMRVU_IsNoteStoreInUse(const ReturnCode& rc);

// Where the collections store their records. The default goes to the local store through the
// product handles; tests put a double in front of it.
class TMRVU_NoteStore {
 public:
  virtual ~TMRVU_NoteStore() = default;
  // Whether a write would go through now (busy while another program holds the store).
  virtual ReturnCode ProbeWritable();
  virtual ReturnCode AddAnnotation(const std::string& ean, const TMClient::Annotation& annotation);
  virtual ReturnCode AddBookmark(const TMClient::Bookmark& bookmark, const std::string& ean);
  virtual bool FindAnnotationByUid(const std::string& ean, const std::string& uid,
                                   TMClient::Annotation& out);
  virtual bool FindBookmarkByUid(const std::string& ean, const std::string& uid,
                                 TMClient::Bookmark& out);
  virtual bool FindBookmarkAtLocation(const TMClient::Product& product, const std::string& location,
                                      TMClient::Bookmark& out);
  virtual ReturnCode GetAnnotations(const TMClient::Product& product,
                                    std::vector<TMClient::Annotation>& out);
  virtual ReturnCode GetBookmarks(const TMClient::Product& product,
                                  std::vector<TMClient::Bookmark>& out);
  virtual ReturnCode RemoveAnnotation(const TMClient::Product& product,
                                      const TMClient::Annotation& annotation);
  virtual ReturnCode RemoveBookmark(const TMClient::Product& product,
                                    const TMClient::Bookmark& bookmark);
  // The user's removal of a stored note or bookmark.
  virtual ReturnCode RemoveAnnotationByUid(const TMClient::Product& product,
                                           const std::string& uid);
  virtual ReturnCode RemoveBookmarkByUid(const TMClient::Product& product, const std::string& uid);
};
TMRVU_NoteStore& TMRVU_Notes();
void TMRVU_SetNoteStore(TMRVU_NoteStore* store);  // null restores the local store

// Visits the annotations in order (the highlight painter).
class TMRVU_INotesIteratorHelper {
 public:
  virtual ~TMRVU_INotesIteratorHelper() = default;
  virtual void Begin(int count) = 0;
  virtual bool Visit(int position, const TMRVU_AnnotationItem& item) = 0;
};

class TMRVU_AnnotationCollection {
 public:
  virtual ~TMRVU_AnnotationCollection() = default;

  // False without both locations, or when storing failed (nothing is then listed).
  bool Add(dpdoc::Location* start, TMRVU_Document* document, dpdoc::Location* end,
           TMRVU_AnnotationItem& item, const std::string& storeEan);
  bool Insert(const TMRVU_AnnotationItem& item);
  int FindAtLocation(TMRVU_Document* document, dpdoc::Location* location);
  void Renumber();
  bool Update(TMRVU_Document* document, TMRVU_AnnotationItem& item);
  bool FindByUid(const std::string& uid, TMRVU_AnnotationItem& out);
  // False when the stored record could not be removed (the item then stays listed).
  bool Remove(const std::string& uid, TMRVU_Document* document, TMRVU_AnnotationItem& out);
  bool GetAt(int index, TMRVU_AnnotationItem& out);
  void ForEach(TMRVU_INotesIteratorHelper& visitor);
  void GetAuthors(std::set<std::string>& out);
  std::vector<TMRVU_AnnotationItem> GetAll();
  int Count();
  bool Load(TMRVU_Document* document);
  void Clear();
  bool IsLoaded();

 private:
  bool AddLocked(dpdoc::Location* start, TMRVU_Document* document, dpdoc::Location* end,
                 TMRVU_AnnotationItem& item, const std::string& storeEan);
  int FindAtLocationLocked(TMRVU_Document* document, dpdoc::Location* location);

  TMUtil::Mutex lock_;
  std::vector<TMRVU_AnnotationItem> items_;
  bool loaded_ = false;
};

class TMRVU_BookmarkCollection {
 public:
  virtual ~TMRVU_BookmarkCollection() = default;

  bool Add(TMRVU_Document* document, dpdoc::Location* location, TMRVU_BookmarkItem& item,
           bool store);
  int FindAtLocation(TMRVU_Document* document, dpdoc::Location* location);
  void Renumber();
  bool Remove(TMRVU_Document* document, const std::string& uid, TMRVU_BookmarkItem& out);
  bool Load(TMRVU_Document* document);
  void Clear();
  bool IsLoaded();
  std::vector<TMRVU_BookmarkItem> GetAll();

 private:
  int FindAtLocationLocked(TMRVU_Document* document, dpdoc::Location* location);

  TMUtil::Mutex lock_;
  std::vector<TMRVU_BookmarkItem> items_;
  bool loaded_ = false;
};
