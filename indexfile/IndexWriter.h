// Builds a book's full-text index file from the kit's text units.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "indexfile/IndexFile.h"

namespace TmIndexer {

// The kit's content iterator over a book: one text unit at a time, in reading order.
class IndexUnitIterator {
 public:
  virtual ~IndexUnitIterator() = default;
  // The position the next unit starts at.
  virtual IndexPosition Position() = 0;
  // The next unit; empty at the end of the book.
  virtual std::string NextUnit() = 0;
  // Whether white space stood before the unit NextUnit gave last: 1 or 0, or -1 when this walk
  // cannot tell (the index then keeps no spacing).
  virtual int SpaceBeforeLastUnit() { return -1; }
};

struct IndexTocEntry {
  std::string title;
  IndexPosition position;
};

// An opened book as the writer needs it.
class IndexableBook {
 public:
  virtual ~IndexableBook() = default;
  virtual bool IsPdf() const = 0;
  virtual std::vector<IndexTocEntry> TableOfContents() = 0;
  // One name per page index (empty for a page without a name).
  virtual std::vector<std::string> PageNames() = 0;
  // Null when the book has no start position.
  virtual std::unique_ptr<IndexUnitIterator> Units() = 0;
};

class IndexBookOpener {
 public:
  virtual ~IndexBookOpener() = default;
  // The loaded book of the EAN, null when it cannot be opened.
  virtual std::unique_ptr<IndexableBook> Open(const std::string& ean) = 0;
  // After Open answered null: true when the book itself is at fault (damaged, hostile, locked),
  // so that trying again cannot help; false when it may open later (no file yet).
  virtual bool LastOpenFailedOnTheBook() const { return false; }
};

// For each unit position, the 0-based index of the table-of-contents entry that holds it: the last
// entry in table order whose position is not after the unit's (an entry less than 0.0099 into its
// page counts as that page's start). Positions must come in ascending order.
class ChapterWalker {
 public:
  explicit ChapterWalker(const std::vector<IndexTocEntry>& toc);
  int32_t ChapterOf(const IndexPosition& position);

 private:
  std::vector<std::pair<IndexPosition, int32_t>> sorted_;  // effective position, table index
  size_t next_ = 0;
  int32_t current_ = -1;
};

// Orders positions by p, then sp1 and sp2 as unsigned numbers.
int ComparePositions(const IndexPosition& a, const IndexPosition& b);

// The in-memory image of one block while units are gathered.
class IndexBuilder {
 public:
  // spaceBefore: 1 or 0 as SpaceBeforeLastUnit says; one -1 drops the spacing of the whole block.
  void Add(const std::string& unit, const IndexPosition& position, int32_t chapter,
           int spaceBefore = -1);
  int32_t Count() const { return static_cast<int32_t>(positions_.size()); }
  // Moves everything into block form (words sorted in byte order).
  IndexBlockContent Finish(int32_t documentKind, const std::string& ean,
                           std::vector<std::string> pageNames, std::vector<std::string> titles);

 private:
  std::unordered_map<std::string, std::vector<int32_t>> words_;
  std::vector<IndexPosition> positions_;
  std::vector<int32_t> chapters_;
  std::vector<uint8_t> spaceBefore_;
  bool spacingKnown_ = true;
};

// Set by the indexer's shutdown; read between units.
struct IndexWriterState {
  std::atomic<uint8_t> abort{0};
};
IndexWriterState& WriterState();

class RmsdkDocument {
 public:
  // state: the abort flag of this write when books are written side by side; null for the
  // process-wide one. A caller's own state is cleared by the caller, not by createIndex, so that
  // a stop asked for just before the write begins is not lost.
  RmsdkDocument(IndexBookOpener& opener, std::string scrambleText = kDefaultIndexScrambleText,
                IndexWriterState* state = nullptr)
      : opener_(opener), scrambleText_(std::move(scrambleText)), state_(state) {}
  // Writes the index of the EAN's book to outputPath; true only when the whole block was
  // written and flushed. Sends indexer status 3 once the book is open.
  bool createIndex(const std::string& outputPath, const std::string& ean);
  // The errno of the last createIndex's failed file write (ENOSPC for a full disk); 0 when no
  // write failed.
  int LastWriteError() const { return writeError_; }

 private:
  IndexBookOpener& opener_;
  std::string scrambleText_;
  IndexWriterState* state_;
  int writeError_ = 0;
};

}  // namespace TmIndexer
