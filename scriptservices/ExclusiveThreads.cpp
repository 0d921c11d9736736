/*
 * Keeps one mutex-protected list in which a name's presence is the whole lock: adding a listed
 * name is refused at once instead of waiting, and removing it frees it for the next taker. The
 * guard class adds in its constructor and removes in Release, which its destructor also calls.
 */
#include "scriptservices/ExclusiveThreads.h"

#include <algorithm>
#include <list>
#include <mutex>

namespace {

constexpr const char* kSource = ".\\AutoRunningExclusiveThreadsList";

// A leaf lock: nothing else is taken or called while it is held.
std::mutex g_lock;
std::list<std::string> g_names;

}  // namespace

ReturnCode AddToExclusiveThreadsList(const std::string& name) {
  if (name.empty()) return ReturnCode(kReturnCode_IllegalArgumentException, kSource, __LINE__);
  std::lock_guard<std::mutex> lock(g_lock);
  // The search and the push_back share one hold of the mutex; otherwise two threads could both
  // miss the name and both take it.
  if (std::find(g_names.begin(), g_names.end(), name) != g_names.end()) {
    return ReturnCode(kReturnCode_PendingOperationException, kSource, __LINE__);
  }
  g_names.push_back(name);
  return ReturnCode(kReturnCode_OK, kSource, __LINE__);
}

void RemoveFromExclusiveThreadsList(const std::string& name) {
  std::lock_guard<std::mutex> lock(g_lock);
  auto it = std::find(g_names.begin(), g_names.end(), name);
  if (it != g_names.end()) g_names.erase(it);
}

bool IsExclusiveThreadRunning(const std::string& name) {
  std::lock_guard<std::mutex> lock(g_lock);
  return std::find(g_names.begin(), g_names.end(), name) != g_names.end();
}

AutoRunningExclusiveThreadsList::AutoRunningExclusiveThreadsList(const std::string& name)
    : name_(name), code_(kReturnCode_OK) {
  code_ = AddToExclusiveThreadsList(name_);
}

AutoRunningExclusiveThreadsList::~AutoRunningExclusiveThreadsList() { Release(); }

bool AutoRunningExclusiveThreadsList::Release() {
  // A guard that was refused never owned the name: it stays with its holder.
  if (!code_.IsCode(kReturnCode_OK) || name_.empty()) return false;
  RemoveFromExclusiveThreadsList(name_);
  // The emptied name makes a second Release, or the destructor after it, do nothing, so a name
  // that another holder has taken since is not removed.
  name_.clear();
  return true;
}
