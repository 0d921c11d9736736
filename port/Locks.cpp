/*
 * Wraps a re-entrant pthread mutex and adds a scoped guard whose held_ flag decides whether a call
 * reaches the mutex, so the guard's locks and unlocks stay paired.
 */
#include "port/Locks.h"

namespace TMUtil {

void Mutex::Lock() { pthread_mutex_lock(&m_); }

void Mutex::Unlock() { pthread_mutex_unlock(&m_); }

bool Mutex::TryLock() { return pthread_mutex_trylock(&m_) == 0; }

MutexLock::MutexLock(Mutex& section, bool tryOnly) : section_(&section) {
  if (tryOnly) {
    held_ = section_->TryLock();
  } else {
    Lock();
  }
}

void MutexLock::Lock() {
  if (held_) return;
  section_->Lock();
  held_ = true;
}

void MutexLock::Unlock() {
  if (!held_) return;
  // Cleared before leaving, so the destructor's Unlock after an explicit one does nothing.
  held_ = false;
  section_->Unlock();
}

bool MutexLock::TryLock() {
  if (!held_) held_ = section_->TryLock();
  return held_;
}

}  // namespace TMUtil

constinit TMUtil::Mutex TMRVU_ReaderKitLock;
constinit TMUtil::Mutex TMRVP_SurfaceRegistryLock;
constinit TMUtil::Mutex TMRVU_RunningThreadsLock;
