// What every script class shares: the cache of plain named classes, argument unpacking and the
// helpers that read and write page properties. UI thread only.
#pragma once

#include <JavaScriptCore/JavaScript.h>

#include <cstdint>
#include <map>
#include <string>

#include "scriptbridge/JSValueVariant.h"

// Property attributes of the engine.
constexpr JSPropertyAttributes kJSAttrNone = kJSPropertyAttributeNone;
constexpr JSPropertyAttributes kJSAttrReadOnly = kJSPropertyAttributeReadOnly;

// A plain class of that name, made once for the life of the process.
JSClassRef JSGetClass(const std::string& name);

// The page name of a class: its name with the first letter lower-cased ("LocalKV" -> "localKV").
std::string JSPropertyNameOf(const std::string& className);

JSObjectRef JSMakeObject(JSContextRef context, JSClassRef jsClass, void* privateData, bool protect);
// Deletes the property, then sets it to value (the null page value when value is null).
void JSSetProperty(JSContextRef context, JSObjectRef object, const std::string& name,
                   JSValueRef value, JSPropertyAttributes attributes);
void JSSetStringProperty(JSContextRef context, JSObjectRef object, const std::string& name,
                         const std::string& value, JSPropertyAttributes attributes);
void JSSetDoubleProperty(JSContextRef context, JSObjectRef object, const std::string& name,
                         double value, JSPropertyAttributes attributes);
void JSSetIntProperty(JSContextRef context, JSObjectRef object, const std::string& name,
                      int32_t value, JSPropertyAttributes attributes);
void JSSetNumberProperty(JSContextRef context, JSObjectRef object, const std::string& name,
                         uint32_t value);
void JSSetUndefinedProperty(JSContextRef context, JSObjectRef object, const std::string& name);
JSObjectRef JSGetObjectProperty(JSContextRef context, JSObjectRef object, const std::string& name);
std::string JSGetStringProperty(JSContextRef context, JSObjectRef object, const std::string& name);
// UTF-8 text of an engine string; answers its length.
size_t JSStringToStdString(JSStringRef string, std::string& out);
// The value's string conversion; empty when it cannot be converted.
std::string JSValueToStdString(JSContextRef context, JSValueRef value);
JSValueRef JSMakeStringValue(JSContextRef context, const std::string& text);

// Expected kind of one page argument.
enum JSArgumentKind : int32_t {
  kJSArgText = 1,
  kJSArgNonEmptyText = 2,
  kJSArgDouble = 3,
  kJSArgInt = 4,
  kJSArgInt64 = 5,
  kJSArgBool = 6,
  kJSArgObject = 7,
  kJSArgValue = 8,
  kJSArgTextArray = 9,
  kJSArgIntArray = 10,
};

struct JSArgumentSpec {
  int32_t key = 0;
  int32_t kind = 0;
  JSValueVariant defaultValue;
};

// Unpacked arguments by key; reading an absent key inserts an empty variant.
using JSArgumentMap = std::map<int32_t, JSValueVariant>;

bool JSValueToVariant(JSValueVariant& out, JSValueRef* exception, JSContextRef context,
                      JSValueRef value, int32_t kind);
bool JSExtractArguments(const JSValueRef arguments[], JSValueRef* exception, JSContextRef context,
                        size_t argumentCount, size_t requiredCount, size_t totalCount,
                        const JSArgumentSpec specs[], JSArgumentMap& out);
