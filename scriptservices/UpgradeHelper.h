// Carries an older installation (the legacy library's "ClientAPI.db" in the application-data
// folder) over to the current library once: its unsent changes go to the service before the
// current store opens, then its side-loaded books' file names, its account and its settings
// move over. The older installation's mark "upgradedToCirrolink" = "1" is written only after
// everything was read and stored; until then its files stay as they are.
//
// A start that could not finish the upgrade (changes still pending after the bounded passes,
// or data that could not be read) records that in the settings file; the start goes on, and
// every later start tries again until the mark is written (IsUpgradeDeferred).
#pragma once

#include <functional>
#include <string>

#include "foundation/ReturnCode.h"

class UpgradeHelper {
 public:
  static constexpr const char* kLegacyAppVersion = "2.0.0.18072";
  static constexpr const char* kMigratedKey = "upgradedToCirrolink";
  static constexpr int kSyncPasses = 5;
  // Settings-file key of the older service's hosts.
  static constexpr const char* kLegacyServiceKey = "Software/Tallmark/LegacyCloud";

  // 1000 also when there is nothing to do (no older installation, or one already carried
  // over: neither needs the network); 1017 when an older installation still to be carried over
  // cannot reach the service; 1011 when its changes were still pending after kSyncPasses.
  static ReturnCode SyncLegacyLibrary();
  static void MigrateLegacyData();
  // The EAN recorded for a former side-loaded file path, once; empty otherwise. Safe from
  // several import workers at a time.
  static std::string TakeMigratedValue(const std::string& key);

  static std::string LegacyDatabasePath();
  static bool StartLegacyLibrary(const std::string& path);
  static bool IsLegacyMigrated();
  static bool SetLegacyMigrated(const std::string& value);
  // An older installation exists and an earlier start left its upgrade unfinished.
  static bool IsUpgradeDeferred();

  // Runs just before the settings are read (tests use it to make that read fail).
  static void SetBeforeSettingsReadForTest(std::function<void()> action);
};
