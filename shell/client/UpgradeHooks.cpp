/*
 * Connects the start-up and library hooks to UpgradeHelper. Installing only stores the lambdas;
 * upgrade work starts when a hook is called.
 */
#include "shell/client/UpgradeHooks.h"

#include "library/LibraryHooks.h"
#include "scriptservices/UpgradeHelper.h"
#include "shell/core/Startup.h"

namespace lumo::shell {

void InstallUpgradeHooks() {
  Hooks().syncLegacyLibrary = [] { return UpgradeHelper::SyncLegacyLibrary(); };
  Hooks().migrateLegacyData = [] { UpgradeHelper::MigrateLegacyData(); };
  Hooks().legacyUpgradePending = [] { return UpgradeHelper::IsUpgradeDeferred(); };
  TMRVU_GetLibraryHooks().takeMigratedValue = [](const std::string& path) {
    return UpgradeHelper::TakeMigratedValue(path);
  };
}

}  // namespace lumo::shell
