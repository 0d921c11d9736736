#include "scriptservices/JSSearchObjects.h"

#include <cmath>
#include <vector>

#include "reader/Reader.h"
#include "search/SearchResultOrder.h"
#include "scriptbridge/JSBinding.h"
#include "scriptbridge/JSConversions.h"
#include "scriptbridge/JSReader.h"
#include "scriptbridge/JSReaderObjects.h"
#include "scriptbridge/PageObjects.h"
#include "scriptservices/JSSearchResultObjects.h"

namespace {

// Lookup ids, not positions: getDetails lists the sort order (72) first, the start (56) second and
// the count (17) third.
constexpr int32_t kArgCount = 17;
constexpr int32_t kArgReader = 65;
constexpr int32_t kArgStart = 56;
constexpr int32_t kArgOtherPosition = 67;
constexpr int32_t kArgSearchResult = 66;
constexpr int32_t kArgSortOrder = 72;

// An empty source that lets JSSearchAnnotationSource return a reference in all cases, so its
// callers need no null check.
class NoAnnotations : public LibrarySearch::AnnotationSource {
 public:
  std::vector<LibrarySearch::StoredAnnotation> AllAnnotations() override { return {}; }
  bool IsProductInLibrary(const std::string&) override { return false; }
  std::vector<LibrarySearch::StoredAnnotation> AnnotationsOf(const std::string&) override {
    return {};
  }
};

// Borrowed, not owned: the source must outlive its use here. The product search's worker reads
// this pointer too and no lock guards it, so install the source before searches begin.
LibrarySearch::AnnotationSource* g_annotations = nullptr;

// Reorders the set itself, not a copy, so other page objects that share the set see the new order
// as well. The callback lets the sorter attach annotations when it needs them.
void SortSet(int order, SearchIndex::SearchResultSet& set) {
  SearchResultSet_Sort(order, set, [](SearchIndex::SearchResultSet& s) {
    LibrarySearch::AttachAnnotationsToSearchResults(s, JSSearchAnnotationSource());
  });
}

// Exact equality of all three parts, with no tolerance; this is how a hit is recognised again in
// its set.
bool SamePosition(const SearchIndex::IndexPosition& a, const SearchIndex::IndexPosition& b) {
  return a.p == b.p && a.sp1 == b.sp1 && a.sp2 == b.sp2;
}

}  // namespace

// Passing null brings back the empty source.
void JSSetSearchAnnotationSource(LibrarySearch::AnnotationSource* source) {
  g_annotations = source;
}

LibrarySearch::AnnotationSource& JSSearchAnnotationSource() {
  static NoAnnotations none;
  return g_annotations ? *g_annotations : none;
}

// --- PagePosition ----------------------------------------------------------------------------

JSClassRef JSPagePosition::GetClass() { return JSPagePositionClass(); }

PagePosition* JSPagePosition::GetPrivate(JSContextRef context, JSValueRef value) {
  return JSValueToPagePosition(context, value);
}

JSValueRef JSPagePosition::GetPageIndex(JSContextRef context, JSObjectRef object, JSStringRef,
                                        JSValueRef*) {
  PagePosition* position = GetPrivate(context, object);
  // -1 marks an object that holds no position.
  return JSValueMakeNumber(context, position ? PagePosition_GetNumericPosition(*position) : -1);
}

// Returns the result of PagePosition_Compare for this and the argument. A bad call or an argument
// that is no PagePosition also gives 0, so 0 alone doesn't prove that two positions are equal.
JSValueRef JSPagePosition::Compare(JSContextRef context, JSObjectRef, JSObjectRef thisObject,
                                   size_t argumentCount, const JSValueRef arguments[],
                                   JSValueRef* exception) {
  JSObjectCall<PagePosition> call(context, thisObject, GetClass(), argumentCount, arguments,
                                  exception, 1, {JSArg(kArgOtherPosition, kJSArgObject)});
  if (!call.ok()) return JSValueMakeNumber(context, 0);
  PagePosition* self = call.self();
  PagePosition* other = GetPrivate(context, call.object(kArgOtherPosition));
  if (!other) return JSValueMakeNumber(context, 0);
  return JSValueMakeNumber(context, PagePosition_Compare(*self, *other));
}

// --- SearchResult ----------------------------------------------------------------------------

JSClassRef JSSearchResult::GetClass() { return JSSearchResultClass(); }

// The entry is the page object's own copy and its finalizer deletes it, so the pointer is good
// only while that object lives.
SearchIndex::SearchResultEntry* JSSearchResult::GetPrivate(JSContextRef context, JSValueRef value) {
  return JSPrivateOf<SearchIndex::SearchResultEntry>(context, value, GetClass());
}

// Hands the hit's excerpt, position and highlight spans to the reader given as the argument, and
// turns each place it finds into a document section with the reader's document, start, end, text
// and rectangles. Without a usable reader the answer is null.
JSValueRef JSSearchResult::GetHighlightLocations(JSContextRef context, JSObjectRef,
                                                 JSObjectRef thisObject, size_t argumentCount,
                                                 const JSValueRef arguments[],
                                                 JSValueRef* exception) {
  JSObjectCall<SearchIndex::SearchResultEntry> call(context, thisObject, GetClass(), argumentCount,
                                                    arguments, exception, 1,
                                                    {JSArg(kArgReader, kJSArgObject)});
  if (!call.ok()) return JSValueMakeNull(context);
  const SearchIndex::SearchResultEntry* hit = call.self();
  TMRVU_Reader* reader = JSReader::GetReader(context, call.object(kArgReader));
  if (!reader) return JSValueMakeNull(context);
  TMRVU_Reader::SearchResultWords words;
  words.text = hit->excerpt;
  words.position = hit->hitPosition.p;
  for (const auto& span : hit->highlights)
    words.spans.emplace_back(static_cast<int16_t>(span.start), static_cast<int16_t>(span.end));
  std::vector<ClickInfo> found;
  reader->LocateSearchResult(words, found);
  std::vector<DocumentSection> sections;
  for (const ClickInfo& info : found)
    sections.push_back({reader->GetDocument(), info.start, info.end, info.text, info.rects});
  JSObjectRef array = JSMakeDocumentSectionArray(context, sections);
  return array ? static_cast<JSValueRef>(array) : JSValueMakeNull(context);
}

// --- SearchResults ---------------------------------------------------------------------------

JSClassRef JSSearchResults::GetClass() { return JSSearchResultsClass(); }

SearchIndex::SearchResultSet* JSSearchResults::GetPrivate(JSContextRef context, JSValueRef value) {
  return JSValueToSearchResultSet(context, value);
}

// The static makes the installation run once; later calls return the first outcome and don't try
// again.
bool JSInstallSearchObjectMethods() {
  // All three are installed even when one fails.
  static const bool installed = [] {
    const bool position = JSSetPageClassMethods(
        "PagePosition", {{"compare", JSPagePosition::Compare}},
        {{"pageIndex", JSPagePosition::GetPageIndex, nullptr, kJSAttrReadOnly}});
    const bool result = JSSetPageClassMethods(
        "SearchResult", {{"getHighlightLocations", JSSearchResult::GetHighlightLocations}});
    const bool results = JSSetPageClassMethods(
        "SearchResults", {{"getDetails", JSSearchResults::GetDetails},
                          {"getResultIndex", JSSearchResults::GetResultIndex}});
    // The calls are stored in variables first because && on the calls themselves would stop at the
    // first failure.
    return position && result && results;
  }();
  return installed;
}

// Arguments are the sort order, the start index and the count, where a count of 0 means all
// entries from the start onward. Exactly three must be given; an extra one gives null too.
JSValueRef JSSearchResults::GetDetails(JSContextRef context, JSObjectRef, JSObjectRef thisObject,
                                       size_t argumentCount, const JSValueRef arguments[],
                                       JSValueRef* exception) {
  // The object holds a count of the set while the page can call it.
  SearchIndex::SearchResultSet* set = GetPrivate(context, thisObject);
  if (!set || set->entries.empty()) return JSValueMakeNull(context);
  if (argumentCount != 3) return JSValueMakeNull(context);
  JSCall call(
      context, argumentCount, arguments, exception, 3,
      {JSArg(kArgSortOrder, kJSArgInt), JSArg(kArgStart, kJSArgInt), JSArg(kArgCount, kJSArgInt)});
  if (!call.ok()) return JSValueMakeNull(context);
  const int32_t start = call.integer(kArgStart), count = call.integer(kArgCount);
  // Negative figures would index before the set.
  if (start < 0 || count < 0) return JSValueMakeNull(context);
  // Sorting has to precede the slice, since the start index refers to the order requested in this
  // call.
  SortSet(call.integer(kArgSortOrder), *set);
  const size_t size = set->entries.size();
  // Clamps the range to the set. With 10 entries, start 8 and count 5 give first 8 and take 2;
  // start 3 and count 0 give take 7; start 12 gives first 10 and take 0. The casts rely on the
  // test for negatives above.
  const size_t first = std::min<size_t>(static_cast<size_t>(start), size);
  size_t take = size - first;
  if (count != 0 && static_cast<size_t>(count) < take) take = static_cast<size_t>(count);
  // Only the entries handed out get their excerpts made.
  std::vector<SearchIndex::SearchResultEntry> slice =
      LibrarySearch::SearchResultDetails(*set, first, take);
  JSObjectRef array = JSMakeSearchResultArray(context, slice);
  return array ? static_cast<JSValueRef>(array) : JSValueMakeNull(context);
}

// Finds where a hit stands under the given sort order, counting from 0, so the number can serve as
// getDetails' start with the same order. -1 means a bad call, an empty set or a hit that isn't in
// it.
JSValueRef JSSearchResults::GetResultIndex(JSContextRef context, JSObjectRef,
                                           JSObjectRef thisObject, size_t argumentCount,
                                           const JSValueRef arguments[], JSValueRef* exception) {
  SearchIndex::SearchResultSet* set = GetPrivate(context, thisObject);
  if (!set || set->entries.empty()) return JSValueMakeNumber(context, -1);
  if (argumentCount != 2) return JSValueMakeNumber(context, -1);
  JSCall call(context, argumentCount, arguments, exception, 2,
              {JSArg(kArgSortOrder, kJSArgInt), JSArg(kArgSearchResult, kJSArgObject)});
  if (!call.ok()) return JSValueMakeNumber(context, -1);
  // Points to the page object's copy, not into the set's entries, so the sort below can't move it.
  // For the same reason the search compares positions and not addresses.
  const SearchIndex::SearchResultEntry* hit =
      JSSearchResult::GetPrivate(context, call.object(kArgSearchResult));
  if (!hit) return JSValueMakeNumber(context, -1);
  SortSet(call.integer(kArgSortOrder), *set);
  // A linear scan; if several entries share the position, the lowest index wins.
  for (size_t i = 0; i < set->entries.size(); ++i)
    if (SamePosition(set->HitPosition(set->entries[i]), hit->hitPosition))
      return JSValueMakeNumber(context, static_cast<double>(i));
  return JSValueMakeNumber(context, -1);
}
