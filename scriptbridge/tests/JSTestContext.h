// A standalone script context for the bridge's tests, with helpers that run script text.
#pragma once

#include <JavaScriptCore/JavaScript.h>
#include <gtest/gtest.h>

#include <string>

namespace lumo::test {

class JSTestContext : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs the script; fails the test on an exception.
  JSValueRef Eval(const std::string& script);
  // Runs the script and answers its value's text ("" on an exception).
  std::string EvalText(const std::string& script);
  double EvalNumber(const std::string& script);
  bool EvalBool(const std::string& script);
  JSObjectRef EvalObject(const std::string& script);
  // Sets a global property of the context.
  void SetGlobal(const std::string& name, JSValueRef value);
  // The exception text of the script, "" when it threw nothing.
  std::string EvalException(const std::string& script);

  JSGlobalContextRef ctx_ = nullptr;
};

}  // namespace lumo::test
