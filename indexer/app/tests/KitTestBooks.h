// Test doubles over the real kit until the book reader's documents serve the indexer: books
// opened by path for the index writer and for the extras step.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "indexer/IndexWriter.h"
#include "indexer/app/ExtrasCache.h"
#include "platform/AppDataLayout.h"
#include "platform/port/Locks.h"
#include "reader/DocExtras.h"
#include "reader/kit/dpdoc.h"

namespace TmIndexer::test {

// A minimal document client: resource requests get null, loading is never interrupted, and the
// last loading state is kept for OpenKitBook to check.
class KitClient : public dpdoc::DocumentClient {
 public:
  int state = 0;
  dpio::Stream* openResourceStream(const dp::String&, unsigned) override { return nullptr; }
  dpio::Stream* openResourceStreamFor(const dp::String&, const dp::String&, unsigned) override {
    return nullptr;
  }
  dpio::Stream* filterResourceStream(const dp::String&, dpio::Stream* s) override { return s; }
  bool mayContinue(int) override { return true; }
  void onLoadingState(int s) override { state = s; }
  void onDocumentError(const dp::String&) override {}
  void onErrorListChanged() override {}
  void onPasswordRequest() override {}
  void onDocumentSerialized() override {}
};

// client is declared before doc and so destroyed after it, which the document needs because it
// holds a raw pointer to the client.
struct KitBook {
  std::unique_ptr<KitClient> client = std::make_unique<KitClient>();
  dp::ref<dpdoc::Document> doc;
  bool pdf = false;
};

inline std::unique_ptr<KitBook> OpenKitBook(const std::string& path) {
  if (path.empty()) return nullptr;
  auto book = std::make_unique<KitBook>();
  // Needs at least one character before ".pdf" and compares case exactly, so "a.PDF" is opened as
  // an EPUB, like any other name.
  book->pdf = path.size() > 4 && path.substr(path.size() - 4) == ".pdf";
  TMUtil::MutexLock lock(TMRVU_ReaderKitLock);
  book->doc = dpdoc::Document::createDocument(book->client.get(),
                                              book->pdf ? "application/pdf" : "application/epub+zip");
  if (!book->doc) return nullptr;
  book->doc->setURL(dpio::pathToFileURL(path));
  // Checked straight after setURL: a load that has not finished by then counts as failed and the
  // book is thrown away.
  if (book->client->state != dpdoc::kLoadingFinished) return nullptr;
  return book;
}

// Walks the text of a document in units. Position reports where the iterator stands now, so a
// caller that wants the place ahead of a unit has to ask before calling NextUnit. Both take the
// kit lock for each call, not for the whole walk.
class KitUnits : public IndexUnitIterator {
 public:
  explicit KitUnits(dp::ref<dpdoc::ContentIterator> it) : it_(std::move(it)) {}
  IndexPosition Position() override {
    TMUtil::MutexLock lock(TMRVU_ReaderKitLock);
    dpdoc::ExactPosition e = it_->currentPosition()->getExactPosition();
    return IndexPosition{e.position, e.sub1, e.sub2};
  }
  std::string NextUnit() override {
    TMUtil::MutexLock lock(TMRVU_ReaderKitLock);
    dp::String s = it_->next(dpdoc::kIterJoinAlphanumeric | dpdoc::kIterSkipLeadingSpace);
    // A null string from the iterator becomes an empty one, so the caller ends on an empty unit.
    return s.isNull() ? std::string() : s.str();
  }

 private:
  dp::ref<dpdoc::ContentIterator> it_;
};

// Owns the opened book. The iterators from Units hold the content iterator but not the book or its
// client, so this object has to outlive them.
class KitIndexable : public IndexableBook {
 public:
  explicit KitIndexable(std::unique_ptr<KitBook> b) : book_(std::move(b)) {}
  bool IsPdf() const override { return book_->pdf; }
  // Always empty, so an index written from this book gets no contents entries from it.
  std::vector<IndexTocEntry> TableOfContents() override { return {}; }
  std::vector<std::string> PageNames() override {
    TMUtil::MutexLock lock(TMRVU_ReaderKitLock);
    std::vector<std::string> names;
    int count = static_cast<int>(book_->doc->getPageCount());
    for (int i = 0; i < count; ++i) names.push_back(book_->doc->getPageName(i).str());
    return names;
  }
  std::unique_ptr<IndexUnitIterator> Units() override {
    TMUtil::MutexLock lock(TMRVU_ReaderKitLock);
    auto start = book_->doc->getBeginning();
    // A document without a beginning has no text to iterate over, and the caller gets null instead
    // of an iterator.
    if (!start) return nullptr;
    return std::make_unique<KitUnits>(
        book_->doc->getContentIterator(dpdoc::kIteratorVarietyText, start.get()));
  }

 private:
  std::unique_ptr<KitBook> book_;
};

// Books by EAN from a path table.
class KitBookOpener : public IndexBookOpener {
 public:
  // Must be set before Open is called, since calling an empty std::function throws. It can return
  // an empty string for an unknown EAN; OpenKitBook then gives null, and so does Open.
  std::function<std::string(const std::string&)> path;
  std::unique_ptr<IndexableBook> Open(const std::string& ean) override {
    auto book = OpenKitBook(path(ean));
    if (!book) return nullptr;
    return std::make_unique<KitIndexable>(std::move(book));
  }
};

// Writes page information (no table of contents) to the book's extras file.
class KitExtrasDocument : public ExtrasDocument {
 public:
  KitExtrasDocument(std::string ean, std::unique_ptr<KitBook> b)
      : ean_(std::move(ean)), book_(std::move(b)) {}
  // Has to be checked before LoadTocAndPageInfo, which uses the book and its document without
  // testing them.
  bool IsLoaded() override { return book_ && book_->doc; }
  void LoadTocAndPageInfo(bool write) override {
    std::vector<PageInfo> pages;
    {
      // The inner block limits the lock to reading from the kit; the extras file is written after
      // it has been released.
      TMUtil::MutexLock lock(TMRVU_ReaderKitLock);
      int count = static_cast<int>(book_->doc->getPageCount());
      // Each entry carries the page's name and its index counted from 0.
      for (int i = 0; i < count; ++i) pages.emplace_back(book_->doc->getPageName(i).str(), i, "", -1);
    }
    // The empty braces stand for the table of contents. Without write, the collected pages are
    // simply dropped.
    if (write) DocExtras_Write(TMRVU_GetExtrasFilePath(ean_), {}, pages);
  }

 private:
  std::string ean_;
  std::unique_ptr<KitBook> book_;
};

// Copies the path function into the returned opener, so it can outlive the caller's own copy. A
// book that does not open gives null, on which createExtrasCache returns before it reports a
// start.
inline ExtrasDocumentOpener KitExtrasOpener(std::function<std::string(const std::string&)> path) {
  return [path](const std::string& ean) -> std::unique_ptr<ExtrasDocument> {
    auto book = OpenKitBook(path(ean));
    if (!book) return nullptr;
    return std::make_unique<KitExtrasDocument>(ean, std::move(book));
  };
}

}  // namespace TmIndexer::test
