/*
 * Carries the events of one reader to the page in the main frame. The handlers call Follow before
 * they touch the page; it keeps a reader object that lives in the current script context and makes
 * a new one after a reload. They then build their arguments in that context and hand them to Fire,
 * which dispatches the event and returns the page's answer. The provider retains the context and
 * protects the object until Drop, while the slot shared by the reader's page objects lasts across
 * reloads, so that Release can detach them together.
 */
#include "scriptbridge/ReaderProvider.h"

#include "cloud/ObjectHooks.h"
#include "reader/Reader.h"
#include "scriptbridge/JSBinding.h"
#include "scriptbridge/JSBridgeHost.h"
#include "scriptbridge/JSConversions.h"
#include "scriptbridge/JSPageCalls.h"
#include "scriptbridge/JSReaderObjects.h"

namespace {

// Marks the value as a script value, so that a null from a failed conversion keeps its place in
// the argument list and reaches the page as null.
JSValueVariant Value(JSValueRef value) { return JSValueVariant(value); }

// All coordinate pairs repeat the one x and y given, so client, page, offset and screen positions
// do not differ. The modifier keys read false and the button 0, as no such state is passed in.
JSObjectRef MouseEventObject(JSContextRef c, int x, int y) {
  JSObjectRef e = JSMakeObject(c, JSGetClass("MouseEvent"), nullptr, false);
  if (!e) return nullptr;
  auto flag = [&](const char* name, bool v) {
    JSSetProperty(c, e, name, JSValueMakeBoolean(c, v), kJSAttrReadOnly);
  };
  auto number = [&](const char* name, double v) {
    JSSetDoubleProperty(c, e, name, v, kJSAttrReadOnly);
  };
  flag("altKey", false);
  number("button", 0);
  number("clientX", x);
  number("clientY", y);
  flag("ctrlKey", false);
  number("detail", 1);
  number("layerX", x);
  number("layerY", y);
  flag("metaKey", false);
  number("offsetX", x);
  number("offsetY", y);
  number("pageX", x);
  number("pageY", y);
  number("x", x);
  number("y", y);
  number("screenX", x);
  number("screenY", y);
  flag("shiftKey", false);
  number("timeStamp", static_cast<double>(TMClient::AdjustedTimeSeconds()));
  JSSetStringProperty(c, e, "type", "selectionEnd", kJSAttrReadOnly);
  number("which", 0);
  for (const char* name : {"currentTarget", "srcElement", "target"})
    JSSetProperty(c, e, name, JSValueMakeUndefined(c), kJSAttrReadOnly);
  return e;
}

}  // namespace

// The id is kept as the prefix of the provider, so a reader without one gets no provider. The
// result is ended with Release, which deletes it.
ReaderProvider* ReaderProvider::Create(TMRVU_Reader* reader) {
  if (!reader || reader->GetReaderId().empty()) return nullptr;
  return new ReaderProvider(reader->GetReaderId(), reader);
}

// Announces the reader with an event whose base name is empty. If there is no page yet, this is
// skipped and not made up for later: Follow makes the object without firing anything.
ReaderProvider::ReaderProvider(const std::string& name, TMRVU_Reader* reader)
    : prefix_(name), reader_(reader) {
  if (Follow()) Fire("", {JSValueVariant(name), JSValueVariant(object_)});
}

ReaderProvider::~ReaderProvider() { Drop(); }

// The object is unprotected while the context is still retained, since the call needs a live
// context. The slot and the page infos stay, because Follow needs them for the next object.
void ReaderProvider::Drop() {
  if (context_) {
    if (object_) JSValueUnprotect(context_, object_);
    JSGlobalContextRelease(context_);
  }
  context_ = nullptr;
  object_ = nullptr;
}

// True means that context_ and object_ can both be used. Without a main frame context the old pair
// is left as it was. If the object cannot be made, object_ stays null and the next call tries
// again.
bool ReaderProvider::Follow() {
  JSGlobalContextRef current = JSGetBridgeHost().GetMainFrameGlobalContext();
  if (!current) return false;
  if (current == context_ && object_) return true;
  // A reloaded page is a new context: its events need an object that lives in it.
  Drop();
  // Retained only after Drop, which releases whatever context_ held; overwriting it earlier would
  // lose the old reference.
  context_ = JSGlobalContextRetain(current);
  if (!slot_) {
    object_ = JSReader::MakeObject(current, reader_, prefix_, slot_);
  } else {
    std::shared_ptr<JSReaderSlot> fresh;
    object_ = JSReader::MakeObject(current, reader_, prefix_, fresh);
    // Every object made for this reader shares one slot, so one release detaches all.
    if (object_) {
      JSObjectRef self = object_;
      // The private data points at the object's own shared_ptr, so assigning through it replaces
      // the new slot with the common one.
      auto* held = static_cast<std::shared_ptr<JSReaderSlot>*>(JSObjectGetPrivate(self));
      *held = slot_;
      // The "find" object has a shared_ptr of its own. Left alone it would keep the new slot,
      // whose reader pointer Release does not clear.
      JSObjectRef find = JSGetObjectProperty(current, self, "find");
      if (auto* findSlot =
              find ? static_cast<std::shared_ptr<JSReaderSlot>*>(JSObjectGetPrivate(find))
                   : nullptr)
        *findSlot = slot_;
    }
  }
  if (!object_) return false;
  // A pointer in a native member does not keep the object from being collected; this protect is
  // undone in Drop.
  JSValueProtect(context_, object_);
  // The infos may have arrived before this object existed, or have been set on one of an earlier
  // page, so they are set again here.
  if (!pageInfos_.empty())
    JSSetProperty(context_, object_, "pageInfos", JSMakePageInfoArray(context_, pageInfos_),
                  kJSAttrReadOnly);
  return true;
}

// The object is only lent: a later Follow that finds a new context, or the end of the provider,
// drops its protection.
JSObjectRef ReaderProvider::ReaderObject() { return Follow() ? object_ : nullptr; }

// Does not call Follow itself. Callers must do so before they build arguments, because script
// values have to belong to the context that receives them. The answer is empty when there is no
// context.
std::string ReaderProvider::Fire(const std::string& base, const JSValueVariantList& arguments) {
  if (!context_) return "";
  return FireJSEvent(context_, &arguments, "", GetEventName(base), false);
}

// Page scripts can hold reader objects longer than the provider lives, so the shared slot is
// emptied first and their reader pointer becomes null. Nothing may use the provider after this
// call.
void ReaderProvider::Release() {
  if (slot_) slot_->reader = nullptr;
  delete this;
}

// The list is stored before Follow is asked, so that infos arriving while there is no page are set
// on the object made later.
void ReaderProvider::OnPageInfos(const std::vector<PageInfo>& infos) {
  pageInfos_ = infos;
  if (Follow())
    JSSetProperty(context_, object_, "pageInfos", JSMakePageInfoArray(context_, pageInfos_),
                  kJSAttrReadOnly);
}

// The page's answer goes back unchanged; it is empty when there is no page to ask.
std::string ReaderProvider::OnDocumentCustomCss(const std::string& text) {
  if (!Follow()) return "";
  return Fire("onDocumentCustomCss", {JSValueVariant(object_), JSValueVariant(text)});
}

std::string ReaderProvider::OnDocumentCss(const std::string& text) {
  if (!Follow()) return "";
  return Fire("onDocumentCss", {JSValueVariant(object_), JSValueVariant(text)});
}

void ReaderProvider::OnClick(int x, int y, bool left) {
  if (!Follow()) return;
  JSObjectRef info = JSMakeObject(context_, JSGetClass("ClickInfo"), nullptr, false);
  if (!info) return;
  DocumentSection screen;
  screen.document = reader_->GetDocument();
  reader_->GetCurrentScreenLocations(screen.start, screen.end);
  JSSetProperty(context_, info, "screenLocations", DocumentSectionToJSObject(screen, context_),
                kJSAttrReadOnly);
  // The local reference keeps the location alive while the raw pointer from get() is in use below.
  dp::ref<dpdoc::Location> nearest = reader_->GetNearestLocation(x, y);
  JSSetProperty(context_, info, "nearestLocation",
                JSMakePagePositionFromLocation(nearest.get(), context_, reader_->GetDocument()),
                kJSAttrReadOnly);
  JSSetDoubleProperty(context_, info, "x", x, kJSAttrReadOnly);
  JSSetDoubleProperty(context_, info, "y", y, kJSAttrReadOnly);
  Fire(left ? "onClick" : "onRClick", {JSValueVariant(object_), JSValueVariant(info)});
}

// When both flags are set, selectionEnd wins and only onSelectionEnd is fired. With neither set,
// the event object is built but nothing is sent. The mouse button and the unnamed int play no
// part.
void ReaderProvider::OnMouseEvent(int x, int y, bool annotationClick, bool selectionEnd,
                                  TMRVU_MouseButton, dpdoc::Location* start, dpdoc::Location* end,
                                  const std::string& text, int,
                                  const std::vector<TMRVU_AnnotationItem>& notes) {
  if (!Follow()) return;
  JSObjectRef event = JSMakeObject(
      context_, JSGetClass(selectionEnd ? "SelectionEndEvent" : "AnnotationClickEvent"), nullptr,
      false);
  if (!event) return;
  DocumentSection range;
  range.document = reader_->GetDocument();
  range.start = dp::ref<dpdoc::Location>::share(start);
  range.end = dp::ref<dpdoc::Location>::share(end);
  range.text = text;
  JSSetProperty(context_, event, "selectionInfo", DocumentSectionToJSObject(range, context_),
                kJSAttrReadOnly);
  JSSetProperty(context_, event, "mouseEvent", MouseEventObject(context_, x, y), kJSAttrReadOnly);
  if (selectionEnd) {
    Fire("onSelectionEnd", {JSValueVariant(object_), JSValueVariant(event)});
  } else if (annotationClick) {
    // Unlike the event's other properties, this one is not set read-only.
    JSSetProperty(context_, event, "annotations", JSMakeAnnotationArrayFromVector(context_, notes),
                  kJSAttrNone);
    Fire("onAnnotationClick", {JSValueVariant(object_), JSValueVariant(event)});
  }
}

void ReaderProvider::OnBookmarkUpdate(const TMRVU_BookmarkItem& item, int action) {
  if (!Follow()) return;
  JSValueRef bookmark = BookmarkToJSObject(context_, item, false);
  // Either kind of null, the C++ one or the page's, means that there is no bookmark to show, and
  // the event is dropped.
  if (!bookmark || JSValueIsNull(context_, bookmark)) return;
  Fire("onBookmarkUpdate",
       {JSValueVariant(object_), Value(bookmark), JSValueVariant(int32_t{action})});
}

// The code comes first and the reader object second, the reverse of the handlers around it. Page
// handlers take arguments by position, so the order must stay.
void ReaderProvider::OnBookOpen(const ReturnCode& result) {
  if (!Follow()) return;
  Fire("onBookOpen", {Value(ReturnCodeToJSObject(context_, result)), JSValueVariant(object_)});
}

void ReaderProvider::OnBouncingBallUpdate(const std::vector<OverlayRect>& boxes) {
  if (!Follow()) return;
  JSObjectRef array = JSMakeBoundingBoxArray(context_, boxes);
  // Without an array the event is dropped, not sent with null; OnAnnotationUpdate does the same.
  if (array) Fire("onBouncingBallUpdate", {JSValueVariant(object_), JSValueVariant(array)});
}

void ReaderProvider::OnBookClose() {
  if (Follow()) Fire("onBookClose", {JSValueVariant(object_)});
}

void ReaderProvider::OnAnnotationUpdate(const std::vector<std::string>& uids, int action) {
  if (!Follow()) return;
  JSObjectRef array = JSMakeStringArray(context_, uids);
  if (array)
    Fire("onAnnotationUpdate",
         {JSValueVariant(object_), JSValueVariant(array), JSValueVariant(int32_t{action})});
}

void ReaderProvider::OnNaturalSizeChange(double width, double height) {
  if (!Follow()) return;
  JSObjectRef event = JSMakeObject(context_, JSGetClass("NaturalSizeChangeEvent"), nullptr, false);
  if (!event) return;
  JSSetDoubleProperty(context_, event, "naturalWidth", width, kJSAttrReadOnly);
  JSSetDoubleProperty(context_, event, "naturalHeight", height, kJSAttrReadOnly);
  Fire("onNaturalSizeChange", {JSValueVariant(object_), JSValueVariant(event)});
}

// Only the exact answer "false" gives false. No page, no position or an empty answer all give
// true, so a page that does not handle the event changes nothing.
bool ReaderProvider::OnInternalNavigation(dpdoc::Location* location) {
  if (!Follow()) return true;
  JSObjectRef position = JSMakePagePositionFromLocation(location, context_, reader_->GetDocument());
  if (!position) return true;
  return Fire("onInternalNavigation", {JSValueVariant(object_), JSValueVariant(position)}) !=
         "false";
}

void ReaderProvider::OnScreenEnd() {
  if (Follow()) Fire("onScreenEnd", {JSValueVariant(object_)});
}

// The result tells whether the event was sent, not what the page answered. The two positions are
// required; a list or section that cannot be made is passed as null instead.
bool ReaderProvider::OnScrollUpdate(const PagePosition& start, const PagePosition& end,
                                    const std::vector<int>& tocIndexes,
                                    const std::vector<TMRVU_AnnotationItem>& notes,
                                    const std::vector<TMRVU_BookmarkItem>& bookmarks,
                                    const ClickInfo& range, const std::string& guideType) {
  if (!Follow()) return false;
  JSObjectRef startObject = JSMakePagePositionCopy(context_, start);
  JSObjectRef endObject = JSMakePagePositionCopy(context_, end);
  if (!startObject || !endObject) return false;
  std::vector<int32_t> indexes(tocIndexes.begin(), tocIndexes.end());
  DocumentSection section;
  section.document = reader_->GetDocument();
  section.start = range.start;
  section.end = range.end;
  section.boxes = range.rects;
  // The page reads these eleven arguments by position, so a new one belongs at the end. The last
  // two are made as script booleans first: JSValueVariant has no bool constructor, and a plain
  // bool would become an int and reach the page as 1 or 0.
  Fire("onScrollUpdate",
       {JSValueVariant(object_), JSValueVariant(startObject), JSValueVariant(endObject),
        Value(JSMakeIntArray(context_, indexes)), JSValueVariant(reader_->GetCurrentPageName()),
        Value(JSMakeAnnotationArrayFromVector(context_, notes)),
        Value(DocumentSectionToJSObject(section, context_)),
        Value(JSMakeBookmarkArrayFromVector(context_, bookmarks)), JSValueVariant(guideType),
        Value(JSValueMakeBoolean(context_, reader_->IsAtStart())),
        Value(JSValueMakeBoolean(context_, reader_->IsAtEnd()))});
  return true;
}

// The factory passes on the null that Create gives for a reader without an id, so its user must
// expect a reader with no provider.
void JSInstallReaderProviderFactory() {
  TMRVU_SetReaderProviderFactory([](TMRVU_Reader& reader) -> TMRVUI_IReaderProvider* {
    return ReaderProvider::Create(&reader);
  });
}
