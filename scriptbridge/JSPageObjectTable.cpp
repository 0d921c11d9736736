/*
 * Reads page values into native form and decides which fields a page may write. JSObjectProperties
 * lists an object's names and raw values, JSIsWritableField checks a name against the caller's
 * list, and JSReadStorableValue turns a value into a boolean, number, text or date.
 */
#include "scriptbridge/JSPageObjectTable.h"

#include <algorithm>

#include "foundation/Log.h"

bool JSValueIsNullOrUndefined(JSContextRef context, JSValueRef value) {
  return !value || JSValueIsNull(context, value) || JSValueIsUndefined(context, value);
}

// The result is reset first, so nothing from an earlier value remains. Null, undefined and objects
// that are not dates answer false.
bool JSReadStorableValue(JSContextRef context, JSValueRef value, JSStorableValue& out) {
  out = JSStorableValue{};
  if (!context || !value) return false;
  switch (JSValueGetType(context, value)) {
    case kJSTypeBoolean:
      out.kind = JSStorableValue::kBool;
      out.flag = JSValueToBoolean(context, value);
      return true;
    case kJSTypeNumber:
      out.kind = JSStorableValue::kNumber;
      out.number = JSValueToNumber(context, value, nullptr);
      return true;
    case kJSTypeString:
      out.kind = JSStorableValue::kText;
      out.text = JSValueToStdString(context, value);
      return true;
    case kJSTypeObject:
      if (!JSPageDateToMilliseconds(context, value, out.milliseconds)) return false;
      out.kind = JSStorableValue::kDate;
      return true;
    default: return false;
  }
}

std::vector<JSNamedValue> JSObjectProperties(JSContextRef context, JSObjectRef object) {
  std::vector<JSNamedValue> out;
  if (!context || !object) return out;
  JSPropertyNameArrayRef names = JSObjectCopyPropertyNames(context, object);
  size_t count = JSPropertyNameArrayGetCount(names);
  for (size_t i = 0; i < count; ++i) {
    JSStringRef name = JSPropertyNameArrayGetNameAtIndex(names, i);
    JSNamedValue entry;
    JSStringToStdString(name, entry.name);
    // The value is not protected, and the collector does not look into the vector's heap memory,
    // so use the entries while the object still holds them.
    entry.value = JSObjectGetProperty(context, object, name, nullptr);
    out.push_back(std::move(entry));
  }
  JSPropertyNameArrayRelease(names);
  return out;
}

bool JSIsWritableField(const char* object, const std::string& name,
                       const std::vector<std::string>& writable) {
  // The match is exact and case-sensitive; an empty list refuses every name.
  if (std::find(writable.begin(), writable.end(), name) != writable.end()) return true;
  // Bookkeeping and sync fields, and names that are no field at all, stay out of the page's reach.
  TM_LOG("GLUE", TMUtil::kLogWarn, "%s: the page may not write the field \"%s\"", object,
         name.c_str());
  return false;
}
