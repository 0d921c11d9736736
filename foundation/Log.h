// The one logging entry point of all code.
#pragma once

#include <cstdarg>

namespace TMUtil {

enum LogLevel : int {
  kLogSucc = 1,
  kLogError = 2,
  kLogWarn = 3,
  kLogInfo = 4,
  kLogDebug = 5,
  kLogTrace = 6,
  kLogHex = 7,
};

// Formats the message and queues it for the process-wide logger; returns 0 and does nothing
// while no logger exists.
int Log(const char* category, int level, const char* file, int line, const char* function,
        const char* format, ...) __attribute__((format(printf, 6, 7)));
void LogV(const char* category, int level, const char* file, int line, const char* function,
          const char* format, va_list args);

}  // namespace TMUtil

#define TM_LOG(category, level, ...) \
  ::TMUtil::Log((category), (level), __FILE__, __LINE__, __func__, __VA_ARGS__)
