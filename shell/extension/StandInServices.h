// Until the script services land, the Scaffold object offers the few service members the
// shell's own pages need, under the services' names; a real service class replaces its
// stand-in as soon as it is registered.
#pragma once

#include <JavaScriptCore/JavaScript.h>

#include <string>

namespace lumo::shell {

// Registers a service class under its Scaffold name ("App", "FileSystem", ...).
void RegisterServiceClass(const std::string& name, JSClassRef jsClass);
// The registered class, else the stand-in, else null.
JSClassRef ServiceClass(const std::string& name);

}  // namespace lumo::shell
