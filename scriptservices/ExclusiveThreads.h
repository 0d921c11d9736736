// The process-wide list of operations that must not overlap: an operation takes its name before
// its work and gives it back afterwards; a second taker gets 1011 instead of waiting.
#pragma once

#include <string>

#include "foundation/ReturnCode.h"

// 1000 and the name appended, 1011 when it is listed already, 1007 for an empty name (which
// nothing would ever give back).
ReturnCode AddToExclusiveThreadsList(const std::string& name);
// Removes the first equal entry; an unlisted name is ignored.
void RemoveFromExclusiveThreadsList(const std::string& name);
bool IsExclusiveThreadRunning(const std::string& name);

// Holds one name from construction until Release or destruction. Made and destroyed on
// different threads in the usual use (thread data: made on the UI thread, deleted on the worker).
class AutoRunningExclusiveThreadsList {
 public:
  explicit AutoRunningExclusiveThreadsList(const std::string& name);
  ~AutoRunningExclusiveThreadsList();
  AutoRunningExclusiveThreadsList(const AutoRunningExclusiveThreadsList&) = delete;
  AutoRunningExclusiveThreadsList& operator=(const AutoRunningExclusiveThreadsList&) = delete;

  ReturnCode GetReturnCode() const { return code_; }
  // Gives the name back early; false when this guard holds nothing (any more).
  bool Release();

 private:
  std::string name_;
  ReturnCode code_;
};

// Exclusive names shared by several holders.
inline constexpr const char* kExclusiveSyncOrUpgrade = "Cirrolink::synchronize_or_databaseupgrade";
