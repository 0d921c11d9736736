/*
 * Carries values across the bridge in both directions: native strings, numbers, times, result
 * codes and constant tables become page values, and page objects are unpacked into native
 * containers. The array builders collect individually protected elements and pass through
 * JSMakeValueArray, which makes the array and gives those protections back. The extractors walk a
 * source through ForEachPropertyValue, keep the values whose type fits and skip the rest. The
 * shared state is the page's Date constructor with its context; it must be set before
 * JSPageDateToMilliseconds can recognise a Date.
 */
#include "scriptbridge/JSConversions.h"

#include <glib.h>

#include <limits>
#include <mutex>

namespace {

// Guards the context and constructor below, which are set and cleared as a pair: the constructor
// is protected in that very context and has to be unprotected there.
std::mutex g_dateLock;
JSGlobalContextRef g_dateContext = nullptr;
JSObjectRef g_dateConstructor = nullptr;

// Visits the values of every enumerable property of source in engine order.
template <typename Visit>
void ForEachPropertyValue(JSContextRef context, JSValueRef source, Visit visit) {
  // Primitives end here on purpose. JSValueToObject would box a string such as "ab" into an
  // object, and its characters would then be visited as if they were elements.
  if (!context || !source || !JSValueIsObject(context, source)) return;
  JSObjectRef object = JSValueToObject(context, source, nullptr);
  if (!object) return;
  JSPropertyNameArrayRef names = JSObjectCopyPropertyNames(context, object);
  size_t count = JSPropertyNameArrayGetCount(names);
  for (size_t i = 0; i < count; ++i) {
    JSStringRef name = JSPropertyNameArrayGetNameAtIndex(names, i);
    JSValueRef exception = nullptr;
    JSValueRef value = JSObjectGetProperty(context, object, name, &exception);
    // A getter that throws costs only its own entry; the walk goes on and the exception does not
    // reach the caller.
    if (exception || !value) continue;
    visit(name, value);
  }
  JSPropertyNameArrayRelease(names);
}

// The file name of a source path: pages see where a result was made, not the build's folders.
std::string BaseName(const std::string& path) {
  // Both separators count, so "a/b/C.cpp" and "a\b\C.cpp" give "C.cpp"; a path without any
  // separator comes back whole.
  size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// With protect set, the caller owns one protection and must give it back with JSValueUnprotect,
// directly or by passing the value to JSMakeValueArray.
JSValueRef JSMakeString(const std::string& text, JSContextRef context, bool protect) {
  if (!context) return nullptr;
  JSValueRef value = JSMakeStringValue(context, text);
  if (value && protect) JSValueProtect(context, value);
  return value;
}

JSValueRef JSValueOrNull(JSContextRef context, JSValueRef value) {
  if (!context) return nullptr;
  return value ? value : JSValueMakeNull(context);
}

// Without a context the answer is a null reference, not the page's null, since even that value
// needs a context to be made.
JSValueRef JSMakeBooleanOrNull(JSContextRef context, bool flag) {
  if (!context) return nullptr;
  return JSValueMakeBoolean(context, flag);
}

// Tells an absent property from one that holds undefined: the first gives a null reference, the
// second the page's undefined value. A getter that throws counts as absent.
JSValueRef JSGetPropertyIfPresent(const std::string& name, JSContextRef context,
                                  JSObjectRef object) {
  if (!context || !object) return nullptr;
  JSStringRef jsName = JSStringCreateWithUTF8CString(name.c_str());
  JSValueRef value = nullptr;
  if (JSObjectHasProperty(context, object, jsName)) {
    JSValueRef exception = nullptr;
    value = JSObjectGetProperty(context, object, jsName, &exception);
    if (exception) value = nullptr;
  }
  JSStringRelease(jsName);
  return value;
}

JSValueRef TimeValueToJSDate(JSContextRef context, int64_t seconds) {
  if (!context) return nullptr;
  // The range check comes before the GLib call and also turns 0 and negative values into the
  // page's null, so an unset time never shows as a date in 1970.
  if (seconds < 1 || seconds > kJSMaxTimeValue) return JSValueMakeNull(context);
  GDateTime* local = g_date_time_new_from_unix_local(seconds);
  if (!local) return JSValueMakeNull(context);
  int year = g_date_time_get_year(local);
  g_date_time_unref(local);
  // The year is the local one, so the edge moves with the time zone: 31536000 is 1 January 1971 in
  // UTC, but five hours west of it the clock still reads 1970 and the answer is null.
  if (year <= 1970) return JSValueMakeNull(context);
  // From the time value itself: a local-time text would be ambiguous around clock changes.
  JSValueRef ms = JSValueMakeNumber(context, static_cast<double>(seconds) * 1000.0);
  JSValueRef exception = nullptr;
  JSObjectRef date = JSObjectMakeDate(context, 1, &ms, &exception);
  if (!date || exception) return JSValueMakeNull(context);
  return date;
}

// The old constructor is unprotected before its context is released, because unprotecting needs a
// live context. Retaining the new context keeps the constructor usable even after the web view has
// dropped its own reference.
void JSSetPageDateConstructor(JSContextRef context, JSObjectRef constructor) {
  std::lock_guard<std::mutex> lock(g_dateLock);
  if (g_dateConstructor) {
    JSValueUnprotect(g_dateContext, g_dateConstructor);
    JSGlobalContextRelease(g_dateContext);
    g_dateConstructor = nullptr;
    g_dateContext = nullptr;
  }
  if (!context || !constructor) return;
  g_dateContext = JSGlobalContextRetain(JSContextGetGlobalContext(context));
  g_dateConstructor = constructor;
  JSValueProtect(g_dateContext, g_dateConstructor);
}

JSObjectRef JSGetPageDateConstructor() {
  std::lock_guard<std::mutex> lock(g_dateLock);
  return g_dateConstructor;
}

// Works in three steps: the value must be an instance of the kept constructor, its valueOf must be
// a function, and the call's answer must convert to a number. A Date made by another frame's
// constructor fails the first step. On every false answer milliseconds is left as it was.
bool JSPageDateToMilliseconds(JSContextRef context, JSValueRef value, int64_t& milliseconds) {
  JSObjectRef constructor = JSGetPageDateConstructor();
  if (!context || !value || !constructor) return false;
  JSValueRef exception = nullptr;
  if (!JSValueIsInstanceOfConstructor(context, value, constructor, &exception) || exception)
    return false;
  JSObjectRef object = JSValueToObject(context, value, nullptr);
  JSValueRef valueOf = JSGetPropertyIfPresent("valueOf", context, object);
  if (!valueOf || !JSValueIsObject(context, valueOf)) return false;
  JSObjectRef function = JSValueToObject(context, valueOf, nullptr);
  if (!function || !JSObjectIsFunction(context, function)) return false;
  // The date itself is passed as this; valueOf called without it would throw.
  JSValueRef answer = JSObjectCallAsFunction(context, function, object, 0, nullptr, &exception);
  if (!answer || exception) return false;
  double ms = JSValueToNumber(context, answer, &exception);
  // An invalid Date answers NaN: there is no time to store.
  if (exception) return false;
  return JSNumberToInt64(ms, milliseconds);
}

// Each name gets the value true as a read-only property.
void JSSetTrueProperties(JSContextRef context, JSObjectRef object,
                         const std::set<std::string>& names) {
  if (!context || !object) return;
  for (const std::string& name : names)
    JSSetProperty(context, object, name, JSValueMakeBoolean(context, true), kJSAttrReadOnly);
}

// A success gives the page's null, so a script can test the result for truth; so does an error
// object that cannot be made.
JSValueRef ReturnCodeToJSObject(JSContextRef context, const ReturnCode& result) {
  if (!context) return nullptr;
  if (!result.IsError()) return JSValueMakeNull(context);
  JSObjectRef error = JSObjectMake(context, JSGetClass("Error"), nullptr);
  if (!error) return JSValueMakeNull(context);
  JSSetStringProperty(context, error, "code", result.GetCodeString(), kJSAttrNone);
  JSSetStringProperty(context, error, "description", result.GetDetail(), kJSAttrNone);
  JSSetStringProperty(context, error, "text", result.GetErrorText(), kJSAttrNone);
  JSSetStringProperty(context, error, "extraInfo", result.GetInfoText(), kJSAttrNone);
  JSSetProperty(context, error, "failed", JSValueMakeBoolean(context, true), kJSAttrNone);
  JSSetDoubleProperty(context, error, "legacyErrorCode", result.GetCode(), kJSAttrNone);
  // The cast to unsigned makes a negative native code appear as a large positive number. A double
  // holds whole numbers exactly up to 2^53; larger codes are rounded.
  JSSetDoubleProperty(context, error, "extendedCode",
                      static_cast<double>(static_cast<uint64_t>(result.GetNativeCode())),
                      kJSAttrNone);
  JSSetStringProperty(context, error, "fileName", BaseName(result.GetFile()), kJSAttrNone);
  JSSetDoubleProperty(context, error, "lineNumber", static_cast<double>(result.GetLine()),
                      kJSAttrNone);
  return error;
}

// The table must hold at least count entries, as nothing in it marks its end.
void JSSetConstants(size_t count, JSContextRef context, JSObjectRef parent, const std::string& name,
                    const JSNumericConstant table[]) {
  if (!context || !parent) return;
  JSObjectRef group = JSObjectMake(context, JSGetClass(name), nullptr);
  if (!group) return;
  // The group is attached before it is filled, so that it can be reached through the parent while
  // further page values are made.
  JSSetProperty(context, parent, name, group, kJSAttrReadOnly);
  for (size_t i = 0; i < count; ++i)
    JSSetDoubleProperty(context, group, table[i].name, table[i].value, kJSAttrReadOnly);
}

// The text counterpart of JSSetConstants, with the same order of steps. A count of 0 still leaves
// an empty group on the parent.
void JSMakeConstantsObject(const std::string& name, JSContextRef context, JSObjectRef parent,
                           const JSTextConstant table[], size_t count) {
  if (!context || !parent) return;
  JSObjectRef group = JSObjectMake(context, JSGetClass(name), nullptr);
  if (!group) return;
  JSSetProperty(context, parent, name, group, kJSAttrReadOnly);
  for (size_t i = 0; i < count; ++i)
    JSSetStringProperty(context, group, table[i].name, table[i].value, kJSAttrReadOnly);
}

// Takes over one protection per value, so each must arrive protected exactly once for this call;
// an unprotected value would upset the balance for some other holder.
JSObjectRef JSMakeValueArray(JSContextRef context, const std::vector<JSValueRef>& values) {
  if (!context) return nullptr;
  JSValueRef exception = nullptr;
  JSObjectRef array = JSObjectMakeArray(context, values.size(),
                                        values.empty() ? nullptr : values.data(), &exception);
  // Comes after the array is made, because until then the protections are what keeps the elements
  // alive. It also runs when making the array failed, so nothing stays protected for good.
  for (JSValueRef v : values) JSValueUnprotect(context, v);
  if (exception) return nullptr;
  return array;
}

namespace {
// The elements wait in a vector on the heap, where the collector does not look for references.
// Each one is therefore protected as soon as it is made.
template <typename Sequence>
JSObjectRef MakeStringArrayOf(JSContextRef context, const Sequence& texts) {
  if (!context) return nullptr;
  std::vector<JSValueRef> values;
  values.reserve(texts.size());
  for (const std::string& text : texts) {
    JSValueRef v = JSMakeString(text, context, true);
    // A text that gives no value becomes the page's null, so later elements keep their index:
    // three texts always give three elements. The null is protected too, to match the release in
    // JSMakeValueArray.
    if (!v) {
      v = JSValueMakeNull(context);
      JSValueProtect(context, v);
    }
    values.push_back(v);
  }
  return JSMakeValueArray(context, values);
}
}  // namespace

JSObjectRef JSMakeStringArray(JSContextRef context, const std::vector<std::string>& texts) {
  return MakeStringArrayOf(context, texts);
}

JSObjectRef JSMakeStringArrayFromList(JSContextRef context, const std::list<std::string>& texts) {
  return MakeStringArrayOf(context, texts);
}

// A set iterates in ascending order, so the page array is sorted whatever the order of insertion.
JSObjectRef JSMakeStringArrayFromSet(JSContextRef context, const std::set<std::string>& texts) {
  return MakeStringArrayOf(context, texts);
}

JSObjectRef JSMakeIntArray(JSContextRef context, const std::vector<int32_t>& numbers) {
  if (!context) return nullptr;
  std::vector<JSValueRef> values;
  values.reserve(numbers.size());
  for (int32_t n : numbers) {
    JSValueRef v = JSValueMakeNumber(context, n);
    // Numbers are protected like any other element because JSMakeValueArray unprotects every value
    // it is given.
    JSValueProtect(context, v);
    values.push_back(v);
  }
  return JSMakeValueArray(context, values);
}

bool JSNumberToInt32(double number, int32_t& out) {
  if (std::isnan(number)) return false;
  double t = std::trunc(number);
  if (t <= static_cast<double>(std::numeric_limits<int32_t>::min()))
    out = std::numeric_limits<int32_t>::min();
  else if (t >= static_cast<double>(std::numeric_limits<int32_t>::max()))
    out = std::numeric_limits<int32_t>::max();
  else
    out = static_cast<int32_t>(t);
  return true;
}

// Same scheme as JSNumberToInt32. The largest 64-bit integer has no exact double, so the upper
// test uses 2^63 itself; every double below that can be cast.
bool JSNumberToInt64(double number, int64_t& out) {
  if (std::isnan(number)) return false;
  double t = std::trunc(number);
  // 2^63 is the first double past the range.
  if (t <= -9223372036854775808.0)
    out = std::numeric_limits<int64_t>::min();
  else if (t >= 9223372036854775808.0)
    out = std::numeric_limits<int64_t>::max();
  else
    out = static_cast<int64_t>(t);
  return true;
}

// Functions are objects to the engine but are left out here. The references come back unprotected,
// so a caller that keeps them beyond the life of the source must protect them.
size_t JSObjectExtractObjectArray(JSContextRef context, JSValueRef source,
                                  std::vector<JSObjectRef>& out) {
  out.clear();
  ForEachPropertyValue(context, source, [&](JSStringRef, JSValueRef value) {
    if (!JSValueIsObject(context, value)) return;
    JSObjectRef object = JSValueToObject(context, value, nullptr);
    if (object && !JSObjectIsFunction(context, object)) out.push_back(object);
  });
  return out.size();
}

// Only real numbers count; the string "5" is skipped, not converted. Skipped values leave no gap:
// 1, "x", 2.7 gives 1, 2, so positions need not match those of the source.
size_t JSObjectExtractIntArray(JSContextRef context, JSValueRef source, std::vector<int32_t>& out) {
  out.clear();
  ForEachPropertyValue(context, source, [&](JSStringRef, JSValueRef value) {
    if (!JSValueIsNumber(context, value)) return;
    int32_t n = 0;
    if (JSNumberToInt32(JSValueToNumber(context, value, nullptr), n)) out.push_back(n);
  });
  return out.size();
}

size_t JSObjectExtractStringArray(JSContextRef context, JSValueRef source,
                                  std::vector<std::string>& out) {
  out.clear();
  ForEachPropertyValue(context, source, [&](JSStringRef, JSValueRef value) {
    if (JSValueIsString(context, value)) out.push_back(JSValueToStdString(context, value));
  });
  return out.size();
}

size_t JSObjectValuesToStringList(JSContextRef context, JSValueRef source,
                                  std::list<std::string>& out) {
  out.clear();
  ForEachPropertyValue(context, source, [&](JSStringRef, JSValueRef value) {
    if (JSValueIsString(context, value)) out.push_back(JSValueToStdString(context, value));
  });
  return out.size();
}

// The count is that of distinct texts: "a", "a", "b" answers 2.
size_t JSObjectExtractStringSet(JSContextRef context, JSValueRef source,
                                std::set<std::string>& out) {
  out.clear();
  ForEachPropertyValue(context, source, [&](JSStringRef, JSValueRef value) {
    if (JSValueIsString(context, value)) out.insert(JSValueToStdString(context, value));
  });
  return out.size();
}

// Properties whose value is not a string are dropped: an object with a: "x" and b: 3 gives one
// entry.
size_t JSObjectToPropertyMap(JSContextRef context, JSValueRef source,
                             std::map<std::string, std::string>& out) {
  out.clear();
  ForEachPropertyValue(context, source, [&](JSStringRef name, JSValueRef value) {
    if (!JSValueIsString(context, value)) return;
    std::string key;
    JSStringToStdString(name, key);
    out[key] = JSValueToStdString(context, value);
  });
  return out.size();
}
