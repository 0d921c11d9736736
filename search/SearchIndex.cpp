#include "search/SearchIndex.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <filesystem>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "port/Text.h"
#include "search/StemWord.h"
#include "search/SearchResultOrder.h"
#include "search/StopWords.h"

namespace SearchIndex {

// The file state as searched (path, size, modification time) and the decoded index while it lives.
struct ExcerptSource {
  std::string path;
  uintmax_t size = 0;
  int64_t mtime = 0;
  std::string scramble;
  std::weak_ptr<void> index;
  std::shared_ptr<const void> windows;  // the set's first page of excerpts (ExcerptWindows), if kept
};

using TmIndexer::IndexBlockData;
using TmIndexer::IndexDetails;

template <class Value>
void PackedColumn::Build(size_t n, Value value) {
  const size_t chunks = (n + kChunk - 1) / kChunk;
  base_.assign(chunks, 0);
  width_.assign(chunks, 0);
  at_.assign(chunks, 0);
  std::vector<uint64_t> bits;
  for (size_t c = 0; c < chunks; ++c) {
    const size_t from = c * kChunk, count = std::min(kChunk, n - from);
    uint64_t lo = UINT64_MAX, hi = 0;
    for (size_t k = 0; k < count; ++k) {
      uint64_t v = value(from + k);
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    const unsigned width = static_cast<unsigned>(std::bit_width(hi - lo));
    base_[c] = lo;
    width_[c] = static_cast<uint8_t>(width);
    at_[c] = static_cast<uint32_t>(bits.size());
    bits.resize(bits.size() + (count * width + 63) / 64, 0);
    if (width == 0) continue;
    for (size_t k = 0; k < count; ++k) {
      const uint64_t v = value(from + k) - lo;
      const size_t bit = k * width, word = at_[c] + bit / 64;
      const unsigned shift = bit % 64;
      bits[word] |= v << shift;
      if (shift + width > 64) bits[word + 1] |= v >> (64 - shift);
    }
  }
  bits_ = std::move(bits);
  bits_.shrink_to_fit();
}

uint64_t PackedColumn::Get(size_t i) const {
  const size_t c = i / kChunk;
  const unsigned width = width_[c];
  if (width == 0) return base_[c];
  const size_t bit = (i % kChunk) * width, word = at_[c] + bit / 64;
  const unsigned shift = bit % 64;
  uint64_t v = bits_[word] >> shift;
  if (shift + width > 64) v |= bits_[word + 1] << (64 - shift);
  if (width < 64) v &= (uint64_t{1} << width) - 1;
  return base_[c] + v;
}

uint32_t SearchHitColumns::Add(uint32_t excerptFirst, uint32_t excerptLast, uint16_t block, int32_t uid,
                               const HitWord* words, size_t count) {
  if (packed_) Unpack();
  rawFirst_.push_back(excerptFirst);
  rawSpan_.push_back(excerptLast >= excerptFirst ? excerptLast - excerptFirst : 0);
  const uint32_t hit = static_cast<uint32_t>(hits_);
  if (runs_.empty() || runs_.back().block != block ||
      int64_t{runs_.back().uid} + (hit - runs_.back().first) != int64_t{uid})
    runs_.push_back({hit, block, uid});
  for (size_t i = 0; i < count; ++i) {
    const HitWord& w = words[i];
    rawWord_.push_back(w.word);
    rawTerm_.push_back(static_cast<uint32_t>(w.term));
    size_t weight = 0;
    while (weight < weights_.size() && std::bit_cast<uint64_t>(weights_[weight]) != std::bit_cast<uint64_t>(w.weight))
      ++weight;
    if (weight == weights_.size()) weights_.push_back(w.weight);
    rawWeight_.push_back(weight);
    rawP_.push_back(std::bit_cast<uint64_t>(w.position.p));
    rawSp1_.push_back(static_cast<uint64_t>(w.position.sp1));
    rawSp2_.push_back(static_cast<uint64_t>(w.position.sp2));
  }
  words_ += count;
  rawWordsAt_.push_back(words_);
  return static_cast<uint32_t>(hits_++);
}

void SearchHitColumns::Pack() {
  if (packed_) return;
  auto pack = [](PackedColumn& column, std::vector<uint64_t>& raw) {
    column.Build(raw.size(), [&](size_t i) { return raw[i]; });
    std::vector<uint64_t>().swap(raw);
  };
  pack(first_, rawFirst_);
  pack(span_, rawSpan_);
  pack(wordsAt_, rawWordsAt_);
  pack(word_, rawWord_);
  pack(term_, rawTerm_);
  pack(weight_, rawWeight_);
  pack(p_, rawP_);
  pack(sp1_, rawSp1_);
  pack(sp2_, rawSp2_);
  runs_.shrink_to_fit();
  packed_ = true;
}

void SearchHitColumns::Unpack() {
  auto unpack = [](const PackedColumn& column, size_t n, std::vector<uint64_t>& raw) {
    raw.resize(n);
    for (size_t i = 0; i < n; ++i) raw[i] = column.Get(i);
  };
  unpack(first_, hits_, rawFirst_);
  unpack(span_, hits_, rawSpan_);
  unpack(wordsAt_, hits_ + 1, rawWordsAt_);
  unpack(word_, words_, rawWord_);
  unpack(term_, words_, rawTerm_);
  unpack(weight_, words_, rawWeight_);
  unpack(p_, words_, rawP_);
  unpack(sp1_, words_, rawSp1_);
  unpack(sp2_, words_, rawSp2_);
  for (auto* column : {&first_, &span_, &wordsAt_, &word_, &term_, &weight_, &p_, &sp1_, &sp2_})
    *column = PackedColumn();
  packed_ = false;
}

void SearchHitColumns::Clear() { *this = SearchHitColumns(); }

size_t SearchHitColumns::Bytes() const {
  size_t bytes = weights_.capacity() * 8 + runs_.capacity() * sizeof(Run);
  for (const auto* raw : {&rawFirst_, &rawSpan_, &rawWordsAt_, &rawWord_, &rawTerm_, &rawWeight_, &rawP_, &rawSp1_,
                          &rawSp2_})
    bytes += raw->capacity() * 8;
  for (const auto* column : {&first_, &span_, &wordsAt_, &word_, &term_, &weight_, &p_, &sp1_, &sp2_})
    bytes += column->Bytes();
  return bytes;
}

const SearchHitColumns::Run& SearchHitColumns::RunOf(uint32_t hit) const {
  auto it = std::upper_bound(runs_.begin(), runs_.end(), hit, [](uint32_t h, const Run& r) { return h < r.first; });
  return *std::prev(it);  // a hit lies in a run from its Add on
}

void SearchResultSet::SetScores(const std::vector<double>& byHit) {
  std::vector<double> values;
  std::unordered_map<uint64_t, uint32_t> numberOf;  // by the score's bits, so NaN and -0 stay apart
  std::vector<uint32_t> numbers(hits.Size(), 0);
  for (size_t i = 0; i < numbers.size(); ++i) {
    const double score = i < byHit.size() ? byHit[i] : 0.0;
    auto [it, added] = numberOf.emplace(std::bit_cast<uint64_t>(score), static_cast<uint32_t>(values.size()));
    if (added) values.push_back(score);
    numbers[i] = it->second;
  }
  scoreNumbers_.Build(numbers.size(), [&](size_t i) { return numbers[i]; });
  scoreValues_ = std::move(values);
  scoreCount_ = numbers.size();
}

std::vector<double> SearchResultSet::Scores() const {
  std::vector<double> scores(hits.Size());
  for (uint32_t i = 0; i < scores.size(); ++i) scores[i] = Score({i});
  return scores;
}

IndexPosition SearchHitColumns::Position(size_t k) const {
  return {std::bit_cast<double>(At(p_, rawP_, k)), static_cast<int64_t>(At(sp1_, rawSp1_, k)),
          static_cast<int64_t>(At(sp2_, rawSp2_, k))};
}

namespace {

constexpr uint32_t kMergeDistance = 15;
constexpr uint32_t kExcerptHalf = 15;
constexpr size_t kLongestExcerptWord = 75;

// --- text helpers ---

std::u16string ToUtf16(std::string_view utf8) { return TMRVP_Utf8ToWide(utf8); }

bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
char ToUpper(char c) { return IsLower(c) ? static_cast<char>(c - 32) : c; }
char ToLower(char c) { return IsUpper(c) ? static_cast<char>(c + 32) : c; }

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
    p_.Build(n, [&](size_t i) { return std::bit_cast<uint64_t>(d.positions[i].p); });
    sp1_.Build(n, [&](size_t i) { return static_cast<uint64_t>(d.positions[i].sp1); });
    sp2_.Build(n, [&](size_t i) { return static_cast<uint64_t>(d.positions[i].sp2); });
    chapters_.Build(d.chapters.size(), [&](size_t i) { return static_cast<uint64_t>(int64_t{d.chapters[i]} + 1); });
  }
  IndexPosition Position(size_t o) const {
    if (!packed_) return raw_.positions[o];
    return {std::bit_cast<double>(p_.Get(o)), static_cast<int64_t>(sp1_.Get(o)), static_cast<int64_t>(sp2_.Get(o))};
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
    size_t bytes = p_.Bytes() + sp1_.Bytes() + sp2_.Bytes() + chapters_.Bytes() + spaceBefore_.capacity() / 8 +
                   raw_.positions.capacity() * sizeof(IndexPosition) + raw_.chapters.capacity() * 4;
    for (const auto* texts : {&pageNames, &chapterTitles})
      for (const auto& t : *texts) bytes += sizeof(std::string) + (t.size() > 15 ? t.size() + 1 : 0);
    return bytes;
  }

  std::vector<std::string> pageNames;
  std::vector<std::string> chapterTitles;

 private:
  bool packed_ = false;
  IndexDetails raw_;  // positions and chapters when not packed
  PackedColumn p_, sp1_, sp2_, chapters_;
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
    return texts_.capacity() + wordStart_.capacity() * 4 + narrow_.capacity() * 2 + wide_.capacity() * 4 +
           stored_.capacity() + detailsBytes_;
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
      if (!TmIndexer::DecodeOccurrenceWords(header_, stored_.data() + listsAt_, listsLength_, narrow_, wide_)) return;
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
    std::vector<uint16_t> slot(WordCount(), 0);  // 1 + the first list of the word, 0 = not asked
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
  size_t bytes = 0;                 // guarded by the cache's lock
  bool cached = false;              // the same
  std::atomic<bool> kept{false};    // taken into the cache when loaded
};

const BlockDetails* DecodedBlock::Details() {
  std::call_once(detailsOnce_, [&] {
    Inverted();  // before section 2 goes
    const size_t at = listsAt_ + listsLength_;
    auto d = TmIndexer::DecodeIndexDetails(header_, stored_.data() + at, stored_.size() - at);
    const ptrdiff_t before = static_cast<ptrdiff_t>(stored_.capacity());
    // Section 2 goes too: occurrences are collected before any details are asked for.
    std::vector<uint8_t>().swap(stored_);
    listsAt_ = listsLength_ = 0;
    if (d) {
      details_ = std::make_unique<BlockDetails>(std::move(*d), owner_->kept.load(std::memory_order_relaxed));
      detailsBytes_ = details_->Bytes();
    }
    IndexResized(*owner_, static_cast<ptrdiff_t>(detailsBytes_) - before);
  });
  return details_.get();
}

struct CacheKey {
  std::string path;
  uintmax_t size = 0;
  int64_t mtime = 0;
  bool operator==(const CacheKey&) const = default;
};


std::optional<CacheKey> KeyOf(const std::string& path) {
  std::error_code ec;
  CacheKey key{path, std::filesystem::file_size(path, ec), 0};
  if (ec) return std::nullopt;
  auto mtime = std::filesystem::last_write_time(path, ec);
  if (ec) return std::nullopt;
  key.mtime = mtime.time_since_epoch().count();
  return key;
}

class IndexCache {
 public:
  // The decoded index of the file as it is now; key tells which state of the file it is. A file
  // is kept from its second use on: one pass over more books than fit keeps nothing it will not
  // need again, and a query's memory follows the books it holds, not the library.
  std::shared_ptr<DecodedIndex> Get(const std::string& path, const std::string& scramble,
                                    const IndexSearcher* searcher, CacheKey* keyOut = nullptr) {
    auto key = KeyOf(path);
    if (!key) return nullptr;
    if (keyOut) *keyOut = *key;
    std::string name = path;
    (name += '\0') += scramble;
    {
      std::lock_guard<std::mutex> hold(lock_);
      ++uses_;
      if (auto found = Find(name, *key)) return found;
    }
    auto index = Load(path, scramble, searcher);
    if (!index) return nullptr;
    std::lock_guard<std::mutex> hold(lock_);
    if (auto found = Find(name, *key)) return found;  // loaded meanwhile on another thread
    const size_t seen = std::hash<std::string>{}(name) ^ (std::hash<uintmax_t>{}(key->size) * 31) ^
                        (std::hash<int64_t>{}(key->mtime) * 1000003);
    if (!seenOnce_.count(seen)) {
      seenOnce_.insert(seen);
      seenOrder_.push_back(seen);
      if (seenOrder_.size() > kSeenOnceLimit) {
        seenOnce_.erase(seenOrder_.front());
        seenOrder_.pop_front();
      }
      return index;
    }
    // Room is made only from indexes left unused for longer than a pass over every book lately
    // searched: a library larger than the cache keeps the books it holds instead of trading
    // each for the next one read, and books no longer searched still give their place up.
    const uint64_t idle = 2 * (uint64_t{entries_.size()} + seenOnce_.size());
    while (index->bytes <= limit_ && used_ + index->bytes > limit_ && !entries_.empty() &&
           uses_ - entries_.back().lastUse > idle)
      Evict();
    if (used_ + index->bytes <= limit_) {
      // A newcomer waits at the cold end until it is used again.
      entries_.push_back({*key, std::move(name), index, uses_});
      byName_[entries_.back().name] = std::prev(entries_.end());
      used_ += index->bytes;
      index->cached = true;
      index->kept = true;
    }
    return index;
  }
  // The index of the file only while it is still in the state the key names.
  std::shared_ptr<DecodedIndex> GetUnchanged(const CacheKey& key, const std::string& scramble) {
    CacheKey now;
    auto index = Get(key.path, scramble, nullptr, &now);
    return index && now == key ? index : nullptr;
  }
  void Resized(DecodedIndex& index, ptrdiff_t delta) {
    std::lock_guard<std::mutex> hold(lock_);
    index.bytes = static_cast<size_t>(static_cast<ptrdiff_t>(index.bytes) + delta);
    if (!index.cached) return;
    used_ = static_cast<size_t>(static_cast<ptrdiff_t>(used_) + delta);
    Trim();
  }
  void SetLimit(size_t bytes) {
    std::lock_guard<std::mutex> hold(lock_);
    limit_ = bytes;
    Trim();
  }
  void Clear() {
    std::lock_guard<std::mutex> hold(lock_);
    while (!entries_.empty()) Evict();
    used_ = 0;
    seenOnce_.clear();
    seenOrder_.clear();
  }
  IndexCacheUsage Usage() {
    std::lock_guard<std::mutex> hold(lock_);
    return {used_, entries_.size(), limit_};
  }

 private:
  struct Entry {
    CacheKey key;
    std::string name;  // path and scramble text
    std::shared_ptr<DecodedIndex> index;
    uint64_t lastUse = 0;  // the look-up that used it last
  };
  static constexpr size_t kSeenOnceLimit = 65536;

  // Under the lock. A file no longer in the state cached gives its place up.
  std::shared_ptr<DecodedIndex> Find(const std::string& name, const CacheKey& key) {
    auto it = byName_.find(name);
    if (it == byName_.end()) return nullptr;
    auto entry = it->second;
    if (!(entry->key == key)) {
      Remove(entry);
      return nullptr;
    }
    entries_.splice(entries_.begin(), entries_, entry);
    entry->lastUse = uses_;
    return entry->index;
  }

  static std::shared_ptr<DecodedIndex> Load(const std::string& path, const std::string& scramble,
                                            const IndexSearcher* searcher) {
    auto blocks = TmIndexer::ReadIndexBlocks(path);
    if (!blocks || (searcher && searcher->Aborted())) return nullptr;
    auto index = std::make_shared<DecodedIndex>();
    for (auto& data : *blocks) {
      if (!TmIndexer::BlockHasWords(data.header)) continue;
      auto block = DecodedBlock::Load(data, scramble, *index);
      if (!block) return nullptr;
      index->bytes += block->Bytes();
      index->blocks.push_back(std::move(block));
    }
    return index;
  }

  void Remove(std::list<Entry>::iterator entry) {
    used_ -= entry->index->bytes;
    entry->index->cached = false;
    byName_.erase(entry->name);
    entries_.erase(entry);
  }
  void Evict() { Remove(std::prev(entries_.end())); }
  void Trim() {
    while (used_ > limit_ && !entries_.empty()) Evict();
  }

  std::mutex lock_;
  std::list<Entry> entries_;  // most recently used first, newcomers last
  std::unordered_map<std::string, std::list<Entry>::iterator> byName_;
  std::unordered_set<size_t> seenOnce_;  // files used once and not kept, by a digest of their state
  std::deque<size_t> seenOrder_;
  size_t used_ = 0;
  size_t limit_ = size_t{512} << 20;
  uint64_t uses_ = 0;  // look-ups so far
};

IndexCache& Cache() {
  static IndexCache cache;
  return cache;
}

void IndexResized(DecodedIndex& index, ptrdiff_t delta) { Cache().Resized(index, delta); }

std::mutex& ScrambleLock() {
  static std::mutex lock;
  return lock;
}
std::string& ScrambleTextStorage() {
  static std::string text = TmIndexer::kDefaultIndexScrambleText;
  return text;
}
std::string CurrentScrambleText() {
  std::lock_guard<std::mutex> hold(ScrambleLock());
  return ScrambleTextStorage();
}

// --- matching ---

std::unique_ptr<TermMatch> MakeVariant(TermMatch& parent, int32_t found, const std::string& text, int stem,
                                       bool stopWord) {
  auto v = std::make_unique<TermMatch>();
  v->text = text;
  v->stem = stem;
  v->parent = &parent;
  v->stopWord = stopWord;
  v->termNumber = parent.termNumber;
  v->wordId = found;
  return v;
}

// Gives every record and variant that is in the book its occurrences; false when the block's
// lists are damaged.
bool CollectOccurrences(DecodedBlock& block, const std::vector<TermMatch*>& forms) {
  std::vector<int32_t> words;
  std::vector<TermMatch*> found;
  for (TermMatch* t : forms)
    if (t->wordId >= 0) {
      words.push_back(t->wordId);
      found.push_back(t);
    }
  std::vector<std::vector<int32_t>> lists;
  if (!block.Collect(words, lists)) return false;
  for (size_t i = 0; i < found.size(); ++i) {
    found[i]->list = std::move(lists[i]);
    found[i]->occurrences = found[i]->list.data();
    found[i]->occurrenceCount = static_cast<int32_t>(found[i]->list.size());
  }
  return true;
}

// False when the block's lists are damaged.
bool MatchTerms(DecodedBlock& block, const std::vector<std::string>& terms, bool phrase,
                std::vector<TermMatch*>& termList, TermTable& table) {
  if (phrase) {
    if (terms.empty()) return true;
    auto record = std::make_unique<TermMatch>();
    record->phrase = true;
    record->text = terms[0];
    std::vector<std::string> forms;
    CaseVariants(terms[0], forms);
    forms.push_back(terms[0]);
    std::vector<std::unique_ptr<TermMatch>> found;
    std::vector<TermMatch*> all;
    for (const auto& form : forms) {
      found.push_back(std::make_unique<TermMatch>());
      found.back()->wordId = block.Find(form);
      all.push_back(found.back().get());
    }
    if (!CollectOccurrences(block, all)) return false;
    const size_t n = terms.size(), total = block.OccurrenceCount();
    for (const auto& form : found) {
      for (int32_t k = 0; k < form->occurrenceCount; ++k) {
        size_t o = static_cast<size_t>(form->occurrences[k]);
        bool match = true;
        for (size_t i = 1; i < n && match; ++i)
          match = o + i < total && TMRVU_ComparePathsNoCase(std::string(block.OccurrenceText(o + i)), terms[i]) == 0;
        if (match) record->phraseStarts.push_back(static_cast<int32_t>(o));
      }
    }
    // A one-letter capital's Capitalised form is the term itself: count each start once.
    std::sort(record->phraseStarts.begin(), record->phraseStarts.end());
    record->phraseStarts.erase(std::unique(record->phraseStarts.begin(), record->phraseStarts.end()),
                               record->phraseStarts.end());
    termList.push_back(record.get());
    table.emplace(terms[0], std::move(record));
    return true;
  }
  std::vector<TermMatch*> all;
  for (const auto& term : terms) {
    if (term.empty() || table.count(term)) continue;
    auto record = std::make_unique<TermMatch>();
    record->text = term;
    record->stopWord = IsStopWord(term);
    record->termNumber = static_cast<int32_t>(termList.size());
    record->wordId = block.Find(term);
    std::vector<std::string> forms;
    if (CaseVariants(term, forms))
      for (const auto& form : forms) {
        int32_t found = block.Find(form);
        if (found >= 0) record->variants.push_back(MakeVariant(*record, found, form, 0, record->stopWord));
      }
    std::string stem;
    if (StemWord(term, stem)) {
      bool stemStop = IsStopWord(stem);
      int32_t found = block.Find(stem);
      if (found >= 0) record->variants.push_back(MakeVariant(*record, found, stem, 1, stemStop));
      forms.clear();
      if (CaseVariants(stem, forms))
        for (const auto& form : forms) {
          int32_t f = block.Find(form);
          if (f >= 0) record->variants.push_back(MakeVariant(*record, f, form, 1, stemStop));
        }
    }
    all.push_back(record.get());
    for (const auto& v : record->variants) all.push_back(v.get());
    termList.push_back(record.get());
    table.emplace(term, std::move(record));
  }
  return CollectOccurrences(block, all);
}

bool AnyOccurrence(const TermTable& table) {
  for (const auto& [text, record] : table) {
    if (record->occurrenceCount || !record->phraseStarts.empty()) return true;
    for (const auto& v : record->variants)
      if (v->occurrenceCount) return true;
  }
  return false;
}

using OccurrenceMap = std::map<uint32_t, const TermMatch*>;

void MapOccurrences(const TermTable& table, OccurrenceMap& map, bool skipStopWords) {
  auto add = [&](const TermMatch& t) {
    if (skipStopWords && t.stopWord) return;
    for (int32_t k = 0; k < t.occurrenceCount; ++k) map[static_cast<uint32_t>(t.occurrences[k])] = &t;
  };
  for (const auto& [text, record] : table) {
    if (record->phrase) {
      for (int32_t o : record->phraseStarts) map[static_cast<uint32_t>(o)] = record.get();
      continue;
    }
    add(*record);
    for (const auto& v : record->variants) add(*v);
  }
}

int32_t LookupOccurrence(const OccurrenceMap& map, bool phrase, uint32_t word,
                         const std::vector<SearchHit>& hits, double& weight) {
  if (phrase) {
    // Phrase hits all have the same length, so their ends ascend like their starts.
    auto it = std::partition_point(hits.begin(), hits.end(), [&](const SearchHit& h) { return h.last < word; });
    if (it == hits.end() || it->first > word) return -1;
    weight = 1.0;
    return static_cast<int32_t>(word - it->first);
  }
  auto it = map.find(word);
  if (it == map.end()) return -1;
  weight = it->second->stem ? 0.9 : 1.0;
  return it->second->termNumber;
}

// --- excerpts ---

// A word of more UTF-16 units than this is left out of an excerpt; UTF-8 never has fewer bytes.
bool FitsExcerpt(std::string_view utf8) {
  return utf8.size() <= kLongestExcerptWord || ToUtf16(utf8).size() <= kLongestExcerptWord;
}

// Character tests only: this runs for every word of every excerpt handed out.
bool NeedsBlank(const std::u16string& excerpt, const std::u16string& word) {
  if (word.empty()) return false;
  const char16_t first = word[0], last = excerpt.empty() ? u'\0' : excerpt.back();
  const bool single = word.size() == 1;
  static constexpr std::u16string_view kNoBlankFirst = u".,'!?:; \n\t\r";
  if (kNoBlankFirst.find(first) != std::u16string_view::npos) return false;
  if (single && first == u'\u2019') return false;
  if (last == u'\'' || last == u'\u2019') {
    static constexpr std::u16string_view kContractions[] = {u"s", u"t", u"nt", u"m", u"ll", u"d", u"ve", u"re"};
    const std::u16string_view w(word);
    for (auto c : kContractions)
      if (w == c) return false;
    return true;
  }
  if (single && first == u's') return false;
  if (last == u'(' || last == u'[') return false;
  if (single && (first == u')' || first == u']' || first == u'\u201D')) return false;
  if (last == u'\u201D' || last == u'-') return false;
  if (single && first == u'-') return false;
  if (last == u'\u2014') return false;
  if (single && (first == u'\u2014' || first == u'\\')) return false;
  if (last == u'\\') return false;
  if ((single && first == u'/') || last == u'/') return false;
  return true;
}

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

HitView ViewOf(const SearchResultSet& set, const SearchResultHit& entry) {
  const SearchHitColumns& c = set.hits;
  HitView h;
  if (entry.hit >= c.Size()) return h;
  const uint32_t i = entry.hit;
  h.excerptFirst = c.ExcerptFirst(i);
  h.excerptLast = c.ExcerptLast(i);
  h.block = c.Block(i);
  h.uid = c.Uid(i);
  for (size_t k = c.WordsAt(i), end = k + c.WordCount(i); k < end; ++k) h.words.push_back(c.WordOf(k));
  if (!h.words.empty()) {
    h.firstHighlighted = static_cast<int32_t>(h.words.front().word);
    h.hitPosition = h.words.front().position;
  }
  return h;
}

bool FindHighlights(const DecodedBlock& block, const BlockDetails& details, const OccurrenceMap& map, bool phrase,
                    uint32_t phraseLength, const std::vector<SearchHit>& hits, const SearchHit& hit,
                    const IndexSearcher& searcher, HitView& h) {
  std::vector<HitWord>& words = h.words;
  words.clear();
  const uint32_t n = block.OccurrenceCount();
  const uint32_t m = hit.first + (hit.last - hit.first) / 2;
  const uint32_t a = m < kExcerptHalf ? 0 : m - kExcerptHalf;
  uint32_t b = m + kExcerptHalf;
  if (b >= n) b = n - 1;
  h.excerptFirst = a;
  h.excerptLast = b;
  auto add = [&](uint32_t w, int32_t term, double weight) {
    words.push_back({w, term, weight, details.Position(w)});
  };
  if (phrase) {
    for (uint32_t w = a; w <= b; ++w) {
      if (searcher.Aborted()) return false;
      double weight = 0.0;
      int32_t k = LookupOccurrence(map, true, w, hits, weight);
      if (k < 0) continue;
      const uint32_t place = static_cast<uint32_t>(k);
      if (w - a >= place && b - w + 1 >= phraseLength - place && FitsExcerpt(block.OccurrenceText(w))) add(w, 0, weight);
    }
  } else {
    // The occurrence map knows every matched word of the excerpt, and the form it matched is its text.
    for (auto it = map.lower_bound(a); it != map.end() && it->first <= b; ++it)
      if (FitsExcerpt(it->second->text)) add(it->first, it->second->termNumber, it->second->stem ? 0.9 : 1.0);
  }
  if (words.empty()) return false;
  h.firstHighlighted = static_cast<int32_t>(words.front().word);
  h.hitPosition = words.front().position;
  return true;
}

// UTF-16 of a word into a buffer kept between words; plain ASCII needs no conversion.
void WordText(std::string_view utf8, std::u16string& out) {
  if (std::all_of(utf8.begin(), utf8.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    out.assign(utf8.begin(), utf8.end());
    return;
  }
  out = ToUtf16(utf8);
}

// The excerpt's text, spans and word positions, from the block's words and positions or from the
// words a set kept of them (see ExcerptWindows). False when the hit is not the block's.
template <class Block, class Details>
bool FillEntry(const Block& block, const Details& details, const SearchResultSet& set, const HitView& h,
               SearchResultEntry& e) {
  const uint32_t n = block.OccurrenceCount(), a = h.excerptFirst, b = h.excerptLast;
  if (b >= n || a > b) return false;  // not this block's hit
  const HitWord* next = h.words.data();
  const HitWord* end = next + h.words.size();
  std::vector<HighlightSpan> spans;
  e.excerpt.reserve(size_t{b - a + 1} * 8);
  e.wordPositions.reserve(b - a + 1);
  e.wordOffsets.reserve(b - a + 1);
  std::u16string text;
  IndexPosition own = details.Position(a);
  for (uint32_t w = a; w <= b; ++w) {
    // Each word's position leans towards the next one's, which is the next word's own.
    const IndexPosition following = w + 1 < n ? details.Position(w + 1) : IndexPosition{};
    const IndexPosition here = own;
    own = following;
    WordText(block.OccurrenceText(w), text);
    if (text.size() > kLongestExcerptWord) continue;
    // The book's own spacing where the index keeps it; the rules guess it for older indexes.
    const std::optional<bool> space = details.SpaceBefore(w);
    if (w != a && !e.excerpt.empty() && (space ? *space : NeedsBlank(e.excerpt, text))) e.excerpt.push_back(u' ');
    while (next != end && next->word < w) ++next;
    if (next != end && next->word == w) {
      auto start = static_cast<uint16_t>(e.excerpt.size());
      spans.push_back({start, static_cast<uint16_t>(start + text.size()), next->term});
    }
    IndexPosition position = here;
    if (w + 1 < n) PagePosition_Blend(following, position, 0.75);
    e.wordPositions.push_back(position);
    e.wordOffsets.push_back(static_cast<uint16_t>(e.excerpt.size()));
    e.excerpt += text;
  }
  if (set.phraseLength) {
    // Each phrase's words become one span.
    for (size_t i = 0; i < spans.size();) {
      size_t j = std::min(i + set.phraseLength - 1, spans.size() - 1);
      e.highlights.push_back({spans[i].start, spans[j].end, spans[i].term});
      i = j + 1;
    }
  } else {
    e.highlights = std::move(spans);
  }
  WordText(block.OccurrenceText(b), e.lastWord);
  e.excerptStart = details.Position(a);
  return true;
}

// The page and chapter names of a hit; empty when the book has none there.
void EntryNames(const BlockDetails& details, const HitView& h, std::string& pageName,
                std::string& chapterName) {
  auto pageIndex = static_cast<int64_t>(h.hitPosition.p);
  if (pageIndex >= 0 && static_cast<size_t>(pageIndex) < details.pageNames.size() &&
      !details.pageNames[static_cast<size_t>(pageIndex)].empty())
    pageName = details.pageNames[static_cast<size_t>(pageIndex)];
  int32_t chapter = h.firstHighlighted >= 0 ? details.Chapter(static_cast<size_t>(h.firstHighlighted)) : -1;
  if (chapter >= 0 && static_cast<size_t>(chapter) < details.chapterTitles.size())
    chapterName = details.chapterTitles[static_cast<size_t>(chapter)];
}

uint64_t HitId(const HitView& h) { return (uint64_t{h.block} << 32) | static_cast<uint32_t>(h.uid); }

// What a set keeps of its book for the excerpts the page asks for first (the first page in page
// order): each such hit's excerpt words and their positions, so they are made without the index,
// which may have left the cache long before. It stands in for both block and details in FillEntry.
class ExcerptWindows {
  struct Window {
    uint64_t id = 0;
    uint32_t first = 0, last = 0, occurrences = 0;
    uint32_t wordsAt = 0;  // its first word in words_
    uint32_t pageName = 0, chapterName = 0;  // in names_
  };

 public:
  static constexpr size_t kHits = 50;  // the page's first page of a book's results

  void Add(const DecodedBlock& block, const BlockDetails& details, const HitView& h) {
    Window w;
    w.id = HitId(h);
    w.first = h.excerptFirst;
    w.last = h.excerptLast;
    w.occurrences = block.OccurrenceCount();
    w.wordsAt = static_cast<uint32_t>(words_.size());
    // The word after the excerpt gives its last word's blended position.
    const uint32_t through = std::min(w.last + 1, w.occurrences - 1);
    for (uint32_t o = w.first; o <= through; ++o) {
      words_.push_back(WordNumber((uint64_t{h.block} << 32) | block.OccurrenceWord(o), block.OccurrenceText(o)));
      positions_.push_back(details.Position(o));
      const std::optional<bool> space = details.SpaceBefore(o);
      spaceBefore_.push_back(space ? int8_t(*space) : int8_t(-1));
    }
    std::string page, chapter;
    EntryNames(details, h, page, chapter);
    w.pageName = Name(page);
    w.chapterName = Name(chapter);
    windows_.push_back(std::move(w));
  }
  // Packs what was added; no more is added after.
  void Done() {
    std::sort(windows_.begin(), windows_.end(), [](const Window& a, const Window& b) { return a.id < b.id; });
    windows_.shrink_to_fit();
    const auto& p = positions_;
    p_.Build(p.size(), [&](size_t i) { return std::bit_cast<uint64_t>(p[i].p); });
    sp1_.Build(p.size(), [&](size_t i) { return static_cast<uint64_t>(p[i].sp1); });
    sp2_.Build(p.size(), [&](size_t i) { return static_cast<uint64_t>(p[i].sp2); });
    std::vector<IndexPosition>().swap(positions_);
    texts_.shrink_to_fit();
    end_.Build(textEnd_.size(), [&](size_t i) { return textEnd_[i]; });
    word_.Build(words_.size(), [&](size_t i) { return words_[i]; });
    space_.Build(spaceBefore_.size(), [&](size_t i) { return static_cast<uint64_t>(spaceBefore_[i] + 1); });
    std::vector<uint32_t>().swap(textEnd_);
    std::vector<uint32_t>().swap(words_);
    std::unordered_map<uint64_t, uint32_t>().swap(numbers_);
    std::vector<int8_t>().swap(spaceBefore_);
  }
  bool Empty() const { return windows_.empty(); }

  // The view of one hit's window, or null when the set kept none for it.
  class View {
   public:
    View(const ExcerptWindows& all, size_t window) : all_(&all), w_(&all.windows_[window]) {}
    uint32_t OccurrenceCount() const { return w_->occurrences; }
    std::string_view OccurrenceText(size_t o) const {
      const size_t k = all_->word_.Get(w_->wordsAt + (o - w_->first));
      const size_t from = k ? all_->end_.Get(k - 1) : 0;
      return std::string_view(all_->texts_).substr(from, all_->end_.Get(k) - from);
    }
    IndexPosition Position(size_t o) const {
      const size_t k = w_->wordsAt + (o - w_->first);
      return {std::bit_cast<double>(all_->p_.Get(k)), static_cast<int64_t>(all_->sp1_.Get(k)),
              static_cast<int64_t>(all_->sp2_.Get(k))};
    }
    std::optional<bool> SpaceBefore(size_t o) const {
      const int space = static_cast<int>(all_->space_.Get(w_->wordsAt + (o - w_->first))) - 1;
      return space < 0 ? std::nullopt : std::optional<bool>(space != 0);
    }
    const std::string& PageName() const { return all_->names_[w_->pageName]; }
    const std::string& ChapterName() const { return all_->names_[w_->chapterName]; }

   private:
    const ExcerptWindows* all_;
    const Window* w_;
  };
  std::optional<View> Find(const HitView& h) const {
    const uint64_t id = HitId(h);
    auto it = std::lower_bound(windows_.begin(), windows_.end(), id, [](const Window& w, uint64_t v) { return w.id < v; });
    if (it == windows_.end() || it->id != id || it->first != h.excerptFirst || it->last != h.excerptLast)
      return std::nullopt;
    return View(*this, static_cast<size_t>(it - windows_.begin()));
  }

 private:
  // The number of a window word, known by its block and its number there; the word is added to
  // texts_ when it is new.
  uint32_t WordNumber(uint64_t key, std::string_view word) {
    auto [it, added] = numbers_.try_emplace(key, static_cast<uint32_t>(textEnd_.size()));
    if (added) {
      texts_ += word;
      textEnd_.push_back(static_cast<uint32_t>(texts_.size()));
    }
    return it->second;
  }
  // Neighbouring windows mostly share their page and chapter: each name is kept once.
  uint32_t Name(const std::string& name) {
    auto it = std::find(names_.begin(), names_.end(), name);
    if (it != names_.end()) return static_cast<uint32_t>(it - names_.begin());
    names_.push_back(name);
    return static_cast<uint32_t>(names_.size() - 1);
  }

  std::vector<Window> windows_;  // by id once done
  std::vector<std::string> names_;
  // Each distinct word of the windows once, back to back: a book's excerpts share most of their
  // words, and a large library keeps a first page for every book it finds.
  std::string texts_;
  std::vector<uint32_t> textEnd_;  // where each distinct word ends in texts_; until packed
  std::unordered_map<uint64_t, uint32_t> numbers_;  // a word's number by block and word; until packed
  std::vector<uint32_t> words_;    // each window word's number, windows back to back; until packed
  std::vector<IndexPosition> positions_;  // until packed
  std::vector<int8_t> spaceBefore_;       // each word's: 1, 0, or -1 for an index without it; until packed
  PackedColumn end_, word_, space_;       // textEnd_, words_ and spaceBefore_ (plus one) once packed
  PackedColumn p_, sp1_, sp2_;
};

}  // namespace

void SetScrambleText(std::string text) {
  std::lock_guard<std::mutex> hold(ScrambleLock());
  ScrambleTextStorage() = text.empty() ? TmIndexer::kDefaultIndexScrambleText : std::move(text);
}

void SetIndexCacheLimit(size_t bytes) { Cache().SetLimit(bytes); }
void ClearIndexCache() { Cache().Clear(); }
IndexCacheUsage GetIndexCacheUsage() { return Cache().Usage(); }

bool CaseVariants(const std::string& word, std::vector<std::string>& forms) {
  if (word.empty() || !(IsLower(word[0]) || IsUpper(word[0]))) return false;
  std::string upper = word, lower = word, capital = word;
  for (char& c : upper) c = ToUpper(c);
  for (char& c : lower) c = ToLower(c);
  for (size_t i = 1; i < capital.size(); ++i) capital[i] = ToLower(capital[i]);
  capital[0] = ToUpper(capital[0]);
  if (IsLower(word[0])) {
    forms.push_back(capital);
    forms.push_back(upper);
  } else if (std::none_of(word.begin(), word.end(), IsLower)) {
    forms.push_back(capital);
    forms.push_back(lower);
  } else {
    forms.push_back(upper);
    forms.push_back(lower);
  }
  return true;
}

int32_t FindWord(const std::vector<std::string_view>& words, std::string_view text) {
  auto it = std::lower_bound(words.begin(), words.end(), text);
  if (it == words.end() || *it != text) return -1;
  return static_cast<int32_t>(it - words.begin());
}

void Scramble(uint8_t* buffer, size_t length, std::string_view scrambleText) {
  TmIndexer::ScrambleIndexBytes(buffer, length, scrambleText);
}

void PagePosition_Blend(const IndexPosition& next, IndexPosition& own, double factor) {
  const double rest = 1.0 - factor;
  own.p = rest * next.p + factor * own.p;
  auto blend = [&](int64_t n, int64_t o) {
    return static_cast<int64_t>(std::trunc(rest * static_cast<double>(n))) +
           static_cast<int64_t>(std::trunc(factor * static_cast<double>(o)));
  };
  own.sp1 = blend(next.sp1, own.sp1);
  own.sp2 = blend(next.sp2, own.sp2);
}

namespace {

// The excerpts of the set's first page in page order are made from what the set keeps, on the
// searching thread, so the page's first look at each book needs no index.
void KeepFirstExcerpts(DecodedIndex& index, const SearchResultSet& set, ExcerptSource& source) {
  if (set.entries.empty()) return;
  std::vector<const SearchResultHit*> first;
  first.reserve(set.entries.size());
  for (const auto& h : set.entries) first.push_back(&h);
  const size_t count = std::min(first.size(), ExcerptWindows::kHits);
  std::partial_sort(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(count), first.end(),
                    [&](const SearchResultHit* a, const SearchResultHit* b) {
                      return SearchResultHit_PositionBefore(set, *a, *b);
                    });
  auto windows = std::make_shared<ExcerptWindows>();
  for (size_t i = 0; i < count; ++i) {
    const HitView h = ViewOf(set, *first[i]);
    if (h.block >= index.blocks.size()) continue;
    DecodedBlock& block = *index.blocks[h.block];
    const BlockDetails* details = block.Details();
    if (!details || !block.Inverted() || h.excerptLast >= block.OccurrenceCount() || h.excerptFirst > h.excerptLast)
      continue;
    windows->Add(block, *details, h);
  }
  windows->Done();
  if (!windows->Empty()) source.windows = std::move(windows);
}

}  // namespace

bool SearchProduct(const IndexSearcher& searcher, const std::vector<std::string>& terms, bool phrase,
                   SearchResultSet& set) {
  if (searcher.Aborted()) return false;
  const std::string scramble = CurrentScrambleText();
  CacheKey key;
  auto index = Cache().Get(searcher.indexPath, scramble, &searcher, &key);
  if (!index) return !searcher.Aborted();
  set.ean = searcher.ean;
  set.phraseLength = phrase ? static_cast<uint32_t>(terms.size()) : 0;
  // Entries completed before a stop stay in the set, so the source goes in first.
  auto source = std::make_shared<ExcerptSource>();
  source->path = key.path;
  source->size = key.size;
  source->mtime = key.mtime;
  source->scramble = scramble;
  source->index = index;
  set.source = source;
  // The lists of hits refer to blocks by a 16-bit number; the indexer writes one block.
  const size_t blocks = std::min<size_t>(index->blocks.size(), UINT16_MAX + size_t{1});
  for (size_t blockNumber = 0; blockNumber < blocks; ++blockNumber) {
    DecodedBlock& block = *index->blocks[blockNumber];
    std::vector<TermMatch*> termList;
    TermTable table;
    if (!MatchTerms(block, terms, phrase, termList, table)) {
      // Damaged lists: nothing from this file.
      set.entries.clear();
      set.hits.Clear();
      return !searcher.Aborted();
    }

    bool skipStopWords = false;
    if (phrase) {
      set.requiredTerms = static_cast<int32_t>(terms.size());
    } else {
      int32_t k = static_cast<int32_t>(table.size()), s = 0;
      for (const auto& [text, record] : table) s += record->stopWord ? 1 : 0;
      skipStopWords = s != k;
      set.requiredTerms = skipStopWords ? k - s : k;
    }
    if (!AnyOccurrence(table)) continue;

    OccurrenceMap map;
    MapOccurrences(table, map, skipStopWords);
    if (map.empty()) continue;
    const BlockDetails* details = block.Details();
    if (!details) {
      // Damaged sections: nothing from this file.
      set.entries.clear();
      set.hits.Clear();
      return !searcher.Aborted();
    }

    std::vector<SearchHit> hits;
    hits.reserve(map.size());
    const uint32_t phraseLength = static_cast<uint32_t>(terms.size());
    for (const auto& [word, record] : map) {
      if (searcher.Aborted()) return false;
      // A phrase hit ends at the phrase's last word.
      hits.push_back({word, phrase ? word + phraseLength - 1 : word});
    }
    std::vector<SearchHit> merged;
    merged.reserve(hits.size());
    for (size_t i = 0; i < hits.size();) {
      const SearchHit& h = hits[i];
      merged.push_back(h);
      const uint32_t reach = h.first + (h.last - h.first) / 2 + kMergeDistance;
      size_t j = i + 1;
      while (j < hits.size() && hits[j].first < reach) ++j;
      i = j;
    }
    set.entries.reserve(set.entries.size() + merged.size());
    int32_t uid = 0;
    HitView found;
    for (const auto& hit : merged) {
      if (searcher.Aborted()) return false;
      if (!FindHighlights(block, *details, map, phrase, phraseLength, merged, hit, searcher, found)) {
        if (searcher.Aborted()) return false;
        continue;
      }
      const uint32_t number = set.hits.Add(found.excerptFirst, found.excerptLast, static_cast<uint16_t>(blockNumber),
                                           uid++, found.words);
      set.entries.push_back({number});
    }
  }
  set.hits.Pack();
  set.entries.shrink_to_fit();
  set.SetScores({});
  if (searcher.Aborted()) return false;
  // Text order is most often page order too; then the page's first sort has nothing to do.
  if (std::is_sorted(set.entries.begin(), set.entries.end(),
                     [&](const SearchResultHit& a, const SearchResultHit& b) {
                       return SearchResultHit_PositionBefore(set, a, b);
                     }))
    set.sortOrder = kSearchOrderPosition;
  KeepFirstExcerpts(*index, set, *source);
  return true;
}

std::vector<SearchResultEntry> MakeEntries(const SearchResultSet& set, size_t first, size_t count) {
  std::vector<SearchResultEntry> out;
  if (first >= set.entries.size()) return out;
  count = std::min(count, set.entries.size() - first);
  // What the set kept serves while the file is as it was searched.
  const ExcerptWindows* windows = nullptr;
  if (set.source && set.source->windows) {
    auto now = KeyOf(set.source->path);
    if (now && now->size == set.source->size && now->mtime == set.source->mtime)
      windows = static_cast<const ExcerptWindows*>(set.source->windows.get());
  }
  // Otherwise the index as it was searched: still in memory, or read again when the file is
  // unchanged; looked for only when an entry needs it.
  std::shared_ptr<DecodedIndex> index;
  bool looked = false;
  auto indexOfSet = [&] {
    if (!looked && set.source) {
      looked = true;
      index = std::static_pointer_cast<DecodedIndex>(set.source->index.lock());
      if (!index)
        index = Cache().GetUnchanged({set.source->path, set.source->size, set.source->mtime}, set.source->scramble);
    }
    return index.get();
  };
  out.resize(count);
  for (size_t i = 0; i < count; ++i) {
    const SearchResultHit& entry = set.entries[first + i];
    SearchResultEntry& e = out[i];
    e.ean = set.ean;
    e.score = set.Score(entry);
    if (entry.hit >= set.hits.Size()) continue;  // not a hit of this set: nothing to show of it
    const HitView h = ViewOf(set, entry);
    e.excerptEnd = static_cast<int32_t>(h.excerptLast);
    e.firstHighlighted = h.firstHighlighted;
    e.hitPosition = h.hitPosition;
    e.uid = h.uid;
    for (const HitWord& w : h.words) {
      TermHits& th = e.termHits[w.term];
      th.weight = w.weight;
      th.words.push_back(w.word);
      th.positions.push_back(w.position);
    }
    std::optional<ExcerptWindows::View> window;
    if (windows) window = windows->Find(h);
    if (window) {
      if (FillEntry(*window, *window, set, h, e)) {
        e.pageName = window->PageName();
        e.chapterName = window->ChapterName();
      }
    } else if (DecodedIndex* decoded = indexOfSet(); decoded && h.block < decoded->blocks.size()) {
      DecodedBlock& block = *decoded->blocks[h.block];
      if (const BlockDetails* details = block.Details(); details && block.Inverted())
        if (FillEntry(block, *details, set, h, e)) EntryNames(*details, h, e.pageName, e.chapterName);
    }
    if (e.pageName.empty()) e.pageName = std::to_string(static_cast<int64_t>(e.hitPosition.p) + 1);
  }
  return out;
}

bool SearchProducts(ResultsMap& results, const std::vector<std::pair<std::string, std::string>>& products,
                    const AbortFlag* abort, const std::vector<std::string>& terms, bool phrase) {
  auto aborted = [&] { return abort && abort->load(std::memory_order_relaxed); };
  if (aborted()) return false;
  std::vector<std::shared_ptr<SearchResultSet>> sets(products.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < products.size() && !aborted();) {
      IndexSearcher searcher{products[i].first, products[i].second, abort};
      auto set = std::make_shared<SearchResultSet>();
      SearchProduct(searcher, terms, phrase, *set);
      if (!set->entries.empty()) sets[i] = std::move(set);
    }
  };
  size_t threads = std::min<size_t>(products.size(), std::max(1u, std::min(8u, std::thread::hardware_concurrency())));
  std::vector<std::thread> pool;
  for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
  // In list order, so a later pair of the same EAN replaces an earlier one.
  for (size_t i = 0; i < products.size(); ++i)
    if (sets[i]) results[products[i].first] = sets[i];
  return !aborted();
}

}  // namespace SearchIndex
