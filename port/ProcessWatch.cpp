/*
 * Follows processes through Linux interfaces: a pidfd for a process's end, /proc for memory use
 * and parentage, waitpid for a child's exit code. A watch is a plain descriptor: OpenProcessWatch
 * makes it, ProcessHasEnded polls it without waiting, as often as needed, and CloseProcessWatch
 * releases it.
 */
#include "port/ProcessWatch.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace lumo::port {

int OpenProcessWatch(pid_t pid) {
  if (pid <= 0) return -1;
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return -1;
  // Checked after the pidfd is held, so the id cannot be reused by another process in between.
  struct stat st;
  std::string proc = "/proc/" + std::to_string(pid);
  // The owner of the /proc entry stands for the process's user; without an entry the process is
  // gone and is refused as well.
  if (::stat(proc.c_str(), &st) != 0 || st.st_uid != ::geteuid()) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

bool ProcessHasEnded(int watch) {
  if (watch < 0) return true;
  struct pollfd p = {watch, POLLIN, 0};
  // With a zero timeout, 0 means still running; a pidfd becomes readable when its process ends.
  int n = ::poll(&p, 1, 0);
  if (n < 0) return true;
  return n > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL));
}

void CloseProcessWatch(int watch) {
  if (watch >= 0) ::close(watch);
}

int64_t ResidentSetBytes() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return -1;
  long long size = 0, resident = 0;
  // The counts are in pages and the second is the resident set: 2,500 pages of 4,096 bytes give
  // 10,240,000.
  int n = std::fscanf(f, "%lld %lld", &size, &resident);
  std::fclose(f);
  if (n != 2) return -1;
  long page = ::sysconf(_SC_PAGESIZE);
  return page > 0 ? resident * page : -1;
}

void SetCurrentThreadIdle(bool idle) {
  struct sched_param param = {};
  // 0 is the calling thread on Linux.
  ::sched_setscheduler(0, idle ? SCHED_IDLE : SCHED_OTHER, &param);
}

bool IsCurrentThreadIdle() { return ::sched_getscheduler(0) == SCHED_IDLE; }

void TerminateCurrentProcess(int code) {
  // _exit does not flush stdio buffers, so pending output is written here.
  std::fflush(nullptr);
  ::_exit(code);
}

}  // namespace lumo::port

namespace lumo::port {

pid_t ParentProcessOf(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return -1;
  char buffer[1024];
  size_t n = std::fread(buffer, 1, sizeof buffer - 1, f);
  std::fclose(f);
  buffer[n] = 0;
  // The command name in parentheses may hold anything; the fields follow its last ")".
  std::string text(buffer, n);
  // In "7 (a) b) S 1" the last ")" leaves " S 1", so the parent is 1.
  size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  char state = 0;
  int parent = -1;
  if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &parent) != 2) return -1;
  return parent;
}

}  // namespace lumo::port

#include <sys/wait.h>

namespace lumo::port {

int WaitForChildExit(pid_t pid) {
  int status = 0;
  pid_t r;
  do {
    // Repeated only when a signal interrupted the wait.
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace lumo::port
