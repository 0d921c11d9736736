/*
 * Pins down the text helpers with literal inputs: conversion between UTF-8 and UTF-16, case
 * handling, in-place edits, path separators, prefix and suffix checks, formatting and JSON
 * quoting. The tests share no state and can run in any order. Narrow non-ASCII text is spelled as
 * byte escapes, so the exact bytes under test are visible and do not depend on the encoding of the
 * source.
 */
#include "port/Text.h"

#include <gtest/gtest.h>

namespace {

TEST(TextTest, Utf8AndWideRoundTrip) {
  const std::string samples[] = {
      "",
      "plain ASCII",
      "caf\xC3\xA9 \xC3\x89t\xC3\xA9",               // two-byte forms
      "\xE2\x82\xAC 100 \xE6\x9B\xB8",               // three-byte forms
      "clef \xF0\x9D\x84\x9E and \xF0\x9F\x93\x96",  // outside the basic plane
  };
  for (const std::string& s : samples) {
    EXPECT_EQ(TMRVP_WideToUtf8(TMRVP_Utf8ToWide(s.c_str())), s) << s;
  }
  // Fixed expected units are needed beside the round trip, which would also pass if both
  // directions made the same mistake.
  EXPECT_EQ(TMRVP_Utf8ToWide("\xC3\xA9\xE2\x82\xAC"), u"\u00E9\u20AC");
  // Offsets are counted in UTF-16 units: one character outside the basic plane is two.
  EXPECT_EQ(TMRVP_Utf8ToWide("\xF0\x9F\x93\x96").size(), 2u);
  // The literal holds the surrogate pair D83D DCD6, which must merge into one four-byte sequence
  // rather than two three-byte ones.
  EXPECT_EQ(TMRVP_WideToUtf8(u"\U0001F4D6"), "\xF0\x9F\x93\x96");
}

TEST(TextTest, NullAndEmptyGiveEmptyText) {
  // The cast gives the null pointer a character type, so the call resolves to the C-string form.
  EXPECT_TRUE(TMRVP_Utf8ToWide(static_cast<const char*>(nullptr)).empty());
  EXPECT_TRUE(TMRVP_Utf8ToWide("").empty());
  EXPECT_TRUE(TMRVP_WideToUtf8(static_cast<const char16_t*>(nullptr)).empty());
  EXPECT_TRUE(TMRVP_WideToUtf8(u"").empty());
  // The C-string form stops at the terminator.
  const char withNul[] = "ab\0cd";
  EXPECT_EQ(TMRVP_Utf8ToWide(withNul), u"ab");
}

// The number of replacements matters as well as their presence. A valid start cut short, as in E2
// 82 before "x", gives one U+FFFD for both bytes. In ED A0 80 the A0 may not follow ED, so each of
// the three bytes is replaced separately; F4 90 80 80 gives four in the same way.
TEST(TextTest, InvalidSequencesBecomeReplacementCharacters) {
  struct Case {
    // A literal such as "a\xFF" "b" is split because b is a hex digit and would otherwise be read
    // as part of the escape.
    std::string in;
    std::u16string out;
  } cases[] = {
      // clang-format off
      {"a\xFF" "b", u"a\uFFFDb"},           // byte that never starts a sequence
      {"\xC3", u"\uFFFD"},                  // cut short at the end
      {"\xE2\x82" "x", u"\uFFFDx"},         // cut short inside
      {"\xC0\xAF", u"\uFFFD\uFFFD"},        // overlong
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      // clang-format on
  };
  for (const Case& c : cases) EXPECT_EQ(TMRVP_Utf8ToWide(c.in), c.out) << c.in;
  // D800 needs a low surrogate after it. The "y" that follows is not one, so only D800 is replaced
  // and "y" survives. The final 0 ends the text, since the array is passed as a pointer.
  const char16_t unpaired[] = {u'x', 0xD800, u'y', 0};
  EXPECT_EQ(TMRVP_WideToUtf8(unpaired), "x\xEF\xBF\xBDy");
}

TEST(TextTest, BuffersAreZeroFilledWithRoom) {
  // Two units of text and a count of 3 must leave at least six readable units: the text, then four
  // zeros.
  auto wide = TMRVP_WStringToBuffer(3, u"ab");
  const char16_t expected[] = {u'a', u'b', 0, 0, 0, 0};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(wide[i], expected[i]) << i;
  auto narrow = TMRVP_StringToBuffer("xyz");
  // The explicit length 5 makes the comparison cover both zeros after the text; a plain C-string
  // comparison would stop at the first.
  EXPECT_EQ(std::string(narrow.get(), 5), std::string("xyz\0\0", 5));
  EXPECT_STREQ(TMRVU_NewLine(), "\r\n");
}

TEST(TextTest, CaseFoldingTouchesAsciiLettersOnly) {
  // "[" and "@" sit directly beside "Z" and "A" in ASCII, so a letter range that is one too wide
  // fails here. The next line does the same for lowercase with "`" and "{".
  EXPECT_EQ(TMRVU_ToLowerUtf8("ABC xyz \xC3\x89T\xC3\x89 [@]"), "abc xyz \xC3\x89t\xC3\x89 [@]");
  EXPECT_EQ(TMRVU_ToUpperUtf8("abc \xC3\xA9t\xC3\xA9 `{"), "ABC \xC3\xA9T\xC3\xA9 `{");
  EXPECT_EQ(TMRVU_ToLowerWide(u"A\u00C9Z"), u"a\u00C9z");
  EXPECT_EQ(TMRVU_ToUpperWide(u"a\u00E9z"), u"A\u00E9Z");
  EXPECT_EQ(TMRVU_LowercaseFirstChar("GetBooks"), "getBooks");
  // The first byte, C3, belongs to a two-byte letter and must stay as it is, or the text would no
  // longer be valid UTF-8.
  EXPECT_EQ(TMRVU_LowercaseFirstChar("\xC3\x89t\xC3\xA9"), "\xC3\x89t\xC3\xA9");
  EXPECT_EQ(TMRVU_LowercaseFirstChar(""), "");
  EXPECT_EQ(LowerAscii('Q'), 'q');
  EXPECT_EQ(LowerAscii('\xC9'), '\xC9');
}

TEST(TextTest, ComparisonsIgnoringAsciiCase) {
  EXPECT_EQ(TMRVU_ComparePathsNoCase("Book.EPUB", "book.epub"), 0);
  EXPECT_LT(TMRVU_ComparePathsNoCase("Apple", "banana"), 0);
  EXPECT_GT(TMRVU_ComparePathsNoCase("b", "A"), 0);
  EXPECT_LT(TMRVU_ComparePathsNoCase("ab", "abc"), 0);
  EXPECT_NE(TMRVU_ComparePathsNoCase("\xC3\x89", "\xC3\xA9"), 0);  // accented letters keep case
  // Sorted as UTF-16 units, not code points: U+FF21 sorts after the surrogates of U+1F4D6.
  EXPECT_GT(TMRVU_ComparePathsNoCase("\xEF\xBC\xA1", "\xF0\x9F\x93\x96"), 0);
  EXPECT_TRUE(StartsWithNoCase("SOLID:", "solid:#ff0000"));
  EXPECT_TRUE(StartsWithNoCase("", "anything"));
  // The prefix is the first argument; finding it later in the text does not count.
  EXPECT_FALSE(StartsWithNoCase("underline:", "solid:underline:"));
  EXPECT_TRUE(TMRVP_WStringEquals(u"Name", u"Name"));
  EXPECT_FALSE(TMRVP_WStringEquals(u"Name", u"name"));
  // Null is accepted but is not equal to empty text.
  EXPECT_FALSE(TMRVP_WStringEquals(u"", nullptr));
}

// With "a" replaced by "aa", a search that resumed inside the inserted text would never end. "aaa"
// must give exactly six letters. An empty search text changes nothing.
TEST(TextTest, ReplaceAllNeverRevisitsInsertedText) {
  struct Case {
    std::string text, from, to, out;
  } cases[] = {
      {"aaa", "a", "aa", "aaaaaa"},
      {"abcabc", "abc", "abc", "abcabc"},
      {"abc", "", "x", "abc"},
      {"a.b.c", ".", "", "abc"},
      {"%s and %s", "%s", "[%s]", "[%s] and [%s]"},
  };
  // Not const, because the replacement edits the case's own text in place.
  for (Case& c : cases) {
    TMRVU_ReplaceAll(c.text, c.from, c.to);
    EXPECT_EQ(c.text, c.out);
  }
}

TEST(TextTest, SlashesAndTrailingSeparator) {
  std::string path = "a\\b/c\\";
  TMRVU_ToForwardSlashes(path);
  EXPECT_EQ(path, "a/b/c/");
  TMRVU_ToBackslashes(path);
  EXPECT_EQ(path, "a\\b\\c\\");
  // Folder paths end with "/" on this system.
  EXPECT_EQ(TMRVU_EnsureTrailingBackslash("/home/u/Books"), "/home/u/Books/");
  EXPECT_EQ(TMRVU_EnsureTrailingBackslash("/home/u/Books/"), "/home/u/Books/");
  EXPECT_EQ(TMRVU_EnsureTrailingBackslash(""), "/");
  EXPECT_EQ(WithTrailingSlash("/home/u"), "/home/u/");
  EXPECT_EQ(WithTrailingSlash("/home/u/"), "/home/u/");
  // Empty stays empty here, while TMRVU_EnsureTrailingBackslash turns it into "/", the root
  // folder. The two helpers are therefore not interchangeable for a path that may be empty.
  EXPECT_EQ(WithTrailingSlash(""), "");
}

// The code points sit on both sides of each change in length: 7F and 80, 7FF and 800, FFFF and
// 10000, up to the last one, 10FFFF.
TEST(TextTest, AppendUtf8WritesEachLengthAndRoundTrips) {
  const struct {
    char32_t cp;
    const char* bytes;
  } cases[] = {{U'A', "A"},
               {0x7F, "\x7F"},
               {0x80, "\xC2\x80"},
               {0xE9, "\xC3\xA9"},
               {0x7FF, "\xDF\xBF"},
               {0x800, "\xE0\xA0\x80"},
               {0x20AC, "\xE2\x82\xAC"},
               {0xFFFF, "\xEF\xBF\xBF"},
               {0x10000, "\xF0\x90\x80\x80"},
               {0x1F600, "\xF0\x9F\x98\x80"},
               {0x10FFFF, "\xF4\x8F\xBF\xBF"}};
  for (const auto& c : cases) {
    // Starting with "x" shows that the bytes are appended and earlier text is kept.
    std::string out = "x";
    AppendUtf8(out, c.cp);
    EXPECT_EQ(out, std::string("x") + c.bytes) << std::hex << static_cast<uint32_t>(c.cp);
    EXPECT_EQ(TMRVP_WideToUtf8(TMRVP_Utf8ToWide(out)), out);
  }
}

TEST(TextTest, TrimsAndListEdits) {
  struct Case {
    std::string in, leading, trailing;
  } cases[] = {
      {". .name. .", "name. .", ". .name"},
      {"...", "", ""},
      {"a b", "a b", "a b"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    // Each trim edits its argument in place, so each gets its own copy. Dots and spaces are
    // removed in any mixture, but only from the one end.
    std::string l = c.in, t = c.in;
    TMRVU_TrimLeadingDotsAndSpaces(l);
    TMRVU_TrimTrailingDotsAndSpaces(t);
    EXPECT_EQ(l, c.leading) << c.in;
    EXPECT_EQ(t, c.trailing) << c.in;
  }
  std::vector<std::string> list = {"", "a", "", "", "b", ""};
  TMRVU_RemoveEmptyStrings(list);
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));
}

TEST(TextTest, PrefixAndSuffixTests) {
  EXPECT_TRUE(TMRVU_StartsWith("ab", "abc"));
  EXPECT_FALSE(TMRVU_StartsWith("bc", "abc"));
  EXPECT_TRUE(TMRVU_StartsWith("", "abc"));
  EXPECT_TRUE(TMRVU_EndsWith(".pdf", "x.pdf"));
  EXPECT_FALSE(TMRVU_EndsWith(".pdf", "x.pdf.tmp"));
  // A suffix longer than the text must be rejected before the lengths are subtracted, as an
  // unsigned difference would wrap around.
  EXPECT_FALSE(TMRVU_EndsWith("long suffix", "short"));
  EXPECT_TRUE(TMRVU_EndsWith("", "abc"));
  // A suffix that occurs earlier but not at the end.
  EXPECT_FALSE(TMRVU_EndsWith("ab", "abab_"));
  EXPECT_TRUE(TMRVU_EndsWithWide(u".epub", u"Book.epub"));
  EXPECT_FALSE(TMRVU_EndsWithWide(u".epub", u"pub"));
}

TEST(TextTest, FormatStringHasNoLengthLimit) {
  std::string longWord(1000, 'x');
  std::string out = TMRVU_FormatString("[%s] %d", longWord.c_str(), 42);
  EXPECT_EQ(out, "[" + longWord + "] 42");
  // Lengths 255 and 256 lie on either side of the point where the text and its terminator outgrow
  // 256 bytes.
  EXPECT_EQ(TMRVU_FormatString("%s", std::string(255, 'y').c_str()).size(), 255u);
  EXPECT_EQ(TMRVU_FormatString("%s", std::string(256, 'y').c_str()).size(), 256u);
  EXPECT_EQ(TMRVU_FormatString(static_cast<const char*>(nullptr)), "");
}

// The second argument decides whether the result is wrapped in quotes; the escaping inside is the
// same. "/" is escaped too, which JSON allows but does not require.
TEST(TextTest, JsonQuotingGivesValidJson) {
  EXPECT_EQ(TMRVU_JsonQuote("line\nsaid \"hi\"\tend", true), "\"line\\nsaid \\\"hi\\\"\\tend\"");
  EXPECT_EQ(TMRVU_JsonQuote("a/b\\c\b\f\r", false), "a\\/b\\\\c\\b\\f\\r");
  // Other control characters must be escaped too, or the text is not JSON.
  EXPECT_EQ(TMRVU_JsonQuote(std::string("\x01\x1f\x00", 3), false), "\\u0001\\u001f\\u0000");
  EXPECT_EQ(TMRVU_JsonQuote("caf\xC3\xA9", true), "\"caf\xC3\xA9\"");
  // JSON demands escapes only for control characters below U+0020, so 7F passes unchanged.
  EXPECT_EQ(TMRVU_JsonEscapeChar('\x7f'), "\x7f");
}

}  // namespace
