// The client library's side of the platform utilities' services (key-value settings, local
// user, library commit, analytics); TMRVCL_InitializeClient installs it. What the client
// library does not provide (indexer events, library upgrades, shutdown of the components) goes
// on to the services installed before it.
#pragma once

#include <atomic>

#include "platform/ClientServices.h"

namespace TMClient {

class CloudClientServices : public TMRVU_ClientServices {
 public:
  static CloudClientServices& Shared();

  ReturnCode GetValue(const std::string& key, std::string& value, bool encrypted) override;
  ReturnCode SetValue(const std::string& key, const std::string& value, bool encrypted) override;
  ReturnCode GetValues(const std::string& key, std::vector<std::string>& values,
                       bool encrypted) override;
  ReturnCode SetValueWithExtra(const std::string& key, const std::string& value,
                               bool encrypted) override;
  ReturnCode DeleteValueField(const std::string& key, const std::string& value) override;
  // 1004 when no account e-mail is stored.
  ReturnCode ReadLocalUserEmail(std::string& email) override;
  void CommitLibrary() override;
  void SetAnalyticsIdentity() override;
  void LogAndReportError(const std::string& category, const std::string& action, const char* file,
                         int line, const char* function, const std::string& message) override;
  void RunLibraryUpgrades() override;
  void ShutdownExternalComponents() override;
  void DispatchIndexerStatus(int code, const std::string& ean) override;

  // The services installed before these; not owned. Null: none.
  void SetPrevious(TMRVU_ClientServices* previous) {
    if (previous != this) previous_ = previous;
  }
  TMRVU_ClientServices* previous() const { return previous_; }

 private:
  std::atomic<TMRVU_ClientServices*> previous_{nullptr};
};

}  // namespace TMClient
