/*
 * Queues work on a GLib main context, once or repeatedly. A posted function travels in a heap
 * record that its source calls once and then frees. The pump is a custom source: prepare and check
 * compare an injected clock with a deadline, and dispatch moves the deadline on and drains one
 * pending page call.
 */
#include "scriptbridge/JSMainLoop.h"

#include "scriptbridge/JSPageCalls.h"

namespace {

struct PostedCall {
  TMRVP_UiFunction function;
  void* argument;
};

gboolean RunPosted(gpointer data) {
  auto* call = static_cast<PostedCall*>(data);
  call->function(call->argument);
  return G_SOURCE_REMOVE;
}

// Runs as the source's destroy notify, so the record is freed once even when the call never ran;
// the argument is left to the function.
void FreePosted(gpointer data) { delete static_cast<PostedCall*>(data); }

// A timeout source on an injected clock, so tests move time instead of waiting for it.
struct PumpSource {
  GSource base;
  lumo::Clock* clock;
  lumo::Clock::TimePoint deadline;
  std::chrono::milliseconds interval;
};

gboolean PumpPrepare(GSource* source, gint* timeout) {
  auto* pump = reinterpret_cast<PumpSource*>(source);
  auto now = pump->clock->Now();
  if (now >= pump->deadline) {
    *timeout = 0;
    return TRUE;
  }
  // The cast drops fractions, so one is added: 0.4 ms left would give 0 and make the loop spin,
  // but gives 1.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(pump->deadline - now);
  *timeout = static_cast<gint>(left.count() + 1);
  return FALSE;
}

gboolean PumpCheck(GSource* source) {
  auto* pump = reinterpret_cast<PumpSource*>(source);
  return pump->clock->Now() >= pump->deadline;
}

gboolean PumpDispatch(GSource* source, GSourceFunc, gpointer) {
  auto* pump = reinterpret_cast<PumpSource*>(source);
  // Counted from now, not from the old deadline: a 500 ms pump due at 1000 but run at 1700 is next
  // due at 2200, with no burst to catch up.
  pump->deadline = pump->clock->Now() + pump->interval;
  DrainPendingJSCall();
  return G_SOURCE_CONTINUE;
}

GSourceFuncs g_pumpFuncs = {PumpPrepare, PumpCheck, PumpDispatch, nullptr, nullptr, nullptr};

}  // namespace

bool JSPostToMainContext(GMainContext* context, uint64_t delayMs, TMRVP_UiFunction function,
                         void* argument) {
  if (!context || !function) return false;
  GSource* source =
      delayMs == 0 ? g_idle_source_new() : g_timeout_source_new(static_cast<guint>(delayMs));
  g_source_set_callback(source, RunPosted, new PostedCall{function, argument}, FreePosted);
  g_source_attach(source, context);
  g_source_unref(source);
  return true;
}

JSPendingCallPump::~JSPendingCallPump() { Stop(); }

void JSPendingCallPump::Start(GMainContext* context, lumo::Clock& clock,
                              std::chrono::milliseconds interval) {
  Stop();
  GSource* source = g_source_new(&g_pumpFuncs, sizeof(PumpSource));
  auto* pump = reinterpret_cast<PumpSource*>(source);
  pump->clock = &clock;
  pump->interval = interval;
  pump->deadline = clock.Now() + interval;
  g_source_attach(source, context);
  source_ = source;
}

void JSPendingCallPump::Stop() {
  if (!source_) return;
  // Destroying detaches the source from its context; the unref then drops the reference kept since
  // Start.
  g_source_destroy(source_);
  g_source_unref(source_);
  source_ = nullptr;
}
