/*
 * Turns query terms into excerpt entries, one index block at a time. SearchProducts spreads the
 * books over threads; for each book SearchProduct takes the decoded index from a shared cache,
 * looks the terms up as typed and in other forms, and maps the matching word numbers to their
 * terms. Hits close together then collapse into one, and an excerpt is built around what remains.
 * The cache and the scramble text are shared between threads, each behind its own mutex. Decoded
 * blocks are shared too, and their costly parts are built once, on first need.
 */
#include "scriptservices/SearchIndex.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "port/Text.h"
#include "reader/StemWord.h"
#include "scriptservices/StopWords.h"

namespace SearchIndex {

using TmIndexer::IndexBlockData;
using TmIndexer::IndexDetails;
using TmIndexer::IndexWords;

namespace {

// Hits that start fewer than this many words after the middle of a kept hit are folded into it.
constexpr uint32_t kMergeDistance = 15;
// Words shown on each side of the hit's middle word, so an excerpt has at most 15 + 1 + 15 = 31
// words.
constexpr uint32_t kExcerptHalf = 15;
// In UTF-16 units. With at most 31 words and a blank before each, an excerpt stays within 31 * 76
// = 2356 units, so its offsets fit in uint16_t.
constexpr size_t kLongestExcerptWord = 75;

// --- text helpers ---

std::u16string ToUtf16(std::string_view utf8) { return TMRVP_Utf8ToWide(utf8); }

// ASCII only. Other bytes pass through the case changes untouched, so multi-byte UTF-8 characters
// are not broken.
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
char ToUpper(char c) { return IsLower(c) ? static_cast<char>(c - 32) : c; }
char ToLower(char c) { return IsUpper(c) ? static_cast<char>(c + 32) : c; }

// --- decoded indexes and their cache ---

struct DecodedBlock {
  IndexBlockData data;
  IndexWords words;
  // Threads searching the same book share this block, so each lazy part has a once_flag: one
  // thread builds it while the others wait.
  std::once_flag occurrenceOnce;
  std::vector<std::string_view> occurrenceWord;  // per occurrence, into words.texts
  std::once_flag detailsOnce;
  std::optional<IndexDetails> details;

  // Turns the per-word occurrence lists around: a word listed at 0 and 4 fills slots 0 and 4. The
  // result is indexed by word number in the text, which phrases and excerpts need.
  const std::vector<std::string_view>& OccurrenceWords() {
    std::call_once(occurrenceOnce, [this] {
      occurrenceWord.resize(static_cast<size_t>(data.header.occurrenceCount));
      for (size_t w = 0; w < words.words.size(); ++w) {
        const int32_t* o = words.Occurrences(w);
        for (int32_t k = 0, n = words.OccurrenceCount(w); k < n; ++k)
          occurrenceWord[static_cast<size_t>(o[k])] = words.words[w];
      }
    });
    return occurrenceWord;
  }
  // A failed decode is remembered as an empty optional, so later calls return null without another
  // try.
  const IndexDetails* Details() {
    std::call_once(detailsOnce, [this] { details = TmIndexer::DecodeIndexDetails(data); });
    return details ? &*details : nullptr;
  }
};

struct DecodedIndex {
  // Held by pointer because a once_flag can be neither copied nor moved, and so neither can a
  // block.
  std::vector<std::unique_ptr<DecodedBlock>> blocks;
  // Fixed at load. The cache adds this number and later subtracts it again, so it must not change
  // while an entry is kept.
  size_t bytes = 0;
};

struct CacheKey {
  std::string path;
  uintmax_t size = 0;
  int64_t mtime = 0;
  bool operator==(const CacheKey&) const = default;
};

class IndexCache {
 public:
  // Returns null when the file can't be examined or decoded, or when the search is aborted while
  // loading. The caller shares ownership, so an index stays usable after it is evicted or the
  // cache is cleared.
  std::shared_ptr<DecodedIndex> Get(const std::string& path, const std::string& scramble,
                                    const IndexSearcher& searcher) {
    std::error_code ec;
    CacheKey key{path, std::filesystem::file_size(path, ec), 0};
    if (ec) return nullptr;
    auto mtime = std::filesystem::last_write_time(path, ec);
    if (ec) return nullptr;
    key.mtime = mtime.time_since_epoch().count();
    {
      std::lock_guard<std::mutex> hold(lock_);
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        // The scramble text is compared too, since the words were decoded with it; after a change
        // the old entries no longer match.
        if (it->first == key && it->second.scramble == scramble) {
          entries_.splice(entries_.begin(), entries_, it);
          return it->second.index;
        }
      }
    }
    // Decoding runs without the lock, so a slow load does not hold up threads whose books are
    // already cached.
    auto index = Load(path, scramble, searcher);
    if (!index) return nullptr;
    std::lock_guard<std::mutex> hold(lock_);
    // An index larger than the whole limit is handed back but not kept, and nothing is evicted for
    // it.
    if (index->bytes <= limit_) {
      // A newcomer waits at the cold end until it is used again, so one pass over more books
      // than fit replaces only newcomers, not the books searched again and again.
      while (used_ + index->bytes > limit_ && !entries_.empty()) Evict();
      entries_.emplace_back(key, Entry{scramble, index});
      used_ += index->bytes;
    }
    return index;
  }
  void SetLimit(size_t bytes) {
    std::lock_guard<std::mutex> hold(lock_);
    limit_ = bytes;
    Trim();
  }
  void Clear() {
    std::lock_guard<std::mutex> hold(lock_);
    entries_.clear();
    used_ = 0;
  }
  IndexCacheUsage Usage() {
    std::lock_guard<std::mutex> hold(lock_);
    return {used_, entries_.size(), limit_};
  }

 private:
  struct Entry {
    std::string scramble;
    std::shared_ptr<DecodedIndex> index;
  };

  static std::shared_ptr<DecodedIndex> Load(const std::string& path, const std::string& scramble,
                                            const IndexSearcher& searcher) {
    auto blocks = TmIndexer::ReadIndexBlocks(path);
    if (!blocks || searcher.Aborted()) return nullptr;
    auto index = std::make_shared<DecodedIndex>();
    for (auto& data : *blocks) {
      if (!TmIndexer::BlockHasWords(data.header)) continue;
      auto words = TmIndexer::DecodeIndexWords(data, scramble);
      if (!words) return nullptr;  // a damaged file is rejected whole
      auto block = std::make_unique<DecodedBlock>();
      // Sizes are taken before data and words are moved into the block. Parts not yet decoded are
      // charged up front: 100,000 occurrences add 100,000 * 44 = 4,400,000 bytes.
      const auto& h = data.header;
      // What the block holds once its lazy parts are decoded too.
      index->bytes += data.stored.size() + words->texts.size() + words->lists.size() * 4 +
                      words->listStart.size() * 4 + size_t(h.occurrenceCount) * (16 + 24 + 4) +
                      size_t(h.pageNameCount) * 40 + size_t(h.chapterTitleCount) * 40;
      block->data = std::move(data);
      block->words = std::move(*words);
      index->blocks.push_back(std::move(block));
    }
    return index;
  }

  // The list must not be empty; both callers test that first.
  void Evict() {
    used_ -= entries_.back().second.index->bytes;
    entries_.pop_back();
  }
  void Trim() {
    while (used_ > limit_ && !entries_.empty()) Evict();
  }

  std::mutex lock_;
  std::list<std::pair<CacheKey, Entry>> entries_;  // most recently used first, newcomers last
  size_t used_ = 0;
  size_t limit_ = size_t{512} << 20;
};

IndexCache& Cache() {
  static IndexCache cache;
  return cache;
}

std::mutex& ScrambleLock() {
  static std::mutex lock;
  return lock;
}
std::string& ScrambleTextStorage() {
  static std::string text = TmIndexer::kDefaultIndexScrambleText;
  return text;
}
// Returns a copy made under the lock, so the search of a book keeps one text even if the setting
// changes meanwhile.
std::string CurrentScrambleText() {
  std::lock_guard<std::mutex> hold(ScrambleLock());
  return ScrambleTextStorage();
}

// --- matching ---

void SetOccurrences(TermMatch& t, const IndexWords& words, int32_t found) {
  // An absent form keeps its null pointer and zero count, which the later loops take as no
  // occurrences.
  if (found < 0) return;
  // Points into the block's own list, so the match is valid only while the block is alive.
  t.occurrences = words.Occurrences(static_cast<size_t>(found));
  t.occurrenceCount = words.OccurrenceCount(static_cast<size_t>(found));
}

// A variant carries its parent's term number, so a hit on any form counts as the term that was
// asked for. The parent pointer stays good because the record lives on the heap and only its
// owning pointer moves later.
std::unique_ptr<TermMatch> MakeVariant(TermMatch& parent, const IndexWords& words, int32_t found,
                                       const std::string& text, int stem, bool stopWord) {
  auto v = std::make_unique<TermMatch>();
  v->text = text;
  v->stem = stem;
  v->parent = &parent;
  v->stopWord = stopWord;
  v->termNumber = parent.termNumber;
  SetOccurrences(*v, words, found);
  return v;
}

// Fills table, which owns the records, and termList, which points at them in query order. Phrase
// mode makes one record with phraseStarts; word mode makes one for each distinct term, with its
// case forms and stem as variants.
void MatchTerms(DecodedBlock& block, const std::vector<std::string>& terms, bool phrase,
                std::vector<TermMatch*>& termList, TermTable& table) {
  const IndexWords& words = block.words;
  if (phrase) {
    if (terms.empty()) return;
    auto record = std::make_unique<TermMatch>();
    record->phrase = true;
    record->text = terms[0];
    // Only the first word is found by lookup, as typed and in its case forms; the words after it
    // are compared in place, ignoring case.
    std::vector<std::string> forms;
    CaseVariants(terms[0], forms);
    forms.push_back(terms[0]);
    const size_t n = terms.size();
    for (const auto& form : forms) {
      int32_t found = FindWord(words.words, form);
      if (found < 0) continue;
      // The following words are compared, so the occurrence words are built once a form is found.
      const std::vector<std::string_view>* occurrenceWords = &block.OccurrenceWords();
      const size_t total = occurrenceWords->size();
      const int32_t* occ = words.Occurrences(static_cast<size_t>(found));
      for (int32_t k = 0, count = words.OccurrenceCount(static_cast<size_t>(found)); k < count; ++k) {
        size_t o = static_cast<size_t>(occ[k]);
        bool match = true;
        // Word i of the phrase must stand at o + i, so a phrase that would run past the end of the
        // block fails. With a single term the loop is skipped and each occurrence is a start.
        for (size_t i = 1; i < n && match; ++i)
          match = o + i < total && TMRVU_ComparePathsNoCase(std::string((*occurrenceWords)[o + i]), terms[i]) == 0;
        if (match) record->phraseStarts.push_back(static_cast<int32_t>(o));
      }
    }
    // A one-letter capital's Capitalised form is the term itself: count each start once.
    std::sort(record->phraseStarts.begin(), record->phraseStarts.end());
    record->phraseStarts.erase(std::unique(record->phraseStarts.begin(), record->phraseStarts.end()),
                               record->phraseStarts.end());
    termList.push_back(record.get());
    table.emplace(terms[0], std::move(record));
    return;
  }
  for (const auto& term : terms) {
    // Empty and repeated terms are skipped before numbering, so cat, cat, dog get only the numbers
    // 0 and 1.
    if (term.empty() || table.count(term)) continue;
    auto record = std::make_unique<TermMatch>();
    record->text = term;
    record->stopWord = IsStopWord(term);
    record->termNumber = static_cast<int32_t>(termList.size());
    SetOccurrences(*record, words, FindWord(words.words, term));
    std::vector<std::string> forms;
    if (CaseVariants(term, forms))
      for (const auto& form : forms) {
        int32_t found = FindWord(words.words, form);
        if (found >= 0) record->variants.push_back(MakeVariant(*record, words, found, form, 0, record->stopWord));
      }
    std::string stem;
    if (StemWord(term, stem)) {
      // The stem gets its own stop word test, while case forms take over the result of the word
      // they come from.
      bool stemStop = IsStopWord(stem);
      int32_t found = FindWord(words.words, stem);
      if (found >= 0) record->variants.push_back(MakeVariant(*record, words, found, stem, 1, stemStop));
      forms.clear();
      if (CaseVariants(stem, forms))
        for (const auto& form : forms) {
          int32_t f = FindWord(words.words, form);
          if (f >= 0) record->variants.push_back(MakeVariant(*record, words, f, form, 1, stemStop));
        }
    }
    termList.push_back(record.get());
    table.emplace(term, std::move(record));
  }
}

// Lets a block without a match be passed over before its details are decoded.
bool AnyOccurrence(const TermTable& table) {
  for (const auto& [text, record] : table) {
    if (record->occurrenceCount || !record->phraseStarts.empty()) return true;
    for (const auto& v : record->variants)
      if (v->occurrenceCount) return true;
  }
  return false;
}

using OccurrenceMap = std::map<uint32_t, const TermMatch*>;

// Later writes win where two records cover the same word. With both Cat and cat in the query, each
// record also finds the other's form, and cat, later in the table's byte order, takes the
// occurrences of both. A phrase is entered by its first word only.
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

// Gives -1 for a word that is not a hit and then leaves weight alone. In a phrase search the
// result is the word's offset in its phrase, not a term number: in a hit from 40 to 42, word 41
// gives 1.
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

bool EndsWith(const std::u16string& s, char16_t c) { return !s.empty() && s.back() == c; }

// Decides whether a blank goes between the excerpt so far and the next word. The first rule that
// fits decides, so the order of the tests matters.
bool NeedsBlank(const std::u16string& excerpt, const std::u16string& word) {
  if (word.empty()) return false;
  static const std::u16string kNoBlankFirst = u".,'!?:; \n\t\r";
  if (kNoBlankFirst.find(word[0]) != std::u16string::npos) return false;
  if (word == u"'" || word == u"\u2019") return false;
  bool afterApostrophe = EndsWith(excerpt, u'\'') || EndsWith(excerpt, u'\u2019');
  // After an apostrophe only the listed endings join on: don, ' and t give don't, while another
  // word reaching this point gets a blank.
  if (afterApostrophe) {
    static const std::u16string kContractions[] = {u"s", u"t", u"nt", u"m", u"ll", u"d", u"ve", u"re"};
    for (const auto& c : kContractions)
      if (word == c) return false;
    return true;
  }
  if (word == u"s") return false;
  // Opening brackets take no blank after them and closing ones none before; hyphens, em dashes and
  // slashes join on both sides.
  if (EndsWith(excerpt, u'(') || EndsWith(excerpt, u'[')) return false;
  if (word == u")" || word == u"]" || word == u"'" || word == u"\u201D") return false;
  if (EndsWith(excerpt, u'\u201D') || EndsWith(excerpt, u'-')) return false;
  if (word == u"-") return false;
  if (EndsWith(excerpt, u'\u2014')) return false;
  if (word == u"\u2014" || word == u"\\") return false;
  if (EndsWith(excerpt, u'\\')) return false;
  if (word == u"/" || EndsWith(excerpt, u'/')) return false;
  return true;
}

// False when the excerpt has no highlighted word: such an entry has nowhere to lead.
bool BuildEntry(DecodedBlock& block, const IndexDetails& details, const OccurrenceMap& map, bool phrase,
                size_t phraseLength, const std::vector<SearchHit>& hits, const SearchHit& hit,
                const IndexSearcher& searcher, SearchResultEntry& e) {
  const auto& words = block.OccurrenceWords();
  const uint32_t n = static_cast<uint32_t>(words.size());
  // The window is centred on the hit's middle word and clipped to the block. A hit at word 100
  // gives 85 to 115; one at word 5 gives 0 to 20, as the words missing in front are not made up
  // behind.
  const uint32_t m = hit.first + (hit.last - hit.first) / 2;
  const uint32_t a = m < kExcerptHalf ? 0 : m - kExcerptHalf;
  uint32_t b = m + kExcerptHalf;
  if (b >= n) b = n - 1;
  e.excerptEnd = static_cast<int32_t>(b);
  e.firstHighlighted = -1;
  std::vector<HighlightSpan> spans;
  for (uint32_t w = a; w <= b; ++w) {
    if (searcher.Aborted()) return false;
    std::u16string text = ToUtf16(words[w]);
    // An overlong word is left out of text, positions and offsets alike, so wordPositions and
    // wordOffsets follow the words shown, not the word numbers.
    if (text.size() > kLongestExcerptWord) continue;
    if (w != a && !e.excerpt.empty() && NeedsBlank(e.excerpt, text)) e.excerpt.push_back(u' ');
    double weight = 0.0;
    int32_t term = LookupOccurrence(map, phrase, w, hits, weight);
    if (term >= 0 && phrase) {
      uint32_t k = static_cast<uint32_t>(term);
      // A phrase is marked only if all of it lies in the window. For the second word of a
      // three-word phrase k is 1: at least 1 word must precede it here and at least 2 must remain,
      // itself included. Marked words all become term 0.
      if (w - a >= k && b - w + 1 >= phraseLength - k)
        term = 0;
      else
        term = -1;
    }
    if (term >= 0) {
      // Taken after any blank was added, so the span starts on the word's first character.
      auto start = static_cast<uint16_t>(e.excerpt.size());
      spans.push_back({start, static_cast<uint16_t>(start + text.size()), term});
      if (e.firstHighlighted < 0) e.firstHighlighted = static_cast<int32_t>(w);
      TermHits& th = e.termHits[term];
      th.weight = weight;
      th.words.push_back(w);
      th.positions.push_back(details.positions[w]);
    }
    IndexPosition position = details.positions[w];
    // Shifts the shown word's position about a quarter of the way to the next word; the block's
    // last word has no next and keeps its own. The term hits above hold the unshifted position.
    if (w + 1 < n) PagePosition_Blend(details.positions[w + 1], position, 0.75);
    e.wordPositions.push_back(position);
    e.wordOffsets.push_back(static_cast<uint16_t>(e.excerpt.size()));
    e.excerpt += text;
  }
  if (phrase) {
    // Each phrase's words become one span.
    for (size_t i = 0; i < spans.size();) {
      // With a two-word phrase, spans 0-3 and 4-7 join into 0-7. The min keeps the index inside
      // the list.
      size_t j = std::min(i + phraseLength - 1, spans.size() - 1);
      e.highlights.push_back({spans[i].start, spans[j].end, spans[i].term});
      i = j + 1;
    }
  } else {
    e.highlights = std::move(spans);
  }
  if (e.firstHighlighted < 0) return false;
  e.ean = searcher.ean;
  e.lastWord = ToUtf16(words[b]);
  e.excerptStart = details.positions[a];
  // The entry leads to its first highlighted word, which need not be the hit the window was
  // centred on.
  e.hitPosition = details.positions[static_cast<size_t>(e.firstHighlighted)];
  // Page indexes count from 0 and the fraction is cut off: p = 4.7 looks up name 4, and if that is
  // absent or empty the name becomes 5.
  auto pageIndex = static_cast<int64_t>(e.hitPosition.p);
  if (pageIndex >= 0 && static_cast<size_t>(pageIndex) < details.pageNames.size() &&
      !details.pageNames[static_cast<size_t>(pageIndex)].empty())
    e.pageName = details.pageNames[static_cast<size_t>(pageIndex)];
  else
    e.pageName = std::to_string(pageIndex + 1);
  int32_t chapter = details.chapters[static_cast<size_t>(e.firstHighlighted)];
  if (chapter >= 0) e.chapterName = details.chapterTitles[static_cast<size_t>(chapter)];
  return true;
}

}  // namespace

void SetScrambleText(std::string text) {
  std::lock_guard<std::mutex> hold(ScrambleLock());
  // Cached indexes are not dropped here; the cache passes over them because their stored text
  // differs.
  ScrambleTextStorage() = text.empty() ? TmIndexer::kDefaultIndexScrambleText : std::move(text);
}

void SetIndexCacheLimit(size_t bytes) { Cache().SetLimit(bytes); }
void ClearIndexCache() { Cache().Clear(); }
IndexCacheUsage GetIndexCacheUsage() { return Cache().Usage(); }

// Appends to forms without clearing it. From cat come Cat and CAT, from CAT come Cat and cat, from
// Cat come CAT and cat. A word that does not start with an ASCII letter adds nothing.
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
  // lower_bound stops at the first word not less than text, so equality still has to be tested.
  if (it == words.end() || *it != text) return -1;
  return static_cast<int32_t>(it - words.begin());
}

void Scramble(uint8_t* buffer, size_t length, std::string_view scrambleText) {
  TmIndexer::ScrambleIndexBytes(buffer, length, scrambleText);
}

// Each product is truncated on its own: with factor 0.75, next 7 and own 10 give trunc(1.75) +
// trunc(7.5) = 1 + 7 = 8, where truncating the sum would give 9.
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

bool SearchProduct(const IndexSearcher& searcher, const std::vector<std::string>& terms, bool phrase,
                   SearchResultSet& set) {
  if (searcher.Aborted()) return false;
  auto index = Cache().Get(searcher.indexPath, CurrentScrambleText(), searcher);
  // An index that can't be read counts as a finished search without entries; false is kept for an
  // abort.
  if (!index) return !searcher.Aborted();
  for (auto& blockPtr : index->blocks) {
    DecodedBlock& block = *blockPtr;
    std::vector<TermMatch*> termList;
    TermTable table;
    MatchTerms(block, terms, phrase, termList, table);

    bool skipStopWords = false;
    if (phrase) {
      set.requiredTerms = static_cast<int32_t>(terms.size());
    } else {
      int32_t k = static_cast<int32_t>(table.size()), s = 0;
      for (const auto& [text, record] : table) s += record->stopWord ? 1 : 0;
      // Stop words are ignored if the query holds some other term. One stop word and one other
      // give k = 2 and s = 1, so 1 term is required; two stop words alone are both kept and 2 are
      // required.
      skipStopWords = s != k;
      set.requiredTerms = skipStopWords ? k - s : k;
    }
    if (!AnyOccurrence(table)) continue;

    OccurrenceMap map;
    MapOccurrences(table, map, skipStopWords);
    if (map.empty()) continue;
    const IndexDetails* details = block.Details();
    if (!details) return !searcher.Aborted();  // damaged sections: nothing from this file

    std::vector<SearchHit> hits;
    hits.reserve(map.size());
    const uint32_t phraseLength = static_cast<uint32_t>(terms.size());
    // The map's order makes the hits ascend, which both the merging and the phrase lookup rely on.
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
      // Distance is measured from the kept hit, not from the last one absorbed. With word hits at
      // 100, 110 and 120, reach is 115: 110 is absorbed and 120 starts a new entry.
      const uint32_t reach = h.first + (h.last - h.first) / 2 + kMergeDistance;
      size_t j = i + 1;
      while (j < hits.size() && hits[j].first < reach) ++j;
      i = j;
    }
    int32_t uid = 0;
    for (const auto& hit : merged) {
      if (searcher.Aborted()) return false;
      SearchResultEntry entry;
      // BuildEntry also returns false on an abort; the abort tests at the top of the loop and at
      // the end of the function catch that case.
      if (!BuildEntry(block, *details, map, phrase, phraseLength, merged, hit, searcher, entry)) continue;
      if (searcher.Aborted()) return false;
      entry.uid = uid++;
      set.entries.push_back(std::move(entry));
    }
  }
  return !searcher.Aborted();
}

// Each worker claims the next index from the counter and writes only that slot of sets, so no lock
// is needed; results is touched only after the joins. After an abort, entries already found still
// go in, and the false return marks them as incomplete.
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
  // hardware_concurrency may return 0, hence the lower bound of 1. With 3 books and 16 cores this
  // gives 3: two pool threads and the calling thread.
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
