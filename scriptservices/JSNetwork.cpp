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
#include "scriptservices/ServiceThreads.h"

namespace {

constexpr const char* kNetworkSource = ".\\JSNetwork";
constexpr const char* kLocalKVPrefix = "js_data";

// ---- LocalKV -----------------------------------------------------------------------------------

JSValueRef GetValue(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc, const JSValueRef argv[],
                    JSValueRef* exception) {
  const JSArgumentSpec specs[] = {{1, kJSArgNonEmptyText, {}}, {2, kJSArgText, JSDefaultText("")}};
  JSArgumentMap args;
  if (!JSExtractArguments(argv, exception, ctx, argc, 1, 2, specs, args)) return JSValueMakeNull(ctx);
  return JSMakeStringValue(
      ctx, TMRVCL_GetValueOr(JSLocalKV::StoredName(args[1].text), args[2].text));
}

JSValueRef RemoveValue(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                       const JSValueRef argv[], JSValueRef* exception) {
  const JSArgumentSpec specs[] = {{1, kJSArgNonEmptyText, {}}};
  JSArgumentMap args;
  if (JSExtractArguments(argv, exception, ctx, argc, 1, 1, specs, args)) {
    TMRVCL_DeleteValue(JSLocalKV::StoredName(args[1].text), false);
  }
  return JSValueMakeNull(ctx);
}

JSValueRef SetValue(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc, const JSValueRef argv[],
                    JSValueRef* exception) {
  const JSArgumentSpec specs[] = {{1, kJSArgNonEmptyText, {}}, {2, kJSArgText, {}}};
  JSArgumentMap args;
  if (!JSExtractArguments(argv, exception, ctx, argc, 2, 2, specs, args)) {
    return JSValueMakeBoolean(ctx, false);
  }
  TMRVCL_SetValue(JSLocalKV::StoredName(args[1].text), args[2].text, false);
  return JSValueMakeBoolean(ctx, true);
}

// ---- Network -----------------------------------------------------------------------------------

JSValueRef GetOnline(JSContextRef ctx, JSObjectRef, JSStringRef, JSValueRef*) {
  // An adapter that is up counts as a connection, as the desktop's own indicator does.
  return JSValueMakeBoolean(ctx, TMRVP_GetNetworkAdapters() != "unknown");
}

ReturnCode CanConnectToTmThreadProc(BeginThreadParam* data) {
  ReturnCode code = TMRVP_CanConnectToTm()
                        ? ReturnCode(kReturnCode_OK, kNetworkSource, __LINE__)
                        : ReturnCode(kReturnCode_NetworkException, kNetworkSource, __LINE__);
  if (data) {
    JSLogCallingBack("CanConnectToTmThreadProc", code);
    QueueJSCall("Network.canConnectToTm callback", data->callback, {JSValueVariant(code)}, 0, false,
                false, false);
  }
  return ReturnCode(kReturnCode_OK);
}

// Pages fetch through a transport of their own: it never carries the service's cookies or the
// account's tokens, and it exists whether or not the client library is up.
ReturnCode PageGet(const std::string& url, std::string& body) {
  if (!JSNetwork::IsWebUrl(url)) return ReturnCode(kReturnCode_IllegalArgumentException, kNetworkSource, __LINE__);
  TMClient::CurlProxy proxy(TMClient::CurlProxy::Settings::FromSettingsFile());
  std::ostringstream stream;
  TMClient::CallbackBase neutral;
  ReturnCode code = proxy.get(url, std::string(), {}, stream, neutral, std::string());
  body = stream.str();
  return code;
}

ReturnCode PageResolve(const std::string& url, std::string& finalUrl) {
  if (!JSNetwork::IsWebUrl(url)) return ReturnCode(kReturnCode_IllegalArgumentException, kNetworkSource, __LINE__);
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
  QueueJSCall("Network.httpGet callback", data->callback, {JSValueVariant(result), JSValueVariant(body)},
              0, false, false, false);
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
              {JSValueVariant(result), JSValueVariant(finalUrl)}, 0, false, false, false);
  return result;
}

JSValueRef CanConnectToTm(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                          const JSValueRef argv[], JSValueRef* exception) {
  ReturnCode answer(kReturnCode_IllegalArgumentException, kNetworkSource, __LINE__);
  const JSArgumentSpec specs[] = {{1, kJSArgValue, {}}};
  JSArgumentMap args;
  if (JSExtractArguments(argv, exception, ctx, argc, 1, 1, specs, args)) {
    auto* data = new BeginThreadParam(args[1].value, ctx);
    answer = JSStartServiceThread(data, ReturnCode(kReturnCode_OK), CanConnectToTmThreadProc,
                                  "CanConnectToTmThread");
  }
  return JSAnswerCode(ctx, answer);
}

template <JSThreadProcedure Procedure>
JSValueRef StartHttp(JSContextRef ctx, size_t argc, const JSValueRef argv[], JSValueRef* exception,
                     const char* threadName) {
  ReturnCode answer(kReturnCode_IllegalArgumentException, kNetworkSource, __LINE__);
  const JSArgumentSpec specs[] = {{1, kJSArgValue, {}}, {2, kJSArgNonEmptyText, {}}};
  JSArgumentMap args;
  if (JSExtractArguments(argv, exception, ctx, argc, 2, 2, specs, args)) {
    auto* data = new JSNetwork::HTTPThreadData(args[1].value, ctx, args[2].text);
    answer = JSStartServiceThread(data, ReturnCode(kReturnCode_OK), Procedure, threadName);
  }
  return JSAnswerCode(ctx, answer);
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
  const JSArgumentSpec specs[] = {{1, kJSArgNonEmptyText, {}}, {2, kJSArgBool, JSDefaultBool(true)}};
  JSArgumentMap args;
  if (!JSExtractArguments(argv, exception, ctx, argc, 1, 2, specs, args)) {
    return JSValueMakeBoolean(ctx, false);
  }
  std::string url = args[1].text;
  if (!JSNetwork::IsWebUrl(url)) return JSValueMakeBoolean(ctx, false);
  if (args[2].boolValue) url = JSNetwork::WithSourceId(url, TMRVU_Config().sourceID);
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
JSValueRef GetRunningFromDmg(JSContextRef ctx, JSObjectRef, JSStringRef, JSValueRef*) {
  return JSValueMakeBoolean(ctx, false);
}
JSValueRef GetSafariVersion(JSContextRef ctx, JSObjectRef, JSStringRef, JSValueRef*) {
  return JSMakeStringValue(ctx, TMRVP_GetSafariVersion());
}

JSClassRef MakeClass(const char* name, const JSStaticValue* values, const JSStaticFunction* functions) {
  JSClassDefinition definition = kJSClassDefinitionEmpty;
  definition.className = name;
  definition.staticValues = values;
  definition.staticFunctions = functions;
  return JSClassCreate(&definition);
}

}  // namespace

std::string JSLocalKV::StoredName(const std::string& key) {
  return std::string(kLocalKVPrefix) + "/@/" + key;
}

JSClassRef JSLocalKV::GetClass() {
  static JSClassRef jsClass = [] {
    static const JSStaticFunction functions[] = {{"getValue", GetValue, kJSPropertyAttributeNone},
                                                 {"removeValue", RemoveValue, kJSPropertyAttributeNone},
                                                 {"setValue", SetValue, kJSPropertyAttributeNone},
                                                 {nullptr, nullptr, 0}};
    return MakeClass("LocalKV", nullptr, functions);
  }();
  return jsClass;
}

bool JSNetwork::IsWebUrl(const std::string& url) {
  std::string scheme;
  for (char c : url) {
    if (c == ':') break;
    scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  const std::string rest = url.substr(std::min(url.size(), scheme.size() + 1));
  return (scheme == "http" || scheme == "https") && url.size() > scheme.size() &&
         rest.rfind("//", 0) == 0 && rest.size() > 2;
}

std::string JSNetwork::WithSourceId(const std::string& url, const std::string& sourceId) {
  if (sourceId.empty()) return url;
  return url + (url.find('?') == std::string::npos ? "?" : "&") + "SourceID=" + sourceId;
}

JSClassRef JSNetwork::GetClass() {
  static JSClassRef jsClass = [] {
    static const JSStaticValue values[] = {
        {"online", GetOnline, nullptr, kJSPropertyAttributeReadOnly}, {nullptr, nullptr, nullptr, 0}};
    static const JSStaticFunction functions[] = {
        {"canConnectToTm", CanConnectToTm, kJSPropertyAttributeNone},
        {"httpGet", HttpGet, kJSPropertyAttributeNone},
        {"httpResolveUrl", HttpResolveUrl, kJSPropertyAttributeNone},
        {"openBrowserWithUrl", OpenBrowserWithUrl, kJSPropertyAttributeNone},
        {nullptr, nullptr, 0}};
    return MakeClass("Network", values, functions);
  }();
  return jsClass;
}

JSClassRef JSPlatform::GetClass() {
  static JSClassRef jsClass = [] {
    static const JSStaticValue values[] = {
        {"appLaunchPath", GetAppLaunchPath, nullptr, kJSPropertyAttributeReadOnly},
        {"appVersion", GetAppVersion, nullptr, kJSPropertyAttributeReadOnly},
        {"dmgPath", GetDmgPath, nullptr, kJSPropertyAttributeReadOnly},
        {"osVersion", GetOsVersion, nullptr, kJSPropertyAttributeReadOnly},
        {"runningFromDmg", GetRunningFromDmg, nullptr, kJSPropertyAttributeReadOnly},
        {"safariVersion", GetSafariVersion, nullptr, kJSPropertyAttributeReadOnly},
        {nullptr, nullptr, nullptr, 0}};
    return MakeClass("Platform", values, nullptr);
  }();
  return jsClass;
}
