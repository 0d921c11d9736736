/*
 * Answers questions about the process, user and machine from system calls and the password
 * database, and starts child programs. Both start functions share Spawn and differ in who collects
 * the child: SpawnProgram records the id in g_children, which ReapEndedChildren goes through at
 * the next such start or when called, while SpawnCollectedProgram gives each child a waiting
 * thread. g_childrenLock guards the set.
 */
#include "port/System.h"

#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <thread>

extern char** environ;

namespace lumo::port {
namespace {

std::mutex g_childrenLock;
std::set<pid_t> g_children;

}  // namespace

std::string ExecutablePath() {
  std::string buf(4096, '\0');
  // readlink writes no terminating zero, so its count sets the length.
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return std::string();
  buf.resize(static_cast<size_t>(n));
  return buf;
}

int CurrentProcessId() { return static_cast<int>(getpid()); }

namespace {

pid_t Spawn(const std::string& program, const std::vector<std::string>& argv, int* error) {
  std::vector<char*> args;
  // These pointers lead into argv's strings, which must stay unchanged until posix_spawn returns.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 puts the child in a new group named by its own id. The empty mask keeps signals that
  // the calling thread blocks from staying blocked in the child.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  pid_t pid = -1;
  // The error number is the return value; errno is not consulted.
  int rc = posix_spawn(&pid, program.c_str(), nullptr, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    if (error) *error = rc;
    return -1;
  }
  return pid;
}

}  // namespace

pid_t SpawnProgram(const std::string& program, const std::vector<std::string>& argv, int* error) {
  ReapEndedChildren();
  pid_t pid = Spawn(program, argv, error);
  if (pid <= 0) return pid;
  std::lock_guard<std::mutex> g(g_childrenLock);
  g_children.insert(pid);
  return pid;
}

pid_t SpawnCollectedProgram(const std::string& program, const std::vector<std::string>& argv,
                            int* error) {
  // The id stays out of g_children, so ReapEndedChildren does not compete with the thread for this
  // child.
  pid_t pid = Spawn(program, argv, error);
  if (pid <= 0) return pid;
  // The waiter touches nothing but the child's id, so it may outlive everything at exit.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return pid;
}

void ReapEndedChildren() {
  std::lock_guard<std::mutex> g(g_childrenLock);
  for (auto it = g_children.begin(); it != g_children.end();) {
    int status = 0;
    // A running child gives 0 and stays in the set. ECHILD means there is no such child left to
    // wait for, so its id is dropped too.
    pid_t r = waitpid(*it, &status, WNOHANG);
    if (r == *it || (r < 0 && errno == ECHILD)) {
      it = g_children.erase(it);
    } else {
      ++it;
    }
  }
}

std::string LoginName() {
  passwd pw{};
  passwd* found = nullptr;
  std::string buf(16384, '\0');
  // A user without an entry gives 0 with found null, so both are checked. The strings of pw live
  // in buf and are copied into the result before buf goes.
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !pw.pw_name) {
    return std::string();
  }
  return pw.pw_name;
}

std::string PasswdHome() {
  passwd pw{};
  passwd* found = nullptr;
  std::string buf(16384, '\0');
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !pw.pw_dir) {
    return std::string();
  }
  return pw.pw_dir;
}

bool GetKernelInfo(KernelInfo* info) {
  utsname u{};
  if (uname(&u) != 0) return false;
  info->release = u.release;
  info->machine = u.machine;
  return true;
}

int64_t TotalMemoryBytes() {
  struct sysinfo si {};
  if (sysinfo(&si) != 0) return -1;
  // totalram counts units of mem_unit bytes; both are widened first so the product is computed in
  // 64 bits.
  return static_cast<int64_t>(si.totalram) * static_cast<int64_t>(si.mem_unit);
}

bool DiskSpace(const std::string& path, uint64_t* total, uint64_t* available) {
  struct statvfs s {};
  if (statvfs(path.c_str(), &s) != 0) return false;
  *total = static_cast<uint64_t>(s.f_blocks) * s.f_frsize;
  *available = static_cast<uint64_t>(s.f_bavail) * s.f_frsize;
  return true;
}

bool LocalTime(int64_t seconds, struct tm* out) {
  time_t t = static_cast<time_t>(seconds);
  return localtime_r(&t, out) != nullptr;
}

bool RandomBytes(void* buffer, size_t size) {
  auto* p = static_cast<unsigned char*>(buffer);
  size_t done = 0;
  while (done < size) {
    // The kernel may deliver fewer bytes than asked, so each pass continues at done. A size of 0
    // succeeds without a call.
    ssize_t n = getrandom(p + done, size - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace lumo::port
