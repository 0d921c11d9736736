#include "shell/client/ClientLibraryHooks.h"

#include "cloud/CurlProxy.h"
#include "cloudops/AnalyticsWrappers.h"
#include "cloudops/ClientWrappers.h"
#include "cloudops/SettingsWrappers.h"
#include "platform/Platform.h"
#include "library/LibraryUpgrades.h"

namespace lumo::shell {
namespace {

// The client keeps the first transport it is given for the rest of the process; it trusts the
// CA file of the settings beside the system's store.
TMClient::Proxy* Transport() {
  static TMClient::CurlProxy* proxy =
      new TMClient::CurlProxy(TMClient::CurlProxy::Settings::FromSettingsFile());
  return proxy;
}

}  // namespace

TMClient::ClientInitParams ClientInitParamsFor(const ClientStartParams& start) {
  TMClient::ClientInitParams params;
  params.dataFolder = start.dataFolder;
  params.logFolder = start.logFolder;
  params.serialNumber = start.deviceFingerprint;
  params.deviceTypeIndex = start.deviceType;
  params.userAgentPart = start.partnerCode;
  params.appVersion = start.appVersion;
  params.proxy = Transport();
  params.databaseFolder = start.databaseFolder;
  params.databaseName = start.databaseName;
  params.environment = start.serviceEnvironment;
  return params;
}

void InstallClientLibraryHooks() {
  TMRVCL_CollectEarlyErrorReports();
  Hooks().initializeClient = [](const ClientStartParams& start) {
    TMClient::ClientInitParams params = ClientInitParamsFor(start);
    return TMRVCL_InitializeClient(params);
  };
  Hooks().shutdownClient = [](bool clientShutdownFlag) {
    TMRVCL_ShutdownClient(clientShutdownFlag);
  };
  Hooks().clientStarted = [] {
    // A changed e-mail leaves the user's library folders under the old name until now.
    std::string oldEmail = TMRVCL_GetValueOr("oldEmailValue", "");
    if (!oldEmail.empty()) {
      TMRVCL_SetValue("oldEmailValue", "", false);
      TMRVU_MigrateUserLibraryFolders(oldEmail);
    }
    TMRVCL_SetAnalyticsIdentity();
    TMRVCL_ReportErrorAndDispatch();
  };
  Hooks().libraryReady = [] {
    TMRVU_LoadUserGuide();
    RefreshIndexerDatabase();
  };
}

}  // namespace lumo::shell
