// The updater: reads the update folder's list on a worker thread, picks the newest setup above
// the program's own version (forced setups first), downloads it with its detached signature on
// a second thread, and starts it at exit only after the size and the signature check out.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/ReturnCode.h"
#include "port/Clock.h"

namespace TMClient {
class CurlProxy;
}

namespace lumo::shell {

using Version4 = std::array<int, 4>;

// Four dot-separated decimal numbers and nothing else.
bool ParseVersion4(const std::string& text, Version4& out);
// a and b both parse and a is higher.
bool IsNewerVersion(const std::string& a, const std::string& b);
// The folder below the update root: suffix + "/" + revId + "/" (when a suffix is set) + "pc/".
std::string UpdatePath(const std::string& updateUrlSuffix, const std::string& revId);
// The setup names in a list text: prefix + four numbers + ".exe", each once, in name order.
std::vector<std::string> SetupNamesInList(const std::string& list, const std::string& prefix);
// The update root from the settings ("Software/Tallmark/Updater", "updateFolderUrl").
std::string UpdateRootSetting();
constexpr const char* kDefaultUpdateRoot =
    "https://updates.lumostudy.app/PResources/download/quillo2/";
constexpr const char* kUpdatesDisabledMarker = "disable_tmreader_updates.txt";
constexpr const char* kNextCheckKey = "lastUpdaterCheckTime";

// The detached signature (".sig" beside the setup, SHA-256) made with the publisher's key,
// checked against the PEM public key shipped with the program.
bool VerifySetupSignature(const std::string& file, const std::string& signatureFile,
                          const std::string& publicKeyPem);

class Updater {
 public:
  struct Options {
    std::string updateFolderUrl;  // root + UpdatePath, ending in "/"; only https is used
    std::string setupFolder;      // where setups are downloaded, ending in "/"
    std::string publicKeyFile;    // the publisher's public key (PEM)
    std::string desktopFolder;    // holds the marker that turns updates off, ending in "/"
    std::string ownVersion;
    std::string caFile;  // extra trust anchors (tests)
    lumo::Clock* clock = nullptr;
    std::function<bool()> connected;  // default: IsInternetConnected with the service test
    std::function<bool(const std::string&, std::string&)> getValue;
    std::function<void(const std::string&, const std::string&)> setValue;
    // Starts the verified setup; default: the port layer's spawn (argv, no shell).
    std::function<bool(const std::string& path)> spawn;
    // Run on the check thread before it looks for setups: the remote configuration's refresh.
    std::function<void()> refreshRemoteConfig;
  };

  explicit Updater(Options options);
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  ReturnCode StartCheck();
  // False while no check was started or it still runs.
  bool GetUpdateInfo(bool& forced, bool& normal, std::string& version);
  bool IsSetupReady();
  // Verifies the finished setup once more and starts it; true when started.
  bool RunSetupIfReady();
  ReturnCode StartDownload();
  bool IsDownloadRunning(int waitMs);
  // Asks both threads to stop; true while one still runs after the wait.
  bool CancelAndWait(int waitMs);
  void ResetCheck();
  bool IsCheckDue();
  void ScheduleNextCheck(bool soon);
  bool UpdatesDisabled() const;

  int progress() const { return progress_.load(); }
  bool checking() const;
  bool offline() const;
  std::string downloadingVersion() const;
  bool forcedFound() const;
  int64_t nextCheckTime() const;
  std::string FinishedSetupPath() const;

 private:
  struct Found {
    bool ok = false;
    std::string version, name;
    uint32_t size = 0;  // 0: not known before the download
  };
  Found FindNewestSetup(TMClient::CurlProxy& proxy, const std::string& prefix,
                        const Version4& base);
  void RunCheck();
  void RunDownload(std::string name);
  bool WaitDone(std::atomic<bool>& done, int waitMs);
  bool ReadyLocked(const std::string& name, uint32_t size) const;
  std::unique_ptr<TMClient::CurlProxy> NewProxy() const;
  int64_t NowSeconds() const;

  Options options_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::thread checkThread_, downloadThread_;
  std::atomic<bool> checkDone_{true}, downloadDone_{true};
  std::atomic<bool> cancel_{false};
  std::atomic<int> progress_{0};
  // Guarded by m_.
  bool checking_ = false, downloading_ = false, forcedFound_ = false, normalFound_ = false;
  bool offline_ = false;
  std::string foundVersion_, setupName_, downloadingVersion_;
  uint32_t setupSize_ = 0;
  int64_t nextCheckTime_ = 0;
};

}  // namespace lumo::shell
