#include "foundation/Log.h"

namespace TMUtil {

// Until the writer exists nothing is recorded.
int Log(const char* category, int level, const char* file, int line, const char* function,
        const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogV(category, level, file, line, function, format, args);
  va_end(args);
  return 0;
}

void LogV(const char*, int, const char*, int, const char*, const char*, va_list) {}

}  // namespace TMUtil
