// The page classes of reading positions and full-text results: PagePosition, SearchResult and
// SearchResults. UI thread only.
#pragma once

#include <JavaScriptCore/JavaScript.h>

#include <memory>
#include <string>

#include "reader/PagePosition.h"
#include "scriptservices/LibrarySearch.h"
#include "scriptservices/SearchIndex.h"

class JSPagePosition {
 public:
  static JSClassRef GetClass();
  static std::string GetClassName() { return "PagePosition"; }
  // The record of a PagePosition object; null for any other value.
  static PagePosition* GetPrivate(JSContextRef context, JSValueRef value);
  // An object owning a copy of the position; null when it cannot be made.
  static JSObjectRef MakeObject(JSContextRef context, const PagePosition& position);

  static JSValueRef GetPageIndex(JSContextRef context, JSObjectRef object, JSStringRef name, JSValueRef* exception);
  static JSValueRef Compare(JSContextRef context, JSObjectRef function, JSObjectRef thisObject, size_t argumentCount,
                            const JSValueRef arguments[], JSValueRef* exception);
};

class JSSearchResult {
 public:
  static JSClassRef GetClass();
  static std::string GetClassName() { return "SearchResult"; }
  static SearchIndex::SearchResultEntry* GetPrivate(JSContextRef context, JSValueRef value);
  // An object owning a copy of the entry; null when it cannot be made.
  static JSObjectRef MakeObject(JSContextRef context, const SearchIndex::SearchResultEntry& entry);
};

class JSSearchResults {
 public:
  static JSClassRef GetClass();
  static std::string GetClassName() { return "SearchResults"; }
  // The shared set of a SearchResults object; null for any other value.
  static std::shared_ptr<SearchIndex::SearchResultSet> GetPrivate(JSContextRef context, JSValueRef value);
  // An object holding one reference to the set for its life; null when it cannot be made.
  static JSObjectRef MakeObject(JSContextRef context, std::shared_ptr<SearchIndex::SearchResultSet> set);

  static JSValueRef GetDetails(JSContextRef context, JSObjectRef function, JSObjectRef thisObject,
                               size_t argumentCount, const JSValueRef arguments[], JSValueRef* exception);
  static JSValueRef GetResultIndex(JSContextRef context, JSObjectRef function, JSObjectRef thisObject,
                                   size_t argumentCount, const JSValueRef arguments[], JSValueRef* exception);
};

// The annotations that the first sort of a set scores and marks its entries with (the store's,
// installed by the program); without one the entries are scored and nothing is marked.
void JSSetSearchAnnotationSource(LibrarySearch::AnnotationSource* source);
LibrarySearch::AnnotationSource& JSSearchAnnotationSource();

// The page array of getDetails: one SearchResult object per entry, in order.
using JSSearchResultArrayMaker = JSObjectRef (*)(JSContextRef context,
                                                 const std::vector<SearchIndex::SearchResultEntry>& entries);
void JSSetSearchResultArrayMaker(JSSearchResultArrayMaker maker);
