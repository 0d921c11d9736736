/*
 * Gives a test a script context, its own GLib main loop and the bridge's global hooks, and takes
 * them away afterwards. Work posted for the UI thread waits in main_ until the test pumps it.
 * Threads started by the bridge collect in the static threads_, guarded by a lock, and are joined
 * before the loop is released.
 */
#include "scriptbridge/tests/JSBridgeFixture.h"

#include "scriptbridge/JSConversions.h"
#include "scriptbridge/JSMainLoop.h"
#include "scriptbridge/JSPageCalls.h"
#include "scriptbridge/JSThreads.h"

namespace lumo::test {

std::mutex JSBridgeFixture::threadsLock_;
std::vector<std::thread> JSBridgeFixture::threads_;

bool TestProvider::RunOnUiThread(uint64_t delayMs, TMRVP_UiFunction function, void* context) {
  // False tells the caller that the function was not posted and will not run.
  if (!hasWindow) return false;
  return JSPostToMainContext(main, delayMs, function, context);
}

void JSBridgeFixture::SetUp() {
  JSTestContext::SetUp();
  main_ = g_main_context_new();
  ASSERT_TRUE(g_main_context_acquire(main_));
  provider_.main = main_;
  host_.context = ctx_;
  TMRVP_SetPlatformProvider(&provider_);
  JSSetBridgeHost(&host_);
  JSSetThreadStarter(StartJoinable);
  Eval("var calls = [];");
}

void JSBridgeFixture::TearDown() {
  // The order matters: joined threads can post no more, and what they had posted is then delivered
  // while the host, the provider and the context still exist.
  JoinThreads();
  PumpReady();
  JSSetThreadStarter(nullptr);
  JSDiscardPendingJSState();
  ClearJSEventListeners(ctx_);
  JSSetPageDateConstructor(nullptr, nullptr);
  JSMarkTrustedContext(ctx_, false);
  JSSetBridgeHost(nullptr);
  TMRVP_SetPlatformProvider(nullptr);
  g_main_context_release(main_);
  g_main_context_unref(main_);
  JSTestContext::TearDown();
}

void JSBridgeFixture::PumpUntil(const std::function<bool()>& pred) {
  // A guard against a test that would otherwise hang; not a measure of anything.
  bool expired = false;
  // The loop below sleeps inside each iteration, so this source is also what wakes it when nothing
  // else arrives.
  GSource* guard = g_timeout_source_new_seconds(30);
  g_source_set_callback(
      guard,
      [](gpointer flag) {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &expired, nullptr);
  g_source_attach(guard, main_);
  while (!pred() && !expired) g_main_context_iteration(main_, TRUE);
  // The callback writes to the local flag, so the source must be gone before this function
  // returns.
  g_source_destroy(guard);
  g_source_unref(guard);
  EXPECT_FALSE(expired) << "the main loop never delivered";
}

void JSBridgeFixture::PumpReady() {
  while (g_main_context_iteration(main_, FALSE)) {
  }
}

JSValueRef JSBridgeFixture::Recorder(const std::string& name) {
  // The trailing name makes the script evaluate to the function just declared. Calling record(1,
  // 'a') adds "record:1,a" to calls.
  return Eval("function " + name + "() { calls.push('" + name +
              ":' + Array.prototype.map.call(arguments, String).join(',')); } " + name);
}

bool JSBridgeFixture::StartJoinable(std::function<void()> body) {
  std::lock_guard<std::mutex> lock(threadsLock_);
  threads_.emplace_back(std::move(body));
  return true;
}

void JSBridgeFixture::JoinThreads() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(threadsLock_);
    // Joining happens outside the lock; otherwise a thread about to start another would wait for
    // it forever.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

}  // namespace lumo::test
