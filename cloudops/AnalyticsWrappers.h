// The analytics wrappers: the identity, the upload, and the error records of failed operations
// (kept until dispatched, and collected from before the client library ran).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "foundation/ReturnCode.h"

void TMRVCL_SetAnalyticsIdentity();
// 1011 while another upload runs.
ReturnCode TMRVCL_DispatchAnalytics();
// Keeps the record until TMRVCL_ReportErrorAndDispatch: nothing is logged or queued yet.
void TMRVCL_ReportError(const std::string& category, const std::string& action,
                        const char* fileName, int32_t line, const char* functionName,
                        const char* format, ...) __attribute__((format(printf, 6, 7)));
void TMRVCL_ReportErrorAndDispatch();
// Keeps the foundation's error reports (the configuration parser's) as pending records until
// the client library installs its own sink at its start. Call before TMRVU_ParseConfig.
void TMRVCL_CollectEarlyErrorReports();

// The records reported before the client library ran.
using PendingErrorRecord = std::map<std::string, std::string>;
std::vector<PendingErrorRecord>& PendingErrorRecords();
