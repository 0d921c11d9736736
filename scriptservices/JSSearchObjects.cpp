#include "scriptservices/JSSearchObjects.h"

#include <cmath>
#include <vector>

#include "reader/SearchResultOrder.h"
#include "scriptbridge/JSBinding.h"
#include "scriptbridge/JSConversions.h"

namespace {

constexpr int32_t kArgCount = 17;
constexpr int32_t kArgStart = 56;
constexpr int32_t kArgOtherPosition = 67;
constexpr int32_t kArgSearchResult = 66;
constexpr int32_t kArgSortOrder = 72;

using SetPtr = std::shared_ptr<SearchIndex::SearchResultSet>;

class NoAnnotations : public LibrarySearch::AnnotationSource {
 public:
  std::vector<LibrarySearch::StoredAnnotation> AllAnnotations() override { return {}; }
  bool IsProductInLibrary(const std::string&) override { return false; }
  std::vector<LibrarySearch::StoredAnnotation> AnnotationsOf(const std::string&) override { return {}; }
};

LibrarySearch::AnnotationSource* g_annotations = nullptr;

JSObjectRef DefaultResultArray(JSContextRef context, const std::vector<SearchIndex::SearchResultEntry>& entries) {
  std::vector<JSValueRef> objects;
  objects.reserve(entries.size());
  for (const auto& entry : entries) {
    JSObjectRef object = JSSearchResult::MakeObject(context, entry);
    if (!object) {
      for (JSValueRef made : objects) JSValueUnprotect(context, made);
      return nullptr;
    }
    JSValueProtect(context, object);
    objects.push_back(object);
  }
  return JSMakeValueArray(context, objects);
}

JSSearchResultArrayMaker g_arrayMaker = DefaultResultArray;

void SortSet(int order, SearchIndex::SearchResultSet& set) {
  SearchResultSet_Sort(order, set, [](SearchIndex::SearchResultSet& s) {
    LibrarySearch::AttachAnnotationsToSearchResults(s, JSSearchAnnotationSource());
  });
}

bool SamePosition(const SearchIndex::IndexPosition& a, const SearchIndex::IndexPosition& b) {
  return a.p == b.p && a.sp1 == b.sp1 && a.sp2 == b.sp2;
}

}  // namespace

void JSSetSearchAnnotationSource(LibrarySearch::AnnotationSource* source) { g_annotations = source; }

LibrarySearch::AnnotationSource& JSSearchAnnotationSource() {
  static NoAnnotations none;
  return g_annotations ? *g_annotations : none;
}

void JSSetSearchResultArrayMaker(JSSearchResultArrayMaker maker) {
  g_arrayMaker = maker ? maker : DefaultResultArray;
}

// --- PagePosition ----------------------------------------------------------------------------

JSClassRef JSPagePosition::GetClass() {
  static JSClassRef jsClass = [] {
    static const JSStaticValue values[] = {
        {"pageIndex", JSPagePosition::GetPageIndex, nullptr, kJSAttrReadOnly},
        {nullptr, nullptr, nullptr, 0},
    };
    static const JSStaticFunction functions[] = {
        {"compare", JSPagePosition::Compare, kJSAttrNone},
        {nullptr, nullptr, 0},
    };
    JSClassDefinition definition = kJSClassDefinitionEmpty;
    definition.className = "PagePosition";
    definition.staticValues = values;
    definition.staticFunctions = functions;
    definition.finalize = [](JSObjectRef object) { delete static_cast<PagePosition*>(JSObjectGetPrivate(object)); };
    return JSClassCreate(&definition);
  }();
  return jsClass;
}

PagePosition* JSPagePosition::GetPrivate(JSContextRef context, JSValueRef value) {
  if (!context || !value || !JSValueIsObjectOfClass(context, value, GetClass())) return nullptr;
  return static_cast<PagePosition*>(JSObjectGetPrivate(JSValueToObject(context, value, nullptr)));
}

JSObjectRef JSPagePosition::MakeObject(JSContextRef context, const PagePosition& position) {
  if (!context) return nullptr;
  auto* record = new PagePosition(position);
  JSObjectRef object = JSObjectMake(context, GetClass(), record);
  if (!object) delete record;
  return object;
}

JSValueRef JSPagePosition::GetPageIndex(JSContextRef context, JSObjectRef object, JSStringRef, JSValueRef*) {
  PagePosition* position = GetPrivate(context, object);
  return JSValueMakeNumber(context, position ? PagePosition_GetNumericPosition(*position) : -1);
}

JSValueRef JSPagePosition::Compare(JSContextRef context, JSObjectRef, JSObjectRef thisObject, size_t argumentCount,
                                   const JSValueRef arguments[], JSValueRef* exception) {
  PagePosition* self = GetPrivate(context, thisObject);
  const JSArgumentSpec specs[] = {{kArgOtherPosition, kJSArgObject, {}}};
  JSArgumentMap args;
  if (!self || !JSExtractArguments(arguments, exception, context, argumentCount, 1, 1, specs, args))
    return JSValueMakeNumber(context, 0);
  PagePosition* other = GetPrivate(context, args[kArgOtherPosition].object);
  if (!other) return JSValueMakeNumber(context, 0);
  return JSValueMakeNumber(context, PagePosition_Compare(*self, *other));
}

// --- SearchResult ----------------------------------------------------------------------------

JSClassRef JSSearchResult::GetClass() {
  static JSClassRef jsClass = [] {
    JSClassDefinition definition = kJSClassDefinitionEmpty;
    definition.className = "SearchResult";
    definition.finalize = [](JSObjectRef object) {
      delete static_cast<SearchIndex::SearchResultEntry*>(JSObjectGetPrivate(object));
    };
    return JSClassCreate(&definition);
  }();
  return jsClass;
}

SearchIndex::SearchResultEntry* JSSearchResult::GetPrivate(JSContextRef context, JSValueRef value) {
  if (!context || !value || !JSValueIsObjectOfClass(context, value, GetClass())) return nullptr;
  return static_cast<SearchIndex::SearchResultEntry*>(JSObjectGetPrivate(JSValueToObject(context, value, nullptr)));
}

JSObjectRef JSSearchResult::MakeObject(JSContextRef context, const SearchIndex::SearchResultEntry& entry) {
  if (!context) return nullptr;
  auto* record = new SearchIndex::SearchResultEntry(entry);
  JSObjectRef object = JSObjectMake(context, GetClass(), record);
  if (!object) delete record;
  return object;
}

// --- SearchResults ---------------------------------------------------------------------------

JSClassRef JSSearchResults::GetClass() {
  static JSClassRef jsClass = [] {
    static const JSStaticFunction functions[] = {
        {"getDetails", JSSearchResults::GetDetails, kJSAttrNone},
        {"getResultIndex", JSSearchResults::GetResultIndex, kJSAttrNone},
        {nullptr, nullptr, 0},
    };
    JSClassDefinition definition = kJSClassDefinitionEmpty;
    definition.className = "SearchResults";
    definition.staticFunctions = functions;
    definition.finalize = [](JSObjectRef object) { delete static_cast<SetPtr*>(JSObjectGetPrivate(object)); };
    return JSClassCreate(&definition);
  }();
  return jsClass;
}

SetPtr JSSearchResults::GetPrivate(JSContextRef context, JSValueRef value) {
  if (!context || !value || !JSValueIsObjectOfClass(context, value, GetClass())) return nullptr;
  auto* held = static_cast<SetPtr*>(JSObjectGetPrivate(JSValueToObject(context, value, nullptr)));
  return held ? *held : nullptr;
}

JSObjectRef JSSearchResults::MakeObject(JSContextRef context, SetPtr set) {
  if (!context || !set) return nullptr;
  auto* held = new SetPtr(std::move(set));
  JSObjectRef object = JSObjectMake(context, GetClass(), held);
  if (!object) delete held;
  return object;
}

JSValueRef JSSearchResults::GetDetails(JSContextRef context, JSObjectRef, JSObjectRef thisObject,
                                       size_t argumentCount, const JSValueRef arguments[], JSValueRef* exception) {
  SetPtr set = GetPrivate(context, thisObject);  // held for the call
  if (!set || set->entries.empty()) return JSValueMakeNull(context);
  const JSArgumentSpec specs[] = {
      {kArgSortOrder, kJSArgInt, {}}, {kArgStart, kJSArgInt, {}}, {kArgCount, kJSArgInt, {}}};
  JSArgumentMap args;
  if (argumentCount != 3 || !JSExtractArguments(arguments, exception, context, argumentCount, 3, 3, specs, args))
    return JSValueMakeNull(context);
  const int32_t start = args[kArgStart].intValue, count = args[kArgCount].intValue;
  // Negative figures would index before the set.
  if (start < 0 || count < 0) return JSValueMakeNull(context);
  SortSet(args[kArgSortOrder].intValue, *set);
  const size_t size = set->entries.size();
  const size_t first = std::min<size_t>(static_cast<size_t>(start), size);
  size_t take = size - first;
  if (count != 0 && static_cast<size_t>(count) < take) take = static_cast<size_t>(count);
  std::vector<SearchIndex::SearchResultEntry> slice(set->entries.begin() + static_cast<std::ptrdiff_t>(first),
                                                    set->entries.begin() + static_cast<std::ptrdiff_t>(first + take));
  JSObjectRef array = g_arrayMaker(context, slice);
  return array ? static_cast<JSValueRef>(array) : JSValueMakeNull(context);
}

JSValueRef JSSearchResults::GetResultIndex(JSContextRef context, JSObjectRef, JSObjectRef thisObject,
                                           size_t argumentCount, const JSValueRef arguments[],
                                           JSValueRef* exception) {
  SetPtr set = GetPrivate(context, thisObject);
  if (!set || set->entries.empty()) return JSValueMakeNumber(context, -1);
  const JSArgumentSpec specs[] = {{kArgSortOrder, kJSArgInt, {}}, {kArgSearchResult, kJSArgObject, {}}};
  JSArgumentMap args;
  if (argumentCount != 2 || !JSExtractArguments(arguments, exception, context, argumentCount, 2, 2, specs, args))
    return JSValueMakeNumber(context, -1);
  const SearchIndex::SearchResultEntry* hit = JSSearchResult::GetPrivate(context, args[kArgSearchResult].object);
  if (!hit) return JSValueMakeNumber(context, -1);
  SortSet(args[kArgSortOrder].intValue, *set);
  for (size_t i = 0; i < set->entries.size(); ++i)
    if (SamePosition(set->entries[i].hitPosition, hit->hitPosition)) return JSValueMakeNumber(context, static_cast<double>(i));
  return JSValueMakeNumber(context, -1);
}
