/*
 * Turns an opened book into one index block in a file. createIndex pulls units from the book in
 * reading order, ChapterWalker gives each start position a chapter, and IndexBuilder gathers the
 * word lists and the per-occurrence columns that Finish hands to WriteIndexBlock. The occurrence
 * number ties these together: it is the entry in a word's list and the index into positions and
 * chapters. A stop request and a failure share one abort flag, so either makes createIndex return
 * false.
 */
#include "indexfile/IndexWriter.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <exception>
#include <filesystem>
#include <fstream>
#include <new>

#include "foundation/Log.h"
#include "platform/PlatformProvider.h"
#include "port/Clock.h"
#include "port/File.h"

namespace TmIndexer {

namespace {

constexpr const char* kLogChannel = "INDEXER";
constexpr int kStatusIndexStarted = 3;

// 12.005 becomes {12, 0, 0}, dropping sp1 and sp2 too, so a unit at the very start of page 12 is
// not placed before the entry; 12.25 stays as it is.
IndexPosition EffectiveTocPosition(const IndexPosition& p) {
  double page = std::floor(p.p);
  if (p.p - page < 0.0099) return {page, 0, 0};
  return p;
}

}  // namespace

// The unsigned casts make -1 the largest sp value: {1.0, 7, -1} comes after {1.0, 7, 5}.
int ComparePositions(const IndexPosition& a, const IndexPosition& b) {
  if (a.p != b.p) return a.p < b.p ? -1 : 1;
  auto ua = static_cast<uint64_t>(a.sp1), ub = static_cast<uint64_t>(b.sp1);
  if (ua != ub) return ua < ub ? -1 : 1;
  ua = static_cast<uint64_t>(a.sp2);
  ub = static_cast<uint64_t>(b.sp2);
  if (ua != ub) return ua < ub ? -1 : 1;
  return 0;
}

ChapterWalker::ChapterWalker(const std::vector<IndexTocEntry>& toc) {
  sorted_.reserve(toc.size());
  for (size_t i = 0; i < toc.size(); ++i)
    sorted_.emplace_back(EffectiveTocPosition(toc[i].position), static_cast<int32_t>(i));
  // Sorting by position lets ChapterOf move forward only; the table index travels along because it
  // is the answer.
  std::stable_sort(sorted_.begin(), sorted_.end(), [](const auto& a, const auto& b) {
    return ComparePositions(a.first, b.first) < 0;
  });
}

int32_t ChapterWalker::ChapterOf(const IndexPosition& position) {
  // The entries not after the position only grow as positions grow; the answer is the one
  // latest in table order among them.
  while (next_ < sorted_.size() && ComparePositions(sorted_[next_].first, position) <= 0) {
    // The maximum matters when the table is not in position order. With entry 0 on page 5 and
    // entry 1 on page 2, a unit on page 3 gets 1, and one on page 6 still gets 1. Before the first
    // entry the answer is -1.
    current_ = std::max(current_, sorted_[next_].second);
    ++next_;
  }
  return current_;
}

void IndexBuilder::Add(const std::string& unit, const IndexPosition& position, int32_t chapter,
                       int spaceBefore) {
  // Count() is this unit's number only until positions_ grows below, so this line comes first.
  // Numbers rise with each call, which leaves each word's list ascending.
  words_[unit].push_back(Count());
  positions_.push_back(position);
  chapters_.push_back(chapter);
  // The flag never returns to true; flags gathered before the first -1 are left out by Finish.
  if (spaceBefore < 0) spacingKnown_ = false;
  if (spacingKnown_) spaceBefore_.push_back(spaceBefore > 0 ? 1 : 0);
}

IndexBlockContent IndexBuilder::Finish(int32_t documentKind, const std::string& ean,
                                       std::vector<std::string> pageNames,
                                       std::vector<std::string> titles) {
  IndexBlockContent c;
  c.documentKind = documentKind;
  c.identifier = ean;
  // Map keys are const, so the words are copied here while their lists are moved.
  std::vector<std::pair<std::string, std::vector<int32_t>>> sorted(
      std::make_move_iterator(words_.begin()), std::make_move_iterator(words_.end()));
  words_.clear();
  // std::string orders by unsigned bytes (char_traits<char>::compare is memcmp-like).
  std::sort(sorted.begin(), sorted.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  c.words.reserve(sorted.size());
  c.occurrences.reserve(sorted.size());
  for (auto& [word, list] : sorted) {
    c.words.push_back(std::move(word));
    c.occurrences.push_back(std::move(list));
  }
  c.positions = std::move(positions_);
  c.chapters = std::move(chapters_);
  if (spacingKnown_) c.spaceBefore = std::move(spaceBefore_);
  c.pageNames = std::move(pageNames);
  c.chapterTitles = std::move(titles);
  return c;
}

// The state is created on the first call and shared by the documents built without one of their
// own.
IndexWriterState& WriterState() {
  static IndexWriterState state;
  return state;
}

bool RmsdkDocument::createIndex(const std::string& outputPath, const std::string& ean) {
  IndexWriterState& state = state_ ? *state_ : WriterState();
  if (!state_) state.abort = 0;
  // Reset before the early returns, so that LastWriteError does not report an earlier run's error.
  writeError_ = 0;
  TM_LOG(kLogChannel, 1, "Indexing EAN %s", ean.c_str());
  lumo::Clock& clock = lumo::SystemClock();
  auto started = clock.Now();
  if (outputPath.empty()) return false;

  std::unique_ptr<IndexableBook> book = opener_.Open(ean);
  // A bare file name without a slash is refused, and so is a directory that does not exist. The
  // error_code form keeps is_directory from throwing.
  size_t slash = outputPath.rfind('/');
  std::error_code ec;
  if (!book || slash == std::string::npos ||
      !std::filesystem::is_directory(outputPath.substr(0, slash + 1), ec))
    return false;

  if (TMRVP_IPlatformProvider* provider = TMRVP_GetPlatformProvider())
    provider->ReportIndexerStatus(kStatusIndexStarted, ean);
  std::vector<IndexTocEntry> toc = book->TableOfContents();
  std::vector<std::string> titles;
  titles.reserve(toc.size());
  // Titles stay in table order, so the index from ChapterOf also finds the title.
  for (const auto& entry : toc) titles.push_back(entry.title);
  std::vector<std::string> pageNames = book->PageNames();

  // The index holds the book's text: the user's alone, as the book is.
  lumo::port::KeepFileToOwner(outputPath, true);
  errno = 0;
  std::ofstream out(outputPath, std::ios::binary | std::ios::trunc);
  if (!out.is_open()) {
    writeError_ = errno;
    TM_LOG(kLogChannel, 2, "Error creating index file %s - Error: %s\n", outputPath.c_str(),
           "cannot create the file");
    return false;
  }

  bool runStarted = false;
  int32_t occurrences = 0;
  try {
    std::unique_ptr<IndexUnitIterator> units = book->Units();
    if (units) {
      // A null iterator leaves this false and the call fails, while an iterator that ends at once
      // still gets a block with no words.
      runStarted = true;
      IndexBuilder builder;
      ChapterWalker chapters(toc);
      IndexPosition at = units->Position();
      while (!state.abort) {
        std::string unit = units->NextUnit();
        if (unit.empty()) break;
        builder.Add(unit, at, chapters.ChapterOf(at), units->SpaceBeforeLastUnit());
        // The position must be read before NextUnit, which moves past the unit; this one belongs
        // to the unit of the next round.
        at = units->Position();
      }
      occurrences = builder.Count();
      if (!state.abort) {
        // Only logged: the block is still written, with its identifier left zero. 255 bytes is the
        // longest that fits.
        if (ean.size() >= 256)
          TM_LOG(kLogChannel, 2, "Unique Identifier [%s] is too large. Unable to set identifier.",
                 ean.c_str());
        IndexBlockContent content =
            builder.Finish(book->IsPdf() ? 1 : 2, ean, std::move(pageNames), std::move(titles));
        errno = 0;
        if (!state.abort && !WriteIndexBlock(out, content, scrambleText_)) {
          writeError_ = errno ? errno : EIO;
          TM_LOG(kLogChannel, 2, "Error writting index file %s - Error: %s\n", outputPath.c_str(),
                 "the write did not complete");
          // Raising the flag makes the close check below keep this first error and the call return
          // false.
          state.abort = 1;
        }
      }
    }
  } catch (const std::bad_alloc&) {
    TM_LOG(kLogChannel, 2, "Memory allocation failed");
    state.abort = 1;
  } catch (const std::exception& e) {
    TM_LOG(kLogChannel, 2, "Error writting index file %s - Error: %s\n", outputPath.c_str(),
           e.what());
    state.abort = 1;
  }
  errno = 0;
  out.close();
  if (out.fail() && !writeError_ && !state.abort) {
    // The last bytes reach the file only now.
    writeError_ = errno ? errno : EIO;
    TM_LOG(kLogChannel, 2, "Error writting index file %s - Error: %s\n", outputPath.c_str(),
           "the file could not be closed");
    state.abort = 1;
  }
  // The unit iterator ended with the try block, so it is gone before its book.
  book.reset();

  if (!runStarted || state.abort) return false;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now() - started).count();
  // Whole seconds only: 90000 words in 2500 ms count as 2 s and 45000 per second, and a run under
  // one second logs a rate of 0.
  long long seconds = ms / 1000;
  long long rate = seconds ? occurrences / seconds : 0;
  TM_LOG(kLogChannel, 1, "Indexing for EAN %s (%d words) took %lld seconds - %lld words per sec",
         ean.c_str(), occurrences, seconds, rate);
  return true;
}

}  // namespace TmIndexer
