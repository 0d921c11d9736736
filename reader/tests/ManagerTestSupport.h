// A reader stand-in that records what the manager tells it, and a note store that can fail.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "reader/DocumentManager.h"

namespace reader_test {

// A test sets the public fields to choose what the reader answers and afterwards reads the lists
// and counters to see what was called. Nothing here is locked, so a test with several threads has
// to keep them from using one reader at the same time.
class FakeReader : public TMRVU_ManagedReader {
 public:
  explicit FakeReader(std::string id) : id_(std::move(id)) {}
  std::string GetReaderId() const override { return id_; }
  bool IsPrimary() const override { return primary; }
  void SetPrimary(bool p) override { primary = p; }
  TMRVU_Document* GetOpenDocument() override { return document; }
  bool HasRenderer() const override { return document != nullptr; }
  // The type is recorded before the hook runs, so the hook sees its own request as the last entry.
  // The answer is looked up after the hook, which may therefore still change customCss. A type
  // without an entry gives an empty string.
  std::string GetDocumentCustomCss(const std::string& type) override {
    cssAsks.push_back(type);
    if (onCss) onCss();
    auto it = customCss.find(type);
    return it == customCss.end() ? std::string() : it->second;
  }
  // Keeps the sheet as it was handed in and gives the same answer for any sheet. While rewriteCss
  // is empty, the document leaves the book's sheet unchanged.
  std::string GetDocumentCss(const std::string& css) override {
    bookCss.push_back(css);
    return rewriteCss;
  }
  void SaveReadingPosition() override { ++saves; }
  void RefreshAfterDocumentChange() override { ++refreshes; }
  // Note and bookmark events share one list, so their order can be checked. The sign tells the
  // kind: + for added, ~ for updated, - for removed, followed by the uid.
  void OnNoteAdded(const TMRVU_AnnotationItem& item) override {
    events.push_back("note+" + item.GetUid());
  }
  void OnAnnotationUpdated(const TMRVU_AnnotationItem& item, int) override {
    events.push_back("note~" + item.GetUid());
  }
  void OnAnnotationRemoved(const TMRVU_AnnotationItem& item) override {
    events.push_back("note-" + item.GetUid());
  }
  void OnBookmarkAdded(const TMRVU_BookmarkItem& item) override {
    events.push_back("mark+" + item.GetUid());
  }
  void OnBookmarkRemoved(const TMRVU_BookmarkItem& item) override {
    events.push_back("mark-" + item.GetUid());
  }

  bool primary = false;
  // Set by the test after an open and not owned here. Closing does not reset it, so it must not be
  // used once the manager has let the document go.
  TMRVU_Document* document = nullptr;
  std::map<std::string, std::string> customCss;
  std::string rewriteCss;
  std::vector<std::string> cssAsks, bookCss, events;
  std::function<void()> onCss;
  int saves = 0, refreshes = 0;

 private:
  std::string id_;
};

// The local store, with writes that can be made to fail and reads that are counted.
class FlakyNoteStore : public TMRVU_NoteStore {
 public:
  ReturnCode AddAnnotation(const std::string& ean, const TMClient::Annotation& a) override {
    // Returns before the real store is reached, so a refused write leaves nothing behind.
    if (failWrites) return ReturnCode(kReturnCode_DataStoreException, "test", 1);
    return TMRVU_NoteStore::AddAnnotation(ean, a);
  }
  ReturnCode AddBookmark(const TMClient::Bookmark& b, const std::string& ean) override {
    if (failWrites) return ReturnCode(kReturnCode_DataStoreException, "test", 1);
    return TMRVU_NoteStore::AddBookmark(b, ean);
  }
  ReturnCode RemoveAnnotation(const TMClient::Product& p, const TMClient::Annotation& a) override {
    // Counted before the failure check, so refused removals are included in the number.
    ++removals;
    if (failRemovals) return ReturnCode(kReturnCode_DataStoreException, "test", 1);
    return TMRVU_NoteStore::RemoveAnnotation(p, a);
  }
  ReturnCode RemoveBookmark(const TMClient::Product& p, const TMClient::Bookmark& b) override {
    ++removals;
    if (failRemovals) return ReturnCode(kReturnCode_DataStoreException, "test", 1);
    return TMRVU_NoteStore::RemoveBookmark(p, b);
  }
  ReturnCode RemoveAnnotationByUid(const TMClient::Product& p, const std::string& uid) override {
    ++removals;
    if (failRemovals) return ReturnCode(kReturnCode_DataStoreException, "test", 1);
    return TMRVU_NoteStore::RemoveAnnotationByUid(p, uid);
  }
  ReturnCode RemoveBookmarkByUid(const TMClient::Product& p, const std::string& uid) override {
    ++removals;
    if (failRemovals) return ReturnCode(kReturnCode_DataStoreException, "test", 1);
    return TMRVU_NoteStore::RemoveBookmarkByUid(p, uid);
  }
  ReturnCode GetAnnotations(const TMClient::Product& p,
                            std::vector<TMClient::Annotation>& out) override {
    // Reads are counted and always passed on to the real store, as neither flag affects them.
    ++annotationReads;
    return TMRVU_NoteStore::GetAnnotations(p, out);
  }
  ReturnCode GetBookmarks(const TMClient::Product& p,
                          std::vector<TMClient::Bookmark>& out) override {
    ++bookmarkReads;
    return TMRVU_NoteStore::GetBookmarks(p, out);
  }
  // Both flags are looked at on each call, so a test can switch them in the middle. Additions and
  // removals fail independently of each other.
  bool failWrites = false, failRemovals = false;
  int removals = 0, annotationReads = 0, bookmarkReads = 0;
};

}  // namespace reader_test
