// The only road from native code into the page's functions: synchronous calls on the UI thread,
// calls queued from any thread, keyed progress calls drained one at a time, the registered-
// function list that keeps callbacks alive, and the page events.
#pragma once

#include <JavaScriptCore/JavaScript.h>

#include <cstdint>
#include <memory>
#include <string>

#include "scriptbridge/JSValueVariant.h"

struct JSCallRecord {
  std::string label;
  JSValueRef function = nullptr;
  JSValueVariantList arguments;
  std::string result;
  int32_t key = 0;
  bool final = false;
  bool once = false;
  bool keepFunction = false;
  // The worker thread that queued a keyed record, when it was one of ours: once it has ended,
  // no final call can follow.
  bool fromWorker = false;
  std::weak_ptr<void> worker;
};

// UI thread. The answer of the page function as text; empty without one.
std::string RunJSFunction(JSContextRef context, const std::string& label, JSValueRef function,
                          const JSValueVariantList& arguments);
void CallFunctionWithArguments(JSCallRecord* record, JSContextRef context, bool deleteAfter,
                               bool unregisterAfter);
// How a queued call is delivered. key 0: posted to the UI thread at once. A non-zero key: the
// call replaces a waiting one of the same key (unless once), and the UI thread repeats the
// latest until a final one. The function is released after the call unless keepFunction.
//   QueueJSCall(label, callback, arguments);                               // one answer
//   QueueJSCall(label, callback, arguments, {.key = k, .final = done, .once = true});
struct CallbackOptions {
  int32_t key = 0;
  bool final = false;
  bool once = false;
  bool keepFunction = false;
};

// Any thread.
void QueueJSCall(const std::string& label, JSValueRef function, const JSValueVariantList& arguments,
                 const CallbackOptions& options = {});
// The UI-thread entry handed to the platform provider; takes the record (a JSCallRecord*).
void PostJSCallOnUIThread(void* record);
// UI thread: delivers the first pending keyed record.
void DrainPendingJSCall();

// Registered functions (UI thread, except the lookups, which any thread may make).
void RegisterJSFunction(JSValueRef function, JSContextRef context, const std::string& name);
bool IsRegisteredJSFunction(JSValueRef function);
JSValueRef FindEventListener(const std::string& name);
void UnregisterJSFunction(JSContextRef context, JSValueRef function);
void UnregisterJSEventListener(JSContextRef context, const std::string& name);
void ClearJSEventListeners(JSContextRef context);

// Events.
std::string FireJSEvent(JSContextRef context, const JSValueVariantList* arguments,
                        const std::string& label, const std::string& name, bool hold);
void QueueJSEvent(const std::string& name, const JSValueVariantList& arguments);
void DeliverPendingJSEvent(const std::string& name, JSContextRef context);
// The texts of the last "onProtocol" event fired without a listener.
void GetJSProtocolHold(std::string& prefix, std::string& body);

// A token that lives as long as the calling worker thread; BeginThread's threads set one.
void JSSetCurrentWorkerToken(std::shared_ptr<void> token);

// Shutdown: drops every pending record, held event and the protocol hold (callbacks of the
// dropped records stay registered until ClearJSEventListeners).
void JSDiscardPendingJSState();
// How many keyed records wait.
size_t JSPendingCallCount();
