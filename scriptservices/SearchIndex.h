// Full-text search over the books' index files: terms, their case forms and stems, phrases,
// hits merged by distance, and ~31-word excerpts with highlight spans.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "indexfile/IndexFile.h"

namespace SearchIndex {

using TmIndexer::IndexPosition;
using AbortFlag = std::atomic<uint8_t>;

struct IndexSearcher {
  std::string ean;
  std::string indexPath;
  const AbortFlag* abort = nullptr;
  bool Aborted() const { return abort && abort->load(std::memory_order_relaxed); }
};

struct TermMatch {
  std::string text;
  bool phrase = false;
  int stem = 0;  // 1 for the stem and its case forms
  const int32_t* occurrences = nullptr;  // into list
  int32_t occurrenceCount = 0;
  int32_t wordId = -1;  // the form's word in the block, -1 when absent
  std::vector<int32_t> list;
  TermMatch* parent = nullptr;
  std::vector<std::unique_ptr<TermMatch>> variants;
  bool stopWord = false;
  int32_t termNumber = 0;
  std::vector<int32_t> phraseStarts;
};

using TermTable = std::map<std::string, std::unique_ptr<TermMatch>>;

struct SearchHit {
  uint32_t first = 0;
  uint32_t last = 0;
};

struct HighlightSpan {
  uint16_t start = 0;
  uint16_t end = 0;
  int32_t term = 0;
};

struct TermHits {
  double weight = 0.0;
  std::vector<uint32_t> words;
  std::vector<IndexPosition> positions;
};

// A stretch of an excerpt that lies inside one of the user's annotations (offsets -1 = unset).
struct AnnotationSpan {
  int16_t start = -1;
  int16_t end = -1;
  std::string style;
};

struct SearchResultEntry {
  std::string ean;
  std::u16string excerpt;
  std::u16string lastWord;
  std::vector<HighlightSpan> highlights;
  std::vector<AnnotationSpan> annotations;  // filled by the scoring step
  int32_t excerptEnd = 0;
  int32_t firstHighlighted = -1;
  double score = 0.0;
  IndexPosition excerptStart;
  IndexPosition hitPosition;
  std::string pageName;
  std::string chapterName;
  int32_t uid = 0;
  std::map<int32_t, TermHits> termHits;
  std::vector<IndexPosition> wordPositions;
  std::vector<uint16_t> wordOffsets;
};

// One highlighted word of a hit: its word number, term, weight and page position.
struct HitWord {
  uint32_t word = 0;
  int32_t term = 0;
  double weight = 1.0;
  IndexPosition position;
};

// What a set keeps of one entry: enough to score it, order it and find it again. The page's full
// entry, excerpt included, is made from it and the book's index only when the page asks for it.
struct SearchResultHit {
  IndexPosition hitPosition;
  double score = 0.0;
  uint32_t excerptFirst = 0;  // word numbers of the excerpt's first and last word
  uint32_t excerptLast = 0;
  int32_t firstHighlighted = -1;
  int32_t uid = 0;
  uint32_t wordsAt = 0;  // its highlighted words: hitWords[wordsAt … wordsAt + wordCount − 1]
  uint16_t wordCount = 0;
  uint16_t block = 0;  // the index block it was found in
};

// An annotation of the set's book that holds a hit, kept by the scoring step for the excerpts' spans.
struct AnnotationRange {
  IndexPosition start;
  IndexPosition end;
  std::string style;
};

// Where a set's excerpts are made from: the book's index file as it was searched (opaque).
struct ExcerptSource;

struct SearchResultSet {
  int32_t requiredTerms = 0;
  std::vector<SearchResultHit> entries;  // in text order until sorted
  int32_t sortOrder = 0;
  bool scored = false;
  bool allScoresEqual = false;
  std::string ean;
  uint32_t phraseLength = 0;  // the number of phrase terms; 0 in a word search
  std::vector<HitWord> hitWords;  // in entry order as made, ascending within an entry
  std::vector<AnnotationRange> annotations;
  std::shared_ptr<const ExcerptSource> source;  // none for a set made by hand
};

// The page's form of entries first … first + count − 1 of the set in its current order (fewer at
// its end): excerpt, highlights, term hits, word positions and offsets, page and chapter names.
// When the index file is no longer the one searched, the excerpt stays empty and the page name is
// the page number.
std::vector<SearchResultEntry> MakeEntries(const SearchResultSet& set, size_t first, size_t count);

using ResultsMap = std::map<std::string, std::shared_ptr<SearchResultSet>>;

// The index scramble text both sides use (a setting; the default otherwise).
void SetScrambleText(std::string text);

// Searches each (EAN, index path) pair; a set with at least one entry goes into the map under its
// EAN (a later pair of the same EAN replaces it). Books are searched in parallel. False when aborted.
bool SearchProducts(ResultsMap& results, const std::vector<std::pair<std::string, std::string>>& products,
                    const AbortFlag* abort, const std::vector<std::string>& terms, bool phrase);

// One product; the entries go into set. False when aborted.
bool SearchProduct(const IndexSearcher& searcher, const std::vector<std::string>& terms, bool phrase,
                   SearchResultSet& set);

// Case forms of a word (see the rules in the source); false when none are made.
bool CaseVariants(const std::string& word, std::vector<std::string>& forms);
// Binary search over words in ascending byte order; -1 when absent.
int32_t FindWord(const std::vector<std::string_view>& words, std::string_view text);
// In place; its own inverse.
void Scramble(uint8_t* buffer, size_t length, std::string_view scrambleText);

// p = 0.25 next + 0.75 own; the sub-positions blended the same way, each product truncated.
void PagePosition_Blend(const IndexPosition& next, IndexPosition& own, double factor);

// Decoded indexes kept between queries, keyed by path, size and modification time.
void SetIndexCacheLimit(size_t bytes);
void ClearIndexCache();
struct IndexCacheUsage {
  size_t bytes = 0;
  size_t indexes = 0;
  size_t limit = 0;
};
IndexCacheUsage GetIndexCacheUsage();

}  // namespace SearchIndex
