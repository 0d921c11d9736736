/*
 * Finds, downloads, verifies and starts program updates, with one worker thread for the check and
 * one for the download. RunCheck stores the chosen name, version and size under m_, and
 * RunDownload fetches that name into temporary files and renames them once size and signature
 * match. Each worker ends by setting its done flag and waking cv_, which the public calls wait on
 * for a bounded time through WaitDone. Both workers share cancel_, so StartCheck and StartDownload
 * stop and join their earlier thread before clearing it. A setup is started only after
 * IsSetupReady has verified it on disk again.
 */
#include "shell/updates/Updater.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "cloud/CurlProxy.h"
#include "platform/SettingsFile.h"
#include "shell/core/ShellHelpers.h"
#include "port/System.h"

namespace lumo::shell {

namespace fs = std::filesystem;

namespace {

constexpr const char* kForcedPrefix = "forced_tmpw_setup_";
constexpr const char* kNormalPrefix = "tmpw_setup_";
constexpr const char* kSetupExtension = ".exe";
constexpr const char* kSignatureExtension = ".sig";

bool ParseNumber(const std::string& text, int& out) {
  // Nine digits give at most 999999999, which fits an int, so the loop can't overflow. On failure
  // out keeps its old value; leading zeros are accepted, so "007" reads as 7.
  if (text.empty() || text.size() > 9) return false;
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

bool StartsWithHttps(const std::string& url) { return url.rfind("https://", 0) == 0; }

std::string Stem(const std::string& name) {
  size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

void RemoveIfThere(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

class DownloadWatch : public TMClient::CallbackBase {
 public:
  DownloadWatch(std::atomic<bool>& cancel, std::atomic<int>* progress)
      : cancel_(cancel), progress_(progress) {}
  bool DownloadingProgress(int64_t total, int64_t done) override {
    // Without a known total there is nothing to divide by, so progress stays as it was. 50 of 200
    // bytes gives 25.
    if (progress_ && total > 0 && done > 0)
      progress_->store(static_cast<int>(static_cast<int64_t>(done) * 100 / total));
    // Hands the cancel flag back to the transfer on each progress report, which is how a running
    // download learns of CancelAndWait.
    return cancel_.load();
  }

 private:
  std::atomic<bool>& cancel_;
  std::atomic<int>* progress_;
};

}  // namespace

bool ParseVersion4(const std::string& text, Version4& out) {
  Version4 v{};
  size_t start = 0;
  for (int i = 0; i < 4; ++i) {
    size_t dot = text.find('.', start);
    bool last = i == 3;
    // The first three parts must be followed by a dot and the fourth must not. "1.2.3" fails at
    // the third part, "1.2.3.4.5" at the fourth.
    if (last != (dot == std::string::npos)) return false;
    std::string part = text.substr(start, last ? std::string::npos : dot - start);
    if (!ParseNumber(part, v[i])) return false;
    start = dot + 1;
  }
  out = v;
  return true;
}

bool IsNewerVersion(const std::string& a, const std::string& b) {
  Version4 va, vb;
  return ParseVersion4(a, va) && ParseVersion4(b, vb) && va > vb;
}

// "beta" and "r1" give "beta/r1/pc/", and "beta" with an empty revId gives "beta/pc/" without a
// double slash. Without a suffix revId is ignored and the result is "pc/".
std::string UpdatePath(const std::string& suffix, const std::string& revId) {
  std::string path;
  if (!suffix.empty()) {
    path = suffix;
    if (path.back() != '/') path += '/';
    path += revId;
    if (path.empty() || path.back() != '/') path += '/';
  }
  return path + "pc/";
}

std::vector<std::string> SetupNamesInList(const std::string& list, const std::string& prefix) {
  std::map<std::string, bool> names;
  // Resuming one character after each hit, not after the extension, lets a broken entry be skipped
  // without losing a good one behind it: the text from the broken prefix to the next ".exe" fails
  // to parse, and the search then reaches the good prefix.
  for (size_t at = list.find(prefix); at != std::string::npos; at = list.find(prefix, at + 1)) {
    size_t ext = list.find(kSetupExtension, at);
    if (ext == std::string::npos) break;
    Version4 v;
    // Only prefix + four numbers + ".exe": no name can reach outside the setup folder.
    if (!ParseVersion4(list.substr(at + prefix.size(), ext - at - prefix.size()), v)) continue;
    names[list.substr(at, ext + 4 - at)] = true;
  }
  std::vector<std::string> out;
  for (auto& [name, unused] : names) out.push_back(name);
  return out;
}

std::string UpdateRootSetting() {
  auto value = TMRVP::ReadSetting("Software/Tallmark/Updater", "updateFolderUrl");
  // An empty setting falls back to the default as a missing one does, so root.back() below has a
  // character to read.
  std::string root = value && !value->empty() ? *value : kDefaultUpdateRoot;
  if (root.back() != '/') root += '/';
  return root;
}

// Each failure, be it a missing file, an empty signature, an unreadable key or an OpenSSL error,
// answers false, so callers need not tell them apart.
bool VerifySetupSignature(const std::string& file, const std::string& signatureFile,
                          const std::string& publicKeyPem) {
  std::ifstream sigIn(signatureFile, std::ios::binary);
  std::string signature((std::istreambuf_iterator<char>(sigIn)), std::istreambuf_iterator<char>());
  std::ifstream data(file, std::ios::binary);
  if (signature.empty() || !data) return false;
  FILE* keyFile = std::fopen(publicKeyPem.c_str(), "r");
  if (!keyFile) return false;
  EVP_PKEY* key = PEM_read_PUBKEY(keyFile, nullptr, nullptr, nullptr);
  std::fclose(keyFile);
  if (!key) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1;
  char buffer[64 * 1024];
  // Hashes the file in blocks so that a large setup isn't held in memory. The last, short read
  // puts the stream in a failed state but still reports its bytes through gcount, so they are
  // hashed before the loop ends.
  while (ok && data) {
    data.read(buffer, sizeof buffer);
    if (data.gcount() > 0 && EVP_DigestVerifyUpdate(ctx, buffer, data.gcount()) != 1) ok = false;
  }
  // Requires that reading stopped at the end of the file; a read error midway would otherwise pass
  // a partial hash on to the final step.
  ok = ok && data.eof() &&
       EVP_DigestVerifyFinal(ctx, reinterpret_cast<const unsigned char*>(signature.data()),
                             signature.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

Updater::Updater(Options options) : options_(std::move(options)) {
  if (!options_.clock) options_.clock = &lumo::SystemClock();
  if (!options_.connected) options_.connected = [] { return IsInternetConnected(true); };
  if (!options_.spawn)
    options_.spawn = [](const std::string& path) {
      return lumo::port::SpawnProgram(path, {path}) > 0;
    };
  std::string text;
  if (options_.getValue && options_.getValue(kNextCheckKey, text)) {
    try {
      nextCheckTime_ = std::stoll(text);
    } catch (...) {
      // A stored value that isn't a number or is out of range counts as 0, which IsCheckDue takes
      // as due at once.
      nextCheckTime_ = 0;
    }
  }
}

// Both threads use this object's members, and destroying a std::thread that is still joinable ends
// the program, so this blocks until both are joined.
Updater::~Updater() {
  while (CancelAndWait(100)) {
  }
}

int64_t Updater::NowSeconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(
             options_.clock->WallNow().time_since_epoch())
      .count();
}

// Each worker run builds its own proxy, so the two threads share none.
std::unique_ptr<TMClient::CurlProxy> Updater::NewProxy() const {
  // The installation's extra trust anchors hold for the update server as for the cloud's.
  TMClient::CurlProxy::Settings settings = TMClient::CurlProxy::Settings::FromSettingsFile();
  if (!options_.caFile.empty()) settings.caFile = options_.caFile;
  return std::make_unique<TMClient::CurlProxy>(settings);
}

// True once done is set, false when the time runs out first. Takes m_ itself, so callers must not
// hold it.
bool Updater::WaitDone(std::atomic<bool>& done, int waitMs) {
  std::unique_lock<std::mutex> lock(m_);
  return cv_.wait_for(lock, std::chrono::milliseconds(waitMs), [&] { return done.load(); });
}

ReturnCode Updater::StartCheck() {
  // cancel_ may be cleared only after the old threads are gone; cleared earlier, they could miss
  // the request and carry on. This stops a running download too.
  while (CancelAndWait(100)) {
  }
  {
    std::lock_guard<std::mutex> lock(m_);
    cancel_ = false;
    checking_ = forcedFound_ = normalFound_ = offline_ = false;
    foundVersion_.clear();
    setupName_.clear();
    setupSize_ = 0;
  }
  if (checkThread_.joinable()) checkThread_.join();
  // Must come before the thread starts: a quick RunCheck could otherwise set the flag first and
  // have it overwritten here, and waiters would never see the check end.
  checkDone_ = false;
  try {
    checkThread_ = std::thread([this] { RunCheck(); });
  } catch (...) {
    // No thread will set the flag now, so it goes back to true.
    checkDone_ = true;
    return ReturnCode(1009, "Tm_Update", 513);
  }
  std::lock_guard<std::mutex> lock(m_);
  checking_ = true;
  return ReturnCode(1000);
}

// Runs on the check thread and returns its find by value, leaving the shared fields to RunCheck. A
// failed list request or a cancel gives a Found with ok false.
Updater::Found Updater::FindNewestSetup(TMClient::CurlProxy& proxy, const std::string& prefix,
                                        const Version4& base) {
  Found best;
  std::ostringstream list;
  if (proxy.getNoCache(options_.updateFolderUrl + "list.txt", "", {}, list).Code() != 1000)
    return best;
  Version4 bestVersion = base;
  for (const std::string& name : SetupNamesInList(list.str(), prefix)) {
    if (cancel_) return {};
    Version4 v;
    ParseVersion4(name.substr(prefix.size(), name.size() - prefix.size() - 4), v);
    if (!(v > bestVersion)) continue;
    TMClient::DownloadRequest request;
    // Also tests that the server can deliver the file: if the request fails, the name is passed
    // over and bestVersion stays put, so a lower version can still win.
    if (proxy.getDownloadSize(options_.updateFolderUrl + name, &request).Code() != 1000) continue;
    bestVersion = v;
    best.ok = true;
    best.name = name;
    best.size = request.getTotalSize();  // 0: learnt from the completed download
    char text[64];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", v[0], v[1], v[2], v[3]);
    best.version = text;
  }
  if (cancel_) return {};
  return best;
}

void Updater::RunCheck() {
  if (options_.refreshRemoteConfig) options_.refreshRemoteConfig();
  Version4 own;
  bool connected = options_.connected();
  Found forced, normal;
  bool forcedOk = false, normalOk = false;
  if (connected && StartsWithHttps(options_.updateFolderUrl) &&
      ParseVersion4(options_.ownVersion, own)) {
    auto proxy = NewProxy();
    forced = FindNewestSetup(*proxy, kForcedPrefix, own);
    forcedOk = forced.ok;
    if (forcedOk) {
      Found later = FindNewestSetup(*proxy, kNormalPrefix, own);
      if (later.ok && IsNewerVersion(later.version, forced.version)) {
        later.ok = true;
        forced = later;
      }
    } else {
      normal = FindNewestSetup(*proxy, kNormalPrefix, own);
      normalOk = normal.ok;
    }
    if (cancel_) forcedOk = normalOk = false;
  }
  // Finding nothing may mean that the connection dropped during the check, so it is tested again,
  // but only in that case.
  bool offline = !connected || (!forcedOk && !normalOk && !options_.connected());
  {
    std::lock_guard<std::mutex> lock(m_);
    forcedFound_ = forcedOk;
    normalFound_ = normalOk;
    const Found& f = forcedOk ? forced : normal;
    if (forcedOk || normalOk) {
      foundVersion_ = f.version;
      setupName_ = f.name;
      setupSize_ = f.size;
    }
    offline_ = offline;
    // Set under m_ together with the results, so a waiter that sees it finds them complete, and
    // the wake-up can't fall between a waiter's test and its sleep.
    checkDone_ = true;
  }
  cv_.notify_all();
}

bool Updater::GetUpdateInfo(bool& forced, bool& normal, std::string& version) {
  version.clear();
  normal = false;
  {
    std::lock_guard<std::mutex> lock(m_);
    if (!checking_) return false;
  }
  if (!WaitDone(checkDone_, 100)) return false;
  std::lock_guard<std::mutex> lock(m_);
  if (forcedFound_ || normalFound_) {
    forced = forcedFound_;
    normal = normalFound_;
    version = foundVersion_;
  }
  // True means that the check has ended, not that it found something; an empty version tells that
  // there is no update.
  return true;
}

std::string Updater::FinishedSetupPath() const {
  std::lock_guard<std::mutex> lock(m_);
  return setupName_.empty() ? std::string() : options_.setupFolder + setupName_;
}

bool Updater::ReadyLocked(const std::string& name, uint32_t size) const {
  // Size 0 means not yet known, so such a setup isn't ready until RunDownload has stored the real
  // size. The cheap size comparison comes before the signature, which reads the whole file.
  if (name.empty() || size == 0) return false;
  std::string path = options_.setupFolder + name;
  std::error_code ec;
  if (!fs::is_regular_file(path, ec) || fs::file_size(path, ec) != size || ec) return false;
  return VerifySetupSignature(path, path + kSignatureExtension, options_.publicKeyFile);
}

bool Updater::IsSetupReady() {
  {
    std::lock_guard<std::mutex> lock(m_);
    if (!checking_) return false;
  }
  if (!WaitDone(checkDone_, 100)) return false;
  std::string name;
  uint32_t size;
  {
    std::lock_guard<std::mutex> lock(m_);
    if (!forcedFound_ && !normalFound_) return false;
    // Copied so that the file is hashed without holding m_, which the workers need to publish
    // their results.
    name = setupName_;
    size = setupSize_;
  }
  return ReadyLocked(name, size);
}

bool Updater::RunSetupIfReady() {
  if (!IsSetupReady()) return false;
  std::string path = FinishedSetupPath();
  // The setup folder is ours alone, so the file checked just now is the one started.
  std::error_code ec;
  // The downloaded file may lack the execute permission that spawning needs.
  fs::permissions(path, fs::perms::owner_exec, fs::perm_options::add, ec);
  return options_.spawn(path);
}

ReturnCode Updater::StartDownload() {
  if (downloadThread_.joinable()) {
    while (!WaitDone(downloadDone_, 100)) cancel_ = true;
    downloadThread_.join();
  }
  std::string name, version;
  {
    std::lock_guard<std::mutex> lock(m_);
    cancel_ = false;
    downloading_ = false;
    downloadingVersion_.clear();
    name = setupName_;
    version = foundVersion_;
  }
  progress_ = 0;
  downloadDone_ = false;
  try {
    // The thread gets its own copy of the name, so a later reset or check can't change what it
    // downloads.
    downloadThread_ = std::thread([this, name] { RunDownload(name); });
  } catch (...) {
    downloadDone_ = true;
    return ReturnCode(1009, "Tm_Update", 471);
  }
  std::lock_guard<std::mutex> lock(m_);
  downloading_ = true;
  if (!name.empty()) downloadingVersion_ = version;
  return ReturnCode(1000);
}

void Updater::RunDownload(std::string name) {
  auto finish = [this] {
    {
      std::lock_guard<std::mutex> lock(m_);
      downloadDone_ = true;
    }
    cv_.notify_all();
  };
  if (name.empty() || !StartsWithHttps(options_.updateFolderUrl)) return finish();
  std::error_code ec;
  fs::create_directories(options_.setupFolder, ec);
  fs::permissions(options_.setupFolder, fs::perms::owner_all, fs::perm_options::replace, ec);
  const std::string url = options_.updateFolderUrl + name;
  const std::string temp = options_.setupFolder + "~" + Stem(name) + ".tmp";
  const std::string tempSig = options_.setupFolder + "~" + Stem(name) + ".sig.tmp";
  const std::string finished = options_.setupFolder + name;
  const std::string finishedSig = finished + kSignatureExtension;
  auto proxy = NewProxy();

  // Answers the size of the file on disk, or -1 on failure or cancel. Callers ask for more than 0,
  // so an empty file is refused as well.
  auto fetch = [&](const std::string& from, const std::string& to, bool watch) {
    TMClient::DownloadRequest request;
    request.setFileName(to);
    request.setSuggestedFileName(to);
    DownloadWatch callback(cancel_, watch ? &progress_ : nullptr);
    std::ostringstream errorBody;
    ReturnCode rc = proxy->download(from, {}, callback, request, errorBody, 0, 0);
    bool ok = rc.Code() == 1000 && !cancel_ && fs::is_regular_file(to, ec);
    return ok ? static_cast<int64_t>(fs::file_size(to, ec)) : int64_t{-1};
  };
  int64_t size = fetch(url, temp, true);
  // The signature is fetched without progress, so the bar doesn't start again after the setup.
  bool ok = size > 0 && fetch(url + kSignatureExtension, tempSig, false) > 0;
  uint32_t expected;
  {
    std::lock_guard<std::mutex> lock(m_);
    expected = setupSize_;
  }
  // A server that gave no size up front: the completed download's size is the real one.
  if (ok && expected == 0 && size <= 0xFFFFFFFFll) expected = static_cast<uint32_t>(size);
  // A setup larger than 32 bits can count leaves expected at 0, fails this comparison and is
  // discarded.
  ok = ok && static_cast<int64_t>(expected) == size &&
       VerifySetupSignature(temp, tempSig, options_.publicKeyFile);
  if (ok) {
    RemoveIfThere(finished);
    RemoveIfThere(finishedSig);
    // The files get their final names only after verification. If the second rename fails, the
    // cleanup below removes the setup too, so it isn't left without its signature.
    fs::rename(temp, finished, ec);
    if (!ec) fs::rename(tempSig, finishedSig, ec);
    ok = !ec;
    if (ok) {
      progress_ = 100;
      std::lock_guard<std::mutex> lock(m_);
      // The found setup may have been reset or replaced meanwhile; the size belongs only to the
      // name downloaded here.
      if (setupName_ == name) setupSize_ = expected;
    }
  }
  RemoveIfThere(temp);
  RemoveIfThere(tempSig);
  if (!ok) {
    RemoveIfThere(finished);
    RemoveIfThere(finishedSig);
  }
  finish();
}

bool Updater::IsDownloadRunning(int waitMs) {
  // A finished thread stays joinable until it is joined, so the done flag decides whether it still
  // runs.
  if (!downloadThread_.joinable()) return false;
  return !WaitDone(downloadDone_, waitMs);
}

// Waits for the download first and then the check, so one call can take about twice waitMs. A true
// answer means call again; cancel_ stays set until a new start or ResetCheck clears it.
bool Updater::CancelAndWait(int waitMs) {
  cancel_ = true;
  if (downloadThread_.joinable()) {
    if (!WaitDone(downloadDone_, waitMs)) return true;
    downloadThread_.join();
  }
  if (checkThread_.joinable()) {
    if (!WaitDone(checkDone_, waitMs)) return true;
    checkThread_.join();
  }
  return false;
}

void Updater::ResetCheck() {
  // Joins only a check that has finished, so that resetting doesn't block on the network.
  if (checkDone_ && checkThread_.joinable()) checkThread_.join();
  std::lock_guard<std::mutex> lock(m_);
  checking_ = downloading_ = forcedFound_ = normalFound_ = offline_ = false;
  cancel_ = false;
  foundVersion_.clear();
  setupName_.clear();
  setupSize_ = 0;
  progress_ = 0;
}

bool Updater::IsCheckDue() {
  std::lock_guard<std::mutex> lock(m_);
  return nextCheckTime_ == 0 || nextCheckTime_ < NowSeconds();
}

void Updater::ScheduleNextCheck(bool soon) {
  int64_t next;
  {
    std::lock_guard<std::mutex> lock(m_);
    // Tries again after 10 seconds when asked to, when offline or when a forced update is
    // outstanding; otherwise after 86400 seconds, one day.
    next = NowSeconds() + (soon || offline_ || forcedFound_ ? 10 : 86400);
    nextCheckTime_ = next;
  }
  // Called after m_ is released, so a callback that asks this object something doesn't deadlock.
  if (options_.setValue) options_.setValue(kNextCheckKey, std::to_string(next));
}

bool Updater::UpdatesDisabled() const {
  std::error_code ec;
  // An error while looking counts as no marker, so updates stay on.
  return fs::exists(options_.desktopFolder + kUpdatesDisabledMarker, ec);
}

bool Updater::checking() const {
  std::lock_guard<std::mutex> lock(m_);
  return checking_;
}
bool Updater::offline() const {
  std::lock_guard<std::mutex> lock(m_);
  return offline_;
}
std::string Updater::downloadingVersion() const {
  std::lock_guard<std::mutex> lock(m_);
  return downloadingVersion_;
}
bool Updater::forcedFound() const {
  std::lock_guard<std::mutex> lock(m_);
  return forcedFound_;
}
int64_t Updater::nextCheckTime() const {
  std::lock_guard<std::mutex> lock(m_);
  return nextCheckTime_;
}

}  // namespace lumo::shell
