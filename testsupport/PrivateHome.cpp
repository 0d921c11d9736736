/*
 * Replaces five environment variables and restores them on destruction; they belong to the whole
 * process, so no other thread should use the environment during either step.
 */
#include "testsupport/PrivateHome.h"

#include <cstdlib>
#include <filesystem>

namespace lumo::test {

PrivateHome::PrivateHome(const TempDir& root) {
  const std::pair<const char*, std::string> vars[] = {
      {"HOME", root.File("home")},
      {"XDG_DATA_HOME", root.File("home/.local/share")},
      {"XDG_CONFIG_HOME", root.File("home/.config")},
      {"XDG_CACHE_HOME", root.File("home/.cache")},
      {"XDG_RUNTIME_DIR", root.File("run")},
  };
  for (const auto& [var, value] : vars) {
    const char* old = std::getenv(var);
    // Copied before setenv, which can invalidate the pointer from getenv. The marker keeps an
    // unset variable apart from an empty one.
    saved_.emplace_back(var, old ? std::string(old) : std::string("\x01"));
    setenv(var, value.c_str(), 1);
  }
  std::filesystem::create_directories(root.File("home"));
  std::filesystem::create_directories(root.File("run"));
}

PrivateHome::~PrivateHome() {
  for (const auto& [var, value] : saved_) {
    if (value == "\x01")
      unsetenv(var.c_str());
    else
      setenv(var.c_str(), value.c_str(), 1);
  }
}

}  // namespace lumo::test
