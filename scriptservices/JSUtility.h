// The page's Utility object: the clipboard, the local dictionary, a book file's title and author
// (UI thread) and short links (worker).
#pragma once

#include <JavaScriptCore/JavaScript.h>

#include <string>

#include "scriptbridge/JSThreads.h"
#include "scriptservices/ExclusiveThreads.h"

// The methods are static and share no state. Those taking a function and a thisObject go straight
// into the method table in GetClass, so their signatures have to stay those of a JavaScriptCore
// function callback.
class JSUtility {
 public:
  static JSClassRef GetClass();
  static std::string GetClassName() { return "Utility"; }

  static JSValueRef CopyStringToClipboard(JSContextRef context, JSObjectRef function,
                                          JSObjectRef thisObject, size_t argumentCount,
                                          const JSValueRef arguments[], JSValueRef* exception);
  static JSValueRef LookupInDictionary(JSContextRef context, JSObjectRef function,
                                       JSObjectRef thisObject, size_t argumentCount,
                                       const JSValueRef arguments[], JSValueRef* exception);
  // Only files of the library and files the user chose (imports) are opened.
  static JSValueRef ParseFileMetadata(JSContextRef context, JSObjectRef function,
                                      JSObjectRef thisObject, size_t argumentCount,
                                      const JSValueRef arguments[], JSValueRef* exception);
  // Takes the callback first and the long URL second. The returned code tells only how the start
  // went.
  static JSValueRef CreateTinyURL(JSContextRef context, JSObjectRef function,
                                  JSObjectRef thisObject, size_t argumentCount,
                                  const JSValueRef arguments[], JSValueRef* exception);

  // Carries one request from the page call to the worker. The guard is a member so that it lives
  // as long as the request; as a local of CreateTinyURL it would end when that call returns,
  // possibly before the worker has run.
  class CreateTinyURLThreadData : public BeginThreadParam {
   public:
    CreateTinyURLThreadData(JSValueRef callback, JSContextRef context, std::string url)
        : BeginThreadParam(callback, context),
          guard("Cirrolink::CreateTinyURL"),
          longUrl(std::move(url)) {}
    AutoRunningExclusiveThreadsList guard;
    std::string longUrl;
  };
  static ReturnCode CreateTinyURLThreadProc(BeginThreadParam* data);
};
