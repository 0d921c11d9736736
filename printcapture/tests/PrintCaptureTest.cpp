#include "printcapture/PrintCapture.h"

#include "platform/MessageChannel.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <strings.h>

#include <mupdf/fitz.h>

#include "printcapture/tests/FakeRecords.h"
#include "testsupport/FakeClock.h"
#include "testsupport/TempDir.h"

namespace lumo::printcapture {
namespace {

using lumo::test::TempDir;
using test::FakeRecords;

const char* kTwoPages = "%!PS-Adobe-3.0\n"
                        "/Helvetica findfont 24 scalefont setfont\n"
                        "72 720 moveto (Page one) show showpage\n"
                        "72 720 moveto (Page two) show showpage\n";

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

int PdfPageCount(const std::string& path) {
  fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_UNLIMITED);
  if (!ctx) return -1;
  int pages = -1;
  fz_document* doc = nullptr;
  fz_var(doc);
  fz_try(ctx) {
    fz_register_document_handlers(ctx);
    doc = fz_open_document(ctx, path.c_str());
    pages = fz_count_pages(ctx, doc);
  }
  fz_always(ctx) { fz_drop_document(ctx, doc); }
  fz_catch(ctx) { pages = -1; }
  fz_drop_context(ctx);
  return pages;
}

std::string PdfTitle(const std::string& path) {
  fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_UNLIMITED);
  if (!ctx) return "<no context>";
  std::string title = "<unreadable>";
  fz_document* doc = nullptr;
  fz_var(doc);
  fz_try(ctx) {
    fz_register_document_handlers(ctx);
    doc = fz_open_document(ctx, path.c_str());
    char buffer[1024];
    title =
        fz_lookup_metadata(ctx, doc, FZ_META_INFO_TITLE, buffer, sizeof buffer) > 0 ? buffer : "";
  }
  fz_always(ctx) { fz_drop_document(ctx, doc); }
  fz_catch(ctx) {}
  fz_drop_context(ctx);
  return title;
}

TEST(PrintCaptureCommandLine, EachArgumentIsTakenAsWritten) {
  TempDir dir;
  const std::string spool = dir.Write("job.spl", "x");
  // A quote in the spool's own path once split the arguments apart.
  const std::string quoted = dir.Write("say \"hi\" \\ there/job.spl", "x");
  const std::string title = "Chapter \"one\" \\ two  three";
  struct Case {
    std::vector<std::string> args;
    std::string output, user, orientation, title;
  };
  const Case cases[] = {
      {{spool, "jdoe", "portrait"}, dir.File("job.pdf"), "jdoe", "portrait", ""},
      {{quoted, "jdoe", "portrait"},
       dir.File("say \"hi\" \\ there/job.pdf"),
       "jdoe",
       "portrait",
       ""},
      // An empty argument, or one more or one less, is no job.
      {{spool, "", "portrait"}, "", "", "", ""},
      {{spool, "jdoe", ""}, "", "", "", ""},
      {{spool, "jdoe", "portrait", "extra"}, "", "", "", ""},
      {{spool, "jdoe"}, "", "", "", ""},
      {{}, "", "", "", ""},
      {{dir.File("missing.spl"), "jdoe", "p"}, "", "jdoe", "p", ""},
      // The queue's own form: job id, user, title, copies, options, file.
      {{"7", "jdoe", title, "1", "job-uuid=x orientation-requested=4", spool},
       dir.File("job.pdf"),
       "jdoe",
       "landscape",
       title},
      {{"7", "jdoe", "", "2", "", quoted},
       dir.File("say \"hi\" \\ there/job.pdf"),
       "jdoe",
       "portrait",
       ""},
      {{"7", "jdoe", "t", "1", "landscape", spool}, dir.File("job.pdf"), "jdoe", "landscape", "t"},
      {{"7x", "jdoe", "t", "1", "", spool}, "", "", "", ""},
      {{"7", "", "t", "1", "", spool}, "", "", "", ""},
      {{"7", "jdoe", "t", "1", "", ""}, "", "", "", ""},
  };
  for (const auto& c : cases) {
    const std::string line = JoinAsQuotedCommandLine(c.args);
    SCOPED_TRACE(line);
    JobArguments job = JobArgumentsFromArgv(c.args);
    EXPECT_EQ(job.outputFile, c.output);
    EXPECT_EQ(job.userName, c.user);
    EXPECT_EQ(job.orientation, c.orientation);
    EXPECT_EQ(job.title, c.title);
    EXPECT_EQ(job.commandLine, line);
  }
  // A copy of the spool file carries the job on, its PDF beside the copy.
  JobArguments copied =
      WithSpoolFile(JobArgumentsFromArgv({"7", "jdoe", title, "1", "", spool}), quoted);
  EXPECT_EQ(copied.outputFile, dir.File("say \"hi\" \\ there/job.pdf"));
  EXPECT_EQ(copied.title, title);
  EXPECT_EQ(copied.commandLine, JoinAsQuotedCommandLine({"7", "jdoe", title, "1", "", quoted}));
  EXPECT_EQ(PdfPathFor("/s/00012.SPL"), "/s/00012.pdf");
  EXPECT_EQ(PdfPathFor("/s.d/job"), "/s.d/job.pdf");
  EXPECT_EQ(JoinAsQuotedCommandLine({"/a b/job.ps", "jdoe", "portrait"}),
            "\"/a b/job.ps\" \"jdoe\" \"portrait\"");
  EXPECT_EQ(EscapeLinkPath("/tmp/my job%1/r\xC3\xA9sum\xC3\xA9&x=1.pdf"),
            "/tmp/my%20job%251/r%C3%A9sum%C3%A9%26x%3D1.pdf");
}

class FakeUsers : public UserDirectory {
 public:
  std::optional<UserIdentity> Find(const std::string& name) const override {
    for (const auto& u : users)
      if (strcasecmp(u.name.c_str(), name.c_str()) == 0) return u;
    return std::nullopt;
  }
  std::vector<UserIdentity> users;
};

class RecordingChannel : public LinkChannel {
 public:
  bool Deliver(const UserIdentity& user, const std::string& link) override {
    delivered.push_back(user.name + " " + link);
    return accept;
  }
  bool accept = true;
  std::vector<std::string> delivered;
};

// A job folder, an install folder whose main program is the stand-in, and a log. The printing
// user is the test's own account, or "nobody" when the test runs as root (then the stand-in is
// started as that user).
class CaptureFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // A copy, not a link: the printing user may not be able to enter the build folder (one inside
    // a private home folder, say), but can always run what lies in the test's own folder.
    std::filesystem::copy_file(LUMO_STUB_MAIN, install.File(kMainProgramFile));
    records.Set(kMainProductKey, "Install_Dir", InstallValue::Text(install.path()));
    if (geteuid() == 0) {
      auto nobody = SystemUsers().Find("nobody");
      ASSERT_TRUE(nobody);
      printing = *nobody;
      // The stand-in runs as that user and writes its record into the install folder.
      chmod(install.path().c_str(), 0777);
    } else {
      printing = {geteuid(), getegid(), "Printer.User", "/"};
    }
    users.users.push_back(printing);
    context.records = &records;
    context.settingsFolder = install.File("Settings/");
    context.handover.users = &users;
    context.handover.selfUid = geteuid();
    context.log = &log;
    log.open(jobs.File("capture.log"));
  }

  // What the stand-in recorded: the capture watched it end before it answered.
  std::string StubArguments() {
    if (!Exists(record)) return "<no record>";
    return TempDir::Read(record);
  }
  std::string Uid() { return "uid=" + std::to_string(printing.uid) + "\n"; }
  // The printing user's name in another letter case.
  std::string OtherCase() {
    std::string n = printing.name;
    for (auto& c : n)
      c = static_cast<char>(std::isupper(static_cast<unsigned char>(c)) ? std::tolower(c)
                                                                        : std::toupper(c));
    return n;
  }
  std::string LogText() { return TempDir::Read(jobs.File("capture.log")); }

  TempDir jobs, install;
  std::string record = install.File(std::string(kMainProgramFile) + ".args");
  FakeRecords records;
  FakeUsers users;
  UserIdentity printing;
  SimpleFileLog log;
  CaptureContext context;
};

TEST_F(CaptureFixture, PostScriptJobBecomesAPdfAndTheStandInGetsTheEscapedLink) {
  std::string spool = jobs.Write("my jobs/r\xC3\xA9sum\xC3\xA9 1.spl", kTwoPages);
  ASSERT_EQ(PrintCaptureMain(JobArgumentsFromArgv({spool, OtherCase(), "portrait"}), context), 0);

  std::string pdf = jobs.File("my jobs/r\xC3\xA9sum\xC3\xA9 1.pdf");
  EXPECT_EQ(PdfPageCount(pdf), 2);
  EXPECT_FALSE(Exists(spool));
  EXPECT_EQ(StubArguments(), Uid() + "tmbook:print?file=" + EscapeLinkPath(pdf) + "\n");
  EXPECT_NE(EscapeLinkPath(pdf).find("my%20jobs/r%C3%A9sum%C3%A9%201.pdf"), std::string::npos);

  // Nothing of the interpreter's is left beside the PDF or in the current directory.
  size_t entries = 0;
  for (auto& e : std::filesystem::directory_iterator(jobs.File("my jobs"))) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
  std::string text = LogText();
  EXPECT_NE(text.find("NormalizerServerRunJob succeeded"), std::string::npos);
  EXPECT_NE(text.find("TmBookPrintCommand cmdLine: tmbook:print?file="), std::string::npos);
  EXPECT_NE(text.find("PDFCreation strUserName: " + OtherCase()), std::string::npos);
}

TEST_F(CaptureFixture, JobOptionsRunBeforeTheJob) {
  std::filesystem::create_directories(context.settingsFolder);
  std::ofstream(context.settingsFolder + kJobOptionsFile)
      << "<< /CompatibilityLevel 1.4 >> setdistillerparams\n";
  std::string spool = jobs.Write("job.spl", kTwoPages);
  ASSERT_EQ(PrintCaptureMain(JobArgumentsFromArgv({spool, printing.name, "p"}), context), 0);
  EXPECT_EQ(PdfPageCount(jobs.File("job.pdf")), 2);
  EXPECT_EQ(StubArguments(),
            Uid() + "tmbook:print?file=" + EscapeLinkPath(jobs.File("job.pdf")) + "\n");
}

// The queue's title names the PDF as the user wrote it when the job's header names none; a
// header's own title stands.
TEST_F(CaptureFixture, TheQueuesTitleReachesThePdfAsWritten) {
  const std::string bare = "%!PS-Adobe-3.0\n%%EndComments\n";
  const std::string titled = "%!PS-Adobe-3.0\n%%Title: (header \"a\" \\\\ b.ps)\n%%EndComments\n";
  struct Case {
    std::string header, title, pdfTitle;
  };
  const Case cases[] = {
      {bare, "Chapter \"one\" draft", "Chapter \"one\" draft"},
      {bare, "C:\\notes\\week  two \\", "C:\\notes\\week  two \\"},
      {bare, "\") /Title (x", "\") /Title (x"},
      {titled, "queue.ps", "header \"a\" \\ b.ps"},
      {titled, "", "header \"a\" \\ b.ps"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    std::string spool = jobs.Write("job-7.ps", c.header + kTwoPages);
    ASSERT_EQ(PrintCaptureMain(JobArgumentsFromArgv({"7", printing.name, c.title, "1", "", spool}),
                               context),
              0)
        << LogText();
    EXPECT_EQ(PdfTitle(jobs.File("job-7.pdf")), c.pdfTitle);
  }
  EXPECT_NE(LogText().find("Command line: \"7\" \"" + printing.name +
                           "\" \"Chapter \"one\" draft\" \"1\" \"\" \""),
            std::string::npos);
  EXPECT_NE(LogText().find("PDFCreation strOrientation: portrait"), std::string::npos);
}

TEST_F(CaptureFixture, AFailedConversionKeepsTheSpoolFileAndFails) {
  std::string spool = jobs.Write(
      "bad.spl", "%!PS\n/Helvetica findfont 12 scalefont setfont\nnosuchoperator\nshowpage\n");
  ASSERT_EQ(PrintCaptureMain(JobArgumentsFromArgv({spool, printing.name, "p"}), context), -1);
  EXPECT_TRUE(Exists(spool));
  EXPECT_FALSE(Exists(jobs.File("bad.pdf")));
  EXPECT_NE(LogText().find("NormalizerServerRunJob failed: pdfJobResult=-"), std::string::npos);
  EXPECT_FALSE(Exists(record));
}

TEST_F(CaptureFixture, WithoutAnInstallFolderNothingIsConvertedAndTheSpoolFileStays) {
  FakeRecords none;
  none.AddKey(kMainProductKey);
  context.records = &none;
  std::string spool = jobs.Write("job.spl", kTwoPages);
  EXPECT_EQ(PrintCaptureMain(JobArgumentsFromArgv({spool, printing.name, "p"}), context), -1);
  EXPECT_TRUE(Exists(spool));
  EXPECT_FALSE(Exists(jobs.File("job.pdf")));
}

TEST_F(CaptureFixture, ARunningMainProgramGetsTheLinkThroughItsChannel) {
  RecordingChannel channel;
  context.handover.channel = &channel;
  EXPECT_EQ(StartMainProgramForPrint("tmbook:print?file=/a.pdf", OtherCase(),
                                     install.File(kMainProgramFile), context.handover, log),
            0);
  ASSERT_EQ(channel.delivered.size(), 1u);
  EXPECT_EQ(channel.delivered[0], printing.name + " tmbook:print?file=/a.pdf");
  EXPECT_FALSE(Exists(record));  // nothing started
}

TEST_F(CaptureFixture, TheLinkGoesOnlyToTheNamedUsersOwnProgram) {
  std::string program = install.File(kMainProgramFile);
  // Unknown user.
  EXPECT_EQ(StartMainProgramForPrint("tmbook:print?file=/a.pdf", "nobody-here", program,
                                     context.handover, log),
            -1);
  // Another user while we have no rights to act for them.
  UserIdentity other{printing.uid + 1, printing.gid, "other", "/home/other"};
  users.users.push_back(other);
  Handover unprivileged = context.handover;
  unprivileged.selfUid = printing.uid;
  EXPECT_EQ(
      StartMainProgramForPrint("tmbook:print?file=/a.pdf", "other", program, unprivileged, log),
      -1);
  // Root is never a target.
  users.users.push_back({0, 0, "root", "/root"});
  EXPECT_EQ(
      StartMainProgramForPrint("tmbook:print?file=/a.pdf", "root", program, context.handover, log),
      -1);
  // A program that cannot start is a failure.
  EXPECT_EQ(StartMainProgramForPrint("tmbook:print?file=/a.pdf", printing.name,
                                     install.File("absent"), context.handover, log),
            -1);
  EXPECT_FALSE(Exists(record));
  EXPECT_NE(LogText().find("Refusing to start the main program as root"), std::string::npos);
}

}  // namespace
}  // namespace lumo::printcapture

namespace lumo::printcapture {
namespace {

// The real channel: the running main program of the same user gets the link as its command line.
TEST_F(CaptureFixture, TheRunningMainProgramsChannelTakesTheLink) {
  lumo::test::TempDir runtime;
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  std::string received;
  TMRVP::ChannelEndpoint endpoint;
  ASSERT_EQ(endpoint.Open(TMRVP::kDefaultMainWindowName,
                          [&](const TMRVP::ChannelMessage& m) {
                            if (m.code == TMRVP::kCommandLineCode) received = m.bytes;
                            return 0;
                          }),
            TMRVP::ChannelEndpoint::OpenResult::kOpened);
  MainProgramChannel channel;
  UserIdentity me{geteuid(), getegid(), "me", "/"};
  EXPECT_TRUE(channel.Deliver(me, "tmbook:print?file=/a%20b.pdf"));
  endpoint.Close();
  EXPECT_EQ(received, std::string("tmbook:print?file=/a%20b.pdf") + '\0');
  EXPECT_FALSE(channel.Deliver(me, "tmbook:x"));  // nobody listens now
  // Another user's program is not reached through our channel.
  EXPECT_FALSE(
      channel.Deliver({printing.uid + 1, printing.gid, "other", "/home/other"}, "tmbook:x"));
}

}  // namespace
}  // namespace lumo::printcapture

namespace lumo::printcapture {
namespace {

// A main program that cannot reach the user's session ends at once with a failure: the job is
// not reported done, and its PDF stays for another try.
TEST_F(CaptureFixture, AMainProgramThatEndsAtOnceWithAFailureFailsTheJobAndKeepsThePdf) {
  std::filesystem::remove(install.File(kMainProgramFile));
  std::filesystem::create_symlink("/bin/false", install.File(kMainProgramFile));
  std::string spool = jobs.Write("job.spl", kTwoPages);
  EXPECT_EQ(PrintCaptureMain(JobArgumentsFromArgv({spool, printing.name, "p"}), context), -1);
  EXPECT_EQ(PdfPageCount(jobs.File("job.pdf")), 2);
  EXPECT_NE(LogText().find("The main program ended at once with 1; the PDF is kept"),
            std::string::npos);
}

// One that goes on running past the watch has taken the link.
TEST_F(CaptureFixture, AMainProgramStillRunningAfterTheWatchHasTheLink) {
  std::filesystem::remove(install.File(kMainProgramFile));
  std::string pidFile = install.File("slow.pid");
  std::string program =
      install.Write("slow", "#!/bin/sh\necho $$ > '" + pidFile + "'\nexec sleep 30\n");
  chmod(program.c_str(), 0755);
  std::filesystem::create_symlink(program, install.File(kMainProgramFile));
  lumo::test::FakeClock clock;
  context.handover.clock = &clock;
  EXPECT_EQ(StartMainProgramForPrint("tmbook:print?file=/a.pdf", printing.name,
                                     install.File(kMainProgramFile), context.handover, log),
            0);
  EXPECT_GE(clock.Elapsed(), std::chrono::milliseconds(kStartWatch));
  int status = 0;
  EXPECT_EQ(waitpid(-1, &status, WNOHANG), 0) << "the program should still run";
  // It is ours to end: its id is the one it wrote (wait a moment for it to have written it).
  for (int i = 0; i < 200 && TempDir::Read(pidFile).empty(); ++i) usleep(10000);
  pid_t pid = static_cast<pid_t>(std::atoi(TempDir::Read(pidFile).c_str()));
  ASSERT_GT(pid, 0) << "waited 2 s for the stand-in to write its id";
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
}

}  // namespace
}  // namespace lumo::printcapture
