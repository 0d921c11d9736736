/*
 * Keeps small settings in the client's key-value store, deletes the files kept per ean, lists
 * running worker threads and clears the user's data at sign-out. A path that resists deletion goes
 * on the "dead" list: through the client in normal running, in the settings file during sign-out.
 * Worker threads enter and leave one list under a shared lock, and the shutdown check polls that
 * list before it lets the window close.
 */
#include "platform/Settings.h"

#include <atomic>
#include <filesystem>
#include <mutex>
#include <sstream>

#include "foundation/EarlyLog.h"
#include "foundation/Log.h"
#include "platform/AppDataLayout.h"
#include "platform/ClientServices.h"
#include "platform/Platform.h"
#include "platform/PlatformProvider.h"
#include "platform/SettingsFile.h"
#include "port/File.h"
#include "port/Locks.h"
#include "port/Text.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kDeadKey = "dead";
constexpr const char* kDatabaseName = "Cirrolink.db";
constexpr const char* kLegacyDatabaseName = "ClientAPI.db";

std::vector<std::string> g_threads;  // under TMRVU_RunningThreadsLock
unsigned g_threadCounter = 0;
std::atomic<TMRVU_RunningThreadsList::Observer> g_threadObserver{nullptr};

// The observer is loaded once into a local, so a SetObserver(nullptr) between the test and the
// call cannot make it null. Callers have released the list's lock by now, so an observer may
// itself ask for Count or Names.
size_t Notify(size_t count) {
  if (auto observer = g_threadObserver.load()) observer(count);
  return count;
}

bool Exists(const std::string& path) { return TMUtil::GetFileAttributesUtf8(path); }

bool MovePath(const std::string& from, const std::string& to) {
  return TMUtil::MoveFileUtf8(from, to);
}

void DeleteOrRemember(const std::string& path, bool isFolder) {
  // Matters for the thumbnail folder, whose path arrives unchecked: an empty one must not reach
  // the recursive deletion.
  if (path.empty()) return;
  bool ok;
  if (isFolder) {
    ok = TMRVP_DeleteDirectoryRecursive(path);
  } else {
    ok = TMUtil::DeleteFileUtf8(path);
  }
  // The caller is not told of the failure; this unencrypted list entry is what remains of it.
  if (!ok) TMRVU_AddToSettingList(kDeadKey, path, false);
}

// The database and its side files hold the library and the credentials.
bool IsDatabaseFile(const std::string& name) {
  for (const char* base : {"Cirrolink.db", "Cirrolink_ForIndexing.db"}) {
    std::string b = base;
    // A prefix test, so side files count too: "Cirrolink.db-wal" and the renamed
    // "Cirrolink.db.signedout" both match "Cirrolink.db".
    if (name.compare(0, b.size(), b) == 0) return true;
  }
  return false;
}

// After the folder resisted deletion: delete what can be deleted one by one, and remember the
// database files that stay, so the next start deletes them.
void CleanUpAfterFailedDeletion(const std::string& appData) {
  std::vector<std::string> files;
  std::error_code ec;
  // Paths are collected first and deleted afterwards, because it is unspecified whether an
  // iterator notices entries removed during its walk. The walk ends at the first error and keeps
  // what it has found so far.
  for (fs::recursive_directory_iterator it(appData, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    // symlink_status looks at the link itself, so a link to a folder is listed as a file.
    if (it->symlink_status(sec).type() != fs::file_type::directory) {
      files.push_back(it->path().string());
    }
  }
  for (const std::string& file : files) {
    TMRVP_RemovePathOnce(file);
    if (Exists(file) && IsDatabaseFile(fs::path(file).filename().string())) {
      // Written to the settings file, which works without the client: sign-out has already called
      // ShutdownExternalComponents on it.
      TMRVP::AddToSettingListFile("Software/Tallmark", kDeadKey, file);
      TM_LOG("GLUE", TMUtil::kLogError,
             "TMRVU_DoSignOutAndDeleteAppDataFolder: %s stays until the next start", file.c_str());
    }
  }
}

}  // namespace

// --- Settings ------------------------------------------------------------------------------

int32_t TMRVU_GetTypedSetting(const std::string& key, int32_t defaultValue) {
  std::string text;
  if (!TMRVU_Client().GetValue(key, text, false).IsCode(kReturnCode_OK)) return defaultValue;
  std::istringstream in(text);
  int32_t value = defaultValue;
  // A failed extraction overwrites value with 0 or the nearest limit, so the default is returned
  // explicitly. "abc" and "3000000000" both give defaultValue, while "12abc" gives 12.
  if (!(in >> value)) return defaultValue;
  return value;
}

void TMRVU_SetTypedSetting(const std::string& key, int32_t value) {
  TMRVU_Client().SetValue(key, std::to_string(value), false);
}

bool TMRVU_GetStringListSetting(const std::string& key, std::vector<std::string>& list,
                                bool encrypted) {
  return TMRVU_Client().GetValues(key, list, encrypted).IsCode(kReturnCode_OK);
}

bool TMRVU_AddToSettingList(const std::string& key, const std::string& value, bool encrypted) {
  std::vector<std::string> list;
  // The result is ignored, since a key that has no list yet must still accept its first value.
  TMRVU_GetStringListSetting(key, list, encrypted);
  for (const std::string& entry : list) {
    if (entry == value) return true;
  }
  return TMRVU_Client().SetValueWithExtra(key, value, encrypted).IsCode(kReturnCode_OK);
}

void TMRVU_DeleteIndexFiles(const std::string& ean) {
  std::string path = TMRVU_GetIndexFilePath(ean);
  if (!path.empty() && Exists(path)) DeleteOrRemember(path, false);
}

void TMRVU_DeleteExtrasFile(const std::string& ean) {
  std::string path = TMRVU_GetExtrasFilePath(ean);
  if (!path.empty() && Exists(path)) DeleteOrRemember(path, false);
}

void TMRVU_DeleteThumbnailFolder(const std::string& ean) {
  DeleteOrRemember(TMRVU_GetProductThumbsFolder(ean), true);
}

// --- Running threads -----------------------------------------------------------------------

size_t TMRVU_RunningThreadsList::Add(std::string& name) {
  size_t count;
  {
    TMUtil::MutexLock g(TMRVU_RunningThreadsLock);
    // The generated name is written back through the reference, so the caller can pass the same
    // name to Remove. Remove does not lower the counter, so a freed number is not handed out
    // again.
    if (name.empty()) name = "thread_" + std::to_string(g_threadCounter++);
    g_threads.push_back(name);
    count = g_threads.size();
  }
  return Notify(count);
}

size_t TMRVU_RunningThreadsList::Remove(const std::string& name) {
  size_t count;
  bool removed = false;
  {
    TMUtil::MutexLock g(TMRVU_RunningThreadsLock);
    for (auto it = g_threads.begin(); it != g_threads.end(); ++it) {
      // Takes off the first match only: two threads registered under one name are two entries, and
      // each needs its own Remove.
      if (*it == name) {
        g_threads.erase(it);
        removed = true;
        break;
      }
    }
    count = g_threads.size();
  }
  // An unknown name changes nothing, so the observer is not called.
  return removed ? Notify(count) : count;
}

size_t TMRVU_RunningThreadsList::Count() {
  TMUtil::MutexLock g(TMRVU_RunningThreadsLock);
  return g_threads.size();
}

std::vector<std::string> TMRVU_RunningThreadsList::Names() {
  TMUtil::MutexLock g(TMRVU_RunningThreadsLock);
  return g_threads;
}

void TMRVU_RunningThreadsList::SetObserver(Observer observer) { g_threadObserver.store(observer); }

TMRVU_RunningThreadGuard::TMRVU_RunningThreadGuard(std::string name) : name_(std::move(name)) {
  // Passes the member itself, so that a generated name is kept for the destructor's Remove.
  TMRVU_RunningThreadsList::Add(name_);
}

TMRVU_RunningThreadGuard::~TMRVU_RunningThreadGuard() { TMRVU_RunningThreadsList::Remove(name_); }

// Polls the list once a second until it is empty, for at most 5 waits, or 25 with force. Force
// then closes in either case; otherwise the user decides. If the last thread ends during the third
// wait, the loop stops there and no question is asked.
bool CheckForRunningThreadsOnShutdown(bool force) {
  size_t count = TMRVU_RunningThreadsList::Count();
  int waits = force ? 25 : 5;
  for (int i = 0; i < waits && count != 0; ++i) {
    TMUtil::SleepSeconds(1, TMRVP_Clock());
    count = TMRVU_RunningThreadsList::Count();
  }
  if (force || count == 0) return true;
  // Threads may have ended since the last count, so the text gives the size of this list, not
  // count.
  std::vector<std::string> names = TMRVU_RunningThreadsList::Names();
  std::string text = "Application is trying to close while there are " +
                     std::to_string(names.size()) + " running thread(s): ";
  for (const std::string& n : names) text += n + ", ";
  TMUtil::Log("GLUE", TMUtil::kLogError, ".\\Utils", __LINE__,
              "TMRVU_CheckForRunningThreadsOnShutdown", "%s", text.c_str());
  TMRVP_IPlatformProvider* provider = TMRVP_GetPlatformProvider();
  // With nobody to ask, the window stays open. An installed PlatformProviderStub has the same
  // effect, as its Confirm returns false.
  if (!provider) return false;
  return provider->Confirm(
      "Your Tallmark Quillo is still synchronizing to your online eBooks Library.\nClosing the "
      "application will interrupt this process and you may lose your information.\nDo you "
      "still want to continue?",
      false, true, true);
}

// --- Account steps -------------------------------------------------------------------------

ReturnCode TMRVU_PrepareSignedInUser() {
  TMRVU_DeletePendingFiles();
  TMRVU_Client().SetAnalyticsIdentity();
  TMRVU_Client().RunLibraryUpgrades();
  return ReturnCode(kReturnCode_OK);
}

void TMRVU_SaveOldEmail(const std::string& newEmail, const std::string& previousEmail) {
  // When the two compare equal, the library folder is not forgotten and nothing is stored.
  if (TMRVU_ComparePathsNoCase(newEmail, previousEmail) == 0) return;
  TMRVU_ForgetUserLibraryFolder();
  TMRVU_Client().SetValue("oldEmailValue", previousEmail, false);
}

// The order matters: the client's components shut down first, a legacy database is moved out of
// the folder, the indexer is stopped, and only then is the folder deleted. The legacy database is
// put back at the end.
void DoSignOutAndDeleteAppDataFolder() {
  std::string appData = TMRVU_GetAppDataFolder();
  if (appData.empty()) return;
  TMRVU_Client().ShutdownExternalComponents();

  std::string legacy = appData + kLegacyDatabaseName;
  std::string sideFolder;
  bool hadLegacy = Exists(legacy);
  if (hadLegacy) {
    sideFolder = TMRVU_GetPreviousVersionFolder();
    if (!MovePath(legacy, sideFolder + kLegacyDatabaseName)) {
      TM_LOG("GLUE", TMUtil::kLogError, "TMRVU_DoSignOutAndDeleteAppDataFolder: Couldn't keep %s",
             legacy.c_str());
    }
  }

  // The indexer has its own copy of the database, so it is asked to close before the files go. The
  // answer is ignored: deletion is tried even if the indexer has not stopped in time.
  StopIndexerAndWait();

  if (!TMRVP_DeleteDirectoryRecursive(appData)) {
    std::string db = appData + kDatabaseName;
    // Reached only when the tree deletion failed. Renaming takes the database away from the name
    // it is opened by, and must come before the clean-up, which lists the files afresh and still
    // knows this one by its prefix.
    if (Exists(db) && !MovePath(db, db + ".signedout")) {
      TMRVU_LogMessage("TMRVU_DoSignOutAndDeleteAppDataFolder: Couldn't rename DB file %s",
                       db.c_str());
    }
    CleanUpAfterFailedDeletion(appData);
  }

  if (hadLegacy) {
    // Asked for anew, because the folder that appData names was deleted or emptied above.
    std::string again = TMRVU_GetAppDataFolder();
    if (Exists(sideFolder + kLegacyDatabaseName)) {
      MovePath(sideFolder + kLegacyDatabaseName, again + kLegacyDatabaseName);
    }
    TMRVP_DeleteDirectoryRecursive(sideFolder);
  }
}
