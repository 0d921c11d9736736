// The page's Search object: the full-text search of the library on a worker, stopped through its
// SearchContext object.
#pragma once

#include <JavaScriptCore/JavaScript.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "scriptbridge/JSThreads.h"
#include "search/LibrarySearch.h"

// What the page's SearchContext and the search's worker share. It lives as long as either holds
// it, so an abort after the worker has gone never reaches freed memory.
struct SearchControl {
  std::mutex lock;
  SearchIndex::AbortFlag* engineStop = nullptr;  // registered while the engine runs
  SearchIndex::AbortFlag stop{0};                // 1 after abort
  bool detached = false;                         // the search has finished: abort does nothing
};

class SearchProductsThreadData : public BeginThreadParam, public LibrarySearch::SearchEventSink {
 public:
  SearchProductsThreadData(JSValueRef callback, JSContextRef context);

  // Worker thread; they touch only the shared control, never the page's objects.
  void SearchStarted(SearchIndex::AbortFlag* engineStop) override;
  void SearchFinished() override;

  std::vector<std::string> terms;
  std::vector<std::string> eans;
  bool phrase = false;
  JSObjectRef contextObject = nullptr;  // protected until the callback has been delivered
  std::shared_ptr<SearchControl> control = std::make_shared<SearchControl>();
};

class JSSearch {
 public:
  static JSClassRef GetClass();
  static std::string GetClassName() { return "Search"; }
  static JSValueRef SearchAnnotations(JSContextRef context, JSObjectRef function,
                                      JSObjectRef thisObject, size_t argumentCount,
                                      const JSValueRef arguments[], JSValueRef* exception);
  static JSValueRef SearchProducts(JSContextRef context, JSObjectRef function,
                                   JSObjectRef thisObject, size_t argumentCount,
                                   const JSValueRef arguments[], JSValueRef* exception);
  static ReturnCode SearchProductsThreadProc(BeginThreadParam* data);
};

class JSSearchContext {
 public:
  static JSClassRef GetClass();
  static JSValueRef Abort(JSContextRef context, JSObjectRef function, JSObjectRef thisObject,
                          size_t argumentCount, const JSValueRef arguments[],
                          JSValueRef* exception);
};
