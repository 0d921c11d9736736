// The real program under a private X server: start-up order, the self-test page, single
// instance with the "sendto: " hand-over, the close protocol, and a screenshot.
#include <dirent.h>
#include <fcntl.h>
#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cloudops/ProductWrappers.h"
#include "cloudsim/CloudSim.h"
#include "foundation/Config.h"
#include "platform/AppDataLayout.h"
#include "platform/MessageChannel.h"
#include "platform/Platform.h"
#include "platform/SettingsFile.h"
#include "port/System.h"
#include "store/Librarian.h"
#include "shell/tests/PdfText.h"
#include "shell/tests/window/UserInput.h"
#include "testsupport/BookFixtures.h"
#include "cloudsim/LoopbackHttpServer.h"
#include "testsupport/PrivateDisplay.h"
#include "testsupport/TempDir.h"

namespace {

using Clock = std::chrono::steady_clock;

// A file that is missing or can't be opened reads as an empty string, the same as an empty file.
// The pollers below lean on that: they can look for a log line before the program has created the
// log and simply find nothing yet. Nothing here waits or retries.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The path keeps its closing slash, so callers append names directly: "/b/LumoStudy" gives "/b/".
// Without a slash in LUMO_STUDY, rfind returns npos, npos + 1 wraps to 0 and the result is empty,
// which makes the appended names relative to the current folder.
std::string ProgramFolder() {
  std::string exe = LUMO_STUDY;
  return exe.substr(0, exe.rfind('/') + 1);
}

// This log lies beside the program and not in the suite's home folder, so it outlives a run; the
// tests that start the self-test delete it first.
std::string UnitTestLogPath() { return ProgramFolder() + "HTML/testing/unittest.log"; }

// Polls until the condition holds or the bound passes; no fixed sleeps.
template <typename F>
bool WaitFor(F condition, std::chrono::seconds bound) {
  // The steady clock keeps the bound right when the system time is changed. The condition is
  // called about 20 ms apart, plus its own running time, so it has to bear repeating; several
  // conditions below also act on each call, such as taking a new screenshot or turning the wheel.
  auto deadline = Clock::now() + bound;
  while (Clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look after the deadline, so that a condition that came true during the final sleep
  // still counts. With a bound of zero this is the single check made.
  return condition();
}

// waitpid both asks and collects: the call that finds the child ended reaps it and returns true,
// and later calls for that pid get -1 and return false. A true result is therefore seen once, and
// the status is filled in at that moment. While the child runs waitpid gives 0 and the answer is
// false, as it is for a process that is not a child of the test.
bool Exited(pid_t pid, int* status) { return waitpid(pid, status, WNOHANG) == pid; }

// Kills a program the test started if the test leaves before it ended.
struct Reaper {
  // Set to -1 once a test has collected the child itself. Zero and negative values switch the
  // destructor off, so the result of a failed start can be held here too.
  pid_t pid;
  ~Reaper() {
    int s = 0;
    // waitpid gives 0 while the child still runs. If the test has reaped it already the call gives
    // -1 and no signal goes out to a pid that no longer belongs to the child. The second, blocking
    // waitpid collects the killed program, so no zombie stays behind.
    if (pid > 0 && waitpid(pid, &s, WNOHANG) == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &s, 0);
    }
  }
};

// One X display and one home folder serve the whole suite, so settings, library books and logs
// left by one test are there for the next. The logs grow from test to test: a test that must see
// just its own lines notes a log's length before it starts the program and cuts the text there
// with After. Settings that would disturb other tests have to be put back by the test that wrote
// them.
class WindowTest : public ::testing::Test {
 protected:
  // Runs once, before the suite's first test. The variables are set in the test process itself
  // because the programs it starts inherit them; that is how they find the private display and the
  // folders made here. The order counts: the display must be up before its name can be exported,
  // and the home folder must exist before its subfolders.
  static void SetUpTestSuite() {
    display_ = new lumo::test::PrivateDisplay();
    ASSERT_TRUE(display_->ok()) << "Xvfb did not start";
    setenv("DISPLAY", display_->name().c_str(), 1);
    home_ = new lumo::test::TempDir();
    for (const char* name : {"run", "data", "config", "cache"}) {
      std::string folder = home_->path() + name;
      // Mode 0700 matters most for "run": the XDG rules ask for a runtime folder that its owner
      // alone can enter.
      mkdir(folder.c_str(), 0700);
    }
    setenv("XDG_RUNTIME_DIR", (home_->path() + "run").c_str(), 1);
    setenv("XDG_DATA_HOME", (home_->path() + "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home_->path() + "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home_->path() + "cache").c_str(), 1);
    // Gives the program's confirmations an answer without a person at the screen. The agreement
    // test changes the value to "no" for its own start and then puts "yes" back.
    setenv("LUMO_DIALOG_AUTOANSWER", "yes", 1);
    // GTK and WebKit keep process-lifetime allocations that are not ours to report (added to the
    // caller's options; a later one wins).
    const char* given = getenv("ASAN_OPTIONS");
    // The caller's options come first and are joined with a colon: "verbosity=1" becomes
    // "verbosity=1:detect_leaks=0", while an unset or empty variable gives "detect_leaks=0" alone,
    // without a leading colon.
    const std::string options =
        (given && *given ? std::string(given) + ":" : std::string()) + "detect_leaks=0";
    setenv("ASAN_OPTIONS", options.c_str(), 1);
  }

  // A test that failed half-way may leave an instance running (a restarted one is not our child);
  // it would take the next test's start over as the first instance.
  void TearDown() override {
    // The channel endpoint under the main window's name is the sign that an instance is running.
    // Asking by name and not by pid also finds a program that another process restarted, which
    // waitpid could not see.
    const char* name = TMRVP::kDefaultMainWindowName;
    if (!TMRVP::ChannelEndpointExists(name)) return;
    TMRVP::SendChannelClose(name, 5000);
    if (!WaitFor([&] { return !TMRVP::ChannelEndpointExists(name); }, std::chrono::seconds(20))) {
      // A non-fatal failure: it marks the test as failed but does not return, so the reaping below
      // still takes place.
      ADD_FAILURE() << "an instance of the program is still running after the test";
    }
    lumo::port::ReapEndedChildren();
  }

  static void TearDownTestSuite() {
    delete display_;
    display_ = nullptr;
    delete home_;
    home_ = nullptr;
  }

  // The UI process's log, read anew on each call. It spans the runs of the suite so far, not just
  // the current one.
  static std::string EarlyLog() { return Read(home_->path() + "run/NonClientApiLog.txt"); }
  static std::string WebLog() { return Read(home_->path() + "run/NonClientApiLog-WebProcess.txt"); }
  // Once the client library runs, the core's messages go to the client log.
  static std::string CoreLog() {
    // Two logs joined, the web process's first. Text that the web log gains therefore moves the
    // client log's part further back in the result.
    return WebLog() + Read(home_->path() + "data/Tallmark/Pagewell/logs/TMClientLog.txt");
  }
  // Every indexer run of the suite, each from its start to its end.
  static std::string IndexerLog() {
    return Read(home_->path() + "data/Tallmark/Pagewell/indices/TMClientLog.txt");
  }

  // The program's own path goes in front as argv[0]. The callers take a result of zero or less as
  // a failed start. The program gets the environment the test has at this moment, so tests set a
  // variable just before the call and put it back right after it.
  static pid_t Start(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{LUMO_STUDY};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return lumo::port::SpawnProgram(LUMO_STUDY, argv);
  }

  // Starts the program on its self-test and waits until the self-test has run or the program
  // has ended; false when it did neither or could not start.
  static bool RunSelfTest(pid_t& pid, int& status) {
    // Without this, the "DONE failures=" line of an earlier run would satisfy the wait below
    // before the new program had written anything.
    unlink(UnitTestLogPath().c_str());
    pid = Start({"/autotest"});
    if (pid <= 0) return false;
    // True does not mean that the self-test passed, nor that the program still runs: if it ended
    // early, Exited has reaped it and filled in status, and the caller has to read the log to
    // learn more. Watching for the exit spares the full 60 seconds after a crash at the start. On
    // a failed start the pid handed back is not positive, which a Reaper ignores.
    return WaitFor(
        [&] {
          return Read(UnitTestLogPath()).find("DONE failures=") != std::string::npos ||
                 Exited(pid, &status);
        },
        std::chrono::seconds(60));
  }

  // Held through static pointers because they have to last from the suite's first test to its
  // last, while Google Test makes a new fixture object for each test.
  static lumo::test::PrivateDisplay* display_;
  static lumo::test::TempDir* home_;
};

lumo::test::PrivateDisplay* WindowTest::display_ = nullptr;
lumo::test::TempDir* WindowTest::home_ = nullptr;

// Counts the white pixels of the screen and the dark ones inside the white area's bounds
// (every fourth pixel in each direction).
void CountPixels(GdkPixbuf* pixbuf, int* white, int* dark) {
  *white = *dark = 0;
  int channels = gdk_pixbuf_get_n_channels(pixbuf);
  // Rows may be padded, so a row starts at y * stride and not at y * width * channels. The channel
  // count is read too, since a pixbuf has three channels, or four with alpha.
  int stride = gdk_pixbuf_get_rowstride(pixbuf);
  int width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
  const guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  auto at = [&](int x, int y) { return pixels + y * stride + x * channels; };
  // The bounds start inside out, so the first white pixel sets all four. If none is found, left
  // stays at the width and right at -1, the second pass has nothing to visit and dark stays 0.
  int left = width, top = height, right = -1, bottom = -1;
  for (int y = 0; y < height; y += 4) {
    for (int x = 0; x < width; x += 4) {
      const guchar* p = at(x, y);
      if (p[0] > 240 && p[1] > 240 && p[2] > 240) {
        // Sampling every fourth pixel both ways counts about one white pixel in sixteen, so a
        // count of 1000 stands for roughly 16,000 white pixels on the screen.
        ++*white;
        left = std::min(left, x), right = std::max(right, x);
        top = std::min(top, y), bottom = std::max(bottom, y);
      }
    }
  }
  // This pass visits each pixel, unlike the first, because letters are thin and sampling could
  // miss their strokes. Limiting it to the white area keeps the black screen around the window
  // from counting as text.
  for (int y = top; y <= bottom; ++y) {
    for (int x = left; x <= right; ++x) {
      const guchar* p = at(x, y);
      if (p[0] < 100 && p[1] < 100 && p[2] < 100) ++*dark;
    }
  }
}

// The page is white with dark text inside a window on a black screen: a window without its
// page would show no text.
void SaveScreenshot(const std::string& path) {
  // A connection of the helper's own, opened for the screenshot and closed at the end. The
  // assertions here return from this helper and not from the calling test, which goes on with a
  // recorded failure.
  GdkDisplay* display = gdk_display_open(getenv("DISPLAY"));
  ASSERT_NE(display, nullptr);
  GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(display));
  GdkPixbuf* pixbuf = nullptr;
  int white = 0, dark = 0;
  auto grab = [&] {
    // Each try lets go of the screenshot before it. The last one stays in pixbuf after the wait,
    // whether or not the page was painted, so it can be saved and a failure leaves a picture to
    // look at.
    if (pixbuf) g_object_unref(pixbuf);
    pixbuf = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                        gdk_window_get_height(root));
    if (!pixbuf) return false;
    CountPixels(pixbuf, &white, &dark);
    // The two limits are on different scales: white comes from the one-in-sixteen sample, dark
    // from a full count. A blank white page passes the first and fails the second.
    return white > 1000 && dark > 200;
  };
  bool painted = WaitFor(grab, std::chrono::seconds(10));
  ASSERT_NE(pixbuf, nullptr);
  EXPECT_TRUE(gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr));
  EXPECT_TRUE(painted) << "the window shows no page text (white " << white << ", dark " << dark
                       << ")";
  g_object_unref(pixbuf);
  gdk_display_close(display);
}

// One run of the program covers the sequence: start, self-test, hand-over, close protocol.
TEST_F(WindowTest, AutotestStartsInOrderHandsOverAndClosesWithThePagesConsent) {
  unlink(UnitTestLogPath().c_str());
  pid_t first = Start({"/autotest"});
  ASSERT_GT(first, 0);
  // Made before the first assertion that can return early, so that the program is ended on those
  // paths too. Once the test has collected the program, the destructor finds nothing to do.
  Reaper reaper{first};
  int status = 0;
  bool done = WaitFor(
      [&] {
        return Read(UnitTestLogPath()).find("DONE failures=") != std::string::npos ||
               Exited(first, &status);
      },
      std::chrono::seconds(60));
  std::string log = Read(UnitTestLogPath());
  // The wait also ends when the program exits, so done alone proves little; the closing line has
  // to be in the log as well. The early log is added to the message because it shows how far the
  // start came.
  ASSERT_TRUE(done && log.find("DONE failures=") != std::string::npos)
      << "self-test did not finish\n"
      << log << "\n--- early log ---\n"
      << EarlyLog();
  EXPECT_NE(log.find("*** Executing Unit Tests for "), std::string::npos);
  EXPECT_NE(log.find("FIRST GENERATION failures=0"), std::string::npos) << log;
  EXPECT_NE(log.find("DONE failures=0"), std::string::npos) << log;
  EXPECT_EQ(log.find("FAIL:"), std::string::npos) << log;

  // The documented order, from the two processes' early logs: the UI's steps, the core's
  // steps, and the UI's reactions to the core's reports in between.
  auto inOrder = [](const std::string& log, std::initializer_list<const char*> steps) {
    // Each step is looked for from the place of the one before it, so other lines may lie in
    // between but a listed step can't be satisfied by a line that stands earlier in the log. The
    // first step not found this way is named in the failure together with the log.
    size_t at = 0;
    for (const char* step : steps) {
      size_t found = log.find(step, at);
      if (found == std::string::npos) return ::testing::AssertionFailure() << step << "\n" << log;
      at = found;
    }
    return ::testing::AssertionSuccess();
  };
  EXPECT_TRUE(inOrder(
      EarlyLog(), {"TmUnhandledExceptionFilter installed (001)",
                   "Single instance: this is the first instance", "Web view: created hidden",
                   "Core started", "Main frame: showing the window", "Web view: loading file://",
                   "Web view: trusted page file://", "Dialog: confirm:000 from the core"}));
  EXPECT_TRUE(inOrder(
      CoreLog(),
      {"Web extension: starting the core", "Web extension: core started (CL1000)",
       "Web extension: getApis offered to file://", "Web extension: getApis offered to file://"}));

  SaveScreenshot(ProgramFolder() + "screenshot.png");

  // A second start hands its command line over and ends with 0.
  lumo::test::TempDir books;
  // The two files differ in their extension, which is what this checks: the EPUB becomes an import
  // link for the page, while the text file is passed over. Their content is a single letter, so
  // nothing here depends on a readable book.
  std::string epub = books.Write("My Book.epub", "x");
  std::string text = books.Write("notes.txt", "x");
  pid_t second = Start({"sendto:", epub, text});
  ASSERT_GT(second, 0);
  int secondStatus = -1;
  ASSERT_TRUE(WaitFor([&] { return Exited(second, &secondStatus); }, std::chrono::seconds(20)));
  EXPECT_TRUE(WIFEXITED(secondStatus) && WEXITSTATUS(secondStatus) == 0);
  // The hand-over turns a path into a link, with the space escaped: "My Book.epub" arrives as
  // "My%20Book.epub".
  std::string expected = "onProtocol tmbook|import?file=" + books.path() + "My%20Book.epub";
  ASSERT_TRUE(WaitFor([&] { return Read(UnitTestLogPath()).find(expected) != std::string::npos; },
                      std::chrono::seconds(10)))
      << Read(UnitTestLogPath());
  // Checked after the book has arrived. Both files were on the same command line, so the absence
  // of the second name says more now than it would have before the wait.
  EXPECT_EQ(Read(UnitTestLogPath()).find("notes.txt"), std::string::npos);

  // The indexer's status reports reach the page.
  ASSERT_EQ(TMRVP::SendChannelMessage(TMRVP::kDefaultMainWindowName, 3,
                                      std::string("9781234567897") + '\0', nullptr, 5000),
            TMRVP::ChannelSendResult::kDelivered);
  EXPECT_TRUE(WaitFor(
      [&] {
        return Read(UnitTestLogPath()).find("onIndexerStatus 3 9781234567897") != std::string::npos;
      },
      std::chrono::seconds(10)))
      << Read(UnitTestLogPath());

  // The first close is refused by the page; the second goes through.
  const char* name = TMRVP::kDefaultMainWindowName;
  ASSERT_EQ(TMRVP::SendChannelClose(name, 5000), TMRVP::ChannelSendResult::kDelivered);
  ASSERT_TRUE(
      WaitFor([&] { return Read(UnitTestLogPath()).find("onAppClose 1") != std::string::npos; },
              std::chrono::seconds(10)));
  EXPECT_TRUE(WaitFor(
      [&] { return EarlyLog().find("the page keeps the window open") != std::string::npos; },
      std::chrono::seconds(10)));
  // The refusal has to leave the program running. This single look does not block, and it comes
  // after the log line that records the page's decision, so it is not made too early.
  EXPECT_FALSE(Exited(first, &status));

  // A page of another origin in the main frame gets no getApis.
  std::mutex reportLock;
  std::string report;
  // The server plays the other origin. Its page evaluates typeof getApis, which yields "undefined"
  // for a missing name where using the name directly would throw, and sends the result back in the
  // query of a second request. The test then learns from the page itself what it could see, as
  // "getApis=undefined".
  lumo::cloudsim::LoopbackHttpServer server([&](const lumo::cloudsim::HttpRequest& r) {
    if (r.path == "/report") {
      std::lock_guard<std::mutex> g(reportLock);
      report = r.query;
      return lumo::cloudsim::HttpResponse::Text(200, "ok");
    }
    return lumo::cloudsim::HttpResponse::Text(
        200,
        "<html><body><script>fetch('/report?getApis=' + typeof getApis);</script></body></html>",
        "text/html");
  });
  // This start acts as a messenger: it hands the address to the running instance and ends, so its
  // exit says nothing about the page having loaded. The wait for the report below covers that.
  pid_t third = Start({"probe:" + server.Url("/probe.htm")});
  ASSERT_GT(third, 0);
  ASSERT_TRUE(WaitFor([&] { return Exited(third, &secondStatus); }, std::chrono::seconds(20)));
  ASSERT_TRUE(WaitFor(
      [&] {
        std::lock_guard<std::mutex> g(reportLock);
        return !report.empty();
      },
      std::chrono::seconds(20)))
      << WebLog();
  {
    std::lock_guard<std::mutex> g(reportLock);
    EXPECT_EQ(report, "getApis=undefined");
  }
  EXPECT_NE(CoreLog().find("Web extension: no getApis for http://127.0.0.1"), std::string::npos)
      << CoreLog();
  // Another origin must not start a second core in a second web process.
  std::string web = WebLog();
  // Looks for a second start of the core by searching again one character past the first. The
  // whole web log is searched, not a cut of it, so the check counts on no earlier test of the
  // suite having started a core.
  size_t first_start = web.find("Web extension: starting the core");
  EXPECT_EQ(web.find("Web extension: starting the core", first_start + 1), std::string::npos)
      << web;

  ASSERT_EQ(TMRVP::SendChannelClose(name, 5000), TMRVP::ChannelSendResult::kDelivered);
  ASSERT_TRUE(WaitFor([&] { return Exited(first, &status); }, std::chrono::seconds(20)))
      << EarlyLog();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The page was asked once. The second close ended the program without another onAppClose line
  // from the page.
  EXPECT_EQ(Read(UnitTestLogPath()).find("onAppClose 2"), std::string::npos);
  EXPECT_NE(WebLog().find("Web extension: core shut down"), std::string::npos) << WebLog();
  EXPECT_NE(EarlyLog().find("Shutdown: the core has stopped"), std::string::npos) << EarlyLog();
}

std::string After(const std::string& text, size_t from) {
  // substr throws when the start lies beyond the end, which can happen if a log is now shorter
  // than the length noted earlier; that case gives an empty string here, as does a log that has
  // not grown. With "abcdef" and 4 the result is "ef".
  return from < text.size() ? text.substr(from) : std::string();
}

// The desktop's theme colour, double-click interval and touch screen reach the core and the
// page; the About command of the window's menu asks the page, which shows its own view.
TEST_F(WindowTest, TheDesktopsLookReachesThePageAndTheAboutCommandAsksThePage) {
  // GTK 3 reads settings.ini and gtk.css from the gtk-3.0 folder under XDG_CONFIG_HOME, which the
  // suite points at its own home. Writing them before the start makes them this user's desktop
  // settings for the program.
  std::string gtk = home_->path() + "config/gtk-3.0/";
  std::filesystem::create_directories(gtk);
  // The stream is a temporary that closes at the end of the statement, so the file is complete on
  // disk before the program starts. The same goes for the next line.
  std::ofstream(gtk + "settings.ini") << "[Settings]\ngtk-double-click-time=321\n";
  std::ofstream(gtk + "gtk.css") << "@define-color theme_selected_bg_color #123456;\n";
  size_t web = WebLog().size(), early = EarlyLog().size();
  int status = 0;
  pid_t pid = -1;
  const bool ran = RunSelfTest(pid, status);
  Reaper reaper{pid};
  // Removed before the first assertion, so that even a failed start does not leave this theme
  // behind for the tests that follow. The program has read the files by the time the self-test has
  // run.
  std::filesystem::remove_all(gtk);
  ASSERT_TRUE(ran) << EarlyLog();
  // The 321 comes from settings.ini: a value unlikely to be a default, so finding it shows that
  // the setting travelled all the way to the page.
  EXPECT_NE(Read(UnitTestLogPath()).find("desktop osDoubleClickTime 321 touchScreen false"),
            std::string::npos)
      << Read(UnitTestLogPath());
  // The colour #123456 from gtk.css arrives with full opacity in front, as 0xff123456. The log is
  // cut at its earlier length, so lines from other runs with another theme don't count.
  EXPECT_NE(
      After(WebLog(), web).find("desktop highlight 0xff123456, double-click 321 ms, touch no"),
      std::string::npos)
      << After(WebLog(), web);

  // A right click on the page opens the window's menu; its last entry is About.
  lumo::test::UserInput user(getenv("DISPLAY"));
  ASSERT_TRUE(user.ok());
  GdkDisplay* display = gdk_display_open(getenv("DISPLAY"));
  ASSERT_NE(display, nullptr);
  GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(display));
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                               gdk_window_get_height(root));
  ASSERT_NE(shot, nullptr);
  // The self-test page is white: click inside it, away from its text.
  int channels = gdk_pixbuf_get_n_channels(shot), stride = gdk_pixbuf_get_rowstride(shot);
  const guchar* px = gdk_pixbuf_get_pixels(shot);
  int clickX = -1, clickY = -1;
  // Scans upwards from the bottom row and from left to right, in steps of 8, so the first white
  // sample lies near the page's lower left corner. Moving 40 pixels right and 40 up brings the
  // click inside: on a screen 800 high, white found at (0, 799) gives a click at (40, 759). If
  // nothing is white clickX stays -1 and the assertion below stops the test.
  for (int y = gdk_pixbuf_get_height(shot) - 1; y >= 0 && clickX < 0; y -= 8)
    for (int xx = 0; xx < gdk_pixbuf_get_width(shot); xx += 8) {
      const guchar* p = px + y * stride + xx * channels;
      if (p[0] > 240 && p[1] > 240 && p[2] > 240) {
        clickX = xx + 40, clickY = y - 40;
        break;
      }
    }
  g_object_unref(shot);
  gdk_display_close(display);
  ASSERT_GE(clickX, 0) << "no page on the screen";
  // Counted before the click because other pop-ups, such as a tooltip, may already be mapped; the
  // menu is recognised by the count going up.
  int before = user.PopupCount();
  user.RightClick(clickX, clickY);
  ASSERT_TRUE(WaitFor([&] { return user.PopupCount() > before; }, std::chrono::seconds(10)))
      << "no menu opened";
  // In a menu just opened no entry is selected, so Up wraps round to the last one and Return runs
  // it.
  user.PressKeys({"Up", "Return"});
  EXPECT_TRUE(WaitFor([&] { return Read(UnitTestLogPath()).find("onAbout") != std::string::npos; },
                      std::chrono::seconds(10)))
      << Read(UnitTestLogPath());
  EXPECT_TRUE(WaitFor(
      [&] {
        return After(EarlyLog(), early).find("the page showed its own About view") !=
               std::string::npos;
      },
      std::chrono::seconds(10)))
      << After(EarlyLog(), early);
  // The page answered the request, so the native box must not have been opened as well. The wait
  // above ensures that the decision has been logged before its absence is judged.
  EXPECT_EQ(After(EarlyLog(), early).find("showing the About box"), std::string::npos);

  // The self-test page keeps the window open once, then lets it close.
  ASSERT_EQ(TMRVP::SendChannelClose(TMRVP::kDefaultMainWindowName, 5000),
            TMRVP::ChannelSendResult::kDelivered);
  // Waits until the refusal is on record before closing again. Two closes in quick succession
  // could both arrive before the page had answered the first.
  ASSERT_TRUE(WaitFor(
      [&] {
        return After(EarlyLog(), early).find("the page keeps the window open") != std::string::npos;
      },
      std::chrono::seconds(10)));
  ASSERT_EQ(TMRVP::SendChannelClose(TMRVP::kDefaultMainWindowName, 5000),
            TMRVP::ChannelSendResult::kDelivered);
  EXPECT_TRUE(WaitFor([&] { return Exited(pid, &status); }, std::chrono::seconds(20)))
      << EarlyLog();
}

// Declining the agreement ends the program with 0 after the core has shut down.
TEST_F(WindowTest, DecliningTheAgreementEndsTheProgram) {
  // The agreement is asked for when this file lies beside the program, so creating it switches the
  // agreement on and deleting it switches it off again.
  std::string eula = ProgramFolder() + "eula.txt";
  {
    std::ofstream out(eula);
    // The zero byte is added as a string of its own: inside a literal it would end the text at
    // that point and "hidden" would never reach the file.
    out << "Terms of use." << std::string(1, '\0') << "hidden";
  }
  size_t early = EarlyLog().size(), web = WebLog().size();
  // The answer "no" is in force just for this start. The started program keeps its own copy of the
  // environment, so "yes" can be put back at once and no early return can leave "no" for later
  // tests.
  setenv("LUMO_DIALOG_AUTOANSWER", "no", 1);
  pid_t pid = Start({});
  setenv("LUMO_DIALOG_AUTOANSWER", "yes", 1);
  ASSERT_GT(pid, 0);
  int status = -1;
  bool ended = WaitFor([&] { return Exited(pid, &status); }, std::chrono::seconds(30));
  // Deleted before any assertion can return; otherwise the programs started by later tests would
  // ask for the agreement too.
  unlink(eula.c_str());
  // A program that didn't end is killed and collected by hand, since this test uses no Reaper. The
  // assertion comes afterwards, so it can't leave the program running.
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(ended) << After(EarlyLog(), early);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::string log = After(EarlyLog(), early);
  EXPECT_NE(log.find("Agreement: declined"), std::string::npos) << log;
  // The agreement comes before the window: a user who declines must not have seen it. The core had
  // been started by then, which is why its shut-down is looked for next.
  EXPECT_EQ(log.find("Main frame: showing the window"), std::string::npos) << log;
  EXPECT_NE(After(WebLog(), web).find("Web extension: core shut down"), std::string::npos);
}

// A crash writes its record, and the fresh process restarts the program, which runs again.
TEST_F(WindowTest, ACrashedProgramIsRestarted) {
  // Both lengths are taken before the start, so that the crash record, the restart and the report
  // found below belong to this run and not to a crash of another test.
  size_t early = EarlyLog().size();
  size_t coreBefore = CoreLog().size();
  pid_t pid = Start({});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitFor(
      [&] { return After(EarlyLog(), early).find("Web view: trusted page") != std::string::npos; },
      std::chrono::seconds(30)))
      << After(EarlyLog(), early);
  // Sent only after the page has loaded, when the crash handler is in place and the program is
  // fully up.
  kill(pid, SIGSEGV);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The handler writes its record and then lets the signal end the process. A handler that exited
  // normally would give an exit code here in place of SIGSEGV.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV);
  auto log = [&] { return After(EarlyLog(), early); };
  ASSERT_TRUE(WaitFor(
      [&] {
        std::string text = log();
        // The page's line is looked for after "Restarting ", because the first program already
        // wrote the same line when it started. Until the restart has been logged the first half of
        // the condition keeps the second from counting.
        size_t restart = text.find("Restarting ");
        return restart != std::string::npos &&
               text.find("Web view: trusted page", restart) != std::string::npos;
      },
      std::chrono::seconds(30)))
      << log();
  EXPECT_NE(log().find("Caught structured exception (EXCEPTION_ACCESS_VIOLATION):\r\nStack "
                       "trace:\r\n"),
            std::string::npos);
  EXPECT_NE(log().find("Crash report (001)"), std::string::npos);
  // The restarted core sends the analytics report the handler could not send.
  EXPECT_TRUE(WaitFor(
      [&] {
        // The report line is separated by tabs: the number of the crash, its cause and the program
        // that crashed. It has to appear together with the analytics message before the wait ends.
        std::string core = After(CoreLog(), coreBefore);
        return core.find("An earlier crash: 001\tEXCEPTION_ACCESS_VIOLATION\tLumoStudy") !=
                   std::string::npos &&
               core.find("Category:WINDOWS, Action:TmUnhandledExceptionFilter, Message:001") !=
                   std::string::npos;
      },
      std::chrono::seconds(20)))
      << After(CoreLog(), coreBefore);
  // The restarted program shows its plain start page.
  SaveScreenshot(ProgramFolder() + "screenshot-index.png");
  // The restarted program is not our child: it closes on request (its page has no say).
  ASSERT_EQ(TMRVP::SendChannelClose(TMRVP::kDefaultMainWindowName, 5000),
            TMRVP::ChannelSendResult::kDelivered);
  // The restarted program can't be waited for by pid, so its own "Exit with 0" line is the sign
  // that it has ended. Searching from "Restarting " leaves out such lines from before; if that
  // word were missing, the inner find would give npos and the outer one would find nothing.
  EXPECT_TRUE(WaitFor(
      [&] {
        std::string text = log();
        return text.find("Exit with 0", text.find("Restarting ")) != std::string::npos;
      },
      std::chrono::seconds(20)))
      << log();
  lumo::port::ReapEndedChildren();
}

// The child processes of pid whose command name starts with prefix.
std::vector<pid_t> Children(pid_t pid, const std::string& prefix) {
  std::vector<pid_t> out;
  DIR* proc = opendir("/proc");
  if (!proc) return out;
  while (dirent* entry = readdir(proc)) {
    // /proc also holds entries that are not processes, such as "meminfo"; atoi turns those names
    // into 0 and they are skipped.
    pid_t child = atoi(entry->d_name);
    if (child <= 0) continue;
    std::string stat = Read("/proc/" + std::string(entry->d_name) + "/stat");
    // The command name stands in parentheses and may contain parentheses or spaces itself, so it
    // is taken from the first opening to the last closing one. A process that ended since the
    // folder was read gives an empty text without either, and is passed over.
    size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::string name = stat.substr(open + 1, close - open - 1);
    // Counts from the closing parenthesis: a space, the state letter, a space, and then the
    // parent's pid, four characters on. In "42 (sh) S 17 ..." that lands on the 1 of 17.
    int parent = atoi(stat.c_str() + close + 4);  // ") S <ppid>"
    if (parent == pid && name.compare(0, prefix.size(), prefix) == 0) out.push_back(child);
  }
  closedir(proc);
  return out;
}

// A crashed web process takes the core with it: the program offers the restart and runs again.
TEST_F(WindowTest, ACrashedWebProcessRestartsTheProgram) {
  struct Case {
    const char* what;
    bool realFault;  // else a sent SIGABRT
    const char* record;
    const char* report;
  } cases[] = {
      {"an abort", false,
       "Caught structured exception (Unknown SE type (0x00000006)):\r\nStack trace:\r\n\t\t0x",
       "An earlier crash: 001\tUnknown SE type\tWebKitWebProcess"},
      // A real access fault in code of its own, behind the script engine's fault handler.
      {"a real access fault", true,
       "Caught structured exception (EXCEPTION_ACCESS_VIOLATION):\r\nStack trace:\r\n\t\t0x",
       "An earlier crash: 001\tEXCEPTION_ACCESS_VIOLATION\tWebKitWebProcess"},
  };
  // Copied into a string, because the pointer from getenv may no longer hold once setenv has
  // changed the variable. Each round puts this value back after its start.
  const std::string savedAsan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The three lengths are noted anew for each case; the second case would otherwise find the
    // crash record and the restart of the first.
    size_t early = EarlyLog().size();
    size_t webBefore = WebLog().size();
    size_t coreBefore = CoreLog().size();
    std::string faultMark = home_->path() + "web-fault";
    if (c.realFault) {
      // The variable names a file that does not exist yet. The preloaded module faults once that
      // file appears, which lets the test choose the moment: after the page has loaded.
      setenv("LUMO_TEST_WEB_FAULT", faultMark.c_str(), 1);
      setenv("LD_PRELOAD", LUMO_WEB_FAULT_PRELOAD, 1);
      // The preloaded module comes before the sanitizer runtime in this program.
      setenv("ASAN_OPTIONS", (savedAsan + ":verify_asan_link_order=0").c_str(), 1);
    }
    pid_t pid = Start({});
    // The preload is meant for the program just started. Taking it out of the environment at once
    // keeps it away from whatever the test starts next.
    unsetenv("LD_PRELOAD");
    setenv("ASAN_OPTIONS", savedAsan.c_str(), 1);
    Reaper reaper{pid};
    ASSERT_GT(pid, 0);
    auto log = [&] { return After(EarlyLog(), early); };
    ASSERT_TRUE(WaitFor([&] { return log().find("Web view: trusted page") != std::string::npos; },
                        std::chrono::seconds(30)))
        << log();
    // Linux keeps 15 characters of a command name, so "WebKitWebProcess" shows up in /proc without
    // its last letter, and the name is given that way here. Exactly one is expected, or it would
    // be unclear which to crash.
    std::vector<pid_t> web = Children(pid, "WebKitWebProces");
    ASSERT_EQ(web.size(), 1u);
    if (c.realFault) {
      // Creating the file is the trigger; its content is not what matters to the test.
      std::ofstream(faultMark) << "now\n";
    } else {
      // A sent SIGSEGV would be no fault at all; an abort is the process's own.
      kill(web[0], SIGABRT);
    }
    int status = -1;
    ASSERT_TRUE(WaitFor([&] { return Exited(pid, &status); }, std::chrono::seconds(20))) << log();
    unsetenv("LUMO_TEST_WEB_FAULT");
    // The UI process itself did not crash: it noticed the loss, arranged the restart and ended in
    // good order, so an exit code of 0 is expected where the crash test before this one expected a
    // signal.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Asks for three things at once: the loss was noticed, a restart was announced, and a page
    // loaded after that announcement. The page line of the first start stands before "Restarting "
    // and does not count.
    ASSERT_TRUE(WaitFor(
        [&] {
          std::string text = log();
          size_t restart = text.find("Restarting ");
          return text.find("the web process ended (crashed)") != std::string::npos &&
                 restart != std::string::npos &&
                 text.find("Web view: trusted page", restart) != std::string::npos;
        },
        std::chrono::seconds(30)))
        << log();
    // The web process wrote its own crash record, and the restarted core reported it.
    std::string record = After(WebLog(), webBefore);
    EXPECT_NE(record.find(c.record), std::string::npos) << record;
    if (c.realFault) {
      // The stack trace names the module and the offset in it, so this shows that the record
      // describes the deliberate fault and not some later trouble in the handler or the script
      // engine.
      EXPECT_NE(record.find("(libshell_web_fault_preload.so+0x"), std::string::npos) << record;
    }
    EXPECT_TRUE(
        WaitFor([&] { return After(CoreLog(), coreBefore).find(c.report) != std::string::npos; },
                std::chrono::seconds(20)))
        << After(CoreLog(), coreBefore);
    ASSERT_EQ(TMRVP::SendChannelClose(TMRVP::kDefaultMainWindowName, 5000),
              TMRVP::ChannelSendResult::kDelivered);
    EXPECT_TRUE(WaitFor(
        [&] {
          std::string text = log();
          // Two steps of searching: first the page that loaded after the restart, then the exit
          // line after that. The program that ended for the restart also exited with 0, and its
          // line must not be taken for this one. If either step finds nothing, npos carries
          // through and the condition stays false.
          size_t restarted = text.find("Web view: trusted page", text.find("Restarting "));
          return text.find("Exit with 0", restarted) != std::string::npos;
        },
        std::chrono::seconds(20)))
        << log();
    // The next case starts the program again at once. With the old endpoint still there that start
    // would be handed over to the ending instance and no new program would come up.
    ASSERT_TRUE(
        WaitFor([&] { return !TMRVP::ChannelEndpointExists(TMRVP::kDefaultMainWindowName); },
                std::chrono::seconds(20)));
    lumo::port::ReapEndedChildren();
  }
}

// The window opens where the user left it, at the size it had, under the caption it had; a
// place kept from a larger screen is fitted into this one.
TEST_F(WindowTest, TheWindowKeepsItsPlaceSizeAndCaptionAcrossARestart) {
  lumo::test::UserInput user(getenv("DISPLAY"));
  ASSERT_TRUE(user.ok());
  const std::string kKey = "Software/Tallmark/Shell";
  // Written before the program starts, since the caption is taken from the settings at start-up.
  // The settings live in the suite's home, so this and the stored place are cleared at the end of
  // the test.
  TMRVP::WriteSetting(kKey, "captionText", "The Caption Kept");
  // Runs the program until its page shows, lets act() work on its window, then closes it as
  // the user would.
  auto run = [&](const std::function<void(pid_t)>& act) {
    // The assertions inside this lambda return from the lambda and not from the test, which then
    // carries on with the next run. The Reaper is local to it, so each run ends its own program
    // whatever happens.
    size_t early = EarlyLog().size();
    pid_t pid = Start({});
    Reaper reaper{pid};
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(WaitFor(
        [&] {
          return After(EarlyLog(), early).find("Web view: trusted page") != std::string::npos;
        },
        std::chrono::seconds(30)))
        << After(EarlyLog(), early);
    lumo::test::UserInput::Frame frame;
    // The page may have loaded before the window can be found on the screen, so the window is
    // awaited separately; act can then rely on it being there.
    ASSERT_TRUE(WaitFor([&] { return user.FindFrame(pid, frame); }, std::chrono::seconds(10)));
    act(pid);
    ASSERT_EQ(TMRVP::SendChannelClose(TMRVP::kDefaultMainWindowName, 5000),
              TMRVP::ChannelSendResult::kDelivered);
    int status = -1;
    ASSERT_TRUE(WaitFor([&] { return Exited(pid, &status); }, std::chrono::seconds(30)))
        << After(EarlyLog(), early);
    // The program has been collected by the wait above. Clearing the pid keeps the destructor from
    // asking about a number that no longer belongs to this test.
    reaper.pid = -1;
  };
  lumo::test::UserInput::Frame frame;
  run([&](pid_t pid) {
    ASSERT_TRUE(user.FindFrame(pid, frame));
    EXPECT_EQ(frame.title, "The Caption Kept");
    // The user moves and sizes the window.
    ASSERT_TRUE(user.MoveFrame(pid, 61, 47, 1100, 620));
    EXPECT_TRUE(WaitFor(
        [&] {
          return user.FindFrame(pid, frame) && frame.x == 61 && frame.y == 47 &&
                 frame.width == 1100 && frame.height == 620;
        },
        std::chrono::seconds(10)))
        << frame.x << "," << frame.y << " " << frame.width << "x" << frame.height;
  });
  // What is stored are the four edges and not a size: the window at 61, 47 with a size of 1100 by
  // 620 has its bottom edge at 47 + 620 = 667. The settings are read after the program has ended,
  // when it has written them.
  EXPECT_EQ(TMRVP::ReadSetting(kKey, "left").value_or(""), "61");
  EXPECT_EQ(TMRVP::ReadSetting(kKey, "bottom").value_or(""), "667");
  // Nothing moves the window in this run; the place, size and caption found here can come only
  // from what the run before stored.
  run([&](pid_t pid) {
    EXPECT_TRUE(WaitFor(
        [&] {
          return user.FindFrame(pid, frame) && frame.x == 61 && frame.y == 47 &&
                 frame.width == 1100 && frame.height == 620;
        },
        std::chrono::seconds(10)))
        << frame.x << "," << frame.y << " " << frame.width << "x" << frame.height;
    EXPECT_EQ(frame.title, "The Caption Kept");
  });

  // Kept on a larger screen, partly left of it: the work area's size, at its edges.
  for (auto [name, value] :
       {std::pair{"left", "-300"}, {"top", "-20"}, {"right", "1700"}, {"bottom", "1480"}})
    TMRVP::WriteSetting(kKey, name, value);
  // The edges just written describe a window of 2000 by 1500 that starts at -300, -20. That
  // exceeds the 1280 by 800 of this screen both ways, so the size is cut down to the screen and
  // the window pushed back to its corner at 0, 0.
  run([&](pid_t pid) {
    EXPECT_TRUE(WaitFor(
        [&] {
          return user.FindFrame(pid, frame) && frame.x == 0 && frame.y == 0 &&
                 frame.width == 1280 && frame.height == 800;
        },
        std::chrono::seconds(10)))
        << frame.x << "," << frame.y << " " << frame.width << "x" << frame.height;
  });
  for (const char* name : {"left", "top", "right", "bottom", "show", "captionText"})
    TMRVP::WriteSetting(kKey, name, "");
}

}  // namespace

// GTK's clipboard brings D-Bus and GLib allocations that live as long as the process.
extern "C" const char* __lsan_default_suppressions() {
  // LeakSanitizer looks this function up by its plain C name, so it needs C linkage and can't
  // stand in the unnamed namespace; that is why the namespace is closed before it and opened again
  // after. Each line of the text names one pattern, and leaks whose stack passes through a
  // matching library are not reported.
  return "leak:libdbus-1.so\nleak:libglib-2.0.so\n";
}

namespace {

// The native About box runs in the UI process: its "Copy log info to clipboard" puts the core's
// client log, which the web process writes, on the clipboard.
TEST_F(WindowTest, TheAboutBoxCopiesTheClientLogToTheClipboard) {
  size_t early = EarlyLog().size();
  pid_t pid = Start({});
  Reaper reaper{pid};
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitFor(
      [&] { return After(EarlyLog(), early).find("Web view: trusted page") != std::string::npos; },
      std::chrono::seconds(30)))
      << After(EarlyLog(), early);
  lumo::test::UserInput user(getenv("DISPLAY"));
  lumo::test::UserInput::Frame frame;
  // The frame's position is read once here and used for the click, so the window must not move in
  // between. Without a window manager its coordinates are those of the screen.
  ASSERT_TRUE(user.ok() && user.FindFrame(pid, frame));
  // The window's menu (a right click on the page), its last entry About; the start page shows
  // no About of its own, so the native box opens with its first button focused.
  int before = user.PopupCount();
  // Half way across and 40 pixels above the lower edge: well inside the page, and below the
  // content of the start page. For a window at 0, 0 of 1280 by 800 that is the point 640, 760.
  user.RightClick(frame.x + frame.width / 2, frame.y + frame.height - 40);
  ASSERT_TRUE(WaitFor([&] { return user.PopupCount() > before; }, std::chrono::seconds(10)))
      << "no menu opened";
  user.PressKeys({"Up", "Return"});
  ASSERT_TRUE(WaitFor(
      [&] { return After(EarlyLog(), early).find("showing the About box") != std::string::npos; },
      std::chrono::seconds(10)))
      << After(EarlyLog(), early);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the box takes the focus
  // Return presses the focused button, the one that copies the log. If the keys arrived before the
  // box had the focus they would go to the page instead, which the pause above is there to
  // prevent.
  user.PressKeys({"Return"});
  // The clipboard calls below need GTK initialised in the test process too; the other tests manage
  // with GDK alone.
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  std::string text;
  EXPECT_TRUE(WaitFor(
      [&] {
        // Waits in a main loop of its own for the answer and gives null when the clipboard holds
        // no text, which becomes an empty string here. In X the clipboard's owner supplies the
        // text on request, so the program must still be running: the close comes after this and
        // not before.
        gchar* got = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
        text = got ? got : "";
        g_free(got);
        return text.find("ClientAPI is being initialized") != std::string::npos;
      },
      std::chrono::seconds(10)))
      << text.substr(0, 2000);
  ASSERT_EQ(TMRVP::SendChannelClose(TMRVP::kDefaultMainWindowName, 5000),
            TMRVP::ChannelSendResult::kDelivered);
  int status = -1;
  EXPECT_TRUE(WaitFor([&] { return Exited(pid, &status); }, std::chrono::seconds(30)))
      << After(EarlyLog(), early);
}

// The indexer runs beside the program with its own early log, where a crash leaves its record.
TEST_F(WindowTest, ACrashedIndexerLeavesItsRecord) {
  std::string path = home_->path() + "run/NonClientApiLog-Indexer.txt";
  std::string indexer = ProgramFolder() + "TmIndexerApp";
  // Kept outside the loop because the record is read after it: the value left over belongs to the
  // last attempt, the one that was killed.
  size_t before = 0;
  int status = 0;
  // An indexer an earlier test's program started may still be ending: a new one then hands its
  // command line to it and ends at once, so it is started again until one stays to be killed.
  for (int attempt = 0; attempt < 20; ++attempt) {
    before = Read(path).size();
    // Its parent is this test: it runs until it is told to end or the test ends.
    pid_t pid = lumo::port::SpawnProgram(indexer, {indexer, std::to_string(getpid())});
    Reaper reaper{pid};
    ASSERT_GT(pid, 0);
    // The handler must be in place before the signal is sent; an abort before that would end the
    // process without a record.
    ASSERT_TRUE(WaitFor(
        [&] {
          return After(Read(path), before).find("TmUnhandledExceptionFilter installed (001)") !=
                 std::string::npos;
        },
        std::chrono::seconds(20)))
        << After(Read(path), before);
    kill(pid, SIGABRT);
    // Blocks until the indexer is gone, either from the signal or because it had already finished
    // on its own; the status tells which. The pid is cleared afterwards since the child has been
    // collected.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    reaper.pid = -1;
    // Ended by a signal means that this indexer stayed and was killed, so its record is there to
    // check. A normal exit means it had handed its work over, and after half a second the next
    // attempt follows; twenty of them allow about ten seconds of pauses.
    if (WIFSIGNALED(status)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;
  std::string record = After(Read(path), before);
  EXPECT_NE(
      record.find(
          "Caught structured exception (Unknown SE type (0x00000006)):\r\nStack trace:\r\n\t\t0x"),
      std::string::npos)
      << record;
  // Left for the main program's next start to report.
  EXPECT_NE(
      Read(home_->path() + "run/TmCrashReports.txt").find("001\tUnknown SE type\tTmIndexerApp\n"),
      std::string::npos);
}

// A side-loaded book in the program's own library database, as an import leaves it (with its
// title and author when given).
std::string AddBookToLibrary(const std::string& path, const std::string& title = {},
                             const std::string& author = {}) {
  // Works in the test process on the database that the program will open later, so it has to be
  // called before the program is started. Returns the number under which the book was stored, or
  // an empty string if the library could not be opened or the book not added; the callers assert
  // on that.
  std::string database = TMRVU_GetAppDataFolder() + "Cirrolink.db";
  {
    // The lock covers the opening of the database and ends with this block, before the book is
    // added below.
    TMInternal::LibrarianLock lock(TMInternal::LibrarianLock::Mode::Locked);
    if (!lock->init(database).IsCode(kReturnCode_OK)) return {};
  }
  std::string ean;
  ReturnCode rc = TMRVCL_AddSideLoadedContent(path, 0, ean);
  // Title and author are written only for a book that went in and for which a title was given; an
  // author without a title is ignored.
  if (rc.IsCode(kReturnCode_OK) && !title.empty()) {
    TMClient::Product product(ean);
    product.SetTitles({title});
    TMClient::UniqueObject writer = TMClient::ContributorV1Ref();
    writer.GetField("lastName").setString(author);
    writer.GetField("role").setString("Author");
    product.SetContributors({writer});
  }
  // Closes this process's library whether or not the book went in, so that it isn't held open
  // while the program under test uses the same file.
  TMInternal::Librarian::deleteInstance();
  return rc.IsCode(kReturnCode_OK) ? ean : std::string();
}

// The first numbers after a word of a log line.
std::vector<int> NumbersAfter(const std::string& line, const std::string& word, size_t count) {
  // Reads up to count whole numbers from just behind the first occurrence of word and stops at the
  // first thing that isn't one. With "BOOK host 10 20 600 700 tag", "host " and 4 it gives 10, 20,
  // 600, 700. Fewer numbers, or none when the word is missing, come back as a shorter list, so
  // callers check the size first.
  std::vector<int> out;
  size_t at = line.find(word);
  if (at == std::string::npos) return out;
  std::istringstream in(line.substr(at + word.size()));
  int n = 0;
  while (out.size() < count && in >> n) out.push_back(n);
  return out;
}

// The start page embeds a reader element for a book of the library and highlights a word of
// its first page: the screen shows the rendered page, and the highlight's tint lies on the
// word's box and nowhere else.
TEST_F(WindowTest, AReaderElementShowsTheBookPageWithItsHighlight) {
  lumo::test::TempDir books;
  lumo::test::PdfSpec spec;
  lumo::test::PdfPage page;
  page.lines = {"The quokka sleeps under the tree", "while the reader watches it"};
  // The same text on both pages; the test looks at the first and needs no difference between them.
  spec.pages = {page, page};
  spec.title = "Window Book";
  std::string book = books.Write("window.pdf", lumo::test::MakePdf(spec));
  std::string ean = AddBookToLibrary(book);
  ASSERT_FALSE(ean.empty());

  int status = 0;
  pid_t pid = -1;
  const bool ran = RunSelfTest(pid, status);
  Reaper reaper{pid};
  ASSERT_TRUE(ran) << EarlyLog();
  std::string page_url =
      "file://" + ProgramFolder() + "HTML/testing/bookwindow.htm?ean=" + ean + "&word=quokka";
  // The self-test instance is already running, so this start passes the address on and ends. The
  // book and the word to highlight travel in the address, and the page answers through the same
  // self-test log.
  pid_t probe = Start({"probe:" + page_url});
  ASSERT_GT(probe, 0);
  ASSERT_TRUE(WaitFor([&] { return Exited(probe, &status); }, std::chrono::seconds(20)));
  std::string line;
  ASSERT_TRUE(WaitFor(
      [&] {
        // The line has four numbers each for the element and the word's box. The text up to the
        // line's end is kept, so the numbers are read from this line and not from later ones.
        std::string log = Read(UnitTestLogPath());
        size_t at = log.find("BOOK host ");
        if (at == std::string::npos) return false;
        line = log.substr(at, log.find('\n', at) - at);
        return true;
      },
      std::chrono::seconds(30)))
      << Read(UnitTestLogPath()) << "\n--- core ---\n"
      << CoreLog();
  EXPECT_NE(line.find("tag DIV canvas true"), std::string::npos) << line;
  std::vector<int> host = NumbersAfter(line, "host ", 4), box = NumbersAfter(line, "box ", 4);
  ASSERT_EQ(host.size(), 4u) << line;
  ASSERT_EQ(box.size(), 4u) << line;
  // The size the element is expected to have, 600 by 700. The sums further down start from it.
  EXPECT_EQ(host[2], 600);
  EXPECT_EQ(host[3], 700);

  GdkDisplay* display = gdk_display_open(getenv("DISPLAY"));
  ASSERT_NE(display, nullptr);
  GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(display));
  GdkPixbuf* shot = nullptr;
  int left = 0, top = 0, right = -1, bottom = -1, tinted = 0;
  // Accepts the highlight as it looks over white paper: full red, with green and blue within 4 of
  // 145. White paper fails on green and blue, dark letters fail on red, so neither counts as tint.
  auto tint = [](const guchar* p) {
    return p[0] > 250 && std::abs(p[1] - 145) <= 4 && std::abs(p[2] - 145) <= 4;
  };
  // The page shows once the worker's render has reached the canvas.
  bool shown = WaitFor(
      [&] {
        if (shot) g_object_unref(shot);
        shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                          gdk_window_get_height(root));
        if (!shot) return false;
        int channels = gdk_pixbuf_get_n_channels(shot), stride = gdk_pixbuf_get_rowstride(shot);
        const guchar* px = gdk_pixbuf_get_pixels(shot);
        // The bounds and the count are set back for each screenshot. Left over from the try
        // before, they could describe a page that was still being laid out.
        left = gdk_pixbuf_get_width(shot), top = gdk_pixbuf_get_height(shot), right = bottom = -1;
        tinted = 0;
        for (int y = 0; y < gdk_pixbuf_get_height(shot); ++y)
          for (int x = 0; x < gdk_pixbuf_get_width(shot); ++x)
            if (tint(px + y * stride + x * channels)) {
              ++tinted;
              left = std::min(left, x), right = std::max(right, x);
              top = std::min(top, y), bottom = std::max(bottom, y);
            }
        // A quarter of the box is enough to say that the highlight has been painted; the letters
        // on it take up part of the rest. For a box of 60 by 16 that means more than 240 tinted
        // pixels.
        return tinted > box[2] * box[3] / 4;
      },
      std::chrono::seconds(20));
  ASSERT_NE(shot, nullptr);
  // Saved before the check below, so a failed run leaves the picture that was judged.
  EXPECT_TRUE(gdk_pixbuf_save(shot, (ProgramFolder() + "screenshot-book.png").c_str(), "png",
                              nullptr, nullptr));
  ASSERT_TRUE(shown) << "no highlight on the screen (" << tinted << " tinted pixels)\n" << line;
  // The tint covers the word's box: its bounds are the box's size.
  EXPECT_NEAR(right - left + 1, box[2], 3) << line;
  EXPECT_NEAR(bottom - top + 1, box[3], 3) << line;
  // The box lies where the page put it; from it, the element's place on the screen.
  int originX = left - box[0], originY = top - box[1];
  // The box is relative to the element, the bounds to the screen, so their difference is the
  // element's corner: a tint that starts at 130 with a box at 30 puts the element at 100. No
  // knowledge of the window's frame or of the page's layout is needed.
  int channels = gdk_pixbuf_get_n_channels(shot), stride = gdk_pixbuf_get_rowstride(shot);
  const guchar* px = gdk_pixbuf_get_pixels(shot);
  int white = 0, dark = 0, inWord = 0;
  // The loops are cut to the screen, since an element 700 pixels high may reach past its lower
  // edge; reading there would leave the pixel buffer.
  for (int y = std::max(0, originY); y < std::min(gdk_pixbuf_get_height(shot), originY + host[3]);
       ++y)
    for (int x = std::max(0, originX); x < std::min(gdk_pixbuf_get_width(shot), originX + host[2]);
         ++x) {
      const guchar* p = px + y * stride + x * channels;
      if (p[0] > 240 && p[1] > 240 && p[2] > 240) ++white;
      if (p[0] < 100 && p[1] < 100 && p[2] < 100) {
        ++dark;
        // Counts the dark pixels within the tint, which shows that the highlight lies over the
        // word without hiding its letters.
        if (x >= left && x <= right && y >= top && y <= bottom) ++inWord;
      }
    }
  // White paper with dark letters, some of them the highlighted word's, still dark.
  EXPECT_GT(white, host[2] * host[3] / 2);
  EXPECT_GT(dark, 200);
  EXPECT_GT(inWord, 10);
  g_object_unref(shot);
  gdk_display_close(display);

  ASSERT_EQ(TMRVP::SendChannelClose(TMRVP::kDefaultMainWindowName, 5000),
            TMRVP::ChannelSendResult::kDelivered);
  EXPECT_TRUE(WaitFor([&] { return Exited(pid, &status); }, std::chrono::seconds(20)))
      << EarlyLog();
}

// A PNG of the given size whose pixels do not compress away.
std::string MakePng(int width, int height) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  int stride = gdk_pixbuf_get_rowstride(pixbuf);
  // A fixed seed gives the same picture on each run, so a failure can be repeated. The two
  // pictures made in the test below differ in size.
  unsigned seed = 12345;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width * 3; ++x) {
      // Unsigned arithmetic wraps around by definition, which this generator counts on. The byte
      // is taken from bit 16 upwards because the lowest bits of such a generator repeat after a
      // few steps and would compress well.
      seed = seed * 1103515245u + 12345u;
      pixels[y * stride + x] = static_cast<guchar>(seed >> 16);
    }
  gchar* buffer = nullptr;
  gsize size = 0;
  std::string out;
  // If the encoding fails, out stays empty and there is no buffer to free; the callers see an
  // empty picture.
  if (gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr)) {
    out.assign(buffer, size);
    g_free(buffer);
  }
  g_object_unref(pixbuf);
  return out;
}

// A local page's picture from a content host is kept in "CachedImages" and still shows when
// the host has gone; a "thumb://" source shows the reader's thumbnail file.
TEST_F(WindowTest, PicturesOfContentHostsAreKeptAndThumbnailsShow) {
  const char* key = "Software/Tallmark/Pictures";
  // The picture's host has to be on this list to be treated as a content host, and the test's
  // server runs on this machine. The entry is taken off again at the end.
  ASSERT_TRUE(TMRVP::AddToSettingListFile(key, "ContentHost", "127.0.0.1"));
  std::string picture = MakePng(37, 21);
  ASSERT_GT(picture.size(), 128u);
  lumo::cloudsim::LoopbackHttpServer server([&](const lumo::cloudsim::HttpRequest&) {
    lumo::cloudsim::HttpResponse reply =
        lumo::cloudsim::HttpResponse::Text(200, picture, "image/png");
    // Forbids the web view to keep the picture in a cache of its own. When the picture shows again
    // after the server has stopped, it must then have come from the program's folder.
    reply.headers.push_back({"Cache-Control", "no-store"});
    return reply;
  });
  const std::string ean = "9781234567897";
  std::string thumbnail = TMRVU_GetThumbnailImagePath(2, ean);
  ASSERT_FALSE(thumbnail.empty());
  std::filesystem::create_directories(std::filesystem::path(thumbnail).parent_path());
  {
    std::ofstream out(thumbnail, std::ios::binary);
    out << MakePng(23, 17);
  }
  std::string cacheFolder = TMRVU_GetCachedImagesFolder();
  std::error_code ec;
  // An earlier copy of the picture would let the search below succeed without anything having been
  // stored. The error code form keeps a missing folder from throwing.
  std::filesystem::remove_all(cacheFolder, ec);

  int status = 0;
  pid_t pid = -1;
  const bool ran = RunSelfTest(pid, status);
  Reaper reaper{pid};
  ASSERT_TRUE(ran) << EarlyLog();
  std::string pictureUrl = server.Url("/covers/pic.png");
  // Shows the page once and returns the whole self-test log. The run number goes into the address
  // and comes back in the page's log lines, so the second showing can't be satisfied by the lines
  // of the first. It waits for both lines, since the two pictures load independently.
  auto show = [&](const std::string& run) {
    std::string page = "file://" + ProgramFolder() + "HTML/testing/pictures.htm?run=" + run +
                       "&src=" + pictureUrl + "&thumb=thumb://" + ean + "/2";
    pid_t probe = Start({"probe:" + page});
    int probeStatus = 0;
    EXPECT_TRUE(WaitFor([&] { return Exited(probe, &probeStatus); }, std::chrono::seconds(20)));
    std::string src = "PICTURE " + run + " src ", thumb = "PICTURE " + run + " thumb ";
    EXPECT_TRUE(WaitFor(
        [&] {
          std::string log = Read(UnitTestLogPath());
          return log.find(src) != std::string::npos && log.find(thumb) != std::string::npos;
        },
        std::chrono::seconds(30)))
        << Read(UnitTestLogPath()) << "\n--- core ---\n"
        << CoreLog();
    return Read(UnitTestLogPath());
  };
  std::string log = show("1");
  // The first number logged is the picture's own width: 37 for the one from the server and 23 for
  // the thumbnail. A picture that failed to load could not give these numbers, and as they differ
  // the two can't be mixed up.
  EXPECT_EQ(NumbersAfter(log, "PICTURE 1 src ", 1), std::vector<int>{37}) << log;
  EXPECT_EQ(NumbersAfter(log, "PICTURE 1 thumb ", 1), std::vector<int>{23}) << log;
  EXPECT_GE(server.RequestCount(), 1u);
  // The copy is written once the UI has handed the loaded bytes over.
  std::string copy;
  EXPECT_TRUE(WaitFor(
      [&] {
        // Looks for the copy by content and not by name, so the test does not depend on how the
        // files are named. With the error code the loop simply has nothing to visit while the
        // folder does not exist yet.
        for (const auto& entry : std::filesystem::directory_iterator(cacheFolder, ec)) {
          if (Read(entry.path().string()) == picture) {
            copy = entry.path().string();
            return true;
          }
        }
        return false;
      },
      std::chrono::seconds(30)))
      << CoreLog();
  EXPECT_EQ(std::filesystem::path(copy).extension().string(), ".png") << copy;

  // From here on the host is gone. Waiting for the stored copy before this point matters: stopping
  // the server earlier could cut off the very load that fills the folder.
  server.Stop();
  log = show("2");
  EXPECT_EQ(NumbersAfter(log, "PICTURE 2 src ", 1), std::vector<int>{37}) << log;
  EXPECT_EQ(NumbersAfter(log, "PICTURE 2 thumb ", 1), std::vector<int>{23}) << log;

  // The list is part of the suite's shared settings; left there, the entry would make the servers
  // of later tests content hosts too.
  TMRVP::RemoveFromSettingListFile(key, "ContentHost", "127.0.0.1");
  ASSERT_EQ(TMRVP::SendChannelClose(TMRVP::kDefaultMainWindowName, 5000),
            TMRVP::ChannelSendResult::kDelivered);
  EXPECT_TRUE(WaitFor([&] { return Exited(pid, &status); }, std::chrono::seconds(20)))
      << EarlyLog();
}

// The shipped configuration names the program: the window's title.
TEST(ShippedConfiguration, TitlesTheWindowLumoStudy) {
  // Runs in the test process and starts no program, hence a plain TEST without the display and
  // home of the suite. The folder has to be set before the configuration is parsed, as that is
  // where it is read from.
  TMRVU_SetConfigHtmlFolder(ProgramFolder() + "HTML/");
  ASSERT_TRUE(TMRVU_ParseConfig());
  EXPECT_EQ(TMRVU_Config().appTitle, "LumoStudy");
}

// The page's Ui object reaches the web view's own settings and the main window, and says so.
TEST_F(WindowTest, TheUiObjectSetsTheViewAndTheWindowItAnswersFor) {
  lumo::test::TempDir folder;
  // The script notes what each call on the Ui object gives back. Setting tabToLinks to true, 0 and
  // 'yes' reads back as true, false and true, so any value is turned into a yes or no. The title
  // and the colours each answer true. Joined with commas this makes "true,false,true,true,true",
  // the text looked for in the result.
  const std::string scenario = folder.Write("ui.js", R"JS(
await waitFor(() => document.body.getAttribute('data-ready') === 'true', 30000, 'the page');
const ui = Lumo.scaffold.ui;
const seen = [];
ui.tabToLinks = true;
seen.push(ui.tabToLinks);
ui.tabToLinks = 0;
seen.push(ui.tabToLinks);
ui.tabToLinks = 'yes';
seen.push(ui.tabToLinks);
seen.push(ui.setFrameTitle('A title of the page'));
seen.push(ui.setFrameColors({CaptionTextColor: 'ff'}, {}));
ui.onEditFocus(10, 20, 110, 40);
ui.onEditBlur(10, 20, 110, 40);
return seen.join(',');
)JS");
  // Started this way the program runs the script in its page, logs one result line and ends by
  // itself; the test sends no close.
  pid_t pid = Start({"/scenario", scenario});
  ASSERT_GT(pid, 0);
  Reaper reaper{pid};
  int status = 0;
  ASSERT_TRUE(WaitFor([&] { return Exited(pid, &status); }, std::chrono::seconds(90)))
      << EarlyLog();
  const std::string log = EarlyLog();
  // Searched from the end, because the log also holds the result lines of earlier scenario runs;
  // the last one is this run's.
  const size_t at = log.rfind("SCENARIO ");
  ASSERT_NE(at, std::string::npos) << log;
  const std::string result = log.substr(at, log.find('\n', at) - at);
  // rfind with position 0 can match only at the very start, so this tests for a prefix without
  // searching the rest of the line.
  EXPECT_EQ(result.rfind("SCENARIO PASS ", 0), 0u) << result;
  EXPECT_NE(result.find("\"result\":\"true,false,true,true,true\""), std::string::npos) << result;
  // The page's title is the caption the window keeps at close.
  EXPECT_EQ(TMRVP::ReadSetting("Software/Tallmark/Shell", "captionText").value_or(""),
            "A title of the page");
  // The stored caption would otherwise become the title of the windows in later tests.
  TMRVP::WriteSetting("Software/Tallmark/Shell", "captionText", "");
  // Without a touch screen an edit field's focus asks nothing of the input method.
  EXPECT_EQ(log.find("Edit caret"), std::string::npos);
}

// What the shipped start page does, driven through its own controls by a scenario.
constexpr const char kReadingScenario[] = R"JS(
const expect = (ok, what) => { if (!ok) throw new Error(what + '; status: ' + text('#status')); };
const pageIndex = () => +$('#page-state').getAttribute('data-page-index');
const opened = (ean) => waitFor(() => $('#reading-view').getAttribute('data-ean') === ean &&
                                      $('#book-area').hasAttribute('data-open'), 30000, 'book ' + ean);
const turned = (to, how) => waitFor(() => pageIndex() === to, 5000, how + ' to show page ' + to);
await waitFor(() => document.body.getAttribute('data-ready') === 'true', 30000, 'the page');
expect(document.title === 'LumoStudy', 'the title is ' + document.title);
// The link the program started with names a book the library does not hold: it says so.
await waitFor(() => !$('#book-message').hidden, 30000, 'the start link\'s book');
expect(/not in the library/.test(text('#book-message')), 'why: ' + text('#book-message'));
click('#back-to-library');
// Other tests of this suite leave their books in the same home.
expect($('#library li[data-ean="@PDF@"]') && $('#library li[data-ean="@EPUB@"]'),
       'both books listed: ' + text('#library'));
expect(/Window Book/.test(text('#library')) && /Live Systems Manual/.test(text('#library')),
       'both titles: ' + text('#library'));
expect(/Quill/.test(text('#library li[data-ean="@PDF@"] .authors')), 'the author is shown');
expect(/Imported/.test(text('#library li[data-ean="@PDF@"] .state')), 'the state is shown');

click('#library li[data-ean="@PDF@"] button[data-action="open"]');
await opened('@PDF@');
expect(pageIndex() === 0, 'a new book starts on its first page');
key('ArrowRight');
await turned(1, 'the right arrow');
// A page taller than the area scrolls to its foot before Page Down turns it.
for (let i = 0; i < 20 && pageIndex() === 1; ++i) key('PageDown');
await turned(2, 'Page Down');
click('#page-back');
await turned(1, 'the back button');
key('PageUp');
await turned(0, 'Page Up');
$('#book-host canvas').focus();
key(' ');
await turned(1, 'space');
click('#page-forward');
await turned(2, 'the forward button');
type('#goto-page', '1');
$('#goto-form').requestSubmit();
await turned(0, 'go to page 1');

// Ctrl+F takes the reader to the find box.
$('#book-host canvas').focus();
key('f', {ctrlKey: true});
expect(document.activeElement === $('#find-text'), 'Ctrl+F: the focus is on ' + document.activeElement.id);
type('#find-text', 'quokka');
$('#find-form').requestSubmit();
const hit = await waitFor(() => $('#find-results li'), 10000, 'a find hit');
expect($('#find-results').children.length === 2, 'two hits: ' + text('#find-results'));
// Each hit is shown among the words around it, the match marked.
expect(text('#find-results li') === 'Page 3: \u2026of the window book The quokka sleeps under the tree and\u2026',
       'the hit says what it found where: ' + text('#find-results li'));
expect(text('#find-results li mark') === 'quokka', 'the match is marked: ' + $('#find-results li').innerHTML);
expect(/^Page 3: \u2026under the tree and the quokka wakes$/.test(text('#find-results li:nth-child(2)')),
       'the second hit, at the page\'s end: ' + text('#find-results li:nth-child(2)'));
expect(hit.getAttribute('data-page-index') === '2', 'the first hit is on page 3');
await turned(2, 'the first hit');
// The hit on show is the selection the tools take.
click('#copy-citation');
await waitFor(() => /Copied with its citation/.test(text('#status')), 5000, 'the copy');
click('#define');
await waitFor(() => /quokka/.test(text('#dictionary')), 5000, 'the look-up');
type('#print-pages', '3');
$('#printer').value = 'PDF file';
click('#print');
await waitFor(() => /Printed 1 page\(s\) on 1 sheet\(s\) to the PDF file \/.*\/Window Book\.pdf/.test(text('#status')), 60000, 'the print');
click('#highlight');
await waitFor(() => $('#annotations').children.length === 1, 5000, 'the highlight');
click($('#find-results li:nth-child(2) button'));
type('#note-text', 'A marsupial');
click('#add-note');
await waitFor(() => $('#annotations').children.length === 2, 5000, 'the note');
click('#add-bookmark');
await waitFor(() => $('#bookmarks').children.length === 1, 5000, 'the bookmark');

// The library search finds the word once the indexer has been through the book; its hit opens
// the book at its page, and what was stored there comes back.
click('#back-to-library');
await waitFor(() => !$('#library-view').hidden, 5000, 'the library');
await waitFor(() => /searchable/.test(text('#library li[data-ean="@PDF@"] .state')), 120000,
              'the indexer to index the PDF');
type('#search-terms', 'quokka');
$('#search-form').requestSubmit();
const found = await waitFor(() => $('#search-results li[data-ean="@PDF@"]'), 30000, 'a library hit');
expect(found.getAttribute('data-page-index') === '2', 'the hit is on page 3: ' + text('#search-results'));
expect(/quokka/.test(found.querySelector('.excerpt').textContent), 'the excerpt: ' + text('#search-results'));
click(found.querySelector('button'));
await opened('@PDF@');
await turned(2, 'the library hit');
expect($('#annotations').children.length === 2, 'notes again: ' + text('#annotations'));
expect(/A marsupial/.test(text('#annotations')), 'the note text: ' + text('#annotations'));
expect($('#bookmarks').children.length === 1, 'the bookmark again');
log('reopened on page ' + pageIndex());
// The test looks at the screen there before it sends the next link.
const area = $('#book-area').getBoundingClientRect();
Lumo.log('scenario: book area ' + [area.left, area.top, area.width, area.height].map(Math.round).join(' '));

// A link that arrives while the program runs opens the book it names.
await opened('@EPUB@');
expect($('#find-text').value === '' && $('#goto-page').value === '',
       'the other book\'s word and page are not offered: ' + $('#find-text').value + ' ' + $('#goto-page').value);
const position = () => $('#page-state').getAttribute('data-location');
const seen = [position()];
for (let i = 0; i < 3; ++i) {
  key(i === 1 ? 'PageDown' : 'ArrowRight');
  await waitFor(() => seen.indexOf(position()) < 0, 5000, 'the next EPUB screen after ' + seen);
  seen.push(position());
}
key('ArrowLeft');
await waitFor(() => position() === seen[2], 5000, 'the screen before, ' + seen[2]);
key('ArrowRight');
await waitFor(() => position() === seen[3], 5000, 'the screen again, ' + seen[3]);
// A larger font keeps the place: the screen still starts where it did.
const size = text('#font-size');
key('+', {ctrlKey: true});
await waitFor(() => text('#font-size') !== size, 5000, 'a larger font');
expect(position() === seen[3], 'the place after the font change: ' + position() + ', was ' + seen[3]);
log('font ' + size + ' -> ' + text('#font-size') + ' at ' + position());
// After a jump into the book the first line on screen stays on screen through size after size.
const place = (name) => { const m = /C(\d+):(\d+)/.exec($('#page-state').getAttribute('data-screen-' + name) || '');
                          return m ? +m[1] * 1e9 + +m[2] : NaN; };
type('#goto-page', '50');
$('#goto-form').requestSubmit();
await turned(49, 'go to page 50');
// The counter names the pages of the book's page map that the screen shows, the one typed among them.
const pages = /^Pages? (\d+)(?:\u2013(\d+))? of (\d+)$/.exec(text('#page-state'));
expect(pages && +pages[1] <= 50 && 50 <= +(pages[2] || pages[1]), 'the counter after Go 50: ' + text('#page-state'));
const firstLine = place('start');
for (const step of ['+', '+', '+', '-', '-', '-', '-', '-']) {
  const was = text('#font-size');
  click(step === '+' ? '#font-larger' : '#font-smaller');
  await waitFor(() => text('#font-size') !== was, 5000, 'the size after ' + was);
  expect(place('start') <= firstLine && firstLine < place('end'),
         'at ' + text('#font-size') + ' the screen ' + place('start') + '..' + place('end') + ' lost its first line ' + firstLine);
}
// Go N shows the screen page N begins on and the counter starts at N, for every page of the
// book; a page of the page map without text of its own (a spine item read with an earlier file)
// says so and shows the page where the text goes on. A counter's last page is on its screen:
// going there shows the same screen.
const count = +/ of (\d+)$/.exec(text('#page-state'))[1];
const went = [null];
for (let n = 1; n <= count; ++n) {
  type('#goto-page', String(n));
  $('#goto-form').requestSubmit();
  const m = /^Pages? (\d+)(?:\u2013(\d+))? of \d+$/.exec(text('#page-state'));
  expect(m, 'the counter after Go ' + n + ': ' + text('#page-state'));
  went.push({from: +m[1], to: +(m[2] || m[1]), screen: $('#page-state').getAttribute('data-screen-start'),
             none: /^Page \d+ holds nothing to show/.test(text('#status'))});
}
const next = (n) => { while (n <= count && went[n].none) ++n; return n; };
let empty = 0;
for (let n = 1; n <= count; ++n) {
  const w = went[n];
  empty += w.none;
  expect(w.from === (w.none ? next(n) : n), 'Go ' + n + ' shows ' + w.from + '\u2013' + w.to + (w.none ? ' (no text)' : ''));
  for (let k = w.from + 1; k <= w.to; ++k)
    expect(went[k].none || went[k].screen === w.screen,
           'page ' + k + ' is counted on the screen of Go ' + n + ' but shows on another');
}
expect(empty > 0 && empty < count / 2 + 20, empty + ' pages without text of ' + count);
log('went to each of ' + count + ' pages, ' + empty + ' without text');
// Find in the real book: every hit among its words, the match marked.
const asked = Date.now();
type('#find-text', 'persistence');
$('#find-form').requestSubmit();
await waitFor(() => $('#find-results li mark'), 20000, 'hits of persistence');
const hits = Array.from($('#find-results').children);
log(hits.length + ' hits with their words in ' + (Date.now() - asked) + ' ms; the first: ' + text('#find-results li'));
expect(hits.length > 10, 'hits: ' + hits.length);
for (const li of hits) {
  const label = li.textContent, mark = li.querySelector('mark');
  expect(mark && mark.textContent.toLowerCase() === 'persistence', 'the match of ' + label);
  // A hit at a screen's edge takes its words from the screen next to it.
  const before = mark && mark.previousSibling ? mark.previousSibling.textContent.replace(/^Page \d+: /, '') : '';
  const after = mark && mark.nextSibling ? mark.nextSibling.textContent : '';
  expect(/^Page \d+: /.test(label) && /\w/.test(before) && /\w/.test(after), 'words around the hit: ' + label);
}
// Closed and opened again, the book is where the reader left it.
const left = position();
click('#back-to-library');
await waitFor(() => !$('#library-view').hidden, 5000, 'the library');
click('#library li[data-ean="@EPUB@"] button[data-action="open"]');
await opened('@EPUB@');
expect(position() === left, 'the place after reopening: ' + position() + ', was ' + left);
click('#back-to-library');

// A sign-in the service cannot answer says why in words.
type('#email', 'reader@example.org');
type('#password', 'secret');
$('#sign-in').requestSubmit();
await waitFor(() => /^Signing in: /.test(text('#status')), 60000, 'the sign-in answer');
log(text('#status'));
return 'read';
)JS";

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, so a replacement that contains the searched text
  // is not replaced again and the loop ends. Replacing "a" by "aa" in "aba" gives "aabaa". The
  // text searched for must not be empty, since an empty one is found at each position without end.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The scenario switch drives the start page itself: the library lists a generated PDF and a real
// EPUB, the reading view reads both, and the screen shows the book's text.
TEST_F(WindowTest, TheStartPageReadsBooksOfTheLibraryThroughItsOwnControls) {
  const std::string epubSource = "/usr/share/doc/live-manual/epub/live-manual.en.epub";
  // The EPUB comes from an installed package and not from the test's own data, so its absence
  // skips the test rather than failing it.
  if (access(epubSource.c_str(), R_OK) != 0) GTEST_SKIP() << "live-manual-epub is not installed";
  lumo::test::TempDir books;
  lumo::test::PdfSpec spec;
  spec.title = "Window Book";
  for (int i = 0; i < 5; ++i) {
    // The third page, index 2, is the one with the word, and it has it twice. The script counts on
    // that: two hits, both labelled "Page 3", the first with words on both sides and the second at
    // the page's end.
    lumo::test::PdfPage page;
    page.lines = {"Page " + std::to_string(i + 1) + " of the window book",
                  i == 2 ? "The quokka sleeps under the tree" : "The reader turns the page",
                  i == 2 ? "and the quokka wakes" : "and reads on"};
    spec.pages.push_back(page);
  }
  std::string pdfEan = AddBookToLibrary(books.Write("window.pdf", lumo::test::MakePdf(spec)),
                                        "Window Book", "Quill");
  // Title and author are set for both books because the script looks for them in the library list,
  // and the author also appears in the printed citation.
  std::string epubEan = AddBookToLibrary(books.Write("manual.epub", Read(epubSource)),
                                         "Live Systems Manual", "Debian");
  ASSERT_FALSE(pdfEan.empty());
  ASSERT_FALSE(epubEan.empty());
  // The service is nowhere: a sign-in must fail, and say so.
  for (const char* name : {"ProductionHost", "QualityHost", "DevelopmentHost"})
    TMRVP::WriteSetting("Software/Tallmark/Cloud", name, "unused.invalid");
  // "PDF file" prints where the save chooser suggests: the book's title in the documents folder.
  const std::string printed =
      (std::filesystem::path(TMRVP_GetDocumentsFolder()) / "Window Book.pdf").string();
  // A file left by an earlier run would otherwise be read at the end as if this run had printed
  // it.
  std::filesystem::remove(printed);

  std::string scenario = books.Write(
      "reading.js", Replace(Replace(kReadingScenario, "@PDF@", pdfEan), "@EPUB@", epubEan));
  // The link on the command line names a book that was never added. The script's first step is to
  // check that the page says so, after which it goes back to the library.
  pid_t pid = Start({"/scenario", scenario, "tmbook:open?ean=9780000000002"});
  ASSERT_GT(pid, 0);
  Reaper reaper{pid};
  int status = 0;
  std::vector<int> area;
  // The scenario's own waits are bounded and name what they waited for (the longest, for the
  // indexer, 120 s); this bound is for a program that stopped answering.
  ASSERT_TRUE(WaitFor(
      [&] {
        // The script logs this line with the area's left, top, width and height and then waits for
        // the next link. The wait here ends on all four numbers, or when the program exits, so a
        // script that fails early is reported at once; the size check below then tells the two
        // apart.
        area = NumbersAfter(CoreLog(), "scenario: book area ", 4);
        return area.size() == 4 || Exited(pid, &status);
      },
      std::chrono::seconds(180)))
      << EarlyLog() << "\n--- core ---\n"
      << CoreLog() << "\n--- indexer ---\n"
      << IndexerLog();
  ASSERT_EQ(area.size(), 4u) << EarlyLog();
  // The book's page in its area: mostly white paper with dark letters on it. The window sits at
  // the screen's origin (no window manager).
  GdkDisplay* display = gdk_display_open(getenv("DISPLAY"));
  ASSERT_NE(display, nullptr);
  GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(display));
  GdkPixbuf* shot = nullptr;
  int white = 0, dark = 0;
  bool shown = WaitFor(
      [&] {
        if (shot) g_object_unref(shot);
        shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                          gdk_window_get_height(root));
        if (!shot) return false;
        int channels = gdk_pixbuf_get_n_channels(shot), stride = gdk_pixbuf_get_rowstride(shot);
        const guchar* px = gdk_pixbuf_get_pixels(shot);
        white = dark = 0;
        // Two pixels are left off on each side so that the area's border does not count as paper
        // or ink. The rest is cut to the screen's size.
        for (int y = area[1] + 2; y < std::min(area[1] + area[3] - 2, gdk_pixbuf_get_height(shot));
             ++y)
          for (int x = area[0] + 2; x < std::min(area[0] + area[2] - 2, gdk_pixbuf_get_width(shot));
               ++x) {
            const guchar* p = px + y * stride + x * channels;
            if (p[0] > 240 && p[1] > 240 && p[2] > 240) ++white;
            if (p[0] < 100 && p[1] < 100 && p[2] < 100) ++dark;
          }
        // Over half of the area white and more than 1000 dark pixels: an empty area fails the
        // second part and a page not yet painted fails one or the other.
        return white > area[2] * area[3] / 2 && dark > 1000;
      },
      std::chrono::seconds(30));
  ASSERT_NE(shot, nullptr);
  EXPECT_TRUE(gdk_pixbuf_save(shot, (ProgramFolder() + "screenshot-reading.png").c_str(), "png",
                              nullptr, nullptr));
  g_object_unref(shot);
  gdk_display_close(display);
  EXPECT_TRUE(shown) << "the book area shows no page text (white " << white << ", dark " << dark
                     << ")";

  // Sends a link the way a second start of the program would, as a command line with a closing
  // zero byte, but without starting one.
  auto link = [](const std::string& text) {
    return TMRVP::SendChannelMessage(TMRVP::kDefaultMainWindowName, TMRVP::kCommandLineCode,
                                     text + '\0', nullptr, 5000);
  };
  // Releases the script, which has been waiting for this book to open. It waits 30 seconds from
  // its log line, so the look at the screen has to fit into that time.
  ASSERT_EQ(link("tmbook:open?ean=" + epubEan), TMRVP::ChannelSendResult::kDelivered);

  ASSERT_TRUE(WaitFor([&] { return Exited(pid, &status); }, std::chrono::seconds(120)))
      << EarlyLog() << "\n--- core ---\n"
      << CoreLog() << "\n--- indexer ---\n"
      << IndexerLog();
  std::string log = EarlyLog();
  size_t at = log.rfind("SCENARIO ");
  ASSERT_NE(at, std::string::npos) << log;
  std::string result = log.substr(at, log.find('\n', at) - at);
  // The indexer's log goes into the message because the script spends its longest wait on the book
  // becoming searchable.
  EXPECT_EQ(result.rfind("SCENARIO PASS ", 0), 0u) << result << "\n--- indexer ---\n"
                                                   << IndexerLog();
  EXPECT_NE(result.find("\"result\":\"read\""), std::string::npos) << result;
  // The failed sign-in names its cause and its code.
  EXPECT_NE(result.find("Signing in: "), std::string::npos) << result;
  EXPECT_NE(result.find("[CL"), std::string::npos) << result;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << result;
  // One printed page, the book's third: its picture, and the citation below it names it.
  std::string pdfText = lumo::shell::test::PdfText(printed);
  // The citation brings together the page typed into the print field with the title and author
  // given when the book was added. A single page in the file shows that the page range was kept
  // and the other four pages left out.
  EXPECT_NE(pdfText.find("Page(s): 3, Window Book by Quill"), std::string::npos) << pdfText;
  EXPECT_EQ(lumo::shell::test::CountPages(pdfText), 1) << pdfText;
}

// A highlight made on the reading page: the screen shows it tinted on its word as it is made,
// and again when the program starts anew and opens the book there. The scenario waits for the
// test's look at the screen until a link names a book the library does not hold.
constexpr const char kHighlightScenario[] = R"JS(
const expect = (ok, what) => { if (!ok) throw new Error(what + '; status: ' + text('#status')); };
const lookedAt = () => waitFor(() => /not in the library/.test(text('#book-message')), 60000, 'the test to look');
await waitFor(() => document.body.getAttribute('data-ready') === 'true', 30000, 'the page');
await waitFor(() => $('#reading-view').getAttribute('data-ean') === '@EAN@' &&
                    $('#book-area').hasAttribute('data-open'), 30000, 'the book');
await waitFor(() => +$('#page-state').getAttribute('data-page-index') === 1, 10000, 'the second page');
const element = $('#book-host .tm-reader').getBoundingClientRect();
if (@MAKE@) {
  type('#find-text', 'wombat');
  $('#find-form').requestSubmit();
  const hit = await waitFor(() => $('#find-results li'), 10000, 'the word');
  const box = hit.getAttribute('data-box').split(' ').map(Number);
  expect(box.length === 4 && box[2] > 0, 'the word\'s box: ' + hit.getAttribute('data-box'));
  click('#highlight');
  await waitFor(() => $('#annotations').children.length === 1, 5000, 'the highlight');
  Lumo.log('scenario: highlight at ' + [element.left + box[0], element.top + box[1], box[2], box[3]].map(Math.round).join(' '));
} else {
  expect($('#annotations').children.length === 1, 'the stored highlight is listed: ' + text('#annotations'));
  Lumo.log('scenario: reopened at ' + [element.left, element.top].map(Math.round).join(' '));
}
await lookedAt();
return 'shown';
)JS";

// Tinted pixels (the highlight colour over white paper, or over the letters' edges) inside and
// outside a box of the screen, within the rectangle `within`.
struct Tint {
  // Both stay 0 when there is no display or no screenshot, which a caller waiting for tint takes
  // as not shown yet.
  int inside = 0, outside = 0;
};
// Both rectangles are given as left, top, width and height in screen coordinates. Each call takes
// a new screenshot, so it can be repeated until the page has been painted.
Tint TintAround(const std::vector<int>& box, const std::vector<int>& within) {
  Tint tint;
  GdkDisplay* display = gdk_display_open(getenv("DISPLAY"));
  if (!display) return tint;
  GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(display));
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                               gdk_window_get_height(root));
  if (shot) {
    int channels = gdk_pixbuf_get_n_channels(shot), stride = gdk_pixbuf_get_rowstride(shot);
    const guchar* px = gdk_pixbuf_get_pixels(shot);
    // The rectangle may be larger than the screen; cutting it here keeps the reads inside the
    // pixel buffer and lets callers pass a generous one.
    for (int y = std::max(0, within[1]);
         y < std::min(within[1] + within[3], gdk_pixbuf_get_height(shot)); ++y)
      for (int x = std::max(0, within[0]);
           x < std::min(within[0] + within[2], gdk_pixbuf_get_width(shot)); ++x) {
        const guchar* p = px + y * stride + x * channels;
        // The stored colour FFE36E, blended over the paper: red full, blue well below green.
        if (!(p[0] > 240 && p[1] > 200 && p[2] < 225 && p[1] - p[2] > 25)) continue;
        // The right and lower edges are outside, so a box at 10 with a width of 5 covers 10 to 14.
        bool in = x >= box[0] && x < box[0] + box[2] && y >= box[1] && y < box[1] + box[3];
        ++(in ? tint.inside : tint.outside);
      }
    g_object_unref(shot);
  }
  gdk_display_close(display);
  return tint;
}

TEST_F(WindowTest, AStoredHighlightIsTintedOnItsPageAsMadeAndAfterARestart) {
  lumo::test::TempDir books;
  lumo::test::PdfSpec spec;
  spec.title = "Marsupials";
  for (int i = 0; i < 3; ++i) {
    lumo::test::PdfPage page;
    page.lines = {"Page " + std::to_string(i + 1),
                  i == 1 ? "The wombat digs a burrow" : "Grass and stones"};
    spec.pages.push_back(page);
  }
  const std::string ean =
      AddBookToLibrary(books.Write("marsupials.pdf", lumo::test::MakePdf(spec)));
  ASSERT_FALSE(ean.empty());
  // No book with this number is added, so the page answers with its "not in the library" message.
  // That is the signal the script waits for before it finishes.
  const std::string release = "tmbook:open?ean=9780000000002";
  auto send = [](const std::string& link) {
    return TMRVP::SendChannelMessage(TMRVP::kDefaultMainWindowName, TMRVP::kCommandLineCode,
                                     link + '\0', nullptr, 5000);
  };
  // The whole window: the tint is on the word and nowhere else.
  const std::vector<int> window{0, 0, 1400, 1000};
  std::vector<int> box;
  // Two runs of the program on the same library. The first makes the highlight and reports where
  // the word lies; the second, a fresh process, makes none and must show the stored one in the
  // same place. The order can't be changed, since the second uses the box of the first.
  for (bool make : {true, false}) {
    std::string scenario = books.Write(
        make ? "make.js" : "reopen.js",
        Replace(Replace(kHighlightScenario, "@EAN@", ean), "@MAKE@", make ? "true" : "false"));
    // Taken before the start; its length marks where this run's part of the core's log begins.
    std::string before = CoreLog();
    // Pages in a link count from 1, so page=2 opens the page at index 1, the one with the word.
    pid_t pid = Start({"/scenario", scenario, "tmbook:open?ean=" + ean + "&page=2"});
    ASSERT_GT(pid, 0);
    Reaper reaper{pid};
    int status = 0;
    const std::string marker = make ? "scenario: highlight at " : "scenario: reopened at ";
    std::vector<int> at;
    ASSERT_TRUE(WaitFor(
        [&] {
          std::string log = CoreLog();
          // The first run reports four numbers and the second two, and the marker differs as well.
          // A log that is not longer than before gives an empty text, from which no numbers are
          // read.
          at = NumbersAfter(log.size() > before.size() ? log.substr(before.size()) : std::string(),
                            marker, make ? 4 : 2);
          return at.size() == (make ? 4u : 2u) || Exited(pid, &status);
        },
        std::chrono::seconds(120)))
        << EarlyLog() << "\n--- core ---\n"
        << CoreLog().substr(before.size());
    ASSERT_FALSE(at.empty()) << EarlyLog();
    // Kept for the second run, whose report has just the element's corner. The word is expected at
    // the same place in the window again.
    if (make) box = at;
    // The page's coordinates are the window's: it lies where it was left, or centred.
    lumo::test::UserInput user(getenv("DISPLAY"));
    lumo::test::UserInput::Frame frame;
    ASSERT_TRUE(user.ok() && user.FindFrame(pid, frame));
    // The script measures within the window, the screenshot covers the screen; the window's
    // position makes up the difference. A box at 200, 150 in a window at 61, 47 is looked for at
    // 261, 197.
    const std::vector<int> onScreen{box[0] + frame.x, box[1] + frame.y, box[2], box[3]};
    // Painting follows the page's call: the tint shows within a bounded wait.
    Tint tint;
    bool shown = WaitFor(
        [&] {
          tint = TintAround(onScreen, window);
          // A third of the box has to be tinted; the rest is left for the letters, whose dark
          // pixels don't count.
          return tint.inside > box[2] * box[3] / 3;
        },
        std::chrono::seconds(20));
    EXPECT_TRUE(shown) << (make ? "as made" : "after the restart") << ": " << tint.inside
                       << " tinted pixels in the word's box " << box[0] << " " << box[1] << " "
                       << box[2] << "x" << box[3];
    // A little tint outside is allowed, up to a tenth of the box, for the soft edges of the
    // highlight. A highlight on another word or a shifted one would go well over that.
    EXPECT_LT(tint.outside, box[2] * box[3] / 10) << "the tint is elsewhere too";
    // Sent only now, as the message it brings up takes the book off the screen and lets the script
    // end.
    ASSERT_EQ(send(release), TMRVP::ChannelSendResult::kDelivered);
    ASSERT_TRUE(WaitFor([&] { return Exited(pid, &status); }, std::chrono::seconds(60)))
        << EarlyLog();
    std::string log = EarlyLog();
    size_t result = log.rfind("SCENARIO ");
    ASSERT_NE(result, std::string::npos) << log;
    // 14 is the length of "SCENARIO PASS " with its closing space, so exactly that prefix is
    // compared.
    EXPECT_EQ(log.compare(result, 14, "SCENARIO PASS "), 0) << log.substr(result);
  }
}

// An A4 PDF in the reading area: at the page's width the page runs below the area and the reader
// scrolls down to its foot (Page Down, then the wheel); zoomed out with Ctrl and the wheel the
// whole page is on screen. The scenario reports where the page lies and waits for the test's
// look at the screen until a link names a book the library does not hold.
constexpr const char kWholePageScenario[] = R"JS(
const expect = (ok, what) => { if (!ok) throw new Error(what + '; status: ' + text('#status')); };
const area = $('#book-area');
const index = () => +$('#page-state').getAttribute('data-page-index');
const rect = (n) => { const r = n.getBoundingClientRect(); return [r.left, r.top, r.width, r.height].map(Math.round).join(' '); };
const report = (what) => Lumo.log('scenario: ' + what + ' host ' + rect($('#book-host')) + ' area ' +
                                  [area.getBoundingClientRect().left + area.clientLeft, area.getBoundingClientRect().top + area.clientTop,
                                   area.clientWidth, area.clientHeight].map(Math.round).join(' '));
const atFoot = () => area.scrollTop + area.clientHeight >= area.scrollHeight - 1;
const middle = () => (area.scrollTop + area.clientHeight / 2) / $('#book-host').offsetHeight;
await waitFor(() => document.body.getAttribute('data-ready') === 'true', 30000, 'the page');
await waitFor(() => $('#reading-view').getAttribute('data-ean') === '@EAN@' &&
                    $('#book-area').hasAttribute('data-open'), 30000, 'the book');
await waitFor(() => area.getAttribute('data-pages') === 'fixed', 10000, 'the page to take its shape');
expect(area.getAttribute('data-zoom') === 'width', 'the page opens at its width: ' + area.getAttribute('data-zoom'));
const host = $('#book-host');
expect(Math.abs(host.offsetHeight / host.offsetWidth - 842 / 595) < 0.01, 'an A4 page: ' + host.offsetWidth + 'x' + host.offsetHeight);
expect(host.offsetHeight > area.clientHeight, 'the page is taller than the area');
// The pages' own labels, with their place in the file; Go takes a label, else a number.
const state = () => text('#page-state');
expect(state() === 'Page iv (1 of 3)', 'the first page: ' + state());
const go = async (typed, to) => {
  type('#goto-page', typed);
  $('#goto-form').requestSubmit();
  await waitFor(() => index() === to, 5000, 'Go ' + typed + ' to show the page at ' + (to + 1));
};
await go('vi', 2);
expect(state() === 'Page vi (3 of 3)', 'Go vi: ' + state());
await go('2', 1);
expect(state() === 'Page v (2 of 3)', 'Go 2: ' + state());
await go('iv', 0);
// A find hit at the page's foot is scrolled into view.
type('#find-text', '@MARK@');
$('#find-form').requestSubmit();
await waitFor(() => $('#find-results li') && $('#find-results li').getAttribute('data-box'), 10000, 'the mark found');
const inView = (li) => {
  const box = li.getAttribute('data-box').split(' ').map(Number);
  expect(box[1] >= area.scrollTop && box[1] + box[3] <= area.scrollTop + area.clientHeight,
         'the hit ' + box + ' in view of ' + area.scrollTop + '+' + area.clientHeight);
};
inView($('#find-results li'));
// So is one on another page, once that page shows.
const third = $('#find-results li:nth-child(3)');
expect(/^Page vi: /.test(text('#find-results li:nth-child(3)')) && /^Page iv: /.test(text('#find-results li')),
       'hits go by the pages\' labels: ' + text('#find-results'));
click(third.querySelector('button'));
await waitFor(() => index() === 2 && third.getAttribute('data-box'), 5000, 'the hit on the third page');
inView(third);
await go('iv', 0);
area.scrollTop = 0;
$('#book-host canvas').focus();
// Page Down scrolls to the page's foot, then turns; Page Up goes back to the foot of the page before.
let presses = 0;
while (!atFoot() && presses < 20) { key('PageDown'); presses++; }
expect(atFoot() && index() === 0 && presses > 0, 'Page Down scrolled the first page: ' + presses + ', page ' + index());
key('PageDown');
await waitFor(() => index() === 1, 5000, 'the second page');
expect(area.scrollTop === 0, 'the second page shows from its top: ' + area.scrollTop);
key('PageUp');
await waitFor(() => index() === 0, 5000, 'the first page again');
expect(atFoot(), 'the first page shows from its foot');
// A zoom keeps the place in the middle of the area.
const before = middle();
key('+', {ctrlKey: true});
await waitFor(() => area.getAttribute('data-zoom') === '1.25', 5000, 'the zoom in');
expect(Math.abs(middle() - before) < 0.01, 'the place after the zoom: ' + middle() + ', was ' + before);
key('-', {ctrlKey: true});
await waitFor(() => area.getAttribute('data-zoom') === 'width', 5000, 'the page width again');
area.scrollTop = 0;
report('top');
await waitFor(() => atFoot(), 60000, 'the wheel to scroll to the foot of the page');
expect(index() === 0, 'the wheel scrolls, it does not turn: page ' + index());
report('foot');
// A new push of the wheel at the foot goes on to the next page, from its top.
await waitFor(() => index() === 1, 60000, 'the wheel at the foot to turn to the next page');
expect(area.scrollTop === 0, 'the next page shows from its top: ' + area.scrollTop);
report('next');
await waitFor(() => area.getAttribute('data-zoom') === 'page', 60000, 'Ctrl and the wheel to zoom out to the whole page');
expect(host.offsetHeight <= area.clientHeight && host.offsetWidth <= area.clientWidth, 'the whole page in the area');
report('whole');
await waitFor(() => /not in the library/.test(text('#book-message')), 60000, 'the test to look');
return 'shown';
)JS";

// Dark pixels of a screenshot in a rectangle of the screen.
int InkIn(const std::vector<int>& r) {
  GdkDisplay* display = gdk_display_open(getenv("DISPLAY"));
  if (!display) return -1;
  GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(display));
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                               gdk_window_get_height(root));
  int ink = 0;
  if (shot) {
    int channels = gdk_pixbuf_get_n_channels(shot), stride = gdk_pixbuf_get_rowstride(shot);
    const guchar* px = gdk_pixbuf_get_pixels(shot);
    for (int y = std::max(0, r[1]); y < std::min(r[1] + r[3], gdk_pixbuf_get_height(shot)); ++y)
      for (int x = std::max(0, r[0]); x < std::min(r[0] + r[2], gdk_pixbuf_get_width(shot)); ++x) {
        const guchar* p = px + y * stride + x * channels;
        // The comparison adds 1 or 0. The limit is the average of the three colours and lies at
        // 160, higher than the 100 used for dark text elsewhere, so the grey edges of small
        // letters on the zoomed-out page count as ink too.
        ink += (p[0] + p[1] + p[2]) / 3 < 160;
      }
    g_object_unref(shot);
  }
  gdk_display_close(display);
  return ink;
}

// Keeps a picture for whoever looks into a failure. It checks nothing and gives up quietly without
// a display or a screenshot, so it can't change a test's outcome, unlike SaveScreenshot.
void SaveScreen(const std::string& path) {
  GdkDisplay* display = gdk_display_open(getenv("DISPLAY"));
  if (!display) return;
  GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(display));
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                               gdk_window_get_height(root));
  if (shot) {
    gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr);
    g_object_unref(shot);
  }
  gdk_display_close(display);
}

TEST_F(WindowTest, APdfPageIsSeenWholeByScrollingAndByZoomingOut) {
  lumo::test::TempDir books;
  lumo::test::PdfSpec spec;
  spec.title = "Tall Pages";
  // Gives the pages labels from the first page on, in small roman numerals without a prefix,
  // starting at 4: iv, v and vi. The script then tests that "vi" is taken as a label and "2" as a
  // place in the file, which leads to page v.
  spec.pageLabels = {{0, "r", "", 4}};
  // The size of an A4 page in points. The script checks that the page on the screen has the
  // proportion 842 to 595.
  spec.width = 595;
  spec.height = 842;
  // The last line of each page is a row of capitals: the mark the reader must be able to see.
  const int markLine = 37;
  const std::string mark(40, 'M');
  for (int i = 0; i < 3; ++i) {
    lumo::test::PdfPage page;
    // Empty lines fill the page between the heading and the mark, which pushes the mark down to
    // the foot and leaves a blank band above it.
    page.lines.assign(markLine + 1, "");
    page.lines[0] = "Page " + std::to_string(i + 1) + " of the tall book";
    page.lines[markLine] = mark;
    spec.pages.push_back(page);
  }
  const std::string ean = AddBookToLibrary(books.Write("tall.pdf", lumo::test::MakePdf(spec)));
  ASSERT_FALSE(ean.empty());
  // The mark's capitals and the empty lines above them, as fractions of the page.
  const double baseline = spec.height - lumo::test::PdfLineBaseline(spec, markLine);
  // PDF heights count from the page's foot, so the baseline was turned into a distance from the
  // top by taking it from the height. The capitals reach about 0.72 of the font size above it.
  // With a baseline 60 up on a page of 842, that is 782 from the top, or about 0.93 of the page.
  const double markTop = (baseline - spec.fontSize * 0.72) / spec.height,
               markBottom = baseline / spec.height;
  // Five font sizes above the baseline, within the empty lines. The band from here to just above
  // the mark has to stay free of ink, which would show a page drawn at the wrong place or scale.
  const double blankTop = (baseline - spec.fontSize * 5) / spec.height;
  // The row's width is estimated with 0.8 of the font size for each of the 40 capitals.
  const double left = lumo::test::kPdfLeft / spec.width,
               right = (lumo::test::kPdfLeft + 40 * spec.fontSize * 0.8) / spec.width;

  std::string scenario =
      books.Write("whole.js", Replace(Replace(kWholePageScenario, "@EAN@", ean), "@MARK@", mark));
  std::string before = CoreLog();
  pid_t pid = Start({"/scenario", scenario, "tmbook:open?ean=" + ean});
  ASSERT_GT(pid, 0);
  Reaper reaper{pid};
  int status = 0;
  lumo::test::UserInput user(getenv("DISPLAY"));
  ASSERT_TRUE(user.ok());
  // The page reports the window's coordinates: the window lies where it was left, or centred.
  lumo::test::UserInput::Frame frame;
  // Reads the script's report with the given name from this run's part of the log and turns both
  // rectangles into screen coordinates. It gives false until the line is there with all eight
  // numbers and the window can be found, so it can serve as the condition of a wait. The lists may
  // have been overwritten even when it gives false.
  auto reported = [&](const std::string& what, std::vector<int>* host, std::vector<int>* area) {
    std::string log = CoreLog();
    log = log.size() > before.size() ? log.substr(before.size()) : std::string();
    size_t at = log.find("scenario: " + what + " host ");
    if (at == std::string::npos) return false;
    std::string line = log.substr(at, log.find('\n', at) - at);
    *host = NumbersAfter(line, "host ", 4);
    *area = NumbersAfter(line, "area ", 4);
    if (host->size() != 4 || area->size() != 4 || !user.FindFrame(pid, frame)) return false;
    // Only the corner moves with the window; width and height stay as reported.
    for (std::vector<int>* box : {host, area}) (*box)[0] += frame.x, (*box)[1] += frame.y;
    return true;
  };
  // The rows of the page between two fractions, cut to the area.
  auto band = [](const std::vector<int>& host, const std::vector<int>& area, double x0, double x1,
                 double y0, double y1, int pad) {
    // Turns fractions of the page into screen pixels. With a page at 100, 50 of 800 by 1132
    // pixels, y0 = 0.9 and pad = 2, the top is 50 + 1018 - 2 = 1066. A positive pad widens the
    // band upwards and downwards against rounding, a negative one narrows it so that neighbouring
    // ink stays out.
    int l = host[0] + int(host[2] * x0), r = host[0] + int(host[2] * x1);
    int t = host[1] + int(host[3] * y0) - pad, b = host[1] + int(host[3] * y1) + pad;
    l = std::max(l, area[0]), t = std::max(t, area[1]);
    r = std::min(r, area[0] + area[2]), b = std::min(b, area[1] + area[3]);
    // A band that lies wholly outside the area would get a negative size; 0 makes it empty
    // instead, and a caller can tell that from the product of width and height.
    return std::vector<int>{l, t, std::max(0, r - l), std::max(0, b - t)};
  };
  std::vector<int> host, area;
  // The exit of the program ends the wait too, so a script that failed early doesn't use up the
  // two minutes. The size check that follows then fails with the log.
  ASSERT_TRUE(WaitFor([&] { return reported("top", &host, &area) || Exited(pid, &status); },
                      std::chrono::seconds(120)))
      << EarlyLog() << "\n--- core ---\n"
      << CoreLog().substr(before.size());
  ASSERT_EQ(host.size(), 4u) << EarlyLog();
  // At the page's width the mark lies below the area until the wheel brings it up.
  EXPECT_GT(host[1] + host[3] * markTop, area[1] + area[3])
      << "the mark is on screen without scrolling";
  // The middle of the area, where the wheel turns the page and not some other part of the window.
  const int cx = area[0] + area[2] / 2, cy = area[1] + area[3] / 2;
  ASSERT_TRUE(WaitFor(
      [&] {
        // Each round of the wait turns the wheel by three more notches until the script reports
        // the foot. How far one notch scrolls therefore doesn't matter. The script also checks
        // that this scrolling alone does not turn the page.
        user.Wheel(cx, cy, 3, true);
        return reported("foot", &host, &area) || Exited(pid, &status);
      },
      std::chrono::seconds(60)))
      << EarlyLog();
  // The same look is taken twice: with the page scrolled to its foot, then with the whole page in
  // the area. The wheel steps between the two are part of the first round, since the script
  // reports "whole" only after them.
  for (const char* look : {"foot", "whole"}) {
    // Read again on each round, because the page's rectangle changes with scrolling and zooming
    // and the waits below leave the values of their own reports behind.
    ASSERT_TRUE(reported(look, &host, &area)) << look << "\n" << EarlyLog();
    std::vector<int> markBox = band(host, area, left, right, markTop, markBottom, 2);
    std::vector<int> blankBox =
        band(host, area, left, right, blankTop, markTop - 4 / spec.height, -1);
    // An empty box could never hold enough ink, so this says plainly that the mark is out of sight
    // before the wait for its pixels begins.
    ASSERT_GT(markBox[2] * markBox[3], 0) << look << ": the mark's rows are not in the area";
    int ink = 0;
    bool shown = WaitFor(
        [&] {
          ink = InkIn(markBox);
          // An eighth of the box has to be dark. The letters are open shapes with paper between
          // their strokes, so a full count is not to be expected.
          return ink > markBox[2] * markBox[3] / 8;
        },
        std::chrono::seconds(20));
    SaveScreen(ProgramFolder() + "screenshot-whole-page-" + look + ".png");
    EXPECT_TRUE(shown) << look << ": " << ink << " dark pixels in the mark's box " << markBox[0]
                       << " " << markBox[1] << " " << markBox[2] << "x" << markBox[3];
    // A fiftieth is allowed for stray grey pixels. Measured after the mark has been painted, so an
    // empty band means blank lines and not a page that is still missing.
    EXPECT_LT(InkIn(blankBox), blankBox[2] * blankBox[3] / 50) << look << ": ink above the mark";
    if (std::string(look) == "foot") {
      // Pushes of their own, apart from the ones that brought the page to its foot.
      ASSERT_TRUE(WaitFor(
          [&] {
            // The pause comes before each notch, so that the notch counts as a new push and not as
            // the rest of the scrolling that reached the foot.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            user.Wheel(cx, cy, 1, true);
            return reported("next", &host, &area) || Exited(pid, &status);
          },
          std::chrono::seconds(60)))
          << EarlyLog();
      ASSERT_TRUE(WaitFor(
          [&] {
            // The same notch with Ctrl held zooms out one step at a time until the whole page
            // fits, which the script reports.
            user.Wheel(cx, cy, 1, true, true);
            return reported("whole", &host, &area) || Exited(pid, &status);
          },
          std::chrono::seconds(60)))
          << EarlyLog();
    }
  }
  // host and area still hold the last report, "whole": the page is no higher than the area it is
  // shown in.
  EXPECT_LE(host[3], area[3]);
  // Lets the script finish: this book is not in the library, and the message about it is the sign
  // that the test has done its looking.
  ASSERT_EQ(
      TMRVP::SendChannelMessage(TMRVP::kDefaultMainWindowName, TMRVP::kCommandLineCode,
                                std::string("tmbook:open?ean=9780000000002") + '\0', nullptr, 5000),
      TMRVP::ChannelSendResult::kDelivered);
  ASSERT_TRUE(WaitFor([&] { return Exited(pid, &status); }, std::chrono::seconds(60)))
      << EarlyLog();
  std::string log = EarlyLog();
  size_t result = log.rfind("SCENARIO ");
  ASSERT_NE(result, std::string::npos) << log;
  EXPECT_EQ(log.compare(result, 14, "SCENARIO PASS "), 0) << log.substr(result);
}

// Read aloud goes on over the screen's end: the page turns and the next screen is read.
constexpr const char kReadOnScenario[] = R"JS(
const index = () => +$('#page-state').getAttribute('data-page-index');
await waitFor(() => document.body.getAttribute('data-ready') === 'true', 30000, 'the page');
await waitFor(() => $('#reading-view').getAttribute('data-ean') === '@EAN@' &&
                    $('#book-area').hasAttribute('data-open'), 30000, 'the book');
click('#speak');
await waitFor(() => index() === 2 || /did not start/.test(text('#status')), 60000, 'reading aloud to reach the last page');
if (/did not start/.test(text('#status'))) return 'no speech';
return 'read on';
)JS";

TEST_F(WindowTest, ReadingAloudGoesOnOverTheScreensEnd) {
  lumo::test::TempDir books;
  lumo::test::PdfSpec spec;
  spec.title = "Short Pages";
  // Three short pages, so that reading one takes little time and the last, at index 2, is reached
  // only if the reading crosses two page ends by itself.
  for (const char* words : {"One small page.", "Two small pages.", "Three small pages."}) {
    lumo::test::PdfPage page;
    page.lines = {words};
    spec.pages.push_back(page);
  }
  const std::string ean = AddBookToLibrary(books.Write("short.pdf", lumo::test::MakePdf(spec)));
  ASSERT_FALSE(ean.empty());
  std::string scenario = books.Write("readon.js", Replace(kReadOnScenario, "@EAN@", ean));
  pid_t pid = Start({"/scenario", scenario, "tmbook:open?ean=" + ean});
  ASSERT_GT(pid, 0);
  Reaper reaper{pid};
  int status = 0;
  // The script's own waits add up to 30 + 30 + 60 = 120 seconds. The longer bound here lets it
  // fail by itself first, with a message that names what it waited for.
  ASSERT_TRUE(WaitFor([&] { return Exited(pid, &status); }, std::chrono::seconds(150)))
      << EarlyLog();
  std::string log = EarlyLog();
  size_t result = log.rfind("SCENARIO ");
  ASSERT_NE(result, std::string::npos) << log;
  // The script returns this text when the page says that speech did not start. It is looked for
  // from this run's result line on, and comes before the pass check so that a machine without
  // speech skips the test.
  if (log.find("no speech", result) != std::string::npos) GTEST_SKIP() << "no speech engine here";
  EXPECT_EQ(log.compare(result, 14, "SCENARIO PASS "), 0) << log.substr(result);
}

// Sign-in, the first sync, the downloads and a note that goes back to the service, through the
// start page's own controls.
constexpr const char kCloudScenario[] = R"JS(
const expect = (ok, what) => { if (!ok) throw new Error(what + '; status: ' + text('#status')); };
await waitFor(() => document.body.getAttribute('data-ready') === 'true', 30000, 'the page');
expect(document.body.getAttribute('data-signed-in') === 'false', 'nobody is signed in at first');
// Signed in, the library never asks the reader to sign in.
const asked = [];
new MutationObserver(() => {
  const empty = $('#library .empty');
  if (empty && document.body.getAttribute('data-signed-in') === 'true' && /Sign in/.test(empty.textContent))
    asked.push(empty.textContent);
}).observe(document.body, {subtree: true, childList: true, attributes: true});
type('#email', '@EMAIL@');
type('#password', 'not the password');
$('#sign-in').requestSubmit();
await waitFor(() => /^Signing in: /.test(text('#status')), 60000, 'the refused sign-in');
log(text('#status'));
type('#password', '@PASSWORD@');
$('#sign-in').requestSubmit();
await waitFor(() => document.body.getAttribute('data-signed-in') === 'true', 60000, 'the sign-in');
expect(/demo@example.org/.test(text('#account-state')), 'the account: ' + text('#account-state'));
await waitFor(() => document.body.hasAttribute('data-synced'), 60000, 'the first sync');
await waitFor(() => $('#library li[data-ean="@PDF@"]') && $('#library li[data-ean="@EPUB@"]'), 10000,
              'the store books in the library');
// Both come down one after the other and can then be opened.
await waitFor(() => $('#library li[data-ean="@PDF@"] button[data-action="open"]') &&
                    $('#library li[data-ean="@EPUB@"] button[data-action="open"]'), 120000, 'the downloads');
expect(/Downloaded/.test(text('#library li[data-ean="@PDF@"] .state')), 'the state: ' + text('#library'));
expect(!asked.length, 'signed in, the library said: ' + asked.join(' | '));
const order = () => Array.from($('#library').children).map((li) => li.getAttribute('data-ean')).join();
const before = order();
// The book listed last is read for a moment: back in the library, it is where it was.
click('#library li[data-ean="@EPUB@"] button[data-action="open"]');
await waitFor(() => $('#book-area').hasAttribute('data-open'), 30000, 'the second book');
click('#back-to-library');
await waitFor(() => !$('#library-view').hidden && $('#library li[data-ean="@EPUB@"] .state') &&
                    /last read/.test(text('#library li[data-ean="@EPUB@"] .state')), 10000, 'the library after reading');
expect(order() === before, 'the library kept its order after a read: ' + order() + ', was ' + before);
click('#library li[data-ean="@PDF@"] button[data-action="open"]');
await waitFor(() => $('#book-area').hasAttribute('data-open'), 30000, 'the downloaded book');
expect($('#reading-view').getAttribute('data-title') === 'Cloud Book', 'the title');
type('#find-text', 'pelican');
$('#find-form').requestSubmit();
await waitFor(() => $('#find-results li'), 10000, 'the word');
type('#note-text', 'Seen at the harbour');
click('#add-note');
await waitFor(() => $('#annotations').children.length === 1, 5000, 'the note');
click('#back-to-library');
await waitFor(() => !$('#library-view').hidden, 5000, 'the library');
expect(!/Note added/.test(text('#status')), 'the book\'s status stays with the book: ' + text('#status'));
expect(order() === before, 'the library kept its order: ' + order() + ', was ' + before);
click('#sync-now');
await waitFor(() => !$('#sync-now').disabled && /up to date/.test(text('#status')), 60000, 'the sync');
return 'synced';
)JS";

TEST_F(WindowTest, TheStartPageSignsInDownloadsAndSendsANoteBack) {
  const std::string epubSource = "/usr/share/doc/live-manual/epub/live-manual.en.epub";
  if (access(epubSource.c_str(), R_OK) != 0) GTEST_SKIP() << "live-manual-epub is not installed";
  lumo::test::TempDir folder;
  lumo::test::PdfSpec spec;
  for (int i = 0; i < 3; ++i) {
    // Only the second page has the word the script searches for and puts its note on.
    lumo::test::PdfPage page;
    page.lines = {"Cloud page " + std::to_string(i + 1), i == 1 ? "A pelican waits" : "Water"};
    spec.pages.push_back(page);
  }
  const std::string pdfEan = "9790000000101", epubEan = "9790000000118";
  // The service runs inside the test process, with its data in the test's temporary folder. It
  // offers two books for download: the generated PDF and the installed EPUB, each with its title,
  // author, publisher and file.
  lumo::cloudsim::CloudSimOptions options;
  options.dataFolder = folder.path() + "service";
  options.sntp = false;
  options.demoBooks = {{pdfEan, "Cloud Book", "Quill", "LumoStudy",
                        folder.Write("cloud.pdf", lumo::test::MakePdf(spec))},
                       {epubEan, "Live Systems Manual", "Debian", "Debian", epubSource}};
  lumo::cloudsim::CloudSim service(options);
  const char* cloud = "Software/Tallmark/Cloud";
  // These settings lead the program to the local service and have to be written before it starts.
  // The scheme is set to plain http, which the simulated service speaks here.
  ASSERT_TRUE(TMRVP::WriteSetting(cloud, "ProductionHost", service.Host()));
  ASSERT_TRUE(TMRVP::WriteSetting(cloud, "Scheme", "http"));
  // The suite's other tests run without a service.
  struct Unpoint {
    // Runs on each way out of the test, including a failed assertion. Objects go in the reverse
    // order of their making: the Reaper ends the program first, then the settings are put back,
    // and the service stops last, so nothing is still using it.
    ~Unpoint() {
      TMRVP::WriteSetting("Software/Tallmark/Cloud", "ProductionHost", "unused.invalid");
      TMRVP::WriteSetting("Software/Tallmark/Cloud", "Scheme", "");
    }
  } unpoint;

  // The address and password come from the service itself, so the script signs in with what the
  // service really accepts. Before that it tries a wrong password, whose refusal is looked for in
  // the result.
  std::string scenario = folder.Write(
      "cloud.js",
      Replace(Replace(Replace(Replace(kCloudScenario, "@PDF@", pdfEan), "@EPUB@", epubEan),
                      "@EMAIL@", lumo::cloudsim::CloudSim::kDemoEmail),
              "@PASSWORD@", service.DemoPassword()));
  pid_t pid = Start({"/scenario", scenario});
  ASSERT_GT(pid, 0);
  Reaper reaper{pid};
  int status = 0;
  ASSERT_TRUE(WaitFor([&] { return Exited(pid, &status); }, std::chrono::seconds(200)))
      << EarlyLog() << "\n--- core ---\n"
      << CoreLog();
  std::string log = EarlyLog();
  size_t at = log.rfind("SCENARIO ");
  ASSERT_NE(at, std::string::npos) << log;
  std::string result = log.substr(at, log.find('\n', at) - at);
  EXPECT_EQ(result.rfind("SCENARIO PASS ", 0), 0u) << result << "\n--- core ---\n" << CoreLog();
  // The wrong password was refused in words, with the service's code.
  EXPECT_NE(result.find("Signing in: "), std::string::npos) << result;
  // The note reached the service with the sync.
  auto account = service.accounts().FindAccount(lumo::cloudsim::CloudSim::kDemoEmail);
  // Checked before the account is used: without it there would be no number under which to look up
  // the records.
  ASSERT_TRUE(account.has_value());
  auto notes = service.sync().Records(std::to_string(account->accountId), 1);
  bool sent = false;
  // Looks through the records for the note's text. The script has waited for the sync to finish
  // before it ended, so no further wait is needed.
  for (const auto& record : notes)
    sent = sent || record.data.find("Seen at the harbour") != std::string::npos;
  EXPECT_TRUE(sent) << notes.size() << " annotation records";
}

// A forced update is offered while the page's sync runs in the web process (the service holds
// every sync answer for 8 s). Quitting the offer waits for that worker, which only the web
// process counts, before the program closes; the close then finds no worker left.
TEST_F(WindowTest, QuittingAForcedUpdateWaitsForTheWebProcessesSync) {
  lumo::test::TempDir folder;
  lumo::cloudsim::CloudSimOptions options;
  options.dataFolder = folder.path() + "service";
  options.sntp = false;
  // Stretches each sync to at least 8 seconds, which leaves time for the update check to run and
  // its offer to appear while the sync is still going on.
  options.syncDelay = std::chrono::milliseconds(8000);
  lumo::cloudsim::CloudSim service(options);
  // The update folder: one forced setup newer than any version of the program.
  const std::string setup = "forced_tmpw_setup_99.0.0.0.exe";
  // Plays the update folder: a list that names one setup, and the setup itself. Requests are told
  // apart by the last part of the path, so "/pc-updates/list.txt" is handled as "list.txt";
  // anything else gets a 404.
  lumo::cloudsim::LoopbackHttpServer updates(
      [&](const lumo::cloudsim::HttpRequest& r) {
        const std::string name = r.path.substr(r.path.rfind('/') + 1);
        if (name == "list.txt") return lumo::cloudsim::HttpResponse::Text(200, setup + "\n");
        if (name == setup)
          return lumo::cloudsim::HttpResponse::Text(200, "setup", "application/octet-stream");
        return lumo::cloudsim::HttpResponse::Text(404, "");
      },
      {.tls = true});
  const char* cloud = "Software/Tallmark/Cloud";
  ASSERT_TRUE(TMRVP::WriteSetting(cloud, "ProductionHost", service.Host()));
  ASSERT_TRUE(TMRVP::WriteSetting(cloud, "Scheme", "http"));
  // The update server uses TLS with a certificate of its own making, so the program is told which
  // authority to accept. The sync service goes on over plain http.
  ASSERT_TRUE(TMRVP::WriteSetting(cloud, "CaFile", updates.CaFile()));
  ASSERT_TRUE(TMRVP::WriteSetting("Software/Tallmark/Updater", "updateFolderUrl",
                                  updates.Url("/pc-updates/")));
  // The home page the update check probes first: the service on this machine.
  ASSERT_TRUE(TMRVP::WriteSetting("Software/Tallmark/Network", "HomePageUrl",
                                  "http://" + service.Host() + "/"));
  struct Unpoint {
    // Takes back all five settings, also when an assertion ends the test early. The program is
    // ended before this and the two servers after it, since they were made in the opposite order.
    ~Unpoint() {
      TMRVP::WriteSetting("Software/Tallmark/Cloud", "ProductionHost", "unused.invalid");
      TMRVP::WriteSetting("Software/Tallmark/Cloud", "Scheme", "");
      TMRVP::WriteSetting("Software/Tallmark/Cloud", "CaFile", "");
      TMRVP::WriteSetting("Software/Tallmark/Updater", "updateFolderUrl", "");
      TMRVP::WriteSetting("Software/Tallmark/Network", "HomePageUrl", "");
    }
  } unpoint;

  // The script signs in, starts a second sync and asks for updates while the button shows that the
  // sync is running. It is not meant to reach its end: its last wait is for something that never
  // comes true, and the program should be closed from outside during it.
  const std::string scenario =
      folder.Write("update.js", Replace(Replace(R"JS(
await waitFor(() => document.body.getAttribute('data-ready') === 'true', 30000, 'the page');
type('#email', '@EMAIL@');
type('#password', '@PASSWORD@');
$('#sign-in').requestSubmit();
await waitFor(() => document.body.hasAttribute('data-synced') && !$('#sync-now').disabled, 120000, 'the first sync');
click('#sync-now');
await waitFor(() => $('#sync-now').disabled, 10000, 'the sync to start');
Lumo.scaffold.app.checkForUpdates();
await waitFor(() => !$('#sync-now').disabled, 120000, 'the sync to end');
await waitFor(() => false, 120000, 'the update offer to close the program');
)JS",
                                                "@EMAIL@", lumo::cloudsim::CloudSim::kDemoEmail),
                                        "@PASSWORD@", service.DemoPassword()));
  // A fresh installation: an account an earlier test signed in would sync with that test's
  // service, which is gone.
  std::error_code ignored;
  std::filesystem::remove_all(home_->path() + "data/Tallmark", ignored);
  // Taken after the folder was emptied. The client log lies in that folder, so a length noted
  // before would be too large, and the cut would drop this run's lines.
  const size_t early = EarlyLog().size(), core = CoreLog().size();
  pid_t pid = Start({"/scenario", scenario});
  ASSERT_GT(pid, 0);
  Reaper reaper{pid};
  ASSERT_TRUE(WaitFor(
      [&] {
        return After(EarlyLog(), early).find("Update offer shown (forced)") != std::string::npos;
      },
      std::chrono::seconds(180)))
      << After(EarlyLog(), early) << "\n--- core ---\n"
      << After(CoreLog(), core);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the dialog takes the focus
  lumo::test::UserInput user(getenv("DISPLAY"));
  ASSERT_TRUE(user.ok());
  // Escape dismisses the offer, which the program logs as declined. The dialog needs the keyboard
  // by now, hence the pause above.
  user.PressKeys({"Escape"});
  int status = -1;
  // The program ends by itself after the offer is declined; no close is sent. The minute allows
  // for the held-back sync answer it has to wait for.
  ASSERT_TRUE(WaitFor([&] { return Exited(pid, &status); }, std::chrono::seconds(60)))
      << After(EarlyLog(), early) << "\n--- core ---\n"
      << After(CoreLog(), core);
  const std::string log = After(EarlyLog(), early), coreLog = After(CoreLog(), core);
  // The UI process runs no worker of its own: the one it waited for is the web process's sync.
  const size_t waiting = log.find("Update offer: waiting for 1 running thread(s)");
  EXPECT_NE(waiting, std::string::npos) << log;
  // Waiting comes before the end of the offer: the program must not go on to close while the sync
  // is running. The count of 1 in the line above is that sync.
  EXPECT_LT(waiting, log.find("Update offer ended (declined)")) << log;
  // The page asked for the update check while its sync ran.
  EXPECT_NE(coreLog.find("scenario: waiting up to 120000 ms for the sync to end"),
            std::string::npos)
      << coreLog;
  // The core writes this line when it is closed with work under way. Its absence shows that the
  // wait did its job and the close found nothing left running.
  EXPECT_EQ(coreLog.find("Application is trying to close while there are"), std::string::npos)
      << coreLog;
}

}  // namespace
