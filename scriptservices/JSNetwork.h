// `Scaffold.localKV`, `Scaffold.network` and `Scaffold.platform`: the pages' stored values, the
// network checks and fetches, and fixed facts about the program.
#pragma once

#include <JavaScriptCore/JavaScript.h>

#include <string>

#include "scriptbridge/JSThreads.h"

class JSLocalKV {
 public:
  static JSClassRef GetClass();
  static std::string GetClassName() { return "LocalKV"; }
  // "js_data/@/" + key: the name the page's values are stored under.
  static std::string StoredName(const std::string& key);
};

class JSNetwork {
 public:
  static JSClassRef GetClass();
  static std::string GetClassName() { return "Network"; }
  // Only http and https links leave the program; anything else gives false.
  static bool IsWebUrl(const std::string& url);
  // The URL with "SourceID=<id>" appended after "?" or "&"; unchanged for an empty id.
  static std::string WithSourceId(const std::string& url, const std::string& sourceId);

  class HTTPThreadData : public BeginThreadParam {
   public:
    HTTPThreadData(JSValueRef callback, JSContextRef context, std::string link)
        : BeginThreadParam(callback, context), url(std::move(link)) {}
    std::string url;
  };
};

class JSPlatform {
 public:
  static JSClassRef GetClass();
  static std::string GetClassName() { return "Platform"; }
};
