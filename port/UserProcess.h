// Accounts and starting programs as them, with an argument vector (never through a shell).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lumo::port {

struct StartResult {
  bool started = false;
  int error = 0;  // errno of the failure
  pid_t pid = -1;
};

// Starts program with argv (argv[0] included) and the given environment ("NAME=value").
StartResult StartProgram(const std::string& program, const std::vector<std::string>& argv,
                         const std::vector<std::string>& environment);

// The current process's environment as "NAME=value" texts.
std::vector<std::string> CurrentEnvironment();

struct UserIdentity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
  std::string home;
};

// Starts program as another user: supplementary groups, group and user are set in the child
// before the program is executed. Needs the rights to change user; never starts as root.
StartResult StartProgramAsUser(const UserIdentity& user, const std::string& program,
                               const std::vector<std::string>& argv,
                               const std::vector<std::string>& environment);

// Turns this process into user for good (supplementary groups, group, then user), with HOME,
// USER and LOGNAME of the account and no XDG folder of the caller's. 0, or the errno of the
// failure; never becomes root and fails when root could be regained.
int BecomeUser(const UserIdentity& user);

// The account whose name equals name without regard to ASCII case.
std::optional<UserIdentity> FindUserNoCase(const std::string& name);
uid_t EffectiveUserId();
// The user's runtime folder (/run/user/<uid>) when it exists and belongs to the user; else empty.
std::string UserRuntimeFolder(uid_t uid);
// The kernel's id of the calling thread.
uint32_t CurrentThreadId();

}  // namespace lumo::port
