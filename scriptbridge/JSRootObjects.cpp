/*
 * Builds the object tree that a page script reaches by calling getApis. The first accepted call
 * creates the root object, hangs the scaffold with its service objects and constants on it, and
 * caches it for later calls. The speech functions share one lazily created voice and one pending
 * callback, while the analytics method hands its work to a worker thread that answers through a
 * queued call. Root, voice and callback are plain file-level variables without a lock, so code
 * touching them has to stay on the UI thread. JSReleaseRootObjects puts them back to their
 * starting state.
 */
#include "scriptbridge/JSRootObjects.h"

#include "scriptbridge/JSBinding.h"
#include "scriptbridge/JSBridgeHost.h"
#include "scriptbridge/JSConversions.h"
#include "scriptbridge/PageObjects.h"

namespace {

constexpr const char* kScaffoldSource = "JsScaffold";

// True until the first accepted getApis call. From then on it follows HasWebInspectorFolder, so
// without that folder a second call gets null until JSReleaseRootObjects sets the flag again.
bool g_handOut = true;
JSObjectRef g_apis = nullptr;
JSVoiceHandle g_voice = nullptr;
// Registered with RegisterJSFunction when stored, so whoever replaces or clears it also has to
// pair that with UnregisterJSFunction.
JSValueRef g_speechCallback = nullptr;

// May return null, so callers check the result. A failed creation is not remembered: the next call
// tries again.
JSVoiceHandle SharedVoice() {
  if (!g_voice) g_voice = JSGetBridgeHost().CreateVoice();
  return g_voice;
}

// Both the finalizer and JSReleaseRootObjects call this, in either order. Clearing the handle
// makes the later call find nothing to release.
void ReleaseVoice() {
  if (!g_voice) return;
  JSGetBridgeHost().ReleaseVoice(g_voice);
  g_voice = nullptr;
}

JSValueRef Null(JSContextRef context) { return JSValueMakeNull(context); }

// Chatterbox members.
void ChatterboxInitialize(JSContextRef, JSObjectRef) { SharedVoice(); }

// A finalizer gets no context and must not use functions that need one, so it releases the voice
// but leaves the pending callback alone.
void ChatterboxFinalize(JSObjectRef) { ReleaseVoice(); }

// Without a voice the page reads 0 instead of getting an exception.
JSValueRef ChatterboxState(JSContextRef context, JSObjectRef, JSStringRef, JSValueRef*) {
  JSVoiceHandle voice = SharedVoice();
  int32_t state = voice ? JSGetBridgeHost().GetSpeakingState(voice) : 0;
  return JSValueMakeNumber(context, state);
}

// Reading this property can create the voice, because speech counts as supported when a voice
// exists and the host reports speech as available.
JSValueRef ChatterboxSupported(JSContextRef context, JSObjectRef, JSStringRef, JSValueRef*) {
  JSVoiceHandle voice = SharedVoice();
  return JSValueMakeBoolean(context, voice && JSGetBridgeHost().IsSpeechAvailable());
}

JSValueRef ChatterboxContinue(JSContextRef context, JSObjectRef, JSObjectRef, size_t,
                              const JSValueRef[], JSValueRef*) {
  if (JSVoiceHandle voice = SharedVoice()) JSGetBridgeHost().ResumeVoice(voice);
  return Null(context);
}

JSValueRef ChatterboxOpenSettings(JSContextRef context, JSObjectRef, JSObjectRef, size_t,
                                  const JSValueRef[], JSValueRef*) {
  if (SharedVoice()) JSGetBridgeHost().OpenSpeechControlPanel();
  return Null(context);
}

JSValueRef ChatterboxPause(JSContextRef context, JSObjectRef, JSObjectRef, size_t,
                           const JSValueRef[], JSValueRef*) {
  if (JSVoiceHandle voice = SharedVoice()) JSGetBridgeHost().PauseSpeaking(voice);
  return Null(context);
}

JSValueRef ChatterboxSay(JSContextRef context, JSObjectRef, JSObjectRef, size_t argumentCount,
                         const JSValueRef arguments[], JSValueRef* exception) {
  JSVoiceHandle voice = SharedVoice();
  if (!voice) return Null(context);
  const JSArgumentSpec specs[] = {{1, kJSArgValue, {}}, {2, kJSArgNonEmptyText, {}}};
  JSArgumentMap args;
  // Arguments are checked before the pending callback is touched, so a refused call leaves the
  // callback of an earlier say in place.
  if (!JSChatterbox::ExtractArguments(arguments, exception, context, argumentCount, specs, args))
    return Null(context);
  if (args[1].IsNonZero()) {
    // A second say before the end of the first replaces its callback, which is let go.
    if (g_speechCallback) UnregisterJSFunction(context, g_speechCallback);
    g_speechCallback = args[1].GetValue();
    RegisterJSFunction(g_speechCallback, context, std::string());
  }
  // Comes after the callback is stored and registered, so CallSpeechCallback finds it even when
  // the speech ends at once.
  JSGetBridgeHost().SpeakText(voice, args[2].text, 0);
  return Null(context);
}

JSValueRef ChatterboxStop(JSContextRef context, JSObjectRef, JSObjectRef, size_t,
                          const JSValueRef[], JSValueRef*) {
  if (JSVoiceHandle voice = SharedVoice()) JSGetBridgeHost().StopSpeaking(voice);
  return Null(context);
}

// Runs on the worker that GetAnalyticsData starts. It hands the callback to QueueJSCall instead of
// running page code here, with the return code as first argument and the record as second.
// ThreadBody ignores the code returned at the end, so the page learns the outcome from the queued
// call.
ReturnCode GetAnalyticsDataThreadProc(BeginThreadParam* data) {
  AnalyticsData record;
  GatherAnalyticsData(record);
  QueueJSCall("Scaffold.getAnalyticsData callback", data->callback,
              {JSValueVariant(ReturnCode(kReturnCode_OK, kScaffoldSource, __LINE__)),
               JSValueVariant(record)});
  return ReturnCode(kReturnCode_OK);
}

// Left is the constant a page script names, right the event text it stands for: ABOUT gives
// "onAbout".
const JSTextConstant kEvents[] = {
    {"ABOUT", "onAbout"},
    {"APP_CLOSE", "onAppClose"},
    {"CALLBACK_EXCEPTION", "onCallbackException"},
    {"DRAG_FILES", "onDragFiles"},
    {"DROP_BOX", "onDropBox"},
    {"ENTER_OS_FULL_SCREEN", "onEnterOsFullScreen"},
    {"EXIT_OS_FULL_SCREEN", "onExitOsFullScreen"},
    {"INDEXER_STATUS", "onIndexerStatus"},
    {"ORIENTATION", "onOrientationChange"},
    {"PROTOCOL", "onProtocol"},
    {"THUMBNAIL_STATUS", "onThumbnailStatus"},
    {"ZOOM", "onZoom"},
};
const JSNumericConstant kSortOrder[] = {{"NONE", 0},
                                        {"BY_SCORE", 1},
                                        {"BY_PAGE", 2},
                                        {"BY_SCORE_THEN_PAGE", 3},
                                        {"BY_PAGE_THEN_SCORE", 4}};
const JSNumericConstant kReadingState[] = {
    {"UNKNOWN", 0}, {"READING", 1}, {"NOT_READING", 2}, {"PAUSED", 3}};
// The values are not consecutive and must match what native code puts into ProgressData:
// JSPrintProgress_Post, for one, ends a print job with status 5, which is COMPLETED here.
const JSNumericConstant kProgressStatus[] = {{"NONE", 0},
                                             {"DOWNLOADING", 1},
                                             {"UPGRADING_ANNOTATIONS", 3},
                                             {"CREATING_COVERS", 4},
                                             {"COMPLETED", 5}};
const JSNumericConstant kBrowseFileDialogType[] = {{"OPEN", 0}, {"OPEN_MULTIPLE", 1}, {"SAVE", 2}};
const JSNumericConstant kScreenOrientation[] = {{"PORTRAIT", 0}, {"LANDSCAPE", 1}};
const JSNumericConstant kIndexerStatus[] = {
    {"STARTED", 1}, {"FINISHED", 2}, {"STARTED_EAN", 3}, {"FINISHED_EAN", 4}};
// These numbers do not overlap the 1 to 4 of the indexer table, although both tables use the names
// STARTED_EAN and FINISHED_EAN.
const JSNumericConstant kThumbnailStatus[] = {{"STARTED_EAN", 7}, {"FINISHED_EAN", 8}};

// N is deduced from the array, so the count passed on follows the table when a row is added. A
// pointer to a table will not compile here.
template <size_t N>
void SetNumbers(JSContextRef context, JSObjectRef object, const char* name,
                const JSNumericConstant (&table)[N]) {
  JSSetConstants(N, context, object, name, table);
}

}  // namespace

JSClassRef JSScaffold::GetClass() {
  static JSClassRef jsClass = JSMakePageClass(
      {.name = "Scaffold", .methods = {{"getAnalyticsData", JSScaffold::GetAnalyticsData}}});
  return jsClass;
}

// Creating an object of this class runs ChatterboxInitialize, so the voice is requested as soon as
// MakeObject builds the scaffold, not at the first say.
JSClassRef JSChatterbox::GetClass() {
  static JSClassRef jsClass = JSMakePageClass({
      .name = "Chatterbox",
      .methods = {{"continue", ChatterboxContinue},
                  {"openSpeechSettings", ChatterboxOpenSettings},
                  {"pause", ChatterboxPause},
                  {"say", ChatterboxSay},
                  {"stop", ChatterboxStop}},
      .properties = {{"state", ChatterboxState, nullptr, kJSAttrReadOnly},
                     {"supported", ChatterboxSupported, nullptr, kJSAttrReadOnly}},
      .initialize = ChatterboxInitialize,
      .finalize = ChatterboxFinalize,
  });
  return jsClass;
}

JSObjectRef JSScaffold::MakeObject(JSContextRef context) {
  if (!context) return nullptr;
  JSObjectRef scaffold = JSObjectMake(context, GetClass(), nullptr);
  if (!scaffold) return nullptr;
  // Protected before anything else is allocated, so a garbage collection during the loop below
  // cannot take the half-built scaffold.
  JSValueProtect(context, scaffold);
  static const char* const kServices[] = {"App",     "Chatterbox", "FileSystem", "LocalKV",
                                          "Network", "Passwords",  "Platform",   "Print",
                                          "Search",  "Ui",         "Utility"};
  for (const char* service : kServices) {
    std::string name = service;
    // Chatterbox is the one service whose class is built here; the host supplies the others by
    // name.
    JSClassRef jsClass =
        name == "Chatterbox" ? JSChatterbox::GetClass() : JSGetBridgeHost().GetServiceClass(name);
    if (!jsClass) continue;  // that service is not part of this build yet
    JSObjectRef object = JSObjectMake(context, jsClass, nullptr);
    // A service object that cannot be made is left out, and the scaffold is still returned with
    // the remaining ones.
    if (!object) continue;
    JSValueProtect(context, object);
    JSSetProperty(context, scaffold, JSPropertyNameOf(name), object, kJSAttrReadOnly);
  }
  SetConstants(context, scaffold);
  return scaffold;
}

// Each table is attached under its group name, so a script reads PAUSED of READING_STATE as 3.
// Renaming a group or an entry breaks scripts that use it.
void JSScaffold::SetConstants(JSContextRef context, JSObjectRef object) {
  JSMakeConstantsObject("EVENTS", context, object, kEvents, std::size(kEvents));
  SetNumbers(context, object, "SEARCH_RESULTS_SORT_ORDER", kSortOrder);
  SetNumbers(context, object, "READING_STATE", kReadingState);
  SetNumbers(context, object, "PROGRESS_STATUS", kProgressStatus);
  SetNumbers(context, object, "BROWSE_FILE_DIALOG_TYPE", kBrowseFileDialogType);
  SetNumbers(context, object, "SCREEN_ORIENTATION", kScreenOrientation);
  SetNumbers(context, object, "INDEXER_STATUS", kIndexerStatus);
  SetNumbers(context, object, "THUMBNAIL_STATUS", kThumbnailStatus);
}

bool JSScaffold::ExtractArguments(const JSValueRef arguments[], JSValueRef* exception,
                                  JSContextRef context, size_t argumentCount,
                                  const JSArgumentSpec specs[], JSArgumentMap& out) {
  return JSExtractArguments(arguments, exception, context, argumentCount, 1, 1, specs, out);
}

bool JSChatterbox::ExtractArguments(const JSValueRef arguments[], JSValueRef* exception,
                                    JSContextRef context, size_t argumentCount,
                                    const JSArgumentSpec specs[], JSArgumentMap& out) {
  return JSExtractArguments(arguments, exception, context, argumentCount, 2, 2, specs, out);
}

JSValueRef JSScaffold::GetAnalyticsData(JSContextRef context, JSObjectRef, JSObjectRef,
                                        size_t argumentCount, const JSValueRef arguments[],
                                        JSValueRef* exception) {
  // Stays the answer when the arguments are not accepted. Otherwise the page gets the result of
  // starting the thread; the figures follow later through the callback.
  ReturnCode answer = JSRefused(kScaffoldSource, __LINE__);
  const JSArgumentSpec specs[] = {{1, kJSArgValue, {}}};
  JSArgumentMap args;
  if (ExtractArguments(arguments, exception, context, argumentCount, specs, args)) {
    // Building the parameter registers the callback, which keeps it usable after this call
    // returns. BeginThread owns the parameter from here and unregisters the callback if no thread
    // starts.
    answer = BeginThread(std::make_unique<BeginThreadParam>(args[1].GetValue(), context),
                         GetAnalyticsDataThreadProc, "GetAnalyticsDataThread");
  }
  return JSAnswer(context, answer);
}

// The host calls run one after another on the calling thread, so a slow one delays the whole
// record. GetAnalyticsData therefore runs this on a worker.
void GatherAnalyticsData(AnalyticsData& record) {
  JSBridgeHost& host = JSGetBridgeHost();
  record.adapterProperties = host.GetNetworkAdapters();
  record.cpuMhz = host.GetCpuMhz();
  record.downloadedFileCount = host.CountLibraryFolderFiles();
  record.downloadSpeed = host.MeasureDownloadSpeed();
  int32_t freeMb = -1;
  int32_t sizeMb = -1;
  // A failed query may have written one of the two values, so both are reset. If the host sets 500
  // free and then fails, the record still holds -1 and -1.
  if (!host.GetFileSystemSizeMb(freeMb, sizeMb)) freeMb = sizeMb = -1;
  record.fileSystemFreeMb = freeMb;
  record.fileSystemSizeMb = sizeMb;
  record.indexFileCount = host.CountIndexFiles();
  record.ramSizeMb = host.GetRamSizeMb();
  record.sideloadedFileCount = host.CountSideloadedFiles();
}

void CallSpeechCallback(JSContextRef context) {
  if (!g_speechCallback) return;
  JSValueRef callback = g_speechCallback;
  // Cleared before the page function runs, because that function may call say again. Clearing
  // afterwards would lose the new callback, and say would unregister the one still running.
  g_speechCallback = nullptr;
  RunJSFunction(context, std::string(), callback, {});
  // Unregistered after the call, so the function stays registered for as long as it runs.
  UnregisterJSFunction(context, callback);
}

void DropSpeechCallback(JSContextRef context) {
  if (!g_speechCallback) return;
  JSValueRef callback = g_speechCallback;
  g_speechCallback = nullptr;
  // Unregistering needs a context; without one the callback is just forgotten.
  if (context) UnregisterJSFunction(context, callback);
}

void getApis(JSContextRef context) {
  if (!context || !JSIsTrustedContext(context)) return;
  JSObjectRef global = JSContextGetGlobalObject(context);
  JSStringRef name = JSStringCreateWithUTF8CString("getApis");
  // The global object holds the function: protecting it too would keep every reloaded
  // frame's global object alive.
  JSObjectRef function = JSObjectMakeFunctionWithCallback(context, name, GetApisCallback);
  JSStringRelease(name);
  JSSetProperty(context, global, "getApis", function, kJSAttrNone);

  JSValueRef exception = nullptr;
  // The date's value does not matter. It is made to reach the constructor through a real Date
  // object, so a page variable named Date has no influence. If this fails, the constructor set
  // earlier stays.
  JSObjectRef date = JSObjectMakeDate(context, 0, nullptr, &exception);
  if (date && !exception) {
    JSObjectRef constructor = JSGetObjectProperty(context, date, "constructor");
    if (constructor) JSSetPageDateConstructor(context, constructor);
  }
}

JSValueRef GetApisCallback(JSContextRef context, JSObjectRef, JSObjectRef, size_t,
                           const JSValueRef[], JSValueRef*) {
  if (!JSIsTrustedContext(context) || !g_handOut) return JSValueMakeNull(context);
  // Changes the flag for the next call, not this one: the call that turns it false still goes on
  // to return the root object.
  g_handOut = JSGetBridgeHost().HasWebInspectorFolder();
  if (!g_apis) {
    g_apis = JSObjectMake(context, JSGetClass("Apis"), nullptr);
    if (g_apis) {
      // The collector does not see a C++ global as a reference, so the cached root needs this
      // protection until JSReleaseRootObjects undoes it.
      JSValueProtect(context, g_apis);
      JSBridgeHost& host = JSGetBridgeHost();
      JSSetProperty(context, g_apis, "cirrolink", host.MakeCirrolinkObject(context),
                    kJSAttrReadOnly);
      JSSetProperty(context, g_apis, JSScaffold::GetPropertyName(), JSScaffold::MakeObject(context),
                    kJSAttrReadOnly);
      JSSetProperty(context, g_apis, "returnCodes", host.MakeReturnCodesObject(context),
                    kJSAttrReadOnly);
    }
  }
  return g_apis ? static_cast<JSValueRef>(g_apis) : JSValueMakeNull(context);
}

void JSReleaseRootObjects(JSContextRef context) {
  if (g_speechCallback) {
    UnregisterJSFunction(context, g_speechCallback);
    g_speechCallback = nullptr;
  }
  if (g_apis && context) JSValueUnprotect(context, g_apis);
  g_apis = nullptr;
  g_handOut = true;
  ReleaseVoice();
  // Drops the Date constructor that getApis stored, which belongs to a context that is going away.
  JSSetPageDateConstructor(nullptr, nullptr);
}
