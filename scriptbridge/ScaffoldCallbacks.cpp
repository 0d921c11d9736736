/*
 * Turns native happenings into calls of the page's JavaScript listeners. Most functions pack their
 * values into variants and go through Fire, which asks the bridge host for the main frame's
 * context at the moment of the call. The close and About commands look their listener up
 * themselves, since they need its answer or its presence. The sync report is queued instead and
 * touches no script context here, which is what lets it come from any thread.
 */
#include "scriptbridge/ScaffoldCallbacks.h"

#include "foundation/Log.h"
#include "platform/IndexerStatus.h"
#include "scriptbridge/JSBinding.h"
#include "scriptbridge/JSBridgeHost.h"
#include "scriptbridge/JSConversions.h"
#include "scriptbridge/JSPageCalls.h"

namespace {

JSContextRef MainContext() { return JSGetBridgeHost().GetMainFrameGlobalContext(); }

void Fire(const std::string& name, const JSValueVariantList& arguments, bool hold) {
  FireJSEvent(MainContext(), &arguments, std::string(), name, hold);
}

// Set while the onCallbackException listener runs. It is per thread, so a report on one thread
// does not silence one on another.
thread_local bool t_inExceptionListener = false;

}  // namespace

void TMRVWKG_OnZoom(int32_t delta, int32_t mouseX, int32_t mouseY) {
  JSContextRef context = MainContext();
  if (!context) return;
  JSObjectRef info = JSMakeObject(context, JSGetClass("ZoomInfo"), nullptr, true);
  if (!info) return;
  JSSetIntProperty(context, info, "delta", delta, kJSAttrNone);
  JSSetIntProperty(context, info, "mouseX", mouseX, kJSAttrNone);
  JSSetIntProperty(context, info, "mouseY", mouseY, kJSAttrNone);
  Fire("onZoom", {JSValueVariant(info)}, false);
  // Balances the protection asked for by the last argument of JSMakeObject; without it the object
  // would outlive the event.
  JSValueUnprotect(context, info);
}

bool TMRVWKG_OnAppClose() {
  JSValueRef listener = FindEventListener("onAppClose");
  if (!listener) return true;
  // Only the exact text "false" keeps the application open; any other answer, an empty one
  // included, lets it close.
  return RunJSFunction(MainContext(), std::string(), listener, {}) != "false";
}

bool TMRVWKG_OnAbout() {
  JSValueRef listener = FindEventListener("onAbout");
  if (!listener) return false;
  // The answer is dropped: the listener's presence alone decides that the command was taken.
  RunJSFunction(MainContext(), std::string(), listener, {});
  return true;
}

void TMRVWKG_OnOrientationChange(int32_t orientation) {
  Fire("onOrientationChange", {JSValueVariant(orientation)}, false);
}

void TMRVWKG_FireTextArrayEvent(const std::vector<std::string>& paths, const std::string& name) {
  if (paths.empty()) return;
  JSContextRef context = MainContext();
  JSObjectRef array = JSMakeStringArray(context, paths);
  if (!array) return;
  // The collector does not see references held in C++ heap memory, so the array is protected while
  // the listeners run.
  JSValueProtect(context, array);
  Fire(name, {JSValueVariant(array)}, false);
  JSValueUnprotect(context, array);
}

void TMRVWKG_OnDragFiles(const std::vector<std::string>& paths) {
  TMRVWKG_FireTextArrayEvent(paths, "onDragFiles");
}

void TMRVWKG_OnDropBox(const std::vector<std::string>& paths) {
  TMRVWKG_FireTextArrayEvent(paths, "onDropBox");
}

void TMRVWKG_OnProtocol(const std::string& commandLine) {
  TMUtil::Log("GLUE", TMUtil::kLogSucc, "ScaffoldCallbacks", 0, "TMRVWKG_OnProtocol",
              "TMRVWKG_OnProtocol command-line: %s", TMUtil::LogExcerpt(commandLine).c_str());
  std::string prefix;
  std::string body;
  size_t colon = commandLine.find(':');
  // Splits at the first colon: "app:open:12" gives "app" and "open:12". Without a colon both parts
  // stay empty and the event still goes out.
  if (colon != std::string::npos) {
    prefix = commandLine.substr(0, colon);
    body = commandLine.substr(colon + 1);
  }
  Fire("onProtocol", {JSValueVariant(prefix), JSValueVariant(body)}, true);
}

void TMRVWKG_OnIndexerStatus(int32_t status, const std::string& ean) {
  Fire("onIndexerStatus", {JSValueVariant(status), JSValueVariant(ean)}, true);
}

void TMRVWKG_OnThumbnailStatus(int32_t status, const std::string& ean) {
  Fire("onThumbnailStatus", {JSValueVariant(status), JSValueVariant(ean)}, true);
}

void DispatchIndexerStatus(int32_t code, const std::string& ean) {
  // Codes 1 to 4 pass unchanged, 5 and 6 arrive as 2, and 7 and 8 go to the thumbnail listener. A
  // code without a case, such as 9, is dropped.
  switch (code) {
    case 1:
    case 2:
    case 3:
    case 4: TMRVWKG_OnIndexerStatus(code, ean); break;
    case 5:
    case 6:
      // The run ended without finishing; for the page the run is over.
      TMRVWKG_OnIndexerStatus(2, ean);
      break;
    case 7:
    case 8: TMRVWKG_OnThumbnailStatus(code, ean); break;
    // Unlike the other codes, these two carry a third argument, the problem's text.
    case 11:
    case static_cast<int32_t>(kIndexerDatabaseProblem):
      // A file of the book, or the indexer's copy of the library, could not be written: the
      // page shows why (code 12 names no book; its empty words say the copy is made again).
      Fire("onIndexerStatus",
           {JSValueVariant(code), JSValueVariant(ean), JSValueVariant(TMRVU_IndexerProblem(ean))},
           true);
      break;
    default: break;
  }
}

void TMRVWKG_OnCallbackException(JSValueRef exception) {
  if (t_inExceptionListener) {
    TMUtil::Log("GLUE", TMUtil::kLogError, "ScaffoldCallbacks", 0, "TMRVWKG_OnCallbackException",
                "%s", "the onCallbackException listener threw; not reported again");
    return;
  }
  // Must be set before Fire: a throw in the listener comes back into this function before Fire
  // returns, and without the flag would report itself over and over.
  t_inExceptionListener = true;
  Fire("onCallbackException", {JSValueVariant(exception)}, false);
  t_inExceptionListener = false;
}

void TMRVWKG_OnSynchronizeComplete(const SyncDelta& delta) {
  if (delta.empty()) return;
  std::string text = "Sending sync delta to JS:\n";
  for (const auto& category : delta) {
    text += "[" + category.first + "]: ";
    for (const std::string& id : category.second) text += id + ", ";
    text += "\n";
  }
  // The text goes in as an argument of "%s", so a percent sign in an id is not read as a format.
  TMUtil::Log("GLUE", TMUtil::kLogSucc, "ScaffoldCallbacks", 0, "TMRVWKG_OnSynchronizeComplete",
              "%s", text.c_str());
  QueueJSEvent("onSynchronizeComplete", {JSValueVariant(delta)});
}
