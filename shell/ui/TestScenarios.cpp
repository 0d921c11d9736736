/*
 * Runs a script file inside the loaded page and turns its outcome into one line of output, an exit
 * code and a close request. Run() hands the function body to the web view, OnDone() receives the
 * value or the error, and the outcomes meet in Finish(). The callbacks hold a bare pointer to the
 * object, so it must outlive both the script call and the 600-second timer.
 */
#include "shell/ui/TestScenarios.h"

#include <webkit2/webkit2.h>

#include <cstdio>

#include "shell/core/ShellPaths.h"
#include "shell/ui/CoreLink.h"

namespace lumo::shell {

TestScenarios::TestScenarios(ScenarioState& scenario, const WindowState& window, CoreLink& link)
    : scenario_(scenario), window_(window), link_(link) {}

void TestScenarios::Finish(bool passed, const std::string& text) {
  std::string line = std::string(passed ? "SCENARIO PASS " : "SCENARIO FAIL ") + text;
  Log(line);
  fprintf(stdout, "%s\n", line.c_str());
  fflush(stdout);
  // The exit code is set before the close is asked for, so that closing already finds it.
  link_.SetExitCode(passed ? 0 : 1);
  link_.OnClose(1, 0);
}

void TestScenarios::OnDone(GObject* source, GAsyncResult* result) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                          result, &error);
  if (!value) {
    Finish(false, error && error->message ? error->message : "no result");
    if (error) g_error_free(error);
    return;
  }
  // A string is reported as it is and other values as JSON; a value without JSON text, such as
  // undefined, is reported as "null".
  gchar* text =
      jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
  Finish(true, text ? text : "null");
  g_free(text);
  g_object_unref(value);
}

void TestScenarios::Run() {
  scenario_.started = true;
  gchar* contents = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(scenario_.path.c_str(), &contents, &length, nullptr)) {
    Finish(false, "cannot read " + scenario_.path);
    return;
  }
  std::string body = ScenarioFunctionBody(std::string(contents, length));
  g_free(contents);
  Log("Scenario: running " + scenario_.path);
  g_timeout_add_seconds(
      600,
      +[](gpointer self) -> gboolean {
        auto* scenarios = static_cast<TestScenarios*>(self);
        // The timer is not cancelled when the script ends; Closing() keeps it from reporting a
        // second result.
        if (!scenarios->link_.Closing())
          scenarios->Finish(false, "the scenario did not finish in 600 s");
        return G_SOURCE_REMOVE;
      },
      this);
  webkit_web_view_call_async_javascript_function(
      window_.view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer self) {
        static_cast<TestScenarios*>(self)->OnDone(source, result);
      },
      this);
}

}  // namespace lumo::shell
