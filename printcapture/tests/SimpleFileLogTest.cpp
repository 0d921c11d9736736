/*
 * Exercises the log through real files: they are written in a temporary directory, closed and read
 * back. The tests pin the line format and the framing lines, the size at which an old file is cut
 * on open, appending to what is there, and staying closed when no file can be opened. Reading
 * comes after close() because the end line is checked too.
 */
#include "printcapture/SimpleFileLog.h"

#include <gtest/gtest.h>
#include <regex>

#include "testsupport/TempDir.h"

namespace lumo::printcapture {
namespace {

using lumo::test::TempDir;


TEST(SimpleFileLog, LinesCarryTimeProcessAndThreadAndTheRunIsFramed) {
  TempDir dir;
  std::string path = dir.File("a.log");
  {
    SimpleFileLog log;
    log.open(path);
    log.beginLine()
        .writeText("n=")
        .writeNumber(42)
        .writeText(" h=")
        .writeNumber(255, true)
        .endLine();
    log.close();
  }
  std::string text = TempDir::Read(path);
  std::regex full(
      R"([A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d \d{4}\|[0-9A-F]{8}\|[0-9A-F]{8}\| )");
  std::regex bare(R"([A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d \d{4}\|)");
  std::vector<std::string> lines;
  size_t start = 0;
  // Only text ended by a line feed counts as a line, so an unfinished last line would make the
  // count below fall short of three.
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  ASSERT_EQ(lines.size(), 3u);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(lines[0], m, full));
  EXPECT_EQ(m.position(0), 0);
  EXPECT_EQ(m.suffix().str(), "===== Start");
  ASSERT_TRUE(std::regex_search(lines[1], m, full));
  EXPECT_EQ(m.suffix().str(), "n=42 h=000000FF");
  char pid[16];
  std::snprintf(pid, sizeof pid, "|%08X|", static_cast<unsigned>(getpid()));
  EXPECT_NE(lines[1].find(pid), std::string::npos);
  // The end line has the time alone before its text: the suffix check below fails if process and
  // thread fields follow.
  ASSERT_TRUE(std::regex_search(lines[2], m, bare));
  EXPECT_EQ(m.position(0), 0);
  EXPECT_EQ(m.suffix().str(), "===== End");
}

TEST(SimpleFileLog, KeepsOnlyTheNewestQuarterMegabyteOfALargeLog) {
  struct Case {
    size_t size;
    bool cut;
  };
  // The cut starts at exactly 524288 bytes: one byte less stays whole, while from that size on the
  // last 262144 (0x40000) bytes remain.
  for (Case c :
       {Case{600000, true}, Case{500000, false}, Case{524287, false}, Case{524288, true}}) {
    SCOPED_TRACE(c.size);
    TempDir dir;
    std::string old;
    // The period of 23 shares no factor with a power of two, so a tail taken 1024 bytes off would
    // not compare equal.
    for (size_t i = 0; i < c.size; ++i) old.push_back(static_cast<char>('a' + i % 23));
    std::string path = dir.Write("big.log", old);
    SimpleFileLog log;
    log.open(path);
    log.close();
    std::string text = TempDir::Read(path);
    std::string kept = c.cut ? old.substr(old.size() - 0x40000) : old;
    ASSERT_GE(text.size(), kept.size());
    EXPECT_EQ(text.substr(0, kept.size()), kept);
    std::string rest = text.substr(kept.size());
    EXPECT_NE(rest.find("===== Start\n"), std::string::npos);
    EXPECT_NE(rest.find("===== End\n"), std::string::npos);
  }
}

TEST(SimpleFileLog, AppendsToAnExistingLogAndWritesNothingWithoutAPath) {
  TempDir dir;
  std::string path = dir.Write("x.log", "earlier\n");
  {
    SimpleFileLog log;
    log.open(path);
    log.line("now");
    log.close();
  }
  std::string text = TempDir::Read(path);
  EXPECT_EQ(text.rfind("earlier\n", 0), 0u);
  EXPECT_NE(text.find("| now\n"), std::string::npos);

  SimpleFileLog none;
  none.open("");
  EXPECT_FALSE(none.isOpen());
  none.line("ignored");
  none.close();

  SimpleFileLog unwritable;
  unwritable.open(dir.File("missing/folder/x.log"));
  EXPECT_FALSE(unwritable.isOpen());
}

}  // namespace
}  // namespace lumo::printcapture
