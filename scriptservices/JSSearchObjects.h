// The page methods of reading positions and full-text results: PagePosition, SearchResult and
// SearchResults. The script bridge builds the classes and makes their objects; the methods come
// from here (JSInstallSearchObjectMethods, at start-up). UI thread only.
#pragma once

#include <JavaScriptCore/JavaScript.h>

#include <memory>
#include <string>

#include "reader/PagePosition.h"
#include "search/LibrarySearch.h"
#include "search/SearchIndex.h"

class JSPagePosition {
 public:
  static JSClassRef GetClass();
  static std::string GetClassName() { return "PagePosition"; }
  // The record of a PagePosition object; null for any other value.
  static PagePosition* GetPrivate(JSContextRef context, JSValueRef value);

  static JSValueRef GetPageIndex(JSContextRef context, JSObjectRef object, JSStringRef name,
                                 JSValueRef* exception);
  static JSValueRef Compare(JSContextRef context, JSObjectRef function, JSObjectRef thisObject,
                            size_t argumentCount, const JSValueRef arguments[],
                            JSValueRef* exception);
};

class JSSearchResult {
 public:
  static JSClassRef GetClass();
  static std::string GetClassName() { return "SearchResult"; }
  static SearchIndex::SearchResultEntry* GetPrivate(JSContextRef context, JSValueRef value);

  static JSValueRef GetHighlightLocations(JSContextRef context, JSObjectRef function,
                                          JSObjectRef thisObject, size_t argumentCount,
                                          const JSValueRef arguments[], JSValueRef* exception);
};

class JSSearchResults {
 public:
  static JSClassRef GetClass();
  static std::string GetClassName() { return "SearchResults"; }
  // The shared set of a SearchResults object; null for any other value.
  static SearchIndex::SearchResultSet* GetPrivate(JSContextRef context, JSValueRef value);

  static JSValueRef GetDetails(JSContextRef context, JSObjectRef function, JSObjectRef thisObject,
                               size_t argumentCount, const JSValueRef arguments[],
                               JSValueRef* exception);
  static JSValueRef GetResultIndex(JSContextRef context, JSObjectRef function,
                                   JSObjectRef thisObject, size_t argumentCount,
                                   const JSValueRef arguments[], JSValueRef* exception);
};

// The annotations that the first sort of a set scores and marks its entries with (the store's,
// installed by the program); without one the entries are scored and nothing is marked.
void JSSetSearchAnnotationSource(LibrarySearch::AnnotationSource* source);
LibrarySearch::AnnotationSource& JSSearchAnnotationSource();

// Gives the bridge's three classes their methods; false when a class was built without them.
bool JSInstallSearchObjectMethods();
