// A page's script context over a real local store, for the page objects that read it.
#pragma once

#include <JavaScriptCore/JavaScript.h>

#include <string>

#include "cloudops/tests/ObjectTestSupport.h"
#include "scriptbridge/JSBinding.h"

class StorePageFixture : public cloudops_test::ObjectFixture {
 protected:
  void SetUp() override {
    ObjectFixture::SetUp();
    static JSContextGroupRef group = JSContextGroupCreate();
    ctx_ = JSGlobalContextCreateInGroup(group, nullptr);
  }
  void TearDown() override {
    JSGarbageCollect(ctx_);
    JSGlobalContextRelease(ctx_);
    ObjectFixture::TearDown();
  }
  // Hangs the object on the page under that name; a protected object is let go.
  void Global(const std::string& name, JSObjectRef object, bool wasProtected = true) {
    ASSERT_NE(object, nullptr);
    JSStringRef jsName = JSStringCreateWithUTF8CString(name.c_str());
    JSObjectSetProperty(ctx_, JSContextGetGlobalObject(ctx_), jsName, object,
                        kJSPropertyAttributeNone, nullptr);
    JSStringRelease(jsName);
    if (wasProtected) JSValueUnprotect(ctx_, object);
  }
  // Runs the script and answers its value's text (the exception's, failing the test, when it throws).
  std::string Text(const std::string& script) {
    JSStringRef source = JSStringCreateWithUTF8CString(script.c_str());
    JSValueRef exception = nullptr;
    JSValueRef value = JSEvaluateScript(ctx_, source, nullptr, nullptr, 1, &exception);
    JSStringRelease(source);
    EXPECT_EQ(exception, nullptr) << script << ": " << JSValueToStdString(ctx_, exception);
    return JSValueToStdString(ctx_, exception ? exception : value);
  }

  JSGlobalContextRef ctx_ = nullptr;
};
