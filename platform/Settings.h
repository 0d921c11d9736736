// Integer and list settings in the local key-value store, deferred deletions, the list of
// running worker threads with the check before the main window closes, the steps after a
// sign-in or an e-mail change, and the sign-out that removes the user's local data.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/ReturnCode.h"

int32_t TMRVU_GetTypedSetting(const std::string& key, int32_t defaultValue);
void TMRVU_SetTypedSetting(const std::string& key, int32_t value);
bool TMRVU_GetStringListSetting(const std::string& key, std::vector<std::string>& list,
                                bool encrypted);
// True when value is listed under key afterwards (already there, or stored now).
bool TMRVU_AddToSettingList(const std::string& key, const std::string& value, bool encrypted);

// Each puts the path on the "dead" list when it cannot delete it.
void TMRVU_DeleteIndexFiles(const std::string& ean);
void TMRVU_DeleteExtrasFile(const std::string& ean);
void TMRVU_DeleteThumbnailFolder(const std::string& ean);

class TMRVU_RunningThreadsList {
 public:
  // An empty name becomes "thread_<n>"; answers the number of names listed.
  static size_t Add(std::string& name);
  static size_t Remove(const std::string& name);
  static size_t Count();
  static std::vector<std::string> Names();
  // Called with the new count after every change, outside the lock, on the changing thread;
  // another process that must know (the UI process's update offer) is told from here.
  using Observer = void (*)(size_t count);
  static void SetObserver(Observer observer);
};

// Registers a worker thread's name for the guard's life.
class TMRVU_RunningThreadGuard {
 public:
  explicit TMRVU_RunningThreadGuard(std::string name);
  ~TMRVU_RunningThreadGuard();
  TMRVU_RunningThreadGuard(const TMRVU_RunningThreadGuard&) = delete;
  TMRVU_RunningThreadGuard& operator=(const TMRVU_RunningThreadGuard&) = delete;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// False keeps the main window open (the user declined to close while threads run).
bool CheckForRunningThreadsOnShutdown(bool force);


ReturnCode TMRVU_PrepareSignedInUser();
void TMRVU_SaveOldEmail(const std::string& newEmail, const std::string& previousEmail);

// Removes the user's local data; runs on the UI thread as the close's final action.
void DoSignOutAndDeleteAppDataFolder();
