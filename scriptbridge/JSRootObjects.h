// The page's one way in: the global function getApis, the root object "Apis", the Scaffold object
// with its constants and analytics method, and the speech object Chatterbox. UI thread.
#pragma once

#include <JavaScriptCore/JavaScript.h>

#include <string>

#include "scriptbridge/JSBinding.h"
#include "scriptbridge/JSValueVariant.h"

// Installs getApis (and keeps the page's Date constructor) in a context the host marked as
// trusted; any other context gets nothing.
void getApis(JSContextRef context);
JSValueRef GetApisCallback(JSContextRef context, JSObjectRef function, JSObjectRef thisObject,
                           size_t argumentCount, const JSValueRef arguments[],
                           JSValueRef* exception);

// Shutdown: releases the root object, the speech callback and the shared voice, and lets the
// next getApis hand the root object out again.
void JSReleaseRootObjects(JSContextRef context);

void GatherAnalyticsData(AnalyticsData& record);
// Calls the page's callback of the last say once its speech has ended.
void CallSpeechCallback(JSContextRef context);
// Forgets the page's callback of the last say without calling it (a prompt cuts that speech off).
void DropSpeechCallback(JSContextRef context);

class JSScaffold {
 public:
  static JSClassRef GetClass();
  static std::string GetPropertyName() { return "scaffold"; }
  static JSObjectRef MakeObject(JSContextRef context);
  static void SetConstants(JSContextRef context, JSObjectRef object);
  // Exactly one required argument.
  static bool ExtractArguments(const JSValueRef arguments[], JSValueRef* exception,
                               JSContextRef context, size_t argumentCount,
                               const JSArgumentSpec specs[], JSArgumentMap& out);
  static JSValueRef GetAnalyticsData(JSContextRef context, JSObjectRef function,
                                     JSObjectRef thisObject, size_t argumentCount,
                                     const JSValueRef arguments[], JSValueRef* exception);
};

class JSChatterbox {
 public:
  static JSClassRef GetClass();
  static std::string GetPropertyName() { return "chatterbox"; }
  // Exactly two required arguments.
  static bool ExtractArguments(const JSValueRef arguments[], JSValueRef* exception,
                               JSContextRef context, size_t argumentCount,
                               const JSArgumentSpec specs[], JSArgumentMap& out);
};
