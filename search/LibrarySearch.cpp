/*
 * Serves two searches that meet only in their source of annotations. SearchAnnotations matches
 * terms as plain substrings: it filters stored annotations by product and style, scores each term
 * and then its stem over the fields and tags, and groups the hits by EAN. Full text runs in three
 * steps whose order matters: SearchLibraryIndex gathers index paths and runs the engine,
 * AttachAnnotationsToSearchResults scores a result set and records on it the annotations that hold
 * hits, and SearchResultDetails builds page entries and marks those annotations in their excerpts.
 * The result set carries the state between the last two steps, so details made before scoring lack
 * the marks that scoring makes possible.
 */
#include "search/LibrarySearch.h"

#include <algorithm>
#include <cstdlib>

#include "port/Text.h"
#include "search/StemWord.h"

namespace LibrarySearch {

namespace {

// These must equal the keys of the field map built in SearchAnnotations, since a name missing
// there is skipped silently. They also become keys of the result's matches, beside "tag".
const char* const kTextFields[] = {"annotationText", "linkDescription", "linkTitle", "linkUrl"};

// Folding replaces one UTF-16 unit by one unit, so offsets found in the folded text also hold in
// the unfolded one. Letters outside A to Z keep their case and must match exactly.
std::u16string LowerAscii(const std::string& utf8) {
  std::u16string s = TMRVP_Utf8ToWide(utf8);
  for (char16_t& c : s)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
  return s;
}

// Empty parts are kept and blanks are not trimmed: "a,,b" gives "a", "" and "b". A tag match
// stores the part's index, so dropping empty parts would shift the numbers.
std::vector<std::string> SplitAtCommas(const std::string& text) {
  std::vector<std::string> parts;
  if (text.empty()) return parts;
  size_t at = 0;
  for (;;) {
    size_t comma = text.find(',', at);
    // With no comma left, npos - at still exceeds what remains, and substr cuts it to the end of
    // the text.
    parts.push_back(text.substr(at, comma - at));
    if (comma == std::string::npos) return parts;
    at = comma + 1;
  }
}

int ComparePositions(const IndexPosition& a, const IndexPosition& b) {
  if (a.p != b.p) return a.p < b.p ? -1 : 1;
  if (a.sp1 != b.sp1) return a.sp1 < b.sp1 ? -1 : 1;
  if (a.sp2 != b.sp2) return a.sp2 < b.sp2 ? -1 : 1;
  return 0;
}

// Both ends belong to the range, so a word standing exactly on the annotation's last position is
// inside.
bool Inside(const IndexPosition& p, const IndexPosition& start, const IndexPosition& end) {
  return ComparePositions(start, p) <= 0 && ComparePositions(p, end) <= 0;
}

// A span's end: the offset given, less one when a blank stands just before it.
int16_t SpanEnd(const std::u16string& excerpt, size_t offset) {
  if (offset > 0 && offset <= excerpt.size() && excerpt[offset - 1] == u' ') --offset;
  return static_cast<int16_t>(std::min<size_t>(offset, INT16_MAX));
}

// The number of the entry's terms with a hit inside the annotation.
int32_t TermsInside(const SearchIndex::SearchResultSet& set, const SearchIndex::SearchResultHit& h,
                    const IndexPosition& start, const IndexPosition& end) {
  const SearchIndex::SearchHitColumns& hits = set.hits;
  // A hit that has no row in the columns counts as having no terms inside.
  if (h.hit >= hits.Size()) return 0;
  std::vector<int32_t> inside;
  for (size_t k = hits.WordsAt(h.hit), last = k + hits.WordCount(h.hit); k < last; ++k) {
    const SearchIndex::HitWord w = hits.WordOf(h.hit, k);
    // A term is counted once however often it occurs: terms 0, 0 and 2 inside the range give 2.
    // The scoring compares this number with requiredTerms, so repeats must not raise it.
    if (Inside(w.position, start, end) &&
        std::find(inside.begin(), inside.end(), w.term) == inside.end())
      inside.push_back(w.term);
  }
  return static_cast<int32_t>(inside.size());
}

// Turns each unbroken run of excerpt words inside the annotation into one span. An annotation that
// covers part of the excerpt but none of the entry's term hits is left unmarked.
void MarkAnnotationSpans(SearchIndex::SearchResultEntry& e, const SearchIndex::AnnotationRange& a) {
  bool holdsHit = false;
  for (const auto& [term, hits] : e.termHits)
    for (const auto& p : hits.positions) holdsHit = holdsHit || Inside(p, a.start, a.end);
  if (!holdsHit) return;
  SearchIndex::AnnotationSpan open;
  // The two lists are read in parallel, so the shorter one sets the bound.
  const size_t words = std::min(e.wordPositions.size(), e.wordOffsets.size());
  for (size_t w = 0; w < words; ++w) {
    if (!Inside(e.wordPositions[w], a.start, a.end)) {
      // A negative start means that no span is open; resetting to a fresh span relies on that
      // being its default.
      if (open.start >= 0) {
        // The run ends where the first outside word begins, less the blank. With words at 0, 4 and
        // 10 and only the first two inside, the end is 10 - 1 = 9.
        open.end = SpanEnd(e.excerpt, e.wordOffsets[w]);
        e.annotations.push_back(open);
        open = {};
      }
    } else if (open.start < 0) {
      open.start = static_cast<int16_t>(e.wordOffsets[w]);
      open.style = a.style;
    }
  }
  // A run that reaches the last word has no following offset to end at, so the end comes from that
  // word's own length.
  if (open.start >= 0 && words > 0) {
    open.end = SpanEnd(e.excerpt, e.wordOffsets[words - 1] + e.lastWord.size());
    e.annotations.push_back(open);
  }
}

}  // namespace

bool FindTermMatches(const std::string& term, const std::string& text, MatchList* matches,
                     int32_t termIndex) {
  // An empty term would be found at every offset and the loop below would not advance.
  if (term.empty() || text.empty()) return false;
  const std::u16string t = LowerAscii(term), s = LowerAscii(text);
  bool found = false;
  // The search resumes behind each match, so matches do not overlap: "aa" in "aaaa" is found at 0
  // and 2, not at 1.
  for (size_t at = s.find(t); at != std::u16string::npos; at = s.find(t, at + t.size())) {
    found = true;
    if (!matches) break;
    matches->push_back({static_cast<int32_t>(at), static_cast<int32_t>(at + t.size()), termIndex});
  }
  return found;
}

// Only starts are compared, so a match of another length or term at a listed start is dropped and
// earns no score. Because target grows during the loop, repeats within added are caught too.
int MergeNewMatches(MatchList& target, const MatchList& added) {
  int appended = 0;
  for (const Match& m : added) {
    bool listed = std::any_of(target.begin(), target.end(),
                              [&](const Match& t) { return t.start == m.start; });
    if (!listed) {
      target.push_back(m);
      ++appended;
    }
  }
  return appended;
}

void ScoreTermInFields(const std::string& term, int32_t termIndex,
                       const std::map<std::string, std::string>& fields,
                       const std::vector<std::string>& tags, double& score,
                       std::map<std::string, MatchList>& matches, double weight) {
  // An entry in matches is created only after a hit. SearchAnnotations depends on this when it
  // takes an empty map to mean that nothing was found.
  for (const char* name : kTextFields) {
    auto field = fields.find(name);
    if (field == fields.end()) continue;
    MatchList found;
    if (FindTermMatches(term, field->second, &found, termIndex))
      score += weight * MergeNewMatches(matches[name], found);
  }
  // A tag counts once per term however often the term occurs in it. As its index serves as the
  // start, a second term hitting the same tag adds nothing.
  MatchList tagMatches;
  for (size_t i = 0; i < tags.size(); ++i)
    if (FindTermMatches(term, tags[i], nullptr, termIndex))
      tagMatches.push_back({static_cast<int32_t>(i), -1, termIndex});
  if (!tagMatches.empty()) score += weight * MergeNewMatches(matches["tag"], tagMatches);
}

// Orders 1 and 2 leave ties equal, and an unknown order makes all results equal; the stable sort
// then keeps them as the source listed them.
bool AnnotationResultLess(const AnnotationResult& a, const AnnotationResult& b, int order) {
  int byPosition = ComparePositions(a.annotation.start, b.annotation.start);
  switch (order) {
    case 1: return a.score > b.score;
    case 2: return byPosition < 0;
    case 3: return a.score != b.score ? a.score > b.score : byPosition < 0;
    case 4: return byPosition != 0 ? byPosition < 0 : a.score > b.score;
    default: return false;
  }
}

void SearchAnnotations(AnnotationResults& out, AnnotationSource& source,
                       const std::vector<std::string>& styles,
                       const std::vector<std::string>& terms,
                       const std::vector<std::string>& products, int order,
                       bool /*documentFlag: changes nothing*/, bool combine) {
  std::vector<std::string> searched;
  // Combined terms become one string that must occur as a whole, blanks included, and its matches
  // carry term index 0.
  if (combine) {
    std::string joined;
    for (size_t i = 0; i < terms.size(); ++i) joined += (i ? " " : "") + terms[i];
    searched.push_back(joined);
  } else {
    searched = terms;
  }
  for (StoredAnnotation& a : source.AllAnnotations()) {
    if (!products.empty() && std::find(products.begin(), products.end(), a.ean) == products.end())
      continue;
    // A style passes when a wanted one occurs anywhere in it, ASCII case ignored.
    if (!styles.empty() && std::none_of(styles.begin(), styles.end(), [&](const std::string& s) {
          return FindTermMatches(s, a.style, nullptr, 0);
        }))
      continue;
    const std::map<std::string, std::string> fields = {{"annotationText", a.note},
                                                       {"linkDescription", a.linkDescription},
                                                       {"linkTitle", a.linkTitle},
                                                       {"linkUrl", a.linkUrl}};
    const std::vector<std::string> tags = SplitAtCommas(a.tags);
    AnnotationResult result;
    for (size_t i = 0; i < searched.size(); ++i) {
      const auto index = static_cast<int32_t>(i);
      ScoreTermInFields(searched[i], index, fields, tags, result.score, result.matches, 1.0);
      std::string stem;
      // The stem comes second so that full matches claim their starts first. If "books" stems to
      // "book", the note "books and a book" scores 1.0 at 0 and 0.9 at 12; the stem's match at 0
      // is dropped.
      if (!combine && StemWord(searched[i], stem))
        ScoreTermInFields(stem, index, fields, tags, result.score, result.matches, 0.9);
    }
    if (result.matches.empty()) continue;
    // Copied first, because the move below may empty a.ean before it is needed as the key.
    std::string ean = a.ean;
    result.annotation = std::move(a);
    out[ean].push_back(std::move(result));
  }
  if (order < 1 || order > 4) return;
  for (auto& [ean, list] : out)
    std::stable_sort(list.begin(), list.end(),
                     [order](const AnnotationResult& a, const AnnotationResult& b) {
                       return AnnotationResultLess(a, b, order);
                     });
}

std::vector<std::string> AnnotationSource::SearchableProducts(
    const std::vector<std::string>& eans, const std::function<bool()>& stopped) {
  std::vector<std::string> out;
  for (const auto& ean : eans) {
    // Stopping returns the books gathered so far, so the caller has to check the stop itself to
    // tell a partial list from a full one.
    if (stopped()) break;
    if (IsProductInLibrary(ean)) out.push_back(ean);
  }
  return out;
}

bool SearchLibraryIndex(SearchIndex::ResultsMap& out, const std::vector<std::string>& eans,
                        const std::vector<std::string>& terms, bool phrase,
                        const SearchIndex::AbortFlag* stop, SearchEventSink* sink,
                        AnnotationSource& library, const IndexPathOf& indexPath) {
  auto stopped = [&] { return stop && stop->load(std::memory_order_relaxed); };
  std::vector<std::pair<std::string, std::string>> pairs;
  if (stopped()) return false;
  for (const auto& ean : library.SearchableProducts(eans, stopped)) {
    if (stopped()) return false;
    std::string path = indexPath(ean);
    if (!path.empty()) pairs.emplace_back(ean, std::move(path));
  }
  if (pairs.empty() || stopped()) return false;
  // This flag lives on the stack and its address goes to the sink, which must not use it after
  // SearchFinished.
  SearchIndex::AbortFlag engineStop{0};
  if (sink) sink->SearchStarted(&engineStop);
  bool result = SearchIndex::SearchProducts(out, pairs, &engineStop, terms, phrase);
  if (sink) sink->SearchFinished();
  return result;
}

void AttachAnnotationsToSearchResults(SearchIndex::SearchResultSet& set, AnnotationSource& source) {
  // A set already scored is passed over, as a second run would add the annotation bonuses again
  // and list the annotations twice.
  if (!set.scored && !set.entries.empty()) {
    // The search scores its hits on its own threads; a set made otherwise is scored here.
    const bool own = set.HasHitScores();
    std::vector<double> scores = own ? std::vector<double>() : SearchIndex::HitScores(set);
    bool changed = !own;
    if (source.IsProductInLibrary(set.ean)) {
      if (own) scores = set.Scores();
      for (const StoredAnnotation& a : source.AnnotationsOf(set.ean)) {
        bool holdsHit = false;
        for (const SearchIndex::SearchResultHit h : set.entries) {
          int32_t s = TermsInside(set, h, a.start, a.end);
          if (s == 0) continue;
          holdsHit = true;
          if (set.requiredTerms > 0 && h.hit < scores.size()) {
            // All required terms inside one annotation earn 15; a part earns its share of 10, so 2
            // of 4 terms give 5.0. Bonuses from several annotations add up.
            scores[h.hit] += s == set.requiredTerms ? 15.0 : 10.0 * s / set.requiredTerms;
            changed = true;
          }
        }
        // Its spans are marked in the excerpts, which are made when the page asks for them.
        if (holdsHit) set.annotations.push_back({a.start, a.end, a.style});
      }
    }
    if (changed) set.SetScores(scores);
  }
  // Compared after SetScores so that the bonuses count. An empty set yields true without front()
  // being called.
  set.allScoresEqual = std::all_of(set.entries.begin(), set.entries.end(), [&](const auto& e) {
    return set.Score(e) == set.Score(set.entries.front());
  });
  set.scored = true;
}

std::vector<SearchIndex::SearchResultEntry> SearchResultDetails(
    const SearchIndex::SearchResultSet& set, size_t first, size_t count) {
  auto entries = SearchIndex::MakeEntries(set, first, count);
  // Every recorded annotation is tried on each entry; MarkAnnotationSpans drops those without a
  // hit in that entry.
  for (auto& e : entries)
    for (const auto& a : set.annotations) MarkAnnotationSpans(e, a);
  return entries;
}

}  // namespace LibrarySearch
