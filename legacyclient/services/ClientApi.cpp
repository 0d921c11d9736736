/*
 * Starts and stops the client library and holds its process-wide settings. initialize sets up the
 * logger, settings, XML parser and proxy before opening the database, and shutdown closes the
 * database first and the logger last, so both can log along the way. The settings sit behind one
 * mutex and are handed out as copies, while the proxy is an atomic pointer.
 */
#include "legacyclient/services/ClientApi.h"

#include <libxml/parser.h>

#include <atomic>
#include <mutex>

#include "legacyclient/services/Logger.h"
#include "legacyclient/store/SqliteDatabase.h"

namespace TMClient_1_0 {

namespace {
constexpr const char kSource[] = "ClientApi";

struct Settings {
  std::string logFolder;
  std::string deviceName;
  std::string appVersion;
  std::string appType;
  std::string sourceId;
  bool dumpSyncMessages = false;
};

std::mutex gSettingsMutex;
Settings gSettings;
std::atomic<Proxy*> gProxy{nullptr};
}  // namespace

std::atomic<int>& LiveProductCount() {
  // Being local to the function, the counter is initialised on first use, whichever file asks
  // first.
  static std::atomic<int> count{0};
  return count;
}

Proxy* GetProxy() { return gProxy.load(); }

void SetProxy(Proxy* proxy) {
  Proxy* expected = nullptr;
  // Stores the proxy only while none is set, so the first one stays for good: a later initialize
  // or a null changes nothing.
  gProxy.compare_exchange_strong(expected, proxy);
}

namespace ClientApi {

void updateUserAgent() {
  Proxy* proxy = GetProxy();
  if (!proxy) return;
  // The lock is held during setUserAgent, so a proxy must not call the getters below from there;
  // the mutex isn't recursive.
  std::lock_guard<std::mutex> lock(gSettingsMutex);
  proxy->setUserAgent(gSettings.appType, gSettings.deviceName, gSettings.appVersion,
                      gSettings.sourceId);
}

void setSourceId(const char* sourceId) {
  if (!sourceId) return;
  {
    // The inner block releases the mutex before updateUserAgent locks it again.
    std::lock_guard<std::mutex> lock(gSettingsMutex);
    gSettings.sourceId = sourceId;
  }
  updateUserAgent();
}

std::string getDeviceName() {
  std::lock_guard<std::mutex> lock(gSettingsMutex);
  return gSettings.deviceName;
}

std::string getSourceId() {
  std::lock_guard<std::mutex> lock(gSettingsMutex);
  return gSettings.sourceId;
}

void setDumpSyncMessages(bool dump) {
  std::lock_guard<std::mutex> lock(gSettingsMutex);
  gSettings.dumpSyncMessages = dump;
}

bool getDumpSyncMessages() {
  std::lock_guard<std::mutex> lock(gSettingsMutex);
  return gSettings.dumpSyncMessages;
}

std::string getLogFolder() {
  std::lock_guard<std::mutex> lock(gSettingsMutex);
  return gSettings.logFolder;
}

ReturnCode initialize(const char* databasePath, Proxy* proxy, const char* deviceName,
                      const char* appVersion, const char* sourceId, int logLevel,
                      const char* logFolder, const char* appType) {
  // Only logFolder and appType may be null. Nothing has been changed yet when 1007 is returned.
  if (!deviceName || !appVersion || !proxy || !sourceId || !databasePath) return 1007;
  std::string folder = "./";
  if (logFolder && *logFolder) {
    folder = logFolder;
    // "logs" becomes "logs/", while a folder already ending in either slash is kept; null or empty
    // means "./".
    if (folder.back() != '/' && folder.back() != '\\') folder += '/';
  }
  CreateLogger((folder + "TMClient10Log.txt").c_str(), logLevel, 1);
  Log(kLogNone, kSource, __LINE__,
      "== ClientApi::initialize. App version: %s; Device name: %s; App type: %s", appVersion,
      deviceName, appType ? appType : "undefined");
  {
    std::lock_guard<std::mutex> lock(gSettingsMutex);
    gSettings.logFolder = folder;
    gSettings.appType = (appType && *appType) ? appType : "Quillo";
    gSettings.deviceName = deviceName;
    gSettings.appVersion = appVersion;
    gSettings.sourceId = sourceId;
  }
  // libxml2 wants this done before several threads start parsing.
  xmlInitParser();
  SetProxy(proxy);
  // Needs both the settings and the proxy in place, so it follows them.
  updateUserAgent();
  // If this fails, its code is returned but the logger, settings and proxy stay set up.
  const ReturnCode rc = SqliteDatabase::getInstance().openDatabaseFile(databasePath);
  if (rc == 1000) {
    Log(kLogInfo, kSource, __LINE__, "%s", "Successfully initialized ClientAPI");
  } else {
    LogEvent(kLogError, "CLIENTAPI", "ClientApi::initialize", kSource, __LINE__, "error: %s",
             ReturnCodeName(rc).c_str());
  }
  Log(kLogInfo, kSource, __LINE__, "Client API Version: %s", kClientApiVersion);
  const std::string device = getDeviceName();
  std::string version;
  {
    std::lock_guard<std::mutex> lock(gSettingsMutex);
    version = gSettings.appVersion;
  }
  Log(kLogInfo, kSource, __LINE__, "Device Name: %s Version: %s", device.c_str(), version.c_str());
  return rc;
}

ReturnCode shutdown() {
  Log(kLogInfo, kSource, __LINE__, "%s", "Shutting down ClientAPI...");
  SqliteDatabase::getInstance().close();
  // Products still alive are only counted in the log, not released.
  if (const int live = LiveProductCount().load(); live != 0) {
    Log(kLogError, kSource, __LINE__, "TMClient_1_0::Product:%d", live);
  }
  Settings s;
  {
    std::lock_guard<std::mutex> lock(gSettingsMutex);
    // Copied under the lock so that the logging below runs without it.
    s = gSettings;
  }
  Log(kLogNone, kSource, __LINE__,
      "== ClientApi::shutdown. App version: %s; Device name: %s; App type: %s",
      s.appVersion.c_str(), s.deviceName.c_str(), s.appType.c_str());
  DestroyLogger();
  return 1000;
}

}  // namespace ClientApi
}  // namespace TMClient_1_0
