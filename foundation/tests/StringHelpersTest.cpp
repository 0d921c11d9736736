/*
 * Compares the text helpers with fixed tables of inputs and expected results: reading and printing
 * numbers and flags, SHA-256 digests, map lookups, file extensions, byte scrambling and cookie
 * texts. Bad input is answered with a plain result such as 0, false, -1 or an empty text, and the
 * tables pin that down. The tests share no state, so they can run in any order. Files are needed
 * only for the digests and live in a temporary directory.
 */
#include "foundation/StringHelpers.h"

#include <gtest/gtest.h>

#include <string>

#include "testsupport/TempDir.h"

namespace {

TEST(StringHelpersTest, DecimalReaders) {
  // Both readers must agree on each row. Leading blanks and a sign are accepted and reading stops
  // at the first character that is no digit, so "  -17x" gives -17, while "abc" has no digits to
  // read and gives 0.
  const std::pair<const char*, int64_t> cases[] = {
      {"", 0},
      {"42", 42},
      {"  -17x", -17},
      {"+5", 5},
      {"abc", 0},
      {"12abc", 12},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(DecimalTextToInt64(text), want) << text;
    EXPECT_EQ(ParseInt64Field(text), want) << text;
  }
  EXPECT_EQ(MillisecondsTextToSeconds("1999"), 1);
  // Division drops the fraction towards zero: -1999 gives -1, where rounding down would give -2.
  EXPECT_EQ(MillisecondsTextToSeconds("-1999"), -1);
  EXPECT_EQ(MillisecondsTextToSeconds(""), 0);
  // Three zeros follow the seconds even when these are 0, so the result is "0000" and not the "0"
  // that printing a product would give.
  EXPECT_EQ(SecondsToMillisecondsText(0), "0000");
  EXPECT_EQ(SecondsToMillisecondsText(5), "5000");
  EXPECT_EQ(SecondsToMillisecondsText(-3), "-3000");
  EXPECT_EQ(Int64ToText(-1234567890123LL), "-1234567890123");
  EXPECT_EQ(Int64ToString(INT64_MIN), "-9223372036854775808");

  // The prefix picks the base: 0x1F is 16 + 15 = 31, and a leading 0 means octal, so 017 is 8 + 7
  // = 15. Values too large for 32 bits stop at INT32_MAX.
  EXPECT_EQ(TextToLong("0x1F"), 31);
  EXPECT_EQ(TextToLong("0X10"), 16);
  EXPECT_EQ(TextToLong("017"), 15);
  EXPECT_EQ(TextToLong("  42z"), 42);
  EXPECT_EQ(TextToLong("99999999999"), INT32_MAX);
  EXPECT_TRUE(TextToFlag("0x1"));
  EXPECT_FALSE(TextToFlag("0"));
  EXPECT_FALSE(TextToFlag("zero"));
}

TEST(StringHelpersTest, DoubleAndBoolTexts) {
  EXPECT_EQ(DoubleToString(0.5), "0.5");
  EXPECT_EQ(DoubleToString(2.25), "2.25");
  // Six significant digits are printed at most; 1500000 has seven places before the point and
  // therefore switches to the exponent form.
  EXPECT_EQ(DoubleToString(1500000.0), "1.5e+06");
  EXPECT_EQ(DoubleToString(-3.0), "-3");
  EXPECT_EQ(BoolToDigitText(true), "1");
  EXPECT_EQ(BoolToDigitText(false), "0");
  for (const char* t : {"1", "Yes", "TRUE", "y", "Y", "true"}) EXPECT_TRUE(StringToBool(t)) << t;
  // The whole text has to match: a leading blank, an extra letter or a leading zero is enough to
  // make it false.
  for (const char* f : {"2", "on", "", "0", " true", "yess", "01"})
    EXPECT_FALSE(StringToBool(f)) << f;
  EXPECT_TRUE(StringEqualsNoCase("AbC", "aBc"));
  EXPECT_FALSE(StringEqualsNoCase("abc", "abcd"));
  // Only A to Z fold.
  EXPECT_FALSE(StringEqualsNoCase("\xC3\x84", "\xC3\xA4"));
}

TEST(StringHelpersTest, Sha256OfTextsAndFiles) {
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  const std::string none = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  EXPECT_EQ(GetTextSha256Hex("abc"), abc);
  // The explicit length 7 keeps the zero byte and "def" in the string; the digest still equals
  // that of "abc" because hashing ends at the zero byte.
  EXPECT_EQ(GetTextSha256Hex(std::string("abc\0def", 7)), abc);
  EXPECT_EQ(GetTextSha256Hex(""), none);

  lumo::test::TempDir dir;
  // A file that can't be read gives an empty text, which callers can tell from an empty file,
  // since that one has a digest of 64 digits.
  EXPECT_EQ(GetFileSha256Hex(dir.File("missing.bin")), "");
  EXPECT_EQ(GetFileSha256Hex(dir.Write("empty.bin", "")), none);
  // Bytes are read unchanged, zero bytes and CR LF included, across several blocks.
  std::string big;
  // The first byte is 0, since 0 % 251 is 0, so the text form below sees an empty text while the
  // file form hashes all 70002 bytes.
  for (int i = 0; i < 70000; ++i) big.push_back(static_cast<char>(i % 251));
  big += "\r\n";
  const std::string bigPath = dir.Write("big.bin", big);
  EXPECT_EQ(GetFileSha256Hex(bigPath).size(), 64u);
  EXPECT_NE(GetFileSha256Hex(bigPath), GetTextSha256Hex(big));  // text form stops at byte 0
  EXPECT_EQ(GetFileSha256Hex(dir.Write("abc.txt", "abc")), abc);
}

TEST(StringHelpersTest, MapLookupsLeaveTheMapAlone) {
  const StringMap map = {{"n", "  12x"}, {"big", "123456789012"}, {"b", "Yes"}, {"e", ""}};
  EXPECT_EQ(StringMapGet(map, "n"), "  12x");
  EXPECT_EQ(StringMapGet(map, "absent"), "");
  EXPECT_EQ(StringMapGetInt(map, "n"), 12);
  EXPECT_EQ(StringMapGetLong(map, "n"), 12);
  EXPECT_EQ(StringMapGetInt64(map, "big"), 123456789012LL);
  EXPECT_EQ(StringMapGetInt64(map, "e"), 0);
  EXPECT_TRUE(StringMapGetBool(map, "b"));
  EXPECT_TRUE(StringMapHasValue(map, "n"));
  // A key that is present with an empty value counts as having no value, the same as an absent
  // key.
  EXPECT_FALSE(StringMapHasValue(map, "e"));
  EXPECT_FALSE(StringMapHasValue(map, "absent"));
  EXPECT_EQ(map.size(), 4u);
}

TEST(StringHelpersTest, FileExtension) {
  // The last dot counts and stays in the result, so "x.tar.gz" gives ".gz". Dots in a directory
  // name don't count, and a query or a semicolon after the extension makes the result empty.
  const std::pair<const char*, const char*> cases[] = {
      {"book.epub", ".epub"}, {"C:\\a.b\\file", ""},  {"/home/a.b/file", ""},
      {"noext", ""},          {"x.tar.gz", ".gz"},    {"http://h/p.html?a=b", ""},
      {"f.pdf;x", ""},        {".hidden", ".hidden"}, {"a.", "."},
  };
  for (const auto& [path, ext] : cases) EXPECT_EQ(GetFileExtension(path), ext) << path;
}

TEST(StringHelpersTest, ScrambleRoundTripsEveryByte) {
  // Every byte a text can carry, under every key byte, in several positions of the key.
  std::string all;
  // Bytes 0 and 255 are left out because scrambling refuses a text that holds them, which leaves
  // 254 bytes.
  for (int i = 1; i < 255; ++i) all.push_back(static_cast<char>(i));
  std::string fullKey;
  // With 256 bytes this key is longer than the text, so it doesn't repeat within one pass.
  for (int i = 255; i >= 0; --i) fullKey.push_back(static_cast<char>(i));
  for (const std::string& key : {std::string("k"), std::string("\xFF"), std::string(1, '\0'),
                                 std::string("secret key"), fullKey}) {
    // Seven rotations, 0 to 222 in steps of 37, bring each text byte together with other positions
    // of the key.
    for (size_t shift = 0; shift < all.size(); shift += 37) {
      std::string text = all.substr(shift) + all.substr(0, shift);
      const std::string scrambled = ScrambleText(text, key);
      ASSERT_EQ(scrambled.size(), text.size());
      EXPECT_EQ(scrambled.find('\0'), std::string::npos);
      EXPECT_EQ(UnscrambleText(scrambled, key), text);
    }
  }
  EXPECT_EQ(ScrambleText("abc", ""), "abc");
  EXPECT_EQ(ScrambleText("", "key"), "");
  EXPECT_EQ(UnscrambleText("abc", ""), "abc");
}

TEST(StringHelpersTest, ScrambleIsTextPlusKeyModulo255PlusOne) {
  // Std::string is used for the key too, and the last row traces the repeat: 'a' + 'x' + 1 = 97 +
  // 120 + 1 = 218 = 0xDA, and 'c' meets 'x' again.
  struct Case {
    std::string text, key, scrambled;
  };
  const Case cases[] = {
      {"a", "\x01", "c"},                  // 97 + 1 + 1
      {"\x80", "\x7F", "\x01"},            // the sum 255 wraps to 1, never to 0
      {"\x01", "\xFF", "\x02"},            // 256 mod 255 + 1
      {"\xFE", "\xFE", "\xFE"},            // 508 mod 255 + 1
      {"abcd", "xy", "\xDA\xDC\xDC\xDE"},  // the key repeats
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ScrambleText(c.text, c.key), c.scrambled) << c.text;
    EXPECT_EQ(UnscrambleText(c.scrambled, c.key), c.text) << c.text;
  }
  // Bytes 0 and 255 would come back as each other: such texts are refused, not mangled.
  for (const std::string& text :
       {std::string("a\0b", 3), std::string("\xFF"), std::string("x\xFFy")}) {
    EXPECT_EQ(ScrambleText(text, "k"), "");
  }
  EXPECT_EQ(UnscrambleText(std::string("a\0b", 3), "k"), "");
}

TEST(StringHelpersTest, StretchKey) {
  // The key is repeated and then cut to the length of the first text: seven characters take "ab"
  // three and a half times.
  EXPECT_EQ(StretchKey("1234567", "ab"), "abababa");
  EXPECT_EQ(StretchKey("12", "abcdef"), "ab");
  EXPECT_EQ(StretchKey("", "ab"), "");
  EXPECT_EQ(StretchKey("123", ""), "");
}

TEST(StringHelpersTest, CookieTexts) {
  // Each piece is split at its first '=', so "c=x=y" keeps "x=y". Pieces without '=' are dropped,
  // and the later "a" replaces the earlier one.
  const StringMap m = ParseCookieText("a=1;b;c=x=y;a=2;;d=");
  EXPECT_EQ(m, (StringMap{{"a", "2"}, {"c", "x=y"}, {"d", ""}}));

  int32_t chapter = 0, offset = 0;
  EXPECT_FALSE(GetCookiePosition("dom=0;", chapter, offset));
  EXPECT_EQ(chapter, -1);
  EXPECT_EQ(offset, -1);
  // One of the two numbers is enough for true; the one not found is set to -1, so a value from an
  // earlier call doesn't survive.
  EXPECT_TRUE(GetCookiePosition("offset=12;file=.;", chapter, offset));
  EXPECT_EQ(chapter, -1);
  EXPECT_EQ(offset, 12);
  EXPECT_TRUE(GetCookiePosition("chapter=3;offset=4", chapter, offset));
  EXPECT_EQ(chapter, 3);
  EXPECT_EQ(offset, 4);

  // A value already there is replaced in its place and a missing one is appended. A text without
  // any pair starts from the default pairs instead, with the offset before the chapter.
  EXPECT_EQ(SetCookiePosition("chapter=1;file=.;", 2, 7), "chapter=2;file=.;offset=7;");
  EXPECT_EQ(SetCookiePosition("", 2, 7), "file=.;dom=0;offset=7;chapter=2;");
  EXPECT_EQ(SetCookiePosition("junk", 2, 7), "file=.;dom=0;offset=7;chapter=2;");
}

}  // namespace
