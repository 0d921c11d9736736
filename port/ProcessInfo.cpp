/*
 * Asks the kernel for the ids and converts times with localtime_r, which avoids the C library's
 * shared buffer.
 */
#include "port/ProcessInfo.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace lumo {

uint32_t CurrentProcessId() { return static_cast<uint32_t>(::getpid()); }

uint32_t CurrentThreadId() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

std::tm LocalTime(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm;
}

}  // namespace lumo
