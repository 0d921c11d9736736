// Following another process's life, this process's memory use, thread priority and the
// immediate end of the process: what the indexer's watchdogs need of the system.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace lumo::port {

// A handle that notices when the process ends; -1 when the process does not exist, is not
// owned by this process's user, or cannot be followed.
int OpenProcessWatch(pid_t pid);
// True once the watched process has ended (or the handle is unusable).
bool ProcessHasEnded(int watch);
void CloseProcessWatch(int watch);

// Bytes of this process's resident memory; -1 when unknown.
int64_t ResidentSetBytes();

// Idle scheduling for the calling thread (or back to normal).
void SetCurrentThreadIdle(bool idle);
bool IsCurrentThreadIdle();

// Ends the process at once with the code: no destructors, no exit handlers.
[[noreturn]] void TerminateCurrentProcess(int code);

}  // namespace lumo::port

namespace lumo::port {
// The parent of a process from the process table; -1 when unknown.
pid_t ParentProcessOf(pid_t pid);
}  // namespace lumo::port

namespace lumo::port {
// Waits for a child of this process to end; its exit code, or -1 when it did not exit normally.
int WaitForChildExit(pid_t pid);
}  // namespace lumo::port
