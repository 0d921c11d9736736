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
#include "scriptservices/ExclusiveThreads.h"
#include "scriptservices/ServiceThreads.h"
#include "store/Librarian.h"

namespace {

constexpr const char* kAppSource = "JSApp";
constexpr const char* kAnalyticsSource = "JSAnalytics";

TMRVP_IPlatformProvider& Provider() {
  static PlatformProviderStub stub;
  TMRVP_IPlatformProvider* p = TMRVP_GetPlatformProvider();
  return p ? *p : stub;
}

// ---- App values --------------------------------------------------------------------------------

JSValueRef GetCachedRemoteConfig(JSContextRef ctx, JSObjectRef, JSStringRef, JSValueRef*) {
  return JSMakeStringValue(ctx, TMRVU_ReadCachedRemoteConfig());
}
JSValueRef GetFalse(JSContextRef ctx, JSObjectRef, JSStringRef, JSValueRef*) {
  return JSValueMakeBoolean(ctx, false);
}
// What the store's open did with a damaged database: the page offers the set-aside copy.
JSValueRef GetCorruptedDatabaseBackup(JSContextRef ctx, JSObjectRef, JSStringRef, JSValueRef*) {
  TMInternal::LibrarianLock lock(TMInternal::LibrarianLock::Mode::Locked);
  return JSMakeStringValue(ctx, lock->databaseWasCorrupted() ? lock->corruptedDatabaseBackup() : "");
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
  const JSArgumentSpec specs[] = {{1, kJSArgInt, JSDefaultInt(0)}};
  JSArgumentMap args;
  if (JSExtractArguments(argv, exception, ctx, argc, 0, 1, specs, args)) {
    Provider().Close(args[1].intValue, {});
  }
  return JSValueMakeNull(ctx);
}

JSValueRef CopyLogToClipboard(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t, const JSValueRef[],
                              JSValueRef*) {
  // The bundle masks passwords and tokens already; masking again costs nothing and keeps the
  // clipboard free of secrets whatever a log line looked like.
  // Banners alone are no log: with no log text the clipboard is left alone.
  const std::vector<std::string> paths = TMRVU_GetLogBundlePaths();
  bool anyText = false;
  for (const std::string& path : paths) anyText = anyText || !TMRVU_ReadFileToString(path).empty();
  if (!anyText) return JSValueMakeBoolean(ctx, false);
  std::string text = TMRVU_MaskSecretsInLog(TMRVU_BuildLogBundle(paths));
  return JSValueMakeBoolean(ctx, TMRVP_SetClipboardText(text));
}

JSValueRef GetStartupProtocolData(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t,
                                  const JSValueRef[], JSValueRef*) {
  std::string prefix, body;
  GetJSProtocolHold(prefix, body);
  if (prefix.empty()) return JSValueMakeNull(ctx);
  JSObjectRef data = JSObjectMake(ctx, JSGetClass("ProtocolData"), nullptr);
  if (!data) return JSValueMakeNull(ctx);
  JSSetStringProperty(ctx, data, "prefix", prefix, kJSAttrReadOnly);
  JSSetStringProperty(ctx, data, "body", body, kJSAttrReadOnly);
  return data;
}

JSValueRef LogMessage(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                      const JSValueRef argv[], JSValueRef* exception) {
  const JSArgumentSpec specs[] = {{1, kJSArgNonEmptyText, {}}};
  JSArgumentMap args;
  if (JSExtractArguments(argv, exception, ctx, argc, 1, 1, specs, args)) {
    TMRVU_LogMessage("%s", args[1].text.c_str());
  }
  return JSValueMakeNull(ctx);
}

JSValueRef RegisterEventListener(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                                 const JSValueRef argv[], JSValueRef* exception) {
  const JSArgumentSpec specs[] = {{1, kJSArgNonEmptyText, {}}, {2, kJSArgValue, {}}};
  JSArgumentMap args;
  if (JSExtractArguments(argv, exception, ctx, argc, 2, 2, specs, args) && args[2].value &&
      !JSValueIsNull(ctx, args[2].value) && !JSValueIsUndefined(ctx, args[2].value)) {
    RegisterJSFunction(args[2].value, ctx, args[1].text);
    DeliverPendingJSEvent(args[1].text, ctx);
  }
  return JSValueMakeNull(ctx);
}

JSValueRef Restart(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t, const JSValueRef[], JSValueRef*) {
  Provider().Restart();
  return JSValueMakeNull(ctx);
}

JSValueRef SetNotificationCount(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                                const JSValueRef argv[], JSValueRef* exception) {
  const JSArgumentSpec specs[] = {{1, kJSArgInt, {}}};
  JSArgumentMap args;
  if (JSExtractArguments(argv, exception, ctx, argc, 1, 1, specs, args)) {
    Provider().SetNotificationCount(args[1].intValue);
  }
  return JSValueMakeNull(ctx);
}

void QueueUpgradeProgress(JSApp::UDThreadData& data, int32_t status, const ReturnCode& code,
                          int32_t total, int32_t index) {
  ProgressData progress;
  progress.status = status;
  progress.total = total;
  progress.partial = total != 0 ? index + 1 : 0;
  QueueJSCall("App.upgradeDatabase callback", data.callback,
              {JSValueVariant(code), JSValueVariant(progress)}, data.progressKey, status == 5, true,
              false);
}

void UpgradeDatabaseProgress(const TMRVU_UpgradeProgress& step) {
  auto* data = static_cast<JSApp::UDThreadData*>(step.context);
  if (!data) return;
  if (step.result.IsError() && !data->firstFailure.IsError()) data->firstFailure = step.result;
  QueueUpgradeProgress(*data, step.step, step.result, step.total, step.index);
}

ReturnCode UpgradeDatabaseThreadProc(BeginThreadParam* param) {
  ReturnCode result(kReturnCode_GenericErrorException, kAppSource, __LINE__);
  auto* data = static_cast<JSApp::UDThreadData*>(param);
  if (!data) return result;
  AutoRunningExclusiveThreadsList guard(kExclusiveSyncOrUpgrade);
  result = guard.GetReturnCode();
  if (result.IsCode(kReturnCode_OK)) {
    TMRVU_RunLibraryUpgrades(data, UpgradeDatabaseProgress, true);
    // A failed step is the upgrade's result, not only a progress detail.
    if (data->firstFailure.IsError()) result = data->firstFailure;
  } else {
    TM_LOG("GLUE", TMUtil::kLogError,
           "DoTheUpgrade:: Wkg_AddToExclusiveThreadsList ( LockerService::synchronize )  returned %s",
           ReturnCodeToConstantName(result.GetCode()));
  }
  QueueUpgradeProgress(*data, 5, result, 0, 0);
  return result;
}

JSValueRef UpgradeDatabase(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                           const JSValueRef argv[], JSValueRef* exception) {
  ReturnCode answer(kReturnCode_IllegalArgumentException, kAppSource, __LINE__);
  const JSArgumentSpec specs[] = {{1, kJSArgValue, {}}};
  JSArgumentMap args;
  if (JSExtractArguments(argv, exception, ctx, argc, 1, 1, specs, args)) {
    auto* data = new JSApp::UDThreadData(args[1].value, ctx);
    answer = JSStartServiceThread(data, ReturnCode(kReturnCode_OK), UpgradeDatabaseThreadProc,
                                  "UpgradeDatabaseThread");
  }
  return JSAnswerCode(ctx, answer);
}

// ---- Analytics ---------------------------------------------------------------------------------

JSValueRef AddErrorOrEvent(bool error, JSContextRef ctx, size_t argc, const JSValueRef argv[],
                           JSValueRef* exception) {
  const JSArgumentSpec specs[] = {{1, kJSArgText, {}}, {2, kJSArgText, {}}, {3, kJSArgText, {}},
                                  {4, kJSArgText, {}}};
  JSArgumentMap args;
  if (!JSExtractArguments(argv, exception, ctx, std::min<size_t>(argc, 4), 4, 4, specs, args)) {
    return JSValueMakeNull(ctx);
  }
  TMClient::QueueAnalyticsError(args[1].text, args[2].text, args[3].text, args[4].text);
  TMUtil::Log("GLUE", error ? TMUtil::kLogError : TMUtil::kLogSucc, kAnalyticsSource, __LINE__,
              "JSAnalytics::_AddErrorOrEvent", "%s",
              JSAnalytics::LogLine(args[1].text, args[2].text, args[3].text, args[4].text).c_str());
  return JSValueMakeNull(ctx);
}

JSValueRef AddError(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc, const JSValueRef argv[],
                    JSValueRef* exception) {
  return AddErrorOrEvent(true, ctx, argc, argv, exception);
}

JSValueRef AddEvent(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc, const JSValueRef argv[],
                    JSValueRef* exception) {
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
  QueueJSCall("Analytics.dispatch callback", data->callback, {JSValueVariant(result)}, 0, false,
              false, false);
  return ReturnCode(kReturnCode_OK);
}

JSValueRef Dispatch(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc, const JSValueRef argv[],
                    JSValueRef* exception) {
  ReturnCode answer(kReturnCode_IllegalArgumentException, kAnalyticsSource, __LINE__);
  const JSArgumentSpec specs[] = {{1, kJSArgValue, JSValueVariant(JSValueRef(nullptr))}};
  JSArgumentMap args;
  if (JSExtractArguments(argv, exception, ctx, std::min<size_t>(argc, 1), 0, 1, specs, args)) {
    JSValueRef callback = args[1].value;
    if (callback && (JSValueIsUndefined(ctx, callback) || JSValueIsNull(ctx, callback))) {
      callback = nullptr;
    }
    auto* data = new BeginThreadParam(callback, ctx);
    answer = JSStartServiceThread(data, ReturnCode(kReturnCode_OK), DispatchThreadProc,
                                  "DispatchThread");
  }
  return JSAnswerCode(ctx, answer);
}

std::string Escaped(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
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

JSApp::UDThreadData::UDThreadData(JSValueRef callback, JSContextRef context)
    : BeginThreadParam(callback, context), progressKey(TMRVU_NextProgressKey()) {}

JSClassRef JSApp::GetClass() {
  static JSClassRef jsClass = [] {
    static const JSStaticValue values[] = {
        {"cachedRemoteConfigFileData", GetCachedRemoteConfig, nullptr, kJSPropertyAttributeReadOnly},
        {"corruptedDatabaseBackup", GetCorruptedDatabaseBackup, nullptr, kJSPropertyAttributeReadOnly},
        {"databaseWasCorrupted", GetDatabaseWasCorrupted, nullptr, kJSPropertyAttributeReadOnly},
        {"hasInspector", GetHasInspector, nullptr, kJSPropertyAttributeReadOnly},
        {"secureDataWiped", GetFalse, nullptr, kJSPropertyAttributeReadOnly},
        {"sourceId", GetSourceId, nullptr, kJSPropertyAttributeReadOnly},
        {nullptr, nullptr, nullptr, 0}};
    static const JSStaticFunction functions[] = {
        {"checkForUpdates", CheckForUpdates, kJSPropertyAttributeNone},
        {"close", Close, kJSPropertyAttributeNone},
        {"copyLogToClipboard", CopyLogToClipboard, kJSPropertyAttributeNone},
        {"getStartupProtocolData", GetStartupProtocolData, kJSPropertyAttributeNone},
        {"logMessage", LogMessage, kJSPropertyAttributeNone},
        {"registerEventListener", RegisterEventListener, kJSPropertyAttributeNone},
        {"restart", Restart, kJSPropertyAttributeNone},
        {"setNotificationCount", SetNotificationCount, kJSPropertyAttributeNone},
        {"upgradeDatabase", UpgradeDatabase, kJSPropertyAttributeNone},
        {nullptr, nullptr, 0}};
    JSClassDefinition definition = kJSClassDefinitionEmpty;
    definition.className = "App";
    definition.staticValues = values;
    definition.staticFunctions = functions;
    return JSClassCreate(&definition);
  }();
  return jsClass;
}

JSClassRef JSAnalytics::GetClass() {
  static JSClassRef jsClass = [] {
    static const JSStaticFunction functions[] = {{"addError", AddError, kJSPropertyAttributeNone},
                                                 {"addEvent", AddEvent, kJSPropertyAttributeNone},
                                                 {"dispatch", Dispatch, kJSPropertyAttributeNone},
                                                 {nullptr, nullptr, 0}};
    JSClassDefinition definition = kJSClassDefinitionEmpty;
    definition.className = "Analytics";
    definition.staticFunctions = functions;
    return JSClassCreate(&definition);
  }();
  return jsClass;
}

JSObjectRef JSAnalytics::MakeObject(JSContextRef context) {
  if (!context) return nullptr;
  JSObjectRef object = JSObjectMake(context, GetClass(), nullptr);
  if (object) JSValueProtect(context, object);
  return object;
}

std::string JSAnalytics::LogLine(const std::string& category, const std::string& action,
                                 const std::string& label, const std::string& data) {
  return "Category=" + Escaped(category) + "; Action=" + Escaped(action) +
         "; Label=" + Escaped(label) + "; Data=" + Escaped(data);
}
