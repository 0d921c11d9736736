/*
 * Lets scripts read and change window-level state through the Ui class. Apart from the
 * double-click time, the callbacks pass straight to the platform provider, and they keep no state
 * of their own. Provider() is asked again at each use, so a provider set later takes effect at the
 * next call. Methods check their arguments through JSCall and reach the provider only when
 * call.ok() holds; otherwise they return null or false. Property setters have no such check and
 * convert the value by JavaScript truthiness.
 */
#include "scriptservices/JSUi.h"

#include <cstdlib>
#include <map>

#include "platform/PlatformProvider.h"
#include "scriptbridge/JSBinding.h"
#include "scriptbridge/JSConversions.h"
#include "scriptbridge/JSServiceObjects.h"
#include "scriptbridge/PageObjects.h"
#include "platform/SystemInfo.h"
#include "scriptservices/ServiceThreads.h"

namespace {

// Falls back to one shared stub while no provider is set, so callers need no null test. Use the
// reference at once and do not store it: a later call can return a different object.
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
// By truthiness the text "false" switches full screen on, while 0, null and an empty text switch
// it off. Returning true tells the engine that the write is handled, so it stores no property of
// its own. The other setters work the same way.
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

// The 1 before the list is the number of required arguments. The flag may be left out and then
// counts as false: alert("Saved") reaches the provider as ("Saved", false).
JSValueRef Alert(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc, const JSValueRef argv[],
                 JSValueRef* exception) {
  JSCall call(ctx, argc, argv, exception, 1,
              {JSArg(1, kJSArgNonEmptyText), JSArg(2, kJSArgBool, JSDefaultBool(false))});
  if (call.ok()) Provider().Alert(call.text(1), call.flag(2));
  return JSValueMakeNull(ctx);
}

JSValueRef Confirm(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc, const JSValueRef argv[],
                   JSValueRef* exception) {
  JSCall call(ctx, argc, argv, exception, 1,
              {JSArg(1, kJSArgNonEmptyText), JSArg(2, kJSArgBool, JSDefaultBool(false))});
  // With bad arguments the && stops before the provider, so no question is asked. The page then
  // gets false, the same value as for a "no".
  const bool yes = call.ok() && Provider().Confirm(call.text(1), call.flag(2), false, false);
  return JSValueMakeBoolean(ctx, yes);
}

// One body for both edit callbacks. The choice is a template argument because the engine takes a
// plain function pointer, which cannot carry a captured flag. The four integers are all required
// and are passed on in the page's order.
template <bool Focus>
JSValueRef EditRect(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                    const JSValueRef argv[], JSValueRef* exception) {
  JSCall call(ctx, argc, argv, exception, 4,
              {JSArg(1, kJSArgInt), JSArg(2, kJSArgInt), JSArg(3, kJSArgInt), JSArg(4, kJSArgInt)});
  if (call.ok()) {
    if (Focus) {
      Provider().OnEditFocus(call.integer(1), call.integer(2), call.integer(3), call.integer(4));
    } else {
      Provider().OnEditBlur(call.integer(1), call.integer(2), call.integer(3), call.integer(4));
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
  JSCall call(ctx, argc, argv, exception, 2, {JSArg(1, kJSArgObject), JSArg(2, kJSArgObject)});
  // Neither object is read when the arguments are bad. C++ does not fix which of the two
  // ReadColors calls runs first, so they must stay independent of each other.
  const bool applied = call.ok() && Provider().SetFrameColors(ReadColors(ctx, call.object(1)),
                                                              ReadColors(ctx, call.object(2)));
  return JSValueMakeBoolean(ctx, applied);
}

JSValueRef SetFrameTitle(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                         const JSValueRef argv[], JSValueRef* exception) {
  JSCall call(ctx, argc, argv, exception, 1, {JSArg(1, kJSArgNonEmptyText)});
  const bool set = call.ok() && Provider().SetFrameTitle(call.text(1));
  return JSValueMakeBoolean(ctx, set);
}

}  // namespace

// The class is built on the first call and the same one is returned afterwards. A property without
// a setter is marked kJSAttrReadOnly; to make one writable, supply the setter and drop the
// attribute together.
JSClassRef JSUi::GetClass() {
  static JSClassRef jsClass = JSMakePageClass({
      .name = "Ui",
      .methods = {{"alert", Alert},
                  {"confirm", Confirm},
                  {"onEditBlur", EditRect<false>},
                  {"onEditFocus", EditRect<true>},
                  {"setFrameColors", SetFrameColors},
                  {"setFrameTitle", SetFrameTitle}},
      .properties = {{"continuousScrolling", GetContinuousScrolling, nullptr, kJSAttrReadOnly},
                     {"fullScreen", GetFullScreen, SetFullScreen, kJSAttrNone},
                     {"osDoubleClickTime", GetDoubleClickTime, nullptr, kJSAttrReadOnly},
                     {"osFullscreen", GetOsFullscreen, SetOsFullscreen, kJSAttrNone},
                     {"screenOrientation", GetScreenOrientation, nullptr, kJSAttrReadOnly},
                     {"tabToLinks", GetTabToLinks, SetTabToLinks, kJSAttrNone},
                     {"touchScreen", GetTouchScreen, nullptr, kJSAttrReadOnly}},
  });
  return jsClass;
}
