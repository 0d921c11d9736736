/*
 * Runs the handler against fake records and real child processes. Install copies a stub program
 * into a temporary folder, a test points the records at it, UrlHandlerMain starts it, and Recorded
 * waits for the child and reads back the arguments it noted. Searches that need no child check the
 * path from FindProductProgram directly. The closing tests swap the fakes for a settings file and
 * environment variables.
 */
#include "urlhandler/UrlHandler.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>

#include "printcapture/SettingsInstallRecords.h"
#include "printcapture/tests/FakeRecords.h"
#include "testsupport/TempDir.h"

namespace lumo::urlhandler {
namespace {

using lumo::test::TempDir;
using printcapture::InstallValue;
using printcapture::test::FakeRecords;

// Each test gets a new fixture, so its log and records start out empty and its folders are its
// own.
class UrlHandlerFixture : public ::testing::Test {
 protected:
  void SetUp() override { log.open(logDir.File(kLogFileName)); }
  // An install folder holding the stand-in under the given program name.
  std::string Install(const std::string& program) {
    // Each call makes another folder, so the same program can be installed twice under different
    // paths. The folders last until the fixture ends, which keeps the program in place while a
    // child runs.
    auto& dir = installs.emplace_back(std::make_unique<TempDir>());
    // A copy, so the stand-in runs whatever folder the build lies in.
    std::filesystem::copy_file(LUMO_STUB_MAIN, dir->File(program));
    // The path ends in '/', which is why the tests append the program name directly.
    return dir->path();
  }
  // Call it once after each successful start: it reaps one child, and waiting for its end ensures
  // that the arguments are fully written before they are read.
  std::string Recorded(const std::string& folder, const std::string& program) {
    int status = 0;
    if (waitpid(-1, &status, 0) < 0) return "<no child>";
    std::string text = TempDir::Read(folder + program + ".args");
    // Without a newline, find gives npos, and adding 1 wraps to 0, so the whole text is returned.
    return text.substr(text.find('\n') + 1);  // past the uid line
  }
  std::string LogText() { return TempDir::Read(logDir.File(kLogFileName)); }

  // Declared before the log, so the log is destroyed first and its folder after it.
  TempDir logDir;
  std::vector<std::unique_ptr<TempDir>> installs;
  FakeRecords records;
  printcapture::SimpleFileLog log;
};

TEST_F(UrlHandlerFixture, TheLinkArrivesAsOneUnchangedArgument) {
  std::string folder = Install("LumoStudy");
  records.Set("Software/Tallmark/LUMOstudy", "SupportsTmbook", InstallValue::Number(1));
  records.Set("Software/Tallmark/LUMOstudy", "Install_Dir", InstallValue::Text(folder));
  // The second link has spaces, both kinds of quotes and a word that looks like an option;
  // splitting or unquoting on the way would change what the stub records.
  const std::string links[] = {
      "tmbook:print?file=/home/a%20b/r%C3%A9sum%C3%A9.pdf",
      "tmbook:import?file=\"/x y/a.pdf\" \"--evil\" 'q' file=/b.epub",
      "tmbook:",
  };
  for (const auto& link : links) {
    SCOPED_TRACE(link);
    ASSERT_EQ(UrlHandlerMain(link, records, log), 0);
    // All three runs write to the same file, so the comparison also relies on each run replacing
    // the previous record.
    EXPECT_EQ(Recorded(folder, "LumoStudy"), link + "\n");
  }
  EXPECT_NE(LogText().find("Calling ShellExecuteExA: " + folder + "LumoStudy tmbook:"),
            std::string::npos);
}

// The records name a program that could be started, so a result of 1 can only come from the prefix
// check. The lines cover an empty text, wrong case, a leading space, a missing colon and another
// scheme.
TEST_F(UrlHandlerFixture, OnlyTheSchemePrefixInItsOwnCaseIsAccepted) {
  records.Set("Software/Tallmark/LUMOstudy", "SupportsTmbook", InstallValue::Number(1));
  records.Set("Software/Tallmark/LUMOstudy", "Install_Dir",
              InstallValue::Text(Install("LumoStudy")));
  for (const char* line :
       {"", "TMBOOK:print?file=/a.pdf", "Tmbook:x", " tmbook:x", "tmbook", "http://x"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(UrlHandlerMain(line, records, log), 1);
  }
  // No key was looked at, which shows that the prefix is tested before the records are searched.
  EXPECT_EQ(LogText().find("Checking subkey"), std::string::npos);
}

TEST_F(UrlHandlerFixture, RowsAreSearchedInOrderAndWronglyTypedRowsSkipped) {
  // An empty optional leaves that value out while the key itself still exists, so a missing value
  // can be told from a missing row.
  struct Row {
    const char* key;
    std::optional<InstallValue> supports;
    std::optional<InstallValue> folder;
  };
  auto expand = [](std::string t) { return InstallValue{InstallValue::Kind::ExpandString, t}; };
  // Both bytes are nonzero, so only the size can disqualify it.
  auto shortNumber = InstallValue{InstallValue::Kind::Dword, std::string(2, '\1')};
  // Both installs carry the same program name, so the folder alone tells which row won.
  std::string a = Install("TMPgwell"), b = Install("TMPgwell");
  struct Case {
    std::vector<Row> rows;
    std::string expect;  // program path, empty for none
  };
  // In the case where rows 3 and 4 both qualify, row 4 is entered first, yet folder a of row 3 is
  // expected: the order of ProductTable decides, not the order of entry.
  const Case cases[] = {
      // Row 1 declines, row 2 takes the links.
      {{{"Tallmark/LUMOstudy", InstallValue::Number(0), InstallValue::Text("/opt/lumo")},
        {"Tallmark/TMPagewell", InstallValue::Number(1), InstallValue::Text(a)}},
       a + "TMPgwell"},
      // SupportsTmbook as text, or of the wrong size: skipped.
      {{{"Tallmark/LUMOstudy", InstallValue::Text("1"), InstallValue::Text("/opt/lumo")},
        {"Tallmark/TMPagewell", shortNumber, InstallValue::Text(a)},
        {"TM/TMPagewell", InstallValue::Number(7), InstallValue::Text(b)}},
       b + "TMPgwell"},
      // Install_Dir as an expandable string, or empty, or missing: skipped.
      {{{"Tallmark/LUMOstudy", InstallValue::Number(1), expand("/opt/lumo")},
        {"Tallmark/TMPagewell", InstallValue::Number(1), InstallValue::Text("")},
        {"Tallmark/KorvanPagewell", InstallValue::Number(1), std::nullopt}},
       ""},
      // Both rows 3 and 4 qualify: the earlier wins.
      {{{"TM/TMPagewell", InstallValue::Number(1), InstallValue::Text(b)},
        {"Tallmark/KorvanPagewell", InstallValue::Number(1), InstallValue::Text(a)}},
       a + "TMPgwell"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    // A new table for each case keeps rows of an earlier case from answering.
    FakeRecords table;
    for (const auto& r : c.rows) {
      std::string key = std::string("Software/") + r.key;
      table.AddKey(key);
      if (r.supports) table.Set(key, "SupportsTmbook", *r.supports);
      if (r.folder) table.Set(key, "Install_Dir", *r.folder);
    }
    SCOPED_TRACE(c.expect);
    EXPECT_EQ(FindProductProgram(table, log), c.expect);
  }
  // The whole run with the first case: row 2's program is started.
  FakeRecords table;
  // This row needs no Install_Dir, since a zero SupportsTmbook ends its check before the folder is
  // read.
  table.Set("Software/Tallmark/LUMOstudy", "SupportsTmbook", InstallValue::Number(0));
  table.Set("Software/Tallmark/TMPagewell", "SupportsTmbook", InstallValue::Number(1));
  table.Set("Software/Tallmark/TMPagewell", "Install_Dir", InstallValue::Text(a));
  ASSERT_EQ(UrlHandlerMain("tmbook:print?file=/a.pdf", table, log), 0);
  EXPECT_EQ(Recorded(a, "TMPgwell"), "tmbook:print?file=/a.pdf\n");
  // The log also holds the lines of the cases above, and find returns the first occurrence of each
  // key.
  std::string text = LogText();
  size_t first = text.find("Checking subkey: Software/Tallmark/LUMOstudy");
  size_t second = text.find("Checking subkey: Software/Tallmark/TMPagewell");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
}

// The folder exists but holds no program. The search still returns a path, and the failure comes
// from the start itself: 2 is ENOENT, no such file. No child is left to wait for.
TEST_F(UrlHandlerFixture, AProgramThatCannotStartIsReported) {
  TempDir empty;
  records.Set("Software/Tallmark/LUMOstudy", "SupportsTmbook", InstallValue::Number(1));
  records.Set("Software/Tallmark/LUMOstudy", "Install_Dir", InstallValue::Text(empty.path()));
  EXPECT_EQ(UrlHandlerMain("tmbook:x", records, log), 1);
  EXPECT_NE(LogText().find("ShellExecuteExA failed: GetLastError() = 2"), std::string::npos);
}

}  // namespace
}  // namespace lumo::urlhandler

namespace lumo::urlhandler {
namespace {

// The records as the programs read them in the field: from the user's settings file, where a
// row of the wrong kind (a path where a number belongs) is skipped like any wrongly typed row.
TEST_F(UrlHandlerFixture, RecordsComeFromTheSettingsFile) {
  // Row 1 has its key and a folder, but "yes" is no number, so the search goes on to row 2, whose
  // 1 is read as one.
  std::string folder = Install("TMPgwell");
  TempDir config;
  std::string file =
      config.Write("Tallmark/settings", "# LumoStudy settings 1\n"
                                        "Software/Tallmark/LUMOstudy\tSupportsTmbook\tyes\n"
                                        "Software/Tallmark/LUMOstudy\tInstall_Dir\t/nowhere\n"
                                        "Software/Tallmark/TMPagewell\tSupportsTmbook\t1\n"
                                        "Software/Tallmark/TMPagewell\tInstall_Dir\t" +
                                            folder + "\n");
  auto settings = printcapture::OpenInstallRecords(file);
  EXPECT_EQ(FindProductProgram(*settings, log), folder + "TMPgwell");
  // A settings file that does not exist still yields a usable records object, one in which no row
  // is found.
  EXPECT_EQ(FindProductProgram(*printcapture::OpenInstallRecords(config.File("missing")), log), "");
}

}  // namespace
}  // namespace lumo::urlhandler

namespace lumo::urlhandler {
namespace {

// The log goes where the user may write: the cache folder, made private on a fresh home.
TEST(UrlHandlerLog, LivesInTheUsersCacheFolder) {
  TempDir home;
  setenv("HOME", home.path().c_str(), 1);
  // Must be unset here, because it would take precedence over HOME.
  unsetenv("XDG_CACHE_HOME");
  EXPECT_EQ(UserLogPath(), home.File(".cache/Tallmark/") + kLogFileName);
  // An exact comparison: a single permission bit for group or others would fail it.
  EXPECT_EQ(std::filesystem::status(home.File(".cache/Tallmark")).permissions(),
            std::filesystem::perms::owner_all);

  TempDir cache;
  // HOME is still set, so this shows which of the two wins.
  setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
  std::string path = UserLogPath();
  EXPECT_EQ(path, cache.File("Tallmark/") + kLogFileName);
  printcapture::SimpleFileLog log;
  log.open(path);
  log.line("Command line: tmbook:x");
  // Read while the log is still open, so a line has to reach the file without waiting for a close.
  EXPECT_NE(TempDir::Read(path).find("Command line: tmbook:x"), std::string::npos);
  // Keeps later code in this process from using a folder that goes away with this test.
  unsetenv("XDG_CACHE_HOME");
}

}  // namespace
}  // namespace lumo::urlhandler
