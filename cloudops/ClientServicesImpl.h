// The client library's side of the platform utilities' services (key-value settings, local
// user, library commit, analytics); TMRVCL_InitializeClient installs it.
#pragma once

#include "platform/ClientServices.h"

namespace TMClient {

class CloudClientServices : public TMRVU_ClientServices {
 public:
  static CloudClientServices& Shared();

  ReturnCode GetValue(const std::string& key, std::string& value, bool encrypted) override;
  ReturnCode SetValue(const std::string& key, const std::string& value, bool encrypted) override;
  ReturnCode GetValues(const std::string& key, std::vector<std::string>& values, bool encrypted) override;
  ReturnCode SetValueWithExtra(const std::string& key, const std::string& value, bool encrypted) override;
  ReturnCode DeleteValueField(const std::string& key, const std::string& value) override;
  // 1004 when no account e-mail is stored.
  ReturnCode ReadLocalUserEmail(std::string& email) override;
  void CommitLibrary() override;
  void SetAnalyticsIdentity() override;
  void LogAndReportError(const std::string& category, const std::string& action, const char* file, int line,
                         const char* function, const std::string& message) override;
};

}  // namespace TMClient
