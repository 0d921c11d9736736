// Page forms of the search's records: search results with their highlights and annotation hits,
// annotation search results and result-set maps, with the shared counts of search-result sets.
// UI thread only, except the counts.
#pragma once

#include <JavaScriptCore/JavaScript.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "reader/Collections.h"
#include "search/SearchIndex.h"

// One annotation matched by the annotation search, by field name.
struct AnnotationSearchResult {
  TMRVU_AnnotationItem item;
  std::map<std::string, std::vector<SearchIndex::HighlightSpan>> hits;
  double score = 0.0;
};
using SearchResultsMap = std::map<std::string, std::shared_ptr<SearchIndex::SearchResultSet>>;

// "SearchResult" owns a copy of its entry; "SearchResults" holds one count of its set.
JSClassRef JSSearchResultClass();
JSClassRef JSSearchResultsClass();

JSValueRef HighlightToJSObject(JSContextRef context, const SearchIndex::HighlightSpan& hit);
JSValueRef AnnotationHitToJSObject(JSContextRef context, const SearchIndex::AnnotationSpan& hit);
JSValueRef SearchResultToJSObject(JSContextRef context,
                                  const SearchIndex::SearchResultEntry& entry);
JSValueRef AnnotationSearchResultToJSObject(const AnnotationSearchResult& result,
                                            JSContextRef context);
JSValueRef SearchResultsMapToJSObject(JSContextRef context, const SearchResultsMap& map);

// Holders' counts of a shared set: while counted, the counts keep the set alive; the count
// falling from 1 to 0 lets it go. Both answer the new count (0 for no set).
int32_t SearchResultSet_AddRef(const std::shared_ptr<SearchIndex::SearchResultSet>& set);
int32_t SearchResultSet_Release(const SearchIndex::SearchResultSet* set);
// The record behind a "SearchResults" object, null for any other value.
SearchIndex::SearchResultSet* JSValueToSearchResultSet(JSContextRef context, JSValueRef value);

JSObjectRef JSMakeHighlightArray(JSContextRef context,
                                 const std::vector<SearchIndex::HighlightSpan>& hits);
JSObjectRef JSMakeAnnotationHitArray(JSContextRef context,
                                     const std::vector<SearchIndex::AnnotationSpan>& hits);
JSObjectRef JSMakeSearchResultArray(JSContextRef context,
                                    const std::vector<SearchIndex::SearchResultEntry>& entries);
JSObjectRef JSMakeAnnotationSearchResultArray(JSContextRef context,
                                              const std::vector<AnnotationSearchResult>& results);
