/*
 * Gives page script a Reader object for an open book, with a nested find object for searching.
 * Every callback gets its native reader from the private data of the object it was called on: both
 * objects own a share of one JSReaderSlot, so they see the same reader. Methods build a Call,
 * which finds the reader and unpacks the arguments, and touch the reader only when ok() is true.
 * Notes and bookmarks asked for while the store is held by another program are put in the slot's
 * waiting list, and the page has them made later through storeWaitingMarks. Printing copies what
 * it needs into a job and runs on its own thread.
 */
#include "scriptbridge/JSReader.h"

#include "platform/Colours.h"
#include "platform/Speech.h"

#include <algorithm>
#include <initializer_list>
#include <mutex>
#include <set>
#include <vector>

#include "reader/Document.h"
#include "reader/DocumentManager.h"
#include "reader/Collections.h"
#include "reader/OverlayRect.h"
#include "reader/Reader.h"
#include "scriptbridge/JSBinding.h"
#include "scriptbridge/JSConversions.h"
#include "scriptbridge/JSPageCalls.h"
#include "scriptbridge/JSPageObjectTable.h"
#include "scriptbridge/JSReaderObjects.h"
#include "scriptbridge/PageObjects.h"

// Runs when the last owner of the slot lets go, which may be the Reader object, its find object or
// native code holding the shared pointer, so the voice outlives whichever of them goes first.
JSReaderSlot::~JSReaderSlot() {
  if (voice) JSGetBridgeHost().ReleaseVoice(voice);
}

namespace {

using SlotPtr = std::shared_ptr<JSReaderSlot>;

// Guards g_print, which is replaced by JSSetPrintDocumentPages and read by PrintProc on the print
// thread.
std::mutex g_printLock;
// Owned here; null while no print function is installed.
JSPrintDocumentPages* g_print = nullptr;

// The private data is a heap-made shared pointer, not the slot itself, so deleting it gives up one
// share. Reader and find objects both use this finalizer, and each must therefore have been made
// with its own new SlotPtr.
void FinalizeSlot(JSObjectRef object) { delete static_cast<SlotPtr*>(JSObjectGetPrivate(object)); }

// The class must be the one the object was made with, Reader or Find. The pointer is borrowed: it
// stays valid only as long as some owner keeps the slot.
JSReaderSlot* SlotOf(JSContextRef context, JSValueRef value, JSClassRef jsClass) {
  SlotPtr* slot = JSPrivateOf<SlotPtr>(context, value, jsClass);
  return slot ? slot->get() : nullptr;
}

// Null for an object of another kind and also for a slot whose reader is null, so one test in the
// caller covers both.
TMRVU_Reader* ReaderOf(JSContextRef context, JSValueRef value, JSClassRef jsClass) {
  JSReaderSlot* slot = SlotOf(context, value, jsClass);
  return slot ? slot->reader : nullptr;
}

// One call on a reader (the Reader object or its find object); nothing is unpacked and ok() is
// false when it was made on anything else.
struct Call : JSCall {
  // Null when the call was made on an object that is not of the expected class.
  JSReaderSlot* slot = nullptr;
  // Taken from the slot once at construction; not read again during the call.
  TMRVU_Reader* reader = nullptr;

  // Methods of the find object must pass JSReaderFindClass(), since without a class the object is
  // looked up as a Reader. Arguments past the required count carry a default in their spec when
  // the method reads them regardless.
  Call(JSContextRef c, JSObjectRef self, size_t argc, const JSValueRef argv[],
       JSValueRef* exception, size_t required, std::initializer_list<JSArgumentSpec> specs,
       JSClassRef jsClass = nullptr)
      : JSCall(c) {
    slot = SlotOf(c, self, jsClass ? jsClass : JSReader::GetClass());
    reader = slot ? slot->reader : nullptr;
    if (reader) Unpack(argc, argv, exception, required, specs);
  }
  // Dereferences reader, so it may be called only after ok() was true. The result can still be
  // null, and callers that need a book test it.
  TMRVU_Document* document() const { return reader->GetDocument(); }
  // Null when the argument is an object but not a page position, which the kJSArgObject check
  // alone does not rule out. Callers test it before dereferencing.
  PagePosition* position(int32_t key) { return JSValueToPagePosition(context(), object(key)); }
};

// Makes the default of an optional kJSArgInt argument, with its type fixed as int32_t whatever
// literal is given.
JSValueVariant IntVariant(int32_t n) { return JSValueVariant(n); }

// The failure answered when the native side says no more than that it did not succeed.
ReturnCode Generic() { return ReturnCode(kReturnCode_GenericErrorException, TM_RC_HERE); }
// Maps the yes or no of a reader call to the code the page is answered: true is OK, false the
// generic failure.
ReturnCode Done(bool did) { return did ? ReturnCode(kReturnCode_OK) : Generic(); }
JSValueRef Null(JSContextRef c) { return JSValueMakeNull(c); }
// The location is borrowed for the length of the call, so the caller keeps its dp::ref alive
// around it. The document goes along because a page position is made from both.
JSValueRef LocationObject(JSContextRef c, TMRVU_Reader* reader, dpdoc::Location* location) {
  return JSValueOrNull(c, JSMakePagePositionFromLocation(location, c, reader->GetDocument()));
}

// Gives each method the signature JavaScriptCore calls. The unnamed object is the function itself;
// self is the object it was called on. Bodies rely on the parameter names c, self, argc, argv and
// ex.
#define JS_FUNCTION(name)                                                     \
  JSValueRef name(JSContextRef c, JSObjectRef, JSObjectRef self, size_t argc, \
                  const JSValueRef argv[], JSValueRef* ex)

// --- Static values -----------------------------------------------------------------------------

JSValueRef GetAuthorFilter(JSContextRef c, JSObjectRef self, JSStringRef, JSValueRef*) {
  // Without a reader the page reads null here, while the numeric properties answer -1 instead.
  TMRVU_Reader* r = ReaderOf(c, self, JSReader::GetClass());
  return r ? JSValueOrNull(c, JSMakeStringArray(c, r->GetAnnotationAuthorFilter())) : Null(c);
}
bool SetAuthorFilter(JSContextRef c, JSObjectRef self, JSStringRef, JSValueRef value,
                     JSValueRef* ex) {
  // The assigned value is wrapped as a one-element argument list, so an assignment passes the same
  // type checks as a method argument. The other setters of the Reader object do the same.
  // Returning false tells JavaScriptCore that the value was not set here.
  JSValueRef argv[] = {value};
  Call call(c, self, 1, argv, ex, 1, {JSArg(0, kJSArgTextArray)});
  if (!call.ok()) return false;
  call.reader->SetAnnotationAuthorFilter(call.texts(0));
  return true;
}
JSValueRef GetChapterIndex(JSContextRef c, JSObjectRef self, JSStringRef, JSValueRef*) {
  TMRVU_Reader* r = ReaderOf(c, self, JSReader::GetClass());
  // With no reader the answer is -1, which cannot be taken for the first chapter at 0.
  return JSValueMakeNumber(c, r ? r->GetChapterIndex() : -1);
}
bool SetChapterIndex(JSContextRef c, JSObjectRef self, JSStringRef, JSValueRef value,
                     JSValueRef* ex) {
  JSValueRef argv[] = {value};
  Call call(c, self, 1, argv, ex, 1, {JSArg(0, kJSArgInt)});
  if (!call.ok()) return false;
  call.reader->SetChapterIndex(static_cast<unsigned>(call.integer(0)));
  return true;
}
JSValueRef GetCurrentLocation(JSContextRef c, JSObjectRef self, JSStringRef, JSValueRef*) {
  TMRVU_Reader* r = ReaderOf(c, self, JSReader::GetClass());
  if (!r) return Null(c);
  // The reference is held in a local so that the raw pointer handed on stays valid until the page
  // object is made.
  dp::ref<dpdoc::Location> location = r->GetCurrentLocation();
  return LocationObject(c, r, location.get());
}
JSValueRef GetFontSize(JSContextRef c, JSObjectRef self, JSStringRef, JSValueRef*) {
  TMRVU_Reader* r = ReaderOf(c, self, JSReader::GetClass());
  return JSValueMakeNumber(c, r ? r->GetFontSize() : -1);
}
bool SetFontSize(JSContextRef c, JSObjectRef self, JSStringRef, JSValueRef value, JSValueRef* ex) {
  JSValueRef argv[] = {value};
  Call call(c, self, 1, argv, ex, 1, {JSArg(0, kJSArgDouble)});
  if (!call.ok()) return false;
  call.reader->SetFontSize(call.number(0));
  return true;
}
JSValueRef GetPageCount(JSContextRef c, JSObjectRef self, JSStringRef, JSValueRef*) {
  TMRVU_Reader* r = ReaderOf(c, self, JSReader::GetClass());
  // The whole && test is the condition of the ?:, so -1 is the answer both without a reader and
  // with a reader that has no document.
  return JSValueMakeNumber(c, r && r->GetDocument() ? r->GetDocument()->GetPageCount() : -1);
}
JSValueRef GetPageIndex(JSContextRef c, JSObjectRef self, JSStringRef, JSValueRef*) {
  TMRVU_Reader* r = ReaderOf(c, self, JSReader::GetClass());
  return JSValueMakeNumber(c, r ? r->GetPageIndex() : -1);
}
JSValueRef GetPrimary(JSContextRef c, JSObjectRef self, JSStringRef, JSValueRef*) {
  TMRVU_Reader* r = ReaderOf(c, self, JSReader::GetClass());
  return JSValueMakeBoolean(c, r && r->IsPrimary());
}
bool SetPrimary(JSContextRef c, JSObjectRef self, JSStringRef, JSValueRef value, JSValueRef* ex) {
  JSValueRef argv[] = {value};
  Call call(c, self, 1, argv, ex, 1, {JSArg(0, kJSArgBool)});
  if (!call.ok()) return false;
  // Goes through the document manager under the reader's document key, not to the reader directly,
  // although GetPrimary reads the result from the reader.
  TMRVU_DocumentManager::SetPrimary(call.flag(0), call.reader->GetDocumentKey(), call.reader);
  return true;
}
JSValueRef GetReflowable(JSContextRef c, JSObjectRef self, JSStringRef, JSValueRef*) {
  TMRVU_Reader* r = ReaderOf(c, self, JSReader::GetClass());
  // False also covers a missing reader and a missing document, so it does not by itself mean a
  // fixed layout.
  return JSValueMakeBoolean(c, r && r->GetDocument() && r->GetDocument()->IsReflowable());
}
JSValueRef GetSpeakingState(JSContextRef c, JSObjectRef self, JSStringRef, JSValueRef*) {
  TMRVU_Reader* r = ReaderOf(c, self, JSReader::GetClass());
  // On the READING_STATE scale: a voice that has spoken nothing yet is not reading, not paused.
  return JSValueMakeNumber(c, r ? TMRVP_GetReadingState(r->GetVoice()) : 0);
}

// The object is not looked at: the failure is asked for without naming a reader, so two Reader
// objects read the same answer.
JSValueRef GetLastStoreError(JSContextRef c, JSObjectRef, JSStringRef, JSValueRef*) {
  // null when the last note or bookmark was stored; else why it was not.
  ReturnCode failure = TMRVU_LastNoteStoreFailure();
  return failure.IsError() ? ReturnCodeToJSObject(c, failure) : JSValueMakeNull(c);
}

// --- Marks the store could not take yet ---------------------------------------------------------

using WaitingMark = JSReaderSlot::WaitingMark;

// Tries of a waiting mark before it is given up; the page asks every few seconds, so this is a
// few minutes of another program holding the store.
constexpr int kWaitingTries = 100;

// An empty text means no book is open. StoreWaitingMarks depends on that and never matches a mark
// with an empty ean to a book.
std::string OpenEan(const Call& call) {
  TMRVU_Document* document = call.reader->IsDocumentOpen() ? call.document() : nullptr;
  return document ? document->GetEan() : "";
}

// Turns the page's object into plain native data, so no script value has to be protected from the
// garbage collector while the mark waits. Page positions are copied natively, because JSON would
// not bring them back as position objects; everything else is kept as JSON text. NoteObject
// reverses this.
void KeepNote(Call& call, JSObjectRef object) {
  WaitingMark mark;
  mark.ean = OpenEan(call);
  mark.kind = "highlight";
  for (const JSNamedValue& property : JSObjectProperties(call.context(), object)) {
    // Tried first for each property, so that a position never reaches the JSON branch below.
    if (PagePosition* position = JSValueToPagePosition(call.context(), property.value)) {
      mark.positions.emplace_back(property.name, *position);
      continue;
    }
    // The created string belongs to this code and is released below. A property that gives no JSON
    // text is left out of the mark.
    JSStringRef json = JSValueCreateJSONString(call.context(), property.value, 0, nullptr);
    if (!json) continue;
    std::string text;
    JSStringToStdString(json, text);
    JSStringRelease(json);
    mark.values.emplace_back(property.name, text);
    // Only a non-empty text makes the mark a note: an object with note "" stays a "highlight". The
    // kind is what the page later finds in the stored and lost lists.
    if (property.name == "note" && JSValueIsString(call.context(), property.value) &&
        !JSValueToStdString(call.context(), property.value).empty())
      mark.kind = "note";
  }
  call.slot->waiting.push_back(std::move(mark));
}

// The page's description of the note again, as it gave it.
JSObjectRef NoteObject(JSContextRef c, const WaitingMark& mark) {
  // Positions are set before the other values, so the properties may come in another order than
  // the page gave them.
  JSObjectRef object = JSObjectMake(c, nullptr, nullptr);
  // The page object gets a copy because the mark may have to be tried again and must keep its own
  // positions.
  for (const auto& [name, position] : mark.positions)
    JSSetProperty(c, object, name, JSMakePagePositionCopy(c, position), kJSPropertyAttributeNone);
  for (const auto& [name, json] : mark.values) {
    // Each value was stored as JSON, so a note text hi is held with its quotes and parses back
    // into a string, while 3 parses back into a number.
    JSStringRef text = JSStringCreateWithUTF8CString(json.c_str());
    JSValueRef value = JSValueMakeFromJSONString(c, text);
    JSStringRelease(text);
    // Text that does not parse gives a null reference and the property is skipped.
    if (value) JSSetProperty(c, object, name, value, kJSPropertyAttributeNone);
  }
  return object;
}

// Makes one waiting mark now. The store's own failure is preferred over the reader's result,
// because StoreWaitingMarks decides from the returned code whether the mark may go on waiting.
ReturnCode MakeWaiting(Call& call, const WaitingMark& mark) {
  if (mark.kind == "bookmark") {
    // Uses the place saved when the page asked, as the reader may have moved to another page
    // since.
    ReturnCode rc = call.reader->AddBookmarkAtText(mark.location, mark.name);
    // Asked straight after the attempt, since it reports on the last note or bookmark only.
    ReturnCode why = TMRVU_LastNoteStoreFailure();
    return why.IsError() ? why : rc;
  }
  // The item is built anew from the saved description on each try, through the same conversion
  // AddAnnotation uses.
  TMRVU_AnnotationItem item;
  if (!JSObjectToAnnotationItem(NoteObject(call.context(), mark), call.context(), item))
    return Generic();
  if (call.reader->AddAnnotation(item)) return ReturnCode(kReturnCode_OK);
  // Without a store failure to report, the refusal came from elsewhere and the generic code is
  // answered.
  ReturnCode why = TMRVU_LastNoteStoreFailure();
  return why.IsError() ? why : Generic();
}

// --- Static functions --------------------------------------------------------------------------

JS_FUNCTION(AddAnnotation) {
  // Null is the answer for a kept note as well as for a failed one; the page learns what became of
  // a kept note from storeWaitingMarks.
  Call call(c, self, argc, argv, ex, 1, {JSArg(0, kJSArgObject)});
  if (!call.ok()) return Null(c);
  // With another program holding the store every step of the note would wait for it in turn,
  // and the page with it: the note is kept to be made once the store is free.
  if (TMRVU_IsNoteStoreInUse(TMRVU_ProbeNoteStore())) {
    KeepNote(call, call.object(0));
    return Null(c);
  }
  // A description that does not convert is refused here and not kept, as the store being busy is
  // not what stopped it.
  TMRVU_AnnotationItem item;
  if (!JSObjectToAnnotationItem(call.object(0), c, item)) return Null(c);
  if (!call.reader->AddAnnotation(item)) {
    // Taken by another program between the question and the write.
    if (TMRVU_IsNoteStoreInUse(TMRVU_LastNoteStoreFailure())) KeepNote(call, call.object(0));
    return Null(c);
  }
  return AnnotationToJSObject(c, item, false);
}
JS_FUNCTION(AddBookmarkOnCurrentScreen) {
  Call call(c, self, argc, argv, ex, 1, {JSArg(0, kJSArgText)});
  if (!call.ok()) return Null(c);
  // Saves the place and the name as they are at the time of the request, so a later try does not
  // mark whatever screen is showing then. It is used both when the store is already held and when
  // it is taken during the write.
  auto keep = [&] {
    WaitingMark mark;
    mark.kind = "bookmark";
    mark.ean = OpenEan(call);
    mark.location = call.reader->GetScreenStartText();
    mark.name = call.text(0);
    // Without a start text there is no place to mark later, so nothing is kept.
    if (!mark.location.empty()) call.slot->waiting.push_back(std::move(mark));
  };
  if (TMRVU_IsNoteStoreInUse(TMRVU_ProbeNoteStore())) {
    keep();
    return Null(c);
  }
  if (!call.reader->AddBookmarkOnCurrentScreen(call.text(0)).IsCode(kReturnCode_OK)) {
    if (TMRVU_IsNoteStoreInUse(TMRVU_LastNoteStoreFailure())) keep();
    return Null(c);
  }
  // The add call gives back only a code, so the bookmark is found by asking the reader what is on
  // the screen; the answer is the first one it lists.
  std::vector<TMRVU_BookmarkItem> onScreen;
  call.reader->GetBookmarksOnCurrentScreen(onScreen);
  return onScreen.empty() ? Null(c) : BookmarkToJSObject(c, onScreen.front(), false);
}
// Makes the waiting marks the store takes now: {stored: kinds, lost: kinds, waiting: count,
// error: why the last one was not stored, or null}. A mark is lost when its book is no longer
// open, when the store refuses it for another reason, or when its tries run out; with a true
// argument (the book is being closed) whatever the store does not take at once is lost.
JS_FUNCTION(StoreWaitingMarks) {
  // Walks the waiting list once and sorts each mark into stored, lost or still waiting. Marks that
  // wait on keep their order.
  Call call(c, self, argc, argv, ex, 0, {});
  if (!call.ok()) return Null(c);
  // Read straight from argv and not through a spec, so the page's truth rules apply and a missing
  // argument counts as false.
  const bool last = argc > 0 && JSValueToBoolean(c, argv[0]);
  std::vector<std::string> stored, lost;
  std::vector<WaitingMark> still;
  // Holds the latest reason and is not reset by a later success: if the first mark is lost and the
  // second stored, the page still gets the first one's error.
  ReturnCode why(kReturnCode_OK);
  // Remembers that the mark before found the store held, so that the next one starts from that
  // code instead of probing again.
  bool inUse = false;
  for (WaitingMark& mark : call.slot->waiting) {
    // Counts every pass, including those where the store was held and the mark was not attempted.
    ++mark.tries;
    // The empty test is needed on its own: with no book open both sides would be empty and compare
    // equal.
    if (mark.ean.empty() || mark.ean != OpenEan(call)) {
      why = ReturnCode(kReturnCode_IllegalArgumentException, TM_RC_HERE);
      why.SetInfoText("the book of the mark was closed");
      lost.push_back(mark.kind);
      continue;
    }
    ReturnCode rc = inUse ? why : TMRVU_ProbeNoteStore();
    // Only a held store stops the attempt. After any other probe result the mark is tried, and the
    // outcome of that try is what counts.
    if (!TMRVU_IsNoteStoreInUse(rc)) rc = MakeWaiting(call, mark);
    if (!rc.IsError()) {
      stored.push_back(mark.kind);
      continue;
    }
    why = rc;
    inUse = TMRVU_IsNoteStoreInUse(rc);
    // With the limit at 100, a mark on its 99th pass is kept once more, and one that finds the
    // store held on its 100th is lost.
    if (inUse && !last && mark.tries < kWaitingTries) {
      // Moving out of the old list is fine because the whole list is replaced after the loop.
      still.push_back(std::move(mark));
      continue;
    }
    lost.push_back(mark.kind);
  }
  call.slot->waiting = std::move(still);
  // The stored and lost lists have one entry per mark, so two highlights made in one pass give
  // "highlight" twice.
  JSObjectRef out = JSObjectMake(c, nullptr, nullptr);
  JSSetProperty(c, out, "stored", JSMakeStringArray(c, stored), kJSPropertyAttributeNone);
  JSSetProperty(c, out, "lost", JSMakeStringArray(c, lost), kJSPropertyAttributeNone);
  // Read after the list was replaced, so it counts only the marks still waiting.
  JSSetDoubleProperty(c, out, "waiting", static_cast<double>(call.slot->waiting.size()),
                      kJSPropertyAttributeNone);
  JSSetProperty(c, out, "error", why.IsError() ? JSAnswer(c, why) : Null(c),
                kJSPropertyAttributeNone);
  return out;
}
JS_FUNCTION(AddHighlight) {
  Call call(
      c, self, argc, argv, ex, 2,
      {JSArg(0, kJSArgObject), JSArg(1, kJSArgObject), JSArg(2, kJSArgText, JSValueVariant(""))});
  if (!call.ok()) return Null(c);
  const std::string& colourText = call.text(2);
  // A missing or empty colour means the shared find colour, so a page that sets findColor also
  // changes what addHighlight uses by default.
  uint32_t colour = colourText.empty() ? TMRVU_GetFindColor() : TMRVU_ParseHexString(colourText);
  PagePosition* start = call.position(0);
  PagePosition* end = call.position(1);
  // If either argument is not a page position nothing is highlighted, and the page gets null in
  // that case too.
  if (start && end) call.reader->AddHighlight(*start, *end, colour);
  return Null(c);
}
JS_FUNCTION(AdvancePage) {
  Call call(c, self, argc, argv, ex, 1, {JSArg(0, kJSArgInt)});
  if (call.ok()) call.reader->AdvancePage(call.integer(0));
  return Null(c);
}
JS_FUNCTION(ClearHighlights) {
  Call call(c, self, argc, argv, ex, 0, {});
  if (call.ok() && call.document()) {
    call.reader->ClearHighlights();
    // Must follow the clearing, so that the view is drawn again without the highlights.
    call.reader->Repaint(true);
  }
  return Null(c);
}
JS_FUNCTION(ClearSelection) {
  Call call(c, self, argc, argv, ex, 0, {});
  if (call.ok()) call.reader->ClearSelection();
  return Null(c);
}
// Reading aloud: each call answers null; the reader's voice does the work.
JS_FUNCTION(StartSpeakingCurrentPage) {
  Call call(c, self, argc, argv, ex, 0, {});
  if (call.ok()) call.reader->StartSpeakingCurrentPage();
  return Null(c);
}
JS_FUNCTION(StartSpeakingSelection) {
  Call call(c, self, argc, argv, ex, 0, {});
  if (call.ok()) call.reader->StartSpeakingSelection();
  return Null(c);
}
JS_FUNCTION(StartSpeakingFromLocation) {
  Call call(c, self, argc, argv, ex, 1, {JSArg(0, kJSArgObject)});
  if (!call.ok()) return Null(c);
  // Converted once and tested in the same step; an object that is no position starts nothing.
  if (PagePosition* position = call.position(0)) call.reader->StartSpeakingFromLocation(*position);
  return Null(c);
}
JS_FUNCTION(StopSpeaking) {
  Call call(c, self, argc, argv, ex, 0, {});
  if (call.ok()) call.reader->StopSpeaking();
  return Null(c);
}
JS_FUNCTION(PauseSpeaking) {
  Call call(c, self, argc, argv, ex, 0, {});
  if (call.ok()) call.reader->PauseSpeaking();
  return Null(c);
}
JS_FUNCTION(ContinueSpeaking) {
  Call call(c, self, argc, argv, ex, 0, {});
  if (call.ok()) call.reader->ContinueSpeaking();
  return Null(c);
}
JS_FUNCTION(SkipSpeakingForward) {
  // The count is optional: skipSpeakingForward() moves by 1.
  Call call(c, self, argc, argv, ex, 0, {JSArg(0, kJSArgInt, IntVariant(1))});
  if (call.ok()) call.reader->SkipSpeakingForward(call.integer(0));
  return Null(c);
}
JS_FUNCTION(SkipSpeakingBackward) {
  Call call(c, self, argc, argv, ex, 0, {JSArg(0, kJSArgInt, IntVariant(1))});
  if (call.ok()) call.reader->SkipSpeakingBackward(call.integer(0));
  return Null(c);
}
JS_FUNCTION(CopySelectionToClipboard) {
  // The page may name the selection's pages as its counter names them.
  Call call(c, self, argc, argv, ex, 1,
            {JSArg(0, kJSArgBool), JSArg(1, kJSArgText, JSValueVariant(""))});
  // Methods that answer a code keep two cases apart: JS_REFUSED() when the call itself could not
  // be unpacked, and the reader's own code when it was carried out.
  return JSAnswer(c,
                  call.ok() ? call.reader->CopySelectionToClipboard(call.text(1)) : JS_REFUSED());
}
JS_FUNCTION(DarkenAnnotation) {
  // The id must not be empty, because an empty id passed to the reader's DarkenAnnotation is how
  // UndarkenAnnotations works.
  Call call(c, self, argc, argv, ex, 1, {JSArg(0, kJSArgNonEmptyText)});
  return JSAnswer(c, call.ok() ? Done(call.reader->DarkenAnnotation(call.text(0))) : JS_REFUSED());
}
JS_FUNCTION(EnterAnnotationResizeMode) {
  Call call(c, self, argc, argv, ex, 1, {JSArg(0, kJSArgNonEmptyText)});
  return JSAnswer(c, call.ok() ? Generic() : JS_REFUSED());
}
JS_FUNCTION(ExitAnnotationResizeMode) {
  Call call(c, self, argc, argv, ex, 1, {JSArg(0, kJSArgBool)});
  return JSAnswer(c, call.ok() ? Generic() : JS_REFUSED());
}
JS_FUNCTION(GetAllAnnotationAuthors) {
  Call call(c, self, argc, argv, ex, 0, {});
  if (!call.ok()) return Null(c);
  // A set, so an author of many notes is listed once and the names come out in sorted order.
  // Without a document it stays empty.
  std::set<std::string> authors;
  if (call.document()) TMRVU_DocumentManager::GetAllAnnotationAuthors(call.document(), authors);
  return JSValueOrNull(c, JSMakeStringArrayFromSet(c, authors));
}
JS_FUNCTION(GetAnnotations) {
  Call call(c, self, argc, argv, ex, 0, {});
  if (!call.ok()) return Null(c);
  std::vector<TMRVU_AnnotationItem> items;
  if (call.document()) TMRVU_DocumentManager::GetAnnotations(call.document(), items);
  return JSValueOrNull(c, JSMakeAnnotationArrayFromVector(c, items));
}
JS_FUNCTION(GetBookmarks) {
  Call call(c, self, argc, argv, ex, 0, {});
  if (!call.ok()) return Null(c);
  std::vector<TMRVU_BookmarkItem> items;
  if (call.document()) TMRVU_DocumentManager::GetBookmarks(call.document(), items);
  return JSValueOrNull(c, JSMakeBookmarkArrayFromVector(c, items));
}
JS_FUNCTION(GetBookmarksOnCurrentScreen) {
  Call call(c, self, argc, argv, ex, 0, {});
  if (!call.ok()) return Null(c);
  std::vector<TMRVU_BookmarkItem> items;
  // Asks the reader and not the document manager, because only the reader knows what the screen
  // shows.
  call.reader->GetBookmarksOnCurrentScreen(items);
  return JSValueOrNull(c, JSMakeBookmarkArrayFromVector(c, items));
}
JS_FUNCTION(GetBoundingBoxes) {
  Call call(c, self, argc, argv, ex, 2, {JSArg(0, kJSArgObject), JSArg(1, kJSArgObject)});
  // Both arguments passed the object check but may still not be positions, so they are tested
  // before being dereferenced below.
  if (!call.ok() || !call.position(0) || !call.position(1)) return Null(c);
  std::vector<OverlayRect> boxes;
  call.reader->GetBoundingBoxes(*call.position(0), *call.position(1), "", boxes);
  return JSValueOrNull(c, JSMakeBoundingBoxArray(c, boxes));
}
JS_FUNCTION(GetCurrentScreenLocations) {
  Call call(c, self, argc, argv, ex, 0, {});
  if (!call.ok()) return Null(c);
  // Only the document and the two ends are filled in; text and boxes stay empty, unlike in
  // GetSelectionLocations and FindAnswer, which fetch text.
  DocumentSection section;
  section.document = call.document();
  call.reader->GetCurrentScreenLocations(section.start, section.end);
  return DocumentSectionToJSObject(section, c);
}
JS_FUNCTION(GetLocationForString) {
  Call call(c, self, argc, argv, ex, 1, {JSArg(0, kJSArgNonEmptyText)});
  if (!call.ok() || !call.document()) return Null(c);
  dp::ref<dpdoc::Location> location = call.document()->GetLocationFromString(call.text(0));
  return LocationObject(c, call.reader, location.get());
}
JS_FUNCTION(GetNearestLocation) {
  Call call(c, self, argc, argv, ex, 2, {JSArg(0, kJSArgDouble), JSArg(1, kJSArgDouble)});
  if (!call.ok()) return Null(c);
  dp::ref<dpdoc::Location> location =
      call.reader->GetNearestLocation(call.number(0), call.number(1));
  return LocationObject(c, call.reader, location.get());
}
// 65536, the limit handed to GetText, so selecting a whole book does not build a page string of
// unbounded size.
constexpr size_t kSelectionTextLimit = 64 * 1024;
JS_FUNCTION(GetSelectionLocations) {
  Call call(c, self, argc, argv, ex, 0, {});
  if (!call.ok()) return Null(c);
  DocumentSection section;
  section.document = call.document();
  // Null means the reader reports no selection. The text is fetched only when the document and
  // both ends are present.
  if (!call.reader->GetSelectionLocations(&section.start, &section.end)) return Null(c);
  // The whole selection's text: the selection report carries only its first bytes.
  if (section.document && section.start && section.end)
    section.document->GetText(section.text, kSelectionTextLimit, section.start.get(),
                              section.end.get());
  return DocumentSectionToJSObject(section, c);
}
JS_FUNCTION(GetStringForLocation) {
  Call call(c, self, argc, argv, ex, 1, {JSArg(0, kJSArgObject)});
  if (!call.ok() || !call.position(0) || !call.document()) return Null(c);
  PagePosition position = *call.position(0);
  std::string text = TMRVU_Document::GetStringForLocation(call.document(), position);
  // An empty text is answered as null, so the page has one value to test for no result.
  return text.empty() ? Null(c) : JSMakeStringValue(c, text);
}
JS_FUNCTION(GetToc) {
  Call call(c, self, argc, argv, ex, 0, {});
  return call.ok() ? JSValueOrNull(c, JSMakeTocItemArray(c, call.reader->GetToc())) : Null(c);
}
JS_FUNCTION(NavigateToLocation) {
  Call call(c, self, argc, argv, ex, 1, {JSArg(0, kJSArgObject)});
  if (call.ok() && call.position(0)) call.reader->NavigateToLocation(*call.position(0));
  return Null(c);
}
JS_FUNCTION(NavigateToPage) {
  Call call(c, self, argc, argv, ex, 1, {JSArg(0, kJSArgInt)});
  if (call.ok()) call.reader->NavigateToPage(call.integer(0));
  return Null(c);
}

// Runs on the thread started by Print, and works from the job alone. The cast holds because Print,
// which starts it, always passes a TMRVWKG_PrintData. Whatever happens to the printing itself, one
// last progress message marked as final is posted, so the page can tell that the job is over.
ReturnCode PrintProc(BeginThreadParam* data) {
  auto* job = static_cast<TMRVWKG_PrintData*>(data);
  // Starts as a failure, so a job run with no print function installed is reported as failed.
  ReturnCode result = Generic();
  JSPrintDocumentPages print;
  {
    // The function is copied under the lock and called outside it. A long print therefore does not
    // block JSSetPrintDocumentPages, and replacing the function does not destroy the one in use.
    std::lock_guard<std::mutex> lock(g_printLock);
    if (g_print) print = *g_print;
  }
  // Handed to the print function to report each page. It holds the raw job pointer, so it must not
  // be kept beyond this call.
  auto pagePrinted = [job](int32_t position) {
    JSPrintProgress_Post(*job, ReturnCode(kReturnCode_OK), position, false);
  };
  if (print) result = print(*job, pagePrinted);
  // The position is that of the last page counted from 0: 5 pages give 4, and an empty page list
  // gives -1.
  JSPrintProgress_Post(*job, result, static_cast<int32_t>(job->pages.size()) - 1, true);
  return result;
}

JS_FUNCTION(Print) {
  // Four arguments are required; the output path defaults to empty and the screen flag to false.
  Call call(c, self, argc, argv, ex, 4,
            {JSArg(0, kJSArgValue), JSArg(1, kJSArgIntArray), JSArg(2, kJSArgText),
             JSArg(3, kJSArgNonEmptyText), JSArg(4, kJSArgText, JSValueVariant("")),
             JSArg(5, kJSArgBool, JSValueVariant(false))});
  if (!call.ok() || !call.document()) return JSAnswer(c, JS_REFUSED());
  // Everything taken from the reader is copied into the job here, before the thread starts, so
  // that PrintProc needs no reader.
  auto job = std::make_unique<TMRVWKG_PrintData>(call.value(0), c);
  job->ean = call.reader->GetDocumentKey();
  job->printerName = call.text(3);
  job->noteAuthors = call.reader->GetAnnotationAuthorFilter();
  job->outputPath = call.text(4);
  if (call.flag(5)) {
    // What the screen shows, as the reader has it laid out now.
    dp::ref<dpdoc::Location> start, end;
    call.reader->GetCurrentScreenLocations(start, end);
    call.reader->GetViewSize(job->screenWidth, job->screenHeight);
    job->screenFontSize = call.reader->GetFontSize();
    job->screenMargin = call.reader->GetPageMargin();
    TMUtil::MutexLock lock(TMRVU_ReaderKitLock);
    if (start && end) {
      // The ends of the screen travel as bookmark strings and not as location references, so the
      // print thread shares no location object with the reader. Both stay empty unless both ends
      // are known.
      job->screenStart = start->getBookmark().str();
      job->screenEnd = end->getBookmark().str();
    }
  }
  job->pageRangeText = call.text(2);
  job->pages = call.integers(1);
  // Ownership of the job passes to BeginThread. The answer tells only whether the thread was
  // started; the result of the printing arrives through the progress messages.
  return JSAnswer(c, BeginThread(std::move(job), PrintProc, "PrintThreadProc"));
}
JS_FUNCTION(RegisterEventListener) {
  Call call(c, self, argc, argv, ex, 2, {JSArg(0, kJSArgNonEmptyText), JSArg(1, kJSArgValue)});
  if (!call.ok()) return JSAnswer(c, JS_REFUSED());
  // The slot's name is put in front of the event, so a reader named "a" listens for onClick under
  // "aonClick" and readers with different names keep separate listeners.
  std::string fullName = SlotOf(c, self, JSReader::GetClass())->name + call.text(0);
  // Lookups take the first listener of a name, so a new one replaces the earlier.
  UnregisterJSEventListener(c, fullName);
  JSValueRef listener = call.value(1);
  // A value that is no callback, such as null, registers nothing. As the earlier listener is
  // already gone, this is how a page takes a listener off, and the answer is still OK.
  if (JSIsCallback(c, listener)) RegisterJSFunction(listener, c, fullName);
  return JSAnswer(c, ReturnCode(kReturnCode_OK));
}
JS_FUNCTION(Refresh) {
  Call call(c, self, argc, argv, ex, 0, {});
  if (!call.ok() || !call.document()) return JSAnswer(c, JS_REFUSED());
  // Works on the document through the manager, while Reload acts on this reader alone.
  TMRVU_DocumentManager::RefreshDocument(call.document());
  return JSAnswer(c, ReturnCode(kReturnCode_OK));
}
JS_FUNCTION(Reload) {
  Call call(c, self, argc, argv, ex, 0, {});
  // A document that is not reflowable is left as it is, and the page is not told, since null is
  // the answer either way.
  if (call.ok() && call.document() && call.document()->IsReflowable()) call.reader->Reload();
  return Null(c);
}
JS_FUNCTION(RemoveAnnotation) {
  Call call(c, self, argc, argv, ex, 1, {JSArg(0, kJSArgNonEmptyText)});
  if (!call.ok() || !call.document()) return JSAnswer(c, JS_REFUSED());
  return JSAnswer(c, Done(TMRVU_DocumentManager::RemoveAnnotation(call.document(), call.text(0))));
}
JS_FUNCTION(RemoveBookmark) {
  Call call(c, self, argc, argv, ex, 1, {JSArg(0, kJSArgNonEmptyText)});
  if (!call.ok() || !call.document()) return JSAnswer(c, JS_REFUSED());
  return JSAnswer(c, Done(TMRVU_DocumentManager::RemoveBookmark(call.document(), call.text(0))));
}
JS_FUNCTION(RemoveBookmarksOnCurrentScreen) {
  Call call(c, self, argc, argv, ex, 0, {});
  return JSAnswer(c,
                  call.ok() ? Done(call.reader->RemoveBookmarksOnCurrentScreen()) : JS_REFUSED());
}
JS_FUNCTION(Rotate) {
  Call call(c, self, argc, argv, ex, 1, {JSArg(0, kJSArgInt)});
  return JSAnswer(c, call.ok() ? Done(call.reader->Rotate(call.integer(0))) : JS_REFUSED());
}
JS_FUNCTION(SetCustomCursor) {
  Call call(c, self, argc, argv, ex, 1,
            {JSArg(0, kJSArgInt), JSArg(1, kJSArgText, JSValueVariant("")),
             JSArg(2, kJSArgInt, IntVariant(0)), JSArg(3, kJSArgInt, IntVariant(0))});
  if (!call.ok()) return JSAnswer(c, JS_REFUSED());
  std::string path = call.text(1);
  // Pages write paths with forward slashes; the reader is given backslashes, so cursors/pen.cur
  // becomes cursors\pen.cur.
  std::replace(path.begin(), path.end(), '/', '\\');
  return JSAnswer(c, call.reader->SetCustomCursor(path, call.integer(2), call.integer(3)));
}
JS_FUNCTION(SetSelection) {
  Call call(c, self, argc, argv, ex, 2, {JSArg(0, kJSArgObject), JSArg(1, kJSArgObject)});
  if (!call.ok() || !call.position(0) || !call.position(1)) return JSAnswer(c, JS_REFUSED());
  return JSAnswer(c, Done(call.reader->SetSelection(*call.position(0), *call.position(1))));
}
JS_FUNCTION(UndarkenAnnotations) {
  Call call(c, self, argc, argv, ex, 0, {});
  // The empty id names no annotation and asks the reader to take the darkening off.
  return JSAnswer(c, call.ok() ? Done(call.reader->DarkenAnnotation("")) : JS_REFUSED());
}
JS_FUNCTION(UpdateAnnotation) {
  Call call(c, self, argc, argv, ex, 1, {JSArg(0, kJSArgObject)});
  if (!call.ok()) return JSAnswer(c, JS_REFUSED());
  TMRVU_AnnotationItem item;
  // A description that does not convert answers the generic failure. Unlike a new note, an update
  // the store cannot take is not put on the waiting list; the page gets the failure and has to ask
  // again.
  if (!JSObjectToAnnotationItem(call.object(0), c, item)) return JSAnswer(c, Generic());
  return JSAnswer(c, Done(call.reader->UpdateAnnotation(item)));
}

// --- The find object ---------------------------------------------------------------------------

constexpr size_t kFoundTextLimit = 4096;

// The match with its text and, while it is on the screen, its boxes (none when it lies elsewhere).
JSValueRef FindAnswer(JSContextRef c, TMRVU_Reader* reader, bool found, const ClickInfo& info) {
  if (!found) return Null(c);
  // Filled by position, so the order must stay that of the fields in DocumentSection: document,
  // start, end, text, boxes.
  DocumentSection section{reader->GetDocument(), info.start, info.end, info.text, info.rects};
  // Text already delivered with the match is used as it is; the document is asked only when there
  // is none.
  if (section.text.empty() && section.document)
    section.document->GetText(section.text, kFoundTextLimit, info.start.get(), info.end.get());
  // Boxes that came with the match are kept, and otherwise the reader works them out from the two
  // ends.
  if (section.boxes.empty())
    reader->GetRangeRects("", info.start.get(), info.end.get(), section.boxes, TMRVU_GetFindColor(),
                          0);
  return DocumentSectionToJSObject(section, c);
}
JS_FUNCTION(FindForward) {
  // self is the find object here, which would not be recognised under the default Reader class.
  Call call(c, self, argc, argv, ex, 0, {}, JSReaderFindClass());
  if (!call.ok()) return Null(c);
  ClickInfo info;
  // The flag is the direction: false searches forward, true backward.
  bool found = call.reader->FindText(false, info);
  return FindAnswer(c, call.reader, found, info);
}
JS_FUNCTION(FindBackward) {
  Call call(c, self, argc, argv, ex, 0, {}, JSReaderFindClass());
  if (!call.ok()) return Null(c);
  ClickInfo info;
  bool found = call.reader->FindText(true, info);
  return FindAnswer(c, call.reader, found, info);
}
JS_FUNCTION(EnterFindAllMode) {
  Call call(c, self, argc, argv, ex, 0, {}, JSReaderFindClass());
  // False means either that the call was refused or that the reader did not enter the mode.
  return JSValueMakeBoolean(c, call.ok() && call.reader->EnterFindAllMode());
}
JS_FUNCTION(ExitFindAllMode) {
  Call call(c, self, argc, argv, ex, 0, {}, JSReaderFindClass());
  if (call.ok()) call.reader->ExitFindAllMode();
  return Null(c);
}
// The same text or option written again keeps the search where it is.
bool SetFindString(JSContextRef c, JSObjectRef self, JSStringRef, JSValueRef value, JSValueRef*) {
  TMRVU_Reader* r = ReaderOf(c, self, JSReaderFindClass());
  if (!r) return false;
  std::string text = JSValueToStdString(c, value);
  if (text == r->FindRange().text) return true;
  r->FindRange().text = text;
  // Set only after a real change, so that the next find begins a new search instead of going on
  // from the last match.
  r->FindRange().isFresh = true;
  return true;
}
JSValueRef GetFindString(JSContextRef c, JSObjectRef self, JSStringRef, JSValueRef*) {
  TMRVU_Reader* r = ReaderOf(c, self, JSReaderFindClass());
  return r ? JSMakeStringValue(c, r->FindRange().text) : Null(c);
}
// JavaScriptCore calls plain function pointers that carry no data, so the flag to work on has to
// be part of the type. One template then serves caseSensitive, startOnCurrentPage and wholeWord.
template <bool KitRange::*Member>
bool SetFindFlag(JSContextRef c, JSObjectRef self, JSStringRef, JSValueRef value, JSValueRef*) {
  TMRVU_Reader* r = ReaderOf(c, self, JSReaderFindClass());
  if (!r) return false;
  // Follows the page's truth rules: 0 and "" turn the option off, but the string "false" turns it
  // on.
  bool on = JSValueToBoolean(c, value);
  if (on == r->FindRange().*Member) return true;
  r->FindRange().*Member = on;
  r->FindRange().isFresh = true;
  return true;
}
template <bool KitRange::*Member>
JSValueRef GetFindFlag(JSContextRef c, JSObjectRef self, JSStringRef, JSValueRef*) {
  TMRVU_Reader* r = ReaderOf(c, self, JSReaderFindClass());
  return r ? JSValueMakeBoolean(c, r->FindRange().*Member) : Null(c);
}

// The hit colours are shared by every book: they work on any object.
template <uint32_t (*Get)(), void (*Set)(uint32_t)>
JSValueRef GetFindColour(JSContextRef c, JSObjectRef, JSStringRef, JSValueRef*) {
  // Answered as hex text, the form that SetFindColour parses, so a page can save the value and
  // write it back.
  return JSMakeStringValue(c, TMRVU_ToHexString(Get()));
}
template <uint32_t (*Get)(), void (*Set)(uint32_t)>
bool SetFindColour(JSContextRef c, JSObjectRef, JSStringRef, JSValueRef value, JSValueRef*) {
  // Only a string is taken: a number is refused and not converted, as its decimal digits would be
  // read as hex.
  if (!JSValueIsString(c, value)) return false;
  std::string text = JSValueToStdString(c, value);
  // An empty text is refused and leaves the colour as it was.
  if (text.empty()) return false;
  Set(TMRVU_ParseHexString(text));
  return true;
}

#undef JS_FUNCTION

// The page may assign the property but not delete it.
constexpr JSPropertyAttributes kSettable = kJSPropertyAttributeDontDelete;
constexpr JSPropertyAttributes kFixed =
    kJSPropertyAttributeReadOnly | kJSPropertyAttributeDontDelete;

// Rows without a setter are marked kFixed and rows with one kSettable; keep the two in step when
// adding a property.
const std::vector<JSPageProperty> kReaderValues = {
    {"annotationAuthorFilter", GetAuthorFilter, SetAuthorFilter, kSettable},
    {"chapterIndex", GetChapterIndex, SetChapterIndex, kSettable},
    {"currentLocation", GetCurrentLocation, nullptr, kFixed},
    {"fontSize", GetFontSize, SetFontSize, kSettable},
    {"lastStoreError", GetLastStoreError, nullptr, kFixed},
    {"pageCount", GetPageCount, nullptr, kFixed},
    {"pageIndex", GetPageIndex, nullptr, kFixed},
    {"primary", GetPrimary, SetPrimary, kSettable},
    {"reflowable", GetReflowable, nullptr, kFixed},
    {"speakingState", GetSpeakingState, nullptr, kFixed},
};

// All methods are kFixed, so a page cannot replace or delete them on the object.
const std::vector<JSPageMethod> kReaderFunctions = {
    {"addAnnotation", AddAnnotation, kFixed},
    {"addBookmarkOnCurrentScreen", AddBookmarkOnCurrentScreen, kFixed},
    {"addHighlight", AddHighlight, kFixed},
    {"advancePage", AdvancePage, kFixed},
    {"clearHighlights", ClearHighlights, kFixed},
    {"clearSelection", ClearSelection, kFixed},
    {"continueSpeaking", ContinueSpeaking, kFixed},
    {"copySelectionToClipboard", CopySelectionToClipboard, kFixed},
    {"darkenAnnotation", DarkenAnnotation, kFixed},
    {"enterAnnotationResizeMode", EnterAnnotationResizeMode, kFixed},
    {"exitAnnotationResizeMode", ExitAnnotationResizeMode, kFixed},
    {"getAllAnnotationAuthors", GetAllAnnotationAuthors, kFixed},
    {"getAnnotations", GetAnnotations, kFixed},
    {"getBookmarks", GetBookmarks, kFixed},
    {"getBookmarksOnCurrentScreen", GetBookmarksOnCurrentScreen, kFixed},
    {"getBoundingBoxes", GetBoundingBoxes, kFixed},
    {"getCurrentScreenLocations", GetCurrentScreenLocations, kFixed},
    {"getLocationForString", GetLocationForString, kFixed},
    {"getNearestLocation", GetNearestLocation, kFixed},
    {"getSelectionLocations", GetSelectionLocations, kFixed},
    {"getStringForLocation", GetStringForLocation, kFixed},
    {"getToc", GetToc, kFixed},
    {"navigateToLocation", NavigateToLocation, kFixed},
    {"navigateToPage", NavigateToPage, kFixed},
    {"pauseSpeaking", PauseSpeaking, kFixed},
    {"print", Print, kFixed},
    {"registerEventListener", RegisterEventListener, kFixed},
    {"refresh", Refresh, kFixed},
    {"reload", Reload, kFixed},
    {"removeAnnotation", RemoveAnnotation, kFixed},
    {"removeBookmark", RemoveBookmark, kFixed},
    {"removeBookmarksOnCurrentScreen", RemoveBookmarksOnCurrentScreen, kFixed},
    {"rotate", Rotate, kFixed},
    {"setCustomCursor", SetCustomCursor, kFixed},
    {"setSelection", SetSelection, kFixed},
    {"skipSpeakingBackward", SkipSpeakingBackward, kFixed},
    {"skipSpeakingForward", SkipSpeakingForward, kFixed},
    {"startSpeakingCurrentPage", StartSpeakingCurrentPage, kFixed},
    {"startSpeakingFromLocation", StartSpeakingFromLocation, kFixed},
    {"startSpeakingSelection", StartSpeakingSelection, kFixed},
    {"stopSpeaking", StopSpeaking, kFixed},
    {"storeWaitingMarks", StoreWaitingMarks, kFixed},
    {"undarkenAnnotations", UndarkenAnnotations, kFixed},
    {"updateAnnotation", UpdateAnnotation, kFixed},
};

// Each templated row names its member or its pair of colour functions twice, once for reading and
// once for writing, and the two must agree.
const std::vector<JSPageProperty> kFindValues = {
    {"caseSensitive", GetFindFlag<&KitRange::caseSensitive>, SetFindFlag<&KitRange::caseSensitive>,
     kSettable},
    {"findAllColor", GetFindColour<TMRVU_GetFindAllColor, TMRVU_SetFindAllColor>,
     SetFindColour<TMRVU_GetFindAllColor, TMRVU_SetFindAllColor>, kSettable},
    {"findColor", GetFindColour<TMRVU_GetFindColor, TMRVU_SetFindColor>,
     SetFindColour<TMRVU_GetFindColor, TMRVU_SetFindColor>, kSettable},
    {"startOnCurrentPage", GetFindFlag<&KitRange::startOnCurrentPage>,
     SetFindFlag<&KitRange::startOnCurrentPage>, kSettable},
    {"string", GetFindString, SetFindString, kSettable},
    {"wholeWord", GetFindFlag<&KitRange::wholeWord>, SetFindFlag<&KitRange::wholeWord>, kSettable},
};

const std::vector<JSPageMethod> kFindFunctions = {
    {"enterFindAllMode", EnterFindAllMode, kFixed},
    {"exitFindAllMode", ExitFindAllMode, kFixed},
    {"findForward", FindForward, kFixed},
    {"findBackward", FindBackward, kFixed},
};

// The left side is the constant a page reads from EVENTS; the right side is the event name it
// passes to registerEventListener, where the reader's name is put in front.
const JSTextConstant kEvents[] = {
    {"ANNOTATION_CLICK", "onAnnotationClick"},
    {"ANNOTATION_UPDATE", "onAnnotationUpdate"},
    {"BOOKMARK_UPDATE", "onBookmarkUpdate"},
    {"BOOK_CLOSE", "onBookClose"},
    {"BOOK_OPEN", "onBookOpen"},
    {"BOUNCING_BALL_UPDATE", "onBouncingBallUpdate"},
    {"CLICK", "onClick"},
    {"DOCUMENT_CSS", "onDocumentCss"},
    {"DOCUMENT_CUSTOM_CSS", "onDocumentCustomCss"},
    {"INTERNAL_NAVIGATION", "onInternalNavigation"},
    {"NATURAL_SIZE_CHANGE", "onNaturalSizeChange"},
    {"RCLICK", "onRClick"},
    {"SCREEN_END", "onScreenEnd"},
    {"SCROLL_UPDATE", "onScrollUpdate"},
    {"SELECTION_END", "onSelectionEnd"},
};
// The scale on which speakingState answers. UNKNOWN is also what it gives when there is no reader.
const JSNumericConstant kReadingState[] = {
    {"UNKNOWN", 0}, {"READING", 1}, {"NOT_READING", 2}, {"PAUSED", 3}};
const JSNumericConstant kCursorType[] = {{"TEXT", 0}};
// The numbers differ from those for annotations: DELETE is 2 here but 3 below, so the two sets
// must not be mixed.
const JSNumericConstant kBookmarkAction[] = {{"ADD", 0}, {"MODIFY", 1}, {"DELETE", 2}};
const JSNumericConstant kAnnotationAction[] = {
    {"ADD", 0}, {"MODIFY", 1}, {"MODIFY_RESIZE", 2}, {"DELETE", 3}};

// Takes the length from the array's type, so the count passed to JSSetConstants follows the table,
// and a plain pointer does not compile.
template <size_t N>
constexpr size_t Count(const JSNumericConstant (&)[N]) {
  return N;
}

}  // namespace

// Installs the function that print jobs call; an empty one removes it. A job that has already made
// its copy goes on with the old function.
void JSSetPrintDocumentPages(JSPrintDocumentPages print) {
  std::lock_guard<std::mutex> lock(g_printLock);
  delete g_print;
  g_print = print ? new JSPrintDocumentPages(std::move(print)) : nullptr;
}

// The class is made once, on first use, and kept, because objects are recognised by comparing
// against this same class. The tables above must be constructed by then, so it must not be called
// from the static initialisation of another source file.
JSClassRef JSReader::GetClass() {
  static JSClassRef made = JSMakePageClass({.name = "Reader",
                                            .methods = kReaderFunctions,
                                            .properties = kReaderValues,
                                            .finalize = FinalizeSlot});
  return made;
}

// Made once like the Reader class, and with the same finalizer, since its objects also hold a
// SlotPtr.
JSClassRef JSReaderFindClass() {
  static JSClassRef made = JSMakePageClass({.name = "Find",
                                            .methods = kFindFunctions,
                                            .properties = kFindValues,
                                            .finalize = FinalizeSlot});
  return made;
}

// Builds the page's Reader with its id, find object and constants, and hands the caller a share of
// the slot. After success the slot has three owners: the caller, the Reader object and the find
// object. Callbacks look the reader up in the slot on each call, so setting slot->reader to null
// turns both page objects off at once.
JSObjectRef JSReader::MakeObject(JSContextRef context, TMRVU_Reader* reader,
                                 const std::string& name, std::shared_ptr<JSReaderSlot>& slot) {
  // Returns before slot is touched, so the caller's pointer keeps its earlier value.
  if (!context || !reader) return nullptr;
  slot = std::make_shared<JSReaderSlot>();
  slot->reader = reader;
  slot->name = name;
  // The new SlotPtr belongs to the object and is deleted by FinalizeSlot.
  JSObjectRef object = JSObjectMake(context, GetClass(), new SlotPtr(slot));
  if (!object) return nullptr;
  JSSetStringProperty(context, object, "id", name, kJSAttrReadOnly);
  // The find object gets its own share of the slot, so it still works if the page keeps it after
  // letting go of the Reader.
  JSSetProperty(context, object, "find",
                JSObjectMake(context, JSReaderFindClass(), new SlotPtr(slot)), kJSAttrReadOnly);
  JSMakeConstantsObject("EVENTS", context, object, kEvents, sizeof(kEvents) / sizeof(kEvents[0]));
  JSSetConstants(Count(kReadingState), context, object, "READING_STATE", kReadingState);
  JSSetConstants(Count(kCursorType), context, object, "CURSOR_TYPE", kCursorType);
  JSSetConstants(Count(kBookmarkAction), context, object, "BOOKMARK_ACTION", kBookmarkAction);
  JSSetConstants(Count(kAnnotationAction), context, object, "ANNOTATION_ACTION", kAnnotationAction);
  return object;
}

TMRVU_Reader* JSReader::GetReader(JSContextRef context, JSValueRef value) {
  // Looks the value up as a Reader object, not as a find object, and gives null when no reader is
  // found.
  return ReaderOf(context, value, GetClass());
}
