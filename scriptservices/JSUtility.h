// The page's Utility object: the clipboard and the local dictionary (UI thread).
#pragma once

#include <JavaScriptCore/JavaScript.h>

#include <string>

class JSUtility {
 public:
  static JSClassRef GetClass();
  static std::string GetClassName() { return "Utility"; }

  static JSValueRef CopyStringToClipboard(JSContextRef context, JSObjectRef function, JSObjectRef thisObject,
                                          size_t argumentCount, const JSValueRef arguments[], JSValueRef* exception);
  static JSValueRef LookupInDictionary(JSContextRef context, JSObjectRef function, JSObjectRef thisObject,
                                       size_t argumentCount, const JSValueRef arguments[], JSValueRef* exception);
};
