// The decoded-index cache: the books' indexes as searches decode them, kept within a bound.
#include <deque>
#include <filesystem>
#include <list>
#include <unordered_map>
#include <unordered_set>

#include "search/SearchIndexParts.h"

namespace SearchIndex {
namespace detail {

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
      details_ = std::make_unique<BlockDetails>(std::move(*d),
                                                owner_->kept.load(std::memory_order_relaxed));
      detailsBytes_ = details_->Bytes();
    }
    IndexResized(*owner_, static_cast<ptrdiff_t>(detailsBytes_) - before);
  });
  return details_.get();
}

std::optional<CacheKey> KeyOf(const std::string& path) {
  std::error_code ec;
  CacheKey key{path, std::filesystem::file_size(path, ec), 0};
  if (ec) return std::nullopt;
  auto mtime = std::filesystem::last_write_time(path, ec);
  if (ec) return std::nullopt;
  key.mtime = mtime.time_since_epoch().count();
  return key;
}

namespace {

class IndexCache {
 public:
  // The decoded index of the file as it is now; key tells which state of the file it is. A file
  // is kept from its second use on: one pass over more books than fit keeps nothing it will not
  // need again, and a query's memory follows the books it holds, not the library.
  std::shared_ptr<DecodedIndex> Get(const std::string& path, const std::string& scramble,
                                    const IndexSearcher* searcher, CacheKey* keyOut = nullptr,
                                    bool* held = nullptr) {
    if (held) *held = false;
    auto key = KeyOf(path);
    if (!key) return nullptr;
    if (keyOut) *keyOut = *key;
    std::string name = path;
    (name += '\0') += scramble;
    {
      std::lock_guard<std::mutex> hold(lock_);
      ++uses_;
      if (auto found = Find(name, *key)) {
        if (held) *held = true;
        return found;
      }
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

}  // namespace

void IndexResized(DecodedIndex& index, ptrdiff_t delta) { Cache().Resized(index, delta); }

std::shared_ptr<DecodedIndex> CachedIndex(const std::string& path, const std::string& scramble,
                                          const IndexSearcher* searcher, CacheKey* key,
                                          bool* held) {
  return Cache().Get(path, scramble, searcher, key, held);
}

std::shared_ptr<DecodedIndex> CachedIndexUnchanged(const CacheKey& key,
                                                   const std::string& scramble) {
  return Cache().GetUnchanged(key, scramble);
}

namespace {

std::mutex& ScrambleLock() {
  static std::mutex lock;
  return lock;
}
std::string& ScrambleTextStorage() {
  static std::string text = TmIndexer::kDefaultIndexScrambleText;
  return text;
}
}  // namespace

std::string CurrentScrambleText() {
  std::lock_guard<std::mutex> hold(ScrambleLock());
  return ScrambleTextStorage();
}

}  // namespace detail

using namespace detail;

void SetScrambleText(std::string text) {
  std::lock_guard<std::mutex> hold(ScrambleLock());
  ScrambleTextStorage() = text.empty() ? TmIndexer::kDefaultIndexScrambleText : std::move(text);
}

void SetIndexCacheLimit(size_t bytes) { Cache().SetLimit(bytes); }
void ClearIndexCache() { Cache().Clear(); }
IndexCacheUsage GetIndexCacheUsage() { return Cache().Usage(); }

void Scramble(uint8_t* buffer, size_t length, std::string_view scrambleText) {
  TmIndexer::ScrambleIndexBytes(buffer, length, scrambleText);
}

}  // namespace SearchIndex
