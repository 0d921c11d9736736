// Matching: the terms asked for, their case forms and stems, and their occurrences in a block.
#include <algorithm>

#include "port/Text.h"
#include "search/SearchIndexParts.h"
#include "search/StemWord.h"
#include "search/StopWords.h"

namespace SearchIndex {
namespace {


// These helpers look at ASCII letters only and ignore the locale, so the bytes of multi-byte UTF-8
// characters pass through unchanged.
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
char ToUpper(char c) { return IsLower(c) ? static_cast<char>(c - 32) : c; }
char ToLower(char c) { return IsUpper(c) ? static_cast<char>(c + 32) : c; }

}  // namespace

namespace detail {
namespace {

// A variant takes its parent's term number, so its occurrences count for the term asked for. The
// parent pointer stays good when the record moves into the table, because only the owning pointer
// moves.
std::unique_ptr<TermMatch> MakeVariant(TermMatch& parent, int32_t found, const std::string& text,
                                       int stem, bool stopWord) {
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
  // The two vectors run in parallel, so that lists[i] belongs to found[i]. Forms that are not in
  // the book are left out and receive no list.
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
    // This points into the list's own buffer, so the list must not be resized or replaced
    // afterwards without setting it again.
    found[i]->occurrences = found[i]->list.data();
    found[i]->occurrenceCount = static_cast<int32_t>(found[i]->list.size());
  }
  return true;
}

}  // namespace

bool MatchTerms(DecodedBlock& block, const std::vector<std::string>& terms, bool phrase,
                std::vector<TermMatch*>& termList, TermTable& table) {
  // For a phrase only the first word is looked up in the index; the others are checked against the
  // words that follow each of its occurrences. The records in found are temporary, and just the
  // starts survive in the one phrase record.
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
    // Plain ASCII on both sides compares letter by letter; anything else as the port folds case.
    auto isAscii = [](std::string_view t) {
      return std::all_of(t.begin(), t.end(),
                         [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    };
    // Worked out once per term, since the comparison below runs for many occurrences.
    std::vector<char> asciiTerm(n);
    for (size_t i = 0; i < n; ++i) asciiTerm[i] = isAscii(terms[i]);
    auto same = [&](std::string_view word, size_t i) {
      const std::string& term = terms[i];
      if (asciiTerm[i] && isAscii(word))
        return word.size() == term.size() &&
               std::equal(word.begin(), word.end(), term.begin(),
                          [](char x, char y) { return ToLower(x) == ToLower(y); });
      return TMRVU_ComparePathsNoCase(std::string(word), term) == 0;
    };
    for (const auto& form : found) {
      for (int32_t k = 0; k < form->occurrenceCount; ++k) {
        size_t o = static_cast<size_t>(form->occurrences[k]);
        bool match = true;
        // For "The old man", an occurrence of "the" at 40 needs "old" at 41 and "man" at 42, in
        // any case. The bound on total rejects a phrase that would run past the block's last word.
        for (size_t i = 1; i < n && match; ++i)
          match = o + i < total && same(block.OccurrenceText(o + i), i);
        if (match) record->phraseStarts.push_back(static_cast<int32_t>(o));
      }
    }
    // A one-letter capital's Capitalised form is the term itself: count each start once.
    std::sort(record->phraseStarts.begin(), record->phraseStarts.end());
    record->phraseStarts.erase(
        std::unique(record->phraseStarts.begin(), record->phraseStarts.end()),
        record->phraseStarts.end());
    // The table owns the record and termList holds a bare pointer to it, so the table must outlive
    // the list.
    termList.push_back(record.get());
    table.emplace(terms[0], std::move(record));
    return true;
  }
  std::vector<TermMatch*> all;
  for (const auto& term : terms) {
    // Empty and repeated terms get no record and use up no number. Starting from empty containers,
    // "red", "", "red", "sea" yields red as 0 and sea as 1, each equal to its place in termList.
    if (term.empty() || table.count(term)) continue;
    auto record = std::make_unique<TermMatch>();
    record->text = term;
    record->stopWord = IsStopWord(term);
    record->termNumber = static_cast<int32_t>(termList.size());
    // A term absent from the book still keeps its record and number, as its variants or stem may
    // be present.
    record->wordId = block.Find(term);
    std::vector<std::string> forms;
    if (CaseVariants(term, forms))
      for (const auto& form : forms) {
        int32_t found = block.Find(form);
        if (found >= 0)
          record->variants.push_back(MakeVariant(*record, found, form, 0, record->stopWord));
      }
    std::string stem;
    if (StemWord(term, stem)) {
      // The stem is tested on its own, because it may be a stop word where the term is not, or the
      // reverse.
      bool stemStop = IsStopWord(stem);
      int32_t found = block.Find(stem);
      if (found >= 0) record->variants.push_back(MakeVariant(*record, found, stem, 1, stemStop));
      // CaseVariants appends, so without clearing, the term's own forms would be added again as
      // stem forms with the lower weight.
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
  // Occurrences are collected in one call after all look-ups, for records and variants together.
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

// When two forms claim the same occurrence, the one added last wins: "Read" and "read" are each a
// case form of the other, so the record later in the table takes both words. The map points into
// the table and must not outlive it. Phrase records ignore skipStopWords.
void MapOccurrences(const TermTable& table, OccurrenceMap& map, bool skipStopWords) {
  auto add = [&](const TermMatch& t) {
    if (skipStopWords && t.stopWord) return;
    for (int32_t k = 0; k < t.occurrenceCount; ++k)
      map[static_cast<uint32_t>(t.occurrences[k])] = &t;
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

// Returns -1 and leaves weight alone when the word is no hit. A phrase has a single record, so the
// word's place in the hit stands in for the term number: with a hit from 40 to 42, word 41 gives
// 1.
int32_t LookupOccurrence(const OccurrenceMap& map, bool phrase, uint32_t word,
                         const std::vector<SearchHit>& hits, double& weight) {
  if (phrase) {
    // Phrase hits all have the same length, so their ends ascend like their starts.
    auto it = std::partition_point(hits.begin(), hits.end(),
                                   [&](const SearchHit& h) { return h.last < word; });
    // The hit found is the first that ends at or after the word; if it starts later, the word lies
    // between hits.
    if (it == hits.end() || it->first > word) return -1;
    weight = 1.0;
    return static_cast<int32_t>(word - it->first);
  }
  auto it = map.find(word);
  if (it == map.end()) return -1;
  weight = it->second->stem ? 0.9 : 1.0;
  return it->second->termNumber;
}

}  // namespace detail

// Appends the two usual forms the word does not already have: "read" gives "Read" and "READ",
// "READ" gives "Read" and "read", and "Read" gives "READ" and "read". A word that does not begin
// with an ASCII letter leaves forms untouched and returns false.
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

// The words must be in ascending byte order, as the binary search compares views that way. The
// index found serves as the word's id, and -1 means it is absent.
int32_t FindWord(const std::vector<std::string_view>& words, std::string_view text) {
  auto it = std::lower_bound(words.begin(), words.end(), text);
  if (it == words.end() || *it != text) return -1;
  return static_cast<int32_t>(it - words.begin());
}

}  // namespace SearchIndex
