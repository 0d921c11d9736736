/*
 * Pins down the exact output of the logger and the exact results of the text, number, JSON, XML
 * and file helpers, including how they treat malformed input. The logger tests share one
 * process-wide logger: each creates it on a file in its own temporary directory, writes, then
 * destroys or flushes it before reading the file back. The helper tests are mostly input and
 * output pairs that need no fixture. Many expected values record lenient behaviour, so a stricter
 * parser would fail them.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "legacyclient/services/FileHandle.h"
#include "legacyclient/services/JsonFields.h"
#include "legacyclient/services/Logger.h"
#include "legacyclient/services/TextHelpers.h"
#include "legacyclient/services/ValueTree.h"
#include "testsupport/TempDir.h"

using namespace TMClient_1_0;
using lumo::test::TempDir;

namespace {

// Splits at CRLF. The text "a\r\nb\r\n" gives a and b with no empty last entry, and a last piece
// without CRLF is kept, so an unfinished line still shows up.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find("\r\n", start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

class LoggerTest : public ::testing::Test {
 protected:
  // A logger left behind by a failed assertion would make CreateLogger refuse the next test. This
  // also runs before the temporary directory is removed, since members are destroyed after
  // TearDown.
  void TearDown() override { DestroyLogger(); }
  TempDir dir;
};

}  // namespace

TEST_F(LoggerTest, LineFormatAndThreshold) {
  const std::string path = dir.File("log.txt");
  // The second argument is the threshold: levels 0 and 1 are written, 2 to 5 are dropped.
  ASSERT_TRUE(CreateLogger(path.c_str(), 1, 1));
  EXPECT_FALSE(CreateLogger(dir.File("other.txt").c_str(), 5, 1));  // the first logger stays
  Log(0, "ClientApi", 12, "banner %s", "x");
  // Only the part after the last backslash is printed, so this source appears as WinInetProxy.
  Log(1, "C:\\src\\WinInetProxy", 422, "failed %d", 7);
  for (int level = 2; level <= 5; ++level) Log(level, "X", 1, "hidden %d", level);
  LogEvent(1, "CLIENTAPI", "WinInetProxy::post", "WinInetProxy", 422, "HTTP Status: %d (%s - %s)",
           404, "url", "label");
  EXPECT_EQ(GetLogFileName(), path);
  DestroyLogger();
  Log(1, "X", 1, "%s", "after stop");  // no logger: nothing, no failure

  const auto lines = Lines(TempDir::Read(path));
  // One line each from the banner, the error and the event; the four hidden levels and the call
  // after the stop add none.
  ASSERT_EQ(lines.size(), 3u);
  // The stamp has 10 characters of date, a space, 8 of time, a point, 8 digits ending in 000 and a
  // space. That makes 29, which is where the checks below cut.
  const std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{5}000 )");
  for (const auto& line : lines) EXPECT_TRUE(std::regex_search(line, stamp)) << line;
  // Level 0 prints blanks as wide as "ERROR ", so the brackets line up.
  EXPECT_EQ(lines[0].substr(29), "      [ClientApi:12] banner x");
  EXPECT_EQ(lines[1].substr(29), "ERROR [WinInetProxy:422] failed 7");
  EXPECT_EQ(
      lines[2].substr(29),
      "ERROR [WinInetProxy:422] Category:CLIENTAPI, Action:WinInetProxy::post, Message:HTTP Status: 404 (url - "
      "label)");
  // The refused logger must not even have created its file.
  EXPECT_FALSE(std::filesystem::exists(dir.File("other.txt")));
}

TEST_F(LoggerTest, TrimsAtHalfAMegabyteOnOpen) {
  // Exactly 524288 bytes, the smallest size that is trimmed. The second half is filled with b to
  // show which 262144 bytes are kept.
  std::string big(524288, 'a');
  for (size_t i = big.size() - 262144; i < big.size(); ++i) big[i] = 'b';
  const std::string cut = dir.Write("cut.txt", big);
  ASSERT_TRUE(CreateLogger(cut.c_str(), 1, 1));
  Log(1, "X", 1, "%s", "next");
  DestroyLogger();
  std::string text = TempDir::Read(cut);
  ASSERT_GT(text.size(), 262144u);
  EXPECT_EQ(text.substr(0, 262144), std::string(262144, 'b'));
  // The search starts behind the kept half, so the new line must have been appended and not
  // written over it.
  EXPECT_NE(text.find("next\r\n", 262144), std::string::npos);

  // One byte below the limit, so the file is left whole.
  const std::string whole = dir.Write("whole.txt", std::string(524287, 'a'));
  ASSERT_TRUE(CreateLogger(whole.c_str(), 1, 1));
  Log(1, "X", 1, "%s", "next");
  DestroyLogger();
  text = TempDir::Read(whole);
  EXPECT_EQ(text.substr(0, 524287), std::string(524287, 'a'));
}

TEST_F(LoggerTest, QueueModeWaitsForFlushAndLongLinesAreCut) {
  const std::string path = dir.File("queued.txt");
  // With 2 as the last argument lines wait in memory, and the file stays empty until FlushLog.
  ASSERT_TRUE(CreateLogger(path.c_str(), 3, 2));
  Log(3, "X", 1, "%s", "one");
  Log(3, "X", 2, "%s", "two");
  EXPECT_TRUE(TempDir::Read(path).empty());
  FlushLog();
  auto lines = Lines(TempDir::Read(path));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("one"), std::string::npos);
  EXPECT_NE(lines[1].find("two"), std::string::npos);
  DestroyLogger();

  const std::string longPath = dir.File("long.txt");
  ASSERT_TRUE(CreateLogger(longPath.c_str(), 3, 1));
  Log(3, "X", 1, "%s", std::string(5000, 'z').c_str());
  Log(3, "X", 2, "%s", "after");
  DestroyLogger();
  lines = Lines(TempDir::Read(longPath));
  ASSERT_EQ(lines.size(), 2u);
  // Lines removes the CRLF, hence the 2 added back: a line is cut to 2047 bytes including its
  // ending. Keeping that ending is what puts the next message on a line of its own.
  EXPECT_EQ(lines[0].size() + 2, 2047u);
  EXPECT_NE(lines[1].find("after"), std::string::npos);
}

TEST_F(LoggerTest, HexDumpRows) {
  const std::string path = dir.File("hex.txt");
  ASSERT_TRUE(CreateLogger(path.c_str(), 3, 1));
  // The 16 bytes of the first row contain %s and %d, which must come out as plain text and never
  // act as a format. Four more bytes force a second, partly filled row.
  std::string data = "%s%d0123456789AB";
  data += std::string("\x01\xff", 2) + "yz";
  ASSERT_EQ(data.size(), 20u);
  LogHexDump(3, "X", 5, data.data(), data.size());
  DestroyLogger();
  const auto lines = Lines(TempDir::Read(path));
  ASSERT_EQ(lines.size(), 2u);
  const std::string prefix = "INFO  [X:5] ";
  const std::string row0 = lines[0].substr(lines[0].find(prefix) + prefix.size());
  const std::string row1 = lines[1].substr(lines[1].find(prefix) + prefix.size());
  // A row is 2 blanks, 35 characters of hex in four groups, 2 blanks, 16 of text, a blank and an
  // 8-digit offset, 64 in all. Short rows are padded to the same width, bytes that cannot be
  // printed become dots, and the offset is hexadecimal, so 00000010 is byte 16.
  EXPECT_EQ(row0, "  25732564 30313233 34353637 38394142  %s%d0123456789AB 00000000");
  EXPECT_EQ(row1, "  01FF797A                             ..yz             00000010");
  EXPECT_EQ(row0.size(), 64u);
}

TEST(LegacyHelpers, NumbersAndDates) {
  // Reading stops at the first character that does not fit, and text without leading digits gives
  // 0.
  EXPECT_EQ(StringToInt64("12abc"), 12);
  EXPECT_EQ(StringToInt64(""), 0);
  // The smallest value has no positive counterpart in 64 bits, so parsing the digits first and
  // negating afterwards would overflow.
  EXPECT_EQ(StringToInt64("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(ParseInt64("x1"), 0);
  EXPECT_EQ(Int64ToString(-42), "-42");
  EXPECT_DOUBLE_EQ(ParseDouble("0.25px"), 0.25);
  EXPECT_EQ(DoubleToString(0.5), "0.5");
  // Six significant digits are kept, so larger numbers lose their last digits.
  EXPECT_EQ(DoubleToString(1234567), "1.23457e+06");
  // tm_year counts from 1900 and tm_mon from 0, so this is 2 March 2013. February 2013 had 28
  // days, which is why day 30 rolls over to it. mktime works in local time, as ParseDate must too
  // for the values to match.
  std::tm march2{};
  march2.tm_year = 113;
  march2.tm_mon = 2;
  march2.tm_mday = 2;
  march2.tm_isdst = 0;
  EXPECT_EQ(ParseDate("2/30/2013"), static_cast<int64_t>(std::mktime(&march2)));
  EXPECT_EQ(ParseDate("2013-02-01"), 0);
  EXPECT_GT(CurrentTimeMillis(), CurrentTime() * 1000);
}

TEST(LegacyHelpers, TextSplittingAndEscaping) {
  EXPECT_EQ(EscapeXml("a<b&\"c\""), "a&#x3c;b&#x26;&#x22;c&#x22;");
  // A control byte becomes a space, the tab stays, the slash is escaped and the two bytes of a
  // UTF-8 letter pass through unchanged.
  EXPECT_EQ(EscapeXml(std::string("\x01\t/\xc3\xa9", 5)), " \t&#x2f;\xc3\xa9");

  std::vector<std::string> tokens;
  // Empty pieces are dropped at the start, in the middle and at the end.
  Tokenize(";a;;b;", tokens, ";");
  EXPECT_EQ(tokens, (std::vector<std::string>{"a", "b"}));
  tokens.clear();
  Tokenize(";;;", tokens, ";");
  Tokenize("", tokens, ";");
  EXPECT_TRUE(tokens.empty());

  // A blank after the comma stays in the next item together with its opening quote, while a blank
  // inside the quotes is ordinary text.
  struct Case {
    const char* text;
    std::vector<std::string> items;
  } arrays[] = {
      {R"(["a","b"])", {"a", "b"}}, {R"(["a", "b"])", {"a", " \"b"}}, {"[]", {}}, {"", {}},
      {R"(["x y"])", {"x y"}},
  };
  for (const auto& c : arrays) {
    std::vector<std::string> items;
    ParseJsonStringArray(c.text, items);
    EXPECT_EQ(items, c.items) << c.text;
  }
  std::vector<int> ints;
  // Number prefixes follow C: 0x10 is 16 and the leading zero makes 010 octal, so 8.
  ParseJsonIntArray("[1,0x10,010]", ints);
  EXPECT_EQ(ints, (std::vector<int>{1, 16, 8}));

  // A part without an equals sign is skipped, only the first equals sign separates key from value,
  // and a repeated key keeps its last value. That leaves a and c.
  const auto pairs = ParseKeyValuePairs("a=1;b;c=x=y;a=2;");
  EXPECT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs.at("a"), "2");
  EXPECT_EQ(pairs.at("c"), "x=y");
}

TEST(LegacyHelpers, ReadingPositionsAndPageInfo) {
  int chapter = 0, offset = 0;
  EXPECT_TRUE(ParseReadingPosition("chapter=3;", chapter, offset));
  EXPECT_EQ(chapter, 3);
  // A field missing from the text is set to -1 and does not keep the caller's value. Empty text
  // resets the chapter in the same way and returns false.
  EXPECT_EQ(offset, -1);
  EXPECT_FALSE(ParseReadingPosition("", chapter, offset));
  EXPECT_EQ(chapter, -1);
  // Empty text gets default fields in a fixed order. Existing text keeps its file and dom values
  // but comes back with its keys in alphabetical order.
  EXPECT_EQ(UpdateReadingPosition("", 1, 20), "file=.;dom=0;offset=20;chapter=1;");
  EXPECT_EQ(UpdateReadingPosition("file=a;dom=3;offset=1;", 2, 5),
            "chapter=2;dom=3;file=a;offset=5;");

  std::string info;
  // Merges into the JSON already present: the title survives, while the old pageName is replaced
  // by p7.
  BuildPageInfo(info, R"({"title":"T","pageName":"old"})", 0.5, 3, 4, 0.75, 5, 6, "p7", "c2");
  double sp = 0, ep = 0;
  int64_t s1 = 0, s2 = 0, e1 = 0, e2 = 0;
  std::string page, chap;
  ParsePageInfo(info, sp, s1, s2, ep, e1, e2, page, chap);
  EXPECT_DOUBLE_EQ(sp, 0.5);
  EXPECT_EQ(s1, 3);
  EXPECT_EQ(s2, 4);
  EXPECT_DOUBLE_EQ(ep, 0.75);
  EXPECT_EQ(e2, 6);
  EXPECT_EQ(page, "p7");
  EXPECT_EQ(chap, "c2");
  std::string title, description;
  ParseTitleAndDescription(info, title, description);
  EXPECT_EQ(title, "T");
  EXPECT_TRUE(description.empty());
  EXPECT_TRUE(HasStartPagePos(info));
  // A start position of -1 counts as having none.
  EXPECT_FALSE(HasStartPagePos(R"({"startPagePos":{"p":"-1"}})"));
  EXPECT_FALSE(HasStartPagePos("{}"));
  // Empty text must overwrite the results of the earlier call, here 0.5 with -1 and 3 with 0.
  ParsePageInfo("", sp, s1, s2, ep, e1, e2, page, chap);
  EXPECT_DOUBLE_EQ(sp, -1);
  EXPECT_EQ(s1, 0);
}

TEST(LegacyHelpers, ScramblerRoundTripsAndRowGetters) {
  const std::string text = "secret \xfe\x01 text";
  const std::string scrambled = ScrambleText(text, "k3y");
  // The scrambled text is as long as the input and has no zero byte, so it also survives handling
  // as a C string.
  EXPECT_EQ(scrambled.size(), text.size());
  EXPECT_EQ(scrambled.find('\0'), std::string::npos);
  EXPECT_EQ(UnscrambleText(scrambled, "k3y"), text);
  EXPECT_EQ(ScrambleText(text, ""), text);
  // The same bytes as the current library's scramble.
  EXPECT_EQ(ScrambleText("\x80", "\x7f"), "\x01");
  // A 0xff byte in the text makes the whole result empty, not just shorter. The literal is split
  // because b is a hex digit and would otherwise be read as part of the escape.
  EXPECT_EQ(ScrambleText("a\xff"
                         "b",
                         "k3y"),
            "");

  RowMap row{{"flag", "Yes"}, {"n", "12"}};
  EXPECT_TRUE(RowGetBool(row, "flag"));
  EXPECT_EQ(RowGetInt64(row, "n"), 12);
  EXPECT_FALSE(RowHasValue(row, "missing"));
  // Asking for a missing column adds it to the row, so a lookup can change the map it reads.
  EXPECT_EQ(row.count("missing"), 1u);

  EXPECT_TRUE(StringToBool("YES"));
  EXPECT_TRUE(StringToBool("TRUE"));
  EXPECT_FALSE(StringToBool(" 1"));
  EXPECT_FALSE(StringToBool("on"));
  EXPECT_EQ(BoolToString(false), "0");
}

TEST(LegacyJsonFields, ReaderTable) {
  // The reader scans the text and does not parse it: a comma ends a value even inside quotes, an
  // escaped quote ends it with the backslash kept, and a blank after the colon leaves blank and
  // quotes in the value. Keys are case-sensitive. Numbers take C prefixes, so 0x1F is 31 and 010
  // is 8, and other text counts as 0.
  struct Case {
    const char* json;
    const char* key;
    const char* value;
    int number;
  } cases[] = {
      {R"({"a":"x","b":2})", "a", "x", 0},        {R"({"a":"x","b":2})", "b", "2", 2},
      {R"({"a":"x","b":2})", "c", "", 0},         {R"({"a":"x","b":2})", "A", "", 0},
      {R"({"a":"x,y","b":2})", "a", "x", 0},      {R"({"a":"x,y","b":2})", "b", "2", 2},
      {R"({"a":"x\"y","b":1})", "a", "x\\", 0},   {R"({"a": "x","b":1})", "a", " \"x\"", 0},
      {R"({"h":0x1F,"o":010})", "h", "0x1F", 31}, {R"({"h":0x1F,"o":010})", "o", "010", 8},
      {R"({"last":"v"})", "last", "v", 0},        {"", "a", "", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetJsonFieldValue(c.json, c.key), c.value) << c.json << " " << c.key;
    EXPECT_EQ(GetJsonFieldInt(c.json, c.key), c.number) << c.json << " " << c.key;
  }
}

TEST(LegacyValueTree, JsonAndXmlReading) {
  ValueTree json(R"({"a":[1,2],"b":{"c":true},"one":[5],"none":[]})");
  EXPECT_EQ(json.name(), "<tm_json_root>");
  // Scalars are written back as strings, an array of one collapses to its value, and an empty
  // array vanishes.
  EXPECT_EQ(json.ToJson(), R"({"a":["1","2"],"b":{"c":"true"},"one":"5"})");

  ValueTree xml("<a b=\"attr\"><b>elem</b></a>");
  EXPECT_EQ(xml.name(), "a");
  // The attribute and the child element share the name b and both count as children; a lookup of a
  // single child prefers the element.
  ASSERT_EQ(xml.GetChildren("b").size(), 2u);
  EXPECT_EQ(xml.GetChild("b").kind(), ValueTree::kElement);
  EXPECT_EQ(xml.ChildText("b"), "elem");

  ValueTree bad;
  // Even one blank before the root makes the parse fail, and the tree keeps its empty name.
  EXPECT_FALSE(bad.Parse(" <a/>"));
  EXPECT_FALSE(bad.Parse(""));
  EXPECT_EQ(bad.name(), "");
}

TEST(LegacyFileHandle, OpenModesTrimAndFormattedWrite) {
  TempDir dir;
  FileHandle f;
  // With true as the last argument a missing file is not created. The handle then stays closed,
  // and reads, writes and size must cope with that.
  EXPECT_FALSE(f.open(dir.File("missing"), false, true));
  EXPECT_FALSE(f.isOpen());
  EXPECT_EQ(f.read(nullptr, 4), 0u);
  EXPECT_FALSE(f.write("x", 1));
  EXPECT_EQ(f.size(), 0u);
  // The same handle can be used again after a failed open, and these flags create the file.
  ASSERT_TRUE(f.open(dir.File("new"), false, false));
  EXPECT_EQ(f.size(), 0u);
  f.close();

  // 600 KiB is above the half-megabyte limit, so opening with the trim flag cuts the file on disk
  // to its last 262144 bytes.
  std::string big(600 * 1024, 'a');
  std::fill(big.end() - 262144, big.end(), 'b');
  const std::string p = dir.Write("big", big);
  ASSERT_TRUE(f.open(p, true, false));
  EXPECT_EQ(f.size(), 262144u);
  f.close();
  EXPECT_EQ(TempDir::Read(p), std::string(262144, 'b'));

  const std::string small = dir.Write("small", std::string(511 * 1024, 'c'));
  ASSERT_TRUE(f.open(small, true, false));
  // 511 KiB is below the limit and stays whole. The formatted text is cut from 3000 to 2047 bytes
  // and appended.
  ASSERT_TRUE(f.writeFormatted("%s", std::string(3000, 'd').c_str()));
  f.close();
  const std::string text = TempDir::Read(small);
  EXPECT_EQ(text.size(), 511u * 1024 + 2047);
  EXPECT_EQ(text.substr(0, 511 * 1024), std::string(511 * 1024, 'c'));

  EXPECT_TRUE(FileHandle::touch(small));
  EXPECT_GT(FileHandle::fileTime(small), 0);
  EXPECT_TRUE(FileHandle::moveFile(small, dir.File("moved")));
  EXPECT_TRUE(FileHandle::deleteFile(dir.File("moved")));
  // Touching a file that is gone fails and does not create it.
  EXPECT_FALSE(FileHandle::touch(dir.File("moved")));
}
