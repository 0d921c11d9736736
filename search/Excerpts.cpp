// Excerpts: a hit's highlighted words and its ~31 words of text, from the index or from what the
// set kept of its first page.
#include <algorithm>
#include <bit>
#include <cmath>
#include <unordered_map>

#include "port/Text.h"
#include "search/SearchIndexParts.h"
#include "search/SearchResultOrder.h"

namespace SearchIndex {
namespace detail {
namespace {

constexpr uint32_t kExcerptHalf = 15;
constexpr size_t kLongestExcerptWord = 75;

std::u16string ToUtf16(std::string_view utf8) { return TMRVP_Utf8ToWide(utf8); }

// A word of more UTF-16 units than this is left out of an excerpt; UTF-8 never has fewer bytes.
bool FitsExcerpt(std::string_view utf8) {
  return utf8.size() <= kLongestExcerptWord || ToUtf16(utf8).size() <= kLongestExcerptWord;
}

// Character tests only: this runs for every word of every excerpt handed out.
bool NeedsBlank(const std::u16string& excerpt, std::u16string_view word) {
  if (word.empty()) return false;
  const char16_t first = word[0], last = excerpt.empty() ? u'\0' : excerpt.back();
  const bool single = word.size() == 1;
  static constexpr std::u16string_view kNoBlankFirst = u".,'!?:; \n\t\r";
  if (kNoBlankFirst.find(first) != std::u16string_view::npos) return false;
  if (single && first == u'\u2019') return false;
  if (last == u'\'' || last == u'\u2019') {
    static constexpr std::u16string_view kContractions[] = {u"s",  u"t", u"nt", u"m",
                                                            u"ll", u"d", u"ve", u"re"};
    for (auto c : kContractions)
      if (word == c) return false;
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


// Into h, whose words keep their room from one hit to the next.
void ViewOf(const SearchResultSet& set, const SearchResultHit& entry, HitView& h) {
  const SearchHitColumns& c = set.hits;
  h.excerptFirst = h.excerptLast = 0;
  h.block = 0;
  h.uid = 0;
  h.firstHighlighted = -1;
  h.hitPosition = {};
  h.words.clear();
  if (entry.hit >= c.Size()) return;
  const uint32_t i = entry.hit;
  h.excerptFirst = c.ExcerptFirst(i);
  h.excerptLast = c.ExcerptLast(i);
  h.block = c.Block(i);
  h.uid = c.Uid(i);
  for (size_t k = c.WordsAt(i), end = k + c.WordCount(i); k < end; ++k)
    h.words.push_back(c.WordOf(i, k));
  if (!h.words.empty()) {
    h.firstHighlighted = static_cast<int32_t>(h.words.front().word);
    h.hitPosition = h.words.front().position;
  }
}

HitView ViewOf(const SearchResultSet& set, const SearchResultHit& entry) {
  HitView h;
  ViewOf(set, entry, h);
  return h;
}

}  // namespace

bool FindHighlights(const DecodedBlock& block, const BlockDetails& details,
                    const OccurrenceMap& map, bool phrase, uint32_t phraseLength,
                    const std::vector<SearchHit>& hits, const SearchHit& hit,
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
      if (w - a >= place && b - w + 1 >= phraseLength - place &&
          FitsExcerpt(block.OccurrenceText(w)))
        add(w, 0, weight);
    }
  } else {
    // The occurrence map knows every matched word of the excerpt, and the form it matched is its text.
    for (auto it = map.lower_bound(a); it != map.end() && it->first <= b; ++it)
      if (FitsExcerpt(it->second->text))
        add(it->first, it->second->termNumber, it->second->stem ? 0.9 : 1.0);
  }
  if (words.empty()) return false;
  h.firstHighlighted = static_cast<int32_t>(words.front().word);
  h.hitPosition = words.front().position;
  return true;
}

namespace {

bool IsAscii(std::string_view utf8) {
  return std::all_of(utf8.begin(), utf8.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// UTF-16 of a word into a buffer kept between words; plain ASCII needs no conversion.
void WordText(std::string_view utf8, std::u16string& out) {
  if (IsAscii(utf8)) {
    out.assign(utf8.begin(), utf8.end());
    return;
  }
  out = ToUtf16(utf8);
}

// The excerpt's text, spans and word positions, from the block's words and positions or from the
// words a set kept of them (see ExcerptWindows). False when the hit is not the block's.
template <class Block, class Details>
bool FillEntry(const Block& block, const Details& details, const SearchResultSet& set,
               const HitView& h, SearchResultEntry& e, std::vector<HighlightSpan>& spans) {
  const uint32_t n = block.OccurrenceCount(), a = h.excerptFirst, b = h.excerptLast;
  if (b >= n || a > b) return false;  // not this block's hit
  const HitWord* next = h.words.data();
  const HitWord* end = next + h.words.size();
  // A phrase's spans are joined below; a word search's are the entry's own.
  std::vector<HighlightSpan>& marks = set.phraseLength ? spans : e.highlights;
  marks.clear();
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
    const std::string_view utf8 = block.OccurrenceText(w);
    // Plain ASCII is widened in place: most words of most books are.
    const bool ascii = IsAscii(utf8);
    if (!ascii) WordText(utf8, text);
    const size_t length = ascii ? utf8.size() : text.size();
    if (length > kLongestExcerptWord) continue;
    // The book's own spacing where the index keeps it; the rules guess it for older indexes.
    const std::optional<bool> space = details.SpaceBefore(w);
    if (w != a && !e.excerpt.empty()) {
      bool blank = false;
      if (space) {
        blank = *space;
      } else if (ascii) {
        char16_t wide[kLongestExcerptWord];
        std::copy(utf8.begin(), utf8.end(), wide);
        blank = NeedsBlank(e.excerpt, std::u16string_view(wide, length));
      } else {
        blank = NeedsBlank(e.excerpt, text);
      }
      if (blank) e.excerpt.push_back(u' ');
    }
    while (next != end && next->word < w) ++next;
    if (next != end && next->word == w) {
      auto start = static_cast<uint16_t>(e.excerpt.size());
      marks.push_back({start, static_cast<uint16_t>(start + length), next->term});
    }
    IndexPosition position = here;
    if (w + 1 < n) PagePosition_Blend(following, position, 0.75);
    e.wordPositions.push_back(position);
    e.wordOffsets.push_back(static_cast<uint16_t>(e.excerpt.size()));
    if (ascii) {
      const size_t at = e.excerpt.size();
      e.excerpt.resize(at + length);
      std::copy(utf8.begin(), utf8.end(), e.excerpt.begin() + static_cast<std::ptrdiff_t>(at));
    } else {
      e.excerpt += text;
    }
  }
  if (set.phraseLength) {
    // Each phrase's words become one span.
    for (size_t i = 0; i < spans.size();) {
      size_t j = std::min(i + set.phraseLength - 1, spans.size() - 1);
      e.highlights.push_back({spans[i].start, spans[j].end, spans[i].term});
      i = j + 1;
    }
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
  int32_t chapter =
      h.firstHighlighted >= 0 ? details.Chapter(static_cast<size_t>(h.firstHighlighted)) : -1;
  if (chapter >= 0 && static_cast<size_t>(chapter) < details.chapterTitles.size())
    chapterName = details.chapterTitles[static_cast<size_t>(chapter)];
}

// What a set keeps of its book for the excerpts the page asks for first (the first page in page
// order): each such hit's excerpt words and their positions, so they are made without the index,
// which may have left the cache long before. It stands in for both block and details in FillEntry.
class ExcerptWindows {
  // Eight bytes: a large library keeps fifty for every book it finds. Its bounds and block are
  // its hit's in the set.
  struct Window {
    uint32_t hit = 0;                       // in the set's columns
    uint16_t wordsAt = 0;                   // its first word in words_
    uint8_t pageName = 0, chapterName = 0;  // in names_
  };

 public:
  static constexpr size_t kHits = 50;  // the page's first page of a book's results

  explicit ExcerptWindows(std::shared_ptr<ExcerptWordPool> pool) : pool_(std::move(pool)) {}

  // Hit h of the set; one whose window does not fit is left to be made from the index.
  void Add(const DecodedBlock& block, const BlockDetails& details, uint32_t hit, const HitView& h) {
    // The sizes first: a window that cannot fit needs no names.
    if (words_.size() + (h.excerptLast - h.excerptFirst) + 2 > UINT16_MAX) return;
    std::string page, chapter;
    EntryNames(details, h, page, chapter);
    const uint32_t pageName = Name(page), chapterName = Name(chapter);
    if (names_.size() > UINT8_MAX + size_t{1}) return;
    Window w;
    w.hit = hit;
    w.pageName = static_cast<uint8_t>(pageName);
    w.chapterName = static_cast<uint8_t>(chapterName);
    const uint32_t occurrences = block.OccurrenceCount();
    if (std::none_of(counts_.begin(), counts_.end(),
                     [&](const auto& c) { return c.first == h.block; }))
      counts_.emplace_back(h.block, occurrences);
    // The word after the excerpt gives its last word's blended position.
    const uint32_t through = std::min(h.excerptLast + 1, occurrences - 1);
    // Windows come in page order, and neighbours often overlap: a window that starts inside the
    // stretch of words kept last shares its words and adds only those past it.
    const uint32_t first = h.excerptFirst;
    uint32_t from = first;
    if (!words_.empty() && h.block == tailBlock_ && first >= tailFirst_ && first <= tailLast_ + 1) {
      w.wordsAt = static_cast<uint16_t>(tailAt_ + (first - tailFirst_));
      from = tailLast_ + 1;
      tailLast_ = std::max(tailLast_, through);
    } else {
      tailAt_ = static_cast<uint32_t>(words_.size());
      w.wordsAt = static_cast<uint16_t>(tailAt_);
      tailBlock_ = h.block;
      tailFirst_ = first;
      tailLast_ = through;
    }
    for (uint32_t o = from; o <= through; ++o) {
      words_.push_back(pool_->Number(block.OccurrenceText(o)));
      positions_.push_back(details.Position(o));
      occurrences_.push_back(o);
      const std::optional<bool> space = details.SpaceBefore(o);
      spaceBefore_.push_back(space ? int8_t(*space) : int8_t(-1));
    }
    windows_.push_back(w);
  }
  // Packs what was added; no more is added after.
  void Done() {
    std::sort(windows_.begin(), windows_.end(),
              [](const Window& a, const Window& b) { return a.hit < b.hit; });
    windows_.shrink_to_fit();
    const auto& p = positions_;
    p_.Build(
        p.size(), [&](size_t i) { return p[i].p; },
        [&](size_t i) { return int64_t{occurrences_[i]}; });
    sp1_.Build(p.size(), [&](size_t i) { return static_cast<uint64_t>(p[i].sp1); });
    sp2_.Build(p.size(), [&](size_t i) { return static_cast<uint64_t>(p[i].sp2); });
    std::vector<IndexPosition>().swap(positions_);
    std::vector<uint32_t>().swap(occurrences_);
    word_.Build(words_.size(), [&](size_t i) { return words_[i]; });
    space_.Build(spaceBefore_.size(),
                 [&](size_t i) { return static_cast<uint64_t>(spaceBefore_[i] + 1); });
    std::vector<uint32_t>().swap(words_);
    std::vector<int8_t>().swap(spaceBefore_);
  }
  bool Empty() const { return windows_.empty(); }

  // The view of one hit's window, or null when the set kept none for it.
  class View {
   public:
    View(const ExcerptWindows& all, size_t window, const HitView& h)
        : all_(&all), w_(&all.windows_[window]), first_(h.excerptFirst), block_(h.block) {}
    uint32_t OccurrenceCount() const {
      for (const auto& [block, count] : all_->counts_)
        if (block == block_) return count;
      return 0;
    }
    std::string_view OccurrenceText(size_t o) const {
      return all_->pool_->Text(static_cast<uint32_t>(all_->word_.Get(w_->wordsAt + (o - first_))));
    }
    IndexPosition Position(size_t o) const {
      const size_t k = w_->wordsAt + (o - first_);
      return {all_->p_.Get(k, static_cast<int64_t>(o)), static_cast<int64_t>(all_->sp1_.Get(k)),
              static_cast<int64_t>(all_->sp2_.Get(k))};
    }
    std::optional<bool> SpaceBefore(size_t o) const {
      const int space = static_cast<int>(all_->space_.Get(w_->wordsAt + (o - first_))) - 1;
      return space < 0 ? std::nullopt : std::optional<bool>(space != 0);
    }
    const std::string& PageName() const { return all_->names_[w_->pageName]; }
    const std::string& ChapterName() const { return all_->names_[w_->chapterName]; }

   private:
    const ExcerptWindows* all_;
    const Window* w_;
    uint32_t first_;  // the hit's first excerpt word
    uint16_t block_;
  };
  // Hit h of the set.
  std::optional<View> Find(uint32_t hit, const HitView& h) const {
    auto it = std::lower_bound(windows_.begin(), windows_.end(), hit,
                               [](const Window& w, uint32_t v) { return w.hit < v; });
    if (it == windows_.end() || it->hit != hit) return std::nullopt;
    return View(*this, static_cast<size_t>(it - windows_.begin()), h);
  }

 private:
  // Neighbouring windows mostly share their page and chapter: each name is kept once.
  uint32_t Name(const std::string& name) {
    auto it = std::find(names_.begin(), names_.end(), name);
    if (it != names_.end()) return static_cast<uint32_t>(it - names_.begin());
    names_.push_back(name);
    return static_cast<uint32_t>(names_.size() - 1);
  }

  std::vector<Window> windows_;                        // by id once done
  std::vector<std::pair<uint16_t, uint32_t>> counts_;  // each block's occurrences
  // The stretch of words added last: occurrences tailFirst_ … tailLast_ of a block, from tailAt_ on.
  uint16_t tailBlock_ = 0;
  uint32_t tailFirst_ = 0, tailLast_ = 0, tailAt_ = 0;
  std::vector<std::string> names_;
  // The windows' word texts, each once among the sets of the searching thread: a large library
  // keeps a first page for every book it finds, and books share most of their words.
  std::shared_ptr<ExcerptWordPool> pool_;
  std::vector<uint32_t>
      words_;  // each window word's number in the pool, windows back to back; until packed
  std::vector<IndexPosition> positions_;  // until packed
  std::vector<uint32_t> occurrences_;     // each word's occurrence number, until packed
  std::vector<int8_t>
      spaceBefore_;            // each word's: 1, 0, or -1 for an index without it; until packed
  PackedColumn word_, space_;  // words_ and spaceBefore_ (plus one) once packed
  SlopeColumn p_;              // along the occurrence numbers
  PackedColumn sp1_, sp2_;
};

}  // namespace

// The excerpts of the set's first page in page order are made from what the set keeps, on the
// searching thread, so the page's first look at each book needs no index.
void KeepFirstExcerpts(DecodedIndex& index, const SearchResultSet& set, ExcerptSource& source,
                       const std::shared_ptr<ExcerptWordPool>& pool, bool held) {
  // An index the cache held already serves the first page itself: it stays while it is used. One
  // just taken in waits at the cache's cold end, where a query of many books may push it out.
  if (set.entries.empty() || (held && index.kept.load(std::memory_order_relaxed))) return;
  std::vector<SearchResultHit> first(set.entries.begin(), set.entries.end());
  const size_t count = std::min(first.size(), ExcerptWindows::kHits);
  std::partial_sort(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(count), first.end(),
                    [&](const SearchResultHit& a, const SearchResultHit& b) {
                      return SearchResultHit_PositionBefore(set, a, b);
                    });
  auto windows = std::make_shared<ExcerptWindows>(pool);
  for (size_t i = 0; i < count; ++i) {
    const HitView h = ViewOf(set, first[i]);
    if (h.block >= index.blocks.size()) continue;
    DecodedBlock& block = *index.blocks[h.block];
    const BlockDetails* details = block.Details();
    if (!details || !block.Inverted() || h.excerptLast >= block.OccurrenceCount() ||
        h.excerptFirst > h.excerptLast)
      continue;
    windows->Add(block, *details, first[i].hit, h);
  }
  windows->Done();
  if (!windows->Empty()) source.windows = std::move(windows);
}

}  // namespace detail

using namespace detail;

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
        index = CachedIndexUnchanged({set.source->path, set.source->size, set.source->mtime},
                                     set.source->scramble);
    }
    return index.get();
  };
  out.resize(count);
  HitView h;
  std::vector<HighlightSpan> spans;
  for (size_t i = 0; i < count; ++i) {
    const SearchResultHit& entry = set.entries[first + i];
    SearchResultEntry& e = out[i];
    e.ean = set.ean;
    e.score = set.Score(entry);
    if (entry.hit >= set.hits.Size()) continue;  // not a hit of this set: nothing to show of it
    ViewOf(set, entry, h);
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
    if (windows) window = windows->Find(entry.hit, h);
    if (window) {
      if (FillEntry(*window, *window, set, h, e, spans)) {
        e.pageName = window->PageName();
        e.chapterName = window->ChapterName();
      }
    } else if (DecodedIndex* decoded = indexOfSet(); decoded && h.block < decoded->blocks.size()) {
      DecodedBlock& block = *decoded->blocks[h.block];
      if (const BlockDetails* details = block.Details(); details && block.Inverted())
        if (FillEntry(block, *details, set, h, e, spans))
          EntryNames(*details, h, e.pageName, e.chapterName);
    }
    if (e.pageName.empty()) e.pageName = std::to_string(static_cast<int64_t>(e.hitPosition.p) + 1);
  }
  return out;
}

}  // namespace SearchIndex
