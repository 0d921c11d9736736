// The test's scenario ("/scenario <file>"): a script run in the start page once it has loaded,
// whose one line of result goes to standard output and the log; the program then closes with
// 0 when the scenario passed and 1 when it failed.
#pragma once

#include <gio/gio.h>

#include <string>

#include "shell/ui/AppState.h"

namespace lumo::shell {

class CoreLink;

class TestScenarios {
 public:
  // The scenarios own `scenario`; they run in the view of `window` and close through `link`.
  TestScenarios(ScenarioState& scenario, const WindowState& window, CoreLink& link);

  // A scenario was asked for and has not started.
  bool Waiting() const { return !scenario_.path.empty() && !scenario_.started; }
  void Run();

 private:
  void Finish(bool passed, const std::string& text);
  void OnDone(GObject* source, GAsyncResult* result);

  ScenarioState& scenario_;
  const WindowState& window_;
  CoreLink& link_;
};

}  // namespace lumo::shell
