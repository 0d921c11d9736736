// The wrappers that start and stop the cloud client library, and the short-link call.
// Each runs one operation on the caller's thread, reports a failure once (log line and analytics
// record on "GLUE") and hands the operation's code back unchanged.
#pragma once

#include <string>

#include "cloud/Client.h"
#include "foundation/ReturnCode.h"

// The folder used for data and log when the caller gives none: "Cirrolink/" in the user's data
// folder ($XDG_DATA_HOME, else ~/.local/share/).
std::string TMRVCL_DefaultClientFolder();
// Fills the empty fields with defaults, starts the library and installs the settings cipher and
// the platform's client services. Account service, sync scheduler and time keeper of the client
// are installed unless the caller installed its own before.
ReturnCode TMRVCL_InitializeClient(TMClient::ClientInitParams& params);
ReturnCode TMRVCL_ShutdownClient(bool dropDatabase);
TMClient::Proxy* TMRVCL_GetProxy();


ReturnCode TMRVU_CreateTinyURL(const std::string& link, std::string& shortUrl);
