// Error records for the analytics uploads. The foundation only hands them on: the client
// library installs the sink that queues them; until then they are dropped (the log line that
// goes with each one is written regardless).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace TMUtil {

struct ErrorReport {
  std::string category;
  std::string action;
  std::string fileName;
  int64_t lineNumber = 0;
  std::string function;
  std::string message;
};

using ErrorReportSink = std::function<void(const ErrorReport&)>;

// Replaces the sink; an empty one drops the records. Install before other threads run.
void SetErrorReportSink(ErrorReportSink sink);
void ReportError(const ErrorReport& report);

// Logs "Category:<category>, Action:<action>, Message:<message>" at the given channel and level
// and reports the record.
void LogAndReportErrorRecord(const char* channel, int level, const ErrorReport& report);

}  // namespace TMUtil
