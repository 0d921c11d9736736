/*
 * On a fatal signal, writes a stack trace to the log and leaves a one-line record, starts the
 * configured program with the crash switch and lets the signal's default action end the process.
 * InstallCrashHandler prepares all this beforehand: it opens the log, fills the fixed buffers and
 * warms up the unwinder. Each frame goes from address to module through the maps file, then from
 * module to symbol through the ELF tables. A fault that a chained runtime may mend is offered to
 * it before anything is logged. At a later start ReportPendingCrashes reads the records and
 * removes them.
 */
#include "platform/CrashHandler.h"

#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <vector>

#include "foundation/EarlyLog.h"
#include "platform/ClientServices.h"
#include "platform/LogPlaces.h"
#include "port/System.h"

extern char** environ;

namespace TMRVP {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT};
constexpr size_t kMaxArgument = 1024;

int g_logFd = -1;
char g_program[kMaxArgument];
char g_pendingPath[kMaxArgument];
char g_processName[256];
char g_tag[64];
std::atomic<bool> g_insideCrashLogging{false};
// After a stack overflow the thread's own stack has no room left for a handler, so it runs here.
// An alternate stack belongs to one thread: this one serves the thread that calls
// InstallCrashHandler.
alignas(16) char g_altStack[64 * 1024];

// A runtime that mends faults of its own through SIGSEGV or SIGBUS (the script engine's
// generated code and its interpreter) keeps its handler behind ours: the fault is offered to it
// first when it lies in generated code or in that runtime's own module.
struct Chained {
  bool active = false;
  struct sigaction previous {};
  // The file that holds the runtime's handler, as the maps file names it. Empty when it was not
  // found; then only faults in generated code are offered.
  char module[256] = {0};
};
Chained g_chained[NSIG];

// Async-signal-safe writing: fixed buffers, write(2) only.
void Put(const char* text) {
  if (g_logFd < 0 || !text) return;
  size_t length = strlen(text);
  while (length > 0) {
    ssize_t n = write(g_logFd, text, length);
    // A log that cannot be written ends the attempt, since retrying could hang the crashing
    // process.
    if (n <= 0) return;
    text += n;
    length -= static_cast<size_t>(n);
  }
}

// One line "<tag>\t<signal name>\t<program>" for the next start to report.
void LeavePendingReport(const char* name) {
  if (g_pendingPath[0] == '\0') return;
  // Appending keeps the records of several crashes until a start reports them; only the user may
  // read the file.
  int fd = open(g_pendingPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const char* parts[] = {g_tag, "\t", name, "\t", g_processName, "\n"};
  for (const char* part : parts) {
    size_t length = strlen(part);
    while (length > 0) {
      ssize_t n = write(fd, part, length);
      if (n <= 0) break;
      part += n;
      length -= static_cast<size_t>(n);
    }
  }
  close(fd);
}

// Collects the digits lowest first and then reverses them: 0x1f with minDigits 8 gives "0000001f".
// Zero still yields one digit. The output needs 2 * sizeof(uintptr_t) + 1 characters, and
// minDigits must not exceed 2 * sizeof(uintptr_t).
void Hex(uintptr_t value, char* out, int minDigits) {
  char digits[2 * sizeof(uintptr_t) + 1];
  int n = 0;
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
    case SIGSEGV: return "EXCEPTION_ACCESS_VIOLATION";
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
    case SIGTRAP: return code == TRAP_TRACE ? "EXCEPTION_SINGLE_STEP" : "EXCEPTION_BREAKPOINT";
    default: return nullptr;
  }
}

// --- Where a frame lies: its module from /proc/self/maps, its symbol from the module's ELF
// symbol tables. Only open, read, pread and close, into fixed buffers.

bool ParseHex(const char*& p, const char* end, uintptr_t& out) {
  // Leaves p at the first character that is not a lower-case hexadecimal digit, so the caller can
  // go on from there; false when there was no digit at all.
  out = 0;
  const char* start = p;
  for (; p < end; ++p) {
    char c = *p;
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (v < 0) break;
    out = out * 16 + static_cast<uintptr_t>(v);
  }
  return p > start;
}

struct FrameModule {
  char path[256];
  uintptr_t fileOffset;  // of the address within the module's file
};

// One line of the maps file: "start-end perms offset dev inode path".
bool MatchMapsLine(const char* line, const char* end, uintptr_t address, FrameModule& out) {
  const char* p = line;
  uintptr_t start = 0, stop = 0, offset = 0;
  if (!ParseHex(p, end, start) || p >= end || *p != '-') return false;
  ++p;
  if (!ParseHex(p, end, stop) || address < start || address >= stop) return false;
  for (int field = 0; field < 1 && p < end; ++field) {
    while (p < end && *p == ' ') ++p;
    while (p < end && *p != ' ') ++p;  // permissions
  }
  while (p < end && *p == ' ') ++p;
  if (!ParseHex(p, end, offset)) return false;
  for (int field = 0; field < 2 && p < end; ++field) {  // device, inode
    while (p < end && *p == ' ') ++p;
    while (p < end && *p != ' ') ++p;
  }
  while (p < end && *p == ' ') ++p;
  // The path is the rest of the line, so spaces in it survive. It is cut at 255 characters and
  // stays empty for a mapping without a name.
  size_t n = 0;
  while (p < end && n + 1 < sizeof out.path) out.path[n++] = *p++;
  out.path[n] = '\0';
  // For "7f10000-7f12000 r-xp 1000 ..." the address 0x7f10234 lies 0x234 into the mapping, which
  // begins at 0x1000 in the file, so the result is 0x1234.
  out.fileOffset = address - start + offset;
  return true;
}

// Searches the maps file piece by piece, because its length is unknown and the handler must not
// allocate. When no mapping holds the address, the result is false and the contents of out are not
// to be used.
bool FindModule(uintptr_t address, FrameModule& out) {
  int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[4096];
  size_t kept = 0;
  bool found = false;
  for (;;) {
    ssize_t n = read(fd, buffer + kept, sizeof buffer - kept);
    if (n <= 0) break;
    size_t filled = kept + static_cast<size_t>(n);
    size_t lineStart = 0;
    for (size_t i = 0; i < filled && !found; ++i) {
      if (buffer[i] != '\n') continue;
      found = MatchMapsLine(buffer + lineStart, buffer + i, address, out);
      lineStart = i + 1;
    }
    if (found) break;
    // A line longer than the buffer is dropped.
    kept = lineStart < filled ? filled - lineStart : 0;
    // With a full buffer the next read would ask for 0 bytes, get 0 and look like the end of the
    // file.
    if (kept == sizeof buffer) kept = 0;
    // Moves the unfinished last line to the front so that the next read completes it: with 4096
    // bytes filled and the last line break at 4000, 95 bytes are kept.
    memmove(buffer, buffer + lineStart, kept);
  }
  close(fd);
  return found;
}

// Reads at an absolute position without moving the file's own, so the tables can be read in
// whatever order they refer to each other. A short read counts as failure.
template <typename T>
bool ReadAt(int fd, uint64_t offset, T& out) {
  return pread(fd, &out, sizeof out, static_cast<off_t>(offset)) ==
         static_cast<ssize_t>(sizeof out);
}

// The function symbol of the module file that holds the file offset; its name (as stored) and
// the distance into it. False when the file has no symbol there.
bool FindSymbol(const char* path, uintptr_t fileOffset, char* name, size_t nameSize,
                uintptr_t& distance) {
  // Names such as "[vdso]" and the empty name of an anonymous mapping are not files that could be
  // opened.
  if (path[0] != '/') return false;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool found = false;
  Elf64_Ehdr header;
  // The tables are read straight into the 64-bit structures, so a file of another class or with
  // other entry sizes is turned away here.
  if (ReadAt(fd, 0, header) && memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 &&
      header.e_ident[EI_CLASS] == ELFCLASS64 && header.e_shentsize == sizeof(Elf64_Shdr) &&
      header.e_phentsize == sizeof(Elf64_Phdr)) {
    // The address as the file's symbols see it.
    uint64_t vaddr = 0;
    bool mapped = false;
    for (unsigned i = 0; i < header.e_phnum && !mapped; ++i) {
      Elf64_Phdr segment;
      if (!ReadAt(fd, header.e_phoff + i * sizeof segment, segment)) break;
      if (segment.p_type == PT_LOAD && fileOffset >= segment.p_offset &&
          fileOffset < segment.p_offset + segment.p_filesz) {
        // File offset 0x1234 in a segment with p_offset 0x1000 and p_vaddr 0x401000 gives
        // 0x401234, the numbering that st_value uses.
        vaddr = segment.p_vaddr + (fileOffset - segment.p_offset);
        mapped = true;
      }
    }
    // The full symbol table when the file kept it, else the exported ones.
    for (uint32_t wanted : {uint32_t(SHT_SYMTAB), uint32_t(SHT_DYNSYM)}) {
      if (!mapped || found) break;
      for (unsigned i = 0; i < header.e_shnum && !found; ++i) {
        Elf64_Shdr table, strings;
        if (!ReadAt(fd, header.e_shoff + i * sizeof table, table)) break;
        if (table.sh_type != wanted || table.sh_entsize != sizeof(Elf64_Sym)) continue;
        // The sh_link field of a symbol table is the index of the section that holds its names.
        if (!ReadAt(fd, header.e_shoff + table.sh_link * sizeof strings, strings)) break;
        const uint64_t count = table.sh_size / sizeof(Elf64_Sym);
        Elf64_Sym best{};
        bool any = false;
        // A table of 300 symbols is read as 128, 128 and 44, so its size does not matter to the
        // small stack the handler runs on.
        Elf64_Sym chunk[128];
        for (uint64_t at = 0; at < count;) {
          uint64_t take = count - at < 128 ? count - at : 128;
          ssize_t got = pread(fd, chunk, take * sizeof(Elf64_Sym),
                              static_cast<off_t>(table.sh_offset + at * sizeof(Elf64_Sym)));
          if (got != static_cast<ssize_t>(take * sizeof(Elf64_Sym))) break;
          for (uint64_t k = 0; k < take; ++k) {
            const Elf64_Sym& sym = chunk[k];
            // A value of 0 marks a function that the module imports and does not hold itself.
            if (ELF64_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_value == 0) continue;
            // A symbol stored without a size matches its first address only.
            if (vaddr < sym.st_value || vaddr >= sym.st_value + (sym.st_size ? sym.st_size : 1))
              continue;
            best = sym;
            any = true;
          }
          at += take;
        }
        if (!any) continue;
        // The read may take in the names that follow, but each ends with its own zero byte, so the
        // text stops at the right place. A name longer than the buffer is cut.
        ssize_t got =
            pread(fd, name, nameSize - 1, static_cast<off_t>(strings.sh_offset + best.st_name));
        if (got <= 0) continue;
        name[got] = '\0';
        if (name[0] == '\0') continue;
        distance = static_cast<uintptr_t>(vaddr - best.st_value);
        found = true;
      }
    }
  }
  close(fd);
  return found;
}

// "\t\t0x<address> (File and line unavailable): <symbol>+0x<n> (<module>+0x<offset>)", the
// symbol "(Unavailable)" when the module's file has none there.
void PutFrame(uintptr_t address) {
  char hex[2 * sizeof(uintptr_t) + 1];
  Hex(address, hex, 8);
  Put("\t\t0x");
  Put(hex);
  Put(" (File and line unavailable): ");
  FrameModule module;
  if (!FindModule(address, module)) {
    Put("(Unavailable)\r\n");
    return;
  }
  // Static to spare the handler's stack. One buffer serves all calls, which works because
  // g_insideCrashLogging lets one trace run at a time.
  static char symbol[200];
  uintptr_t distance = 0;
  if (FindSymbol(module.path, module.fileOffset, symbol, sizeof symbol, distance)) {
    Put(symbol);
    Hex(distance, hex, 1);
    Put("+0x");
    Put(hex);
  } else {
    Put("(Unavailable)");
  }
  const char* base = module.path;
  for (const char* p = module.path; *p; ++p)
    if (*p == '/') base = p + 1;
  Put(" (");
  Put(*base ? base : "(anonymous)");
  Hex(module.fileOffset, hex, 1);
  Put("+0x");
  Put(hex);
  Put(")\r\n");
}

void StartApologyProcess() {
  if (g_program[0] == '\0') return;
  // The parent goes on at once without waiting for the child, and so does a process whose fork
  // failed with -1.
  pid_t child = fork();
  if (child != 0) return;
  char* argv[] = {g_program, const_cast<char*>(kCrashReportSwitch), g_tag, nullptr};
  execve(g_program, argv, environ);
  // Reached only when execve failed. Unlike exit, this runs no exit handlers and flushes no
  // buffers copied from the parent.
  _exit(127);
}

void OnFatalSignal(int signal, siginfo_t* info, void* context);

// The address of the interrupted instruction, not of the memory it touched. Where it is 0,
// OnFatalSignal leaves that first frame out.
uintptr_t FaultAddress(void* context) {
#if defined(__x86_64__)
  auto* uc = static_cast<ucontext_t*>(context);
  return uc ? static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]) : 0;
#else
  (void)context;
  return 0;
#endif
}

void* HandlerOf(int signal) {
  // Passing no new action only queries the current one. SA_SIGINFO tells which of the two handler
  // fields is in use.
  struct sigaction now {};
  if (sigaction(signal, nullptr, &now) != 0) return nullptr;
  return (now.sa_flags & SA_SIGINFO) ? reinterpret_cast<void*>(now.sa_sigaction)
                                     : reinterpret_cast<void*>(now.sa_handler);
}

// True when the runtime behind ours mended the fault (it leaves the handlers as they were; one
// that gives up puts the default back or ends the process).
bool OfferToChained(int signal, siginfo_t* info, void* context) {
  if (signal <= 0 || signal >= NSIG || !g_chained[signal].active) return false;
  const Chained& chained = g_chained[signal];
  FrameModule module;
  // Code made at run time lies in a mapping without a file, so an address with no module or no
  // absolute path counts as generated.
  bool generated = !FindModule(FaultAddress(context), module) || module.path[0] != '/';
  if (!generated && strcmp(module.path, chained.module) != 0) return false;
  // SIG_DFL is a null pointer. With SA_RESETHAND the kernel would already have put it here and the
  // last check would fail, which is why InstallCrashHandler clears that flag for chained signals.
  void* before = HandlerOf(signal);
  const struct sigaction& previous = chained.previous;
  if (previous.sa_flags & SA_SIGINFO) {
    previous.sa_sigaction(signal, info, context);
  } else {
    previous.sa_handler(signal);
  }
  return before != nullptr && HandlerOf(signal) == before;
}

void OnFatalSignal(int signal, siginfo_t* info, void* context) {
  // Returning runs the interrupted instruction again, now that the runtime has mended the cause.
  if (OfferToChained(signal, info, context)) return;
  // A second crash during the trace, of another kind or in another thread, finds the flag set and
  // goes straight on to ending the process.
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
    // Left before the stack trace, so that a failure while walking the frames does not cost the
    // record.
    LeavePendingReport(name ? name : "Unknown SE type");
    Put("):\r\nStack trace:\r\n");
    // The faulting instruction first, then the frames below the handler and the trampoline.
    if (uintptr_t address = FaultAddress(context)) PutFrame(address);
    void* frames[64];
    int count = backtrace(frames, 64);
    for (int i = 2; i < count; ++i) PutFrame(reinterpret_cast<uintptr_t>(frames[i]));
    g_insideCrashLogging = false;
  }
  StartApologyProcess();
  // The default action now ends the process.
  struct sigaction fallback {};
  // Chained signals still have this handler installed, so the default must be set explicitly. The
  // signal stays blocked while its handler runs; the raise therefore takes effect when the handler
  // returns.
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal, &fallback, nullptr);
  raise(signal);
}

}  // namespace

// For use outside the handler, since it formats and allocates. SIGABRT has no name in the table,
// so signal 6 gives "Unknown SE type (0x00000006)".
std::string CrashSignalName(int signal, int code) {
  const char* name = SignalName(signal, code);
  if (name) return name;
  char buffer[260];
  snprintf(buffer, sizeof buffer, "Unknown SE type (0x%08x)", static_cast<unsigned>(signal));
  return buffer;
}

int ReportPendingCrashes() {
  std::string path = TMRVP_GetPendingCrashReportsPath();
  if (path.empty()) return 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return 0;
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  in.close();
  // Removed before reporting, so that a crash during the reports cannot bring the same lines back
  // at every start.
  unlink(path.c_str());
  for (const std::string& line : lines) {
    size_t first = line.find('\t');
    // The tag ends at the first tab; a line without one is taken whole, because find then returns
    // npos.
    std::string tag = line.substr(0, first);
    TMRVU_LogMessage("An earlier crash: %s", line.c_str());
    // The tag names where the handler was installed; the line says which program crashed.
    TMRVU_Client().LogAndReportError("WINDOWS", "TmUnhandledExceptionFilter", __FILE__, 538,
                                     "TmUnhandledExceptionFilter", tag);
  }
  return static_cast<int>(lines.size());
}

std::string CrashApologyText() {
  return "We are sorry, but this Tallmark application has encountered a problem and it needs "
         "to close.\n\nWould you like to restart the application now?";
}

void InstallCrashHandler(const std::string& tag, const std::string& program,
                         const std::string& logPath, bool keepOtherHandlers) {
  std::string path = logPath.empty() ? EarlyLog_DefaultPath() : logPath;
  // A repeated call keeps the log opened first, while the program, tag and paths below are
  // replaced.
  if (g_logFd < 0 && !path.empty()) {
    g_logFd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  }
  // A path that does not fit becomes empty instead of being cut, since a cut path would name
  // another file. An empty program means that none is started after a crash.
  snprintf(g_program, sizeof g_program, "%s", program.size() < kMaxArgument ? program.c_str() : "");
  snprintf(g_tag, sizeof g_tag, "%s", tag.c_str());
  std::string pending = TMRVP_GetPendingCrashReportsPath();
  snprintf(g_pendingPath, sizeof g_pendingPath, "%s",
           pending.size() < kMaxArgument ? pending.c_str() : "");
  std::string self = lumo::port::ExecutablePath();
  // Without a slash rfind returns npos, and adding 1 wraps it to 0, so the whole text is used.
  snprintf(g_processName, sizeof g_processName, "%s", self.substr(self.rfind('/') + 1).c_str());
  // Loads the unwinder now: the first backtrace may allocate, which a handler must not.
  void* warm[2];
  backtrace(warm, 2);
  stack_t stack{};
  stack.ss_sp = g_altStack;
  stack.ss_size = sizeof g_altStack;
  sigaltstack(&stack, nullptr);
  struct sigaction action {};
  action.sa_sigaction = OnFatalSignal;
  // SA_ONSTACK selects the alternate stack above. SA_RESETHAND restores the default as the handler
  // starts, so the handler cannot be entered again and again for the same signal.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (int signal : kSignals) {
    struct sigaction current {};
    // Our own handler does not count as another one: chaining to it on a repeated call would make
    // it call itself.
    bool other = keepOtherHandlers && sigaction(signal, nullptr, &current) == 0 &&
                 ((current.sa_flags & SA_SIGINFO)
                      ? current.sa_sigaction != nullptr && current.sa_sigaction != OnFatalSignal
                      : current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN);
    // Only these two signals are chained; for the rest a handler that is already there stays in
    // sole charge.
    if (other && signal != SIGSEGV && signal != SIGBUS) continue;
    struct sigaction mine = action;
    Chained& chained = g_chained[signal];
    if (other) {
      // Behind ours, so that a fault of our own code still leaves its record.
      chained.previous = current;
      // The module is found from the handler's entry address, and OfferToChained later compares it
      // with the module of the faulting instruction.
      void* entry = (current.sa_flags & SA_SIGINFO) ? reinterpret_cast<void*>(current.sa_sigaction)
                                                    : reinterpret_cast<void*>(current.sa_handler);
      FrameModule module;
      bool known = FindModule(reinterpret_cast<uintptr_t>(entry), module);
      snprintf(chained.module, sizeof chained.module, "%s", known ? module.path : "");
      chained.active = true;
    } else if (current.sa_sigaction != OnFatalSignal) {
      // Skipped when our handler is found already installed, so a repeated call that keeps other
      // handlers does not lose the runtime chained earlier.
      chained.active = false;
    }
    // Whether the runtime mended the fault shows in the handler it leaves in place.
    if (chained.active) mine.sa_flags &= ~SA_RESETHAND;
    sigaction(signal, &mine, nullptr);
  }
  TMRVU_LogMessage("TmUnhandledExceptionFilter installed (%s)", tag.c_str());
  if (g_chained[SIGSEGV].active) {
    TMRVU_LogMessage(
        "TmUnhandledExceptionFilter: faults of %s and of generated code go there first",
        g_chained[SIGSEGV].module[0] ? g_chained[SIGSEGV].module : "(unknown module)");
  }
}

}  // namespace TMRVP
