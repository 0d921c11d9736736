/*
 * Converts scalar values to and from text and compares values of different types. The number
 * readers at the top serve variant_string; variant_bool, variant_int and variant_fp parse by
 * wrapping the text in a variant_string and asking it for the value, so they share its parsing
 * rules. A number or boolean that can't settle a comparison itself hands it to the other operand
 * with the roles swapped, and the chain ends at a class that decides alone. Conversions report no
 * failure: unreadable text gives 0 or false, and values out of range are clamped or cut to their
 * low bits.
 */
#include "foundation/Variant.h"

#include "port/Text.h"

#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <type_traits>

namespace {

// Sign and decimal digits after leading white space; the magnitude saturates at limit.
const char* ReadMagnitude(const std::string& text, bool* negative, uint64_t limit,
                          uint64_t* magnitude) {
  // The terminating NUL ends both loops, so no length check is needed. Reading stops at the first
  // non-digit: " -12.7" sets negative and gives 12, and text without digits gives 0.
  const char* p = text.c_str();
  while (*p && std::isspace(static_cast<unsigned char>(*p))) ++p;
  *negative = false;
  if (*p == '+' || *p == '-') *negative = (*p++ == '-');
  // 64 bits leave room for the step: with limit 4294967295 the largest m carried over is
  // 4294967296, and ten times that plus 9 still fits.
  uint64_t m = 0;
  while (*p >= '0' && *p <= '9') {
    m = m * 10 + static_cast<uint64_t>(*p++ - '0');
    if (m > limit) m = limit + 1;  // stays above the limit without overflowing
  }
  *magnitude = m;
  return p;
}

int32_t SignedReader(const std::string& text) {
  bool negative = false;
  uint64_t m = 0;
  // The limit is 2^31, one above the largest int32_t, because "-2147483648" needs that magnitude.
  ReadMagnitude(text, &negative, uint64_t{1} << 31, &m);
  // A magnitude of 2^31 has no positive int32_t to negate, so it maps straight to the minimum;
  // "-2147483649" is clamped there too.
  if (negative)
    return m >= (uint64_t{1} << 31) ? std::numeric_limits<int32_t>::min()
                                    : -static_cast<int32_t>(m);
  return m > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())
             ? std::numeric_limits<int32_t>::max()
             : static_cast<int32_t>(m);
}

uint32_t UnsignedReader(const std::string& text) {
  bool negative = false;
  uint64_t m = 0;
  ReadMagnitude(text, &negative, std::numeric_limits<uint32_t>::max(), &m);
  const uint32_t v = m > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                              : static_cast<uint32_t>(m);
  // A minus sign wraps modulo 2^32 instead of giving 0: "-1" becomes 4294967295.
  return negative ? static_cast<uint32_t>(0u - v) : v;
}

// Trailing text is ignored and text without a number gives 0. The decimal point follows the C
// locale in force.
double FloatingReader(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

// Drops the fraction and clamps. The checks must come before the cast, since casting NaN or an
// out-of-range double to an integer is undefined behaviour.
int64_t TruncToInt64(double d) {
  if (std::isnan(d)) return 0;
  // Compares with 2^63 because the int64_t maximum has no exact double.
  if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

int32_t TruncToInt32(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 2147483648.0) return std::numeric_limits<int32_t>::max();
  // The bound is one below the minimum, since -2147483648.5 still truncates to a value that fits.
  if (d <= -2147483649.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(d);
}

template <typename T>
T ReadStream(const std::string& text) {
  // Empty text returns before a stream is built.
  if (text.empty()) return 0;
  std::istringstream in(text);
  T v = 0;
  in >> v;
  // The stream state isn't checked: a failed read leaves 0 in v, and an overflowing one leaves the
  // nearest limit of T.
  return v;
}

}  // namespace

// ---- variant_bool

void variant_bool::fromString(const std::string& text) { value_ = variant_string(text).getBool(); }

bool variant_bool::isEqual(const variant_base& other) const {
  // Strings and nulls decide for themselves, so a string equals true only when its text is exactly
  // "true". Numbers are compared by truth value below: 5 equals true.
  if (!other.isNumber() && other.getTypeTag() != 9) return other.isEqual(*this);
  return other.getBool() == value_;
}

// ---- variant_int

template <typename T, int32_t Tag>
void variant_int<T, Tag>::fromString(const std::string& text) {
  variant_string s(text);
  // The unsigned class needs the unsigned reader, or "3000000000" would be clamped to 2147483647.
  if constexpr (Tag == 7)
    value_ = static_cast<T>(s.getUInt32());
  else
    value_ = static_cast<T>(s.getInt32());
}

template <typename T, int32_t Tag>
void variant_int<T, Tag>::toString(std::string& out) const {
  if constexpr (Tag == 7)
    out = TMRVU_FormatString("%u", static_cast<unsigned>(value_));
  else
    out = TMRVU_FormatString("%d", static_cast<int>(value_));
}

namespace {

template <typename T>
T ReadAs(const variant_base& v) {
  if constexpr (std::is_unsigned_v<T>)
    return static_cast<T>(v.getUInt32());
  else
    return static_cast<T>(v.getInt32());
}

}  // namespace

template <typename T, int32_t Tag>
bool variant_int<T, Tag>::isEqual(const variant_base& other) const {
  // The other operand decides when it isn't an integer or is wider than T, as reading it into T
  // could lose part of its value.
  if (!other.isInteger() || other.byteSize() > sizeof(T)) return other.isEqual(*this);
  if (other.isUnsigned() != isUnsigned()) {
    if (!isUnsigned()) {
      // Without this test, int -1 would equal unsigned 4294967295, which has the same bits.
      if (Negative(value_)) return false;
      // Swapping puts the unsigned value on the left, so the comparison is done in unsigned
      // arithmetic and doesn't come back here.
      return other.isEqual(*this);
    }
    if (other.isNegative()) return false;
  }
  return value_ == ReadAs<T>(other);
}

template <typename T, int32_t Tag>
bool variant_int<T, Tag>::isLess(const variant_base& other) const {
  // A string operand compares as text, so 10 is less than the string "9".
  if (!other.isInteger() || other.byteSize() > sizeof(T)) return other.isGreater(*this);
  if (other.isUnsigned() != isUnsigned()) {
    if (!isUnsigned()) {
      if (Negative(value_)) return true;
      return other.isGreater(*this);
    }
    // An unsigned value is never below a negative one; read as unsigned, -1 would look like
    // 4294967295.
    if (other.isNegative()) return false;
  }
  return value_ < ReadAs<T>(other);
}

// The member bodies live in this file, so each type and tag pair in use must be instantiated here
// to match the extern declarations in the header.
template class variant_int<int, 3>;
template class variant_int<unsigned int, 7>;

// ---- variant_fp

template <typename T, int32_t Tag>
void variant_fp<T, Tag>::fromString(const std::string& text) {
  value_ = static_cast<T>(variant_string(text).getDouble());
}

template <typename T, int32_t Tag>
void variant_fp<T, Tag>::toString(std::string& out) const {
  // Fixed notation with six decimals: 1.5 becomes "1.500000". String comparisons use this form.
  out = TMRVU_FormatString("%f", static_cast<double>(value_));
}

template <typename T, int32_t Tag>
std::string variant_fp<T, Tag>::toLiteral() const {
  // Six significant digits without trailing zeros: 1.5 stays "1.5", but 1234567 becomes
  // "1.23457e+06".
  return TMRVU_FormatString("%g", static_cast<double>(value_));
}

template <typename T, int32_t Tag>
void variant_fp<T, Tag>::asUInt64(uint64_t& out) const {
  const double d = static_cast<double>(value_);
  // Values from 2^63 up to 2^64 are cast directly because int64_t can't hold them. Smaller ones go
  // through int64_t, so -1.0 wraps to 18446744073709551615 and NaN gives 0.
  if (d >= 18446744073709551616.0)
    out = std::numeric_limits<uint64_t>::max();
  else if (d >= 9223372036854775808.0)
    out = static_cast<uint64_t>(d);
  else
    out = static_cast<uint64_t>(TruncToInt64(d));
}

template <typename T, int32_t Tag>
void variant_fp<T, Tag>::asUInt32(uint32_t& out) const {
  // Going through int64_t keeps values above the int32_t range, such as 3000000000. Only the low
  // 32 bits survive: 4294967297.0 gives 1.
  out = static_cast<uint32_t>(static_cast<uint64_t>(TruncToInt64(static_cast<double>(value_))));
}

template <typename T, int32_t Tag>
void variant_fp<T, Tag>::asUInt16(uint16_t& out) const {
  // Clamped to int32_t first, then cut to 16 bits: 70000.0 gives 4464.
  out = static_cast<uint16_t>(TruncToInt32(static_cast<double>(value_)));
}

template <typename T, int32_t Tag>
void variant_fp<T, Tag>::asUInt8(uint8_t& out) const {
  out = static_cast<uint8_t>(TruncToInt32(static_cast<double>(value_)));
}

template <typename T, int32_t Tag>
void variant_fp<T, Tag>::asInt64(int64_t& out) const {
  out = TruncToInt64(static_cast<double>(value_));
}

template <typename T, int32_t Tag>
void variant_fp<T, Tag>::asInt32(int32_t& out) const {
  out = TruncToInt32(static_cast<double>(value_));
}

template <typename T, int32_t Tag>
void variant_fp<T, Tag>::asInt16(int16_t& out) const {
  // Cutting can flip the sign: 40000.0 gives -25536.
  out = static_cast<int16_t>(TruncToInt32(static_cast<double>(value_)));
}

template <typename T, int32_t Tag>
void variant_fp<T, Tag>::asInt8(int8_t& out) const {
  out = static_cast<int8_t>(TruncToInt32(static_cast<double>(value_)));
}

template <typename T, int32_t Tag>
bool variant_fp<T, Tag>::isEqual(const variant_base& other) const {
  // A string is compared with the "%f" text, so 1.5 equals "1.500000" but not "1.5".
  if (!other.isNumber()) return other.isEqual(*this);
  // A double holds every 32-bit integer exactly, so comparing with variant_int loses nothing.
  return static_cast<double>(value_) == other.getDouble();
}

template <typename T, int32_t Tag>
bool variant_fp<T, Tag>::isLess(const variant_base& other) const {
  if (!other.isNumber()) return other.isGreater(*this);
  return static_cast<double>(value_) < other.getDouble();
}

template class variant_fp<double, 11>;

// ---- variant_string

void variant_string::asDouble(double& out) const { out = FloatingReader(text_); }
void variant_string::asFloat(float& out) const { out = static_cast<float>(FloatingReader(text_)); }

void variant_string::asBool(bool& out) const {
  // Only "1" and "true" in any letter case count as true. Spaces aren't trimmed, and "2" is false.
  if (text_ == "1") {
    out = true;
    return;
  }
  // The length test comes first, so the loop can index four characters; it stops at the first
  // mismatch.
  out = text_.size() == 4;
  for (size_t i = 0; out && i < 4; ++i)
    out = std::tolower(static_cast<unsigned char>(text_[i])) == "true"[i];
}

void variant_string::asUInt64(uint64_t& out) const { out = ReadStream<uint64_t>(text_); }
void variant_string::asUInt32(uint32_t& out) const { out = UnsignedReader(text_); }
void variant_string::asUInt16(uint16_t& out) const {
  // Clamped to 32 bits, then cut: "70000" gives 4464 and "-1" gives 65535.
  out = static_cast<uint16_t>(UnsignedReader(text_));
}
void variant_string::asUInt8(uint8_t& out) const {
  out = static_cast<uint8_t>(UnsignedReader(text_));
}
void variant_string::asInt64(int64_t& out) const { out = ReadStream<int64_t>(text_); }
void variant_string::asInt32(int32_t& out) const { out = SignedReader(text_); }
void variant_string::asInt16(int16_t& out) const {
  out = static_cast<int16_t>(SignedReader(text_));
}
void variant_string::asInt8(int8_t& out) const { out = static_cast<int8_t>(SignedReader(text_)); }

// Compares bytes, not numbers: "10" is less than "9". The other operand is turned into text and
// never asked to compare, which ends a swapped comparison.
bool variant_string::isLess(const variant_base& other) const {
  return text_.compare(other.toString()) < 0;
}
bool variant_string::isEqual(const variant_base& other) const { return text_ == other.toString(); }
bool variant_string::isLessOrEqual(const variant_base& other) const {
  return text_.compare(other.toString()) <= 0;
}
bool variant_string::isGreater(const variant_base& other) const {
  return text_.compare(other.toString()) > 0;
}
bool variant_string::isGreaterOrEqual(const variant_base& other) const {
  return text_.compare(other.toString()) >= 0;
}

std::string variant_string::toLiteral() const { return TMRVU_JsonQuote(text_, true); }
