/*
 * Exercises the log that is used while the client library is not running. EarlyLog_Open trims a
 * large file and appends a start line, TMRVU_LogMessage adds lines, and EarlyLog_Close writes the
 * end line; messages outside that span are dropped. The running flag sends messages to
 * TMUtil::Logger instead. Log file, flag and logger are shared by the process, so the fixture
 * closes or clears them after a test.
 */
#include "foundation/EarlyLog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <cstdlib>

#include <regex>
#include <string>

#include "foundation/Logger.h"
#include "testsupport/TempDir.h"

namespace {

using lumo::test::TempDir;

class EarlyLogTest : public ::testing::Test {
 protected:
  void TearDown() override {
    EarlyLog_Close();
    TMRVU_SetClientLibraryRunning(false);
    TMUtil::Logger::Shutdown();
  }
  TempDir dir_;
  // Built from dir_, so it must stay declared after it.
  std::string path_ = dir_.File("NonClientApiLog.txt");
};

// Date and time as ctime prints them, with the day padded by a blank, then two ids of eight hex
// digits and the message, which is the first group.
const std::regex kMessageLine(
    R"([A-Z][a-z]{2} [A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d \d{4}\|0x[0-9A-F]{8}\|0x[0-9A-F]{8}\| (.*))");

TEST_F(EarlyLogTest, DefaultPathIsInThePerUserFolder) {
  const std::string path = EarlyLog_DefaultPath();
  ASSERT_FALSE(path.empty());
  // The tests run with XDG_RUNTIME_DIR set to a folder of their own: the log goes there, not
  // to a shared name.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  ASSERT_NE(runtime, nullptr);
  EXPECT_EQ(path.rfind(std::string(runtime) + "/", 0), 0u) << path;
  // The tail is 20 characters long with its slash.
  EXPECT_EQ(path.substr(path.size() - 20), "/NonClientApiLog.txt");
}

TEST_F(EarlyLogTest, LinesStartAndEnd) {
  EarlyLog_Open(path_);
  // The format has a literal 0 before the hex digits, so 0x80004005 is logged as 080004005, not as
  // 0x80004005.
  TMRVU_LogMessage("OleInitialize failed (0%x)", 0x80004005u);
  TMRVU_LogMessage("%s", "second");
  EarlyLog_Close();
  TMRVU_LogMessage("after close");  // dropped

  const std::string text = TempDir::Read(path_);
  std::vector<std::string> lines;
  // Takes only lines that end in a newline; an unfinished last line would be missing from the
  // count below.
  for (size_t s = 0, e; (e = text.find('\n', s)) != std::string::npos; s = e + 1)
    lines.push_back(text.substr(s, e - s));
  // The start line, two messages and the end line.
  ASSERT_EQ(lines.size(), 4u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, kMessageLine)) << lines[0];
  EXPECT_EQ(m[1], "===== Start");
  ASSERT_TRUE(std::regex_match(lines[1], m, kMessageLine)) << lines[1];
  EXPECT_EQ(m[1], "OleInitialize failed (080004005)");
  ASSERT_TRUE(std::regex_match(lines[2], m, kMessageLine)) << lines[2];
  EXPECT_EQ(m[1], "second");
  // The end line carries no ids.
  EXPECT_TRUE(std::regex_match(
      lines[3],
      std::regex(R"([A-Z][a-z]{2} [A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d \d{4}\|===== End)")))
      << lines[3];
}

TEST_F(EarlyLogTest, ExistingFileIsAppendedAndMissingOneCreated) {
  dir_.Write("NonClientApiLog.txt", "old line\n");
  EarlyLog_Open(path_);
  EarlyLog_Close();
  const std::string text = TempDir::Read(path_);
  // A search backwards from position 0 can match only at the very front, so this checks that the
  // old text was neither moved nor overwritten.
  EXPECT_EQ(text.rfind("old line\n", 0), 0u);
  EXPECT_NE(text.find("===== Start\n"), std::string::npos);

  const std::string fresh = dir_.File("fresh.txt");
  EarlyLog_Open(fresh);
  EarlyLog_Close();
  EXPECT_NE(TempDir::Read(fresh).find("===== Start\n"), std::string::npos);

  // A fresh home has no cache folder yet: it is made, private, and the first lines are kept.
  const std::string first = dir_.File("cache/new/log.txt");
  EarlyLog_Open(first);
  TMRVU_LogMessage("first start");
  EarlyLog_Close();
  EXPECT_NE(TempDir::Read(first).find("first start"), std::string::npos);
  EXPECT_EQ(std::filesystem::status(dir_.File("cache/new")).permissions(),
            std::filesystem::perms::owner_all);

  // A folder that cannot be made: no file, and logging stays harmless.
  dir_.Write("plain", "");
  // "plain" is a file, so no folder can be made below it. This and the empty path have no
  // expectation; the calls only have to return.
  EarlyLog_Open(dir_.File("plain/dir/log.txt"));
  TMRVU_LogMessage("nowhere");
  EarlyLog_Close();
  EarlyLog_Open("");
  TMRVU_LogMessage("nowhere");
}

TEST_F(EarlyLogTest, TwoProcessesWritingTheFileKeepEachOthersLines) {
  EarlyLog_Open(path_);
  {
    // The other process of the program, appending meanwhile.
    std::ofstream other(path_, std::ios::app);
    // Lands in the file after the start line was written. The early log must add at the current
    // end of the file: writing at an offset it remembered would overwrite this line.
    other << "from the other process\n";
  }
  TMRVU_LogMessage("from this one");
  EarlyLog_Close();
  const std::string text = TempDir::Read(path_);
  EXPECT_NE(text.find("from the other process\n"), std::string::npos) << text;
  EXPECT_NE(text.find("from this one"), std::string::npos) << text;
}

TEST_F(EarlyLogTest, LargeFileIsCutToItsLastQuarterMegabyte) {
  std::string body;
  // The alphabet repeats every 26 bytes, which does not divide 262144, so a cut at the wrong place
  // would show as shifted letters.
  for (int i = 0; body.size() < 524288; ++i) body += static_cast<char>('a' + i % 26);
  ASSERT_EQ(body.size(), 524288u);

  // One byte below 524288: the file is kept whole.
  const std::string atLimit = dir_.Write("limit.txt", body.substr(0, 524287));
  EarlyLog_Open(atLimit);
  EarlyLog_Close();
  EXPECT_EQ(TempDir::Read(atLimit).substr(0, 524287), body.substr(0, 524287));

  const std::string over = dir_.Write("over.txt", body);
  EarlyLog_Open(over);
  EarlyLog_Close();
  const std::string text = TempDir::Read(over);
  // At the limit only the last 262144 bytes stay, counted in bytes and not in lines, and the start
  // line follows directly.
  EXPECT_EQ(text.substr(0, 262144), body.substr(524288 - 262144));
  std::smatch m;
  const std::string startLine = text.substr(262144, text.find('\n', 262144) - 262144);
  ASSERT_TRUE(std::regex_match(startLine, m, kMessageLine)) << startLine;
  EXPECT_EQ(m[1], "===== Start");
}

TEST_F(EarlyLogTest, RunningClientLibraryTakesTheMessages) {
  const std::string clientLog = dir_.File("TMClientLog.txt");
  EarlyLog_Open(path_);
  // Both logs are open at once, so the flag alone decides where a message goes.
  ASSERT_TRUE(TMUtil::Logger::Initialize(clientLog.c_str(), TMUtil::kLogSucc,
                                         TMUtil::Logger::kModeImmediate));
  TMRVU_SetClientLibraryRunning(true);
  TMRVU_LogMessage("to the client log %d", 1);
  TMRVU_SetClientLibraryRunning(false);
  TMRVU_LogMessage("to the early log %d", 2);
  // Ends the writer, so that the client log is complete when it is read.
  TMUtil::Logger::Shutdown();
  EarlyLog_Close();

  const std::string client = TempDir::Read(clientLog);
  // In the client log a message has level SUCC and category GLUE, and its line ends in CR LF; the
  // early log ends lines in a plain newline.
  EXPECT_NE(client.find(" SUCC  [GLUE] [EarlyLog.cpp:"), std::string::npos) << client;
  EXPECT_NE(client.find("[TMRVU_LogMessage] to the client log 1\r\n"), std::string::npos);
  EXPECT_EQ(client.find("to the early log"), std::string::npos);
  const std::string early = TempDir::Read(path_);
  EXPECT_EQ(early.find("to the client log"), std::string::npos);
  EXPECT_NE(early.find("| to the early log 2\n"), std::string::npos);
}

}  // namespace
