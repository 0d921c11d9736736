/*
 * Turns native search results into page objects and keeps shared result sets alive for as long as
 * the page can reach them. Ownership comes in two forms: a SearchResult object owns a private copy
 * of its entry, while a SearchResults object holds one count on a shared set, kept in a locked
 * table keyed by the set's address. Finalizers give both back. Property row tables decide what a
 * script sees of highlights, annotation hits and entries, and the array makers apply the
 * single-object converters to whole lists.
 */
#include "scriptservices/JSSearchResultObjects.h"

#include <cmath>
#include <mutex>

#include "port/Text.h"
#include "scriptbridge/JSBinding.h"
#include "scriptbridge/JSConversions.h"
#include "scriptbridge/JSPageObjectTable.h"
#include "scriptbridge/JSReaderObjects.h"

namespace {

// The finalizer deletes the private pointer, so it must be an entry made with new, as in
// SearchResultToJSObject.
JSClassRef SearchResultClass() {
  static JSClassRef made = JSBuildPageClass("SearchResult", [](JSObjectRef object) {
    delete static_cast<SearchIndex::SearchResultEntry*>(JSObjectGetPrivate(object));
  });
  return made;
}

// Here the finalizer gives back a count and doesn't delete: the set may still be in use by other
// objects or native code.
JSClassRef SearchResultsClass() {
  static JSClassRef made = JSBuildPageClass("SearchResults", [](JSObjectRef object) {
    SearchResultSet_Release(static_cast<SearchIndex::SearchResultSet*>(JSObjectGetPrivate(object)));
  });
  return made;
}

// The brace form int32_t{...} accepts only widening, so a span field too wide for it would fail to
// compile instead of losing bits.
const JSPropertyRow<SearchIndex::HighlightSpan> kHighlightRows[] = {
    {"startIndex", kJSAttrReadOnly,
     [](JSContextRef c, const SearchIndex::HighlightSpan& h) {
       return JSPageValueOf(c, int32_t{h.start});
     }},
    {"stopIndex", kJSAttrReadOnly,
     [](JSContextRef c, const SearchIndex::HighlightSpan& h) {
       return JSPageValueOf(c, int32_t{h.end});
     }},
    {"termPosition", kJSAttrReadOnly, JSMember<&SearchIndex::HighlightSpan::term>},
};

const JSPropertyRow<SearchIndex::AnnotationSpan> kAnnotationHitRows[] = {
    {"startIndex", kJSAttrReadOnly,
     [](JSContextRef c, const SearchIndex::AnnotationSpan& h) {
       return JSPageValueOf(c, int32_t{h.start});
     }},
    {"stopIndex", kJSAttrReadOnly,
     [](JSContextRef c, const SearchIndex::AnnotationSpan& h) {
       return JSPageValueOf(c, int32_t{h.end});
     }},
    {"style", kJSAttrReadOnly, JSMember<&SearchIndex::AnnotationSpan::style>},
};

// Keeps p whole, so location stays exact where the pageIndex property is cut to a whole number.
PositionKey KeyOf(const SearchIndex::IndexPosition& p) {
  return PositionKey{p.p, static_cast<uint64_t>(p.sp1), static_cast<uint64_t>(p.sp2)};
}

const JSPropertyRow<SearchIndex::SearchResultEntry> kSearchResultRows[] = {
    {"ean", kJSAttrReadOnly, JSMember<&SearchIndex::SearchResultEntry::ean>},
    {"snippet", kJSAttrReadOnly,
     [](JSContextRef c, const SearchIndex::SearchResultEntry& e) {
       return JSPageValueOf(c, TMRVP_WideToUtf8(e.excerpt));
     }},
    {"score", kJSAttrReadOnly, JSMember<&SearchIndex::SearchResultEntry::score>},
    {"pageName", kJSAttrReadOnly, JSMember<&SearchIndex::SearchResultEntry::pageName>},
    {"chapterName", kJSAttrReadOnly, JSMember<&SearchIndex::SearchResultEntry::chapterName>},
    {"pageIndex", kJSAttrReadOnly,
     [](JSContextRef c, const SearchIndex::SearchResultEntry& e) {
       // Cuts the fraction off: a hit at 12.75 reports page 12.
       return JSPageValueOf(c, std::trunc(e.hitPosition.p));
     }},
    {"uid", kJSAttrReadOnly,
     [](JSContextRef c, const SearchIndex::SearchResultEntry& e) {
       return JSPageValueOf(c, static_cast<uint32_t>(e.uid));
     }},
    {"location", kJSAttrReadOnly,
     [](JSContextRef c, const SearchIndex::SearchResultEntry& e) -> JSValueRef {
       return JSMakePagePosition(c, KeyOf(e.hitPosition), e.ean, "");
     }},
    {"highlights", kJSAttrReadOnly,
     [](JSContextRef c, const SearchIndex::SearchResultEntry& e) -> JSValueRef {
       return JSMakeHighlightArray(c, e.highlights);
     }},
    {"annotations", kJSAttrReadOnly,
     [](JSContextRef c, const SearchIndex::SearchResultEntry& e) -> JSValueRef {
       return JSMakeAnnotationHitArray(c, e.annotations);
     }},
};

// Guards the table and its counts. JavaScriptCore may run finalizers on any thread, so releases
// can arrive alongside an add on another.
std::mutex g_setLock;
// The shared_ptr keeps the set alive while the count is above zero. The count covers AddRef and
// Release calls alone, not other shared_ptr owners.
struct CountedSet {
  std::shared_ptr<SearchIndex::SearchResultSet> set;
  int32_t count = 0;
};
std::map<const SearchIndex::SearchResultSet*, CountedSet>& Counts() {
  // Allocated and never deleted, so a finalizer that runs while the program exits still finds the
  // map.
  static auto* counts = new std::map<const SearchIndex::SearchResultSet*, CountedSet>();
  return *counts;
}

}  // namespace

JSClassRef JSSearchResultClass() { return SearchResultClass(); }
JSClassRef JSSearchResultsClass() { return SearchResultsClass(); }

JSValueRef HighlightToJSObject(JSContextRef context, const SearchIndex::HighlightSpan& hit) {
  return JSValueOrNull(context, JSMakeRowObject(context, "Highlight", true, hit, kHighlightRows));
}

JSValueRef AnnotationHitToJSObject(JSContextRef context, const SearchIndex::AnnotationSpan& hit) {
  return JSValueOrNull(context,
                       JSMakeRowObject(context, "Annotation", true, hit, kAnnotationHitRows));
}

// Copies the entry, so the object doesn't depend on the vector it came from. A null context gives
// a null pointer, because even a script null needs a context to be made in.
JSValueRef SearchResultToJSObject(JSContextRef context,
                                  const SearchIndex::SearchResultEntry& entry) {
  if (!context) return nullptr;
  auto* record = new SearchIndex::SearchResultEntry(entry);
  JSObjectRef object = JSMakeObject(context, SearchResultClass(), record, true);
  if (!object) {
    // Without an object there is no finalizer to free the copy; once the object exists, deleting
    // it here would free it twice.
    delete record;
    return JSValueMakeNull(context);
  }
  JSSetRowProperties(context, object, *record, kSearchResultRows);
  return object;
}

// Property names are built from the field names. The field "tag" becomes "tagIndices" and keeps
// just the term numbers, so hits with terms 0 and 2 give [0, 2]; a field such as "note" would
// become "noteHighlights" with full spans.
JSValueRef AnnotationSearchResultToJSObject(const AnnotationSearchResult& result,
                                            JSContextRef context) {
  if (!context) return nullptr;
  JSObjectRef object = JSMakeObject(context, JSGetClass("Results"), nullptr, true);
  if (!object) return JSValueMakeNull(context);
  JSSetProperty(context, object, "annotation", AnnotationToJSObject(context, result.item, false),
                kJSAttrReadOnly);
  for (const auto& [field, hits] : result.hits) {
    if (field == "tag") {
      std::vector<int32_t> terms;
      for (const auto& hit : hits) terms.push_back(hit.term);
      JSSetProperty(context, object, field + "Indices", JSMakeIntArray(context, terms),
                    kJSAttrReadOnly);
    } else {
      JSSetProperty(context, object, field + "Highlights", JSMakeHighlightArray(context, hits),
                    kJSAttrReadOnly);
    }
  }
  JSSetDoubleProperty(context, object, "score", result.score, kJSAttrReadOnly);
  return object;
}

// Makes one SearchResults object per ean and returns null for an empty map. Null sets are skipped,
// so the object can hold fewer eans than the map.
JSValueRef SearchResultsMapToJSObject(JSContextRef context, const SearchResultsMap& map) {
  if (!context) return nullptr;
  if (map.empty()) return JSValueMakeNull(context);
  JSObjectRef object = JSMakeObject(context, JSGetClass("SearchResultsMap"), nullptr, false);
  if (!object) return JSValueMakeNull(context);
  for (const auto& [ean, set] : map) {
    if (!set) continue;
    SearchResultSet_AddRef(set);  // held while this step runs
    SearchResultSet_AddRef(set);  // the page object's, released by its finalizer
    // The object stores a bare pointer; the count taken just above is what keeps it valid. For a
    // new set the counts run 1, 2, then 1 after the step's release, which the object keeps.
    JSObjectRef results = JSObjectMake(context, SearchResultsClass(), set.get());
    if (results) {
      JSSetStringProperty(context, results, "ean", ean, kJSAttrReadOnly);
      JSSetDoubleProperty(context, results, "count", static_cast<double>(set->entries.size()),
                          kJSAttrReadOnly);
      JSSetProperty(context, results, "allScoresAreEqual",
                    JSValueMakeBoolean(context, set->allScoresEqual), kJSAttrReadOnly);
      JSSetProperty(context, object, ean, results, kJSAttrReadOnly);
    } else {
      // No object means no finalizer, so its count is returned here; the release below then takes
      // a new set from 1 to 0 and drops its table entry.
      SearchResultSet_Release(set.get());
    }
    SearchResultSet_Release(set.get());
  }
  return object;
}

// Returns the new count, or 0 for null. A first add creates the entry at 0 and raises it to 1. It
// needs the shared_ptr, since a bare pointer couldn't extend the set's life.
int32_t SearchResultSet_AddRef(const std::shared_ptr<SearchIndex::SearchResultSet>& set) {
  if (!set) return 0;
  std::lock_guard<std::mutex> lock(g_setLock);
  CountedSet& counted = Counts()[set.get()];
  counted.set = set;
  return ++counted.count;
}

// Returns the count that remains. 0 can mean the last release, a null set or one that isn't in the
// table.
int32_t SearchResultSet_Release(const SearchIndex::SearchResultSet* set) {
  if (!set) return 0;
  // Must be declared before the lock: locals are destroyed in reverse order, so the mutex is free
  // again before the set's destructor may run.
  std::shared_ptr<SearchIndex::SearchResultSet> last;  // let go after the lock
  std::lock_guard<std::mutex> lock(g_setLock);
  auto it = Counts().find(set);
  // A release without its add would free a set someone else still holds.
  if (it == Counts().end()) return 0;
  int32_t count = --it->second.count;
  if (count == 0) {
    last = std::move(it->second.set);
    Counts().erase(it);
  }
  return count;
}

// The class check makes the cast valid. The pointer is borrowed and no count is added, so use it
// only while the value is alive.
SearchIndex::SearchResultSet* JSValueToSearchResultSet(JSContextRef context, JSValueRef value) {
  if (!context || !value || !JSValueIsObjectOfClass(context, value, SearchResultsClass()))
    return nullptr;
  return static_cast<SearchIndex::SearchResultSet*>(
      JSObjectGetPrivate(JSValueToObject(context, value, nullptr)));
}

JSObjectRef JSMakeHighlightArray(JSContextRef context,
                                 const std::vector<SearchIndex::HighlightSpan>& hits) {
  return JSMakeArrayOf(context, hits, HighlightToJSObject);
}
JSObjectRef JSMakeAnnotationHitArray(JSContextRef context,
                                     const std::vector<SearchIndex::AnnotationSpan>& hits) {
  return JSMakeArrayOf(context, hits, AnnotationHitToJSObject);
}
JSObjectRef JSMakeSearchResultArray(JSContextRef context,
                                    const std::vector<SearchIndex::SearchResultEntry>& entries) {
  return JSMakeArrayOf(context, entries, SearchResultToJSObject);
}
JSObjectRef JSMakeAnnotationSearchResultArray(JSContextRef context,
                                              const std::vector<AnnotationSearchResult>& results) {
  // The lambda just swaps the arguments, as this converter takes the result before the context.
  return JSMakeArrayOf(context, results, [](JSContextRef c, const AnnotationSearchResult& r) {
    return AnnotationSearchResultToJSObject(r, c);
  });
}
