// `Apis.cirrolink`: the cloud service as a whole: its sub-objects, the event and progress
// constants, the page's full synchronisation, the service time, lend offers and listeners.
#pragma once

#include <JavaScriptCore/JavaScript.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "cloud/Proxy.h"
#include "scriptbridge/JSThreads.h"
#include "scriptservices/ExclusiveThreads.h"

class JSCirrolink {
 public:
  static JSClassRef GetClass();
  static std::string GetClassName() { return "Cirrolink"; }
  static std::string GetPropertyName() { return "cirrolink"; }
  // Protected for the process; null without a context.
  static JSObjectRef MakeObject(JSContextRef context);

  // Makers of the sub-objects owned by other services ("products", "lists"); a
  // property without a maker is null.
  using SubObjectMaker = JSObjectRef (*)(JSContextRef context);
  static void SetSubObjectMaker(const std::string& property, SubObjectMaker maker);

  class SynchronizeThreadData : public BeginThreadParam {
   public:
    // Draws the progress key and takes the sync-or-upgrade name.
    SynchronizeThreadData(JSValueRef callback, JSContextRef context);
    int32_t progressKey;
    AutoRunningExclusiveThreadsList guard;
  };

  // Lives on the worker's stack for one synchronisation. The client detaches it when it shuts
  // down during the sync, so its calls never outlive it; whichever of the sync thread and the
  // worker completes first sends the one final call.
  class SynchronizeCallback : public TMClient::CallbackBase {
   public:
    explicit SynchronizeCallback(SynchronizeThreadData* data) : data_(data) {}
    bool DownloadingProgress(int64_t total, int64_t done) override;
    bool DownloadingComplete(const ReturnCode& result) override;
    void ContentTypeReceived(int, const std::string&) override {}
    // withSteps false: only the final call (the name was held, or the sync was abandoned).
    void Complete(const ReturnCode& result, bool withSteps);

   private:
    SynchronizeThreadData* data_;
    std::mutex lock_;
    int64_t lastTotal_ = 0;
    bool finished_ = false;
  };
};
