// Full-text search over the books' index files: terms, their case forms and stems, phrases,
// hits merged by distance, and ~31-word excerpts with highlight spans.
#pragma once

#include <atomic>
#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <iterator>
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
  int stem = 0;                          // 1 for the stem and its case forms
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

// Unsigned values in chunks of 128, each chunk stored as its smallest value and the differences
// from it in as many bits as the chunk's widest one needs: small where values sit close together,
// any value still at hand at once. A column of one value throughout keeps it in place.
class PackedColumn {
 public:
  static constexpr size_t kChunk = 128;

  template <class Value>
  void Build(size_t n, Value value);
  // Inline: excerpts and scores read millions of values a query.
  uint64_t Get(size_t i) const {
    if (data_.empty()) return single_;  // one value throughout, or none
    const size_t c = i / kChunk;
    const uint64_t base = data_[2 * c], head = data_[2 * c + 1];
    const unsigned width = static_cast<unsigned>(head & 0xff);
    if (width == 0) return base;
    const size_t bit = (i % kChunk) * width, word = static_cast<size_t>(head >> 8) + bit / 64;
    const unsigned shift = bit % 64;
    uint64_t v = data_[word] >> shift;
    if (shift + width > 64) v |= data_[word + 1] << (64 - shift);
    if (width < 64) v &= (uint64_t{1} << width) - 1;
    return base + v;
  }
  size_t Bytes() const { return data_.capacity() * 8; }

 private:
  // One allocation per column, none for a column of one value: a large library makes thousands
  // of sets, most of whose columns hold a handful of values or one.
  uint64_t single_ = 0;
  std::vector<uint64_t>
      data_;  // per chunk its smallest value and (bits' start << 8 | width), then the bits
};

// Doubles that grow about evenly with a whole-number coordinate, as page positions do along the
// word numbers: each is kept as its distance, in units in the last place, from a line through its
// chunk of 128, a few bits where the value itself needs fifty. Exact for any values.
class SlopeColumn {
 public:
  template <class Value, class Coordinate>
  void Build(size_t n, Value value, Coordinate x);
  // x is the value's coordinate, as given to Build.
  double Get(size_t i, int64_t x) const {
    if (lines_.empty()) return 0.0;
    const uint64_t r = rest_.Get(i);
    const uint64_t delta = (r >> 1) ^ (uint64_t{0} - (r & 1));
    return std::bit_cast<double>(
        std::bit_cast<uint64_t>(Predict(lines_[i / PackedColumn::kChunk], x)) + delta);
  }
  size_t Bytes() const { return rest_.Bytes() + lines_.capacity() * sizeof(Line); }

 private:
  struct Line {
    double at = 0.0, slope = 0.0;
    int64_t x = 0;
  };
  // Out of line, so that building and reading compute the same double.
  static double Predict(const Line& line, int64_t x);
  std::vector<Line> lines_;  // per chunk
  PackedColumn rest_;        // per value, its distance from the line, zigzagged
};

// A set's hits in text order, column by column, packed once the set is made: a large library's
// sets hold millions of hits, so none carries a string, a vector or a full position of its own.
class SearchHitColumns {
 public:
  // Appends a hit with its highlighted words (ascending); its number is returned.
  uint32_t Add(uint32_t excerptFirst, uint32_t excerptLast, uint16_t block, int32_t uid,
               const HitWord* words, size_t count);
  uint32_t Add(uint32_t excerptFirst, uint32_t excerptLast, uint16_t block, int32_t uid,
               const std::vector<HitWord>& words) {
    return Add(excerptFirst, excerptLast, block, uid, words.data(), words.size());
  }
  void Pack();  // a later Add unpacks first
  void Clear();
  size_t Size() const { return hits_; }
  size_t WordTotal() const { return words_; }
  size_t Bytes() const;

  uint32_t ExcerptFirst(uint32_t hit) const {
    return static_cast<uint32_t>(At(first_, rawFirst_, hit));
  }
  uint32_t ExcerptLast(uint32_t hit) const {
    return ExcerptFirst(hit) + static_cast<uint32_t>(At(span_, rawSpan_, hit));
  }
  uint16_t Block(uint32_t hit) const { return RunOf(hit).block; }
  int32_t Uid(uint32_t hit) const {
    const Run& run = RunOf(hit);
    return run.uid + static_cast<int32_t>(hit - run.first);
  }
  // Packed as the words past one a hit, a few bits where the count itself needs many.
  size_t WordsAt(uint32_t hit) const {
    return packed_ ? static_cast<size_t>(wordsAt_.Get(hit) + hit) : rawWordsAt_[hit];
  }
  size_t WordCount(uint32_t hit) const { return WordsAt(hit + 1) - WordsAt(hit); }
  int32_t FirstHighlighted(uint32_t hit) const {
    return static_cast<int32_t>(Word(hit, WordsAt(hit)));
  }
  IndexPosition HitPosition(uint32_t hit) const { return Position(hit, WordsAt(hit)); }

  // The highlighted words, numbered across the set; k is one of the hit's.
  uint32_t Word(uint32_t hit, size_t k) const {
    // Kept as the distance from the excerpt's first word, a few bits where the word itself needs many.
    return ExcerptFirst(hit) + static_cast<uint32_t>(At(word_, rawWord_, k));
  }
  int32_t Term(size_t k) const { return static_cast<int32_t>(At(term_, rawTerm_, k)); }
  double Weight(size_t k) const {
    return weights_[static_cast<size_t>(At(weight_, rawWeight_, k))];
  }
  IndexPosition Position(uint32_t hit, size_t k) const;
  HitWord WordOf(uint32_t hit, size_t k) const {
    return {Word(hit, k), Term(k), Weight(k), Position(hit, k)};
  }

 private:
  uint64_t At(const PackedColumn& packed, const std::vector<uint64_t>& raw, size_t i) const {
    return packed_ ? packed.Get(i) : raw[i];
  }
  void Unpack();
  // Hits of one block whose uids count up by one share a run: a set has one per block.
  struct Run {
    uint32_t first = 0;  // its first hit
    uint16_t block = 0;
    int32_t uid = 0;  // the first hit's
  };
  const Run& RunOf(uint32_t hit) const;
  std::vector<Run> runs_;

  bool packed_ = false;
  size_t hits_ = 0, words_ = 0;
  std::vector<double> weights_;  // the few distinct weights, by number
  // Per hit; wordsAt has one more, the end.
  std::vector<uint64_t> rawFirst_, rawSpan_, rawWordsAt_{0};
  // Per highlighted word.
  std::vector<uint64_t> rawWord_, rawTerm_, rawWeight_, rawP_, rawSp1_, rawSp2_;
  PackedColumn first_, span_, wordsAt_, word_, term_, weight_, sp1_, sp2_;
  SlopeColumn p_;  // along the words' numbers
};

// An entry of a set as it is ordered: its hit in the set's columns.
struct SearchResultHit {
  uint32_t hit = 0;
  bool operator==(const SearchResultHit&) const = default;
};

// A set's entries in their order, read like a vector of them. A search's entries are its hits in
// text order until a sort asks for another: until then only their count is kept, as a large
// library's sets hold millions of entries that are seldom sorted.
class SearchResultEntries {
 public:
  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using iterator_concept = std::random_access_iterator_tag;
    using value_type = SearchResultHit;
    using difference_type = std::ptrdiff_t;
    using reference = SearchResultHit;  // made on reading, as an implicit entry has no place
    using pointer = void;

    const_iterator() = default;
    const_iterator(const SearchResultEntries* all, size_t at) : all_(all), at_(at) {}
    SearchResultHit operator*() const { return (*all_)[at_]; }
    SearchResultHit operator[](difference_type d) const {
      return (*all_)[static_cast<size_t>(static_cast<difference_type>(at_) + d)];
    }
    const_iterator& operator++() { return ++at_, *this; }
    const_iterator operator++(int) { return {all_, at_++}; }
    const_iterator& operator--() { return --at_, *this; }
    const_iterator operator--(int) { return {all_, at_--}; }
    const_iterator& operator+=(difference_type d) {
      at_ = static_cast<size_t>(static_cast<difference_type>(at_) + d);
      return *this;
    }
    const_iterator& operator-=(difference_type d) { return *this += -d; }
    friend const_iterator operator+(const_iterator i, difference_type d) { return i += d; }
    friend const_iterator operator+(difference_type d, const_iterator i) { return i += d; }
    friend const_iterator operator-(const_iterator i, difference_type d) { return i -= d; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
      return static_cast<difference_type>(a.at_) - static_cast<difference_type>(b.at_);
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.at_ == b.at_;
    }
    friend auto operator<=>(const const_iterator& a, const const_iterator& b) {
      return a.at_ <=> b.at_;
    }

   private:
    const SearchResultEntries* all_ = nullptr;
    size_t at_ = 0;
  };
  using value_type = SearchResultHit;
  using iterator = const_iterator;

  size_t size() const { return listed_ ? list_.size() : count_; }
  bool empty() const { return size() == 0; }
  SearchResultHit operator[](size_t i) const {
    return listed_ ? list_[i] : SearchResultHit{static_cast<uint32_t>(i)};
  }
  SearchResultHit front() const { return (*this)[0]; }
  SearchResultHit back() const { return (*this)[size() - 1]; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }
  // The entry of the next hit keeps the entries implicit.
  void push_back(SearchResultHit h) {
    if (!listed_ && h.hit == count_) {
      ++count_;
      return;
    }
    List().push_back(h);
  }
  void clear() { *this = SearchResultEntries(); }
  // As a vector's: entries added are hit 0's.
  void resize(size_t n) {
    if (!listed_ && n <= count_)
      count_ = n;
    else
      List().resize(n);
  }
  void shrink_to_fit() { list_.shrink_to_fit(); }
  // The entries as a list, to order or edit them in place; from then on they are kept listed.
  std::vector<SearchResultHit>& List() {
    if (!listed_) {
      list_.resize(count_);
      for (size_t i = 0; i < count_; ++i) list_[i].hit = static_cast<uint32_t>(i);
      listed_ = true;
      count_ = 0;
    }
    return list_;
  }
  // A list that is the hits in text order again goes back to its count.
  void Unlist() {
    if (!listed_) return;
    for (size_t i = 0; i < list_.size(); ++i)
      if (list_[i].hit != i) return;
    count_ = list_.size();
    std::vector<SearchResultHit>().swap(list_);
    listed_ = false;
  }
  bool Listed() const { return listed_; }
  size_t Bytes() const { return list_.capacity() * sizeof(SearchResultHit); }

 private:
  bool listed_ = false;
  size_t count_ = 0;  // while not listed: entries 0 … count_ − 1 are hits 0 …
  std::vector<SearchResultHit> list_;  // once listed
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
  SearchResultEntries entries;  // in text order until sorted
  int32_t sortOrder = 0;
  bool scored = false;
  bool allScoresEqual = false;
  std::string ean;
  uint32_t phraseLength = 0;  // the number of phrase terms; 0 in a word search
  SearchHitColumns hits;      // in text order
  std::vector<AnnotationRange> annotations;
  std::shared_ptr<const ExcerptSource> source;  // none for a set made by hand

  IndexPosition HitPosition(const SearchResultHit& h) const { return hits.HitPosition(h.hit); }
  // Scores are kept by hit, each distinct score once: most of a set's entries share a few.
  double Score(const SearchResultHit& h) const {
    if (h.hit >= scoreCount_) return 0.0;
    return scoreValues_[static_cast<size_t>(scoreNumbers_.Get(h.hit))];
  }
  // One score per hit, by hit number.
  void SetScores(const std::vector<double>& byHit);
  // The scores of HitScores; the page adds its annotations' part when it scores the set.
  void SetHitScores();
  bool HasHitScores() const { return hitScores_; }
  std::vector<double> Scores() const;  // by hit number
  // Appends an entry for a hit made by hand (its number is its uid, block 0).
  void AddEntry(const std::vector<HitWord>& words, double score = 0.0, uint32_t excerptFirst = 0,
                uint32_t excerptLast = 0) {
    std::vector<double> scores = Scores();
    const uint32_t uid = static_cast<uint32_t>(hits.Size());
    entries.push_back({hits.Add(excerptFirst, excerptLast, 0, static_cast<int32_t>(uid), words)});
    scores.push_back(score);
    SetScores(scores);
  }

 private:
  std::vector<double> scoreValues_;
  PackedColumn scoreNumbers_;  // per hit, its score in scoreValues_
  size_t scoreCount_ = 0;      // hits with a score; any later one scores 0
  bool hitScores_ = false;     // the scores are HitScores' own
};

// Each entry's own score by hit number, from its terms' words: how many, how near each other,
// whether every term asked for is there (0 for a hit without an entry).
std::vector<double> HitScores(const SearchResultSet& set);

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
bool SearchProducts(ResultsMap& results,
                    const std::vector<std::pair<std::string, std::string>>& products,
                    const AbortFlag* abort, const std::vector<std::string>& terms, bool phrase);

// One product; the entries go into set. False when aborted.
bool SearchProduct(const IndexSearcher& searcher, const std::vector<std::string>& terms,
                   bool phrase, SearchResultSet& set);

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
