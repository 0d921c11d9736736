/*
 * Writes a stack trace to a log when the process gets a fatal signal, starts the given program
 * with the crash report switch, and lets the signal end the process. InstallCrashHandler has to
 * run first: it opens the log and copies the program path and the tag into static buffers, because
 * the handler works from those instead of allocating. The handler logs through Put, Hex and
 * PutFrame and then forks. CrashSignalName gives ordinary code the same names as the log.
 */
#include "shell/core/CrashHandler.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "foundation/EarlyLog.h"

extern char** environ;

namespace lumo::shell {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT};
constexpr size_t kMaxArgument = 1024;

int g_logFd = -1;
char g_program[kMaxArgument];
char g_tag[64];
std::atomic<bool> g_insideCrashLogging{false};
// A stack overflow leaves no room on the thread's own stack, so the handler runs on this one.
alignas(16) char g_altStack[64 * 1024];

// Async-signal-safe writing: fixed buffers, write(2) only.
void Put(const char* text) {
  if (g_logFd < 0 || !text) return;
  size_t length = strlen(text);
  while (length > 0) {
    // write may take only part of the text; the loop goes on with the rest and gives up on an
    // error.
    ssize_t n = write(g_logFd, text, length);
    if (n <= 0) return;
    text += n;
    length -= static_cast<size_t>(n);
  }
}

// out must hold the digits and the closing zero: 17 bytes for a 64-bit value, with minDigits at
// most 16.
void Hex(uintptr_t value, char* out, int minDigits) {
  char digits[2 * sizeof(uintptr_t) + 1];
  int n = 0;
  // Digits come out lowest first and are turned round below. The body runs once even for zero, so
  // there is at least one digit; 6 with minDigits 8 becomes 00000006.
  do {
    digits[n++] = "0123456789abcdef"[value & 15];
    value >>= 4;
  } while (value != 0);
  while (n < minDigits) digits[n++] = '0';
  int i = 0;
  while (n > 0) out[i++] = digits[--n];
  out[i] = '\0';
}

// The name without formatting functions (the handler calls this too).
const char* SignalName(int signal, int code) {
  switch (signal) {
    case SIGSEGV:
      return "EXCEPTION_ACCESS_VIOLATION";
    case SIGBUS:
      return code == BUS_ADRALN ? "EXCEPTION_DATATYPE_MISALIGNMENT" : "EXCEPTION_IN_PAGE_ERROR";
    case SIGFPE:
      switch (code) {
        case FPE_INTDIV: return "EXCEPTION_INT_DIVIDE_BY_ZERO";
        case FPE_INTOVF: return "EXCEPTION_INT_OVERFLOW";
        case FPE_FLTDIV: return "EXCEPTION_FLT_DIVIDE_BY_ZERO";
        case FPE_FLTOVF: return "EXCEPTION_FLT_OVERFLOW";
        case FPE_FLTUND: return "EXCEPTION_FLT_UNDERFLOW";
        case FPE_FLTRES: return "EXCEPTION_FLT_INEXACT_RESULT";
        case FPE_FLTSUB: return "EXCEPTION_ARRAY_BOUNDS_EXCEEDED";
        default: return "EXCEPTION_FLT_INVALID_OPERATION";
      }
    case SIGILL:
      return code == ILL_PRVOPC || code == ILL_PRVREG ? "EXCEPTION_PRIV_INSTRUCTION"
                                                      : "EXCEPTION_ILLEGAL_INSTRUCTION";
    case SIGTRAP:
      return code == TRAP_TRACE ? "EXCEPTION_SINGLE_STEP" : "EXCEPTION_BREAKPOINT";
    // SIGABRT ends up here, and the callers then print its number instead of a name.
    default:
      return nullptr;
  }
}

void PutFrame(uintptr_t address) {
  char hex[2 * sizeof(uintptr_t) + 1];
  Hex(address, hex, 8);
  Put("\t\t0x");
  Put(hex);
  Put(" (File and line unavailable): (Unavailable)\r\n");
}

void StartApologyProcess() {
  if (g_program[0] == '\0') return;
  pid_t child = fork();
  // The parent returns here, and so does a failed fork; the child alone goes on.
  if (child != 0) return;
  char* argv[] = {g_program, const_cast<char*>(kCrashReportSwitch), g_tag, nullptr};
  execve(g_program, argv, environ);
  // Reached only when execve fails; _exit leaves without running the exit handlers and stream
  // flushes inherited from the parent.
  _exit(127);
}

void OnFatalSignal(int signal, siginfo_t* info, void* context) {
  // A crash inside the logging itself, or on another thread meanwhile, finds the flag set and goes
  // straight to the new process instead of tracing again.
  if (!g_insideCrashLogging.exchange(true)) {
    Put("Caught structured exception (");
    const char* name = SignalName(signal, info ? info->si_code : 0);
    if (name) {
      Put(name);
    } else {
      char hex[2 * sizeof(uintptr_t) + 1];
      Hex(static_cast<uintptr_t>(signal), hex, 8);
      Put("Unknown SE type (0x");
      Put(hex);
      Put(")");
    }
    Put("):\r\nStack trace:\r\n");
    // The faulting instruction first, then the frames below the handler and the trampoline.
    auto* uc = static_cast<ucontext_t*>(context);
#if defined(__x86_64__)
    if (uc) PutFrame(static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]));
#else
    (void)uc;
#endif
    void* frames[64];
    int count = backtrace(frames, 64);
    for (int i = 2; i < count; ++i) PutFrame(reinterpret_cast<uintptr_t>(frames[i]));
    g_insideCrashLogging = false;
  }
  StartApologyProcess();
  // The handler was reset: the signal now ends the process.
  raise(signal);
}

}  // namespace

std::string CrashSignalName(int signal, int code) {
  const char* name = SignalName(signal, code);
  if (name) return name;
  char buffer[260];
  snprintf(buffer, sizeof buffer, "Unknown SE type (0x%08x)", static_cast<unsigned>(signal));
  return buffer;
}

std::string CrashApologyText() {
  return "We are sorry, but this Tallmark application has encountered a problem and it needs "
         "to close.\n\nWould you like to restart the application now?";
}

void InstallCrashHandler(const std::string& tag, const std::string& program,
                         const std::string& logPath) {
  std::string path = logPath.empty() ? EarlyLog_DefaultPath() : logPath;
  // A second install keeps the log that is already open. The descriptor closes on exec, so the
  // program started after a crash does not inherit it.
  if (g_logFd < 0 && !path.empty()) {
    g_logFd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  }
  // A path of 1024 bytes or more would be cut into a different path, so it is dropped, and
  // StartApologyProcess then does nothing.
  snprintf(g_program, sizeof g_program, "%s", program.size() < kMaxArgument ? program.c_str() : "");
  snprintf(g_tag, sizeof g_tag, "%s", tag.c_str());
  // Loads the unwinder now: the first backtrace may allocate, which a handler must not.
  void* warm[2];
  backtrace(warm, 2);
  stack_t stack{};
  stack.ss_sp = g_altStack;
  stack.ss_size = sizeof g_altStack;
  sigaltstack(&stack, nullptr);
  struct sigaction action{};
  action.sa_sigaction = OnFatalSignal;
  // SA_RESETHAND restores the default action on entry to the handler. The raise at the handler's
  // end is held back until it returns and then terminates the process; without the reset the
  // handler would run again.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (int signal : kSignals) sigaction(signal, &action, nullptr);
  TMRVU_LogMessage("TmUnhandledExceptionFilter installed (%s)", tag.c_str());
}

}  // namespace lumo::shell
