// `Scaffold.ui`: the shell's window-level services, each a call into the platform provider.
#pragma once

#include <JavaScriptCore/JavaScript.h>

#include <string>

class JSUi {
 public:
  static JSClassRef GetClass();
  static std::string GetClassName() { return "Ui"; }
};
