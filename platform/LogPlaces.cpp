/*
 * Gives each log its path by picking a base folder and adding a fixed file name. The bases are the
 * early log's own folder, the user's cache folder and folders known to the platform code. A base
 * that cannot be found gives an empty path, which callers must expect.
 */
#include "platform/LogPlaces.h"

#include <cstdlib>

#include "foundation/EarlyLog.h"
#include "platform/AppDataLayout.h"
#include "platform/Platform.h"

namespace {

// A file beside the early log: "NonClientApiLog.txt" with its name replaced.
std::string BesideEarlyLog(const std::string& name) {
  std::string early = EarlyLog_DefaultPath();
  if (early.empty()) return {};
  // The folder comes back with its trailing slash, so the name is appended directly.
  return TMRVP_GetFolderOfPath(early) + name;
}

std::string UserCacheFolder() {
  // A relative or empty value counts as unset, and the search goes on to HOME.
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && cache[0] == '/')
    return TMRVP_JoinPath(cache, "", false);
  if (const char* home = std::getenv("HOME"); home && home[0] == '/')
    return TMRVP_JoinPath(home, ".cache", false);
  return {};
}

std::string In(const std::string& folder, const char* name) {
  // An unknown folder must stay empty, or the bare file name would pass for a usable path.
  return folder.empty() ? std::string() : TMRVP_JoinPath(folder, name, true);
}

}  // namespace

std::string TMRVP_GetLogPlace(TMRVP_LogPlace place) {
  switch (place) {
    case TMRVP_LogPlace::kClientLog: return In(TMRVU_GetLogsFolder(), "TMClientLog.txt");
    case TMRVP_LogPlace::kEarlyLog: return EarlyLog_DefaultPath();
    case TMRVP_LogPlace::kWebProcessEarlyLog:
      return BesideEarlyLog("NonClientApiLog-WebProcess.txt");
    case TMRVP_LogPlace::kIndexerEarlyLog: return BesideEarlyLog("NonClientApiLog-Indexer.txt");
    case TMRVP_LogPlace::kIndexerClientLog: return In(TMRVU_GetIndicesFolder(), "TMClientLog.txt");
    case TMRVP_LogPlace::kUrlHandlerLog: {
      std::string cache = UserCacheFolder();
      return cache.empty() ? std::string() : cache + "Tallmark/TmUrlProtocolHandlerLog.txt";
    }
    case TMRVP_LogPlace::kKitLog: return In(TMRVP_GetTempFolder(), "TmAdeptLog.txt");
    case TMRVP_LogPlace::kPrintCaptureLog:
      return In(TMRVP_GetNormalizerFolder(), "LUMOStudyPrint.log");
  }
  return {};
}

std::string TMRVP_GetPendingCrashReportsPath() { return BesideEarlyLog("TmCrashReports.txt"); }
