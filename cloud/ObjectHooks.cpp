/*
 * Keeps two process-wide hooks, a time source and a sink for category bits, behind one mutex.
 * Setters swap a hook under the lock; the functions that use one copy it under the lock and run
 * the copy after release.
 */
#include "cloud/ObjectHooks.h"

#include <mutex>

#include "store/StoreClock.h"

namespace TMClient {

namespace {
// Function-local statics are built on first use, so a hook can be set during another file's static
// initialisation.
std::mutex& HookLock() {
  static std::mutex lock;
  return lock;
}
std::function<int64_t()>& TimeSource() {
  static std::function<int64_t()> source;
  return source;
}
std::function<void(uint32_t)>& CategoriesSink() {
  static std::function<void(uint32_t)> sink;
  return sink;
}
}  // namespace

void SetAdjustedTimeSource(std::function<int64_t()> source) {
  std::lock_guard<std::mutex> guard(HookLock());
  TimeSource() = std::move(source);
}

int64_t AdjustedTimeSeconds() {
  std::function<int64_t()> source;
  {
    std::lock_guard<std::mutex> guard(HookLock());
    source = TimeSource();
  }
  // Called outside the hook lock: the time service takes its own locks.
  return source ? source() : TMInternal::NowSeconds();
}

void SetPendingCategoriesSink(std::function<void(uint32_t)> sink) {
  std::lock_guard<std::mutex> guard(HookLock());
  CategoriesSink() = std::move(sink);
}

void AddPendingCategories(uint32_t categories) {
  std::function<void(uint32_t)> sink;
  {
    std::lock_guard<std::mutex> guard(HookLock());
    sink = CategoriesSink();
  }
  // The copy stays valid if another thread replaces the sink meanwhile, and the sink may call back
  // into these functions without deadlock.
  if (sink) sink(categories);
}

}  // namespace TMClient
