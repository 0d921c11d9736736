/*
 * Holds FlatStringMap to the behaviour of std::map by running the same operations on both. Apply
 * performs one operation on the pair, compares the answers, and then compares the whole content,
 * so a difference shows at the step that caused it. A fixed table covers the chosen cases and a
 * seeded random sequence covers mixtures of them. The last test checks what the comparison leaves
 * out: building from lists, equality, rename, clear and reserve.
 */
#include "foundation/FlatStringMap.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Reference = std::map<std::string, std::string>;

// Copies the entries into a common type, so that the two maps can be compared in order as well as
// in content.
std::vector<std::pair<std::string, std::string>> Entries(const FlatStringMap& map) {
  return {map.begin(), map.end()};
}
std::vector<std::pair<std::string, std::string>> Entries(const Reference& map) {
  return {map.begin(), map.end()};
}

// The random test picks an operation by casting a number from 0 to 8, so the values must stay
// contiguous and its modulo must follow their count.
enum class Op {
  kIndex,
  kEmplace,
  kHintEnd,
  kHintBegin,
  kHintFound,
  kInsert,
  kEraseKey,
  kEraseIt,
  kAt
};

// One operation on both maps; the answers must agree.
void Apply(Op op, const std::string& key, const std::string& value, FlatStringMap& flat,
           Reference& ref) {
  SCOPED_TRACE(key + "=" + value + " op " + std::to_string(static_cast<int>(op)));
  switch (op) {
    case Op::kIndex:
      // Reading a missing key inserts an empty value in both maps. The old values are compared
      // before the new one is stored.
      EXPECT_EQ(flat[key], ref[key]);
      flat[key] = value;
      ref[key] = value;
      break;
    case Op::kEmplace: {
      auto [fi, fadded] = flat.emplace(key, value);
      auto [ri, radded] = ref.emplace(key, value);
      // For a key already present nothing is added, and the iterator leads to the entry with its
      // old value.
      EXPECT_EQ(fadded, radded);
      EXPECT_EQ(fi->first, ri->first);
      EXPECT_EQ(fi->second, ri->second);
      break;
    }
    case Op::kHintEnd:
    case Op::kHintBegin:
    case Op::kHintFound: {
      // The hints are right for some keys and wrong for others. A hint may change the cost of an
      // insertion but not its place or outcome.
      auto fh = op == Op::kHintEnd     ? flat.cend()
                : op == Op::kHintBegin ? flat.cbegin()
                                       : flat.find(key);
      auto rh = op == Op::kHintEnd     ? ref.cend()
                : op == Op::kHintBegin ? ref.cbegin()
                                       : ref.find(key);
      auto fi = flat.emplace_hint(fh, key, value);
      auto ri = ref.emplace_hint(rh, key, value);
      EXPECT_EQ(fi->first, ri->first);
      EXPECT_EQ(fi->second, ri->second);
      break;
    }
    case Op::kInsert: {
      auto [fi, fadded] = flat.insert({key, value});
      auto [ri, radded] = ref.insert({key, value});
      EXPECT_EQ(fadded, radded);
      EXPECT_EQ(fi->second, ri->second);
      break;
    }
    case Op::kEraseKey: EXPECT_EQ(flat.erase(key), ref.erase(key)); break;
    case Op::kEraseIt: {
      auto fi = flat.find(key);
      auto ri = ref.find(key);
      // Has to stop here on a difference, since the erase below needs a valid iterator in both
      // maps.
      ASSERT_EQ(fi == flat.end(), ri == ref.end());
      if (ri == ref.end()) break;
      auto fnext = flat.erase(fi);
      auto rnext = ref.erase(ri);
      ASSERT_EQ(fnext == flat.end(), rnext == ref.end());
      // The iterator returned by erase leads to the following entry; at the end there is nothing
      // to read.
      if (rnext != ref.end()) {
        EXPECT_EQ(fnext->first, rnext->first);
      }
      break;
    }
    case Op::kAt:
      if (ref.count(key)) {
        EXPECT_EQ(flat.at(key), ref.at(key));
      } else {
        EXPECT_THROW(flat.at(key), std::out_of_range);
      }
      break;
  }
  EXPECT_EQ(Entries(flat), Entries(ref));
  EXPECT_EQ(flat.size(), ref.size());
  EXPECT_EQ(flat.empty(), ref.empty());
  // Looks up keys that may be absent as well as present, from the empty one, which sorts first, to
  // "zz".
  for (const char* probe : {"", "a", "id", "tm_uid", "zz"}) {
    EXPECT_EQ(flat.count(probe), ref.count(probe)) << probe;
    EXPECT_EQ(flat.find(std::string_view(probe)) == flat.end(), ref.find(probe) == ref.end())
        << probe;
  }
}

TEST(FlatStringMapTest, AnswersAsStdMapForATableOfOperations) {
  struct Step {
    Op op;
    const char* key;
    const char* value;
  };
  // The steps build on each other. The lookup in an empty map throws, the second "d" keeps "2",
  // "e" comes with a wrong hint, and the late "tm_uid" goes in again after its removal.
  const Step steps[] = {
      {Op::kAt, "a", ""},           {Op::kHintEnd, "b", "1"},     {Op::kHintEnd, "d", "2"},
      {Op::kHintEnd, "c", "3"},     {Op::kHintEnd, "d", "dup"},   {Op::kHintBegin, "a", "4"},
      {Op::kHintBegin, "e", "5"},   {Op::kHintFound, "c", "x"},   {Op::kEmplace, "", "empty"},
      {Op::kEmplace, "b", "no"},    {Op::kIndex, "b", "yes"},     {Op::kIndex, "id", "7"},
      {Op::kInsert, "id", "8"},     {Op::kInsert, "tm_uid", "u"}, {Op::kAt, "tm_uid", ""},
      {Op::kEraseKey, "zz", ""},    {Op::kEraseKey, "c", ""},     {Op::kEraseIt, "a", ""},
      {Op::kEraseIt, "tm_uid", ""}, {Op::kEraseIt, "q", ""},      {Op::kHintEnd, "tm_uid", "v"},
      {Op::kIndex, "zz", "last"},   {Op::kEraseKey, "", ""},      {Op::kAt, "", ""},
  };
  FlatStringMap flat;
  Reference ref;
  for (const Step& s : steps) Apply(s.op, s.key, s.value, flat, ref);
}

TEST(FlatStringMapTest, AnswersAsStdMapForAMixedRandomSequence) {
  // A fixed seed makes a failure repeatable.
  std::mt19937 random(20240611);
  // Holds the empty key, a key that is a prefix of another, and "Z", which sorts before the
  // lower-case letters because bytes are compared.
  const std::vector<std::string> keys = {"",           "a",      "ab", "b", "id",
                                         "tm_created", "tm_uid", "zz", "Z"};
  FlatStringMap flat;
  Reference ref;
  // Stops at the first difference; later steps would only repeat it. The values are the step
  // numbers, so a stale one can be traced to its step.
  for (int i = 0; i < 2000 && !HasFailure(); ++i) {
    const Op op = static_cast<Op>(random() % 9);
    Apply(op, keys[random() % keys.size()], std::to_string(i), flat, ref);
  }
}

TEST(FlatStringMapTest, BuildsRenamesAndComparesAsAMapWould) {
  // Of repeated keys the first is kept, whatever the order given.
  const FlatStringMap listed{{"b", "1"}, {"a", "2"}, {"b", "3"}, {"c", "4"}, {"a", "5"}};
  const Reference expected{{"b", "1"}, {"a", "2"}, {"b", "3"}, {"c", "4"}, {"a", "5"}};
  EXPECT_EQ(Entries(listed), Entries(expected));
  EXPECT_EQ(FlatStringMap(expected.begin(), expected.end()), listed);
  EXPECT_NE(FlatStringMap({{"a", "2"}}), listed);

  FlatStringMap map{{"id", "row"}, {"tm_id_field", "own"}, {"x", "1"}};
  EXPECT_FALSE(map.rename("tm_id_field", "id"));  // taken
  map.erase("id");
  // Works now that "id" is free and carries "own" along, so the refused attempt above had left its
  // entry in place.
  EXPECT_TRUE(map.rename("tm_id_field", "id"));
  EXPECT_FALSE(map.rename("missing", "y"));
  EXPECT_EQ(map, (FlatStringMap{{"id", "own"}, {"x", "1"}}));

  map.clear();
  EXPECT_TRUE(map.empty());
  map.reserve(8);
  // Keys in rising order with the end as hint, the case where an entry can simply be appended.
  // Reserving room beforehand must not add entries.
  for (const char* key : {"a", "b", "c"}) map.emplace_hint(map.end(), key, key);
  EXPECT_EQ(map, (FlatStringMap{{"c", "c"}, {"a", "a"}, {"b", "b"}}));
}

}  // namespace
