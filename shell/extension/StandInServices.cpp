/*
 * Finds the JavaScript class for a service by name, preferring one registered at run time and
 * otherwise using a small built-in class. The built-in ones cover "FileSystem", "App" and "Ui"
 * with a few functions each, which write to the unit test log, manage event listeners, read the
 * startup protocol data and show dialogs. Their callbacks share the argument helpers, which turn
 * missing arguments into empty or false values instead of raising script exceptions.
 */
#include "shell/extension/StandInServices.h"

#include <map>

#include "platform/PlatformProvider.h"
#include "scriptbridge/JSConversions.h"
#include "scriptbridge/JSPageCalls.h"
#include "shell/core/Startup.h"

namespace lumo::shell {
namespace {

// A local static is built on first use, so registration works even from another file's static
// initialiser.
std::map<std::string, JSClassRef>& Registered() {
  static std::map<std::string, JSClassRef> classes;
  return classes;
}

// Only real strings are accepted: a number or an object gives "", as does a missing argument, and
// no script conversion code is run.
std::string TextArgument(JSContextRef context, size_t count, const JSValueRef arguments[],
                         size_t index) {
  if (index >= count || !JSValueIsString(context, arguments[index])) return {};
  JSStringRef text = JSValueToStringCopy(context, arguments[index], nullptr);
  size_t size = JSStringGetMaximumUTF8CStringSize(text);
  std::string out(size, '\0');
  size_t written = JSStringGetUTF8CString(text, out.data(), size);
  JSStringRelease(text);
  // The count includes the terminating NUL: "abc" writes 4 bytes and keeps 3.
  out.resize(written > 0 ? written - 1 : 0);
  return out;
}

// Without a string argument this still writes a bare line end.
JSValueRef WriteLn(JSContextRef context, JSObjectRef, JSObjectRef, size_t count,
                   const JSValueRef arguments[], JSValueRef*) {
  UnitTestLogWrite(TextArgument(context, count, arguments, 0) + "\r\n");
  return JSValueMakeNull(context);
}

JSValueRef Write(JSContextRef context, JSObjectRef, JSObjectRef, size_t count,
                 const JSValueRef arguments[], JSValueRef*) {
  UnitTestLogWrite(TextArgument(context, count, arguments, 0));
  return JSValueMakeNull(context);
}

// registerEventListener(name, listener): a null listener removes the one of that name.
JSValueRef RegisterListener(JSContextRef context, JSObjectRef, JSObjectRef, size_t count,
                            const JSValueRef arguments[], JSValueRef*) {
  std::string name = TextArgument(context, count, arguments, 0);
  // With a name but no second argument nothing changes; removing a listener takes an explicit null
  // or undefined.
  if (name.empty() || count < 2) return JSValueMakeNull(context);
  if (JSValueIsNull(context, arguments[1]) || JSValueIsUndefined(context, arguments[1])) {
    UnregisterJSEventListener(context, name);
  } else {
    // The listener is registered before delivery, so that an event already waiting under this name
    // finds it.
    RegisterJSFunction(arguments[1], context, name);
    DeliverPendingJSEvent(name, context);
  }
  return JSValueMakeNull(context);
}

// Returns a two-element array, prefix then body. Both are strings in every case, so a script can
// read them without checking for null.
JSValueRef StartupProtocolData(JSContextRef context, JSObjectRef, JSObjectRef, size_t,
                               const JSValueRef[], JSValueRef*) {
  std::string prefix;
  std::string body;
  GetJSProtocolHold(prefix, body);
  JSObjectRef array = JSObjectMakeArray(context, 0, nullptr, nullptr);
  JSStringRef a = JSStringCreateWithUTF8CString(prefix.c_str());
  JSStringRef b = JSStringCreateWithUTF8CString(body.c_str());
  JSObjectSetPropertyAtIndex(context, array, 0, JSValueMakeString(context, a), nullptr);
  JSObjectSetPropertyAtIndex(context, array, 1, JSValueMakeString(context, b), nullptr);
  // The script values keep their own hold on the text, so these references can be released once
  // the array is filled.
  JSStringRelease(a);
  JSStringRelease(b);
  return array;
}

bool BoolArgument(JSContextRef context, size_t count, const JSValueRef arguments[], size_t index) {
  return index < count && JSValueToBoolean(context, arguments[index]);
}

// Without a platform provider the message is dropped, and the script gets null either way.
JSValueRef UiAlert(JSContextRef context, JSObjectRef, JSObjectRef, size_t count,
                   const JSValueRef arguments[], JSValueRef*) {
  if (TMRVP_IPlatformProvider* provider = TMRVP_GetPlatformProvider()) {
    provider->Alert(TextArgument(context, count, arguments, 0),
                    BoolArgument(context, count, arguments, 1));
  }
  return JSValueMakeNull(context);
}

// Without a provider the answer is false, so a question that could not be asked counts as
// declined.
JSValueRef UiConfirm(JSContextRef context, JSObjectRef, JSObjectRef, size_t count,
                     const JSValueRef arguments[], JSValueRef*) {
  bool yes = false;
  if (TMRVP_IPlatformProvider* provider = TMRVP_GetPlatformProvider()) {
    yes = provider->Confirm(TextArgument(context, count, arguments, 0),
                            BoolArgument(context, count, arguments, 1), false, false);
  }
  return JSValueMakeBoolean(context, yes);
}

// The function table must end with an entry whose name is null, since no count is passed.
JSClassRef MakeClass(const char* name, const JSStaticFunction* functions) {
  JSClassDefinition definition = kJSClassDefinitionEmpty;
  definition.className = name;
  definition.staticFunctions = functions;
  return JSClassCreate(&definition);
}

// Each class is created the first time its name is asked for and then reused, so repeated lookups
// return the same class. Names are case-sensitive, and an unknown one gives null.
JSClassRef StandIn(const std::string& name) {
  if (name == "FileSystem") {
    static const JSStaticFunction functions[] = {
        {"writeLnToUnitTestLog", WriteLn, kJSPropertyAttributeNone},
        {"writeToUnitTestLog", Write, kJSPropertyAttributeNone},
        {nullptr, nullptr, 0}};
    static JSClassRef jsClass = MakeClass("FileSystem", functions);
    return jsClass;
  }
  if (name == "App") {
    static const JSStaticFunction functions[] = {
        {"registerEventListener", RegisterListener, kJSPropertyAttributeNone},
        {"getStartupProtocolData", StartupProtocolData, kJSPropertyAttributeNone},
        {nullptr, nullptr, 0}};
    static JSClassRef jsClass = MakeClass("App", functions);
    return jsClass;
  }
  if (name == "Ui") {
    static const JSStaticFunction functions[] = {
        {"alert", UiAlert, kJSPropertyAttributeNone},
        {"confirm", UiConfirm, kJSPropertyAttributeNone},
        {nullptr, nullptr, 0}};
    static JSClassRef jsClass = MakeClass("Ui", functions);
    return jsClass;
  }
  return nullptr;
}

}  // namespace

// A later registration under the same name replaces the earlier one. The class is stored without
// being retained, so the caller must keep it alive.
void RegisterServiceClass(const std::string& name, JSClassRef jsClass) {
  Registered()[name] = jsClass;
}

// A registered class hides the built-in one completely: after "Ui" is registered, the alert and
// confirm here are no longer offered through this lookup. A null registration counts as none and
// leads back to the built-in class.
JSClassRef ServiceClass(const std::string& name) {
  auto it = Registered().find(name);
  if (it != Registered().end() && it->second) return it->second;
  return StandIn(name);
}

}  // namespace lumo::shell
