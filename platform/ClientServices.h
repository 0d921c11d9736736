// What the platform utilities need of the client library (key-value store, local user, library
// commit, analytics, shutdown) and of the script bridge (indexer events). The client installs
// its implementation at start-up; until then every call answers a neutral failure.
#pragma once

#include <string>
#include <vector>

#include "foundation/ReturnCode.h"

class TMRVU_ClientServices {
 public:
  virtual ~TMRVU_ClientServices() = default;

  // The local key-value store (TMRVCL_GetValue, _SetValue, _GetValues, _SetValueWithExtra,
  // _DeleteValueField).
  virtual ReturnCode GetValue(const std::string& key, std::string& value, bool encrypted);
  virtual ReturnCode SetValue(const std::string& key, const std::string& value, bool encrypted);
  virtual ReturnCode GetValues(const std::string& key, std::vector<std::string>& values,
                               bool encrypted);
  virtual ReturnCode SetValueWithExtra(const std::string& key, const std::string& value,
                                       bool encrypted);
  virtual ReturnCode DeleteValueField(const std::string& key, const std::string& value);

  // The signed-in account's e-mail from the local user information; 1000 when present.
  virtual ReturnCode ReadLocalUserEmail(std::string& email);
  // The librarian writes its cached rows to the database.
  virtual void CommitLibrary() {}
  virtual void SetAnalyticsIdentity() {}
  virtual void RunLibraryUpgrades() {}
  // TMRVU_ShutdownExternalComponents(false, true): kit providers, client library, database.
  virtual void ShutdownExternalComponents() {}
  // One log line "Category:<c>, Action:<a>, Message:<m>" and an analytics error record.
  virtual void LogAndReportError(const std::string& category, const std::string& action,
                                 const char* file, int line, const char* function,
                                 const std::string& message);
  // The script bridge's DispatchIndexerStatus: raises the page event that the code maps to.
  virtual void DispatchIndexerStatus(int /*code*/, const std::string& /*ean*/) {}
};

// The installed services; a neutral instance when none is installed. Not owned.
TMRVU_ClientServices& TMRVU_Client();
void TMRVU_SetClientServices(TMRVU_ClientServices* services);
