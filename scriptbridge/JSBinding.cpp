/*
 * Wraps the JavaScriptCore C interface in helpers that take std::string and tolerate a null
 * context or object. JSExtractArguments walks a call's specs and passes each argument to
 * JSValueToVariant, which converts it to the requested kind. Property setters all end in
 * JSSetProperty, and text goes through one pair of conversions in each direction. Engine strings
 * created along the way are released before the public helper returns. The class cache is the only
 * shared state and has its own lock.
 */
#include "scriptbridge/JSBinding.h"

#include <cctype>
#include <cmath>
#include <mutex>
#include <vector>

#include "scriptbridge/JSConversions.h"
#include "scriptbridge/PageObjects.h"

namespace {

// Guards both the creation of the map and its contents.
std::mutex g_classLock;
// Kept for the life of the process; the classes outlive every context.
std::map<std::string, JSClassRef>* g_classes = nullptr;

// The caller owns the result and must release it. The text is passed as a C string, so it ends at
// the first zero byte.
JSStringRef MakeJSString(const std::string& text) {
  return JSStringCreateWithUTF8CString(text.c_str());
}

}  // namespace

JSClassRef JSGetClass(const std::string& name) {
  // Held until the new class is stored, so two callers asking for the same new name cannot each
  // create one.
  std::lock_guard<std::mutex> lock(g_classLock);
  if (!g_classes) g_classes = new std::map<std::string, JSClassRef>();
  auto it = g_classes->find(name);
  if (it != g_classes->end()) return it->second;
  JSClassRef created = JSMakePageClass({.name = name.c_str()});
  g_classes->emplace(name, created);
  return created;
}

std::string JSPropertyNameOf(const std::string& className) {
  std::string name = className;
  // tolower is undefined for negative values, which a plain char can hold, hence the cast. Only
  // the first letter changes: "CCType" becomes "cCType".
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return name;
}

JSObjectRef JSMakeObject(JSContextRef context, JSClassRef jsClass, void* privateData,
                         bool protect) {
  if (!context) return nullptr;
  JSObjectRef object = JSObjectMake(context, jsClass, privateData);
  // A protected object survives garbage collection even when nothing on the page refers to it,
  // until JSValueUnprotect is called as often as JSValueProtect was.
  if (object && protect) JSValueProtect(context, object);
  return object;
}

void JSSetProperty(JSContextRef context, JSObjectRef object, const std::string& name,
                   JSValueRef value, JSPropertyAttributes attributes) {
  if (!context || !object) return;
  JSStringRef jsName = MakeJSString(name);
  // A plain set over a read-only property would leave the old value, and attributes take effect
  // only when a property is created. Deleting first makes the set below a creation.
  JSObjectDeleteProperty(context, object, jsName, nullptr);
  JSObjectSetProperty(context, object, jsName, value ? value : JSValueMakeNull(context), attributes,
                      nullptr);
  JSStringRelease(jsName);
}

void JSSetStringProperty(JSContextRef context, JSObjectRef object, const std::string& name,
                         const std::string& value, JSPropertyAttributes attributes) {
  if (!context) return;
  JSSetProperty(context, object, name, JSMakeStringValue(context, value), attributes);
}

void JSSetDoubleProperty(JSContextRef context, JSObjectRef object, const std::string& name,
                         double value, JSPropertyAttributes attributes) {
  if (!context) return;
  JSSetProperty(context, object, name, JSValueMakeNumber(context, value), attributes);
}

void JSSetIntProperty(JSContextRef context, JSObjectRef object, const std::string& name,
                      int32_t value, JSPropertyAttributes attributes) {
  // Page numbers are doubles, and a double holds every int32_t exactly.
  JSSetDoubleProperty(context, object, name, value, attributes);
}

void JSSetNumberProperty(JSContextRef context, JSObjectRef object, const std::string& name,
                         uint32_t value) {
  // Goes straight to double because a detour through int32_t would turn values above 2147483647
  // negative.
  JSSetDoubleProperty(context, object, name, value, kJSAttrReadOnly);
}

void JSSetUndefinedProperty(JSContextRef context, JSObjectRef object, const std::string& name) {
  if (!context) return;
  // Undefined has to be made explicitly, since JSSetProperty turns a null reference into the
  // page's null.
  JSSetProperty(context, object, name, JSValueMakeUndefined(context), kJSAttrReadOnly);
}

JSObjectRef JSGetObjectProperty(JSContextRef context, JSObjectRef object, const std::string& name) {
  if (!context || !object) return nullptr;
  JSStringRef jsName = MakeJSString(name);
  JSObjectRef result = nullptr;
  if (JSObjectHasProperty(context, object, jsName)) {
    JSValueRef exception = nullptr;
    JSValueRef value = JSObjectGetProperty(context, object, jsName, &exception);
    // A getter on the page may throw; that counts as no object, and the exception is not passed
    // on. Primitive values are not wrapped but answered with nullptr.
    if (!exception && value && JSValueIsObject(context, value))
      result = JSValueToObject(context, value, nullptr);
  }
  JSStringRelease(jsName);
  return result;
}

std::string JSGetStringProperty(JSContextRef context, JSObjectRef object, const std::string& name) {
  if (!context || !object) return {};
  JSStringRef jsName = MakeJSString(name);
  std::string result;
  if (JSObjectHasProperty(context, object, jsName)) {
    JSValueRef exception = nullptr;
    JSValueRef value = JSObjectGetProperty(context, object, jsName, &exception);
    // A missing property gives empty text, but one that is present and null gives "null", because
    // the value goes through the ordinary string conversion.
    if (!exception) result = JSValueToStdString(context, value);
  }
  JSStringRelease(jsName);
  return result;
}

size_t JSStringToStdString(JSStringRef string, std::string& out) {
  out.clear();
  if (!string) return 0;
  // An upper bound that includes the terminator, so the copy below is not cut short.
  size_t size = JSStringGetMaximumUTF8CStringSize(string);
  std::vector<char> buffer(size + 1);
  size_t written = JSStringGetUTF8CString(string, buffer.data(), buffer.size());
  if (written > 0) out.assign(buffer.data(), written - 1);  // written counts the terminator
  // Counts bytes, not characters: "é" writes 3 bytes with the terminator and answers 2.
  return out.size();
}

std::string JSValueToStdString(JSContextRef context, JSValueRef value) {
  if (!context || !value) return {};
  JSValueRef exception = nullptr;
  // Converting an object can run its toString on the page, which may throw.
  JSStringRef string = JSValueToStringCopy(context, value, &exception);
  std::string out;
  if (string && !exception) JSStringToStdString(string, out);
  // Outside the success test, so a string is released even when an exception was reported with it.
  if (string) JSStringRelease(string);
  return out;
}

JSValueRef JSMakeStringValue(JSContextRef context, const std::string& text) {
  if (!context) return nullptr;
  JSStringRef string = MakeJSString(text);
  JSValueRef value = JSValueMakeString(context, string);
  JSStringRelease(string);
  return value;
}

bool JSValueToVariant(JSValueVariant& out, JSValueRef* exception, JSContextRef context,
                      JSValueRef value, int32_t kind) {
  // Leaves the caller's exception slot untouched, unlike the failures further down.
  if (!context || !value) return false;
  JSValueRef localException = nullptr;
  // Conversions below always have a slot to report to, so they can test *exc even when the caller
  // passed none.
  JSValueRef* exc = exception ? exception : &localException;
  *exc = nullptr;
  switch (kind) {
    case kJSArgText:
    case kJSArgNonEmptyText: {
      JSStringRef string = JSValueToStringCopy(context, value, exc);
      if (!string) return false;
      std::string text;
      JSStringToStdString(string, text);
      JSStringRelease(string);
      if (*exc) return false;
      // Refused without an exception, so callers must go by the return value and not by the
      // exception alone.
      if (kind == kJSArgNonEmptyText && text.empty()) return false;
      out.SetString(text);
      return true;
    }
    case kJSArgDouble: {
      // Text that is no number converts to NaN without an exception, so this kind accepts it and
      // stores NaN.
      double d = JSValueToNumber(context, value, exc);
      if (*exc) return false;
      out.SetDouble(d);
      return true;
    }
    case kJSArgInt: {
      double d = JSValueToNumber(context, value, exc);
      int32_t n = 0;
      // Fails either through an exception or because the number does not convert to int32_t; the
      // second case leaves the exception empty.
      if (*exc || !JSNumberToInt32(d, n)) return false;
      out.SetInt(n);
      return true;
    }
    case kJSArgInt64: {
      double d = JSValueToNumber(context, value, exc);
      int64_t n = 0;
      if (*exc || !JSNumberToInt64(d, n)) return false;
      out.SetInt64(n);
      return true;
    }
    // Follows page truthiness and cannot fail: 0 and "" give false, while the string "false" gives
    // true.
    case kJSArgBool: out.SetBool(JSValueToBoolean(context, value)); return true;
    case kJSArgObject: {
      // Null and undefined cannot become objects and fail here; a number or string is wrapped in
      // an object and passes.
      JSObjectRef object = JSValueToObject(context, value, exc);
      if (!object) return false;
      out.SetObject(object);
      return true;
    }
    case kJSArgValue: out.SetValue(value); return true;
    case kJSArgTextArray: {
      JSObjectRef object = JSValueToObject(context, value, exc);
      if (!object || *exc) return false;
      std::vector<std::string> texts;
      JSObjectExtractStringArray(context, object, texts);
      out.textList = std::move(texts);
      // The list is filled in directly rather than through a setter, so the tag has to be set by
      // hand to match it.
      out.tag = kJSVariantStringList;
      return true;
    }
    case kJSArgIntArray: {
      JSObjectRef object = JSValueToObject(context, value, exc);
      if (!object || *exc) return false;
      std::vector<int32_t> numbers;
      JSObjectExtractIntArray(context, object, numbers);
      out.intList = std::move(numbers);
      out.tag = kJSVariantIntList;
      return true;
    }
    // Also catches kind 0, the default of a JSArgumentSpec whose kind was never set.
    default: return false;
  }
}

// Required specs must come first in the array, since position alone decides which are required.
// After success, out has an entry for every spec key; page arguments beyond totalCount are
// ignored.
bool JSExtractArguments(const JSValueRef arguments[], JSValueRef* exception, JSContextRef context,
                        size_t argumentCount, size_t requiredCount, size_t totalCount,
                        const JSArgumentSpec specs[], JSArgumentMap& out) {
  if (argumentCount < requiredCount) return false;
  for (size_t i = 0; i < requiredCount; ++i) {
    JSValueVariant v;
    // Stops at the first bad argument. Keys stored before it remain in out, so its contents are
    // partial when the answer is false.
    if (!JSValueToVariant(v, exception, context, arguments[i], specs[i].kind)) return false;
    out[specs[i].key] = std::move(v);
  }
  for (size_t i = requiredCount; i < totalCount; ++i) {
    JSValueVariant v;
    JSValueRef ignored = nullptr;
    // An optional argument that does not convert is treated like an absent one, and its exception
    // goes to a local slot that nobody reads. With one required spec, three in total and two
    // arguments given, index 1 is converted and index 2 takes its default.
    if (i < argumentCount && JSValueToVariant(v, &ignored, context, arguments[i], specs[i].kind))
      out[specs[i].key] = std::move(v);
    else
      out[specs[i].key] = specs[i].defaultValue;
  }
  return true;
}
