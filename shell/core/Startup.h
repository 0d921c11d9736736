// Bringing the core up and down in the web process: the XML parser, the platform provider,
// the unit-test log, the database files, the client library, and the orderly shutdown. The
// parts that other subsystems own (the client library's start and stop, the legacy library's
// synchronisation and migration, the rendering kit) are hooks with neutral defaults until
// those subsystems install theirs.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "foundation/ReturnCode.h"
#include "platform/PlatformProvider.h"
#include "port/Clock.h"

namespace lumo::shell {

struct ClientStartParams {
  std::string dataFolder;
  std::string logFolder;
  std::string deviceFingerprint;
  int32_t deviceType = 1;
  std::string partnerCode;
  std::string appVersion;
  std::string databaseFolder;
  std::string databaseName;
  int32_t serviceEnvironment = 1;
};

struct CoreHooks {
  // The client library's start; 1000 when it runs. Default: 1000 (nothing to start yet).
  std::function<ReturnCode(const ClientStartParams&)> initializeClient;
  std::function<void(bool clientShutdownFlag)> shutdownClient;
  // Main program, once the client runs: before the pending files go (user folder migration,
  // analytics) and after (user guide, the indexer's database copy).
  std::function<void()> clientStarted;
  std::function<void()> libraryReady;
  // The upgrade of an older installation: at the first run, and at later runs while an
  // earlier one left it unfinished (legacyUpgradePending). Sync answers 1017 when the older
  // installation cannot reach the service, 1011 when its changes could not all be sent.
  std::function<ReturnCode()> syncLegacyLibrary;
  std::function<void()> migrateLegacyData;
  std::function<bool()> legacyUpgradePending;
  // The rendering kit's start (0 on success) and the providers' removal.
  std::function<int()> startKit;
  std::function<void()> stopKit;
};
CoreHooks& Hooks();

// The unit-test log that the self-test pages write to.
bool UnitTestLogWrite(const std::string& text);
bool UnitTestLogIsOpen();
// Deletes and recreates the file and writes the banner; false when it cannot be opened.
bool OpenUnitTestLog(const std::string& path, const std::string& appTitle,
                     const std::string& version, const std::string& revId);
void CloseUnitTestLog();
// "*** Executing Unit Tests for <title> <version> (<revId>) ***" framed by asterisks.
std::string UnitTestBanner(const std::string& appTitle, const std::string& version,
                           const std::string& revId);

// Repairs the database files before the client opens them: a backup beside the database
// replaces it only when it is newer (an older one is set aside as "<backup>.old"); an old
// "ClientAPI_v012.db" becomes the database when there is none; the signed-out marker deletes
// the database. Answers whether the database is missing afterwards.
bool PrepareDatabaseFiles(const std::string& dataFolder, const std::string& databaseName);

// provider is owned by the caller and installed for the run. htmlFolder is where the
// configuration and the unit-test log live.
ReturnCode InitExternalComponents(bool indexerMode, TMRVP_IPlatformProvider* provider,
                                  const std::string& htmlFolder);
ReturnCode InitClientAPI(bool indexerMode);
// What the last start went on past and the user should learn of (1011: an older
// installation's changes could not be sent, so its upgrade waits); 1000 when nothing.
ReturnCode StartNotice();

// Why the core could not start, in words for the user, from the start's result and the store's
// path: a store another program holds, one that cannot be written, a full disk; else the
// result's own text with its code.
std::string StartFailureText(const ReturnCode& result, const std::string& databasePath);
// Waits for registered worker threads (up to waitLimit on the clock) before the client stops;
// those still running are reported.
void ShutdownExternalComponents(bool indexerMode, bool clientShutdownFlag,
                                lumo::Clock& clock = lumo::SystemClock(),
                                std::chrono::milliseconds waitLimit = std::chrono::seconds(5));
void ShutdownClientAPI(bool indexerMode, bool clientShutdownFlag);
bool IsCoreRunning();

// The report text for threads still running at shutdown ("" for none).
std::string RunningThreadsReport(const std::vector<std::string>& names);

}  // namespace lumo::shell
