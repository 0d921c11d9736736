/*
 * Takes the core through a start and a shutdown in a fixed order. InitExternalComponents installs
 * the provider, reads the configuration, opens the unit-test log and starts the kit, then hands
 * over to InitClientAPI, which settles the database files and a legacy upgrade before the client
 * starts. ShutdownExternalComponents waits for workers, then undoes this: kit, client, log,
 * provider. File-scope flags remember how far the start came, so that stopping a client that does
 * not run does nothing. Hooks must be installed before the start, since an empty one is passed
 * over.
 */
#include "shell/core/Startup.h"

#include <libxml/parser.h>
#include <sys/stat.h>

#include <mutex>
#include <thread>

#include "foundation/Config.h"
#include "foundation/EarlyLog.h"
#include "platform/AppDataLayout.h"
#include "platform/ClientServices.h"
#include "platform/DeviceFingerprint.h"
#include "platform/MessageChannel.h"
#include "platform/Platform.h"
#include "platform/Settings.h"
#include "platform/SystemInfo.h"
#include "port/File.h"

namespace lumo::shell {
namespace {

// Guards both the log pointer and its use, so that a write on one thread cannot meet a close that
// deletes the file on another.
std::mutex g_logLock;
TMUtil::File* g_unitTestLog = nullptr;
bool g_clientRunning = false;
bool g_coreRunning = false;
// Borrowed from the caller and not deleted here; it tells the shutdown whether there is a provider
// to uninstall.
TMRVP_IPlatformProvider* g_provider = nullptr;
ReturnCode g_startNotice(kReturnCode_OK);

bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// Nanoseconds let two files written within one second still be told apart: 2 s and 5 ns give
// 2000000005. A file that cannot be examined answers -1, which counts as older than a file dated
// after 1970.
int64_t ModifiedNs(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

}  // namespace

// The object is built at the first call, so other code may install hooks during static
// initialisation whatever the order of the translation units.
CoreHooks& Hooks() {
  static CoreHooks hooks;
  return hooks;
}

std::string UnitTestBanner(const std::string& appTitle, const std::string& version,
                           const std::string& revId) {
  // The frame takes its length from the finished title: "A", "1" and "2" give a title of 40
  // characters and so two rows of 40 asterisks.
  std::string title =
      "*** Executing Unit Tests for " + appTitle + " " + version + " (" + revId + ")" + " ***";
  std::string stars(title.size(), '*');
  return "\n\n" + stars + "\n" + title + "\n" + stars + "\n\n";
}

bool OpenUnitTestLog(const std::string& path, const std::string& appTitle,
                     const std::string& version, const std::string& revId) {
  std::lock_guard<std::mutex> g(g_logLock);
  // An empty path leaves a log that is already open alone. With any other path the earlier log
  // ends here, even if the new file then cannot be opened.
  if (path.empty()) return false;
  delete g_unitTestLog;
  g_unitTestLog = nullptr;
  unlink(path.c_str());
  auto* file = new TMUtil::File();
  if (!file->Open(path, false, false)) {
    delete file;
    return false;
  }
  std::string banner = UnitTestBanner(appTitle, version, revId);
  file->Write(banner.data(), banner.size());
  g_unitTestLog = file;
  return true;
}

bool UnitTestLogWrite(const std::string& text) {
  std::lock_guard<std::mutex> g(g_logLock);
  // False stands both for a log that is not open and for a write that failed.
  return g_unitTestLog && g_unitTestLog->Write(text.data(), text.size());
}

bool UnitTestLogIsOpen() {
  std::lock_guard<std::mutex> g(g_logLock);
  return g_unitTestLog != nullptr;
}

void CloseUnitTestLog() {
  std::lock_guard<std::mutex> g(g_logLock);
  // A second close ends here, so the trailing blank lines are written once per log.
  if (!g_unitTestLog) return;
  g_unitTestLog->Write("\n\n", 2);
  g_unitTestLog->Close();
  delete g_unitTestLog;
  g_unitTestLog = nullptr;
}

// The steps build on each other: the backup is settled first, then the legacy name, and the
// signed-out marker comes last so that it also removes a database the earlier steps have just put
// in place.
bool PrepareDatabaseFiles(const std::string& dataFolder, const std::string& databaseName) {
  std::string database = dataFolder + databaseName;
  std::string backup = database;
  if (TMRVP_RenameExtension("._bakup_", backup) && Exists(backup) && Exists(database)) {
    // Only a newer backup may replace the database; an older one must not discard newer data.
    if (ModifiedNs(backup) > ModifiedNs(database)) {
      std::string aside = database + ".old";
      unlink(aside.c_str());
      // The database steps aside before the backup moves in, so that a failed move can be undone
      // by giving the ".old" file its name back.
      if (rename(database.c_str(), aside.c_str()) == 0) {
        if (!TMRVU_MoveDatabaseFile(database, backup)) rename(aside.c_str(), database.c_str());
      }
    } else {
      // A backup of equal age also lands here. Under its new name it is no longer compared at the
      // next start.
      std::string aside = backup + ".old";
      unlink(aside.c_str());
      rename(backup.c_str(), aside.c_str());
    }
  }
  std::string legacy = dataFolder + "ClientAPI_v012.db";
  // rename replaces an existing target without asking, so the test for a present database is what
  // protects newer data.
  if (Exists(legacy) && !Exists(database)) rename(legacy.c_str(), database.c_str());
  if (TMRVU_IsSignedOutMarkerPresent()) {
    unlink(database.c_str());
    // The marker goes after the database: if the process ends between the two, the next start
    // finds the marker and completes the sign-out.
    TMRVU_DeleteSignedOutMarker();
  }
  return !Exists(database);
}

ReturnCode InitClientAPI(bool indexerMode) {
  g_clientRunning = false;
  // Both flags are reset before anything can fail, so each early return leaves them saying that no
  // client runs.
  TMRVU_SetClientLibraryRunning(false);
  std::string dataFolder = TMRVU_GetAppDataFolder();
  std::string name = indexerMode ? "Cirrolink_ForIndexing.db" : "Cirrolink.db";
  bool missing = false;
  if (!indexerMode) {
    missing = PrepareDatabaseFiles(dataFolder, name);
  } else {
    // The indexer opens a database of its own and just looks whether it is there; the repair of
    // files is left to the main program.
    missing = !Exists(dataFolder + name);
  }
  ReturnCode result(kReturnCode_OK);
  g_startNotice = ReturnCode(kReturnCode_OK);
  // A missing database counts as a first start and asks for the upgrade by itself; the hook is
  // asked only when the main program's database exists.
  bool upgrade = missing;
  if (!indexerMode && !upgrade && Hooks().legacyUpgradePending)
    upgrade = Hooks().legacyUpgradePending();
  if (upgrade && Hooks().syncLegacyLibrary) result = Hooks().syncLegacyLibrary();
  // Changes that cannot be sent must not keep the user out for good, nor may a retry of an
  // upgrade that an earlier start began: the older installation stays as it is and a later
  // start tries again. Only a first start with an older installation needs the service.
  if (result.IsCode(kReturnCode_PendingOperationException) ||
      (!missing && !result.IsCode(kReturnCode_OK))) {
    TMRVU_LogMessage("The older installation's upgrade waits for a later start (%s)",
                     result.GetCodeString().c_str());
    if (result.IsCode(kReturnCode_PendingOperationException)) g_startNotice = result;
    // Without this the migration further down would run on a library whose synchronisation did not
    // succeed.
    upgrade = false;
    result = ReturnCode(kReturnCode_OK);
  }
  // A failure gets this far only on a start without a database, and the client is then not
  // started.
  if (!result.IsCode(kReturnCode_OK)) return result;

  ClientStartParams params;
  params.dataFolder = dataFolder;
  params.logFolder = indexerMode ? TMRVU_GetIndicesFolder() : TMRVU_GetLogsFolder();
  try {
    params.deviceFingerprint = TMRVU_GetDeviceFingerprint();
  } catch (const std::exception& e) {
    // Some virtual network adapters refuse reads of their files; the start goes on without.
    TMRVU_LogMessage("Device fingerprint unavailable: %s", e.what());
  }
  params.partnerCode = TMRVU_Config().partnerCode.empty() ? "TM" : TMRVU_Config().partnerCode;
  params.appVersion = TMRVU_GetAppVersion();
  params.databaseFolder = dataFolder;
  params.databaseName = name;
  // With no hook installed the result stays OK, and the start counts as successful without a
  // client library.
  if (Hooks().initializeClient) result = Hooks().initializeClient(params);
  if (result.IsCode(kReturnCode_OK)) {
    g_clientRunning = true;
    // Without a client library there is no logger: messages stay in the early log.
    if (Hooks().initializeClient) TMRVU_SetClientLibraryRunning(true);
    if (!indexerMode) {
      // Migration needs the running client and comes before clientStarted. The pending files are
      // deleted between the two hooks, so clientStarted can still use them and libraryReady
      // cannot.
      if (upgrade && Hooks().migrateLegacyData) Hooks().migrateLegacyData();
      TMRVU_GetSessionTempFolder();
      TMRVU_GetUserLibraryFolder();
      if (Hooks().clientStarted) Hooks().clientStarted();
      TMRVU_DeletePendingFiles();
      if (Hooks().libraryReady) Hooks().libraryReady();
    }
  }
  return result;
}

ReturnCode StartNotice() { return g_startNotice; }

std::string StartFailureText(const ReturnCode& result, const std::string& databasePath) {
  if (result.IsCode(kReturnCode_SQLiteException)) {
    // The low byte of an extended SQLite code is its primary code: 261 (busy during recovery) &
    // 0xff is 5, so it gets the same advice as a plain busy database.
    switch (result.GetNativeCode() & 0xff) {
      case 5:  // SQLITE_BUSY
      case 6:  // SQLITE_LOCKED
        return "The library cannot be opened: its database " + databasePath +
               " is in use by another program. Close that program and start again.";
      case 3:   // SQLITE_PERM
      case 8:   // SQLITE_READONLY
      case 14:  // SQLITE_CANTOPEN
        return "The library cannot be opened: its database " + databasePath +
               " cannot be written. Make sure that the file and its folder are yours and may be "
               "written, and start again.";
      case 13:  // SQLITE_FULL
        return "The disk is full: the library's database " + databasePath +
               " cannot be written. Make room on the disk and start again.";
      default: break;
    }
  }
  std::string text = result.GetErrorText();
  // An error without a text of its own is shown by its name, so the message has a reason in it
  // either way.
  if (text.empty()) text = result.GetName();
  return "The program could not start: " + text + " [" + result.GetCodeString() + "]";
}

ReturnCode InitExternalComponents(bool indexerMode, TMRVP_IPlatformProvider* provider,
                                  const std::string& htmlFolder) {
  // One value serves both early exits, so the line it carries is this one and not that of the step
  // that failed.
  ReturnCode failed(kReturnCode_GenericErrorException, __FILE__, __LINE__);
  // libxml2 wants its global state set up before several threads use the parser.
  xmlInitParser();
  if (!provider) {
    TMRVU_LogMessage("TMRVP_CreatePlatformProvider failed");
    return failed;
  }
  // From here on a failed start leaves the provider installed until ShutdownExternalComponents
  // removes it.
  g_provider = provider;
  TMRVP_SetPlatformProvider(provider);
  if (!htmlFolder.empty()) TMRVU_SetConfigHtmlFolder(htmlFolder);
  // The indexer's window name, the data folder's name and the log's banner below are taken from
  // the configuration, so it has to be read before them.
  TMRVU_ParseConfig();
  // The connectivity check and the speed test reach the hosts the deployment names.
  if (!indexerMode) TMRVP_SetServiceEndpoints(TMRVP_ServiceEndpointsFromSettings());
  // The name the indexer program opens, so that a refresh closes the one that runs.
  TMRVP_SetIndexerWindowName(TMRVU_Config().indexerEventAndClassName);
  TMRVU_SetApplicationFolderName(TMRVU_Config().applicationDataFolderName);
  if (!indexerMode && !htmlFolder.empty()) {
    std::string testing = htmlFolder + "testing/";
    TMRVP_CreateDirectoryTree(testing);
    // The answer is not used: a log that cannot be opened does not hold up the start.
    OpenUnitTestLog(testing + "unittest.log", TMRVU_Config().appTitle, TMRVP_GetProgramVersion(),
                    TMRVU_Config().revId);
  }
  if (Hooks().startKit) {
    int kit = Hooks().startKit();
    if (kit != 0) {
      TMRVU_LogMessage("dp::platformInit failed (%d)", kit);
      return failed;
    }
  }
  ReturnCode result = InitClientAPI(indexerMode);
  if (!result.IsCode(kReturnCode_OK)) {
    TMRVU_LogMessage("InitClientAPI failed (%s)", result.GetCodeString().c_str());
  }
  g_coreRunning = result.IsCode(kReturnCode_OK);
  return result;
}

std::string RunningThreadsReport(const std::vector<std::string>& names) {
  if (names.empty()) return {};
  std::string text = "ERROR!!! Application is shutting down while there are " +
                     std::to_string(names.size()) + " running thread(s): ";
  // Each name is followed by a separator, the last one too: two threads a and b end the text with
  // "a, b, ".
  for (const auto& name : names) text += name + ", ";
  return text;
}

void ShutdownClientAPI(bool indexerMode, bool clientShutdownFlag) {
  if (!g_clientRunning) return;
  // Cleared before the work begins, so a repeated call returns at once.
  g_clientRunning = false;
  // Switched off ahead of the library's stop, so that messages from the shutdown itself no longer
  // count on its logger.
  TMRVU_SetClientLibraryRunning(false);
  TMRVU_DeletePendingFiles();
  if (Hooks().shutdownClient) Hooks().shutdownClient(clientShutdownFlag);
  TMRVP_DeleteDirectoryRecursive(TMRVU_GetSessionTempFolder());
  if (!indexerMode) {
    // The indexer works on a copy of our database: it ends with us. Nothing when none runs.
    std::string indexer = TMRVP_GetIndexerWindowName();
    if (TMRVP::ChannelEndpointExists(indexer)) TMRVP::SendChannelClose(indexer, 2000);
  }
}

void ShutdownExternalComponents(bool indexerMode, bool clientShutdownFlag, lumo::Clock& clock,
                                std::chrono::milliseconds waitLimit) {
  if (!indexerMode) {
    // Workers still use the client library: give them a bounded time to end first.
    auto deadline = clock.DeadlineAfter(waitLimit);
    // Polls every 50 ms and leaves as soon as no worker is registered; with the default limit of 5
    // s that is about 100 looks.
    while (TMRVU_RunningThreadsList::Count() > 0 && clock.Now() < deadline) {
      clock.SleepFor(std::chrono::milliseconds(50));
    }
    // The names are read again after the wait, and the report goes out while the client that
    // carries it still runs.
    std::string report = RunningThreadsReport(TMRVU_RunningThreadsList::Names());
    if (!report.empty()) {
      TMRVU_Client().LogAndReportError("WINDOWS_SCAFFOLD", "TMRVU_ShutdownExternalComponents",
                                       __FILE__, __LINE__, "TMRVU_ShutdownExternalComponents",
                                       report);
      TMRVU_LogMessage("%s", report.c_str());
    }
  }
  if (Hooks().stopKit) Hooks().stopKit();
  ShutdownClientAPI(indexerMode, clientShutdownFlag);
  // The log outlives the client, so hooks that run during the stop can still write to it.
  if (!indexerMode) CloseUnitTestLog();
  g_coreRunning = false;
  if (g_provider) {
    // Uninstalled last, because the steps above still use platform functions.
    TMRVP_SetPlatformProvider(nullptr);
    g_provider = nullptr;
  }
}

bool IsCoreRunning() { return g_coreRunning; }

}  // namespace lumo::shell
