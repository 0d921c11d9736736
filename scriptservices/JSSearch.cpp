/*
 * Gives scripts two searches: one over annotations that answers before it returns, and one over
 * the library index that runs on a worker and answers through a callback. The product search
 * returns a context object at once; its private data and the worker's data share one
 * SearchControl, whose lock orders abort against the engine's start and finish. The worker
 * searches, queues the callback with records that become page values on delivery, and then
 * detaches the control so that later aborts do nothing.
 */
#include "scriptservices/JSSearch.h"

#include <algorithm>

#include "platform/AppDataLayout.h"
#include "reader/Collections.h"
#include "scriptbridge/JSBinding.h"
#include "scriptbridge/JSPageCalls.h"
#include "scriptbridge/PageObjects.h"
#include "scriptservices/JSSearchResultObjects.h"
#include "scriptservices/JSSearchObjects.h"
#include "scriptservices/ServiceThreads.h"

namespace {

// Ids that pair a JSArg declaration with the later read of its value, not argument positions:
// kArgPhrase is 4, yet searchAnnotations lists it last, after 7.
constexpr int32_t kArgCallback = 1;
constexpr int32_t kArgTerms = 2;
constexpr int32_t kArgEans = 3;
constexpr int32_t kArgPhrase = 4;
constexpr int32_t kArgOrder = 5;
constexpr int32_t kArgFlag = 6;
constexpr int32_t kArgStyles = 7;

using ControlPtr = std::shared_ptr<SearchControl>;

// The full-text results as the callback's third argument.
class ResultsRecord : public JSPageRecord {
 public:
  explicit ResultsRecord(SearchIndex::ResultsMap map) : map_(std::move(map)) {}
  JSValueRef ToPageValue(JSContextRef context) const override {
    return SearchResultsMapToJSObject(context, map_);
  }

 private:
  SearchIndex::ResultsMap map_;
};

// The SearchContext as the callback's second argument. Delivering it (UI thread) gives up the
// protection it has had since searchProducts made it: the call's own argument protection takes
// over, and the object is the page's again afterwards.
class ContextRecord : public JSPageRecord {
 public:
  explicit ContextRecord(JSObjectRef object) : object_(object) {}
  JSValueRef ToPageValue(JSContextRef context) const override {
    // Taking the pointer and clearing it under the lock keeps the unprotect to one, matching the
    // single JSValueProtect in SearchProducts. A second delivery gets a null pointer instead.
    std::lock_guard<std::mutex> lock(lock_);
    if (!object_) return nullptr;
    JSObjectRef object = object_;
    object_ = nullptr;
    JSValueUnprotect(context, object);
    return object;
  }

 private:
  mutable std::mutex lock_;
  mutable JSObjectRef object_;
};

// Drops empty strings and keeps the order and any duplicates: {"a", "", "b", "a"} becomes {"a",
// "b", "a"}.
std::vector<std::string> WithoutEmpty(std::vector<std::string> texts) {
  texts.erase(std::remove(texts.begin(), texts.end(), std::string()), texts.end());
  return texts;
}

AnnotationSearchResult ToPageResult(const LibrarySearch::AnnotationResult& result) {
  AnnotationSearchResult page;
  page.item = TMRVU_AnnotationItem_FromObject(TMClient::Annotation(result.annotation.uid));
  for (const auto& [field, matches] : result.matches) {
    // Indexing creates the field's list even when it has no matches, so such a field still reaches
    // the page with an empty list.
    auto& hits = page.hits[field];
    for (const auto& m : matches)
      hits.push_back({static_cast<uint16_t>(m.start), static_cast<uint16_t>(m.end), m.term});
  }
  page.score = result.score;
  return page;
}

// Clears the pointer and sets the flag in one locked step, so Abort can't write through engineStop
// once the engine's flag may be gone. Running it twice leaves the same state.
void Detach(SearchControl& control) {
  std::lock_guard<std::mutex> lock(control.lock);
  control.engineStop = nullptr;
  control.detached = true;
}

}  // namespace

SearchProductsThreadData::SearchProductsThreadData(JSValueRef callback, JSContextRef context)
    : BeginThreadParam(callback, context) {}

// Registration and the check of stop share the lock that Abort takes, so an abort can't slip
// between them. If Abort runs first, stop is already 1 here and is passed on; if this runs first,
// Abort finds the pointer and sets the engine's flag itself.
void SearchProductsThreadData::SearchStarted(SearchIndex::AbortFlag* engineStop) {
  std::lock_guard<std::mutex> lock(control->lock);
  control->engineStop = engineStop;
  // An abort that came between the last check and this registration still stops the engine.
  if (engineStop && control->stop.load()) engineStop->store(1);
}

void SearchProductsThreadData::SearchFinished() { Detach(*control); }

JSClassRef JSSearch::GetClass() {
  static JSClassRef jsClass = JSMakePageClass({
      .name = "Search",
      .methods = {{"searchAnnotations", JSSearch::SearchAnnotations},
                  {"searchProducts", JSSearch::SearchProducts}},
  });
  return jsClass;
}

JSClassRef JSSearchContext::GetClass() {
  // The private pointer is a ControlPtr on the heap, not the control itself, so deleting it gives
  // up one share and leaves a running worker's share intact.
  static JSClassRef jsClass = JSMakePageClass({
      .name = "SearchContext",
      .methods = {{"abort", JSSearchContext::Abort}},
      // The object's share of the control; the worker keeps its own.
      .finalize =
          [](JSObjectRef object) { delete static_cast<ControlPtr*>(JSObjectGetPrivate(object)); },
  });
  return jsClass;
}

// Asks the search to stop and returns null without waiting for it; the worker still queues its
// callback. The class check comes before the cast because a script can call the function with some
// other object as this.
JSValueRef JSSearchContext::Abort(JSContextRef context, JSObjectRef, JSObjectRef thisObject, size_t,
                                  const JSValueRef[], JSValueRef*) {
  if (thisObject && JSValueIsObjectOfClass(context, thisObject, GetClass())) {
    if (auto* held = static_cast<ControlPtr*>(JSObjectGetPrivate(thisObject)); held && *held) {
      SearchControl& control = **held;
      std::lock_guard<std::mutex> lock(control.lock);
      if (!control.detached) {
        if (control.engineStop) control.engineStop->store(1);
        control.stop.store(1);
      }
    }
  }
  return JSValueMakeNull(context);
}

// Runs the whole search before returning, without a worker. The result maps each ean to an entry
// with details, ean and count; the flag, styles and phrase arguments have defaults and may be left
// out.
JSValueRef JSSearch::SearchAnnotations(JSContextRef context, JSObjectRef, JSObjectRef,
                                       size_t argumentCount, const JSValueRef arguments[],
                                       JSValueRef* exception) {
  // The default needs the list tag so that omitted styles read as an empty list of texts.
  JSValueVariant noStyles;
  noStyles.tag = kJSVariantStringList;
  JSCall call(context, argumentCount, arguments, exception, 3,
              {JSArg(kArgTerms, kJSArgTextArray), JSArg(kArgEans, kJSArgTextArray),
               JSArg(kArgOrder, kJSArgInt), JSArg(kArgFlag, kJSArgBool, JSDefaultBool(false)),
               JSArg(kArgStyles, kJSArgTextArray, noStyles),
               JSArg(kArgPhrase, kJSArgBool, JSDefaultBool(false))});
  if (!call.ok()) return JSValueMakeNull(context);
  LibrarySearch::AnnotationResults found;
  LibrarySearch::SearchAnnotations(
      found, JSSearchAnnotationSource(), WithoutEmpty(call.texts(kArgStyles)),
      WithoutEmpty(call.texts(kArgTerms)), call.texts(kArgEans), call.integer(kArgOrder),
      call.flag(kArgFlag), call.flag(kArgPhrase));
  // No match gives null, not an empty map, so scripts must test for it before looking up an ean.
  if (found.empty()) return JSValueMakeNull(context);
  JSObjectRef map = JSMakeObject(context, JSGetClass("AnnotationSearchResultsMap"), nullptr, false);
  if (!map) return JSValueMakeNull(context);
  for (const auto& [ean, results] : found) {
    JSObjectRef entry =
        JSMakeObject(context, JSGetClass("AnnotationSearchResults"), nullptr, false);
    if (!entry) continue;
    std::vector<AnnotationSearchResult> pageResults;
    for (const auto& r : results) pageResults.push_back(ToPageResult(r));
    if (JSObjectRef details = JSMakeAnnotationSearchResultArray(context, pageResults))
      JSSetProperty(context, entry, "details", details, kJSAttrReadOnly);
    JSSetStringProperty(context, entry, "ean", ean, kJSAttrReadOnly);
    // Counts the native results, so it stays right even when the details array could not be made.
    JSSetDoubleProperty(context, entry, "count", static_cast<double>(results.size()),
                        kJSAttrReadOnly);
    JSSetProperty(context, map, ean, entry, kJSAttrReadOnly);
  }
  return map;
}

JSValueRef JSSearch::SearchProducts(JSContextRef context, JSObjectRef, JSObjectRef,
                                    size_t argumentCount, const JSValueRef arguments[],
                                    JSValueRef* exception) {
  JSCall call(context, argumentCount, arguments, exception, 4,
              {JSArg(kArgCallback, kJSArgValue), JSArg(kArgTerms, kJSArgTextArray),
               JSArg(kArgEans, kJSArgTextArray), JSArg(kArgPhrase, kJSArgBool)});
  if (!call.ok()) return JSValueMakeNull(context);
  auto data = std::make_unique<SearchProductsThreadData>(call.value(kArgCallback), context);
  data->terms = call.texts(kArgTerms);
  data->eans = call.texts(kArgEans);
  data->phrase = call.flag(kArgPhrase);
  // A share of the control must be taken now: data is moved into BeginThread below, and Detach may
  // still need the control afterwards. With held, three shares exist at this stage; once the
  // function returns, the object's and the worker's remain.
  ControlPtr control = data->control;
  // Stays in a unique_ptr until the object exists, so a failed JSObjectMake frees this share
  // without a finalizer.
  auto held = std::make_unique<ControlPtr>(control);
  JSObjectRef object = JSObjectMake(context, JSSearchContext::GetClass(), held.get());
  if (!object) {
    JSDiscardThreadData(std::move(data));
    return JSValueMakeNull(context);
  }
  held.release();  // the object's finalizer deletes it
  // Must come before the thread starts: the worker carries a bare pointer to the object, and the
  // page may drop its own reference before the callback is delivered.
  JSValueProtect(context, object);
  data->contextObject = object;
  const ReturnCode started =
      BeginThread(std::move(data), SearchProductsThreadProc, "SearchProductsThread");
  if (!started.IsCode(kReturnCode_OK)) {
    // No callback will come: abort has nothing to stop and the object is the page's alone.
    Detach(*control);
    JSValueUnprotect(context, object);
  }
  // Returned even when the thread did not start, so a non-null result is no promise of a callback.
  return object;
}

// Worker thread. The callback gets the code, the context object and the results; the code stays
// kReturnCode_OK here, for an aborted search too, and an empty result map arrives as null.
ReturnCode JSSearch::SearchProductsThreadProc(BeginThreadParam* param) {
  auto* data = static_cast<SearchProductsThreadData*>(param);
  ReturnCode result(kReturnCode_OK);
  SearchIndex::ResultsMap results;
  LibrarySearch::SearchLibraryIndex(results, data->eans, data->terms, data->phrase,
                                    &data->control->stop, data, JSSearchAnnotationSource(),
                                    TMRVU_GetIndexFilePath);
  JSValueVariantList callbackArgs(3);
  callbackArgs[0] = JSValueVariant(result);
  callbackArgs[1].tag = kJSVariantSearchResults;  // a record-backed page value
  // Just stores the pointer; the JavaScriptCore calls wait until the record is turned into a page
  // value.
  callbackArgs[1].searchResults = std::make_shared<ContextRecord>(data->contextObject);
  callbackArgs[2].tag = kJSVariantSearchResults;
  callbackArgs[2].searchResults = std::make_shared<ResultsRecord>(std::move(results));
  JSLogCallingBack("JSSearch::SearchProductsThreadProc", result);
  QueueJSCall("Search.searchProducts callback", data->callback, callbackArgs);
  data->SearchFinished();
  return result;
}
