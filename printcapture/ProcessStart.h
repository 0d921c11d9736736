// Starting another program with an argument vector (never through a shell).
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace lumo::printcapture {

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

}  // namespace lumo::printcapture
