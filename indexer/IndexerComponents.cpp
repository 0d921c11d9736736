/*
 * Brings up the components the indexer needs, one after another, and takes them down again.
 * InitExternalComponents sets up XML parsing, the platform provider, the configuration and the
 * kit's providers, then has InitClientAPI start the client library on the indexer's database. That
 * library must have been installed beforehand. The objects are held in file globals, so after a
 * start that failed midway ShutdownExternalComponents still finds and releases what was made.
 */
#include "indexer/IndexerComponents.h"

#include <libxml/parser.h>

#include <atomic>

#include "foundation/Config.h"
#include "foundation/Log.h"
#include "indexer/IndexerStatusReport.h"
#include "platform/AppDataLayout.h"
#include "platform/DeviceFingerprint.h"
#include "platform/Platform.h"
#include "reader/kithost/NetProvider.h"
#include "reader/kithost/ResourceProvider.h"
#include "port/File.h"

namespace TmIndexer {
namespace {

constexpr const char* kChannel = "INDEXER";

std::atomic<IndexerClientLibrary*> g_library{nullptr};
std::atomic<bool> g_clientApiStarted{false};
TMRVP_WinNetProvider* g_netProvider = nullptr;
ResourceProvider* g_resourceProvider = nullptr;
PlatformProvider* g_provider = nullptr;

}  // namespace

IndexerClientLibrary* GetIndexerClientLibrary() { return g_library.load(); }
void SetIndexerClientLibrary(IndexerClientLibrary* library) { g_library = library; }
bool IsClientApiStarted() { return g_clientApiStarted.load(); }

ReturnCode InitClientAPI() {
  ReturnCode result(kReturnCode_OK);
  // Cleared first, so that a failed new start does not leave an earlier success showing.
  g_clientApiStarted = false;
  std::string dataFolder = TMRVU_GetAppDataFolder(true);
  // Joined without a separator, so the folder string has to end in one.
  std::string databasePath = dataFolder + kIndexerDatabaseName;
  std::string logFolder = TMRVU_GetIndicesFolder();
  // A missing copy is no reason to look at an older installation: the client opens the path
  // all the same.
  (void)TMUtil::GetFileAttributesUtf8(databasePath);

  IndexerClientLibrary* library = GetIndexerClientLibrary();
  if (!library) return ReturnCode(kReturnCode_GenericErrorException, __FILE__, __LINE__);
  IndexerClientInitParams params;
  params.workingFolder = dataFolder;
  params.databaseFolder = dataFolder;
  params.logFolder = logFolder;
  params.databaseName = kIndexerDatabaseName;
  try {
    // On an exception the fingerprint stays empty and the start goes on.
    params.deviceFingerprint = TMRVU_GetDeviceFingerprint();
  } catch (const std::exception& e) {
    // Reading the adapters can throw on some virtual devices; the worker thread must not die.
    TM_LOG(kChannel, TMUtil::kLogError, "Device fingerprint unavailable: %s", e.what());
  }
  params.partnerCode = TMRVU_Config().partnerCode;
  params.appVersion = TMRVU_GetAppVersion();
  result = library->InitializeClient(params);
  if (result.GetCode() == kReturnCode_OK) g_clientApiStarted = true;
  return result;
}

ReturnCode InitExternalComponents() {
  ReturnCode result(kReturnCode_GenericErrorException, __FILE__, __LINE__);
  xmlInitParser();
  // The nothrow form gives null when memory runs out, which the test below relies on; plain new
  // would throw past it.
  g_provider = new (std::nothrow) PlatformProvider();
  if (!g_provider) {
    TM_LOG(kChannel, TMUtil::kLogError, "%s", "TMRVP_CreatePlatformProvider failed");
    return result;
  }
  TMRVP_SetPlatformProvider(g_provider);
  if (!TMRVU_ParseConfig()) {
    TM_LOG(kChannel, TMUtil::kLogError, "%s", "TMRVU_ParseConfig failed");
    return result;
  }
  // The kit needs no start of its own here. Its network provider refuses every remote request:
  // the indexer reads local books only.
  TMRVP_WinNetProvider::Options net;
  net.internetAvailable = false;
  g_netProvider = TMRVP_CreateNetProvider(net);
  g_resourceProvider = new ResourceProvider();

  result = InitClientAPI();
  if (result.GetCode() != kReturnCode_OK)
    TM_LOG(kChannel, TMUtil::kLogError, "InitClientAPI failed (%s)",
           result.GetCodeString().c_str());
  return result;
}

void ShutdownExternalComponents() {
  delete g_netProvider;
  g_netProvider = nullptr;
  delete g_resourceProvider;
  g_resourceProvider = nullptr;
  // The exchange lets this part run once per successful start, even if shutdown is called twice.
  // The client goes down before the session folder is removed.
  if (g_clientApiStarted.exchange(false)) {
    TMRVU_DeletePendingFiles();
    if (IndexerClientLibrary* library = GetIndexerClientLibrary()) library->ShutdownClient(false);
    std::string session = TMRVU_GetSessionTempFolder();
    if (!session.empty()) TMRVP_DeleteDirectoryRecursive(session);
  }
  // Unregistered before it is deleted, so that a later lookup does not find a freed object.
  TMRVP_SetPlatformProvider(nullptr);
  delete g_provider;
  g_provider = nullptr;
}

}  // namespace TmIndexer
