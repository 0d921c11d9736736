// The one way to write a page object (a native class the page calls) and the worker threads of
// its slow methods: a class made once from a table of methods and properties, a call whose
// arguments are unpacked once and read with typed accessors, the answers, and (through the two
// headers below) BeginThread and QueueJSCall with named callback options.
#pragma once

#include <JavaScriptCore/JavaScript.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "foundation/ReturnCode.h"
#include "scriptbridge/JSBinding.h"
#include "scriptbridge/JSPageCalls.h"
#include "scriptbridge/JSThreads.h"
#include "scriptbridge/JSValueVariant.h"

// --- The class ---------------------------------------------------------------------------------

struct JSPageMethod {
  const char* name;
  JSObjectCallAsFunctionCallback call;
  JSPropertyAttributes attributes = kJSPropertyAttributeNone;
};

struct JSPageProperty {
  const char* name;
  JSObjectGetPropertyCallback get;
  JSObjectSetPropertyCallback set = nullptr;
  JSPropertyAttributes attributes = kJSPropertyAttributeNone;
};

struct JSPageClassTable {
  const char* name = nullptr;
  std::vector<JSPageMethod> methods;
  std::vector<JSPageProperty> properties;
  JSObjectInitializeCallback initialize = nullptr;
  JSObjectFinalizeCallback finalize = nullptr;
  // For objects whose properties are read from their record by name.
  JSObjectGetPropertyCallback getProperty = nullptr;
  JSObjectSetPropertyCallback setProperty = nullptr;
  // For an object the page calls as a function.
  JSObjectCallAsFunctionCallback callAsFunction = nullptr;
};

// The class the table describes; JavaScriptCore copies the table, so it may go. Call it once per
// class and keep the result: static JSClassRef made = JSMakePageClass({...});
JSClassRef JSMakePageClass(const JSPageClassTable& table);

// --- One call ----------------------------------------------------------------------------------

// The private data of value when it is an object of jsClass; else null.
template <typename T>
T* JSPrivateOf(JSContextRef context, JSValueRef value, JSClassRef jsClass) {
  if (!context || !value || !jsClass || !JSValueIsObjectOfClass(context, value, jsClass))
    return nullptr;
  return static_cast<T*>(JSObjectGetPrivate(JSValueToObject(context, value, nullptr)));
}

inline JSArgumentSpec JSArg(int32_t key, int32_t kind) {
  return JSArgumentSpec{key, kind, JSValueVariant()};
}
inline JSArgumentSpec JSArg(int32_t key, int32_t kind, JSValueVariant fallback) {
  return JSArgumentSpec{key, kind, std::move(fallback)};
}

// One call of a page method with its arguments unpacked once: the first `required` arguments must
// be there and convert to their kind, the others fall back to their defaults. ok() is false
// when the arguments were refused (too few, or a required one of the wrong kind); the
// accessors then read empty values.
class JSCall {
 public:
  JSCall(JSContextRef context, size_t argc, const JSValueRef argv[], JSValueRef* exception,
         size_t required, std::initializer_list<JSArgumentSpec> specs);

  bool ok() const { return ok_; }
  JSContextRef context() const { return context_; }

  const std::string& text(int32_t key) { return args_[key].text; }
  int32_t integer(int32_t key) { return args_[key].intValue; }
  int64_t integer64(int32_t key) { return args_[key].int64Value; }
  double number(int32_t key) { return args_[key].doubleValue; }
  bool flag(int32_t key) { return args_[key].boolValue; }
  JSObjectRef object(int32_t key) { return args_[key].object; }
  // A kJSArgValue argument as the page gave it (a callback, say).
  JSValueRef value(int32_t key) { return args_[key].GetValue(); }
  const std::vector<std::string>& texts(int32_t key) { return args_[key].textList; }
  const std::vector<int32_t>& integers(int32_t key) { return args_[key].intList; }
  JSValueVariant& variant(int32_t key) { return args_[key]; }
  JSArgumentMap& arguments() { return args_; }

 protected:
  // For calls that first find their object: nothing is unpacked (ok() false) until Unpack.
  explicit JSCall(JSContextRef context) : context_(context) {}
  void Unpack(size_t argc, const JSValueRef argv[], JSValueRef* exception, size_t required,
              std::initializer_list<JSArgumentSpec> specs);

 private:
  JSContextRef context_;
  JSArgumentMap args_;
  bool ok_ = false;
};

// A call on an object of jsClass whose private data is a T: self() is null, and ok() false with
// nothing unpacked, when the method was called on anything else.
template <typename T>
class JSObjectCall : public JSCall {
 public:
  JSObjectCall(JSContextRef context, JSObjectRef thisObject, JSClassRef jsClass, size_t argc,
               const JSValueRef argv[], JSValueRef* exception, size_t required,
               std::initializer_list<JSArgumentSpec> specs)
      : JSCall(context), self_(JSPrivateOf<T>(context, thisObject, jsClass)) {
    if (self_) Unpack(argc, argv, exception, required, specs);
  }
  T* self() const { return self_; }

 private:
  T* self_;
};

// --- Answers -----------------------------------------------------------------------------------

// The page form of a code (a ReturnCode object); the page's null when it cannot be made.
JSValueRef JSAnswer(JSContextRef context, const ReturnCode& code);

// 1007 (kReturnCode_IllegalArgumentException) made at the caller's line of source.
inline ReturnCode JSRefused(const char* source, int line) {
  return ReturnCode(kReturnCode_IllegalArgumentException, source, line);
}
#define JS_REFUSED() JSRefused(__FILE__, __LINE__)

// A callback the page gave: neither missing, null nor undefined. It need not be a function; the
// bridge logs and skips one that is not when it calls.
bool JSIsCallback(JSContextRef context, JSValueRef value);
