// `Scaffold.app` (facts about the installation, closing and restarting, the log, event
// listeners, the start-up link and the one-time library upgrade) and `Cirrolink.analytics`
// (usage events and errors for the analytics service).
#pragma once

#include <JavaScriptCore/JavaScript.h>

#include <string>

#include "scriptbridge/JSThreads.h"

class JSApp {
 public:
  static JSClassRef GetClass();
  static std::string GetClassName() { return "App"; }

  class UDThreadData : public BeginThreadParam {
   public:
    UDThreadData(JSValueRef callback, JSContextRef context);
    int32_t progressKey = 0;
    // The first failed upgrade step; the final call reports it.
    ReturnCode firstFailure{kReturnCode_OK};
  };
};

class JSAnalytics {
 public:
  static JSClassRef GetClass();
  static std::string GetClassName() { return "Analytics"; }
  static std::string GetPropertyName() { return "analytics"; }
  // Protected for the page's life; the cloud object hangs it under `analytics`.
  static JSObjectRef MakeObject(JSContextRef context);
  // The log line of one recorded item; control characters of the page's texts are escaped so
  // that a page cannot forge log lines.
  static std::string LogLine(const std::string& category, const std::string& action,
                             const std::string& label, const std::string& data);
};
