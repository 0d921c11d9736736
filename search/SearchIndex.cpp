// The search of one book and of many: a book's hits, merged by distance, in a result set.
#include "search/SearchIndex.h"

#include <algorithm>
#include <thread>

#include "search/SearchIndexParts.h"
#include "search/SearchResultOrder.h"

namespace SearchIndex {
namespace {

constexpr uint32_t kMergeDistance = 15;

}  // namespace

using namespace detail;

bool SearchProduct(const IndexSearcher& searcher, const std::vector<std::string>& terms,
                   bool phrase, SearchResultSet& set) {
  auto pool = std::make_shared<ExcerptWordPool>();
  const bool done = SearchProductInto(searcher, terms, phrase, set, pool);
  pool->Seal();
  return done;
}

namespace detail {

bool SearchProductInto(const IndexSearcher& searcher, const std::vector<std::string>& terms,
                       bool phrase, SearchResultSet& set,
                       const std::shared_ptr<ExcerptWordPool>& pool) {
  if (searcher.Aborted()) return false;
  const std::string scramble = CurrentScrambleText();
  CacheKey key;
  bool held = false;
  auto index = CachedIndex(searcher.indexPath, scramble, &searcher, &key, &held);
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
    int32_t uid = 0;
    HitView found;
    for (const auto& hit : merged) {
      if (searcher.Aborted()) return false;
      if (!FindHighlights(block, *details, map, phrase, phraseLength, merged, hit, searcher,
                          found)) {
        if (searcher.Aborted()) return false;
        continue;
      }
      const uint32_t number = set.hits.Add(found.excerptFirst, found.excerptLast,
                                           static_cast<uint16_t>(blockNumber), uid++, found.words);
      set.entries.push_back({number});
    }
  }
  set.hits.Pack();
  set.entries.shrink_to_fit();
  // Scored here, on the searching thread, so the page's first look waits for none of it.
  set.SetHitScores();
  if (searcher.Aborted()) return false;
  // Text order is most often page order too; then the page's first sort has nothing to do.
  if (std::is_sorted(set.entries.begin(), set.entries.end(),
                     [&](const SearchResultHit& a, const SearchResultHit& b) {
                       return SearchResultHit_PositionBefore(set, a, b);
                     }))
    set.sortOrder = kSearchOrderPosition;
  KeepFirstExcerpts(*index, set, *source, pool, held);
  return true;
}

}  // namespace detail

bool SearchProducts(ResultsMap& results,
                    const std::vector<std::pair<std::string, std::string>>& products,
                    const AbortFlag* abort, const std::vector<std::string>& terms, bool phrase) {
  auto aborted = [&] { return abort && abort->load(std::memory_order_relaxed); };
  if (aborted()) return false;
  std::vector<std::shared_ptr<SearchResultSet>> sets(products.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    auto pool = std::make_shared<ExcerptWordPool>();
    for (size_t i; (i = next.fetch_add(1)) < products.size() && !aborted();) {
      IndexSearcher searcher{products[i].first, products[i].second, abort};
      auto set = std::make_shared<SearchResultSet>();
      SearchProductInto(searcher, terms, phrase, *set, pool);
      if (!set->entries.empty()) sets[i] = std::move(set);
    }
    pool->Seal();
  };
  size_t threads = std::min<size_t>(
      products.size(), std::max(1u, std::min(8u, std::thread::hardware_concurrency())));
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
