/*
 * Drives the process-wide logger through its public calls and judges it by the files it leaves.
 * Entries go through a queue to a writer thread, so a test reads the file after Shutdown or waits
 * for its content. The level decides whether a line is written, held in a ring of the last fifty
 * debug lines that the next written error puts out, or dropped. Lines, MessageOf, Messages and
 * CallerLines take a file apart for comparison. Two groups without a logger check the
 * function-name and excerpt helpers.
 */
#include "foundation/Logger.h"
#include "foundation/Log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "testsupport/SmallDisk.h"
#include <vector>

#include "testsupport/TempDir.h"
#include "testsupport/WaitUntil.h"

namespace {

using TMUtil::Logger;

// Splits at CR LF. A tail without one is kept with a marker added, so that a torn or unfinished
// line can be recognised.
std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> lines;
  const std::string text = lumo::test::TempDir::Read(path);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find("\r\n", start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start) + "<no CR LF>");
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

// The message part of a line (after the "[function] " prefix).
std::string MessageOf(const std::string& line) {
  // The inner searches step over the ends of the category and the file field, and the outer one
  // finds the end of the function field. In "[Client] [a.cpp:1] [f] x] y" the message is therefore
  // "x] y", brackets included. A line without these fields comes back whole.
  const size_t p = line.find("] ", line.find("] [", line.find("] [") + 1) + 1);
  return p == std::string::npos ? line : line.substr(p + 2);
}

// The writer's own first line races the callers' first entries, so it is set apart.
std::vector<std::string> Messages(const std::string& path, int* startLines = nullptr) {
  std::vector<std::string> out;
  int starts = 0;
  for (const std::string& l : Lines(path)) {
    if (MessageOf(l) == "Starting thread")
      ++starts;
    else
      out.push_back(MessageOf(l));
  }
  if (startLines) *startLines = starts;
  return out;
}

// The lines without the writer's start line.
std::vector<std::string> CallerLines(const std::string& path) {
  std::vector<std::string> out;
  for (const std::string& l : Lines(path))
    if (MessageOf(l) != "Starting thread") out.push_back(l);
  return out;
}

class LoggerTest : public ::testing::Test {
 protected:
  // Also runs after a failed assertion, so that no writer thread or open file reaches the next
  // test.
  void TearDown() override { Logger::Shutdown(); }
  lumo::test::TempDir dir_;
  std::string path_ = dir_.File("TMClientLog.txt");
};

TEST_F(LoggerTest, LineFormat) {
  // At this level all five lines below are written, the HEX one included.
  ASSERT_TRUE(Logger::Initialize(path_.c_str(), TMUtil::kLogHex, Logger::kModeImmediate));
  EXPECT_EQ(Logger::GetLogFilePath(), path_);
  // Only the last part of a source path is logged, whether it is divided by backslashes or, as in
  // the next call, by slashes.
  TMUtil::Log("Sync", TMUtil::kLogError, "src\\sync\\SyncService.cpp", 1461, "Sync::Run",
              "failed %d times: %s", 3, "boom");
  TMUtil::Log("Client", TMUtil::kLogInfo, "cloud/Client.cpp", 7, "f", "%s", "slash");
  TMUtil::Log("Client", TMUtil::kLogInfo, "plain.cpp", 8, "g", "x");
  // Level 0 has no name; its column is filled with blanks so that the fields behind it stay
  // aligned.
  TMUtil::Log("Client", 0, "plain.cpp", 9, "h", "level zero");
  TM_LOG("GLUE", TMUtil::kLogHex, "hex %02x", 0xab);
  Logger::Shutdown();

  int starts = 0;
  Messages(path_, &starts);
  EXPECT_EQ(starts, 1);
  auto lines = CallerLines(path_);
  ASSERT_EQ(lines.size(), 5u);
  // Shifts the entries by one, so that lines[1] is the first one logged.
  lines.insert(lines.begin(), "");
  // The fraction has five digits that vary and three fixed zeros. The number after it has at least
  // five digits, and the level name is padded to five characters.
  const std::regex shape(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{5}000 \d{5,} ERROR \[Sync\] \[SyncService\.cpp:1461\] )"
      R"(\[Sync::Run\] failed 3 times: boom)");
  EXPECT_TRUE(std::regex_match(lines[1], shape)) << lines[1];
  EXPECT_NE(lines[2].find(" INFO  [Client] [Client.cpp:7] [f] slash"), std::string::npos)
      << lines[2];
  EXPECT_NE(lines[3].find(" INFO  [Client] [plain.cpp:8] [g] x"), std::string::npos) << lines[3];
  EXPECT_NE(lines[4].find("       [Client] [plain.cpp:9] [h] level zero"), std::string::npos)
      << lines[4];
  EXPECT_NE(lines[5].find(" HEX   [GLUE] [LoggerTest.cpp:"), std::string::npos) << lines[5];
  // TM_LOG supplies file, line and function by itself; the function here is the one gtest makes
  // from the test's name.
  EXPECT_NE(lines[5].find("] [LoggerTest_LineFormat_Test::TestBody] hex ab"), std::string::npos)
      << lines[5];
  EXPECT_EQ(MessageOf(lines[5]), "hex ab");
}

// The function field is the qualified name, whatever the compiler writes around it.
TEST(LogFunctionName, QualifiedNameFromThePrettyFunctionName) {
  using TMUtil::log_detail::QualifiedName;
  struct Case {
    const char* pretty;
    const char* name;
  };
  // The hard parts are return types with blanks and commas inside template arguments,
  // "operator()", whose parentheses are not the parameter list, and unnamed namespaces, which are
  // left out. A lambda is named after the function that holds it.
  static constexpr Case cases[] = {
      {"ReturnCode TMInternal::SQLiteDatabase::openDatabaseFile(const std::string&)",
       "TMInternal::SQLiteDatabase::openDatabaseFile"},
      {"std::map<std::basic_string<char>, int> TMInternal::DataStore::readAll(int, std::pair<int, int>) const",
       "TMInternal::DataStore::readAll"},
      {"TMInternal::SQLiteDatabase::~SQLiteDatabase()",
       "TMInternal::SQLiteDatabase::~SQLiteDatabase"},
      {"virtual void Sync::SyncService::Run()", "Sync::SyncService::Run"},
      {"int main(int, char**)", "main"},
      {"void Sync::Queue::push(T) [with T = int]", "Sync::Queue::push"},
      {"void Sync::Queue<T>::push(T) [T = int]", "Sync::Queue<T>::push"},
      {"void Sync::Job::operator()()", "Sync::Job::operator()"},
      {"ReturnCode TMInternal::{anonymous}::Code(int)", "TMInternal::Code"},
      {"ReturnCode TMInternal::(anonymous namespace)::Code(int)", "TMInternal::Code"},
      {"TMInternal::Librarian::init(const std::string&)::<lambda(int)>",
       "TMInternal::Librarian::init"},
      {"auto TMInternal::Librarian::init(const std::string &)::(anonymous class)::operator()(int) const",
       "TMInternal::Librarian::init"},
  };
  for (const Case& c : cases) {
    // Sized copies, as the macro sees them.
    std::string text = c.pretty;
    char buffer[160] = {};
    // Strictly less, so that at least one zero byte remains behind the text.
    ASSERT_LT(text.size(), sizeof buffer);
    text.copy(buffer, text.size());
    auto name = QualifiedName(buffer);
    EXPECT_EQ(std::string(name.text), c.name) << c.pretty;
  }
  // Shows that the name can be worked out at compile time; "A::B::f" has 7 characters.
  static_assert(QualifiedName("void A::B::f(int)").length == 7);
  EXPECT_STREQ(TM_FUNCTION_NAME,
               "LogFunctionName_QualifiedNameFromThePrettyFunctionName_Test::TestBody");
}

// A long text from outside keeps its start and its length, and is never cut inside a character.
TEST(LogExcerpt, ALongTextKeepsItsStartAndItsLength) {
  const std::string e = "\xc3\xa9";  // one character of two bytes
  struct Case {
    std::string text;
    size_t limit;
    std::string logged;
  };
  // With a limit of 4, "abc" and a two-byte character would be cut in the middle of that
  // character, so three bytes stay. After "ab" the same character ends exactly at 4 and is kept.
  // The number in brackets is the full length in bytes, and a text within the limit gets no note.
  const Case cases[] = {
      {"tmbook:sync", 11, "tmbook:sync"},
      {"", 4, ""},
      {"abcdef", 4, "abcd\u2026 (6 bytes)"},
      {"abc" + e + "z", 4, "abc\u2026 (6 bytes)"},
      {"ab" + e + "z", 4, "ab" + e + "\u2026 (5 bytes)"},
      {std::string(120016, 'k'), TMUtil::kLogExcerptBytes,
       std::string(2000, 'k') + "\u2026 (120016 bytes)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TMUtil::LogExcerpt(c.text, c.limit), c.logged) << c.text.substr(0, 20);
}

TEST_F(LoggerTest, SuppressedLinesWaitInTheRingForTheNextError) {
  ASSERT_TRUE(Logger::Initialize(path_.c_str(), TMUtil::kLogInfo, Logger::kModeImmediate));
  // Ten more than the ring holds, so "debug 0" to "debug 9" are pushed out before the error comes.
  for (int i = 0; i < 60; ++i)
    TMUtil::Log("Client", TMUtil::kLogDebug, "a.cpp", i, "f", "debug %d", i);
  // Trace and hex lines do not enter the ring. If they did, they would push out two more debug
  // lines and appear before the error.
  TMUtil::Log("Client", TMUtil::kLogTrace, "a.cpp", 1, "f", "trace");
  TMUtil::Log("Client", TMUtil::kLogHex, "a.cpp", 1, "f", "hex");
  TMUtil::Log("Client", TMUtil::kLogSucc, "a.cpp", 1, "f", "milestone");  // no ring flush
  TMUtil::Log("Client", TMUtil::kLogError, "a.cpp", 1, "f", "the error");
  // Goes into the ring too, but no error follows, so it never reaches the file.
  TMUtil::Log("Client", TMUtil::kLogDebug, "a.cpp", 1, "f", "after");
  Logger::Shutdown();

  std::vector<std::string> want = {"milestone"};
  for (int i = 10; i < 60; ++i) want.push_back("debug " + std::to_string(i));
  want.push_back("the error");
  EXPECT_EQ(Messages(path_), want);
}

// A message made later costs nothing unless its line is read: it is made once when the line is
// written or shown from the ring before an error, never when the line is dropped.
TEST_F(LoggerTest, MessagesMadeLaterAreMadeOnlyForLinesThatAreRead) {
  ASSERT_TRUE(Logger::Initialize(path_.c_str(), TMUtil::kLogInfo, Logger::kModeImmediate));
  std::atomic<int> made{0};
  // The returned maker counts its calls. It refers to the local counter, which therefore has to
  // outlive the writer; Shutdown below sees to that.
  auto maker = [&made](std::string text) {
    return [&made, text] {
      ++made;
      return text;
    };
  };
  TM_LOG_LATER("Client", TMUtil::kLogInfo, maker("written"));
  // Dropped at once, since trace lines are not kept for an error; its maker must not run.
  TMUtil::LogLater("Client", TMUtil::kLogTrace, "a.cpp", 1, "f", maker("above the ring"));
  // These 55 and the line formatted at once make 56 for a ring of 50, so the first six fall out
  // unmade and "debug 6" is the oldest left.
  for (int i = 0; i < 55; ++i)
    TMUtil::LogLater("Client", TMUtil::kLogDebug, "a.cpp", i, "f",
                     maker("debug " + std::to_string(i)));
  TMUtil::Log("Client", TMUtil::kLogDebug, "a.cpp", 99, "f", "formatted at once");
  TMUtil::Log("Client", TMUtil::kLogError, "a.cpp", 1, "f", "the error");
  // Still in the ring at shutdown, so it is not made either.
  TMUtil::LogLater("Client", TMUtil::kLogDebug, "a.cpp", 1, "f", maker("left in the ring"));
  Logger::Shutdown();

  std::vector<std::string> want = {"written"};
  for (int i = 6; i < 55; ++i) want.push_back("debug " + std::to_string(i));
  want.push_back("formatted at once");
  want.push_back("the error");
  EXPECT_EQ(Messages(path_), want);
  // One for the written line and 49 for the ring's lines from 6 to 54.
  EXPECT_EQ(made.load(), 1 + 49);
  const auto lines = CallerLines(path_);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.front().find(" INFO  [Client] [LoggerTest.cpp:"), std::string::npos)
      << lines.front();
  // A line from the ring keeps its own level and source position, not those of the error that
  // brought it out.
  EXPECT_NE(lines[1].find(" DEBUG [Client] [a.cpp:6] [f] debug 6"), std::string::npos) << lines[1];
}

// Lines for the ring wait in the queue without waking the writer; one that is written still
// reaches the file at once, after the ring's lines have been taken in order.
TEST_F(LoggerTest, AWrittenLineIsNotHeldBackByLinesWaitingForTheRing) {
  ASSERT_TRUE(Logger::Initialize(path_.c_str(), TMUtil::kLogInfo, Logger::kModeImmediate));
  for (int i = 0; i < 10; ++i)
    TMUtil::Log("Client", TMUtil::kLogDebug, "a.cpp", i, "f", "detail %d", i);
  TMUtil::Log("Client", TMUtil::kLogInfo, "a.cpp", 1, "f", "progress");
  // Waits with the logger still running, because Shutdown empties the queue and would hide a line
  // that was held back.
  ASSERT_TRUE(
      lumo::test::WaitUntil([&] { return Messages(path_) == std::vector<std::string>{"progress"}; },
                            std::chrono::seconds(10), "the info line in the file before shutdown"));
  TMUtil::Log("Client", TMUtil::kLogDebug, "a.cpp", 1, "f", "last detail");
  TMUtil::Log("Client", TMUtil::kLogError, "a.cpp", 1, "f", "the error");
  // Thirteen lines: the progress line, ten details, the last detail and the error.
  ASSERT_TRUE(lumo::test::WaitUntil([&] { return Messages(path_).size() == 13; },
                                    std::chrono::seconds(10),
                                    "the ring and the error in the file before shutdown"));
  Logger::Shutdown();
  // The details were logged before "progress" but stand after it, because the ring is written only
  // when the error arrives. The file is not strictly in order of logging.
  std::vector<std::string> want = {"progress"};
  for (int i = 0; i < 10; ++i) want.push_back("detail " + std::to_string(i));
  want.push_back("last detail");
  want.push_back("the error");
  EXPECT_EQ(Messages(path_), want);
}

// The log tells what the user read and did: it is the user's alone, also one made earlier.
TEST_F(LoggerTest, TheLogIsReadableByItsUserOnly) {
  // With this mask a file created in the ordinary way would be readable by others, so 0600 must
  // come from the logger itself.
  const mode_t old = umask(022);
  for (bool earlier : {false, true}) {
    if (earlier) {
      std::ofstream(path_) << "an earlier log\n";
      // The first round left the file at 0600 and rewriting it does not change that, so the wider
      // mode has to be set explicitly.
      chmod(path_.c_str(), 0644);
    }
    ASSERT_TRUE(Logger::Initialize(path_.c_str(), TMUtil::kLogHex, Logger::kModeImmediate));
    TMUtil::Log("Client", TMUtil::kLogError, "a.cpp", 1, "f", "a line");
    Logger::Shutdown();
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << (earlier ? "an earlier log" : "a new log");
  }
  // The mask belongs to the whole process and has to be put back for later tests.
  umask(old);
}

TEST_F(LoggerTest, SuppressedSuccessLineIsDiscarded) {
  // Not even the writer's own start line passes at this level, so the file stays completely empty.
  ASSERT_TRUE(Logger::Initialize(path_.c_str(), 0, Logger::kModeImmediate));
  TMUtil::Log("Client", TMUtil::kLogSucc, "a.cpp", 1, "f", "hidden milestone");
  TMUtil::Log("Client", TMUtil::kLogWarn, "a.cpp", 1, "f", "warn");
  TMUtil::Log("Client", TMUtil::kLogError, "a.cpp", 1, "f", "err");
  Logger::Shutdown();
  // Level 0 suppresses even the error; its ring holds it with the rest and nothing is written.
  EXPECT_TRUE(Lines(path_).empty());
}

TEST_F(LoggerTest, RollsOverPastTheSizeLimit) {
  // Puts a file where the rolled-over log will go, which shows that it is replaced and not added
  // to.
  lumo::test::TempDir::Read(dir_.Write("TMClientLog.txt.old", "an earlier copy"));
  ASSERT_TRUE(Logger::Initialize(path_.c_str(), TMUtil::kLogDebug, Logger::kModeImmediate));
  Logger::SetSizeLimit(3500);
  const std::string filler(100, 'x');
  // With its prefix a line takes roughly 170 bytes, so thirty of them come to about 5000 and pass
  // the limit of 3500.
  for (int i = 0; i < 30; ++i)
    TMUtil::Log("Client", TMUtil::kLogInfo, "a.cpp", 1, "f", "line %02d %s", i, filler.c_str());
  Logger::Shutdown();

  const std::string oldPath = path_ + ".old";
  const auto oldLines = Messages(oldPath);
  const auto newLines = Messages(path_);
  ASSERT_FALSE(oldLines.empty());
  EXPECT_NE(oldLines.front(), "an earlier copy");
  // The old copy ends with the line that crossed the limit, and is just past it.
  const std::string oldText = lumo::test::TempDir::Read(oldPath);
  EXPECT_GT(oldText.size(), 3500u);
  // The text ends in CR LF, so the search starts before that pair and finds the end of the line
  // before the last. Two bytes on is the size the file had when the last line was added.
  const size_t lastLine = oldText.rfind("\r\n", oldText.size() - 3);
  EXPECT_LE(lastLine + 2, 3500u);

  // Every line is in one of the files, once, in order; the roll-over lines land in a newer one.
  std::vector<std::string> all;
  for (const auto& m : oldLines)
    if (m.rfind("line ", 0) == 0) all.push_back(m);
  std::vector<std::string> rollLines;
  for (const auto& m : newLines) {
    if (m.rfind("line ", 0) == 0) all.push_back(m);
    // Matches both "rolling over", logged before the move, and "rolled over", logged after it.
    if (m.rfind("roll", 0) == 0) rollLines.push_back(m);
  }
  ASSERT_EQ(all.size(), 30u);
  for (int i = 0; i < 30; ++i) {
    char want[16];
    std::snprintf(want, sizeof(want), "line %02d", i);
    // Seven characters cover "line " and the two digits.
    EXPECT_EQ(all[static_cast<size_t>(i)].substr(0, 7), want);
  }
  // The note that the move is done can only be in the file opened after it.
  for (const auto& m : oldLines) EXPECT_NE(m.rfind("rolled over", 0), 0u) << m;
  ASSERT_FALSE(rollLines.empty());
  EXPECT_EQ(rollLines.back(), "rolled over logfile from [" + path_ + "] to [" + oldPath + "]");
  bool sawRolling = false;
  for (const auto& m : rollLines)
    sawRolling |= m == "rolling over logfile from [" + path_ + "] to [" + oldPath + "]";
  EXPECT_TRUE(sawRolling);
}

TEST_F(LoggerTest, BatchModeWritesPerBatchAndOnFlushNow) {
  ASSERT_TRUE(Logger::Initialize(path_.c_str(), TMUtil::kLogInfo, Logger::kModeBatch));
  // Five lines may not fill a batch, so they can still be in memory when FlushNow is called.
  for (int i = 0; i < 5; ++i) TMUtil::Log("Client", TMUtil::kLogWarn, "a.cpp", 1, "f", "w%d", i);
  Logger::FlushNow();  // whatever the writer formatted so far, now
  // Writes what the flush did not catch. How many lines the flush itself put out depends on the
  // writer's progress, so only the final content is compared.
  Logger::Shutdown();
  EXPECT_EQ(Messages(path_), (std::vector<std::string>{"w0", "w1", "w2", "w3", "w4"}));
}

TEST_F(LoggerTest, NoLineLostAtShutdown) {
  ASSERT_TRUE(Logger::Initialize(path_.c_str(), TMUtil::kLogInfo, Logger::kModeImmediate));
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i)
        TMUtil::Log("Client", TMUtil::kLogInfo, "a.cpp", 1, "f", "t%d-%d", t, i);
    });
  for (auto& th : threads) th.join();
  Logger::Shutdown();  // right away: the last entries are still queued
  // 4 threads with 500 lines each and the writer's start line give 2001.
  EXPECT_EQ(Lines(path_).size(), 1u + kThreads * kEach);
  for (const auto& l : Lines(path_)) EXPECT_EQ(l.find("<no CR LF>"), std::string::npos);
}

TEST_F(LoggerTest, LoggingRacesShutdownAndRestartSafely) {
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&] {
      while (!done) TMUtil::Log("Client", TMUtil::kLogInfo, "a.cpp", 1, "f", "spam");
    });
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(Logger::Initialize(path_.c_str(), TMUtil::kLogInfo, Logger::kModeImmediate));
    Logger::Shutdown();
  }
  // Ends the loops; the threads must be joined before the locals they refer to go away.
  done = true;
  for (auto& th : threads) th.join();
  for (const auto& l : Lines(path_)) EXPECT_EQ(l.find("<no CR LF>"), std::string::npos);
}

TEST_F(LoggerTest, NothingWithoutALoggerAndAFreshOneAfterShutdown) {
  // Without a logger the call returns 0 and the entry is gone; it does not wait for a logger to be
  // set up later, as the content of both files below confirms.
  EXPECT_EQ(TMUtil::Log("Client", TMUtil::kLogError, "a.cpp", 1, "f", "dropped"), 0);
  EXPECT_EQ(Logger::GetLogFilePath(), "");
  Logger::FlushNow();
  ASSERT_TRUE(Logger::Initialize(path_.c_str(), TMUtil::kLogInfo, Logger::kModeImmediate));
  TMUtil::Log("Client", TMUtil::kLogInfo, "a.cpp", 1, "f", "first");
  Logger::Shutdown();
  EXPECT_EQ(TMUtil::Log("Client", TMUtil::kLogError, "a.cpp", 1, "f", "dropped"), 0);
  const std::string second = dir_.File("second.txt");
  ASSERT_TRUE(Logger::Initialize(second.c_str(), TMUtil::kLogInfo, Logger::kModeImmediate));
  TMUtil::Log("Client", TMUtil::kLogInfo, "a.cpp", 1, "f", "second");
  Logger::Shutdown();
  EXPECT_EQ(Messages(path_), (std::vector<std::string>{"first"}));
  EXPECT_EQ(Messages(second), (std::vector<std::string>{"second"}));
}

TEST_F(LoggerTest, UnopenableFileFailsTheConfiguration) {
  // The log's folder has to exist; the logger does not create it.
  const std::string bad = dir_.File("no/such/folder/log.txt");
  EXPECT_FALSE(Logger::Initialize(bad.c_str(), TMUtil::kLogInfo, Logger::kModeImmediate));
  TMUtil::Log("Client", TMUtil::kLogError, "a.cpp", 1, "f", "dropped");
  // A later configuration with a good path takes effect; a null path keeps the current one.
  EXPECT_TRUE(Logger::Initialize(path_.c_str(), TMUtil::kLogInfo, Logger::kModeImmediate));
  // Gives true because a logger is already running, and its file stays as it was.
  EXPECT_TRUE(Logger::Initialize(nullptr, TMUtil::kLogInfo, Logger::kModeImmediate));
  EXPECT_EQ(Logger::GetLogFilePath(), path_);
}

// The log on a disk that filled: lines that do not fit are counted, and the first line written
// once there is room again says how many were lost and which folder was full.
TEST_F(LoggerTest, LinesAFullDiskKeptOutAreCountedWhenThereIsRoomAgain) {
  const std::string folder = dir_.File("small/");
  // A disk of 256 KiB of its own, so that it can be filled without touching the real one.
  lumo::test::SmallDisk disk(folder, 256 * 1024);
  // Mounting may not be possible where the tests run; then there is nothing to check.
  if (!disk.Mounted()) GTEST_SKIP() << disk.WhyNot();
  const std::string path = folder + "TMClientLog.txt";
  ASSERT_TRUE(Logger::Initialize(path.c_str(), TMUtil::kLogInfo, Logger::kModeImmediate));
  // The writer takes lines in order: once it has made a later line, it has written the ones
  // before it.
  auto written = [](const char* what) {
    // Shared with the maker, which sits in the logger's queue and can outlive this call if the
    // wait times out.
    auto made = std::make_shared<std::atomic<bool>>(false);
    TMUtil::LogMessageMaker make = [made, what] {
      *made = true;
      return std::string(what);
    };
    TM_LOG_LATER("GLUE", TMUtil::kLogInfo, std::move(make));
    return lumo::test::WaitUntil([made] { return made->load(); }, std::chrono::seconds(10), what);
  };
  TMUtil::Log("GLUE", TMUtil::kLogInfo, "t.cpp", 1, "f", "before");
  ASSERT_TRUE(written("the lines before the disk filled"));
  disk.Fill();
  constexpr int kWhileFull = 200;
  for (int i = 0; i < kWhileFull; ++i)
    TMUtil::Log("GLUE", TMUtil::kLogInfo, "t.cpp", 2, "f", "while full %03d %s", i,
                std::string(80, 'x').c_str());
  // The disk may be freed only after the writer has tried these lines; otherwise some of them
  // would find room and the count would be off.
  ASSERT_TRUE(written("the lines while the disk was full"));
  disk.Free();
  TMUtil::Log("GLUE", TMUtil::kLogInfo, "t.cpp", 3, "f", "after");
  Logger::Shutdown();

  // Starts at -1, so that a missing note differs from a count of zero.
  int kept = 0, lost = -1;
  const std::string note =
      " log lines were not written: The disk is full: there is no room left in " + folder + ".";
  std::vector<std::string> lines = Lines(path);
  for (const std::string& line : lines) {
    // A complete line carries 80 filler characters and is far longer than 90; the length check
    // leaves out one that was cut off early.
    if (line.find("while full ") != std::string::npos && line.size() > 90) ++kept;
    size_t at = line.find(note);
    if (at != std::string::npos) {
      // The count stands at the very start of the line, without time, level or other fields, so
      // the digits must run from the first character up to the note.
      EXPECT_EQ(line.find_first_not_of("0123456789"), at) << line;
      lost = std::stoi(line.substr(0, at));
    }
  }
  ASSERT_GT(lost, 0) << "no line counts the lost ones";
  // The lost ones include the line made later to see them written; the line cut off at the
  // disk's last byte is in the file in part and counted as lost too.
  EXPECT_GE(kept + lost, kWhileFull + 1);
  EXPECT_LE(kept + lost, kWhileFull + 3) << kept << " kept, " << lost << " lost";
  // The note comes ahead of the first line that fits again, so "after" is the last one.
  EXPECT_NE(lines.back().find("after"), std::string::npos) << lines.back();
  disk.Unmount();
}

}  // namespace
