// Re-entrant locks and the one scoped guard every piece of shared state is taken through.
#pragma once

#include <pthread.h>

namespace TMUtil {

// A re-entrant lock: its owning thread may take it again and must leave it as often. Statically
// initialised, so process-wide locks work in static initialisers and during exit.
class Mutex {
 public:
  constexpr Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // The lock needs no set-up or tear-down; kept for callers that follow that life cycle.
  void Init() {}
  void Destroy() {}

  void Lock();
  void Unlock();
  // Takes the lock without waiting; true when taken (always for its owner).
  bool TryLock();

 private:
  pthread_mutex_t m_ = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
};

// Holds one Mutex for a scope. The guard itself counts no nesting: a second Lock on a guard
// that holds the mutex does nothing, and it leaves the mutex at most once.
class MutexLock {
 public:
  explicit MutexLock(Mutex& section, bool tryOnly = false);
  explicit MutexLock(Mutex* section, bool tryOnly = false) : MutexLock(*section, tryOnly) {}
  ~MutexLock() { Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Lock();
  void Unlock();
  bool TryLock();
  bool IsHeld() const { return held_; }

 private:
  Mutex* section_;
  bool held_ = false;
};

}  // namespace TMUtil

// Every call into the rendering kit, from any thread, holds this lock.
extern constinit TMUtil::Mutex TMRVU_ReaderKitLock;
// Guards the registry of drawing surfaces.
extern constinit TMUtil::Mutex TMRVP_SurfaceRegistryLock;
// Guards the list of running worker threads.
extern constinit TMUtil::Mutex TMRVU_RunningThreadsLock;
