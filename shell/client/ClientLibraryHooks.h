// The main program's start and stop of the cloud client library: the core's client hooks call
// the wrappers, which install the account, sync and time services, the settings cipher and the
// client's services (the shell's own stay behind them for the indexer's status).
#pragma once

#include "cloud/Client.h"
#include "shell/core/Startup.h"

namespace lumo::shell {

// The client's start record for the core's start parameters; the wrappers fill the rest.
TMClient::ClientInitParams ClientInitParamsFor(const ClientStartParams& start);

// Keeps the configuration parser's error reports for the client and installs the hooks. Call
// before InitExternalComponents (it parses the configuration).
void InstallClientLibraryHooks();

}  // namespace lumo::shell
