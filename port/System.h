// Process, user and machine facts from the operating system, and starting programs.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace lumo::port {

// Full path of the running executable; empty when it cannot be read.
std::string ExecutablePath();
int CurrentProcessId();

// Starts program with argv (argv[0] included) and this process's environment, never through a
// shell; the child gets its own process group so a terminal's signals do not reach it.
// Answers the child's id, or -1 (errno in *error).
pid_t SpawnProgram(const std::string& program, const std::vector<std::string>& argv,
                   int* error = nullptr);
// The same for a child nobody waits for: it is collected as soon as it ends (a long-running
// process starts such children again and again, and each finished one would stay a zombie
// until the next start). Only this layer waits for it.
pid_t SpawnCollectedProgram(const std::string& program, const std::vector<std::string>& argv,
                            int* error = nullptr);
// Collects children of SpawnProgram that have ended, so none stays a zombie.
void ReapEndedChildren();

// The effective user's login name; empty when unknown.
std::string LoginName();
// The effective user's home folder from the password database; empty when unknown.
std::string PasswdHome();

struct KernelInfo {
  std::string release;  // "6.1.0-18-amd64"
  std::string machine;  // "x86_64"
};
bool GetKernelInfo(KernelInfo* info);

// Bytes of physical memory; -1 when unknown.
int64_t TotalMemoryBytes();
// Size and free bytes of the file system holding path; false when unknown.
bool DiskSpace(const std::string& path, uint64_t* total, uint64_t* available);

// Local broken-down time of seconds since 1970; false when the C library cannot convert it.
bool LocalTime(int64_t seconds, struct tm* out);

// Fills buffer with bytes from the kernel's random source; false on failure.
bool RandomBytes(void* buffer, size_t size);

}  // namespace lumo::port
