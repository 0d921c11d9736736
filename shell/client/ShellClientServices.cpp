/*
 * Forwards the client's service calls to the shell's status callback, the library upgrades and the
 * component shutdown.
 */
#include "shell/client/ShellClientServices.h"

#include "library/LibraryUpgrades.h"
#include "shell/core/Startup.h"

namespace lumo::shell {

ShellClientServices::ShellClientServices(IndexerStatusFn indexerStatus)
    : indexerStatus_(std::move(indexerStatus)) {}

void ShellClientServices::DispatchIndexerStatus(int code, const std::string& ean) {
  // Calling an empty std::function throws, and the constructor's default is empty.
  if (indexerStatus_) indexerStatus_(code, ean);
}

void ShellClientServices::RunLibraryUpgrades() { TMRVU_RunLibraryUpgrades(nullptr, nullptr, true); }

void ShellClientServices::ShutdownExternalComponents() {
  lumo::shell::ShutdownExternalComponents(false, true);
}

}  // namespace lumo::shell
