// Installs the crash handler and crashes; started again as the apology process, it records
// that it ran instead of asking anyone.
#include <signal.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "port/System.h"
#include "platform/CrashHandler.h"

namespace {

// A runtime that mends faults on its own page, as the script engine does, and gives a fault
// elsewhere back to the default action.
void* g_runtimePage = nullptr;

void RuntimeHandler(int signal, siginfo_t* info, void*) {
  if (info && info->si_addr == g_runtimePage) {
    mprotect(g_runtimePage, 4096, PROT_READ | PROT_WRITE);
    return;
  }
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigaction(signal, &fallback, nullptr);
}

void* NoAccessPage() { return mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0); }

// "chained-mended": a fault the runtime mends; "chained-unmended": one in this program it
// gives up on; "chained-elsewhere": one in the C library's code.
int RunBehindRuntime(const std::string& how) {
  g_runtimePage = NoAccessPage();
  struct sigaction runtime {};
  runtime.sa_sigaction = RuntimeHandler;
  runtime.sa_flags = SA_SIGINFO;
  sigemptyset(&runtime.sa_mask);
  sigaction(SIGSEGV, &runtime, nullptr);
  TMRVP::InstallCrashHandler("001", lumo::port::ExecutablePath(),
                             getenv("LUMO_CRASH_LOG") ? getenv("LUMO_CRASH_LOG") : "", true);
  if (how == "chained-mended") *static_cast<volatile int*>(g_runtimePage) = 1;
  if (how == "chained-unmended") *static_cast<volatile int*>(NoAccessPage()) = 1;
  if (how == "chained-elsewhere") {
    void* (*volatile set)(void*, int, size_t) = memset;
    set(NoAccessPage(), 1, 4096);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && strcmp(argv[1], TMRVP::kCrashReportSwitch) == 0) {
    const char* mark = getenv("LUMO_CRASH_MARK");
    if (mark) {
      FILE* f = fopen(mark, "w");
      if (f) {
        fprintf(f, "restarted %s\n", argv[2]);
        fclose(f);
      }
    }
    return 0;
  }
  if (argc >= 2 && strncmp(argv[1], "chained-", 8) == 0) return RunBehindRuntime(argv[1]);
  TMRVP::InstallCrashHandler("001", lumo::port::ExecutablePath(),
                             getenv("LUMO_CRASH_LOG") ? getenv("LUMO_CRASH_LOG") : "");
  if (argc >= 2 && strcmp(argv[1], "segv") == 0) {
    // A real fault on a page that may not be touched.
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile int*>(page) = 1;
  }
  if (argc >= 2 && strcmp(argv[1], "abort") == 0) abort();
  return 0;
}
