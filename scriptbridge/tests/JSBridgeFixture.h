// A page context plus the UI thread's main loop, owned by the test for its whole life, with a
// platform provider that posts to it and a host whose main frame is the test's context.
#pragma once

#include <glib.h>

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/PlatformProvider.h"
#include "scriptbridge/JSBridgeHost.h"
#include "scriptbridge/tests/JSTestContext.h"

namespace lumo::test {

class TestProvider : public PlatformProviderStub {
 public:
  bool RunOnUiThread(uint64_t delayMs, TMRVP_UiFunction function, void* context) override;
  GMainContext* main = nullptr;
  bool hasWindow = true;
};

class TestHost : public JSBridgeHost {
 public:
  JSGlobalContextRef GetMainFrameGlobalContext() override { return context; }
  bool HasWebInspectorFolder() override { return inspector; }
  JSGlobalContextRef context = nullptr;
  bool inspector = false;
};

class JSBridgeFixture : public JSTestContext {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs the main loop until pred holds; fails the test when nothing happens for long.
  void PumpUntil(const std::function<bool()>& pred);
  // Dispatches whatever is ready without waiting.
  void PumpReady();
  // A page function that records each call's arguments in the global `calls` as text.
  JSValueRef Recorder(const std::string& name = "record");
  std::string Calls() { return EvalText("calls.join(' / ')"); }

  // Threads started through BeginThread, joined by the test.
  static bool StartJoinable(std::function<void()> body);
  static void JoinThreads();

  GMainContext* main_ = nullptr;
  TestProvider provider_;
  TestHost host_;

  static std::mutex threadsLock_;
  static std::vector<std::thread> threads_;
};

}  // namespace lumo::test
