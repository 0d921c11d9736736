/*
 * Turns the reader's records into the objects the page sees, and page objects back into stored
 * records. On the way out, row tables and stored fields become properties, and lists become arrays
 * one element at a time. On the way back, an annotation or bookmark is found by its "id", its
 * field writes are gathered in a batch, and the batch is applied only after the whole object
 * converted. Script methods for a class have to be registered before that class is first built,
 * and one lock guards both steps. A PagePosition object owns a native copy that its finalizer
 * deletes.
 */
#include "scriptbridge/JSReaderObjects.h"

#include <cctype>
#include <cmath>
#include <mutex>

#include "foundation/Log.h"
#include "foundation/OSSystem.h"
#include "port/Text.h"
#include "scriptbridge/JSBinding.h"
#include "scriptbridge/JSConversions.h"
#include "scriptbridge/JSPageObjectTable.h"
#include "scriptbridge/PageObjects.h"
#include "store/FieldAccessors.h"

namespace {

// Guards both containers below, so that checking whether a class is built and storing its methods
// happen as one step.
std::mutex g_methodsLock;
// The map is allocated on first use and never deleted, so it can be used during static
// initialisation and at exit, whatever order other statics are made or destroyed in.
std::map<std::string, JSPageClassTable>& MethodTables() {
  static auto* tables = new std::map<std::string, JSPageClassTable>();
  return *tables;
}
// Names go in when BuildClass runs and are never taken out. JSSetPageClassMethods refuses any name
// found here.
std::set<std::string>& BuiltClasses() {
  static auto* built = new std::set<std::string>();
  return *built;
}

// The class with the methods the script services gave for it, built once.
JSClassRef BuildClass(const char* name, JSObjectFinalizeCallback finalize) {
  // Held until the class is made. std::mutex is not recursive, so nothing called from here may
  // come back into BuildClass or JSSetPageClassMethods. No class is remembered here, so a caller
  // keeps the result, as JSPagePositionClass does in a static.
  std::lock_guard<std::mutex> lock(g_methodsLock);
  // Marked even when no methods were registered, so a late registration is refused instead of
  // being stored where no class would pick it up.
  BuiltClasses().insert(name);
  JSPageClassTable table;
  auto methods = MethodTables().find(name);
  // Works on a copy, so the name and finalizer set below do not go into the registered table. A
  // name without registration gets a class with just those two.
  if (methods != MethodTables().end()) table = methods->second;
  table.name = name;
  table.finalize = finalize;
  return JSMakePageClass(table);
}

// The finalizer is a plain function pointer and cannot capture, so the type to delete comes in as
// the template argument. It has to be the type given to JSObjectMake as private data.
// JavaScriptCore may run finalizers on any thread, so a Record's destructor must not rely on the
// UI thread.
template <typename Record>
JSClassRef OwningClass(const char* name) {
  return BuildClass(
      name, [](JSObjectRef object) { delete static_cast<Record*>(JSObjectGetPrivate(object)); });
}

// A plain object with the stored fields of a handle but those left out.
template <typename Handle>
JSObjectRef StoredFieldsObject(JSContextRef context, const std::string& className,
                               const Handle& handle, const std::set<std::string>& omit,
                               bool protect) {
  if (!context) return nullptr;
  JSObjectRef object = JSMakeObject(context, JSGetClass(className), nullptr, protect);
  if (!object) return nullptr;
  // Adapts the handle, which fills a map passed to it, to a form that returns the map. It holds
  // only a reference, which is enough because it is used within this call.
  struct Stored {
    const Handle& handle;
    std::map<std::string, std::string> GetAllFields() const {
      std::map<std::string, std::string> fields;
      handle.GetAllFields(fields);
      return fields;
    }
  } stored{handle};
  JSCopyStoredObjectFields(context, object, stored, omit, [](Stored& s, const std::string& name) {
    return s.handle.GetField(name);
  });
  return object;
}

// The page's names differ from the members in places: "chapterTitle" reads chapterName.
const JSPropertyRow<PageInfo> kPageInfoRows[] = {
    {"chapterNumber", kJSAttrReadOnly, JSMember<&PageInfo::chapterNumber>},
    {"pageNumber", kJSAttrReadOnly, JSMember<&PageInfo::pageNumber>},
    {"chapterTitle", kJSAttrReadOnly, JSMember<&PageInfo::chapterName>},
    {"pageName", kJSAttrReadOnly, JSMember<&PageInfo::pageName>},
};

// "location" makes a new position object from two members of the item, so the page's object does
// not depend on the item living on.
const JSPropertyRow<TocItem> kTocRows[] = {
    {"title", kJSAttrReadOnly, JSMember<&TocItem::title>},
    {"level", kJSAttrReadOnly, JSMember<&TocItem::level>},
    {"location", kJSAttrReadOnly,
     [](JSContextRef c, const TocItem& t) -> JSValueRef {
       return JSMakePagePosition(c, t.position, "", t.location);
     }},
};

const JSPropertyRow<OverlayTransform> kTransformRows[] = {
    {"a", kJSAttrReadOnly, JSMember<&OverlayTransform::a>},
    {"b", kJSAttrReadOnly, JSMember<&OverlayTransform::b>},
    {"c", kJSAttrReadOnly, JSMember<&OverlayTransform::c>},
    {"d", kJSAttrReadOnly, JSMember<&OverlayTransform::d>},
    {"e", kJSAttrReadOnly, JSMember<&OverlayTransform::e>},
    {"f", kJSAttrReadOnly, JSMember<&OverlayTransform::f>},
};

const JSPropertyRow<OverlayRect> kBoxRows[] = {
    {"rawX", kJSAttrReadOnly, JSMember<&OverlayRect::rawX>},
    {"rawY", kJSAttrReadOnly, JSMember<&OverlayRect::rawY>},
    {"x", kJSAttrReadOnly, JSMember<&OverlayRect::x>},
    {"y", kJSAttrReadOnly, JSMember<&OverlayRect::y>},
    {"width", kJSAttrReadOnly, JSMember<&OverlayRect::width>},
    {"height", kJSAttrReadOnly, JSMember<&OverlayRect::height>},
    {"transform", kJSAttrReadOnly,
     [](JSContextRef c, const OverlayRect& r) -> JSValueRef {
       // Created protected, so the collector cannot take it while its rows are being set. That
       // protection has to be dropped exactly once, or the object would never be collected.
       JSObjectRef t = JSMakeRowObject(c, "Transform", true, r.transform, kTransformRows);
       // The box holds it from here on.
       if (t) JSValueUnprotect(c, t);
       return t;
     }},
};

// Sets what the stored fields do not give in the page's form. The rows with kJSAttrNone are the
// ones the page may change, and JSObjectToAnnotationItem reads each of them back.
const JSPropertyRow<TMRVU_AnnotationItem> kAnnotationRows[] = {
    {"index", kJSAttrReadOnly,
     [](JSContextRef c, const TMRVU_AnnotationItem& i) {
       // The braces make a narrowing conversion a compile error, so an index type that might not
       // fit in 32 bits is caught at build time.
       return JSPageValueOf(c, int32_t{i.index});
     }},
    {"id", kJSAttrReadOnly,
     [](JSContextRef c, const TMRVU_AnnotationItem& i) { return JSPageValueOf(c, i.GetUid()); }},
    {"note", kJSAttrNone,
     [](JSContextRef c, const TMRVU_AnnotationItem& i) {
       return JSPageValueOf(c, i.GetField("note"));
     }},
    {"highlightedText", kJSAttrReadOnly,
     [](JSContextRef c, const TMRVU_AnnotationItem& i) {
       return JSPageValueOf(c, i.GetField("tm_highlightedText"));
     }},
    {"startLocation", kJSAttrNone,
     [](JSContextRef c, const TMRVU_AnnotationItem& i) -> JSValueRef {
       // A copy, so the page's object has its own lifetime and the item's position stays as it is
       // until the object is converted back.
       return JSMakePagePositionCopy(c, i.start);
     }},
    {"endLocation", kJSAttrNone,
     [](JSContextRef c, const TMRVU_AnnotationItem& i) -> JSValueRef {
       return JSMakePagePositionCopy(c, i.end);
     }},
    {"pageName", kJSAttrReadOnly, JSMember<&TMRVU_AnnotationItem::pageName>},
    {"chapterTitle", kJSAttrReadOnly, JSMember<&TMRVU_AnnotationItem::chapterName>},
    {"boundingBoxes", kJSAttrReadOnly,
     [](JSContextRef c, const TMRVU_AnnotationItem& i) -> JSValueRef {
       return JSMakeBoundingBoxArray(c, i.rects);
     }},
    {"linkDetails", kJSAttrNone,
     [](JSContextRef c, const TMRVU_AnnotationItem& i) {
       return JSPageValueOf(c, GetAnnotationName(i.annotation.link()));
     }},
    {"linkUrl", kJSAttrNone,
     [](JSContextRef c, const TMRVU_AnnotationItem& i) {
       // A link without an address is stored as "[none]", which the page sees as an empty string.
       // JSObjectToAnnotationItem does the reverse, so the marker survives a round trip without
       // the page meeting it.
       std::string url = GetAnnotationUrl(i.annotation.link());
       return JSPageValueOf(c, url == "[none]" ? std::string() : url);
     }},
};

// "note" and "highlightedText" are left out because kAnnotationRows sets them, the latter from
// "tm_highlightedText". The two availability flags and "tm_id_field" are not given to the page by
// AnnotationToJSObject at all.
const std::set<std::string> kAnnotationLeftOut = {"tm_id_field",        "note",
                                                  "noteAvailable",      "highlightedText",
                                                  "tm_highlightedText", "highlightedTextAvailable"};
// BookmarkToJSObject gives the page the item's position as a "location" object and its uid as
// "id".
const std::set<std::string> kBookmarkLeftOut = {"tm_id_field", "startAbsRmsdk", "startAbs"};

// Stored fields the page may write directly; bookkeeping and sync fields (tm_uid, guid,
// tm_server_modtime, ...), derived fields and names that are no field are refused.
const std::vector<std::string> kAnnotationWritable = {"author", "ean", "pageNumber", "style",
                                                      "url"};
// Unlike an annotation's, a bookmark's "color" is written through this list, without
// TMRVU_HexTextToBytes. "location" needs no entry, as it has its own branch.
const std::vector<std::string> kBookmarkWritable = {"color",      "ean",     "name",
                                                    "pageNumber", "snippet", "style"};

}  // namespace

// Returns false once the class has been built, because a finished class would not gain the new
// methods. Until then a second call for the same name replaces both lists whole; it does not add
// to them.
bool JSSetPageClassMethods(const std::string& className, std::vector<JSPageMethod> methods,
                           std::vector<JSPageProperty> properties) {
  std::lock_guard<std::mutex> lock(g_methodsLock);
  if (BuiltClasses().count(className)) return false;
  // Creates the entry if there is none. Name and finalizer are not set here, since BuildClass
  // fills them in on its copy.
  JSPageClassTable& table = MethodTables()[className];
  table.methods = std::move(methods);
  table.properties = std::move(properties);
  return true;
}

JSClassRef JSBuildPageClass(const char* name, JSObjectFinalizeCallback finalize) {
  return BuildClass(name, finalize);
}

JSClassRef JSPagePositionClass() {
  // One class for the whole process: JSValueToPagePosition tests objects against this very class,
  // and a second one built under the same name would not match it.
  static JSClassRef made = OwningClass<PagePosition>("PagePosition");
  return made;
}

// Gives null for anything but a PagePosition object. The record still belongs to the script object
// and goes away with it, so callers copy it and never delete it.
PagePosition* JSValueToPagePosition(JSContextRef context, JSValueRef value) {
  if (!context || !value || !JSValueIsObjectOfClass(context, value, JSPagePositionClass()))
    return nullptr;
  // The cast relies on each object of this class carrying a PagePosition as its private data. The
  // class check above has to come first, as another class may keep something else there.
  return static_cast<PagePosition*>(JSObjectGetPrivate(JSValueToObject(context, value, nullptr)));
}

JSObjectRef JSMakePagePositionCopy(JSContextRef context, const PagePosition& position) {
  if (!context) return nullptr;
  // The new object takes over the record, and the class finalizer deletes it on collection.
  auto* record = new PagePosition(position);
  JSObjectRef object = JSObjectMake(context, JSPagePositionClass(), record);
  // No object means no finalizer will run, so the record is freed here.
  if (!object) delete record;
  return object;
}

JSObjectRef JSMakePagePosition(JSContextRef context, const PositionKey& position,
                               const std::string& ean, const std::string& location) {
  return JSMakePagePositionCopy(context, PagePosition(position, ean, location));
}

JSObjectRef JSMakePagePositionFromLocation(dpdoc::Location* location, JSContextRef context,
                                           TMRVU_Document* document) {
  // A missing location gives null, not a position object with nothing in it.
  if (!context || !location) return nullptr;
  return JSMakePagePositionCopy(context, PagePosition_FromLocation(document, location));
}

// The "true" asks for a protected object, so the value stays alive while it waits to be put into
// an array. The same holds for the TocItem and BoundingBox versions below.
JSValueRef PageInfoToJSObject(JSContextRef context, const PageInfo& info) {
  return JSValueOrNull(context, JSMakeRowObject(context, "PageInfo", true, info, kPageInfoRows));
}

JSValueRef TocItemToJSObject(JSContextRef context, const TocItem& item) {
  return JSValueOrNull(context, JSMakeRowObject(context, "TocItem", true, item, kTocRows));
}

JSValueRef BoundingBoxToJSObject(JSContextRef context, const OverlayRect& box) {
  return JSValueOrNull(context, JSMakeRowObject(context, "BoundingBox", true, box, kBoxRows));
}

JSValueRef DocumentSectionToJSObject(const DocumentSection& section, JSContextRef context) {
  if (!context) return nullptr;
  // Made unprotected, unlike the row objects above. JSMakeDocumentSectionArray adds the protection
  // itself.
  JSObjectRef object = JSMakeObject(context, JSGetClass("DocumentSection"), nullptr, false);
  if (!object) return JSValueMakeNull(context);
  // Locations are worked out against the document, so a section without one is returned as an
  // object with none of the properties below.
  if (!section.document) return object;
  JSSetProperty(context, object, "startLocation",
                JSMakePagePositionFromLocation(section.start.get(), context, section.document),
                kJSAttrReadOnly);
  JSSetProperty(context, object, "endLocation",
                JSMakePagePositionFromLocation(section.end.get(), context, section.document),
                kJSAttrReadOnly);
  JSSetProperty(context, object, "text",
                section.text.empty() ? nullptr : JSMakeStringValue(context, section.text),
                kJSAttrReadOnly);
  JSSetProperty(context, object, "boundingBoxes",
                section.boxes.empty() ? nullptr : JSMakeBoundingBoxArray(context, section.boxes),
                kJSAttrReadOnly);
  return object;
}

// Carries only the stored fields, less those in omit. Index, locations, boxes and link come from
// the rows that AnnotationToJSObject adds.
JSObjectRef JSMakeAnnotationObject(JSContextRef context, const std::string& className,
                                   const TMRVU_AnnotationItem& item,
                                   const std::set<std::string>& omit, bool protect) {
  return StoredFieldsObject(context, className, item.annotation, omit, protect);
}

JSObjectRef JSMakeBookmarkObject(JSContextRef context, const std::string& className,
                                 const TMRVU_BookmarkItem& item, const std::set<std::string>& omit,
                                 bool protect) {
  return StoredFieldsObject(context, className, item.bookmark, omit, protect);
}

JSValueRef AnnotationToJSObject(JSContextRef context, const TMRVU_AnnotationItem& item,
                                bool protect) {
  if (!context) return nullptr;
  JSObjectRef object =
      JSMakeAnnotationObject(context, "Annotation", item, kAnnotationLeftOut, protect);
  if (!object) return JSValueMakeNull(context);
  JSSetRowProperties(context, object, item, kAnnotationRows);
  std::vector<std::string> tags;
  // Tags are stored as one text with commas between them: "red,blue" reaches the page as an array
  // of two. "tags" is not in kAnnotationLeftOut, so this sets the name again after the stored
  // fields were copied.
  SplitText(item.GetField("tags"), tags, ",");
  if (JSObjectRef array = JSMakeStringArray(context, tags))
    JSSetProperty(context, object, "tags", array, kJSAttrNone);
  return object;
}

JSValueRef BookmarkToJSObject(JSContextRef context, const TMRVU_BookmarkItem& item, bool protect) {
  if (!context) return nullptr;
  JSObjectRef object = JSMakeBookmarkObject(context, "Bookmark", item, kBookmarkLeftOut, protect);
  if (!object) return JSValueMakeNull(context);
  JSSetIntProperty(context, object, "index", item.index, kJSAttrReadOnly);
  // JSObjectToBookmarkItem makes its handle from this value, so the page must hand the object back
  // with its "id" intact.
  JSSetStringProperty(context, object, "id", item.GetUid(), kJSAttrReadOnly);
  JSSetProperty(context, object, "location", JSMakePagePositionCopy(context, item.position),
                kJSAttrNone);
  return object;
}

// Returns text, not bytes, despite the name: "0x" and upper-case digits. "#ff8800" loses its "#"
// and becomes "0xFF8800"; "0xff8800" gives the same. Only leading characters that are not hex
// digits are dropped, later ones stay. Text without any hex digit gives "0x".
std::string TMRVU_HexTextToBytes(const std::string& text) {
  std::string digits = text;
  if (digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
    digits.erase(0, 2);
  size_t first = 0;
  while (first < digits.size() && !std::isxdigit(static_cast<unsigned char>(digits[first])))
    ++first;
  digits.erase(0, first);
  // The casts to unsigned char matter: the cctype functions are undefined for negative values,
  // which a plain char may hold for text outside ASCII.
  for (char& ch : digits) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return "0x" + digits;
}

// Works in two phases: the loop converts properties and only plans the store writes, then the
// batch is applied. On false no planned write has been applied and item is unchanged.
bool JSObjectToAnnotationItem(JSObjectRef object, JSContextRef context,
                              TMRVU_AnnotationItem& item) {
  if (!context || !object) return false;
  TMClient::Annotation annotation(JSGetStringProperty(context, object, "id"));
  TMRVU_AnnotationItem converted = TMRVU_AnnotationItem_FromObject(annotation);
  JSStoreWriteBatch batch;
  // The link record is made on first use, so it is reached only once the object converted.
  auto planLinkWrite = [&batch, annotation](const char* field, const std::string& text) {
    // The text and the handle are captured by value, but field is a bare pointer, so it has to
    // outlive the batch. The string literals passed below do.
    batch.Add([annotation, field, text] { annotation.link().GetField(field).setString(text); });
  };
  bool failed = false;
  // Locations, tags and fields from the writable list raise this. Note, color, link and
  // highlighted text do not, so an object holding only those is turned down below and nothing is
  // written.
  int counted = 0;
  bool urlGiven = false;
  for (const JSNamedValue& property : JSObjectProperties(context, object)) {
    const std::string& name = property.name;
    JSValueRef value = property.value;
    // Derived values, or the key already used above. Skipping them here keeps them from reaching
    // the writable-field check.
    if (name == "id" || name == "index" || name == "pageName" || name == "chapterTitle") continue;
    if (name == "startLocation" || name == "endLocation") {
      // A value that is not a PagePosition is passed over without failing the object, and the
      // position read from the stored annotation stays.
      if (PagePosition* position = JSValueToPagePosition(context, value)) {
        (name == "startLocation" ? converted.start : converted.end) = *position;
        ++counted;
      }
    } else if (name == "linkDetails") {
      planLinkWrite("name", JSValueToStdString(context, value));
    } else if (name == "linkUrl") {
      std::string url = JSValueToStdString(context, value);
      // Stays false for an empty address, but then "[none]" is planned, so the check after Apply
      // finds an address and leaves it alone.
      urlGiven = !url.empty();
      planLinkWrite("url", url.empty() ? std::string("[none]") : url);
    } else if (name == "color") {
      JSPlanTextWrite(TMRVU_HexTextToBytes(JSValueToStdString(context, value)),
                      annotation.GetField("color"), batch);
    } else if (name == "note") {
      // A null note is no note, not the text "null".
      std::string note = JSValueIsNullOrUndefined(context, value)
                             ? std::string()
                             : JSValueToStdString(context, value);
      JSPlanTextWrite(note, annotation.GetField("note"), batch);
      DBFieldRef available = annotation.GetField("noteAvailable");
      // Keeps the flag in step with the text: clearing the note also sets "noteAvailable" to
      // false. The value is worked out now and written with the rest of the batch.
      batch.Add([available, has = !note.empty()]() mutable { available.setBool(has); });
    } else if (name == "highlightedText") {
      JSPlanTextWrite(JSValueToStdString(context, value), annotation.GetField("tm_highlightedText"),
                      batch);
    } else if (name == "tags") {
      std::vector<std::string> tags;
      // Null or undefined leaves the list empty, so an empty text is planned, which clears the
      // tags.
      if (!JSValueIsNullOrUndefined(context, value))
        JSObjectExtractStringArray(context, value, tags);
      std::string joined;
      // The comma goes before every tag but the first: "red" and "blue" give "red", then
      // "red,blue", the form AnnotationToJSObject splits again.
      for (size_t i = 0; i < tags.size(); ++i) joined += (i ? "," : "") + tags[i];
      JSPlanTextWrite(joined, annotation.GetField("tags"), batch);
      ++counted;
    } else if (JSIsWritableField("JSObjectToAnnotationItem", name, kAnnotationWritable)) {
      // A name outside the list is passed over and the loop goes on; only a failed conversion of a
      // listed field stops it.
      if (JSPlanFieldWrite(context, value, annotation.GetField(name), batch, failed)) ++counted;
    }
    // Leaves before Apply, so writes planned for earlier properties are not carried out.
    if (failed) return false;
  }
  if (counted == 0) return false;
  // Has to come before the link check, which must see an address written by this batch.
  batch.Apply();
  if (!urlGiven) {
    const TMClient::Link link = annotation.link();
    // An address never set gets the "[none]" marker. Because this reaches for the link, a
    // converted annotation ends up with a link record even if the page gave no link.
    if (GetAnnotationUrl(link).empty()) link.GetField("url").setString("[none]");
  }
  // Assigned last, so the caller's item changes only on success.
  item = converted;
  return true;
}

// Follows the same plan-then-apply order as the annotation version, but here each property that is
// accepted counts, so one writable field is enough. Note that item comes before context in the
// parameters.
bool JSObjectToBookmarkItem(JSObjectRef object, TMRVU_BookmarkItem& item, JSContextRef context) {
  if (!context || !object) return false;
  TMRVU_BookmarkItem converted{TMClient::Bookmark(JSGetStringProperty(context, object, "id"))};
  JSStoreWriteBatch batch;
  bool failed = false;
  int counted = 0;
  for (const JSNamedValue& property : JSObjectProperties(context, object)) {
    const std::string& name = property.name;
    if (name == "id" || name == "index") continue;
    if (name == "location") {
      // The record belongs to the page's object, so it is copied. Any other kind of value leaves
      // the position as it was and does not count.
      if (PagePosition* position = JSValueToPagePosition(context, property.value)) {
        converted.position = *position;
        ++counted;
      }
    } else if (JSIsWritableField("JSObjectToBookmarkItem", name, kBookmarkWritable)) {
      if (JSPlanFieldWrite(context, property.value, converted.bookmark.GetField(name), batch,
                           failed))
        ++counted;
    }
    if (failed) return false;
  }
  if (counted == 0) return false;
  batch.Apply();
  item = converted;
  return true;
}

ReturnCode JSObjectExtractAnnotationArray(JSContextRef context, JSValueRef source,
                                          std::list<TMRVU_AnnotationItem>& out) {
  // Each element has its own batch, applied as soon as that element converts. If a later element
  // fails, the writes of earlier ones have already reached the store.
  return JSObjectExtractArray(
      context, source, out, [] { return TMRVU_AnnotationItem(); },
      [](JSContextRef c, JSObjectRef o, TMRVU_AnnotationItem& i) {
        return JSObjectToAnnotationItem(o, c, i);
      });
}

ReturnCode JSObjectExtractBookmarkArray(JSContextRef context, JSValueRef source,
                                        std::list<TMRVU_BookmarkItem>& out) {
  return JSObjectExtractArray(
      context, source, out, [] { return TMRVU_BookmarkItem(); },
      [](JSContextRef c, JSObjectRef o, TMRVU_BookmarkItem& i) {
        return JSObjectToBookmarkItem(o, i, c);
      });
}

JSObjectRef JSMakePageInfoArray(JSContextRef context, const std::vector<PageInfo>& infos) {
  return JSMakeArrayOf(context, infos, PageInfoToJSObject);
}
JSObjectRef JSMakeTocItemArray(JSContextRef context, const std::vector<TocItem>& items) {
  return JSMakeArrayOf(context, items, TocItemToJSObject);
}
JSObjectRef JSMakeBoundingBoxArray(JSContextRef context, const std::vector<OverlayRect>& boxes) {
  return JSMakeArrayOf(context, boxes, BoundingBoxToJSObject);
}
JSObjectRef JSMakeDocumentSectionArray(JSContextRef context,
                                       const std::vector<DocumentSection>& sections) {
  return JSMakeArrayOf(context, sections, [](JSContextRef c, const DocumentSection& s) {
    JSValueRef value = DocumentSectionToJSObject(s, c);
    // The section object comes unprotected, so it is protected here to reach JSMakeArrayOf in the
    // same state as the other element types. The test is for the null pointer returned without a
    // context.
    if (value) JSValueProtect(c, value);
    return value;
  });
}
namespace {
// JSMakeArrayOf calls its maker with a context and an item, so this fixes the third argument.
// Elements have to be protected because the collector does not see values held only in ordinary
// heap memory.
JSValueRef ProtectedAnnotation(JSContextRef c, const TMRVU_AnnotationItem& i) {
  return AnnotationToJSObject(c, i, true);
}
JSValueRef ProtectedBookmark(JSContextRef c, const TMRVU_BookmarkItem& i) {
  return BookmarkToJSObject(c, i, true);
}
}  // namespace
JSObjectRef JSMakeAnnotationArray(JSContextRef context,
                                  const std::list<TMRVU_AnnotationItem>& items) {
  return JSMakeArrayOf(context, items, ProtectedAnnotation);
}
JSObjectRef JSMakeAnnotationArrayFromVector(JSContextRef context,
                                            const std::vector<TMRVU_AnnotationItem>& items) {
  return JSMakeArrayOf(context, items, ProtectedAnnotation);
}
JSObjectRef JSMakeBookmarkArray(JSContextRef context, const std::list<TMRVU_BookmarkItem>& items) {
  return JSMakeArrayOf(context, items, ProtectedBookmark);
}
JSObjectRef JSMakeBookmarkArrayFromVector(JSContextRef context,
                                          const std::vector<TMRVU_BookmarkItem>& items) {
  return JSMakeArrayOf(context, items, ProtectedBookmark);
}
