/*
 * Carries calls and events from native code into page functions and keeps callbacks alive until
 * they are released. QueueJSCall either posts a record to the UI thread at once or, with a key,
 * leaves it in a pending list that DrainPendingJSCall works through; both ways end in
 * CallFunctionWithArguments and RunJSFunction. A callback must be registered before it is queued,
 * because a passed function is called only while it is in the registered list. The list mutexes
 * are not held while page code runs, since that code may call back in here.
 */
#include "scriptbridge/JSPageCalls.h"

#include <iostream>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "foundation/Log.h"
#include "platform/PlatformProvider.h"
#include "scriptbridge/JSBinding.h"
#include "scriptbridge/JSBridgeHost.h"
#include "scriptbridge/ScaffoldCallbacks.h"

namespace {

struct RegisteredJSFunction {
  JSValueRef function;
  std::string name;
};

// Held across each page call; nested calls on the UI thread re-enter it.
std::recursive_mutex g_pageCallLock;

// Guards the list itself: workers look listeners up while the UI thread changes it.
std::mutex g_registeredLock;
std::list<RegisteredJSFunction> g_registered;

std::mutex g_pendingLock;
std::list<std::unique_ptr<JSCallRecord>> g_pending;

std::mutex g_eventLock;
std::map<std::string, JSValueVariantList> g_heldEvents;
std::string g_protocolPrefix;
std::string g_protocolBody;

// Records keep only a weak reference to this token, so a waiting record does not make an ended
// worker look alive.
thread_local std::shared_ptr<void> t_workerToken;

JSBridgeHost g_defaultHost;
std::mutex g_hostLock;
JSBridgeHost* g_host = nullptr;
std::set<JSGlobalContextRef> g_trusted;

}  // namespace

JSBridgeHost& JSGetBridgeHost() {
  std::lock_guard<std::mutex> lock(g_hostLock);
  return g_host ? *g_host : g_defaultHost;
}

// The host is not owned: it must outlive its installation, and null brings the default host back.
void JSSetBridgeHost(JSBridgeHost* host) {
  std::lock_guard<std::mutex> lock(g_hostLock);
  g_host = host;
}

void JSMarkTrustedContext(JSContextRef context, bool trusted) {
  if (!context) return;
  std::lock_guard<std::mutex> lock(g_hostLock);
  JSGlobalContextRef global = JSContextGetGlobalContext(context);
  // A marked context is retained, so its address cannot pass to another frame's context.
  if (trusted) {
    // Only the first mark retains, so marking twice and unmarking once stays balanced.
    if (g_trusted.insert(global).second) JSGlobalContextRetain(global);
  } else if (g_trusted.erase(global)) {
    JSGlobalContextRelease(global);
  }
}

bool JSIsTrustedContext(JSContextRef context) {
  if (!context) return false;
  std::lock_guard<std::mutex> lock(g_hostLock);
  return g_trusted.count(JSContextGetGlobalContext(context)) != 0;
}

void JSSetCurrentWorkerToken(std::shared_ptr<void> token) { t_workerToken = std::move(token); }

std::string RunJSFunction(JSContextRef context, const std::string& label, JSValueRef function,
                          const JSValueVariantList& arguments) {
  std::lock_guard<std::recursive_mutex> lock(g_pageCallLock);
  std::string result;
  if (!context) return result;
  JSPageArguments pageArguments(context, arguments);
  JSObjectRef global = JSContextGetGlobalObject(context);

  JSValueRef callee = nullptr;
  // A released function may already be collected, so its pointer is only compared with the list
  // and not handed to JavaScriptCore unless found there.
  if (function && IsRegisteredJSFunction(function)) {
    callee = function;
  } else if (!label.empty()) {
    // No function, or one released since (the page was reloaded): a global of that name.
    JSStringRef name = JSStringCreateWithUTF8CString(label.c_str());
    callee = JSObjectGetProperty(context, global, name, nullptr);
    JSStringRelease(name);
  }
  if (!callee || JSValueIsUndefined(context, callee) || JSValueIsNull(context, callee))
    return result;
  JSObjectRef calleeObject = JSValueToObject(context, callee, nullptr);
  if (!calleeObject) return result;
  if (!JSObjectIsFunction(context, calleeObject)) {
    std::cout << "   not a function" << std::endl;
    return result;
  }

  JSValueRef exception = nullptr;
  JSValueRef answer = JSObjectCallAsFunction(context, calleeObject, global, pageArguments.size(),
                                             pageArguments.data(), &exception);
  if (exception) {
    TMRVWKG_OnCallbackException(exception);
    return result;
  }
  if (!answer) return result;
  // The number 42 becomes "42" and true becomes "true"; objects, null and undefined leave the
  // result empty.
  switch (JSValueGetType(context, answer)) {
    case kJSTypeString: result = JSValueToStdString(context, answer); break;
    case kJSTypeNumber: {
      std::ostringstream out;
      out << JSValueToNumber(context, answer, nullptr);
      result = out.str();
      break;
    }
    case kJSTypeBoolean: result = JSValueToBoolean(context, answer) ? "true" : "false"; break;
    default: break;
  }
  return result;
}

// The callback is released only after the call, because RunJSFunction would refuse an unregistered
// one. With deleteAfter the record is gone on return, so a caller that wants the result must pass
// false.
void CallFunctionWithArguments(JSCallRecord* record, JSContextRef context, bool deleteAfter,
                               bool unregisterAfter) {
  if (!record) return;
  if (!record->label.empty())
    TMUtil::Log("GLUE", TMUtil::kLogSucc, "FunctionCall", 0, "CallFunctionWithArguments",
                "Calling %s", record->label.c_str());
  record->result = RunJSFunction(context, record->label, record->function, record->arguments);
  if (unregisterAfter && record->function && !record->keepFunction)
    UnregisterJSFunction(context, record->function);
  if (deleteAfter) delete record;
}

// Takes ownership of the record and deletes it after the call. The context is looked up here, so a
// call queued before a page change runs in the context current at delivery.
void PostJSCallOnUIThread(void* record) {
  CallFunctionWithArguments(static_cast<JSCallRecord*>(record),
                            JSGetBridgeHost().GetMainFrameGlobalContext(), true, true);
}

void QueueJSCall(const std::string& label, JSValueRef function, const JSValueVariantList& arguments,
                 const CallbackOptions& options) {
  const int32_t key = options.key;
  const bool once = options.once;
  auto record = std::make_unique<JSCallRecord>();
  record->label = label;
  record->function = function;
  record->arguments = arguments;
  record->key = key;
  record->final = options.final;
  record->once = once;
  record->keepFunction = options.keepFunction;
  if (t_workerToken) {
    record->fromWorker = true;
    record->worker = t_workerToken;
  }

  if (key == 0) {
    TMRVP_IPlatformProvider* provider = TMRVP_GetPlatformProvider();
    JSCallRecord* posted = record.release();
    // Nothing can post (no main window): the call will never happen, so the record goes now.
    if (!provider || !provider->RunOnUiThread(0, PostJSCallOnUIThread, posted)) delete posted;
    return;
  }

  std::lock_guard<std::mutex> lock(g_pendingLock);
  if (!once) {
    for (auto& pending : g_pending) {
      // The newer record takes the old one's place in line: key 7 queued at 10 % and again at 50 %
      // before a drain delivers only 50 %, without losing its turn.
      if (pending->key == key) {
        pending = std::move(record);
        return;
      }
    }
  }
  g_pending.push_back(std::move(record));
}

// Delivers the front record and sends an unfinished one to the back, so keys take turns: with
// three waiting and a drain every 500 ms, each is delivered every 1.5 s. Without a context the
// records keep waiting.
void DrainPendingJSCall() {
  JSContextRef context = JSGetBridgeHost().GetMainFrameGlobalContext();
  std::unique_lock<std::mutex> lock(g_pendingLock);
  if (g_pending.empty() || !context) return;
  std::unique_ptr<JSCallRecord> record = std::move(g_pending.front());
  g_pending.pop_front();
  // A once record goes after its call but leaves its callback registered; a final one releases the
  // callback too, unless keepFunction is set.
  bool deleteAfter = record->final || record->once;
  bool unregisterAfter = record->final;
  // A progress record whose worker has ended will never be replaced by a final one: this is
  // its last delivery, and the callback goes with it.
  if (!deleteAfter && record->fromWorker && record->worker.expired()) {
    deleteAfter = true;
    unregisterAfter = true;
  }
  JSCallRecord* toCall = nullptr;
  if (deleteAfter) {
    toCall = record.release();
  } else {
    // The call gets a copy, since QueueJSCall may replace and free the waiting record as soon as
    // the lock is dropped.
    toCall = new JSCallRecord(*record);
    deleteAfter = true;  // the copy goes after its call; the record itself waits again
    g_pending.push_back(std::move(record));
  }
  // The page function may queue another keyed call, which takes this non-recursive mutex again and
  // would deadlock.
  lock.unlock();
  CallFunctionWithArguments(toCall, context, deleteAfter, unregisterAfter);
}

// Each registration adds its own entry and its own protection, so a function registered twice must
// be unregistered twice.
void RegisterJSFunction(JSValueRef function, JSContextRef context, const std::string& name) {
  if (!function || !context) return;
  JSValueProtect(context, function);
  std::lock_guard<std::mutex> lock(g_registeredLock);
  g_registered.push_back({function, name});
}

bool IsRegisteredJSFunction(JSValueRef function) {
  std::lock_guard<std::mutex> lock(g_registeredLock);
  for (const auto& entry : g_registered)
    if (entry.function == function) return true;
  return false;
}

JSValueRef FindEventListener(const std::string& name) {
  if (name.empty()) return nullptr;
  std::lock_guard<std::mutex> lock(g_registeredLock);
  for (const auto& entry : g_registered)
    if (entry.name == name) return entry.function;
  return nullptr;
}

// Undoes one registration. A function not in the list is left alone, so a repeated release cannot
// remove a protection taken elsewhere.
void UnregisterJSFunction(JSContextRef context, JSValueRef function) {
  if (!function) return;
  {
    std::lock_guard<std::mutex> lock(g_registeredLock);
    auto it = g_registered.begin();
    while (it != g_registered.end() && it->function != function) ++it;
    if (it == g_registered.end()) return;
    g_registered.erase(it);
  }
  if (context) JSValueUnprotect(context, function);
}

void UnregisterJSEventListener(JSContextRef context, const std::string& name) {
  if (name.empty()) return;
  JSValueRef function = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_registeredLock);
    auto it = g_registered.begin();
    while (it != g_registered.end() && it->name != name) ++it;
    if (it == g_registered.end()) return;
    function = it->function;
    g_registered.erase(it);
  }
  if (context) JSValueUnprotect(context, function);
}

void ClearJSEventListeners(JSContextRef context) {
  std::list<RegisteredJSFunction> cleared;
  {
    std::lock_guard<std::mutex> lock(g_registeredLock);
    cleared.swap(g_registered);
  }
  if (!context) return;
  for (const auto& entry : cleared) JSValueUnprotect(context, entry.function);
}

// Calls the listener at once, or with hold keeps the arguments, one set per name, so a newer event
// overwrites an older. "onProtocol" is kept apart as two texts: DeliverPendingJSEvent does not
// find it, and GetJSProtocolHold reads it without clearing it.
std::string FireJSEvent(JSContextRef context, const JSValueVariantList* arguments,
                        const std::string& label, const std::string& name, bool hold) {
  JSValueRef listener = FindEventListener(name);
  if (context && listener) {
    static const JSValueVariantList kNone;
    return RunJSFunction(context, label, listener, arguments ? *arguments : kNone);
  }
  if (hold && !name.empty() && arguments) {
    std::lock_guard<std::mutex> lock(g_eventLock);
    if (name == "onProtocol") {
      g_protocolPrefix = arguments->size() > 0 ? (*arguments)[0].text : std::string();
      g_protocolBody = arguments->size() > 1 ? (*arguments)[1].text : std::string();
    } else {
      g_heldEvents[name] = *arguments;
    }
  }
  return {};
}

void QueueJSEvent(const std::string& name, const JSValueVariantList& arguments) {
  JSValueRef listener = FindEventListener(name);
  if (!listener) return;
  // Without keepFunction the posted call would release the listener, and the next event would find
  // none.
  QueueJSCall(name + " event", listener, arguments, {.once = true, .keepFunction = true});
}

// Takes the event out before firing, so it is delivered at most once; as hold is false, it is
// dropped if there is still no listener. Firing outside the lock lets the listener cause new
// events to be held.
void DeliverPendingJSEvent(const std::string& name, JSContextRef context) {
  JSValueVariantList held;
  {
    std::lock_guard<std::mutex> lock(g_eventLock);
    auto it = g_heldEvents.find(name);
    if (it == g_heldEvents.end()) return;
    held = std::move(it->second);
    g_heldEvents.erase(it);
  }
  FireJSEvent(context, &held, std::string(), name, false);
}

void GetJSProtocolHold(std::string& prefix, std::string& body) {
  std::lock_guard<std::mutex> lock(g_eventLock);
  prefix = g_protocolPrefix;
  body = g_protocolBody;
}

void JSDiscardPendingJSState() {
  {
    std::lock_guard<std::mutex> lock(g_pendingLock);
    g_pending.clear();
  }
  std::lock_guard<std::mutex> lock(g_eventLock);
  g_heldEvents.clear();
  g_protocolPrefix.clear();
  g_protocolBody.clear();
}

size_t JSPendingCallCount() {
  std::lock_guard<std::mutex> lock(g_pendingLock);
  return g_pending.size();
}
