// Page forms of the reader's records: page positions, page information, TOC entries, bounding
// boxes, document sections, annotations and bookmarks (both ways). UI thread only.
#pragma once

#include <JavaScriptCore/JavaScript.h>

#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "reader/Collections.h"
#include "reader/DocExtras.h"
#include "reader/OverlayRect.h"
#include "reader/PagePosition.h"
#include "reader/kit/dpdoc.h"
#include "scriptbridge/PageObjects.h"

// A stretch of a document: its two kit locations (each may be null), its text and its boxes.
struct DocumentSection {
  TMRVU_Document* document = nullptr;
  dp::ref<dpdoc::Location> start;
  dp::ref<dpdoc::Location> end;
  std::string text;
  std::vector<OverlayRect> boxes;
};

// The page methods of the "PagePosition", "SearchResult" and "SearchResults" classes, which the
// script services provide. A class takes them when it is built, on first use: false when that
// has happened already.
bool JSSetPageClassMethods(const std::string& className, std::vector<JSPageMethod> methods,
                           std::vector<JSPageProperty> properties = {});
// Builds the named class once with the methods given for it, marking it built.
JSClassRef JSBuildPageClass(const char* name, JSObjectFinalizeCallback finalize);

// The script class "PagePosition": owns its PagePosition record.
JSClassRef JSPagePositionClass();
// The record behind a "PagePosition" object; null for any other value.
PagePosition* JSValueToPagePosition(JSContextRef context, JSValueRef value);

JSObjectRef JSMakePagePosition(JSContextRef context, const PositionKey& position,
                               const std::string& ean, const std::string& location);
JSObjectRef JSMakePagePositionFromLocation(dpdoc::Location* location, JSContextRef context,
                                           TMRVU_Document* document);
JSObjectRef JSMakePagePositionCopy(JSContextRef context, const PagePosition& position);

JSValueRef PageInfoToJSObject(JSContextRef context, const PageInfo& info);
JSValueRef TocItemToJSObject(JSContextRef context, const TocItem& item);
JSValueRef BoundingBoxToJSObject(JSContextRef context, const OverlayRect& box);
JSValueRef DocumentSectionToJSObject(const DocumentSection& section, JSContextRef context);
JSValueRef AnnotationToJSObject(JSContextRef context, const TMRVU_AnnotationItem& item,
                                bool protect);
JSValueRef BookmarkToJSObject(JSContextRef context, const TMRVU_BookmarkItem& item, bool protect);
JSObjectRef JSMakeAnnotationObject(JSContextRef context, const std::string& className,
                                   const TMRVU_AnnotationItem& item,
                                   const std::set<std::string>& omit, bool protect);
JSObjectRef JSMakeBookmarkObject(JSContextRef context, const std::string& className,
                                 const TMRVU_BookmarkItem& item, const std::set<std::string>& omit,
                                 bool protect);

// Reads the page object's listed properties into the item and its stored record, all or none;
// other stored fields are refused. False when nothing usable was given or a value could not be
// stored.
bool JSObjectToAnnotationItem(JSObjectRef object, JSContextRef context, TMRVU_AnnotationItem& item);
bool JSObjectToBookmarkItem(JSObjectRef object, TMRVU_BookmarkItem& item, JSContextRef context);
ReturnCode JSObjectExtractAnnotationArray(JSContextRef context, JSValueRef source,
                                          std::list<TMRVU_AnnotationItem>& out);
ReturnCode JSObjectExtractBookmarkArray(JSContextRef context, JSValueRef source,
                                        std::list<TMRVU_BookmarkItem>& out);

// The stored colour form of a page colour text: "0x" and the hexadecimal digits in upper case.
std::string TMRVU_HexTextToBytes(const std::string& text);

JSObjectRef JSMakePageInfoArray(JSContextRef context, const std::vector<PageInfo>& infos);
JSObjectRef JSMakeTocItemArray(JSContextRef context, const std::vector<TocItem>& items);
JSObjectRef JSMakeBoundingBoxArray(JSContextRef context, const std::vector<OverlayRect>& boxes);
JSObjectRef JSMakeDocumentSectionArray(JSContextRef context,
                                       const std::vector<DocumentSection>& sections);
JSObjectRef JSMakeAnnotationArray(JSContextRef context,
                                  const std::list<TMRVU_AnnotationItem>& items);
JSObjectRef JSMakeAnnotationArrayFromVector(JSContextRef context,
                                            const std::vector<TMRVU_AnnotationItem>& items);
JSObjectRef JSMakeBookmarkArray(JSContextRef context, const std::list<TMRVU_BookmarkItem>& items);
JSObjectRef JSMakeBookmarkArrayFromVector(JSContextRef context,
                                          const std::vector<TMRVU_BookmarkItem>& items);
