// Timers that run work on the UI thread. Every timer is a source on the owner's main context
// (the UI thread's one dispatcher), so no timer needs a thread of its own. When a timer fires
// the owner's tick handler gets its identifier, as a window would get its timer message.
#pragma once

#include <glib.h>

#include <cstdint>
#include <functional>

namespace lumo::shell {

// Kinds of timers (identifier = kind * 65536 + a 16-bit sequence number).
constexpr int32_t kTimerKindPump = 302;
constexpr int32_t kTimerKindOneShot = 310;
constexpr int32_t kTimerKindRepeating = 311;

// The largest single wait; longer intervals are waited in parts.
constexpr uint64_t kLargestWaitMs = 0xFFFFFFFEull;

class UiThreadTimer {
 public:
  using TickHandler = std::function<void(int32_t identifier)>;

  UiThreadTimer(GMainContext* owner, int32_t kind);
  UiThreadTimer() = default;
  ~UiThreadTimer();
  UiThreadTimer(const UiThreadTimer&) = delete;
  UiThreadTimer& operator=(const UiThreadTimer&) = delete;

  void AssignIdentifier(GMainContext* owner, int32_t kind);
  // The interval as two 32-bit halves, low first.
  void Start(uint32_t intervalLow, uint32_t intervalHigh, bool repeating, uintptr_t word0,
             uintptr_t word1);
  void Stop();
  // Removes the pending source; does not touch the registry.
  void Destroy();
  uintptr_t GetCallbackWord(int index) const;
  int32_t identifier() const { return identifier_; }
  bool running() const { return running_; }

  // Takes the timer of (owner, identifier) out of the registry; null when it is not there.
  static UiThreadTimer* TakeTimer(GMainContext* owner, int32_t identifier);
  void Reregister();

  // The next wait for the remaining interval: at most kLargestWaitMs, the rest in *rest (0 when
  // this wait ends the interval); 0 waits 1 ms for a repeating timer.
  static uint64_t SplitWait(uint64_t remaining, bool repeating, uint64_t* rest);

  // Where a fired timer's identifier goes; one handler per owner context.
  static void SetTickHandler(GMainContext* owner, TickHandler handler);
  // The default tick handling of the platform provider's timers (kinds 310 and 311): call
  // word 0 with word 1, then delete a one-shot timer or put a repeating one back.
  static void HandleProviderTick(GMainContext* owner, int32_t identifier);

 private:
  static gboolean OnSource(gpointer self);
  void Arm();
  void Disarm();

  GMainContext* owner_ = nullptr;
  int32_t identifier_ = 0;
  uint64_t interval_ = 0;
  uint64_t remaining_ = 0;
  bool running_ = false;
  bool repeating_ = false;
  bool idle_ = true;
  uintptr_t words_[2] = {0, 0};
  GSource* source_ = nullptr;
};

// The next identifier of a kind (for tests of the numbering).
int32_t NextTimerIdentifier(int32_t kind);

}  // namespace lumo::shell
