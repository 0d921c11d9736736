// Watches a folder tree and reports, once it has been quiet for a whole interval after a
// change, that something in it changed. One watch at a time; Start replaces it. The report
// runs on the watcher's thread: owners post it on to their own thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "port/Clock.h"

namespace lumo::shell {

class FolderWatcher {
 public:
  using Notify = std::function<void(int32_t identifier, const std::string& folder)>;
  static constexpr std::chrono::milliseconds kQuietInterval{1000};

  explicit FolderWatcher(lumo::Clock& clock = lumo::SystemClock());
  ~FolderWatcher();
  FolderWatcher(const FolderWatcher&) = delete;
  FolderWatcher& operator=(const FolderWatcher&) = delete;

  void Start(int32_t identifier, const std::string& folder, Notify notify);
  // Waits for the thread (it wakes at once).
  void Stop();
  // Looks at the folder made so far, the first one included (tests step the clock by it).
  uint64_t ScanCount();

 private:
  using Snapshot = std::map<std::string, std::pair<int64_t, int64_t>>;
  static Snapshot Scan(const std::string& folder);
  void Run(int32_t identifier, std::string folder, Notify notify);

  lumo::Clock& clock_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool stop_ = false;
  uint64_t scans_ = 0;
  std::thread thread_;
};

}  // namespace lumo::shell
