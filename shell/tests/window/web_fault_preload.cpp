// Preloaded into the program a window test starts. In WebKit's web process it makes a real
// access fault in its own code once the file named by LUMO_TEST_WEB_FAULT appears (and takes the
// file away first, so that the restarted program runs on).
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

char g_mark[4096];

void* WaitAndFault(void*) {
  while (access(g_mark, F_OK) != 0) usleep(50 * 1000);
  unlink(g_mark);
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  *static_cast<volatile int*>(page) = 1;
  return nullptr;
}

__attribute__((constructor)) void StartWatching() {
  const char* mark = getenv("LUMO_TEST_WEB_FAULT");
  if (!mark || strlen(mark) >= sizeof g_mark) return;
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return;
  exe[n] = '\0';
  const char* base = strrchr(exe, '/');
  base = base ? base + 1 : exe;
  if (strncmp(base, "WebKitWebProcess", 16) != 0) return;
  strcpy(g_mark, mark);
  pthread_t thread;
  if (pthread_create(&thread, nullptr, WaitAndFault, nullptr) == 0) pthread_detach(thread);
}

}  // namespace
