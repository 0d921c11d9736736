/*
 * Sorts one five-entry set again and again, so the starting sequence of each sort is what the
 * previous one left. Orders 3 and 4 are checked entry by entry, order 1 only at its two ends. A
 * counter in the attach callback shows how often the sort asks for scores.
 */
#include "search/SearchResultOrder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <tuple>
#include <utility>
#include <vector>

namespace {

TEST(SearchResultOrder, OrdersWithNaNLastAndAttachesOnce) {
  SearchIndex::SearchResultSet set;
  auto entry = [&](double score, double p, int64_t sp1) {
    set.AddEntry({{0, 0, 1.0, {p, sp1, 0}}}, score);
  };
  double nan = std::numeric_limits<double>::quiet_NaN();
  for (auto [score, p, sp1] : {std::tuple{1.0, 5.0, int64_t{0}},
                               {nan, 1.0, 0},
                               {3.0, 2.0, 0},
                               {3.0, 1.0, 0},
                               {2.0, 1.0, -1}})
    entry(score, p, sp1);
  int attaches = 0;
  // Setting scored marks the set as done; the count of 1 after four sorts relies on it.
  auto attach = [&attaches](SearchIndex::SearchResultSet& s) {
    ++attaches;
    s.scored = true;
  };
  auto order = [&] {
    std::vector<std::pair<double, double>> out;
    // NaN compares unequal even to itself, so it becomes -99 to let pairs and whole vectors be
    // compared.
    for (const auto& e : set.entries)
      out.push_back({std::isnan(set.Score(e)) ? -99.0 : set.Score(e), set.HitPosition(e).p});
    return out;
  };
  SearchResultSet_Sort(3, set, attach);
  auto o3 = order();
  EXPECT_EQ(o3[0], std::make_pair(3.0, 1.0));  // equal scores: earlier first
  EXPECT_EQ(o3[1], std::make_pair(3.0, 2.0));
  EXPECT_EQ(o3[2].first, 2.0);
  EXPECT_EQ(o3[3].first, 1.0);
  EXPECT_EQ(o3[4].first, -99.0);
  SearchResultSet_Sort(4, set, attach);
  auto o4 = order();
  // Position 1 three times: sp1 as unsigned puts -1 last among them; then by score, NaN last.
  EXPECT_EQ(o4[0], std::make_pair(3.0, 1.0));
  // NaN precedes 2.0 here because sp1 is compared before the score: 0 against -1.
  EXPECT_EQ(o4[1].first, -99.0);
  EXPECT_EQ(o4[2], std::make_pair(2.0, 1.0));
  EXPECT_EQ(o4[3].second, 2.0);
  EXPECT_EQ(o4[4].second, 5.0);
  SearchResultSet_Sort(4, set, attach);
  EXPECT_EQ(order(), o4);
  SearchResultSet_Sort(9, set, attach);  // no such order: a permutation, untouched
  EXPECT_EQ(order(), o4);
  EXPECT_EQ(attaches, 1);
  SearchResultSet_Sort(1, set, attach);
  EXPECT_EQ(set.Score(set.entries.front()), 3.0);
  EXPECT_TRUE(std::isnan(set.Score(set.entries.back())));
}

}  // namespace
