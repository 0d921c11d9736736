/*
 * Compares snapshots of a folder tree, taken one interval apart on a background thread, and
 * reports a change after a look that finds no further one. Start launches Run, which sleeps on the
 * clock between looks; Stop sets stop_, wakes the sleeper and joins it. lock_ guards stop_ and the
 * look count, while the snapshots stay local to Run.
 */
#include "shell/core/FolderWatcher.h"

#include <filesystem>

namespace fs = std::filesystem;

namespace lumo::shell {

FolderWatcher::FolderWatcher(lumo::Clock& clock) : clock_(clock) {}

FolderWatcher::~FolderWatcher() { Stop(); }

void FolderWatcher::Start(int32_t identifier, const std::string& folder, Notify notify) {
  // Assigning to a std::thread that is still joinable would terminate the program, so the old
  // thread is joined first.
  Stop();
  {
    std::lock_guard<std::mutex> g(lock_);
    stop_ = false;
  }
  thread_ = std::thread(&FolderWatcher::Run, this, identifier, folder, std::move(notify));
}

void FolderWatcher::Stop() {
  {
    std::lock_guard<std::mutex> g(lock_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

uint64_t FolderWatcher::ScanCount() {
  std::lock_guard<std::mutex> g(lock_);
  return scans_;
}

FolderWatcher::Snapshot FolderWatcher::Scan(const std::string& folder) {
  Snapshot snapshot;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  for (fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    // Links are not followed, so a link, like a folder, is recorded with size -1.
    auto status = it->symlink_status(e2);
    if (e2) continue;
    int64_t size = fs::is_regular_file(status) ? static_cast<int64_t>(it->file_size(e2)) : -1;
    auto time = it->last_write_time(e2);
    int64_t stamp = e2 ? 0 : static_cast<int64_t>(time.time_since_epoch().count());
    snapshot[it->path().string()] = {stamp, size};
  }
  return snapshot;
}

void FolderWatcher::Run(int32_t identifier, std::string folder, Notify notify) {
  // A folder that cannot be read ends the watch at once.
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return;
  Snapshot last = Scan(folder);
  bool pending = false;
  auto deadline = clock_.DeadlineAfter(kQuietInterval);
  {
    std::lock_guard<std::mutex> g(lock_);
    ++scans_;  // the first look, the one later ones compare with
  }
  while (true) {
    {
      std::unique_lock<std::mutex> lock(lock_);
      if (clock_.WaitUntil(lock, wake_, deadline, [this] { return stop_; })) return;
    }
    deadline = clock_.DeadlineAfter(kQuietInterval);
    Snapshot now = Scan(folder);
    // A file written between looks 1 and 2 makes look 2 differ and sets pending; look 3, if equal
    // to look 2, reports it.
    if (now != last) {
      last = std::move(now);
      pending = true;
    } else if (pending) {
      pending = false;
      // notify must not call Start or Stop: both would join the thread it is running on.
      if (notify) notify(identifier, folder);
    }
    std::lock_guard<std::mutex> g(lock_);
    ++scans_;
  }
}

}  // namespace lumo::shell
