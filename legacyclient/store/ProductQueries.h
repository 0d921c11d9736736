// Where-clause builders of the library product queries.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace TMClient_1_0 {

// The order text of a sort code; empty for codes without one.
std::string SortOrderText(int sortCode);
void AppendLockerStatusFilter(std::ostream& out, int lockerStatus);
void AppendSubscriptionFilter(std::ostream& out, int mode);
void AppendSideloadedFilter(std::ostream& out, int mode);
void BuildLibraryWhereClause(std::ostream& out, const std::string& prefix, int lockerStatus,
                             int type, int sideloadedMode, int subscriptionMode,
                             const std::vector<std::string>* excludedEans, bool localFileOnly,
                             bool orphanIssues);
void BuildLibraryFilterClause(std::ostream& out, int lockerStatus, int type, int sideloadedMode,
                              int subscriptionMode,
                              const std::vector<std::string>* excludedEans = nullptr,
                              bool localFileOnly = false);

}  // namespace TMClient_1_0
