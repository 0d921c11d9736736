// Page objects described by tables: one row per property (name, attributes, how its value is read
// from the native record), so every record's page form is a table and not code of its own. The
// reverse direction gathers every store write a page object asks for before doing any of them,
// so an object that fails part-way leaves the store as it was. UI thread only.
#pragma once

#include <JavaScriptCore/JavaScript.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "scriptbridge/JSBinding.h"
#include "scriptbridge/JSConversions.h"

// The page value of one native value.
inline JSValueRef JSPageValueOf(JSContextRef context, int32_t value) {
  return JSValueMakeNumber(context, value);
}
inline JSValueRef JSPageValueOf(JSContextRef context, uint32_t value) {
  return JSValueMakeNumber(context, value);
}
inline JSValueRef JSPageValueOf(JSContextRef context, int64_t value) {
  return JSValueMakeNumber(context, static_cast<double>(value));
}
inline JSValueRef JSPageValueOf(JSContextRef context, double value) {
  return JSValueMakeNumber(context, value);
}
inline JSValueRef JSPageValueOf(JSContextRef context, bool value) {
  return JSValueMakeBoolean(context, value);
}
inline JSValueRef JSPageValueOf(JSContextRef context, const std::string& value) {
  return JSMakeStringValue(context, value);
}

template <typename Record>
struct JSPropertyRow {
  const char* name;
  JSPropertyAttributes attributes;
  // Null (or a null reference) becomes the page's null.
  JSValueRef (*value)(JSContextRef context, const Record& record);
};

template <typename T>
struct JSMemberTraits;
template <typename C, typename F>
struct JSMemberTraits<F C::*> {
  using Record = C;
};

// The row reader of one data member: {"status", kJSAttrReadOnly, JSMember<&ProgressData::status>}.
template <auto Member>
JSValueRef JSMember(JSContextRef context,
                    const typename JSMemberTraits<decltype(Member)>::Record& record) {
  return JSPageValueOf(context, record.*Member);
}

template <typename Record, size_t N>
void JSSetRowProperties(JSContextRef context, JSObjectRef object, const Record& record,
                        const JSPropertyRow<Record> (&rows)[N]) {
  if (!context || !object) return;
  for (const auto& row : rows)
    JSSetProperty(context, object, row.name, row.value(context, record), row.attributes);
}

// An object of the plain class of that name holding the table's properties in table order; null
// reference when it cannot be made.
template <typename Record, size_t N>
JSObjectRef JSMakeRowObject(JSContextRef context, const char* className, bool protect,
                            const Record& record, const JSPropertyRow<Record> (&rows)[N]) {
  if (!context) return nullptr;
  JSObjectRef object = JSMakeObject(context, JSGetClass(className), nullptr, protect);
  if (!object) return nullptr;
  JSSetRowProperties(context, object, record, rows);
  return object;
}

// A page array with one element per record, each made protected by make(context, record) and
// released once the array holds it; an element that cannot be made is null.
template <typename Sequence, typename Make>
JSObjectRef JSMakeArrayOf(JSContextRef context, const Sequence& records, Make make) {
  if (!context) return nullptr;
  std::vector<JSValueRef> values;
  for (const auto& record : records) {
    JSValueRef value = make(context, record);
    if (!value) {
      value = JSValueMakeNull(context);
      JSValueProtect(context, value);
    }
    values.push_back(value);
  }
  return JSMakeValueArray(context, values);
}

// Store writes asked for by one page object, done only when the whole object converted.
class JSStoreWriteBatch {
 public:
  void Add(std::function<void()> write) { writes_.push_back(std::move(write)); }
  void Apply() {
    for (auto& write : writes_) write();
    writes_.clear();
  }
  size_t size() const { return writes_.size(); }

 private:
  std::vector<std::function<void()>> writes_;
};

bool JSValueIsNullOrUndefined(JSContextRef context, JSValueRef value);

// One enumerable property of a page object.
struct JSNamedValue {
  std::string name;
  JSValueRef value = nullptr;
};
// The object's own and inherited enumerable properties in enumeration order.
std::vector<JSNamedValue> JSObjectProperties(JSContextRef context, JSObjectRef object);

// A page value read into native form for a later store write.
struct JSStorableValue {
  enum Kind { kNone, kBool, kNumber, kText, kDate } kind = kNone;
  bool flag = false;
  double number = 0;
  std::string text;
  int64_t milliseconds = 0;
};
// False for values the store cannot take (null, undefined, functions, objects but Dates).
bool JSReadStorableValue(JSContextRef context, JSValueRef value, JSStorableValue& out);

// Writes a value read by JSReadStorableValue the way JSValueToDBFieldValue would.
template <typename FieldRef>
void JSWriteStorableValue(const JSStorableValue& value, FieldRef& field) {
  switch (value.kind) {
    case JSStorableValue::kBool: field.setBool(value.flag); break;
    case JSStorableValue::kNumber: field.setDouble(value.number); break;
    case JSStorableValue::kText: field.setString(value.text); break;
    case JSStorableValue::kDate:
      if (static_cast<int>(field.getValueType()) == kJSFieldTime) {
        int64_t seconds = value.milliseconds / 1000;
        if (value.milliseconds % 1000 < 0) --seconds;
        field.setTime(seconds);
      } else {
        field.setInt64(value.milliseconds);
      }
      break;
    default: break;
  }
}

// Plans the write of a page value into a stored field. Null and undefined are skipped (false, no
// failure); a value the store cannot take sets failed. True when a write was planned.
template <typename FieldRef>
bool JSPlanFieldWrite(JSContextRef context, JSValueRef value, FieldRef field,
                      JSStoreWriteBatch& batch, bool& failed) {
  if (JSValueIsNullOrUndefined(context, value)) return false;
  JSStorableValue stored;
  if (!JSReadStorableValue(context, value, stored)) {
    failed = true;
    return false;
  }
  batch.Add([stored, field]() mutable { JSWriteStorableValue(stored, field); });
  return true;
}
// Plans a text write (the value's string conversion).
template <typename FieldRef>
void JSPlanTextWrite(const std::string& text, FieldRef field, JSStoreWriteBatch& batch) {
  batch.Add([text, field]() mutable { field.setString(text); });
}

// Whether name is one of the stored fields a page may write; logs a refusal.
bool JSIsWritableField(const char* object, const std::string& name,
                       const std::vector<std::string>& writable);
