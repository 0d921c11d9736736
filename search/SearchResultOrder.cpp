/*
 * Sorts a result set's entry list in place. Scores, and positions where the order needs them, are
 * first copied into vectors indexed by an entry's hit number, so that comparisons read plain
 * memory. Two three-way comparisons, one for scores and one for positions, are then used alone or
 * one after the other, the second deciding only ties of the first.
 */
#include "search/SearchResultOrder.h"

#include <algorithm>
#include <cmath>

namespace {

using SearchIndex::SearchResultHit;

// < 0 when a's hit lies before b's; positions that are not numbers come last.
int ComparePositions(const SearchIndex::IndexPosition& a, const SearchIndex::IndexPosition& b) {
  bool an = std::isnan(a.p), bn = std::isnan(b.p);
  if (an != bn) return an ? 1 : -1;
  // Two positions that are both NaN skip this step and are still ordered by sp1 and sp2.
  if (!an && a.p != b.p) return a.p < b.p ? -1 : 1;
  // Sub-positions compare as unsigned, so a negative one comes after the non-negative ones: -1
  // becomes 2^64 - 1.
  uint64_t a1 = static_cast<uint64_t>(a.sp1), b1 = static_cast<uint64_t>(b.sp1);
  if (a1 != b1) return a1 < b1 ? -1 : 1;
  uint64_t a2 = static_cast<uint64_t>(a.sp2), b2 = static_cast<uint64_t>(b.sp2);
  if (a2 != b2) return a2 < b2 ? -1 : 1;
  return 0;
}

// < 0 when a is more relevant than b; NaN scores are the least relevant.
int CompareScores(double a, double b) {
  bool an = std::isnan(a), bn = std::isnan(b);
  // Two NaN scores must count as equal, or std::sort would lack the consistent ordering it
  // requires.
  if (an || bn) return an == bn ? 0 : (an ? 1 : -1);
  if (a == b) return 0;
  return a > b ? -1 : 1;
}

}  // namespace

void SearchResultSet_Sort(int order, SearchIndex::SearchResultSet& set,
                          const TMRVU_AttachAnnotations& attach) {
  // Attaching comes before the scores are copied below, so the sort sees what it changed.
  if (!set.scored && attach) attach(set);
  if (set.sortOrder == order) return;
  if (order < kSearchOrderScore || order > kSearchOrderPositionScore) return;
  // The hits' positions are unpacked once for the sort. The order travels in the comparison
  // itself, so sorts on several threads do not meet.
  const std::vector<double> scores = set.Scores();
  auto score = [&](const SearchResultHit& h) {
    return h.hit < scores.size() ? scores[h.hit] : 0.0;
  };
  std::vector<SearchIndex::IndexPosition> at;
  if (order != kSearchOrderScore) {
    at.resize(set.hits.Size());
    for (uint32_t i = 0; i < at.size(); ++i) at[i] = set.hits.HitPosition(i);
  }
  auto position = [&](const SearchResultHit& h) {
    return h.hit < at.size() ? at[h.hit] : SearchIndex::IndexPosition{std::nan(""), 0, 0};
  };
  std::vector<SearchIndex::SearchResultHit>& entries = set.entries.List();
  std::sort(entries.begin(), entries.end(),
            [&](const SearchResultHit& a, const SearchResultHit& b) {
              int c = 0;
              switch (order) {
                case kSearchOrderScore: c = CompareScores(score(a), score(b)); break;
                case kSearchOrderPosition: c = ComparePositions(position(a), position(b)); break;
                case kSearchOrderScorePosition:
                  c = CompareScores(score(a), score(b));
                  if (c == 0) c = ComparePositions(position(a), position(b));
                  break;
                default:
                  c = ComparePositions(position(a), position(b));
                  if (c == 0) c = CompareScores(score(a), score(b));
                  break;
              }
              // Entries that tie completely may come out in either order, as std::sort is not
              // stable.
              return c < 0;
            });
  set.entries.Unlist();
  set.sortOrder = order;
}

bool SearchResultHit_PositionBefore(const SearchIndex::SearchResultSet& set,
                                    const SearchIndex::SearchResultHit& a,
                                    const SearchIndex::SearchResultHit& b) {
  return ComparePositions(set.HitPosition(a), set.HitPosition(b)) < 0;
}
