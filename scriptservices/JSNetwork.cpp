/*
 * Lets the page keep small values in local storage, test the connection, fetch or resolve web
 * addresses, open the browser and read facts about the machine and program. Storage and platform
 * calls answer at once. Network calls check their arguments, start a worker through BeginThread
 * and return whether it started; the worker queues the page's callback with the result. Addresses
 * from the page pass IsWebUrl before they are fetched, resolved or opened.
 */
#include "scriptservices/JSNetwork.h"

#include <sstream>

#include "cloud/CurlProxy.h"
#include "cloudops/SettingsWrappers.h"
#include "foundation/Config.h"
#include "platform/Platform.h"
#include "platform/SystemInfo.h"
#include "scriptbridge/JSBinding.h"
#include "scriptbridge/JSConversions.h"
#include "scriptbridge/JSPageCalls.h"
#include "scriptbridge/PageObjects.h"
#include "scriptservices/ServiceThreads.h"

namespace {

constexpr const char* kNetworkSource = ".\\JSNetwork";
constexpr const char* kLocalKVPrefix = "js_data";

// ---- LocalKV -----------------------------------------------------------------------------------

JSValueRef GetValue(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                    const JSValueRef argv[], JSValueRef* exception) {
  JSCall call(ctx, argc, argv, exception, 1,
              {JSArg(1, kJSArgNonEmptyText), JSArg(2, kJSArgText, JSDefaultText(""))});
  if (!call.ok()) return JSValueMakeNull(ctx);
  return JSMakeStringValue(ctx,
                           TMRVCL_GetValueOr(JSLocalKV::StoredName(call.text(1)), call.text(2)));
}

// The page gets null whether or not the arguments were usable; with a bad key the store is not
// touched.
JSValueRef RemoveValue(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                       const JSValueRef argv[], JSValueRef* exception) {
  JSCall call(ctx, argc, argv, exception, 1, {JSArg(1, kJSArgNonEmptyText)});
  if (call.ok()) TMRVCL_DeleteValue(JSLocalKV::StoredName(call.text(1)), false);
  return JSValueMakeNull(ctx);
}

// True means the arguments were accepted and the value was handed to the store; false means
// nothing was written.
JSValueRef SetValue(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                    const JSValueRef argv[], JSValueRef* exception) {
  JSCall call(ctx, argc, argv, exception, 2, {JSArg(1, kJSArgNonEmptyText), JSArg(2, kJSArgText)});
  if (!call.ok()) return JSValueMakeBoolean(ctx, false);
  TMRVCL_SetValue(JSLocalKV::StoredName(call.text(1)), call.text(2), false);
  return JSValueMakeBoolean(ctx, true);
}

// ---- Network -----------------------------------------------------------------------------------

JSValueRef GetOnline(JSContextRef ctx, JSObjectRef, JSStringRef, JSValueRef*) {
  // An adapter that is up counts as a connection, as the desktop's own indicator does.
  return JSValueMakeBoolean(ctx, TMRVP_GetNetworkAdapters() != "unknown");
}

// The outcome of the test goes to the page through the callback. The procedure itself returns OK
// even when there is no connection, because the thread did its work.
ReturnCode CanConnectToTmThreadProc(BeginThreadParam* data) {
  ReturnCode code = TMRVP_CanConnectToTm()
                        ? ReturnCode(kReturnCode_OK, kNetworkSource, __LINE__)
                        : ReturnCode(kReturnCode_NetworkException, kNetworkSource, __LINE__);
  if (data) {
    JSLogCallingBack("CanConnectToTmThreadProc", code);
    QueueJSCall("Network.canConnectToTm callback", data->callback, {JSValueVariant(code)});
  }
  return ReturnCode(kReturnCode_OK);
}

// Pages fetch through a transport of their own: it never carries the service's cookies or the
// account's tokens, and it exists whether or not the client library is up.
ReturnCode PageGet(const std::string& url, std::string& body) {
  // Checked here on the worker, so other schemes, such as file addresses, are refused before a
  // transport exists. The page hears of it through its callback.
  if (!JSNetwork::IsWebUrl(url))
    return ReturnCode(kReturnCode_IllegalArgumentException, kNetworkSource, __LINE__);
  // A new transport for this one call, so requests running on different workers do not share one.
  TMClient::CurlProxy proxy(TMClient::CurlProxy::Settings::FromSettingsFile());
  std::ostringstream stream;
  TMClient::CallbackBase neutral;
  ReturnCode code = proxy.get(url, std::string(), {}, stream, neutral, std::string());
  // Copied whatever the code says, so text received before a failure still reaches the callback
  // beside the error.
  body = stream.str();
  return code;
}

// Answers with the address at the end of the redirects. For a refused address finalUrl is left as
// the caller passed it, which is empty for the callback.
ReturnCode PageResolve(const std::string& url, std::string& finalUrl) {
  if (!JSNetwork::IsWebUrl(url))
    return ReturnCode(kReturnCode_IllegalArgumentException, kNetworkSource, __LINE__);
  TMClient::CurlProxy proxy(TMClient::CurlProxy::Settings::FromSettingsFile());
  return proxy.followRedirects(url, finalUrl);
}

ReturnCode HttpGetThreadProc(BeginThreadParam* param) {
  ReturnCode result(kReturnCode_GenericErrorException, kNetworkSource, __LINE__);
  auto* data = static_cast<JSNetwork::HTTPThreadData*>(param);
  if (!data) return result;
  std::string body;
  result = PageGet(data->url, body);
  JSLogCallingBack("HttpGetThreadProc", result);
  QueueJSCall("Network.httpGet callback", data->callback,
              {JSValueVariant(result), JSValueVariant(body)});
  return result;
}

ReturnCode HttpResolveUrlThreadProc(BeginThreadParam* param) {
  ReturnCode result(kReturnCode_GenericErrorException, kNetworkSource, __LINE__);
  auto* data = static_cast<JSNetwork::HTTPThreadData*>(param);
  if (!data) return result;
  std::string finalUrl;
  result = PageResolve(data->url, finalUrl);
  JSLogCallingBack("HttpResolveUrlThreadProc", result);
  QueueJSCall("network.httpResolveUrl callback", data->callback,
              {JSValueVariant(result), JSValueVariant(finalUrl)});
  return result;
}

JSValueRef CanConnectToTm(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                          const JSValueRef argv[], JSValueRef* exception) {
  ReturnCode answer = JSRefused(kNetworkSource, __LINE__);
  JSCall call(ctx, argc, argv, exception, 1, {JSArg(1, kJSArgValue)});
  if (call.ok()) {
    answer = BeginThread(std::make_unique<BeginThreadParam>(call.value(1), ctx),
                         CanConnectToTmThreadProc, "CanConnectToTmThread");
  }
  return JSAnswer(ctx, answer);
}

// Shared start of both HTTP methods; the template argument picks the work to do. The callback
// comes first and the address second, and both are required. The address is only checked for being
// non-empty here, so a wrong scheme still starts a thread and is reported by the callback.
template <JSThreadProcedure Procedure>
JSValueRef StartHttp(JSContextRef ctx, size_t argc, const JSValueRef argv[], JSValueRef* exception,
                     const char* threadName) {
  ReturnCode answer = JSRefused(kNetworkSource, __LINE__);
  JSCall call(ctx, argc, argv, exception, 2, {JSArg(1, kJSArgValue), JSArg(2, kJSArgNonEmptyText)});
  if (call.ok()) {
    answer =
        BeginThread(std::make_unique<JSNetwork::HTTPThreadData>(call.value(1), ctx, call.text(2)),
                    Procedure, threadName);
  }
  return JSAnswer(ctx, answer);
}

JSValueRef HttpGet(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc, const JSValueRef argv[],
                   JSValueRef* exception) {
  return StartHttp<HttpGetThreadProc>(ctx, argc, argv, exception, "HttpGetThread");
}

JSValueRef HttpResolveUrl(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                          const JSValueRef argv[], JSValueRef* exception) {
  return StartHttp<HttpResolveUrlThreadProc>(ctx, argc, argv, exception, "HttpResolveUrlThread");
}

JSValueRef OpenBrowserWithUrl(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                              const JSValueRef argv[], JSValueRef* exception) {
  JSCall call(ctx, argc, argv, exception, 1,
              {JSArg(1, kJSArgNonEmptyText), JSArg(2, kJSArgBool, JSDefaultBool(true))});
  if (!call.ok()) return JSValueMakeBoolean(ctx, false);
  std::string url = call.text(1);
  // The system's open call can also start programs or open local files, so other addresses must be
  // turned away before it.
  if (!JSNetwork::IsWebUrl(url)) return JSValueMakeBoolean(ctx, false);
  // The second argument defaults to true, so the source id is added unless the page passes false.
  if (call.flag(2)) url = JSNetwork::WithSourceId(url, TMRVU_Config().sourceID);
  return JSValueMakeBoolean(ctx, TMRVP_ShellOpen(url));
}

// ---- Platform ----------------------------------------------------------------------------------

JSValueRef GetAppLaunchPath(JSContextRef ctx, JSObjectRef, JSStringRef, JSValueRef*) {
  return JSMakeStringValue(ctx, TMRVP_GetAppLaunchPath());
}
JSValueRef GetAppVersion(JSContextRef ctx, JSObjectRef, JSStringRef, JSValueRef*) {
  return JSMakeStringValue(ctx, TMRVP_GetProgramVersion());
}
JSValueRef GetDmgPath(JSContextRef ctx, JSObjectRef, JSStringRef, JSValueRef*) {
  return JSMakeStringValue(ctx, TMRVP_GetDmgPath());
}
JSValueRef GetOsVersion(JSContextRef ctx, JSObjectRef, JSStringRef, JSValueRef*) {
  return JSMakeStringValue(ctx, TMRVP_GetOsVersion());
}
// A fixed answer: this property reads false on every call.
JSValueRef GetRunningFromDmg(JSContextRef ctx, JSObjectRef, JSStringRef, JSValueRef*) {
  return JSValueMakeBoolean(ctx, false);
}
JSValueRef GetSafariVersion(JSContextRef ctx, JSObjectRef, JSStringRef, JSValueRef*) {
  return JSMakeStringValue(ctx, TMRVP_GetSafariVersion());
}

}  // namespace

// The prefix keeps the page's keys apart from other values in the same store: "theme" becomes
// "js_data/@/theme". Reading, writing and removing must all go through this, and changing the form
// would make values already stored unreachable.
std::string JSLocalKV::StoredName(const std::string& key) {
  return std::string(kLocalKVPrefix) + "/@/" + key;
}

JSClassRef JSLocalKV::GetClass() {
  static JSClassRef jsClass = JSMakePageClass({
      .name = "LocalKV",
      .methods = {{"getValue", GetValue}, {"removeValue", RemoveValue}, {"setValue", SetValue}},
  });
  return jsClass;
}

bool JSNetwork::IsWebUrl(const std::string& url) {
  std::string scheme;
  for (char c : url) {
    if (c == ':') break;
    scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  // Without a colon the scheme is the whole text, and scheme.size() + 1 would lie past the end,
  // where substr throws. The minimum keeps it in range and leaves rest empty.
  const std::string rest = url.substr(std::min(url.size(), scheme.size() + 1));
  return (scheme == "http" || scheme == "https") && url.size() > scheme.size() &&
         rest.rfind("//", 0) == 0 && rest.size() > 2;
}

std::string JSNetwork::WithSourceId(const std::string& url, const std::string& sourceId) {
  if (sourceId.empty()) return url;
  return url + (url.find('?') == std::string::npos ? "?" : "&") + "SourceID=" + sourceId;
}

JSClassRef JSNetwork::GetClass() {
  static JSClassRef jsClass = JSMakePageClass({
      .name = "Network",
      .methods = {{"canConnectToTm", CanConnectToTm},
                  {"httpGet", HttpGet},
                  {"httpResolveUrl", HttpResolveUrl},
                  {"openBrowserWithUrl", OpenBrowserWithUrl}},
      .properties = {{"online", GetOnline, nullptr, kJSAttrReadOnly}},
  });
  return jsClass;
}

// The values come from getters that run on each read, so nothing is cached here; no setters are
// given and the properties are read-only.
JSClassRef JSPlatform::GetClass() {
  static JSClassRef jsClass = JSMakePageClass({
      .name = "Platform",
      .properties = {{"appLaunchPath", GetAppLaunchPath, nullptr, kJSAttrReadOnly},
                     {"appVersion", GetAppVersion, nullptr, kJSAttrReadOnly},
                     {"dmgPath", GetDmgPath, nullptr, kJSAttrReadOnly},
                     {"osVersion", GetOsVersion, nullptr, kJSAttrReadOnly},
                     {"runningFromDmg", GetRunningFromDmg, nullptr, kJSAttrReadOnly},
                     {"safariVersion", GetSafariVersion, nullptr, kJSAttrReadOnly}},
  });
  return jsClass;
}
