// All log files of the installation joined into one text for support, each under a framed
// banner that names its path. Passwords and tokens are masked on the way.
#pragma once

#include <string>
#include <vector>

// The client log, the early logs (UI process, web process, indexer), the indexer's client log,
// then the other programs' logs.
std::vector<std::string> TMRVU_GetLogBundlePaths();
std::string TMRVU_GetLogBundleText();
std::string TMRVU_BuildLogBundle(const std::vector<std::string>& paths);
// Replaces the values of password, token, secret and authorisation fields with "****".
std::string TMRVU_MaskSecretsInLog(const std::string& text);
