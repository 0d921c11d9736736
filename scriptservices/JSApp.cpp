/*
 * Provides the page's App and Analytics objects as tables of native handlers. Short calls go
 * straight to the platform provider, the store or the log and answer at once. The database upgrade
 * and the analytics dispatch go through BeginThread, and their workers report back with
 * QueueJSCall. An upgrade sends a message per reported step and then a last one with status 5, all
 * under the key kept in its thread data. The two add methods only queue a record and log it;
 * dispatch is what starts the upload.
 */
#include "scriptservices/JSApp.h"

#include <cstdio>

#include "cloud/Analytics.h"
#include "cloudops/AnalyticsWrappers.h"
#include "foundation/Config.h"
#include "foundation/EarlyLog.h"
#include "foundation/Log.h"
#include "platform/AppDataLayout.h"
#include "platform/LogBundle.h"
#include "platform/PlatformProvider.h"
#include "platform/SystemInfo.h"
#include "library/LibraryUpgrades.h"
#include "library/RemoteConfig.h"
#include "scriptbridge/JSBinding.h"
#include "scriptbridge/JSConversions.h"
#include "scriptbridge/JSPageCalls.h"
#include "scriptbridge/PageObjects.h"
#include "scriptservices/ExclusiveThreads.h"
#include "scriptservices/ServiceThreads.h"
#include "store/Librarian.h"

namespace {

constexpr const char* kAppSource = "JSApp";
constexpr const char* kAnalyticsSource = "JSAnalytics";

// The provider is looked up on each call, so one that is set later is picked up, and the stub
// stands in while there is none; callers need no null check.
TMRVP_IPlatformProvider& Provider() {
  static PlatformProviderStub stub;
  TMRVP_IPlatformProvider* p = TMRVP_GetPlatformProvider();
  return p ? *p : stub;
}

// ---- App values --------------------------------------------------------------------------------

JSValueRef GetCachedRemoteConfig(JSContextRef ctx, JSObjectRef, JSStringRef, JSValueRef*) {
  return JSMakeStringValue(ctx, TMRVU_ReadCachedRemoteConfig());
}
// A constant answer, used for secureDataWiped.
JSValueRef GetFalse(JSContextRef ctx, JSObjectRef, JSStringRef, JSValueRef*) {
  return JSValueMakeBoolean(ctx, false);
}
// What the store's open did with a damaged database: the page offers the set-aside copy.
JSValueRef GetCorruptedDatabaseBackup(JSContextRef ctx, JSObjectRef, JSStringRef, JSValueRef*) {
  // One lock covers both reads, so the flag and the path come from the same state of the store.
  // The page gets an empty string when the database was not damaged.
  TMInternal::LibrarianLock lock(TMInternal::LibrarianLock::Mode::Locked);
  return JSMakeStringValue(ctx,
                           lock->databaseWasCorrupted() ? lock->corruptedDatabaseBackup() : "");
}
JSValueRef GetDatabaseWasCorrupted(JSContextRef ctx, JSObjectRef, JSStringRef, JSValueRef*) {
  TMInternal::LibrarianLock lock(TMInternal::LibrarianLock::Mode::Locked);
  return JSValueMakeBoolean(ctx, lock->databaseWasCorrupted());
}
JSValueRef GetHasInspector(JSContextRef ctx, JSObjectRef, JSStringRef, JSValueRef*) {
  return JSValueMakeBoolean(ctx, TMRVP_HasWebInspectorFolder());
}
JSValueRef GetSourceId(JSContextRef ctx, JSObjectRef, JSStringRef, JSValueRef*) {
  const std::string& id = TMRVU_Config().sourceID;
  // An empty configured id is replaced by this fixed one, so the page gets a non-empty value
  // either way.
  return JSMakeStringValue(ctx, id.empty() ? std::string("P001000007") : id);
}

// ---- App methods -------------------------------------------------------------------------------

JSValueRef CheckForUpdates(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t, const JSValueRef[],
                           JSValueRef*) {
  Provider().CheckForUpdates();
  return JSValueMakeNull(ctx);
}

JSValueRef Close(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc, const JSValueRef argv[],
                 JSValueRef* exception) {
  // The code is optional: close() passes 0. If the argument is not accepted nothing is closed, and
  // the page gets null in both cases.
  JSCall call(ctx, argc, argv, exception, 0, {JSArg(1, kJSArgInt, JSDefaultInt(0))});
  if (call.ok()) Provider().Close(call.integer(1), {});
  return JSValueMakeNull(ctx);
}

JSValueRef CopyLogToClipboard(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t,
                              const JSValueRef[], JSValueRef*) {
  // The bundle masks passwords and tokens already; masking again costs nothing and keeps the
  // clipboard free of secrets whatever a log line looked like.
  // Banners alone are no log: with no log text the clipboard is left alone.
  const std::vector<std::string> paths = TMRVU_GetLogBundlePaths();
  bool anyText = false;
  // Once one file has text, the short circuit keeps the remaining files from being read here.
  for (const std::string& path : paths) anyText = anyText || !TMRVU_ReadFileToString(path).empty();
  if (!anyText) return JSValueMakeBoolean(ctx, false);
  std::string text = TMRVU_MaskSecretsInLog(TMRVU_BuildLogBundle(paths));
  return JSValueMakeBoolean(ctx, TMRVP_SetClipboardText(text));
}

JSValueRef GetStartupProtocolData(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t,
                                  const JSValueRef[], JSValueRef*) {
  std::string prefix, body;
  GetJSProtocolHold(prefix, body);
  // An empty prefix means that no protocol data is held. An empty body alone does not count as
  // that and is passed on.
  if (prefix.empty()) return JSValueMakeNull(ctx);
  JSObjectRef data = JSObjectMake(ctx, JSGetClass("ProtocolData"), nullptr);
  if (!data) return JSValueMakeNull(ctx);
  JSSetStringProperty(ctx, data, "prefix", prefix, kJSAttrReadOnly);
  JSSetStringProperty(ctx, data, "body", body, kJSAttrReadOnly);
  return data;
}

JSValueRef LogMessage(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                      const JSValueRef argv[], JSValueRef* exception) {
  JSCall call(ctx, argc, argv, exception, 1, {JSArg(1, kJSArgNonEmptyText)});
  // The page's text is an argument to "%s" and not the format itself, so a percent sign in it is
  // logged as it stands.
  if (call.ok()) TMRVU_LogMessage("%s", call.text(1).c_str());
  return JSValueMakeNull(ctx);
}

JSValueRef RegisterEventListener(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                                 const JSValueRef argv[], JSValueRef* exception) {
  JSCall call(ctx, argc, argv, exception, 2, {JSArg(1, kJSArgNonEmptyText), JSArg(2, kJSArgValue)});
  // A second argument that cannot be called is ignored, and the page gets null as it does after a
  // registration.
  if (call.ok() && JSIsCallback(ctx, call.value(2))) {
    // Registering comes before the delivery, so an event that was waiting for this name finds the
    // new listener; in the other order it would be delivered with that listener not yet in place.
    RegisterJSFunction(call.value(2), ctx, call.text(1));
    DeliverPendingJSEvent(call.text(1), ctx);
  }
  return JSValueMakeNull(ctx);
}

JSValueRef Restart(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t, const JSValueRef[],
                   JSValueRef*) {
  Provider().Restart();
  return JSValueMakeNull(ctx);
}

JSValueRef SetNotificationCount(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                                const JSValueRef argv[], JSValueRef* exception) {
  JSCall call(ctx, argc, argv, exception, 1, {JSArg(1, kJSArgInt)});
  if (call.ok()) Provider().SetNotificationCount(call.integer(1));
  return JSValueMakeNull(ctx);
}

// Builds one progress message for the page. Step reports and the closing report both pass through
// here, so they have the same shape and the same key.
void QueueUpgradeProgress(JSApp::UDThreadData& data, int32_t status, const ReturnCode& code,
                          int32_t total, int32_t index) {
  ProgressData progress;
  progress.status = status;
  progress.total = total;
  // The index counts from 0 and the page's value from 1: index 2 of 5 gives 3. A total of 0, as in
  // the closing report, gives 0.
  progress.partial = total != 0 ? index + 1 : 0;
  // The shared key ties the messages of one upgrade together, and status 5 marks the last of them.
  QueueJSCall("App.upgradeDatabase callback", data.callback,
              {JSValueVariant(code), JSValueVariant(progress)},
              {.key = data.progressKey, .final = status == 5, .once = true});
}

void UpgradeDatabaseProgress(const TMRVU_UpgradeProgress& step) {
  auto* data = static_cast<JSApp::UDThreadData*>(step.context);
  if (!data) return;
  // Keeps the first failure only: if steps 2 and 4 fail, the code of step 2 becomes the upgrade's
  // result. The later one still reaches the page in its own progress message.
  if (step.result.IsError() && !data->firstFailure.IsError()) data->firstFailure = step.result;
  QueueUpgradeProgress(*data, step.step, step.result, step.total, step.index);
}

ReturnCode UpgradeDatabaseThreadProc(BeginThreadParam* param) {
  ReturnCode result(kReturnCode_GenericErrorException, kAppSource, __LINE__);
  auto* data = static_cast<JSApp::UDThreadData*>(param);
  if (!data) return result;
  // The name is shared with the sync that sign-out runs, so the two cannot overlap. It is taken on
  // the worker, so a held name is reported through the callback and not in the immediate answer of
  // upgradeDatabase.
  AutoRunningExclusiveThreadsList guard(kExclusiveSyncOrUpgrade);
  result = guard.GetReturnCode();
  if (result.IsCode(kReturnCode_OK)) {
    // The progress function fills firstFailure during this call, so it can be read only after the
    // call returns.
    TMRVU_RunLibraryUpgrades(data, UpgradeDatabaseProgress, true);
    // A failed step is the upgrade's result, not only a progress detail.
    if (data->firstFailure.IsError()) result = data->firstFailure;
  } else {
    TM_LOG(
        "GLUE", TMUtil::kLogError,
        "DoTheUpgrade:: Wkg_AddToExclusiveThreadsList ( LockerService::synchronize )  returned %s",
        ReturnCodeToConstantName(result.GetCode()));
  }
  // Sent after a success, a failed step and a refused name alike, because this is the message that
  // tells the page the run has ended.
  QueueUpgradeProgress(*data, 5, result, 0, 0);
  return result;
}

JSValueRef UpgradeDatabase(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                           const JSValueRef argv[], JSValueRef* exception) {
  // Stays a refusal unless the callback argument is accepted and BeginThread gives its own answer.
  ReturnCode answer = JSRefused(kAppSource, __LINE__);
  JSCall call(ctx, argc, argv, exception, 1, {JSArg(1, kJSArgValue)});
  if (call.ok()) {
    answer = BeginThread(std::make_unique<JSApp::UDThreadData>(call.value(1), ctx),
                         UpgradeDatabaseThreadProc, "UpgradeDatabaseThread");
  }
  return JSAnswer(ctx, answer);
}

// ---- Analytics ---------------------------------------------------------------------------------

JSValueRef AddErrorOrEvent(bool error, JSContextRef ctx, size_t argc, const JSValueRef argv[],
                           JSValueRef* exception) {
  // Arguments after the fourth are cut off before the check, so a call with six is handled like
  // one with four.
  JSCall call(
      ctx, std::min<size_t>(argc, 4), argv, exception, 4,
      {JSArg(1, kJSArgText), JSArg(2, kJSArgText), JSArg(3, kJSArgText), JSArg(4, kJSArgText)});
  if (!call.ok()) return JSValueMakeNull(ctx);
  // Errors and events enter the same queue with the same four texts; the error flag only selects
  // the log level below.
  TMClient::QueueAnalyticsError(call.text(1), call.text(2), call.text(3), call.text(4));
  TMUtil::Log("GLUE", error ? TMUtil::kLogError : TMUtil::kLogSucc, kAnalyticsSource, __LINE__,
              "JSAnalytics::_AddErrorOrEvent", "%s",
              JSAnalytics::LogLine(call.text(1), call.text(2), call.text(3), call.text(4)).c_str());
  return JSValueMakeNull(ctx);
}

JSValueRef AddError(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                    const JSValueRef argv[], JSValueRef* exception) {
  return AddErrorOrEvent(true, ctx, argc, argv, exception);
}

JSValueRef AddEvent(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                    const JSValueRef argv[], JSValueRef* exception) {
  return AddErrorOrEvent(false, ctx, argc, argv, exception);
}

ReturnCode DispatchThreadProc(BeginThreadParam* data) {
  if (!data || !data->callback) return ReturnCode(kReturnCode_OK);
  ReturnCode result = TMRVCL_DispatchAnalytics();
  // The uploader keeps what the service did not accept: records left over mean it failed.
  if (result.IsCode(kReturnCode_OK) && TMClient::HasQueuedAnalytics()) {
    result = ReturnCode(kReturnCode_NetworkException, kAnalyticsSource, __LINE__);
  }
  JSLogCallingBack("DispatchThreadProc", result);
  QueueJSCall("Analytics.dispatch callback", data->callback, {JSValueVariant(result)});
  // The outcome of the upload has gone to the page with the callback; the thread itself reports OK
  // even when the upload failed.
  return ReturnCode(kReturnCode_OK);
}

JSValueRef Dispatch(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                    const JSValueRef argv[], JSValueRef* exception) {
  ReturnCode answer = JSRefused(kAnalyticsSource, __LINE__);
  // The callback is optional here: a missing argument becomes a null value, and arguments after
  // the first are cut off.
  JSCall call(ctx, std::min<size_t>(argc, 1), argv, exception, 0,
              {JSArg(1, kJSArgValue, JSValueVariant(JSValueRef(nullptr)))});
  if (call.ok()) {
    JSValueRef callback = JSIsCallback(ctx, call.value(1)) ? call.value(1) : nullptr;
    answer = BeginThread(std::make_unique<BeginThreadParam>(callback, ctx), DispatchThreadProc,
                         "DispatchThread");
  }
  return JSAnswer(ctx, answer);
}

// Keeps a text on one log line by writing control bytes as hex. Backslashes are doubled so that a
// real line feed, written \x0a, can be told from those four characters in the text, written \\x0a.
std::string Escaped(const std::string& text) {
  std::string out;
  // The unsigned type matters: as signed chars, bytes from 0x80 up would be negative, pass the
  // test for control bytes and turn UTF-8 letters into escapes.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      // An escape takes four characters and the terminating zero, so eight bytes are enough.
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\x%02x", c);
      out += buffer;
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

// The key is drawn once per upgrade call and kept here, since every progress message of the run
// has to carry the same one.
JSApp::UDThreadData::UDThreadData(JSValueRef callback, JSContextRef context)
    : BeginThreadParam(callback, context), progressKey(TMRVU_NextProgressKey()) {}

// Built on the first call and kept, so later calls return the same class.
JSClassRef JSApp::GetClass() {
  static JSClassRef jsClass = JSMakePageClass({
      .name = "App",
      .methods = {{"checkForUpdates", CheckForUpdates},
                  {"close", Close},
                  {"copyLogToClipboard", CopyLogToClipboard},
                  {"getStartupProtocolData", GetStartupProtocolData},
                  {"logMessage", LogMessage},
                  {"registerEventListener", RegisterEventListener},
                  {"restart", Restart},
                  {"setNotificationCount", SetNotificationCount},
                  {"upgradeDatabase", UpgradeDatabase}},
      .properties = {{"cachedRemoteConfigFileData", GetCachedRemoteConfig, nullptr,
                      kJSAttrReadOnly},
                     {"corruptedDatabaseBackup", GetCorruptedDatabaseBackup, nullptr,
                      kJSAttrReadOnly},
                     {"databaseWasCorrupted", GetDatabaseWasCorrupted, nullptr, kJSAttrReadOnly},
                     {"hasInspector", GetHasInspector, nullptr, kJSAttrReadOnly},
                     {"secureDataWiped", GetFalse, nullptr, kJSAttrReadOnly},
                     {"sourceId", GetSourceId, nullptr, kJSAttrReadOnly}},
  });
  return jsClass;
}

JSClassRef JSAnalytics::GetClass() {
  static JSClassRef jsClass = JSMakePageClass({
      .name = "Analytics",
      .methods = {{"addError", AddError}, {"addEvent", AddEvent}, {"dispatch", Dispatch}},
  });
  return jsClass;
}

JSObjectRef JSAnalytics::MakeObject(JSContextRef context) {
  if (!context) return nullptr;
  JSObjectRef object = JSObjectMake(context, GetClass(), nullptr);
  // Protection keeps the garbage collector from freeing the object while only native code holds
  // it; it lasts until a matching JSValueUnprotect.
  if (object) JSValueProtect(context, object);
  return object;
}

// Each value is escaped on its own, so a line break inside one cannot split the record. The values
// "a", "b", an empty label and "x" with a line feed give Category=a; Action=b; Label=; Data=x\x0a.
std::string JSAnalytics::LogLine(const std::string& category, const std::string& action,
                                 const std::string& label, const std::string& data) {
  return "Category=" + Escaped(category) + "; Action=" + Escaped(action) +
         "; Label=" + Escaped(label) + "; Data=" + Escaped(data);
}
