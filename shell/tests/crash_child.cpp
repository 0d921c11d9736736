// Installs the crash handler and crashes; started again as the apology process, it records
// that it ran instead of asking anyone.
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "port/System.h"
#include "platform/CrashHandler.h"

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
