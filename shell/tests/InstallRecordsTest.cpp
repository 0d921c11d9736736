// The main program's install records and tmbook: handler, as the other programs find them.
#include "shell/core/InstallRecords.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/SettingsFile.h"
#include "testsupport/TempDir.h"

namespace lumo::shell {
namespace {

using lumo::test::TempDir;

class InstallRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("HOME", home_.path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", home_.File("config").c_str(), 1);
    setenv("XDG_DATA_HOME", home_.File("data").c_str(), 1);
    // A stand-in xdg-mime records its arguments, so the test sees what the desktop was told.
    tools_.Write("xdg-mime", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$(dirname \"$0\")/calls\"\n");
    chmod(tools_.File("xdg-mime").c_str(), 0755);
    setenv("PATH", (tools_.path() + ":/usr/bin:/bin").c_str(), 1);
  }
  void TearDown() override { setenv("PATH", oldPath_.c_str(), 1); }
  std::string ProgramFolder(const std::string& name) {
    std::string handler = programs_.Write(name + "/TmUrlProtocolHandler", "#!/bin/sh\n");
    chmod(handler.c_str(), 0755);
    return programs_.File(name) + "/";
  }

  TempDir home_, tools_, programs_;
  std::string oldPath_;
};

TEST_F(InstallRecordsTest, TheProgramFolderAndLinkSupportAreRecordedForTheOtherPrograms) {
  std::string folder = ProgramFolder("one");
  ASSERT_TRUE(WriteInstallRecords(folder));
  EXPECT_EQ(TMRVP::ReadSetting(kInstallKey, "Install_Dir"), folder);
  EXPECT_EQ(TMRVP::ReadSettingNumber(kInstallKey, "SupportsTmbook"), 1u);
  // A moved program updates the record; a folder given without its slash gets one.
  std::string moved = ProgramFolder("two");
  ASSERT_TRUE(WriteInstallRecords(moved.substr(0, moved.size() - 1)));
  EXPECT_EQ(TMRVP::ReadSetting(kInstallKey, "Install_Dir"), moved);
  EXPECT_FALSE(WriteInstallRecords(""));
}

std::vector<std::string> NamesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(PrintLeftovers, WhatHalfDoneJobsLeftGoesAtTheStartUnlessAJobRuns) {
  TempDir printed;
  printed.Write(".job-7-Ab12Cd.ps", "%!PS\n");
  printed.Write(".lumoprint-Xy34Zw/job.pdf", "%PDF-1.7\ncut");
  printed.Write("job-3.pdf", "%PDF-1.7\n");  // a whole PDF that waits for its import
  printed.Write(".job-9-Ef56Gh.pdf", "%PDF-1.7\n");
  printed.Write("notes.ps", "%!PS\n");
  const std::vector<std::string> kept = {".job-9-Ef56Gh.pdf", "job-3.pdf", "notes.ps"};

  // A print job at work holds the folder: its copy and work folder are in use.
  int job = ::open(printed.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(job, 0);
  ASSERT_EQ(::flock(job, LOCK_SH), 0);
  EXPECT_EQ(ClearPrintLeftovers(printed.path()), 0);
  EXPECT_EQ(NamesIn(printed.path()).size(), kept.size() + 2);
  ::close(job);

  EXPECT_EQ(ClearPrintLeftovers(printed.path()), 2);
  EXPECT_EQ(NamesIn(printed.path()), kept);
  EXPECT_EQ(ClearPrintLeftovers(printed.File("missing/")), 0);
}

TEST_F(InstallRecordsTest, TheLinkHandlerIsRegisteredOnceForTheUser) {
  std::string folder = ProgramFolder("with space \"and\" $quote");
  ASSERT_TRUE(RegisterLinkHandler(folder));
  std::string entry = TempDir::Read(UserApplicationsFolder() + kLinkHandlerDesktopFile);
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/tmbook;\n"), std::string::npos);
  std::string escaped = "Exec=\"" + programs_.path() +
                        "with space \\\\\"and\\\\\" \\\\$quote/TmUrlProtocolHandler\" %u\n";
  EXPECT_NE(entry.find(escaped), std::string::npos) << entry;
  EXPECT_EQ(TempDir::Read(tools_.File("calls")),
            std::string("default\n") + kLinkHandlerDesktopFile + "\nx-scheme-handler/tmbook\n");
  // The same entry again asks nothing of the desktop.
  ASSERT_TRUE(RegisterLinkHandler(folder));
  EXPECT_EQ(TempDir::Read(tools_.File("calls")).size(),
            std::string("default\n").size() + std::string(kLinkHandlerDesktopFile).size() + 25);

  // A "%" is doubled anywhere, as field codes begin with one.
  std::string percent = ProgramFolder("100%");
  ASSERT_TRUE(RegisterLinkHandler(percent));
  EXPECT_NE(TempDir::Read(UserApplicationsFolder() + kLinkHandlerDesktopFile)
                .find("Exec=" + programs_.path() + "100%%/TmUrlProtocolHandler %u\n"),
            std::string::npos);

  // No handler beside the program, or a folder that would break the entry's lines: nothing.
  EXPECT_FALSE(RegisterLinkHandler(programs_.File("empty/")));
  EXPECT_FALSE(RegisterLinkHandler(ProgramFolder("line\nExec=evil")));
}

// The opener people type: xdg-open (in its generic mode, which splits Exec at blanks and takes
// quotes as part of the program's name) finds the entry and hands the link to the handler as
// one argument. A path that needs no quotes gets none.
TEST_F(InstallRecordsTest, XdgOpenHandsALinkToTheRegisteredHandler) {
  if (access("/usr/bin/xdg-open", X_OK) != 0 || access("/usr/bin/xdg-mime", X_OK) != 0)
    GTEST_SKIP() << "xdg-utils is not installed";
  setenv("PATH", "/usr/bin:/bin", 1);  // the real xdg-mime this time
  std::string folder = programs_.File("plain") + "/";
  std::string record = programs_.File("received");
  std::string handler = programs_.Write(
      "plain/TmUrlProtocolHandler", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" + record + "'\n");
  chmod(handler.c_str(), 0755);
  ASSERT_TRUE(RegisterLinkHandler(folder));
  std::string entry = TempDir::Read(UserApplicationsFolder() + kLinkHandlerDesktopFile);
  EXPECT_NE(entry.find("Exec=" + programs_.path() + "plain/TmUrlProtocolHandler %u\n"),
            std::string::npos)
      << entry;

  const std::string link = "tmbook:search?q=live%20manual%20%22quoted%22";
  // Its generic mode takes scheme handlers only where a display is named (none is opened).
  std::vector<std::string> environment = {"HOME=" + home_.path(),
                                          "PATH=/usr/bin:/bin",
                                          "DISPLAY=:299",
                                          "XDG_CONFIG_HOME=" + home_.File("config"),
                                          "XDG_DATA_HOME=" + home_.File("data"),
                                          "XDG_DATA_DIRS=" + home_.File("none")};
  std::vector<char*> env;
  for (auto& e : environment) env.push_back(e.data());
  env.push_back(nullptr);
  const char* argv[] = {"/usr/bin/xdg-open", link.c_str(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), env.data()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "xdg-open ended with " << status;
  EXPECT_EQ(TempDir::Read(record), "1\n" + link + "\n");
}

}  // namespace
}  // namespace lumo::shell
