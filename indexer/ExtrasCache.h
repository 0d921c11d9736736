// The document-extras cache: a book's table of contents and page information written once to
// its extras file, so later readers need not compute them from the book again.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace TmIndexer {

// A loaded book as the extras step needs it (the reader's document).
class ExtrasDocument {
 public:
  virtual ~ExtrasDocument() = default;
  // True when the book is loaded and has a kit document.
  virtual bool IsLoaded() = 0;
  // Reads the table of contents and page information from the extras file, or builds them
  // from the book and (with write) writes the file.
  virtual void LoadTocAndPageInfo(bool write) = 0;
};

// Opens the EAN's book; null when it cannot be opened.
using ExtrasDocumentOpener = std::function<std::unique_ptr<ExtrasDocument>(const std::string& ean)>;

// The reader's documents, opened quietly by EAN as the indexer does.
ExtrasDocumentOpener ReaderExtrasOpener();

class RmsdkDocumentExtras {
 public:
  explicit RmsdkDocumentExtras(ExtrasDocumentOpener opener) : opener_(std::move(opener)) {}
  // Sends status 9 once the book is open; the caller sends 10 afterwards.
  void createExtrasCache(const std::string& ean);

 private:
  ExtrasDocumentOpener opener_;
};

}  // namespace TmIndexer
