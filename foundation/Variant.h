// Typed scalar values that convert to and from text, to each other, compare with each other and
// write themselves as JSON literals.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

// The common interface of the scalar types. Callers can convert or compare two values without
// knowing their classes; the type tag and the is... queries tell a comparison which operand should
// decide.
class variant_base {
 public:
  // Held until a derived constructor sets its own tag; none of the classes here uses 13.
  static constexpr int32_t kUnsetTag = 13;

  // Virtual so that a value can be deleted through a base pointer.
  virtual ~variant_base() = default;

  // Replaces the value but not the type: a variant_int given "12.7" stays an integer and becomes
  // 12.
  virtual void fromString(const std::string& text) = 0;
  // Overwrites out and doesn't append to it.
  virtual void toString(std::string& out) const = 0;
  // The as... conversions have no error result, so a caller can't tell the text "0" from text that
  // isn't a number.
  virtual void asDouble(double& out) const = 0;
  virtual void asFloat(float& out) const = 0;
  virtual void asBool(bool& out) const = 0;
  virtual void asUInt64(uint64_t& out) const = 0;
  virtual void asUInt32(uint32_t& out) const = 0;
  virtual void asUInt16(uint16_t& out) const = 0;
  virtual void asUInt8(uint8_t& out) const = 0;
  virtual void asInt64(int64_t& out) const = 0;
  virtual void asInt32(int32_t& out) const = 0;
  virtual void asInt16(int16_t& out) const = 0;
  virtual void asInt8(int8_t& out) const = 0;

  // A new class must supply isLess and isEqual; the other four comparisons are built on them. If
  // it hands a comparison to the other operand, that operand must not hand it straight back, or
  // the calls never end.
  virtual bool isLess(const variant_base& other) const = 0;
  virtual bool isEqual(const variant_base& other) const = 0;
  virtual bool isNotEqual(const variant_base& other) const { return !isEqual(other); }
  // May take two full comparisons, which for a string operand means converting to text twice.
  virtual bool isLessOrEqual(const variant_base& other) const {
    return isLess(other) || isEqual(other);
  }
  // Holds only where any two values can be ordered. A type whose isLess is false for everything
  // must override this and isGreaterOrEqual, or both would report an order that doesn't exist.
  virtual bool isGreater(const variant_base& other) const { return !isLessOrEqual(other); }
  virtual bool isGreaterOrEqual(const variant_base& other) const { return !isLess(other); }

  virtual bool isUnsigned() const = 0;
  // True only for the integer and floating classes. A boolean answers false, so numbers leave
  // comparisons with it to variant_bool.
  virtual bool isNumber() const = 0;
  virtual bool isInteger() const = 0;
  virtual bool isNegative() const = 0;
  // Comparisons read this as a width only after isInteger has returned true; for a string it is
  // the text length.
  virtual size_t byteSize() const = 0;
  // May differ from toString: strings gain quotes, null becomes the word null, and doubles use a
  // shorter format.
  virtual std::string toLiteral() const = 0;

  // An override of the one-argument toString hides this overload, so each derived class brings it
  // back with a using declaration.
  std::string toString() const {
    std::string s;
    toString(s);
    return s;
  }

  // Lets variant_null and variant_bool recognise their own kind without a cast.
  int32_t getTypeTag() const { return typeTag; }

  // Value-returning shorthands over the out-parameter forms.
  // clang-format off
  double getDouble() const { double v = 0; asDouble(v); return v; }
  bool getBool() const { bool v = false; asBool(v); return v; }
  uint64_t getUInt64() const { uint64_t v = 0; asUInt64(v); return v; }
  uint32_t getUInt32() const { uint32_t v = 0; asUInt32(v); return v; }
  int64_t getInt64() const { int64_t v = 0; asInt64(v); return v; }
  int32_t getInt32() const { int32_t v = 0; asInt32(v); return v; }
  // clang-format on

 protected:
  // Construction and copying are protected, so outside code can't assign one value to another
  // through base references and mix up their contents.
  variant_base() = default;
  variant_base(const variant_base&) = default;
  variant_base& operator=(const variant_base&) = default;

  // Set once in each derived constructor: 0 null, 3 int, 7 unsigned int, 9 bool, 11 double, 12
  // string. Assignment copies it, which is harmless between objects of one class.
  int32_t typeTag = kUnsetTag;
};

// The absent value: it converts to zero, false or empty text, equals only another null when it is
// the left operand, and has no order against anything.
class variant_null final : public variant_base {
 public:
  variant_null() { typeTag = 0; }
  using variant_base::toString;

  // Ignores the text, so a null can't be turned into another value.
  void fromString(const std::string&) override {}
  void toString(std::string& out) const override { out.clear(); }
  void asDouble(double& out) const override { out = 0; }
  void asFloat(float& out) const override { out = 0; }
  void asBool(bool& out) const override { out = false; }
  void asUInt64(uint64_t& out) const override { out = 0; }
  void asUInt32(uint32_t& out) const override { out = 0; }
  void asUInt16(uint16_t& out) const override { out = 0; }
  void asUInt8(uint8_t& out) const override { out = 0; }
  void asInt64(int64_t& out) const override { out = 0; }
  void asInt32(int32_t& out) const override { out = 0; }
  void asInt16(int16_t& out) const override { out = 0; }
  void asInt8(int8_t& out) const override { out = 0; }

  bool isLess(const variant_base&) const override { return false; }
  // Decides by tag alone and never calls back into other, so classes may hand their comparisons to
  // it.
  bool isEqual(const variant_base& other) const override { return other.getTypeTag() == 0; }
  bool isNotEqual(const variant_base& other) const override { return other.getTypeTag() != 0; }
  bool isLessOrEqual(const variant_base& other) const override { return isEqual(other); }
  // The inherited version would negate isLessOrEqual and call null greater than every non-null
  // value.
  bool isGreater(const variant_base&) const override { return false; }
  // The inherited version would negate isLess and be true for everything.
  bool isGreaterOrEqual(const variant_base& other) const override { return isEqual(other); }

  bool isUnsigned() const override { return false; }
  bool isNumber() const override { return false; }
  bool isInteger() const override { return false; }
  bool isNegative() const override { return false; }
  size_t byteSize() const override { return 0; }
  std::string toLiteral() const override { return "null"; }
};

// A truth value that takes part in equality but not in ordering: false is not less than true.
// Against a number it compares truth, against a string it compares text.
class variant_bool final : public variant_base {
 public:
  explicit variant_bool(bool value = false) : value_(value) { typeTag = 9; }
  using variant_base::toString;

  bool value() const { return value_; }

  // Follows the string rule: "1" or "true" in any letter case gives true, other text false.
  void fromString(const std::string& text) override;
  void toString(std::string& out) const override { out = value_ ? "true" : "false"; }
  void asDouble(double& out) const override { out = value_ ? 1 : 0; }
  void asFloat(float& out) const override { out = value_ ? 1 : 0; }
  void asBool(bool& out) const override { out = value_; }
  void asUInt64(uint64_t& out) const override { out = value_; }
  void asUInt32(uint32_t& out) const override { out = value_; }
  void asUInt16(uint16_t& out) const override { out = value_; }
  void asUInt8(uint8_t& out) const override { out = value_; }
  void asInt64(int64_t& out) const override { out = value_; }
  void asInt32(int32_t& out) const override { out = value_; }
  void asInt16(int16_t& out) const override { out = value_; }
  void asInt8(int8_t& out) const override { out = value_; }

  // Numbers hand ordering against a boolean to this class, so those results are false as well.
  bool isLess(const variant_base&) const override { return false; }
  bool isEqual(const variant_base& other) const override;
  bool isNotEqual(const variant_base& other) const override { return !isEqual(other); }
  bool isLessOrEqual(const variant_base& other) const override { return isEqual(other); }
  bool isGreater(const variant_base&) const override { return false; }
  // Must be overridden: with isLess fixed at false, the inherited form would make false greater
  // than or equal to true.
  bool isGreaterOrEqual(const variant_base& other) const override { return isEqual(other); }

  bool isUnsigned() const override { return false; }
  bool isNumber() const override { return false; }
  bool isInteger() const override { return false; }
  bool isNegative() const override { return false; }
  size_t byteSize() const override { return 1; }
  std::string toLiteral() const override { return value_ ? "true" : "false"; }

 private:
  bool value_;
};

// Instantiated for <int, 3> and <unsigned int, 7> only (Variant.cpp).
template <typename T, int32_t Tag>
class variant_int final : public variant_base {
 public:
  // The tag comes from the template argument, so a value can't carry a tag that differs from its
  // class.
  explicit variant_int(const T& value = T()) : value_(value) { typeTag = Tag; }
  using variant_base::toString;

  T value() const { return value_; }

  void fromString(const std::string& text) override;
  void toString(std::string& out) const override;
  void asDouble(double& out) const override { out = static_cast<double>(value_); }
  void asFloat(float& out) const override { out = static_cast<float>(value_); }
  // Any non-zero value is true, including negative ones.
  void asBool(bool& out) const override { out = value_ != 0; }
  // Sign-extended for the signed class, zero-extended for the unsigned one.
  void asUInt64(uint64_t& out) const override {
    // The int64_t step widens by value: -1 becomes 18446744073709551615, while unsigned 4294967295
    // stays 4294967295.
    out = static_cast<uint64_t>(static_cast<int64_t>(value_));
  }
  void asUInt32(uint32_t& out) const override { out = static_cast<uint32_t>(value_); }
  // Narrower targets keep the low bits and don't clamp: 70000 gives 4464.
  void asUInt16(uint16_t& out) const override { out = static_cast<uint16_t>(value_); }
  void asUInt8(uint8_t& out) const override { out = static_cast<uint8_t>(value_); }
  void asInt64(int64_t& out) const override { out = static_cast<int64_t>(value_); }
  // Unsigned values above 2147483647 come out negative: 4294967295 gives -1.
  void asInt32(int32_t& out) const override { out = static_cast<int32_t>(value_); }
  void asInt16(int16_t& out) const override { out = static_cast<int16_t>(value_); }
  void asInt8(int8_t& out) const override { out = static_cast<int8_t>(value_); }

  bool isLess(const variant_base& other) const override;
  bool isEqual(const variant_base& other) const override;

  // Taken from the tag, not from T, so tag 7 must be paired with an unsigned type or mixed-sign
  // comparisons go wrong.
  bool isUnsigned() const override { return Tag == 7; }
  bool isNumber() const override { return true; }
  bool isInteger() const override { return true; }
  bool isNegative() const override { return Negative(value_); }
  size_t byteSize() const override { return sizeof(T); }
  // Decimal digits are already a valid JSON number, so no quoting is needed.
  std::string toLiteral() const override { return toString(); }

  // The compile-time branch drops the sign test for unsigned types, where it could never be true.
  static bool Negative(T v) {
    if constexpr (std::is_signed_v<T>)
      return v < 0;
    else
      return false;
  }

 private:
  T value_;
};

// Instantiated for <double, 11> only.
template <typename T, int32_t Tag>
class variant_fp final : public variant_base {
 public:
  explicit variant_fp(const T& value = T()) : value_(value) { typeTag = Tag; }
  using variant_base::toString;

  T value() const { return value_; }

  void fromString(const std::string& text) override;
  void toString(std::string& out) const override;
  void asDouble(double& out) const override { out = static_cast<double>(value_); }
  void asFloat(float& out) const override { out = static_cast<float>(value_); }
  // NaN counts as true because it differs from zero; -0.0 counts as false.
  void asBool(bool& out) const override { out = value_ != T(0); }
  void asUInt64(uint64_t& out) const override;
  // The integer conversions drop the fraction and turn NaN into 0; the 8-bit and 16-bit ones then
  // keep only the low bits.
  void asUInt32(uint32_t& out) const override;
  void asUInt16(uint16_t& out) const override;
  void asUInt8(uint8_t& out) const override;
  void asInt64(int64_t& out) const override;
  void asInt32(int32_t& out) const override;
  void asInt16(int16_t& out) const override;
  void asInt8(int8_t& out) const override;

  bool isLess(const variant_base& other) const override;
  bool isEqual(const variant_base& other) const override;

  bool isUnsigned() const override { return false; }
  bool isNumber() const override { return true; }
  // False even for 2.0, so variant_int leaves the comparison to this class, which compares both
  // sides as doubles.
  bool isInteger() const override { return false; }
  // False for -0.0 and for NaN.
  bool isNegative() const override { return value_ < T(0); }
  size_t byteSize() const override { return sizeof(T); }
  std::string toLiteral() const override;

 private:
  T value_;
};

// Text that is read as a number or boolean only on request. The other scalar classes parse through
// it, so changing a conversion here changes their fromString too.
class variant_string final : public variant_base {
 public:
  variant_string() { typeTag = 12; }
  explicit variant_string(std::string text) : text_(std::move(text)) { typeTag = 12; }
  // Declaring the copy operations suppresses the implicit moves, so std::move on a variant_string
  // still copies the text.
  variant_string(const variant_string&) = default;
  variant_string& operator=(const variant_string&) = default;
  using variant_base::toString;

  const std::string& text() const { return text_; }
  // Takes the text by value and moves it in, so a caller that gives up its string avoids a copy;
  // fromString always copies.
  void setText(std::string text) { text_ = std::move(text); }

  void fromString(const std::string& text) override { text_ = text; }
  void toString(std::string& out) const override { out = text_; }
  void asDouble(double& out) const override;
  void asFloat(float& out) const override;
  void asBool(bool& out) const override;
  // The 64-bit conversions read through a stream and clamp at the 64-bit limits, while the
  // narrower integer ones clamp at 32 bits.
  void asUInt64(uint64_t& out) const override;
  void asUInt32(uint32_t& out) const override;
  void asUInt16(uint16_t& out) const override;
  void asUInt8(uint8_t& out) const override;
  void asInt64(int64_t& out) const override;
  void asInt32(int32_t& out) const override;
  void asInt16(int16_t& out) const override;
  void asInt8(int8_t& out) const override;

  bool isLess(const variant_base& other) const override;
  bool isEqual(const variant_base& other) const override;
  // Overridden so that one text comparison gives the answer; the inherited form could need two.
  bool isLessOrEqual(const variant_base& other) const override;
  bool isGreater(const variant_base& other) const override;
  bool isGreaterOrEqual(const variant_base& other) const override;

  bool isUnsigned() const override { return false; }
  // False even when the text is "42". This makes numbers hand comparisons over, so they are done
  // as text.
  bool isNumber() const override { return false; }
  bool isInteger() const override { return false; }
  bool isNegative() const override { return false; }
  // Counts bytes, not characters, so UTF-8 text may report more than its visible length.
  size_t byteSize() const override { return text_.size(); }
  // The text escaped for JSON, in double quotes.
  std::string toLiteral() const override;

 private:
  std::string text_;
};

using variant_int32 = variant_int<int, 3>;
using variant_uint32 = variant_int<unsigned int, 7>;
using variant_double = variant_fp<double, 11>;

// Stops other source files from instantiating these classes; they link to the copies in
// Variant.cpp. A new type and tag pair needs a line both here and there.
extern template class variant_int<int, 3>;
extern template class variant_int<unsigned int, 7>;
extern template class variant_fp<double, 11>;
