// The page's named result codes: `Apis.returnCodes`, one read-only number per constant.
#pragma once

#include <JavaScriptCore/JavaScript.h>

#include <cstddef>
#include <string>

#include "scriptbridge/JSConversions.h"

class JSReturnCodes {
 public:
  static JSClassRef GetClass();
  static std::string GetClassName() { return "ReturnCodes"; }
  static std::string GetPropertyName();
  // Protected for the program's life; null without a context.
  static JSObjectRef MakeObject(JSContextRef context);
  // The constant table in page order; its row count through count.
  static const JSNumericConstant* Table(size_t* count);
};
