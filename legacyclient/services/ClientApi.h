// Start and stop of the legacy client library and its process-wide settings.
#pragma once

#include <atomic>
#include <string>

#include "legacyclient/services/Proxy.h"
#include "legacyclient/services/ReturnCodes.h"

namespace TMClient_1_0 {

constexpr const char kClientApiVersion[] = "1.0.1.1043";

namespace ClientApi {

// The transport is not owned; it must outlive every use of the library.
ReturnCode initialize(const char* databasePath, Proxy* proxy, const char* deviceName,
                      const char* appVersion, const char* sourceId, int logLevel,
                      const char* logFolder, const char* appType);
ReturnCode shutdown();
void updateUserAgent();
void setSourceId(const char* sourceId);
std::string getDeviceName();
std::string getSourceId();
void setDumpSyncMessages(bool dump);
bool getDumpSyncMessages();
std::string getLogFolder();

}  // namespace ClientApi

Proxy* GetProxy();
// Installs the transport once; later calls change nothing.
void SetProxy(Proxy* proxy);

// Live legacy product objects; the product model counts them.
std::atomic<int>& LiveProductCount();

}  // namespace TMClient_1_0
