// The index writer's view of a book, over a document opened for background work: the kit's
// text units with the place before each, page names, table-of-contents entries.
#pragma once

#include <memory>
#include <string>

#include "indexfile/IndexWriter.h"
#include "reader/Document.h"

class TMRVU_IndexableDocument : public TmIndexer::IndexableBook {
 public:
  explicit TMRVU_IndexableDocument(std::unique_ptr<TMRVU_Document> document)
      : document_(std::move(document)) {}
  bool IsPdf() const override { return document_->GetMimeType() == "application/pdf"; }
  std::vector<TmIndexer::IndexTocEntry> TableOfContents() override;
  std::vector<std::string> PageNames() override;
  std::unique_ptr<TmIndexer::IndexUnitIterator> Units() override;
  TMRVU_Document& Document() { return *document_; }

 private:
  std::unique_ptr<TMRVU_Document> document_;
};

// Opens library books quietly, as the indexer does, and writes their extras file when missing.
class TMRVU_DocumentBookOpener : public TmIndexer::IndexBookOpener {
 public:
  std::unique_ptr<TmIndexer::IndexableBook> Open(const std::string& ean) override;
  bool LastOpenFailedOnTheBook() const override { return badBook_; }

 private:
  bool badBook_ = false;
};
