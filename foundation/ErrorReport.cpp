/*
 * Passes error records to one replaceable, process-wide sink. Installing and fetching it share a
 * lock, and without a sink the records are dropped.
 */
#include "foundation/ErrorReport.h"

#include <mutex>

#include "foundation/Log.h"

namespace TMUtil {

namespace {

std::mutex& SinkLock() {
  static std::mutex* lock = new std::mutex;  // outlives static destructors
  return *lock;
}

ErrorReportSink& Sink() {
  static ErrorReportSink* sink = new ErrorReportSink;
  return *sink;
}

}  // namespace

void SetErrorReportSink(ErrorReportSink sink) {
  std::lock_guard<std::mutex> hold(SinkLock());
  Sink() = std::move(sink);
}

void ReportError(const ErrorReport& report) {
  ErrorReportSink sink;
  {
    std::lock_guard<std::mutex> hold(SinkLock());
    // Copied so that the call below runs unlocked: a sink may itself report or replace the sink
    // without deadlock, and a replaced one may still finish a call.
    sink = Sink();
  }
  if (sink) sink(report);
}

void LogAndReportErrorRecord(const char* channel, int level, const ErrorReport& report) {
  Log(channel, level, report.fileName.c_str(), static_cast<int>(report.lineNumber),
      report.function.c_str(), "Category:%s, Action:%s, Message:%s", report.category.c_str(),
      report.action.c_str(), report.message.c_str());
  ReportError(report);
}

}  // namespace TMUtil
