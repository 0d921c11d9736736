#include "scriptbridge/tests/JSTestContext.h"

#include "scriptbridge/JSBinding.h"

namespace lumo::test {

namespace {
// One group, so one engine instance, for the whole test program, never torn down: the engine is
// built without type information and the sanitizer's vptr check misreads its VM destructor.
JSContextGroupRef TestGroup() {
  static JSContextGroupRef group = JSContextGroupCreate();
  return group;
}
}  // namespace

void JSTestContext::SetUp() { ctx_ = JSGlobalContextCreateInGroup(TestGroup(), nullptr); }

void JSTestContext::TearDown() {
  JSGarbageCollect(ctx_);
  JSGlobalContextRelease(ctx_);
  ctx_ = nullptr;
}

namespace {
JSValueRef RunScript(JSContextRef ctx, const std::string& script, JSValueRef* exception) {
  JSStringRef source = JSStringCreateWithUTF8CString(script.c_str());
  JSValueRef value = JSEvaluateScript(ctx, source, nullptr, nullptr, 1, exception);
  JSStringRelease(source);
  return value;
}
}  // namespace

JSValueRef JSTestContext::Eval(const std::string& script) {
  JSValueRef exception = nullptr;
  JSValueRef value = RunScript(ctx_, script, &exception);
  EXPECT_EQ(exception, nullptr) << script << " threw " << JSValueToStdString(ctx_, exception);
  return value;
}

std::string JSTestContext::EvalText(const std::string& script) {
  return JSValueToStdString(ctx_, Eval(script));
}

double JSTestContext::EvalNumber(const std::string& script) {
  return JSValueToNumber(ctx_, Eval(script), nullptr);
}

bool JSTestContext::EvalBool(const std::string& script) {
  return JSValueToBoolean(ctx_, Eval(script));
}

JSObjectRef JSTestContext::EvalObject(const std::string& script) {
  JSValueRef v = Eval(script);
  return v && JSValueIsObject(ctx_, v) ? JSValueToObject(ctx_, v, nullptr) : nullptr;
}

void JSTestContext::SetGlobal(const std::string& name, JSValueRef value) {
  JSSetProperty(ctx_, JSContextGetGlobalObject(ctx_), name, value, kJSAttrNone);
}

std::string JSTestContext::EvalException(const std::string& script) {
  JSValueRef exception = nullptr;
  RunScript(ctx_, script, &exception);
  return exception ? JSValueToStdString(ctx_, exception) : std::string();
}

}  // namespace lumo::test

// The live engine keeps its start-up, string and compiled-code allocations reachable only from
// its own heap, which the leak checker does not scan.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:JSC::JSGlobalObject::init\nleak:WTF::StringImpl::create\nleak:JSC::LinkBuffer\n"
         "leak:JSObjectMakeTypedArray\nleak:JSC::setUpStaticFunctionSlot\n";
}

// The engine has no frame pointers: only the slow unwinder sees past its allocator, which the
// suppressions above need.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
