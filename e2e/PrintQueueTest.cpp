// Printing through a real CUPS scheduler: the capture queue installed as its script installs it,
// jobs printed with lp by a user whose LumoStudy runs, and by one whose LumoStudy does not.
#include <cups/cups.h>
#include <dirent.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <iostream>
#include <fstream>
#include <regex>
#include <sstream>

#include "e2e/E2eWorld.h"
#include "e2e/Scenarios.h"
#include "port/File.h"
#include "testsupport/BookFixtures.h"
#include "testsupport/SmallDisk.h"

namespace lumo::e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUser = "lumostudy-print";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs a program to its end (bounded); its exit code and what it printed.
std::pair<int, std::string> RunToEnd(const std::vector<std::string>& argv,
                                     const std::vector<std::string>& environment,
                                     const std::string& outputFile) {
  Process process(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()), environment,
                  outputFile);
  std::optional<int> code = process.Wait(Seconds(60));
  if (!code) process.Kill();
  return {code.value_or(-1), process.Output()};
}

bool ProcessesRunAs(uid_t uid) {
  for (auto& entry : fs::directory_iterator("/proc")) {
    struct stat st {};
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") == std::string::npos &&
        stat(entry.path().c_str(), &st) == 0 && st.st_uid == uid)
      return true;
  }
  return false;
}

// The printing user, made for the test and removed after it: a real account whose home is the
// device's folder, as CUPS and the print capture find it in the account database.
class PrintingUser {
 public:
  explicit PrintingUser(const std::string& home) {
    RunToEnd({"/usr/sbin/userdel", kUser}, {"PATH=/usr/sbin:/usr/bin:/bin"},
             home + "../userdel.txt");
    auto [code, output] = RunToEnd({"/usr/sbin/useradd", "--no-create-home", "--home-dir", home,
                                    "--shell", "/usr/sbin/nologin", "--user-group", kUser},
                                   {"PATH=/usr/sbin:/usr/bin:/bin"}, home + "../useradd.txt");
    const passwd* account = getpwnam(kUser);
    if (code != 0 || !account) {
      error = "useradd failed (" + std::to_string(code) + "): " + output;
      return;
    }
    uid = account->pw_uid;
    gid = account->pw_gid;
  }
  ~PrintingUser() {
    if (uid == 0) return;
    // The account goes once the programs run as it have ended (WebKit's helpers end last).
    WaitFor([&] { return !ProcessesRunAs(uid); }, Seconds(20));
    RunToEnd({"/usr/sbin/userdel", "--force", kUser}, {"PATH=/usr/sbin:/usr/bin:/bin"},
             "/dev/null");
  }
  uid_t uid = 0;
  gid_t gid = 0;
  std::string error;
};

// A private scheduler: its own configuration, spool and program folders (the system's filters
// and helpers, our backend), listening only on a socket in the test's folder.
class Scheduler {
 public:
  explicit Scheduler(const std::string& root) : root_(root) {
    for (const char* sub : {"", "etc", "etc/ppd", "spool", "spool/tmp", "cache", "state", "log",
                            "bin", "bin/backend"})
      fs::create_directories(root_ + sub);
    for (const char* sub : {"filter", "daemon", "cgi-bin", "notifier", "monitor", "driver"})
      fs::create_symlink(std::string("/usr/lib/cups/") + sub, root_ + "bin/" + sub);
    // The filters run as lp and must reach the spool.
    chmod(root_.c_str(), 0755);
    std::ofstream(root_ + "etc/cupsd.conf")
        << "LogLevel debug\nListen " << Socket()
        << "\nWebInterface No\nBrowsing Off\nDefaultAuthType None\n"
           "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
           "<Policy default>\n  <Limit All>\n    Order deny,allow\n"
           "  </Limit>\n</Policy>\n";
    std::ofstream(root_ + "etc/cups-files.conf")
        << "ServerRoot " << root_ << "etc\nRequestRoot " << root_ << "spool\nTempDir " << root_
        << "spool/tmp\nCacheDir " << root_ << "cache\nStateDir " << root_ << "state\nServerBin "
        << root_ << "bin\nDataDir /usr/share/cups\nErrorLog " << root_
        << "log/error_log\nAccessLog " << root_ << "log/access_log\nPageLog " << root_
        << "log/page_log\nUser lp\nGroup lp\nSystemGroup root\n"
           "FileDevice No\nPrintcap "
        << root_ << "printcap\n";
    daemon_ = Process("/usr/sbin/cupsd",
                      {"-f", "-c", root_ + "etc/cupsd.conf", "-s", root_ + "etc/cups-files.conf"},
                      {"PATH=/usr/sbin:/usr/bin:/bin"}, root_ + "cupsd.txt");
    if (!WaitFor([&] { return fs::exists(Socket()) || !daemon_.Running(); }, Seconds(20)) ||
        !daemon_.Running())
      error = "cupsd did not start: " + daemon_.Output() + ReadFile(root_ + "log/error_log");
  }
  ~Scheduler() {
    if (daemon_.Running()) {
      kill(daemon_.pid(), SIGTERM);
      if (!daemon_.Wait(Seconds(10))) daemon_.Kill();
    }
  }
  std::string Socket() const { return root_ + "cups.sock"; }
  std::string ServerBin() const { return root_ + "bin"; }
  std::string Log() const { return ReadFile(root_ + "log/error_log"); }
  std::vector<std::string> Environment() const {
    return {"CUPS_SERVER=" + Socket(), "CUPS_SERVERBIN=" + ServerBin(),
            "PATH=/usr/sbin:/usr/bin:/bin"};
  }

  struct Job {
    int id = 0;
    ipp_jstate_t state = IPP_JSTATE_PENDING;
    std::string message;
  };
  // The job's state and the message its backend left, once it no longer waits to be printed.
  Job Finished(int id) {
    Job job{id, IPP_JSTATE_PENDING, {}};
    WaitFor(
        [&] {
          job = Attributes(id);
          return job.state >= IPP_JSTATE_HELD && job.state != IPP_JSTATE_PROCESSING;
        },
        Seconds(120));
    return job;
  }
  std::string error;

 private:
  Job Attributes(int id) {
    Job job{id, IPP_JSTATE_PENDING, {}};
    http_t* http = httpConnect2(Socket().c_str(), 0, nullptr, AF_LOCAL, HTTP_ENCRYPTION_NEVER, 1,
                                5000, nullptr);
    if (!http) return job;
    ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                 "ipp://localhost/printers/LumoStudy");
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", id);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "root");
    if (ipp_t* response = cupsDoRequest(http, request, "/")) {
      if (ipp_attribute_t* a = ippFindAttribute(response, "job-state", IPP_TAG_ENUM))
        job.state = static_cast<ipp_jstate_t>(ippGetInteger(a, 0));
      if (ipp_attribute_t* a =
              ippFindAttribute(response, "job-printer-state-message", IPP_TAG_TEXT))
        job.message = ippGetString(a, 0, nullptr);
      ippDelete(response);
    }
    httpClose(http);
    return job;
  }

  std::string root_;
  Process daemon_;
};

const char* StateName(ipp_jstate_t state) {
  switch (state) {
    case IPP_JSTATE_PENDING: return "pending";
    case IPP_JSTATE_HELD: return "held";
    case IPP_JSTATE_PROCESSING: return "processing";
    case IPP_JSTATE_STOPPED: return "stopped";
    case IPP_JSTATE_CANCELED: return "canceled";
    case IPP_JSTATE_ABORTED: return "aborted";
    case IPP_JSTATE_COMPLETED: return "completed";
  }
  return "?";
}

std::vector<std::string> FilesIn(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A printing user with a device, a private scheduler with the capture queue installed as its
// script installs it, and lp for that user.
class PrintQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP()
          << "CUPS runs the capture backend as root only when its scheduler runs as root; this test starts its own cupsd and makes a printing user, which needs root";
    for (const char* program :
         {"/usr/sbin/cupsd", "/usr/bin/lp", "/usr/sbin/lpadmin", "/usr/sbin/useradd"})
      if (access(program, X_OK) != 0)
        GTEST_SKIP()
            << program
            << " is missing (scripts/bootstrap.sh installs cups, cups-client and cups-bsd)";
    world = std::make_unique<World>();
    ASSERT_EQ(world->error(), "");
    const std::string home = world->File("printing-user/");
    fs::create_directories(home);
    user = std::make_unique<PrintingUser>(home);
    ASSERT_EQ(user->error, "");
    ASSERT_EQ(chown(home.c_str(), user->uid, user->gid), 0);
    chmod(world->File("").c_str(), 0711);
    // That user must reach the programs: a build inside a folder others cannot enter cannot be.
    pid_t probe = fork();
    if (probe == 0) {
      if (setgid(user->gid) != 0 || setuid(user->uid) != 0) _exit(2);
      _exit(access(World::MainProgram().c_str(), X_OK) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(probe, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      GTEST_SKIP() << "the printing user cannot reach " << World::MainProgram()
                   << " (the build lies in a folder others cannot enter)";
    device = &world->deviceOf(user->uid, user->gid, home);

    cups = std::make_unique<Scheduler>(world->File("cups/"));
    if (!cups->error.empty()) GTEST_SKIP() << "CUPS cannot be started here: " << cups->error;
    auto [installed, installOutput] = RunToEnd(
        {"/bin/sh", std::string(LUMO_CUPS_BACKEND_FOLDER) + "install-queue", LUMO_PRINT_PROGRAM},
        cups->Environment(), world->File("install-queue.txt"));
    ASSERT_EQ(installed, 0) << installOutput << cups->Log();
    struct stat backend {};
    ASSERT_EQ(stat((cups->ServerBin() + "/backend/lumostudy").c_str(), &backend), 0);
    EXPECT_EQ(backend.st_mode & 07777, 0700u);
    EXPECT_EQ(backend.st_uid, 0u);
    printed = device->DataFolder() + "Tallmark/Pagewell/printed/";
  }
  void TearDown() override {
    // The scheduler and the user go before the world whose folders they use.
    cups.reset();
    user.reset();
    world.reset();
  }

  // Prints the file as the user with lp (root names the user), under a title when one is
  // given; the job's id.
  int Print(const std::string& file, const std::string& title = "") {
    std::vector<std::string> lp = {"/usr/bin/lp", "-U", kUser, "-d", "LumoStudy"};
    if (!title.empty()) lp.insert(lp.end(), {"-t", title});
    lp.push_back(file);
    auto [code, output] =
        RunToEnd(lp, cups->Environment(), world->File("lp-" + std::to_string(++prints_) + ".txt"));
    std::smatch id;
    EXPECT_EQ(code, 0) << output;
    return std::regex_search(output, id, std::regex("LumoStudy-([0-9]+)")) ? std::stoi(id[1]) : 0;
  }
  // A file others may read, as lp's files are for the scheduler's filters.
  std::string Document(const std::string& name, const std::string& bytes) {
    const std::string path = world->File(name);
    std::ofstream(path, std::ios::binary) << bytes;
    chmod(path.c_str(), 0644);
    return path;
  }
  // The main program's first start records the printed folder for the print capture.
  void FirstStart() {
    ScenarioResult first =
        world->RunScenario(*device, std::string(kPrelude) + "await ready();\nreturn 'ready';\n");
    ASSERT_TRUE(first.passed) << first.text << "\n" << first.output << device->Logs();
  }

  std::unique_ptr<World> world;
  std::unique_ptr<PrintingUser> user;
  Device* device = nullptr;
  std::unique_ptr<Scheduler> cups;
  std::string printed;

 private:
  int prints_ = 0;
};

// Imports the PDF that waited, and answers the book's entry in the library.
constexpr const char kImportsTheWaitingPdfAsABook[] = R"JS(
await ready();
const result = await waitFor(() => $('#import-results li'), 120000, 'the waiting PDF');
expect(!result.classList.contains('error'), 'the waiting PDF was not imported: ' + result.textContent);
const ean = result.getAttribute('data-ean');
const book = await waitFor(() => item(ean), 60000, 'the imported book in the library');
return {imported: result.textContent, book: book.textContent};
)JS";

TEST_F(PrintQueue, JobsPrintedWithLpReachTheUsersProgramOrWaitInTheUsersFolder) {
  World& world = *this->world;
  Device& device = *this->device;
  Scheduler& cups = *this->cups;
  auto print = [&](const std::string& file) { return Print(file); };

  // A PDF and a text file, printed by the user as lp prints them (root names the user).
  lumo::test::PdfSpec spec;
  spec.pages = {{{"The first printed page"}}, {{"The second printed page"}}};
  const std::string pdf = Document("two pages.pdf", lumo::test::MakePdf(spec));
  const std::string text = Document("notes.txt", "Notes for the exam\nChapter one: kernels\n");

  // The user's program runs: each job is completed once the program has its PDF.
  Process running = world.StartScenario(
      device,
      Fill(std::string(kPrelude) + R"JS(
await signIn('@EMAIL@', '@PASSWORD@');
// Each print is an import of its own, whose result replaces the one before: each is seen as it
// comes.
const seen = new Set();
new MutationObserver(() => {
  for (const li of document.querySelectorAll('#import-results li')) seen.add(li.textContent);
}).observe($('#import-results'), {childList: true, subtree: true});
Lumo.log('scenario: waiting for the prints');
try {
  // One at a time: an import that starts while another reports hides the other's result.
  await waitFor(() => seen.size === 1, 120000, 'the first printed PDF');
  Lumo.log('scenario: the first print is in');
  await waitFor(() => seen.size === 2, 120000, 'the two printed PDFs');
} catch (e) {
  throw new Error(e.message + '; seen: ' + Array.from(seen).join(', ') + '; list: ' + $('#import-results').innerHTML);
}
expect(!Array.from(seen).some((t) => !/imported/.test(t)), 'a printed PDF was not imported: ' + Array.from(seen).join(', '));
return 'printed: ' + Array.from(seen).join(', ');
)JS",
           {{"EMAIL", world.service().demoEmail()}, {"PASSWORD", world.service().demoPassword()}}));
  ASSERT_TRUE(WaitFor(
      [&] {
        return device.Logs().find("scenario: waiting for the prints") != std::string::npos ||
               !running.Running();
      },
      Seconds(240)))
      << "waited for the page to wait for the prints";
  ASSERT_TRUE(running.Running()) << running.Output() << device.Logs();
  int pdfJob = print(pdf);
  Scheduler::Job first = cups.Finished(pdfJob);
  EXPECT_TRUE(WaitFor(
      [&] {
        return device.Logs().find("scenario: the first print is in") != std::string::npos ||
               !running.Running();
      },
      Seconds(120)))
      << "waited for the first print to be imported";
  int textJob = print(text);
  Scheduler::Job second = cups.Finished(textJob);
  ScenarioResult result = ParseScenarioOutput(running.Output(), running.Wait(Seconds(120)));
  std::cout << "PDF job " << pdfJob << ": " << StateName(first.state) << ", \"" << first.message
            << "\"\n"
            << "text job " << textJob << ": " << StateName(second.state) << ", \"" << second.message
            << "\"\n";
  EXPECT_EQ(first.state, IPP_JSTATE_COMPLETED) << first.message << cups.Log();
  EXPECT_EQ(second.state, IPP_JSTATE_COMPLETED) << second.message << cups.Log();
  ASSERT_TRUE(result.passed) << result.text << "\n" << result.output << device.Logs() << cups.Log();
  // In the library now, so nothing waits.
  EXPECT_TRUE(FilesIn(printed).empty()) << FilesIn(printed).front();

  // No program of the user runs: the job is done once its PDF is the user's, and says where
  // it waits (a held job, once released, would print a second copy); the user owns the PDF, and
  // the program's next start imports it as a book titled as the job.
  ASSERT_FALSE(running.Running());
  int waitingJob = print(pdf);
  Scheduler::Job waiting = cups.Finished(waitingJob);
  const std::string waitingPdf = printed + "job-" + std::to_string(waitingJob) + ".pdf";
  std::cout << "PDF job " << waitingJob << " with no program running: " << StateName(waiting.state)
            << ", \"" << waiting.message << "\"\n";
  EXPECT_EQ(waiting.state, IPP_JSTATE_COMPLETED) << waiting.message << cups.Log();
  EXPECT_EQ(waiting.message, "LumoStudy does not run: " + waitingPdf +
                                 " waits, and is imported when LumoStudy starts");
  struct stat made {};
  ASSERT_EQ(stat(waitingPdf.c_str(), &made), 0) << cups.Log();
  EXPECT_EQ(made.st_uid, user->uid);
  EXPECT_EQ(made.st_mode & 0077, 0u) << "the PDF is readable by others";
  ScenarioResult next =
      world.RunScenario(device, std::string(kPrelude) + kImportsTheWaitingPdfAsABook);
  ASSERT_TRUE(next.passed) << next.text << "\n" << next.output << device.Logs();
  std::cout << "imported at the next start: " << next.text << "\n";
  EXPECT_NE(
      next.text.find("\"imported\":\"job-" + std::to_string(waitingJob) + ".pdf: imported.\""),
      std::string::npos)
      << next.text;
  EXPECT_NE(next.text.find("two pages.pdf"), std::string::npos) << next.text;
  EXPECT_EQ(next.text.find("(two pages.pdf)"), std::string::npos) << next.text;
  EXPECT_EQ(next.text.find("(" + std::string(kUser) + ")"), std::string::npos)
      << "the author: " << next.text;
  EXPECT_TRUE(FilesIn(printed).empty());

  // The title the user gave the job names the book as written, quotes, backslashes, blanks and all.
  const std::string title = "Week \"2\" notes \\ draft  final";
  int titledJob = Print(pdf, title);
  Scheduler::Job titled = cups.Finished(titledJob);
  EXPECT_EQ(titled.state, IPP_JSTATE_COMPLETED) << titled.message << cups.Log();
  ScenarioResult named =
      world.RunScenario(device, std::string(kPrelude) + kImportsTheWaitingPdfAsABook);
  ASSERT_TRUE(named.passed) << named.text << "\n" << named.output << device.Logs();
  std::cout << "imported under a title of its own: " << named.text << "\n";
  // As the scenario's JSON answer writes it.
  EXPECT_NE(named.text.find("Week \\\"2\\\" notes \\\\ draft  final"), std::string::npos)
      << named.text;
  EXPECT_TRUE(FilesIn(printed).empty());

  // Installed 0755, CUPS runs the backend as lp, who cannot write as the user: the job fails
  // with the reason (and the queue goes on), it is never reported done.
  ASSERT_EQ(chmod((cups.ServerBin() + "/backend/lumostudy").c_str(), 0755), 0);
  int refusedJob = print(pdf);
  Scheduler::Job refused = cups.Finished(refusedJob);
  std::cout << "PDF job " << refusedJob << " through a 0755 backend: " << StateName(refused.state)
            << ", \"" << refused.message << "\"\n";
  EXPECT_EQ(refused.state, IPP_JSTATE_ABORTED) << refused.message << cups.Log();
  EXPECT_NE(refused.message.find("install the backend with mode 0700"), std::string::npos)
      << refused.message;
  EXPECT_TRUE(FilesIn(printed).empty());
}

// Pages of text in several fonts as a PostScript document, which the queue passes on as it is
// (a few KB larger): its PDF is far smaller than the job, and is finished only at its end.
std::string TextPages() {
  const char* fonts[] = {"Times-Roman", "Helvetica",         "Courier",
                         "Times-Bold",  "Helvetica-Oblique", "Courier-Bold"};
  std::string ps = "%!PS-Adobe-3.0\n%%Title: (chapter.ps)\n%%Pages: 40\n%%EndComments\n";
  for (int page = 0; page < 40; ++page) {
    ps += "%%Page: " + std::to_string(page + 1) + " " + std::to_string(page + 1) + "\n";
    ps += "/" + std::string(fonts[page % 6]) + " findfont 9 scalefont setfont\n";
    for (int line = 0; line < 70; ++line)
      ps += "40 " + std::to_string(760 - line * 10) + " moveto (Page " + std::to_string(page) +
            " line " + std::to_string(line) +
            " the quick brown fox jumps over the lazy dog 0123456789) show\n";
    ps += "showpage\n";
  }
  return ps + "%%EOF\n";
}

std::string Listed(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

TEST_F(PrintQueue, APrintWithoutRoomAbortsNamingTheDiskAndWhatAJobLeftGoesAtTheNextStart) {
  FirstStart();
  ASSERT_TRUE(fs::is_directory(printed));
  const std::string job = TextPages();
  const std::string document = Document("chapter.ps", job);
  struct Case {
    const char* what;
    size_t bytes;
  };
  const Case cases[] = {
      // The copy of the job fits, its PDF does not: cut short when it is finished (the
      // interpreter's exit code is 0 then), or while the pages are made.
      {"room for the job and most of its PDF", job.size() + 36 * 1024},
      {"room for the job and a part of its PDF", job.size() + 24 * 1024},
      {"no room for the job itself", 64 * 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    lumo::test::SmallDisk disk(printed, c.bytes);
    if (!disk.Mounted()) GTEST_SKIP() << disk.WhyNot();
    ASSERT_EQ(chown(printed.c_str(), user->uid, user->gid), 0);
    const int id = Print(document);
    Scheduler::Job full = cups->Finished(id);
    std::cout << "job " << id << " with " << c.what << ": " << StateName(full.state) << ", \""
              << full.message << "\"\n";
    EXPECT_EQ(full.state, IPP_JSTATE_ABORTED) << full.message << cups->Log();
    EXPECT_EQ(full.message, lumo::port::DiskFullText(printed)) << cups->Log();
    // Neither a PDF cut short nor the job's own copy stays on the full disk.
    EXPECT_TRUE(FilesIn(printed).empty()) << Listed(FilesIn(printed));
  }

  // A job that ended half-way (the machine stopped, say) left its copy and its work folder: the
  // program's next start removes them, and keeps what is not a job's.
  auto leave = [&](const std::string& name, const std::string& bytes) {
    fs::create_directories(fs::path(printed + name).parent_path());
    std::ofstream(printed + name, std::ios::binary) << bytes;
    chown(fs::path(printed + name).parent_path().c_str(), user->uid, user->gid);
    chown((printed + name).c_str(), user->uid, user->gid);
  };
  leave(".job-99-Ab12Cd.ps", job);
  leave(".lumoprint-Xy34Zw/job.pdf", "%PDF-1.7\n");
  leave("notes.ps", "%!PS\n");
  ScenarioResult next =
      world->RunScenario(*device, std::string(kPrelude) + "await ready();\nreturn 'ready';\n");
  EXPECT_TRUE(next.passed) << next.text << "\n" << next.output << device->Logs();
  EXPECT_EQ(FilesIn(printed), std::vector<std::string>{"notes.ps"});
}

}  // namespace
}  // namespace lumo::e2e
