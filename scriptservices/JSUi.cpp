#include "scriptservices/JSUi.h"

#include <cstdlib>
#include <map>

#include "platform/PlatformProvider.h"
#include "scriptbridge/JSBinding.h"
#include "scriptbridge/JSConversions.h"
#include "scriptbridge/JSServiceObjects.h"
#include "platform/SystemInfo.h"
#include "scriptservices/ServiceThreads.h"

namespace {

TMRVP_IPlatformProvider& Provider() {
  static PlatformProviderStub stub;
  TMRVP_IPlatformProvider* p = TMRVP_GetPlatformProvider();
  return p ? *p : stub;
}

JSValueRef GetContinuousScrolling(JSContextRef ctx, JSObjectRef, JSStringRef, JSValueRef*) {
  return JSValueMakeBoolean(ctx, Provider().IsContinuousScrolling());
}
JSValueRef GetFullScreen(JSContextRef ctx, JSObjectRef, JSStringRef, JSValueRef*) {
  return JSValueMakeBoolean(ctx, Provider().IsFullScreen());
}
bool SetFullScreen(JSContextRef ctx, JSObjectRef, JSStringRef, JSValueRef value, JSValueRef*) {
  Provider().SetFullScreen(JSValueToBoolean(ctx, value));
  return true;
}
JSValueRef GetDoubleClickTime(JSContextRef ctx, JSObjectRef, JSStringRef, JSValueRef*) {
  return JSValueMakeNumber(ctx, TMRVP_GetDoubleClickTime());
}
JSValueRef GetOsFullscreen(JSContextRef ctx, JSObjectRef, JSStringRef, JSValueRef*) {
  return JSValueMakeBoolean(ctx, Provider().IsOsFullScreen());
}
bool SetOsFullscreen(JSContextRef ctx, JSObjectRef, JSStringRef, JSValueRef value, JSValueRef*) {
  Provider().SetOsFullScreen(JSValueToBoolean(ctx, value));
  return true;
}
JSValueRef GetScreenOrientation(JSContextRef ctx, JSObjectRef, JSStringRef, JSValueRef*) {
  return JSValueMakeNumber(ctx, Provider().GetScreenOrientation());
}
JSValueRef GetTabToLinks(JSContextRef ctx, JSObjectRef, JSStringRef, JSValueRef*) {
  return JSValueMakeBoolean(ctx, Provider().GetTabToLinks());
}
bool SetTabToLinks(JSContextRef ctx, JSObjectRef, JSStringRef, JSValueRef value, JSValueRef*) {
  Provider().SetTabToLinks(JSValueToBoolean(ctx, value));
  return true;
}
JSValueRef GetTouchScreen(JSContextRef ctx, JSObjectRef, JSStringRef, JSValueRef*) {
  return JSValueMakeBoolean(ctx, Provider().IsTouchScreen());
}

JSValueRef Alert(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc, const JSValueRef argv[],
                 JSValueRef* exception) {
  const JSArgumentSpec specs[] = {{1, kJSArgNonEmptyText, {}}, {2, kJSArgBool, JSDefaultBool(false)}};
  JSArgumentMap args;
  if (JSExtractArguments(argv, exception, ctx, argc, 1, 2, specs, args)) {
    Provider().Alert(args[1].text, args[2].boolValue);
  }
  return JSValueMakeNull(ctx);
}

JSValueRef Confirm(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                   const JSValueRef argv[], JSValueRef* exception) {
  const JSArgumentSpec specs[] = {{1, kJSArgNonEmptyText, {}}, {2, kJSArgBool, JSDefaultBool(false)}};
  JSArgumentMap args;
  bool yes = false;
  if (JSExtractArguments(argv, exception, ctx, argc, 1, 2, specs, args)) {
    yes = Provider().Confirm(args[1].text, args[2].boolValue, false, false);
  }
  return JSValueMakeBoolean(ctx, yes);
}

template <bool Focus>
JSValueRef EditRect(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                    const JSValueRef argv[], JSValueRef* exception) {
  const JSArgumentSpec specs[] = {{1, kJSArgInt, {}}, {2, kJSArgInt, {}}, {3, kJSArgInt, {}},
                                  {4, kJSArgInt, {}}};
  JSArgumentMap args;
  if (JSExtractArguments(argv, exception, ctx, argc, 4, 4, specs, args)) {
    if (Focus) {
      Provider().OnEditFocus(args[1].intValue, args[2].intValue, args[3].intValue, args[4].intValue);
    } else {
      Provider().OnEditBlur(args[1].intValue, args[2].intValue, args[3].intValue, args[4].intValue);
    }
  }
  return JSValueMakeNull(ctx);
}

TMRVP_ColorMap ReadColors(JSContextRef ctx, JSObjectRef object) {
  TMRVP_ColorMap colors;
  JSObjectToColorMap(object, colors, ctx);
  return colors;
}

JSValueRef SetFrameColors(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                          const JSValueRef argv[], JSValueRef* exception) {
  const JSArgumentSpec specs[] = {{1, kJSArgObject, {}}, {2, kJSArgObject, {}}};
  JSArgumentMap args;
  bool applied = false;
  if (JSExtractArguments(argv, exception, ctx, argc, 2, 2, specs, args)) {
    applied = Provider().SetFrameColors(ReadColors(ctx, args[1].object), ReadColors(ctx, args[2].object));
  }
  return JSValueMakeBoolean(ctx, applied);
}

JSValueRef SetFrameTitle(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                         const JSValueRef argv[], JSValueRef* exception) {
  const JSArgumentSpec specs[] = {{1, kJSArgNonEmptyText, {}}};
  JSArgumentMap args;
  bool set = false;
  if (JSExtractArguments(argv, exception, ctx, argc, 1, 1, specs, args)) {
    set = Provider().SetFrameTitle(args[1].text);
  }
  return JSValueMakeBoolean(ctx, set);
}

}  // namespace

JSClassRef JSUi::GetClass() {
  static JSClassRef jsClass = [] {
    static const JSStaticValue values[] = {
        {"continuousScrolling", GetContinuousScrolling, nullptr, kJSPropertyAttributeReadOnly},
        {"fullScreen", GetFullScreen, SetFullScreen, kJSPropertyAttributeNone},
        {"osDoubleClickTime", GetDoubleClickTime, nullptr, kJSPropertyAttributeReadOnly},
        {"osFullscreen", GetOsFullscreen, SetOsFullscreen, kJSPropertyAttributeNone},
        {"screenOrientation", GetScreenOrientation, nullptr, kJSPropertyAttributeReadOnly},
        {"tabToLinks", GetTabToLinks, SetTabToLinks, kJSPropertyAttributeNone},
        {"touchScreen", GetTouchScreen, nullptr, kJSPropertyAttributeReadOnly},
        {nullptr, nullptr, nullptr, 0}};
    static const JSStaticFunction functions[] = {
        {"alert", Alert, kJSPropertyAttributeNone},
        {"confirm", Confirm, kJSPropertyAttributeNone},
        {"onEditBlur", EditRect<false>, kJSPropertyAttributeNone},
        {"onEditFocus", EditRect<true>, kJSPropertyAttributeNone},
        {"setFrameColors", SetFrameColors, kJSPropertyAttributeNone},
        {"setFrameTitle", SetFrameTitle, kJSPropertyAttributeNone},
        {nullptr, nullptr, 0}};
    JSClassDefinition definition = kJSClassDefinitionEmpty;
    definition.className = "Ui";
    definition.staticValues = values;
    definition.staticFunctions = functions;
    return JSClassCreate(&definition);
  }();
  return jsClass;
}
