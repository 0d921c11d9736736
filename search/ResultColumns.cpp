// The result columns: packed values, a set's hits column by column, and its scores.
#include "search/SearchIndex.h"

#include <algorithm>
#include <bit>
#include <unordered_map>

#include "search/SearchIndexParts.h"

namespace SearchIndex {

// Keeps a set's hits as parallel columns and derives their scores from them. Hits are appended to
// plain 64-bit vectors; packing turns these into bit-packed columns and frees them, and readers
// take whichever form packed_ selects. An append after packing restores the plain form first, so
// alternating the two rebuilds everything each time. Scoring reads a hit's words back, groups them
// by term and stores each distinct score once, with a number per hit. Scores cover the hits
// present when they are set; a hit added later reads as 0 until they are set again.
uint32_t SearchHitColumns::Add(uint32_t excerptFirst, uint32_t excerptLast, uint16_t block,
                               int32_t uid, const HitWord* words, size_t count) {
  if (packed_) Unpack();
  rawFirst_.push_back(excerptFirst);
  // An end before the start is stored as span 0, so ExcerptLast then returns the excerpt's first
  // word.
  rawSpan_.push_back(excerptLast >= excerptFirst ? excerptLast - excerptFirst : 0);
  const uint32_t hit = static_cast<uint32_t>(hits_);
  // A run goes on only while block and uid both follow: after a run with first 0 and uid 0, hit 3
  // with uid 3 joins it, uid 7 opens a new one. The sum is 64-bit so that it cannot overflow near
  // the largest uid.
  if (runs_.empty() || runs_.back().block != block ||
      int64_t{runs_.back().uid} + (hit - runs_.back().first) != int64_t{uid})
    runs_.push_back({hit, block, uid});
  for (size_t i = 0; i < count; ++i) {
    const HitWord& w = words[i];
    rawWord_.push_back(
        static_cast<uint32_t>(w.word - excerptFirst));  // modulo 2^32 for a word before it
    rawTerm_.push_back(static_cast<uint32_t>(w.term));
    size_t weight = 0;
    // Comparing bits lets a NaN weight find its own earlier entry; with == each NaN would add
    // another.
    while (weight < weights_.size() &&
           std::bit_cast<uint64_t>(weights_[weight]) != std::bit_cast<uint64_t>(w.weight))
      ++weight;
    if (weight == weights_.size()) weights_.push_back(w.weight);
    rawWeight_.push_back(weight);
    rawP_.push_back(std::bit_cast<uint64_t>(w.position.p));
    rawSp1_.push_back(static_cast<uint64_t>(w.position.sp1));
    rawSp2_.push_back(static_cast<uint64_t>(w.position.sp2));
  }
  words_ += count;
  // The end of this hit is the start of the next, so the vector holds one more value than there
  // are hits and WordCount can subtract neighbours.
  rawWordsAt_.push_back(words_);
  return static_cast<uint32_t>(hits_++);
}

void SearchHitColumns::Pack() {
  if (packed_) return;
  auto pack = [](PackedColumn& column, std::vector<uint64_t>& raw) {
    column.Build(raw.size(), [&](size_t i) { return raw[i]; });
    std::vector<uint64_t>().swap(raw);
  };
  pack(span_, rawSpan_);
  {
    // A word's coordinate is its number: its hit's excerpt start plus its distance from it.
    std::vector<int64_t> word(words_);
    // Must give the same 32-bit number as Word(), which supplies the coordinate on reading; a
    // different one would decode another position. It needs the plain starts, offsets and word
    // distances, so those are packed and freed only afterwards.
    for (size_t hit = 0; hit < hits_; ++hit)
      for (size_t k = rawWordsAt_[hit]; k < rawWordsAt_[hit + 1]; ++k)
        word[k] = static_cast<uint32_t>(rawFirst_[hit] + rawWord_[k]);
    p_.Build(
        words_, [&](size_t k) { return std::bit_cast<double>(rawP_[k]); },
        [&](size_t k) { return word[k]; });
    std::vector<uint64_t>().swap(rawP_);
  }
  pack(first_, rawFirst_);
  // Starts 0, 1, 2, 5 become 0, 0, 0, 2. A hit without words can make the difference wrap, and
  // adding the index back undoes that.
  wordsAt_.Build(hits_ + 1, [&](size_t i) { return rawWordsAt_[i] - i; });  // modulo 2^64
  std::vector<uint64_t>().swap(rawWordsAt_);
  pack(word_, rawWord_);
  pack(term_, rawTerm_);
  pack(weight_, rawWeight_);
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
  rawWordsAt_.resize(hits_ + 1);
  for (size_t i = 0; i <= hits_; ++i) rawWordsAt_[i] = wordsAt_.Get(i) + i;
  unpack(word_, words_, rawWord_);
  unpack(term_, words_, rawTerm_);
  unpack(weight_, words_, rawWeight_);
  rawP_.resize(words_);
  // packed_ is still true here, so Word() reads the packed columns. They may be emptied, and the
  // flag cleared, only after this loop.
  for (uint32_t hit = 0; hit < hits_; ++hit)
    for (size_t k = rawWordsAt_[hit]; k < rawWordsAt_[hit + 1]; ++k)
      rawP_[k] = std::bit_cast<uint64_t>(p_.Get(k, Word(hit, k)));
  unpack(sp1_, words_, rawSp1_);
  unpack(sp2_, words_, rawSp2_);
  for (auto* column : {&first_, &span_, &wordsAt_, &word_, &term_, &weight_, &sp1_, &sp2_})
    *column = PackedColumn();
  p_ = SlopeColumn();
  packed_ = false;
}

// A fresh object also brings back the single leading 0 in rawWordsAt_, which the next Add relies
// on.
void SearchHitColumns::Clear() { *this = SearchHitColumns(); }

size_t SearchHitColumns::Bytes() const {
  size_t bytes = weights_.capacity() * 8 + runs_.capacity() * sizeof(Run);
  for (const auto* raw : {&rawFirst_, &rawSpan_, &rawWordsAt_, &rawWord_, &rawTerm_, &rawWeight_,
                          &rawP_, &rawSp1_, &rawSp2_})
    bytes += raw->capacity() * 8;
  for (const auto* column : {&first_, &span_, &wordsAt_, &word_, &term_, &weight_, &sp1_, &sp2_})
    bytes += column->Bytes();
  return bytes + p_.Bytes();
}

const SearchHitColumns::Run& SearchHitColumns::RunOf(uint32_t hit) const {
  // Finds the first run that starts after the hit, then steps back one: with runs starting at 0, 5
  // and 9, hit 7 stops at 9 and yields 5. At least one hit must have been added.
  auto it = std::upper_bound(runs_.begin(), runs_.end(), hit,
                             [](uint32_t h, const Run& r) { return h < r.first; });
  return *std::prev(it);  // a hit lies in a run from its Add on
}

namespace {

// The entry's term hits in term order, each with its weight (its last word's) and its words.
struct TermWords {
  int32_t term = 0;
  double weight = 0.0;
  std::vector<uint32_t> words;
};

// Fills terms[0 … the returned count − 1]; the lists keep their room from one entry to the next.
size_t GroupByTerm(const SearchResultSet& set, const SearchResultHit& h,
                   std::vector<TermWords>& terms) {
  size_t used = 0;
  const SearchHitColumns& hits = set.hits;
  if (h.hit >= hits.Size()) return 0;
  for (size_t k = hits.WordsAt(h.hit), end = k + hits.WordCount(h.hit); k < end; ++k) {
    const HitWord w{hits.Word(h.hit, k), hits.Term(k), hits.Weight(k), {}};
    size_t at = 0;
    while (at < used && terms[at].term < w.term) ++at;
    if (at == used || terms[at].term != w.term) {
      // The spare slot is added at the end and swapped down into place, so word lists move without
      // being copied.
      if (used == terms.size()) terms.emplace_back();
      // Keep term order: move the later terms one place on.
      for (size_t j = used; j > at; --j) std::swap(terms[j], terms[j - 1]);
      terms[at].term = w.term;
      // The slot may still hold an earlier entry's words; clearing drops them but keeps the
      // capacity.
      terms[at].words.clear();
      ++used;
    }
    terms[at].weight = w.weight;
    terms[at].words.push_back(w.word);
  }
  return used;
}

// Two terms of weight 1 at words 10 and 12, with two terms required: 0.1 for each term, 2 / 2 for
// nearness, 0.25 for order and 1 for completeness, 2.45 in all.
double ScoreEntry(const std::vector<TermWords>& all, size_t count, int32_t queryTerms) {
  double score = 0.0;
  const auto terms = all.begin(), last = all.begin() + static_cast<std::ptrdiff_t>(count);
  for (auto t = terms; t != last; ++t) {
    score += 0.1 * t->weight * static_cast<double>(t->words.size());
    for (auto u = std::next(t); u != last; ++u) {
      // Also the cap: words further apart than this count as this far.
      uint64_t d = 1000000;
      bool before = false;
      for (uint32_t i : t->words)
        for (uint32_t j : u->words) {
          // The smaller is taken from the larger because the unsigned difference would otherwise
          // wrap.
          d = std::min<uint64_t>(d, i > j ? i - j : j - i);
          before = before || i < j;
        }
      // The same word under two terms is no closer than neighbours.
      score += (t->weight + u->weight) / static_cast<double>(std::max<uint64_t>(d, 1));
      if (before) score += 0.25;
    }
  }
  if (static_cast<int32_t>(count) == queryTerms) score += 1.0;
  return score;
}

}  // namespace

std::vector<double> HitScores(const SearchResultSet& set) {
  // One buffer serves all entries. ScoreEntry receives it by reference and reads it only after
  // GroupByTerm has filled it.
  std::vector<TermWords> terms;
  std::vector<double> scores(set.hits.Size(), 0.0);
  for (const auto& h : set.entries)
    if (h.hit < scores.size())
      scores[h.hit] = ScoreEntry(terms, GroupByTerm(set, h, terms), set.requiredTerms);
  return scores;
}

void SearchResultSet::SetHitScores() {
  SetScores(HitScores(*this));
  // Set last, because SetScores clears the flag.
  hitScores_ = true;
}

void SearchResultSet::SetScores(const std::vector<double>& byHit) {
  // Scores are compared by their bits, so NaN and -0 stay apart. A set has a few distinct ones,
  // looked for in a short list before a map is needed.
  constexpr size_t kListed = 16;
  std::vector<double> values;
  std::vector<uint64_t> bits;
  std::unordered_map<uint64_t, uint32_t> numberOf;
  std::vector<uint32_t> numbers(hits.Size(), 0);
  for (size_t i = 0; i < numbers.size(); ++i) {
    // Hits past the end of byHit score 0, and surplus scores are ignored.
    const double score = i < byHit.size() ? byHit[i] : 0.0;
    const uint64_t key = std::bit_cast<uint64_t>(score);
    uint32_t number = 0;
    if (values.size() <= kListed) {
      while (number < bits.size() && bits[number] != key) ++number;
      if (number == bits.size()) {
        values.push_back(score);
        bits.push_back(key);
        // The 17th distinct score is still found by the list search; it then moves all 17 into the
        // map, which serves every later hit.
        if (values.size() > kListed)
          for (uint32_t k = 0; k < bits.size(); ++k) numberOf.emplace(bits[k], k);
      }
    } else {
      // An existing key keeps its number; a new one gets the index at which its score is appended
      // next.
      auto [it, added] = numberOf.emplace(key, static_cast<uint32_t>(values.size()));
      if (added) values.push_back(score);
      number = it->second;
    }
    numbers[i] = number;
  }
  scoreNumbers_.Build(numbers.size(), [&](size_t i) { return numbers[i]; });
  scoreValues_ = std::move(values);
  scoreCount_ = numbers.size();
  hitScores_ = false;
}

std::vector<double> SearchResultSet::Scores() const {
  std::vector<double> scores(hits.Size());
  for (uint32_t i = 0; i < scores.size(); ++i) scores[i] = Score({i});
  return scores;
}

IndexPosition SearchHitColumns::Position(uint32_t hit, size_t k) const {
  const double p = packed_ ? p_.Get(k, Word(hit, k)) : std::bit_cast<double>(rawP_[k]);
  return {p, static_cast<int64_t>(At(sp1_, rawSp1_, k)),
          static_cast<int64_t>(At(sp2_, rawSp2_, k))};
}

// Get adds a stored integer to the bits of this result, so a change in even the last bit would
// alter the decoded values. With at 2, slope 0.5 and x four past the line's own, the result is 4.
double SlopeColumn::Predict(const Line& line, int64_t x) {
  // Two statements, so that no compiler fuses them into one rounding.
  const double step = line.slope * static_cast<double>(x - line.x);
  return line.at + step;
}

}  // namespace SearchIndex
