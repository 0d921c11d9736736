// Tells a test when an SQLite connection found the file locked by another connection: installs a
// pass-through file system as SQLite's default while it lives and calls the callback (on the
// waiting connection's thread) each time a lock request answers busy.
#pragma once

#include <functional>

namespace lumo::test {

class SqliteLockWatch {
 public:
  explicit SqliteLockWatch(std::function<void()> onBusy);
  ~SqliteLockWatch();
  SqliteLockWatch(const SqliteLockWatch&) = delete;
  SqliteLockWatch& operator=(const SqliteLockWatch&) = delete;
};

}  // namespace lumo::test
