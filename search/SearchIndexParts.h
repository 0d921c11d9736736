// What the search engine's parts share: the decoded index and its blocks, the cache's entry points,
// matching and the excerpts' first steps. For search/ only; the engine's callers use SearchIndex.h.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "search/SearchIndex.h"

namespace SearchIndex {

// The file state as searched (path, size, modification time) and the decoded index while it lives.
struct ExcerptSource {
  std::string path;
  uintmax_t size = 0;
  int64_t mtime = 0;
  std::string scramble;
  std::weak_ptr<void> index;
  std::shared_ptr<const void>
      windows;  // the set's first page of excerpts (ExcerptWindows), if kept
};

namespace detail {

using TmIndexer::IndexBlockData;
using TmIndexer::IndexDetails;

}  // namespace detail

template <class Value>
inline void PackedColumn::Build(size_t n, Value value) {
  const size_t chunks = (n + kChunk - 1) / kChunk;
  std::vector<uint64_t> data(2 * chunks, 0);
  bool one = true;  // every chunk of width 0 and the same smallest value
  for (size_t c = 0; c < chunks; ++c) {
    const size_t from = c * kChunk, count = std::min(kChunk, n - from);
    uint64_t lo = UINT64_MAX, hi = 0;
    for (size_t k = 0; k < count; ++k) {
      uint64_t v = value(from + k);
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    const unsigned width = static_cast<unsigned>(std::bit_width(hi - lo));
    const size_t at = data.size();
    data[2 * c] = lo;
    data[2 * c + 1] = (uint64_t{at} << 8) | width;
    one = one && width == 0 && lo == data[0];
    if (width == 0) continue;
    data.resize(at + (count * width + 63) / 64, 0);
    for (size_t k = 0; k < count; ++k) {
      const uint64_t v = value(from + k) - lo;
      const size_t bit = k * width, word = at + bit / 64;
      const unsigned shift = bit % 64;
      data[word] |= v << shift;
      if (shift + width > 64) data[word + 1] |= v >> (64 - shift);
    }
  }
  // Most columns of most sets (sub-positions, terms, weights) hold one value: no chunks for them.
  single_ = chunks > 0 ? data[0] : 0;
  if (one) {
    std::vector<uint64_t>().swap(data_);
    return;
  }
  data.shrink_to_fit();
  data_ = std::move(data);
}

template <class Value, class Coordinate>
inline void SlopeColumn::Build(size_t n, Value value, Coordinate x) {
  constexpr size_t kChunk = PackedColumn::kChunk;
  const size_t chunks = (n + kChunk - 1) / kChunk;
  std::vector<Line> lines(chunks);
  for (size_t c = 0; c < chunks; ++c) {
    const size_t from = c * kChunk, last = std::min(n, from + kChunk) - 1;
    Line& line = lines[c];
    line.at = value(from);
    line.x = x(from);
    const int64_t run = x(last) - line.x;
    if (run != 0) line.slope = (value(last) - line.at) / static_cast<double>(run);
  }
  rest_.Build(n, [&](size_t i) {
    const uint64_t delta = std::bit_cast<uint64_t>(value(i)) -
                           std::bit_cast<uint64_t>(Predict(lines[i / kChunk], x(i)));
    return (delta << 1) ^ (uint64_t{0} - (delta >> 63));
  });
  lines_ = std::move(lines);
}

namespace detail {

// --- decoded indexes and the cache ---

// --- decoded indexes and their cache ---

// Sections 3 to 7: packed when the cache keeps them, as decoded for an index used once.
class BlockDetails {
 public:
  BlockDetails(IndexDetails&& d, bool pack) {
    const size_t n = d.positions.size();
    pageNames = std::move(d.pageNames);
    chapterTitles = std::move(d.chapterTitles);
    spaceBefore_.assign(d.spaceBefore.begin(), d.spaceBefore.end());
    d.spaceBefore.clear();
    if (!pack) {
      raw_ = std::move(d);
      return;
    }
    packed_ = true;
    p_.Build(
        n, [&](size_t i) { return d.positions[i].p; },
        [](size_t i) { return static_cast<int64_t>(i); });
    sp1_.Build(n, [&](size_t i) { return static_cast<uint64_t>(d.positions[i].sp1); });
    sp2_.Build(n, [&](size_t i) { return static_cast<uint64_t>(d.positions[i].sp2); });
    chapters_.Build(d.chapters.size(),
                    [&](size_t i) { return static_cast<uint64_t>(int64_t{d.chapters[i]} + 1); });
  }
  IndexPosition Position(size_t o) const {
    if (!packed_) return raw_.positions[o];
    return {p_.Get(o, static_cast<int64_t>(o)), static_cast<int64_t>(sp1_.Get(o)),
            static_cast<int64_t>(sp2_.Get(o))};
  }
  int32_t Chapter(size_t o) const {
    if (!packed_) return raw_.chapters[o];
    return static_cast<int32_t>(static_cast<int64_t>(chapters_.Get(o)) - 1);
  }
  // Whether the book has white space before the occurrence; nothing for an index without it.
  std::optional<bool> SpaceBefore(size_t o) const {
    return o < spaceBefore_.size() ? std::optional<bool>(spaceBefore_[o]) : std::nullopt;
  }
  size_t Bytes() const {
    size_t bytes = p_.Bytes() + sp1_.Bytes() + sp2_.Bytes() + chapters_.Bytes() +
                   spaceBefore_.capacity() / 8 + raw_.positions.capacity() * sizeof(IndexPosition) +
                   raw_.chapters.capacity() * 4;
    for (const auto* texts : {&pageNames, &chapterTitles})
      for (const auto& t : *texts)
        bytes += sizeof(std::string) + (t.size() > 15 ? t.size() + 1 : 0);
    return bytes;
  }

  std::vector<std::string> pageNames;
  std::vector<std::string> chapterTitles;

 private:
  bool packed_ = false;
  IndexDetails raw_;  // positions and chapters when not packed
  SlopeColumn p_;     // along the occurrence numbers
  PackedColumn sp1_, sp2_, chapters_;
  std::vector<bool> spaceBefore_;
};

struct DecodedIndex;
void IndexResized(DecodedIndex& index, ptrdiff_t delta);


// One block as the cache keeps it: the words first; each occurrence's word once a search finds one
// of its words in the block; sections 3 to 6 as stored until a search first needs them. The
// per-word lists of section 2 are not kept: a search collects the few lists it needs from the
// occurrences' words. A book without the words asked for is never inflated.
class DecodedBlock {
 public:
  static std::unique_ptr<DecodedBlock> Load(IndexBlockData& data, const std::string& scramble,
                                            DecodedIndex& owner) {
    auto words = TmIndexer::DecodeIndexWordTexts(data, scramble);
    if (!words) return nullptr;  // a damaged file is rejected whole
    auto block = std::make_unique<DecodedBlock>();
    block->owner_ = &owner;
    block->header_ = data.header;
    const size_t w = words->words.size();
    block->wordStart_.resize(w + 1);
    for (size_t i = 0; i < w; ++i)
      block->wordStart_[i] = static_cast<uint32_t>(words->words[i].data() - words->texts.data());
    block->wordStart_[w] = static_cast<uint32_t>(words->texts.size());
    block->texts_ = std::move(words->texts);
    // The block's bytes are taken as they are; section 1 stays in front until they go.
    block->listsAt_ = data.SectionOffset(2);
    block->listsLength_ = data.SectionLength(2);
    block->stored_ = std::move(data.stored);
    return block;
  }

  size_t Bytes() const {
    return texts_.capacity() + wordStart_.capacity() * 4 + narrow_.capacity() * 2 +
           wide_.capacity() * 4 + stored_.capacity() + detailsBytes_;
  }
  uint32_t OccurrenceCount() const { return static_cast<uint32_t>(header_.occurrenceCount); }
  size_t WordCount() const { return wordStart_.size() - 1; }
  std::string_view Word(size_t i) const {
    return {texts_.data() + wordStart_[i], wordStart_[i + 1] - wordStart_[i] - 1};
  }
  // Only once Inverted() has said true.
  std::string_view OccurrenceText(size_t o) const { return Word(OccurrenceWord(o)); }
  uint32_t OccurrenceWord(size_t o) const { return wide_.empty() ? narrow_[o] : wide_[o]; }
  int32_t Find(std::string_view text) const {
    size_t lo = 0, hi = WordCount();
    while (lo < hi) {
      size_t mid = lo + (hi - lo) / 2;
      if (Word(mid) < text)
        lo = mid + 1;
      else
        hi = mid;
    }
    return lo < WordCount() && Word(lo) == text ? static_cast<int32_t>(lo) : -1;
  }
  // Each occurrence's word, from section 2 the first time; false when the section is damaged.
  bool Inverted() {
    std::call_once(listsOnce_, [&] {
      if (!TmIndexer::DecodeOccurrenceWords(header_, stored_.data() + listsAt_, listsLength_,
                                            narrow_, wide_))
        return;
      inverted_ = true;
      IndexResized(*owner_, static_cast<ptrdiff_t>(narrow_.capacity() * 2 + wide_.capacity() * 4));
    });
    return inverted_;
  }
  // The ascending occurrences of each word asked for, in one pass over the occurrences; false when
  // section 2 is damaged.
  bool Collect(const std::vector<int32_t>& words, std::vector<std::vector<int32_t>>& lists) {
    lists.assign(words.size(), {});
    if (words.empty()) return true;
    if (!Inverted()) return false;
    std::vector<uint16_t> slot(WordCount(), 0);   // 1 + the first list of the word, 0 = not asked
    std::vector<std::pair<size_t, size_t>> same;  // a word asked for again: (list, its first list)
    for (size_t i = 0; i < words.size() && i < 65535; ++i) {
      auto& s = slot[static_cast<size_t>(words[i])];
      if (s == 0)
        s = static_cast<uint16_t>(i + 1);
      else
        same.emplace_back(i, s - 1);
    }
    auto pass = [&](const auto& occurrenceWords) {
      for (size_t o = 0; o < occurrenceWords.size(); ++o)
        if (uint16_t s = slot[occurrenceWords[o]]) lists[s - 1u].push_back(static_cast<int32_t>(o));
    };
    if (wide_.empty())
      pass(narrow_);
    else
      pass(wide_);
    for (const auto& [list, from] : same) lists[list] = lists[from];
    return true;
  }
  // Sections 3 to 6, decoded the first time (packed when the cache keeps them); null when damaged.
  const BlockDetails* Details();

 private:
  DecodedIndex* owner_ = nullptr;
  TmIndexer::IndexFileHeader header_;
  std::vector<char> texts_;          // section 1, unscrambled
  std::vector<uint32_t> wordStart_;  // W + 1: where each word starts in texts_, then the end
  std::vector<uint16_t> narrow_;     // per occurrence, its word (fewer than 65,536 words)
  std::vector<uint32_t> wide_;       // the same for more words
  std::vector<uint8_t> stored_;      // the block's sections as stored, until decoded
  size_t listsAt_ = 0;               // where section 2 starts in stored_
  size_t listsLength_ = 0;
  std::once_flag listsOnce_;
  bool inverted_ = false;
  std::once_flag detailsOnce_;
  std::unique_ptr<BlockDetails> details_;
  size_t detailsBytes_ = 0;
};

struct DecodedIndex {
  std::vector<std::unique_ptr<DecodedBlock>> blocks;
  size_t bytes = 0;               // guarded by the cache's lock
  bool cached = false;            // the same
  std::atomic<bool> kept{false};  // taken into the cache when loaded
};

struct CacheKey {
  std::string path;
  uintmax_t size = 0;
  int64_t mtime = 0;
  bool operator==(const CacheKey&) const = default;
};

// The file's size and modification time now; none when it cannot be read.
std::optional<CacheKey> KeyOf(const std::string& path);

// The decoded index of the file as it is now (see IndexCache); key tells which state of the file it
// is, held whether the cache held it already.
std::shared_ptr<DecodedIndex> CachedIndex(const std::string& path, const std::string& scramble,
                                          const IndexSearcher* searcher, CacheKey* key,
                                          bool* held = nullptr);
// The index of the file only while it is still in the state the key names.
std::shared_ptr<DecodedIndex> CachedIndexUnchanged(const CacheKey& key,
                                                   const std::string& scramble);
std::string CurrentScrambleText();

// --- matching ---

// False when the block's lists are damaged.
bool MatchTerms(DecodedBlock& block, const std::vector<std::string>& terms, bool phrase,
                std::vector<TermMatch*>& termList, TermTable& table);
bool AnyOccurrence(const TermTable& table);
using OccurrenceMap = std::map<uint32_t, const TermMatch*>;
void MapOccurrences(const TermTable& table, OccurrenceMap& map, bool skipStopWords);
int32_t LookupOccurrence(const OccurrenceMap& map, bool phrase, uint32_t word,
                         const std::vector<SearchHit>& hits, double& weight);

// --- excerpts ---

// The excerpt's bounds and highlighted words of a hit; the text is made when the page asks for it.
// False when no word is highlighted: such an entry has nowhere to lead.
// What a hit is as the excerpt steps see it, drawn from its set's columns.
struct HitView {
  uint32_t excerptFirst = 0, excerptLast = 0;
  uint16_t block = 0;
  int32_t uid = 0;
  int32_t firstHighlighted = -1;
  IndexPosition hitPosition;
  std::vector<HitWord> words;  // ascending
};

// The excerpt's bounds and highlighted words of a hit; false when none is highlighted.
bool FindHighlights(const DecodedBlock& block, const BlockDetails& details,
                    const OccurrenceMap& map, bool phrase, uint32_t phraseLength,
                    const std::vector<SearchHit>& hits, const SearchHit& hit,
                    const IndexSearcher& searcher, HitView& h);
// The texts of the words that sets keep for their first excerpts, each once: the sets one thread
// searches share them, as books share most of their words. Words are added while that thread
// searches; the sets are read only after it.
class ExcerptWordPool {
 public:
  uint32_t Number(std::string_view word) {
    if (slots_.size() < 2 * (ends_.size() + 1)) Grow();
    const size_t mask = slots_.size() - 1;
    for (size_t i = std::hash<std::string_view>{}(word)&mask;; i = (i + 1) & mask) {
      if (const uint32_t s = slots_[i]; s != 0) {
        if (Text(s - 1) == word) return s - 1;
        continue;
      }
      texts_ += word;
      ends_.push_back(static_cast<uint32_t>(texts_.size()));
      slots_[i] = static_cast<uint32_t>(ends_.size());
      return slots_[i] - 1;
    }
  }
  std::string_view Text(uint32_t k) const {
    const size_t from = k ? ends_[k - 1] : 0;
    return std::string_view(texts_).substr(from, ends_[k] - from);
  }
  // No more words: the look-up table goes.
  void Seal() {
    std::vector<uint32_t>().swap(slots_);
    texts_.shrink_to_fit();
    ends_.shrink_to_fit();
  }

 private:
  void Grow() {
    std::vector<uint32_t> slots(std::max<size_t>(1024, slots_.size() * 2), 0);
    const size_t mask = slots.size() - 1;
    for (uint32_t k = 0; k < ends_.size(); ++k) {
      size_t i = std::hash<std::string_view>{}(Text(k)) & mask;
      while (slots[i] != 0) i = (i + 1) & mask;
      slots[i] = k + 1;
    }
    slots_ = std::move(slots);
  }

  std::string texts_;
  std::vector<uint32_t> ends_;  // where each word ends in texts_
  std::vector<uint32_t>
      slots_;  // open addressing by the text's hash: 1 + a word's number, 0 = free
};

// The excerpts of the set's first page in page order, kept with the set's source; their words'
// texts go into the pool. None when the cache held the index before the search (held).
void KeepFirstExcerpts(DecodedIndex& index, const SearchResultSet& set, ExcerptSource& source,
                       const std::shared_ptr<ExcerptWordPool>& pool, bool held);
// SearchProduct with the pool of the searching thread.
bool SearchProductInto(const IndexSearcher& searcher, const std::vector<std::string>& terms,
                       bool phrase, SearchResultSet& set,
                       const std::shared_ptr<ExcerptWordPool>& pool);

}  // namespace detail
}  // namespace SearchIndex
