#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "port/System.h"
#include "platform/CrashHandler.h"
#include "testsupport/TempDir.h"

namespace TMRVP {
namespace {

template <typename F>
bool WaitFor(F condition, std::chrono::seconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

TEST(CrashHandler, NamesTheSignalsLikeTheCrashRecord) {
  EXPECT_EQ(CrashSignalName(SIGSEGV, SEGV_MAPERR), "EXCEPTION_ACCESS_VIOLATION");
  EXPECT_EQ(CrashSignalName(SIGFPE, FPE_INTDIV), "EXCEPTION_INT_DIVIDE_BY_ZERO");
  EXPECT_EQ(CrashSignalName(SIGILL, ILL_ILLOPC), "EXCEPTION_ILLEGAL_INSTRUCTION");
  EXPECT_EQ(CrashSignalName(SIGBUS, BUS_ADRALN), "EXCEPTION_DATATYPE_MISALIGNMENT");
  EXPECT_EQ(CrashSignalName(SIGTRAP, TRAP_BRKPT), "EXCEPTION_BREAKPOINT");
  EXPECT_EQ(CrashSignalName(SIGABRT, 0), "Unknown SE type (0x00000006)");
}

struct CrashCase {
  const char* how;
  int signal;
  const char* name;
  // Frame texts the trace must hold: symbols and modules with their offsets, each with its
  // alternatives after a '|'.
  std::vector<std::string> frames;
};

class CrashChild : public ::testing::TestWithParam<CrashCase> {};

// A crashing child writes the record and a fresh process of the program is started, which
// (in the real program) apologises and restarts it.
TEST_P(CrashChild, WritesTheStackTraceAndStartsTheApologyProcess) {
  lumo::test::TempDir dir;
  std::string log = dir.File("crash.txt");
  std::string mark = dir.File("restarted.txt");
  setenv("LUMO_CRASH_LOG", log.c_str(), 1);
  setenv("LUMO_CRASH_MARK", mark.c_str(), 1);
  // The sanitizer's own report would stand in the way of the handler's. Added to the caller's
  // options (a later one wins), which may say how the runtime is loaded.
  const char* given = getenv("ASAN_OPTIONS");
  const std::string options = (given && *given ? std::string(given) + ":" : std::string()) +
                              "handle_segv=0:handle_abort=0:detect_leaks=0";
  setenv("ASAN_OPTIONS", options.c_str(), 1);
  pid_t child = lumo::port::SpawnProgram(LUMO_CRASH_CHILD, {LUMO_CRASH_CHILD, GetParam().how});
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  unsetenv("LUMO_CRASH_LOG");
  unsetenv("LUMO_CRASH_MARK");
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), GetParam().signal);
  std::string text = lumo::test::TempDir::Read(log);
  std::string caught = std::string("Caught structured exception (") + GetParam().name + "):\r\n";
  EXPECT_NE(text.find(caught + "Stack trace:\r\n\t\t0x"), std::string::npos) << text;
  EXPECT_NE(text.find(" (File and line unavailable): "), std::string::npos) << text;
  for (const std::string& frame : GetParam().frames) {
    // Alternatives split by '|'.
    bool found = false;
    for (size_t at = 0; at <= frame.size() && !found;) {
      size_t bar = frame.find('|', at);
      if (bar == std::string::npos) bar = frame.size();
      found = text.find(frame.substr(at, bar - at)) != std::string::npos;
      at = bar + 1;
    }
    EXPECT_TRUE(found) << frame << "\n" << text;
  }
  EXPECT_TRUE(WaitFor([&] { return lumo::test::TempDir::Read(mark) == "restarted 001\n"; },
                      std::chrono::seconds(10)));
  lumo::port::ReapEndedChildren();
}

INSTANTIATE_TEST_SUITE_P(
    Signals, CrashChild,
    ::testing::Values(
        // The faulting instruction is the child's main itself.
        CrashCase{
            "segv", SIGSEGV, "EXCEPTION_ACCESS_VIOLATION", {": main+0x", " (shell_crash_child+0x"}},
        // The C library's exported abort, called from main: an optimising
        // compiler moves a call that never returns into main's cold part.
        CrashCase{"abort",
                  SIGABRT,
                  "Unknown SE type (0x00000006)",
                  {": abort+0x", " (libc.so.6+0x", ": main+0x|: main.cold+0x",
                   " (shell_crash_child+0x"}}));

// Behind a runtime that mends faults of its own: what it mends goes on unrecorded, and a fault
// it gives up on or one in other code still leaves the record and the restart.
TEST(CrashHandler, AFaultTheRuntimeDoesNotMendLeavesTheRecord) {
  struct Case {
    const char* how;
    bool crashes;
  } cases[] = {{"chained-mended", false}, {"chained-unmended", true}, {"chained-elsewhere", true}};
  const char* given = getenv("ASAN_OPTIONS");
  const std::string saved = given ? given : "";
  setenv("ASAN_OPTIONS",
         ((given && *given ? saved + ":" : std::string()) + "handle_segv=0:detect_leaks=0").c_str(),
         1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    lumo::test::TempDir dir;
    std::string log = dir.File("crash.txt");
    std::string mark = dir.File("restarted.txt");
    setenv("LUMO_CRASH_LOG", log.c_str(), 1);
    setenv("LUMO_CRASH_MARK", mark.c_str(), 1);
    pid_t child = lumo::port::SpawnProgram(LUMO_CRASH_CHILD, {LUMO_CRASH_CHILD, c.how});
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    std::string text = lumo::test::TempDir::Read(log);
    if (!c.crashes) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      EXPECT_EQ(text.find("Caught structured exception"), std::string::npos) << text;
      continue;
    }
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
    EXPECT_NE(text.find("Caught structured exception (EXCEPTION_ACCESS_VIOLATION):\r\nStack "
                        "trace:\r\n\t\t0x"),
              std::string::npos)
        << text;
    EXPECT_TRUE(WaitFor([&] { return lumo::test::TempDir::Read(mark) == "restarted 001\n"; },
                        std::chrono::seconds(10)));
  }
  unsetenv("LUMO_CRASH_LOG");
  unsetenv("LUMO_CRASH_MARK");
  setenv("ASAN_OPTIONS", saved.c_str(), 1);
  lumo::port::ReapEndedChildren();
}

}  // namespace
}  // namespace TMRVP
