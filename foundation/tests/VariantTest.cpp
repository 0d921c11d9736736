/*
 * Exercises the small value classes for null, bool, 32-bit integers, double and string through
 * their common base. Tables give the expected tag, size, text and number for each kind, including
 * wrapping, clamping and cut-off input. The last test compares pairs of different kinds, where the
 * left operand's type helps to decide how the two are compared, so swapping them can change the
 * answer. Values are built inside each test and nothing is shared between tests.
 */
#include "foundation/Variant.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

TEST(VariantTest, TagsTypeTestsAndSizes) {
  variant_null n;
  variant_bool b(true);
  variant_int32 i(-4);
  variant_uint32 u(4u);
  variant_double d(-0.5);
  variant_string s("abc");
  // Rows refer to the variants above through the base class, so the calls below are virtual and
  // the variants must outlive the table.
  struct Row {
    const variant_base& v;
    int32_t tag;
    bool isUnsigned, isNumber, isInteger, isNegative;
    size_t size;
  };
  // A bool counts as neither number nor integer, and the size of a string is its length without
  // the terminator: 3 for "abc".
  const Row rows[] = {
      {n, 0, false, false, false, false, 0}, {b, 9, false, false, false, false, 1},
      {i, 3, false, true, true, true, 4},    {u, 7, true, true, true, false, 4},
      {d, 11, false, true, false, true, 8},  {s, 12, false, false, false, false, 3},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.tag);
    EXPECT_EQ(r.v.getTypeTag(), r.tag);
    EXPECT_EQ(r.v.isUnsigned(), r.isUnsigned);
    EXPECT_EQ(r.v.isNumber(), r.isNumber);
    EXPECT_EQ(r.v.isInteger(), r.isInteger);
    EXPECT_EQ(r.v.isNegative(), r.isNegative);
    EXPECT_EQ(r.v.byteSize(), r.size);
  }
}

TEST(VariantTest, TextsAndLiterals) {
  EXPECT_EQ(variant_null().toString(), "");
  EXPECT_EQ(variant_null().toLiteral(), "null");
  EXPECT_EQ(variant_bool(true).toString(), "true");
  EXPECT_EQ(variant_bool(false).toLiteral(), "false");
  EXPECT_EQ(variant_int32(-1).toString(), "-1");
  EXPECT_EQ(variant_uint32(4294967295u).toString(), "4294967295");
  EXPECT_EQ(variant_uint32(4294967295u).toLiteral(), "4294967295");
  // The two forms differ for doubles: toString prints six decimals, toLiteral the short form. For
  // strings, toLiteral adds quotes and escapes, the slash included.
  EXPECT_EQ(variant_double(1.5).toString(), "1.500000");
  EXPECT_EQ(variant_double(1.5).toLiteral(), "1.5");
  EXPECT_EQ(variant_double(1e20).toLiteral(), "1e+20");
  EXPECT_EQ(variant_string("a\"b\\c/\n\t").toLiteral(), "\"a\\\"b\\\\c\\/\\n\\t\"");
  // Starts with old content to show that the call replaces the text rather than appending to it.
  std::string out = "stale";
  variant_string("x").toString(out);
  EXPECT_EQ(out, "x");
  // A huge double still prints whole.
  EXPECT_GT(variant_double(1e300).toString().size(), 300u);
}

TEST(VariantTest, StringConversions) {
  // Narrow types keep the low byte of the 32-bit result: 300 - 256 = 44. "99999999999" is first
  // clamped, and the low byte of UINT32_MAX is 255. For "-99999999999" the unsigned result 1 is
  // 4294967295 negated modulo 2^32, while INT32_MIN has the low byte 0. Integers stop at the point
  // of "2.5e1x" and give 2, but the double reads the exponent and gives 25.
  const struct {
    const char* text;
    bool b;
    int32_t i32;
    uint32_t u32;
    int64_t i64;
    uint64_t u64;
    uint8_t u8;
    int8_t i8;
    double d;
  } rows[] = {
      {"true", true, 0, 0, 0, 0, 0, 0, 0.0},
      {"TRUE", true, 0, 0, 0, 0, 0, 0, 0.0},
      {"True", true, 0, 0, 0, 0, 0, 0, 0.0},
      {"1", true, 1, 1, 1, 1, 1, 1, 1.0},
      {"yes", false, 0, 0, 0, 0, 0, 0, 0.0},
      {"01", false, 1, 1, 1, 1, 1, 1, 1.0},
      {" true", false, 0, 0, 0, 0, 0, 0, 0.0},
      {"", false, 0, 0, 0, 0, 0, 0, 0.0},
      {"12abc", false, 12, 12, 12, 12, 12, 12, 12.0},
      {"abc", false, 0, 0, 0, 0, 0, 0, 0.0},
      {"-1", false, -1, 4294967295u, -1, UINT64_MAX, 255, -1, -1.0},
      {"  300", false, 300, 300, 300, 300, 44, 44, 300.0},
      {"99999999999", false, INT32_MAX, UINT32_MAX, 99999999999LL, 99999999999ULL, 255, -1,
       99999999999.0},
      {"-99999999999", false, INT32_MIN, 1u, -99999999999LL, 0, 1, 0, -99999999999.0},
      {"2.5e1x", false, 2, 2, 2, 2, 2, 2, 25.0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    variant_string s(r.text);
    EXPECT_EQ(s.getBool(), r.b);
    EXPECT_EQ(s.getInt32(), r.i32);
    EXPECT_EQ(s.getUInt32(), r.u32);
    EXPECT_EQ(s.getInt64(), r.i64);
    // The u64 entries of rows with a minus sign are not compared and so state no rule.
    if (r.text[0] != '-') {
      EXPECT_EQ(s.getUInt64(), r.u64);
    }
    // No row expects 7, so a call that left its argument untouched would be noticed.
    uint8_t u8 = 7;
    s.asUInt8(u8);
    EXPECT_EQ(u8, r.u8);
    int8_t i8 = 7;
    s.asInt8(i8);
    EXPECT_EQ(i8, r.i8);
    EXPECT_DOUBLE_EQ(s.getDouble(), r.d);
  }
}

TEST(VariantTest, NumericConversions) {
  variant_double d(2.9), nd(-2.9), huge(1e30);
  EXPECT_EQ(d.getInt32(), 2);
  EXPECT_EQ(nd.getInt32(), -2);
  EXPECT_EQ(nd.getInt64(), -2);
  // The fraction is dropped first, then the sign wraps: -2.9 becomes -2, and 2^32 - 2 is
  // 4294967294.
  EXPECT_EQ(nd.getUInt32(), 4294967294u);
  EXPECT_TRUE(nd.getBool());
  EXPECT_FALSE(variant_double(0.0).getBool());
  // Out-of-range doubles saturate instead of being undefined.
  EXPECT_EQ(huge.getInt32(), INT32_MAX);
  EXPECT_EQ(huge.getInt64(), INT64_MAX);
  EXPECT_EQ(huge.getUInt64(), UINT64_MAX);

  variant_int32 m1(-1);
  EXPECT_EQ(m1.getUInt32(), 4294967295u);
  // Widening keeps the sign before the value turns unsigned, so all 64 bits are set and not just
  // the lower 32.
  EXPECT_EQ(m1.getUInt64(), UINT64_MAX);
  EXPECT_EQ(m1.getInt64(), -1);
  uint16_t u16 = 0;
  m1.asUInt16(u16);
  EXPECT_EQ(u16, 65535);
  variant_uint32 big(4294967295u);
  EXPECT_EQ(big.getInt64(), 4294967295LL);
  EXPECT_EQ(big.getUInt64(), 4294967295ULL);
  // The same bits read as signed give -1, while the 64-bit forms above keep the value.
  EXPECT_EQ(big.getInt32(), -1);
  EXPECT_DOUBLE_EQ(big.getDouble(), 4294967295.0);
  EXPECT_EQ(variant_bool(true).getInt32(), 1);
  EXPECT_DOUBLE_EQ(variant_bool(true).getDouble(), 1.0);
  EXPECT_EQ(variant_null().getUInt64(), 0u);
}

TEST(VariantTest, FromString) {
  variant_bool b;
  b.fromString("TRUE");
  EXPECT_TRUE(b.value());
  // Anything not recognised as true stores false, so the earlier true is overwritten. "yes" is not
  // recognised here.
  b.fromString("yes");
  EXPECT_FALSE(b.value());
  variant_int32 i;
  i.fromString(" -42z");
  EXPECT_EQ(i.value(), -42);
  variant_uint32 u;
  u.fromString("-1");
  EXPECT_EQ(u.value(), 4294967295u);
  variant_double d;
  d.fromString("1e3");
  EXPECT_DOUBLE_EQ(d.value(), 1000.0);
  variant_string s;
  s.fromString(" kept as is ");
  EXPECT_EQ(s.text(), " kept as is ");
  variant_null n;
  // Null has no content to set, so the text is dropped and the value stays null.
  n.fromString("ignored");
  EXPECT_EQ(n.toString(), "");
}

// Each row: a op b for the five comparisons (isNotEqual is checked as !isEqual).
TEST(VariantTest, ComparisonMatrix) {
  using P = std::shared_ptr<variant_base>;
  // Short factories that return base pointers, so one table can hold pairs of any two kinds.
  auto N = [] { return P(new variant_null); };
  auto B = [](bool v) { return P(new variant_bool(v)); };
  auto I = [](int v) { return P(new variant_int32(v)); };
  auto U = [](unsigned v) { return P(new variant_uint32(v)); };
  auto D = [](double v) { return P(new variant_double(v)); };
  auto S = [](const char* v) { return P(new variant_string(v)); };
  // Integers of mixed sign compare by value, so -1 is less than 4294967295 although the bits
  // match. With a string involved the texts are compared: "10" sorts before "9", and a double
  // matches "2.000000" because that is its printed form. Bytes count as unsigned, so 0xC3 (195)
  // sorts after 'z' (122).
  const struct {
    const char* what;
    P a, b;
    // All five are listed because none can be derived from the others: null against an int, or
    // true against false, answers false to each. A bool on the left turns the other side into a
    // bool, so true equals 2, and "abc" counts as false. With the string on the left the texts are
    // ordered instead, "abc" before "true".
    bool less, equal, greater, lessOrEqual, greaterOrEqual;
  } rows[] = {
      {"null null", N(), N(), false, true, false, true, true},
      {"null int", N(), I(2), false, false, false, false, false},
      {"int -1, uint max", I(-1), U(4294967295u), true, false, false, true, false},
      {"int -1, uint 0", I(-1), U(0), true, false, false, true, false},
      {"uint max, int -1", U(4294967295u), I(-1), false, false, true, false, true},
      {"int 5, uint 5", I(5), U(5), false, true, false, true, true},
      {"uint 3, int 7", U(3), I(7), true, false, false, true, false},
      {"double 2, int 2", D(2.0), I(2), false, true, false, true, true},
      {"int 2, double 2", I(2), D(2.0), false, true, false, true, true},
      {"double 1.5, int 1", D(1.5), I(1), false, false, true, false, true},
      {"int 1, double 1.5", I(1), D(1.5), true, false, false, true, false},
      {"uint 7, double 7", U(7), D(7.0), false, true, false, true, true},
      {"string 10, int 9", S("10"), I(9), true, false, false, true, false},
      {"int 9, string 10", I(9), S("10"), false, false, true, false, true},
      {"string abc, bool true", S("abc"), B(true), true, false, false, true, false},
      {"bool true, string abc", B(true), S("abc"), false, false, false, false, false},
      {"bool true, string true", B(true), S("true"), false, true, false, true, true},
      {"bool true, int 2", B(true), I(2), false, true, false, true, true},
      {"bool false, null", B(false), N(), false, false, false, false, false},
      {"bool true, bool false", B(true), B(false), false, false, false, false, false},
      {"string abc, string abd", S("abc"), S("abd"), true, false, false, true, false},
      {"string prefix", S("ab"), S("abc"), true, false, false, true, false},
      {"string high byte", S("\xC3"), S("z"), false, false, true, false, true},
      {"string, double", S("2.000000"), D(2.0), false, true, false, true, true},
      {"double, string", D(2.0), S("2.000000"), false, true, false, true, true},
      {"empty string, null", S(""), N(), false, true, false, true, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(r.a->isLess(*r.b), r.less);
    EXPECT_EQ(r.a->isEqual(*r.b), r.equal);
    // This one is the strict opposite of isEqual, even for pairs that have no order.
    EXPECT_EQ(r.a->isNotEqual(*r.b), !r.equal);
    EXPECT_EQ(r.a->isGreater(*r.b), r.greater);
    EXPECT_EQ(r.a->isLessOrEqual(*r.b), r.lessOrEqual);
    EXPECT_EQ(r.a->isGreaterOrEqual(*r.b), r.greaterOrEqual);
  }
}

}  // namespace
