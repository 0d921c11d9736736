#include "scriptservices/JSSearch.h"

#include <algorithm>

#include "platform/AppDataLayout.h"
#include "reader/Collections.h"
#include "scriptbridge/JSBinding.h"
#include "scriptbridge/JSPageCalls.h"
#include "scriptservices/JSSearchResultObjects.h"
#include "scriptservices/JSSearchObjects.h"
#include "scriptservices/ServiceThreads.h"

namespace {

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
  JSValueRef ToPageValue(JSContextRef context) const override { return SearchResultsMapToJSObject(context, map_); }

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

std::vector<std::string> WithoutEmpty(std::vector<std::string> texts) {
  texts.erase(std::remove(texts.begin(), texts.end(), std::string()), texts.end());
  return texts;
}

AnnotationSearchResult ToPageResult(const LibrarySearch::AnnotationResult& result) {
  AnnotationSearchResult page;
  page.item = TMRVU_AnnotationItem_FromObject(TMClient::Annotation(result.annotation.uid));
  for (const auto& [field, matches] : result.matches) {
    auto& hits = page.hits[field];
    for (const auto& m : matches)
      hits.push_back({static_cast<uint16_t>(m.start), static_cast<uint16_t>(m.end), m.term});
  }
  page.score = result.score;
  return page;
}

void Detach(SearchControl& control) {
  std::lock_guard<std::mutex> lock(control.lock);
  control.engineStop = nullptr;
  control.detached = true;
}

}  // namespace

SearchProductsThreadData::SearchProductsThreadData(JSValueRef callback, JSContextRef context)
    : BeginThreadParam(callback, context) {}

void SearchProductsThreadData::SearchStarted(SearchIndex::AbortFlag* engineStop) {
  std::lock_guard<std::mutex> lock(control->lock);
  control->engineStop = engineStop;
  // An abort that came between the last check and this registration still stops the engine.
  if (engineStop && control->stop.load()) engineStop->store(1);
}

void SearchProductsThreadData::SearchFinished() { Detach(*control); }

JSClassRef JSSearch::GetClass() {
  static JSClassRef jsClass = [] {
    static const JSStaticFunction functions[] = {
        {"searchAnnotations", JSSearch::SearchAnnotations, kJSAttrNone},
        {"searchProducts", JSSearch::SearchProducts, kJSAttrNone},
        {nullptr, nullptr, 0},
    };
    JSClassDefinition definition = kJSClassDefinitionEmpty;
    definition.className = "Search";
    definition.staticFunctions = functions;
    return JSClassCreate(&definition);
  }();
  return jsClass;
}

JSClassRef JSSearchContext::GetClass() {
  static JSClassRef jsClass = [] {
    static const JSStaticFunction functions[] = {
        {"abort", JSSearchContext::Abort, kJSAttrNone},
        {nullptr, nullptr, 0},
    };
    JSClassDefinition definition = kJSClassDefinitionEmpty;
    definition.className = "SearchContext";
    definition.staticFunctions = functions;
    // The object's share of the control; the worker keeps its own.
    definition.finalize = [](JSObjectRef object) { delete static_cast<ControlPtr*>(JSObjectGetPrivate(object)); };
    return JSClassCreate(&definition);
  }();
  return jsClass;
}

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

JSValueRef JSSearch::SearchAnnotations(JSContextRef context, JSObjectRef, JSObjectRef, size_t argumentCount,
                                       const JSValueRef arguments[], JSValueRef* exception) {
  JSValueVariant noStyles;
  noStyles.tag = kJSVariantStringList;
  const JSArgumentSpec specs[] = {{kArgTerms, kJSArgTextArray, {}},       {kArgEans, kJSArgTextArray, {}},
                                  {kArgOrder, kJSArgInt, {}},             {kArgFlag, kJSArgBool, JSDefaultBool(false)},
                                  {kArgStyles, kJSArgTextArray, noStyles}, {kArgPhrase, kJSArgBool, JSDefaultBool(false)}};
  JSArgumentMap args;
  if (!JSExtractArguments(arguments, exception, context, argumentCount, 3, 6, specs, args))
    return JSValueMakeNull(context);
  LibrarySearch::AnnotationResults found;
  LibrarySearch::SearchAnnotations(found, JSSearchAnnotationSource(), WithoutEmpty(args[kArgStyles].textList),
                                   WithoutEmpty(args[kArgTerms].textList), args[kArgEans].textList,
                                   args[kArgOrder].intValue, args[kArgFlag].boolValue, args[kArgPhrase].boolValue);
  if (found.empty()) return JSValueMakeNull(context);
  JSObjectRef map = JSMakeObject(context, JSGetClass("AnnotationSearchResultsMap"), nullptr, false);
  if (!map) return JSValueMakeNull(context);
  for (const auto& [ean, results] : found) {
    JSObjectRef entry = JSMakeObject(context, JSGetClass("AnnotationSearchResults"), nullptr, false);
    if (!entry) continue;
    std::vector<AnnotationSearchResult> pageResults;
    for (const auto& r : results) pageResults.push_back(ToPageResult(r));
    if (JSObjectRef details = JSMakeAnnotationSearchResultArray(context, pageResults))
      JSSetProperty(context, entry, "details", details, kJSAttrReadOnly);
    JSSetStringProperty(context, entry, "ean", ean, kJSAttrReadOnly);
    JSSetDoubleProperty(context, entry, "count", static_cast<double>(results.size()), kJSAttrReadOnly);
    JSSetProperty(context, map, ean, entry, kJSAttrReadOnly);
  }
  return map;
}

JSValueRef JSSearch::SearchProducts(JSContextRef context, JSObjectRef, JSObjectRef, size_t argumentCount,
                                    const JSValueRef arguments[], JSValueRef* exception) {
  const JSArgumentSpec specs[] = {{kArgCallback, kJSArgValue, {}},
                                  {kArgTerms, kJSArgTextArray, {}},
                                  {kArgEans, kJSArgTextArray, {}},
                                  {kArgPhrase, kJSArgBool, {}}};
  JSArgumentMap args;
  if (!JSExtractArguments(arguments, exception, context, argumentCount, 4, 4, specs, args))
    return JSValueMakeNull(context);
  auto* data = new SearchProductsThreadData(args[kArgCallback].value, context);
  data->terms = args[kArgTerms].textList;
  data->eans = args[kArgEans].textList;
  data->phrase = args[kArgPhrase].boolValue;
  ControlPtr control = data->control;
  auto* held = new ControlPtr(control);
  JSObjectRef object = JSObjectMake(context, JSSearchContext::GetClass(), held);
  if (!object) {
    delete held;
    JSDiscardThreadData(data);
    return JSValueMakeNull(context);
  }
  JSValueProtect(context, object);
  data->contextObject = object;
  ReturnCode started;
  BeginThread(started, data, SearchProductsThreadProc, "SearchProductsThread");
  if (!started.IsCode(kReturnCode_OK)) {
    // No callback will come: abort has nothing to stop and the object is the page's alone.
    Detach(*control);
    JSValueUnprotect(context, object);
  }
  return object;
}

ReturnCode JSSearch::SearchProductsThreadProc(BeginThreadParam* param) {
  auto* data = static_cast<SearchProductsThreadData*>(param);
  ReturnCode result(kReturnCode_OK);
  SearchIndex::ResultsMap results;
  LibrarySearch::SearchLibraryIndex(results, data->eans, data->terms, data->phrase, &data->control->stop, data,
                                    JSSearchAnnotationSource(), TMRVU_GetIndexFilePath);
  JSValueVariantList callbackArgs(3);
  callbackArgs[0] = JSValueVariant(result);
  callbackArgs[1].tag = kJSVariantSearchResults;  // a record-backed page value
  callbackArgs[1].searchResults = std::make_shared<ContextRecord>(data->contextObject);
  callbackArgs[2].tag = kJSVariantSearchResults;
  callbackArgs[2].searchResults = std::make_shared<ResultsRecord>(std::move(results));
  JSLogCallingBack("JSSearch::SearchProductsThreadProc", result);
  QueueJSCall("Search.searchProducts callback", data->callback, callbackArgs, 0, false, false, false);
  data->SearchFinished();
  return result;
}
