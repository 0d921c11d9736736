/*
 * Runs timers as GLib sources on the owner's main context and routes each firing by identifier.
 * Start enters the timer in a registry and attaches a source; OnSource rearms it or lets it rest,
 * then passes the identifier to the owner's handler or to HandleProviderTick, which finds the
 * timer in the registry and calls its callback words. Stop takes the entry out, so a tick that
 * comes late finds nothing. One mutex guards registry, handlers and numbering, and it is released
 * before a callback runs, since callbacks may start or stop timers.
 */
#include "shell/core/UiThreadTimer.h"

#include <map>
#include <mutex>
#include <utility>

namespace lumo::shell {
namespace {

std::mutex g_lock;
uint32_t g_sequence = 0;
std::map<std::pair<GMainContext*, int32_t>, UiThreadTimer*> g_registry;
std::map<GMainContext*, UiThreadTimer::TickHandler> g_handlers;

}  // namespace

int32_t NextTimerIdentifier(int32_t kind) {
  std::lock_guard<std::mutex> g(g_lock);
  // Kind 310 with sequence 5 gives 20316165, and shifting right by 16 bits gives the kind back.
  // The low half starts again at 0 after 65536 timers.
  int32_t id = kind * 65536 + static_cast<int32_t>(g_sequence % 65536);
  ++g_sequence;
  return id;
}

UiThreadTimer::UiThreadTimer(GMainContext* owner, int32_t kind) { AssignIdentifier(owner, kind); }

UiThreadTimer::~UiThreadTimer() {
  Stop();
  Destroy();
}

void UiThreadTimer::AssignIdentifier(GMainContext* owner, int32_t kind) {
  owner_ = owner;
  identifier_ = NextTimerIdentifier(kind);
}

void UiThreadTimer::Start(uint32_t intervalLow, uint32_t intervalHigh, bool repeating,
                          uintptr_t word0, uintptr_t word1) {
  // Low half 0 and high half 1 make 4294967296 ms.
  uint64_t interval = (static_cast<uint64_t>(intervalHigh) << 32) | intervalLow;
  {
    std::lock_guard<std::mutex> g(g_lock);
    interval_ = interval;
    repeating_ = repeating;
    words_[0] = word0;
    words_[1] = word1;
    if (running_) return;  // the current wait goes on with the new values
    g_registry[{owner_, identifier_}] = this;
    running_ = true;
  }
  remaining_ = interval_;
  idle_ = false;
  Arm();
}

void UiThreadTimer::Stop() {
  {
    std::lock_guard<std::mutex> g(g_lock);
    running_ = false;
    repeating_ = false;
    words_[0] = words_[1] = 0;
    auto it = g_registry.find({owner_, identifier_});
    // Numbers repeat after a wrap, so the entry may belong to another timer by now; only our own
    // is erased.
    if (it != g_registry.end() && it->second == this) g_registry.erase(it);
  }
  idle_ = true;
  Disarm();
}

void UiThreadTimer::Destroy() { Disarm(); }

uintptr_t UiThreadTimer::GetCallbackWord(int index) const {
  std::lock_guard<std::mutex> g(g_lock);
  return index == 0 || index == 1 ? words_[index] : 0;
}

UiThreadTimer* UiThreadTimer::TakeTimer(GMainContext* owner, int32_t identifier) {
  std::lock_guard<std::mutex> g(g_lock);
  auto it = g_registry.find({owner, identifier});
  if (it == g_registry.end()) return nullptr;
  UiThreadTimer* timer = it->second;
  g_registry.erase(it);
  return timer;
}

void UiThreadTimer::Reregister() {
  std::lock_guard<std::mutex> g(g_lock);
  g_registry[{owner_, identifier_}] = this;
}

void UiThreadTimer::SetTickHandler(GMainContext* owner, TickHandler handler) {
  std::lock_guard<std::mutex> g(g_lock);
  if (handler) {
    g_handlers[owner] = std::move(handler);
  } else {
    g_handlers.erase(owner);
  }
}

void UiThreadTimer::HandleProviderTick(GMainContext* owner, int32_t identifier) {
  int32_t kind = identifier >> 16;
  if (kind != kTimerKindOneShot && kind != kTimerKindRepeating) return;
  UiThreadTimer* timer = TakeTimer(owner, identifier);
  if (!timer) return;  // stopped in the meantime
  auto function = reinterpret_cast<void (*)(void*)>(timer->GetCallbackWord(0));
  void* argument = reinterpret_cast<void*>(timer->GetCallbackWord(1));
  // Put back before the callback runs, so that a Stop from inside the callback takes it out for
  // good.
  if (kind == kTimerKindRepeating) timer->Reregister();
  if (function) function(argument);
  // A one-shot timer must have been made with new and must not be deleted by its own callback,
  // because it is used and deleted here.
  if (kind == kTimerKindOneShot) {
    timer->Stop();
    timer->Destroy();
    delete timer;
  }
}

// An interval of 5000000000 ms is waited as 4294967294 ms first, with 705032706 ms as the rest.
uint64_t UiThreadTimer::SplitWait(uint64_t remaining, bool repeating, uint64_t* rest) {
  if (remaining > kLargestWaitMs) {
    *rest = remaining - kLargestWaitMs;
    return kLargestWaitMs;
  }
  *rest = 0;
  return remaining == 0 && repeating ? 1 : remaining;
}

void UiThreadTimer::Arm() {
  Disarm();
  if (idle_ || !owner_) return;
  uint64_t rest = 0;
  uint64_t wait = SplitWait(remaining_, repeating_, &rest);
  // A wait of 0 becomes an idle source, which runs once nothing of higher priority is pending on
  // the context.
  source_ = wait == 0 ? g_idle_source_new() : g_timeout_source_new(static_cast<guint>(wait));
  g_source_set_callback(source_, &UiThreadTimer::OnSource, this, nullptr);
  g_source_attach(source_, owner_);
}

void UiThreadTimer::Disarm() {
  if (!source_) return;
  // Destroying detaches the source from the context; the unref then gives up the reference we kept
  // from its creation.
  g_source_destroy(source_);
  g_source_unref(source_);
  source_ = nullptr;
}

gboolean UiThreadTimer::OnSource(gpointer self) {
  auto* timer = static_cast<UiThreadTimer*>(self);
  uint64_t rest = 0;
  // Repeats the split that Arm made of the same remaining time, which tells whether the wait that
  // just ended was a partial one.
  SplitWait(timer->remaining_, timer->repeating_, &rest);
  if (rest > 0) {
    // A partial wait of a long interval: wait the rest.
    timer->remaining_ = rest;
    timer->Arm();
    return G_SOURCE_REMOVE;
  }
  g_source_unref(timer->source_);
  timer->source_ = nullptr;
  GMainContext* owner = timer->owner_;
  int32_t identifier = timer->identifier_;
  if (timer->repeating_) {
    // A Start during the wait changed interval_ alone, so a new length takes effect from this
    // firing on.
    timer->remaining_ = timer->interval_;
    timer->Arm();
  } else {
    timer->idle_ = true;
  }
  TickHandler handler;
  {
    std::lock_guard<std::mutex> g(g_lock);
    auto it = g_handlers.find(owner);
    // Copied under the lock and called outside it, so the handler may itself replace or remove the
    // registration.
    if (it != g_handlers.end()) handler = it->second;
  }
  // The timer may be deleted by the handler: nothing of it is touched afterwards.
  if (handler) {
    handler(identifier);
  } else {
    HandleProviderTick(owner, identifier);
  }
  return G_SOURCE_REMOVE;
}

}  // namespace lumo::shell
