// Page values made from native values and native values read from page values. UI thread only;
// every operation takes the page's context and does nothing useful without one.
#pragma once

#include <JavaScriptCore/JavaScript.h>

#include <cmath>
#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "foundation/Log.h"
#include "foundation/ReturnCode.h"
#include "scriptbridge/JSBinding.h"

// Stored field value kinds as the store reports them.
enum JSFieldKind : int {
  kJSFieldNone = 0,
  kJSFieldText = 1,
  kJSFieldInt = 2,
  kJSFieldUInt64 = 3,
  kJSFieldTime = 4,
  kJSFieldDouble = 5,
  kJSFieldFloat = 6,
  kJSFieldBool = 7,
};

// Time values outside this range have no page Date.
constexpr int64_t kJSMaxTimeValue = 32535244799;

JSValueRef JSMakeString(const std::string& text, JSContextRef context, bool protect);
JSValueRef JSMakeBooleanOrNull(JSContextRef context, bool flag);
// The value, or the page's null when there is none (nothing without a context).
JSValueRef JSValueOrNull(JSContextRef context, JSValueRef value);
JSValueRef JSGetPropertyIfPresent(const std::string& name, JSContextRef context,
                                  JSObjectRef object);

// A Date of that second, or null when the value is below 1, above kJSMaxTimeValue or falls in a
// local year up to 1970.
JSValueRef TimeValueToJSDate(JSContextRef context, int64_t seconds);

// The page's Date constructor, kept (protected, with its context retained) when getApis is
// installed; null before. Setting null releases the kept one.
void JSSetPageDateConstructor(JSContextRef context, JSObjectRef constructor);
JSObjectRef JSGetPageDateConstructor();
// Milliseconds since 1970 of an instance of the kept Date constructor, through its valueOf.
bool JSPageDateToMilliseconds(JSContextRef context, JSValueRef value, int64_t& milliseconds);

// Stored field value -> page value by the field's kind; null reference for no value.
// FieldRef offers getValueType, asString, getInt, getInt64, getTime, getDouble and getBool.
template <typename FieldRef>
JSValueRef DBFieldValueToJS(JSContextRef context, FieldRef& field) {
  if (!context) return nullptr;
  switch (static_cast<int>(field.getValueType())) {
    case kJSFieldText: {
      std::string text;
      field.asString(text);
      return JSMakeString(text, context, false);
    }
    case kJSFieldInt:
      return JSValueMakeNumber(context, static_cast<double>(static_cast<int32_t>(field.getInt())));
    case kJSFieldUInt64:
      return JSValueMakeNumber(context,
                               static_cast<double>(static_cast<uint64_t>(field.getInt64())));
    case kJSFieldTime: return TimeValueToJSDate(context, static_cast<int64_t>(field.getTime()));
    case kJSFieldDouble: return JSValueMakeNumber(context, static_cast<double>(field.getDouble()));
    case kJSFieldFloat:
      return JSValueMakeNumber(context, static_cast<double>(static_cast<float>(field.getDouble())));
    case kJSFieldBool: return JSValueMakeBoolean(context, static_cast<bool>(field.getBool()));
    default: return nullptr;
  }
}

// Page value -> stored field value by the page value's type; true when a value was written.
// A Date goes into a time field as seconds (the unit DBFieldValueToJS reads back) and into
// any other field as milliseconds since 1970.
template <typename FieldRef>
bool JSValueToDBFieldValue(JSValueRef value, JSContextRef context, FieldRef& field) {
  if (!context || !value) return false;
  switch (JSValueGetType(context, value)) {
    case kJSTypeBoolean: field.setBool(JSValueToBoolean(context, value)); return true;
    case kJSTypeNumber: field.setDouble(JSValueToNumber(context, value, nullptr)); return true;
    case kJSTypeString: field.setString(JSValueToStdString(context, value)); return true;
    case kJSTypeObject: {
      int64_t ms = 0;
      if (!JSPageDateToMilliseconds(context, value, ms)) return false;
      if (static_cast<int>(field.getValueType()) == kJSFieldTime) {
        int64_t seconds = ms / 1000;
        if (ms % 1000 < 0) --seconds;
        field.setTime(seconds);
      } else {
        field.setInt64(ms);
      }
      return true;
    }
    default: return false;
  }
}

// Copies every field of a stored object (Handle::GetAllFields: name -> value, in ascending name
// order) but those in omit onto the page object, through accessor(handle, name) -> field ref.
template <typename Handle, typename Accessor>
void JSCopyStoredObjectFields(JSContextRef context, JSObjectRef object, Handle& handle,
                              const std::set<std::string>& omit, Accessor accessor) {
  if (!context || !object) return;
  for (const auto& entry : handle.GetAllFields()) {
    const std::string& name = entry.first;
    if (omit.count(name)) continue;
    auto field = accessor(handle, name);
    JSValueRef value = DBFieldValueToJS(context, field);
    if (!value) continue;
    JSStringRef jsName = JSStringCreateWithUTF8CString(name.c_str());
    JSObjectSetProperty(context, object, jsName, value, kJSAttrNone, nullptr);
    JSStringRelease(jsName);
  }
}

// The members for the handles whose field accessor is GetField (annotations, bookmarks).
template <typename Handle>
void JSCopyAnnotationFields(JSContextRef context, JSObjectRef object, Handle& handle,
                            const std::set<std::string>& omit) {
  JSCopyStoredObjectFields(context, object, handle, omit,
                           [](Handle& h, const std::string& name) { return h.GetField(name); });
}
template <typename Handle>
void JSCopyBookmarkFields(JSContextRef context, JSObjectRef object, Handle& handle,
                          const std::set<std::string>& omit) {
  JSCopyStoredObjectFields(context, object, handle, omit,
                           [](Handle& h, const std::string& name) { return h.GetField(name); });
}

void JSSetTrueProperties(JSContextRef context, JSObjectRef object,
                         const std::set<std::string>& names);

// Null for a success, else an "Error" object with the result's fields.
JSValueRef ReturnCodeToJSObject(JSContextRef context, const ReturnCode& result);

struct JSNumericConstant {
  const char* name;
  int32_t value;
};
struct JSTextConstant {
  const char* name;
  const char* value;
};
void JSSetConstants(size_t count, JSContextRef context, JSObjectRef parent, const std::string& name,
                    const JSNumericConstant table[]);
void JSMakeConstantsObject(const std::string& name, JSContextRef context, JSObjectRef parent,
                           const JSTextConstant table[], size_t count);

// Page arrays of native sequences; an empty sequence gives an empty array, a failure no value.
JSObjectRef JSMakeValueArray(JSContextRef context, const std::vector<JSValueRef>& protectedValues);
JSObjectRef JSMakeStringArray(JSContextRef context, const std::vector<std::string>& texts);
JSObjectRef JSMakeStringArrayFromList(JSContextRef context, const std::list<std::string>& texts);
JSObjectRef JSMakeStringArrayFromSet(JSContextRef context, const std::set<std::string>& texts);
JSObjectRef JSMakeIntArray(JSContextRef context, const std::vector<int32_t>& numbers);

// Extraction from page objects: each clears its output and answers the count it holds.
size_t JSObjectExtractObjectArray(JSContextRef context, JSValueRef source,
                                  std::vector<JSObjectRef>& out);
size_t JSObjectExtractIntArray(JSContextRef context, JSValueRef source, std::vector<int32_t>& out);
size_t JSObjectExtractStringArray(JSContextRef context, JSValueRef source,
                                  std::vector<std::string>& out);
size_t JSObjectValuesToStringList(JSContextRef context, JSValueRef source,
                                  std::list<std::string>& out);
size_t JSObjectExtractStringSet(JSContextRef context, JSValueRef source,
                                std::set<std::string>& out);
size_t JSObjectToPropertyMap(JSContextRef context, JSValueRef source,
                             std::map<std::string, std::string>& out);

// A page number to a 32-bit integer: NaN is no integer, other values truncate toward zero and
// clamp to the 32-bit range.
bool JSNumberToInt32(double number, int32_t& out);
bool JSNumberToInt64(double number, int64_t& out);

// Fills one record per object element with convert(context, element, record) -> bool. Stops with
// 1007 at the first element that fails (the records before it stay); 1007 too for no elements.
// makeRecord() gives each element a fresh record.
template <typename Record, typename MakeRecord, typename Convert>
ReturnCode JSObjectExtractArray(JSContextRef context, JSValueRef source, std::list<Record>& out,
                                MakeRecord makeRecord, Convert convert) {
  ReturnCode result(kReturnCode_IllegalArgumentException, TM_RC_HERE);
  out.clear();
  if (!context || !source) return result;
  std::vector<JSObjectRef> elements;
  if (JSObjectExtractObjectArray(context, source, elements) == 0) return result;
  result = ReturnCode(kReturnCode_OK);
  for (size_t i = 0; i < elements.size() && result.IsCode(kReturnCode_OK); ++i) {
    Record record = makeRecord();
    if (convert(context, elements[i], record)) {
      out.push_back(std::move(record));
    } else {
      TM_LOG("GLUE", TMUtil::kLogSucc, "JSObjectExtractArray: error unpacking object with index %d",
             static_cast<int>(i));
      result = ReturnCode(kReturnCode_IllegalArgumentException, TM_RC_HERE);
    }
  }
  return result;
}
