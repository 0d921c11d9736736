// Puts the entries of a full-text search result set into one of the page's four orders.
#pragma once

#include <functional>

#include "search/SearchIndex.h"

enum TMRVU_SearchOrder : int {
  kSearchOrderScore = 1,          // highest score first
  kSearchOrderPosition = 2,       // earliest in the book first
  kSearchOrderScorePosition = 3,  // by score, then by position
  kSearchOrderPositionScore = 4,  // by position, then by score
};

// Attaches the annotations of the set's book (once per set: after that the set is scored), then
// sorts unless the set is already in that order. Scores that are not numbers order last; an
// order outside 1..4 leaves the entries as they are.
using TMRVU_AttachAnnotations = std::function<void(SearchIndex::SearchResultSet&)>;
void SearchResultSet_Sort(int order, SearchIndex::SearchResultSet& set,
                          const TMRVU_AttachAnnotations& attach);

// True when a's hit lies before b's in the page order (positions that are not numbers last).
bool SearchResultHit_PositionBefore(const SearchIndex::SearchResultSet& set,
                                    const SearchIndex::SearchResultHit& a,
                                    const SearchIndex::SearchResultHit& b);
