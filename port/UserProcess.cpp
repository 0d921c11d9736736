/*
 * Starts programs with an explicit argument vector and environment, looks up accounts, and gives
 * up root for a chosen account. An identity goes to StartProgramAsUser, which changes user only in
 * a forked child, or to BecomeUser, which changes the calling process itself. Both refuse uid 0
 * and set supplementary groups, then group, then user, because the first two need rights that the
 * last one drops.
 */
#include "port/UserProcess.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

extern char** environ;

namespace lumo::port {

namespace {

// The pointers borrow from texts, which must outlive the result and stay unchanged; exec needs the
// closing null.
std::vector<char*> Pointers(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (const auto& t : texts) out.push_back(const_cast<char*>(t.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

StartResult StartProgram(const std::string& program, const std::vector<std::string>& argv,
                         const std::vector<std::string>& environment) {
  StartResult result;
  auto args = Pointers(argv);
  auto env = Pointers(environment);
  pid_t pid = -1;
  // posix_spawn returns the error number itself instead of setting errno, and takes program as a
  // path without searching PATH.
  int rc = posix_spawn(&pid, program.c_str(), nullptr, nullptr, args.data(), env.data());
  if (rc != 0) {
    result.error = rc;
    return result;
  }
  result.started = true;
  result.pid = pid;
  return result;
}

StartResult StartProgramAsUser(const UserIdentity& user, const std::string& program,
                               const std::vector<std::string>& argv,
                               const std::vector<std::string>& environment) {
  StartResult result;
  if (user.uid == 0) {
    result.error = EPERM;
    return result;
  }
  // The group list is looked up here: the child may only make async-signal-safe calls.
  std::vector<gid_t> groups(64);
  int groupCount = static_cast<int>(groups.size());
  // When 64 entries are too few, the call fails and stores the needed count: with 70 groups, the
  // list grows to 70 and the second call fits.
  if (getgrouplist(user.name.c_str(), user.gid, groups.data(), &groupCount) < 0) {
    groups.resize(static_cast<size_t>(groupCount));
    if (getgrouplist(user.name.c_str(), user.gid, groups.data(), &groupCount) < 0) {
      result.error = EINVAL;
      return result;
    }
  }
  // Cuts the list to the groups found; the unused entries are zero, and gid 0 is root's group.
  groups.resize(static_cast<size_t>(groupCount));
  auto args = Pointers(argv);
  auto env = Pointers(environment);
  int pipeFds[2];
  // Close-on-exec makes the pipe report the outcome: a successful execve closes the child's end
  // and the parent reads 0 bytes, while a failure sends the errno.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    result.error = errno;
    return result;
  }
  pid_t pid = fork();
  if (pid < 0) {
    result.error = errno;
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    return result;
  }
  if (pid == 0) {
    // Child: only async-signal-safe calls from here on.
    int err = 0;
    if (setgroups(groups.size(), groups.data()) != 0 || setgid(user.gid) != 0 ||
        setuid(user.uid) != 0 || getuid() == 0 || geteuid() == 0) {
      // The checks for a remaining root id set no errno, so EPERM stands in when it is zero.
      err = errno ? errno : EPERM;
    } else {
      execve(program.c_str(), args.data(), env.data());
      err = errno;
    }
    ssize_t ignored = write(pipeFds[1], &err, sizeof err);
    (void)ignored;
    _exit(127);
  }
  ::close(pipeFds[1]);
  // The parent's write end had to be closed first, or read would never see the end of the pipe.
  int childError = 0;
  ssize_t n;
  do {
    n = read(pipeFds[0], &childError, sizeof childError);
  } while (n < 0 && errno == EINTR);
  ::close(pipeFds[0]);
  if (n == static_cast<ssize_t>(sizeof childError)) {
    result.error = childError;
    return result;
  }
  result.started = true;
  result.pid = pid;
  return result;
}

namespace {

bool SameNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if ((x >= 'A' && x <= 'Z' ? x + 32 : x) != (y >= 'A' && y <= 'Z' ? y + 32 : y)) return false;
  }
  return true;
}

// Copies the texts out, since the passwd fields point into a buffer that is later freed or reused.
UserIdentity FromPasswd(const passwd& pw) {
  return {pw.pw_uid, pw.pw_gid, pw.pw_name ? pw.pw_name : "", pw.pw_dir ? pw.pw_dir : ""};
}

}  // namespace

std::optional<UserIdentity> FindUserNoCase(const std::string& name) {
  if (name.empty()) return std::nullopt;
  std::vector<char> buffer(16384);
  passwd pw{};
  passwd* found = nullptr;
  // An exact match wins: with accounts Web and web, "web" finds the second even if Web is listed
  // first. Only without one does the scan below ignore case.
  if (getpwnam_r(name.c_str(), &pw, buffer.data(), buffer.size(), &found) == 0 && found)
    return FromPasswd(pw);
  std::optional<UserIdentity> match;
  setpwent();
  while (passwd* entry = getpwent()) {
    if (entry->pw_name && SameNoCase(entry->pw_name, name)) {
      match = FromPasswd(*entry);
      break;
    }
  }
  endpwent();
  return match;
}

int BecomeUser(const UserIdentity& user) {
  if (user.uid == 0) return EPERM;
  if (initgroups(user.name.c_str(), user.gid) != 0) return errno ? errno : EPERM;
  if (setgid(user.gid) != 0 || setuid(user.uid) != 0) return errno ? errno : EPERM;
  // setuid(0) is a probe that must fail: success would mean root can still be regained.
  if (getuid() == 0 || geteuid() == 0 || setuid(0) == 0) return EPERM;
  setenv("HOME", user.home.c_str(), 1);
  setenv("USER", user.name.c_str(), 1);
  setenv("LOGNAME", user.name.c_str(), 1);
  for (const char* name : {"XDG_RUNTIME_DIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
    unsetenv(name);
  std::string runtime = UserRuntimeFolder(user.uid);
  if (!runtime.empty()) setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  return 0;
}

uid_t EffectiveUserId() { return geteuid(); }

std::string UserRuntimeFolder(uid_t uid) {
  std::string folder = "/run/user/" + std::to_string(uid);
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid) return folder;
  return {};
}

uint32_t CurrentThreadId() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

}  // namespace lumo::port
