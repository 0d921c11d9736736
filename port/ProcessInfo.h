// Ids of the running process and thread and the local calendar time, for log lines.
#pragma once

#include <cstdint>
#include <ctime>

namespace lumo {

uint32_t CurrentProcessId();
// The kernel's id of the calling thread (what process listings show).
uint32_t CurrentThreadId();
// Thread-safe local time of t.
std::tm LocalTime(std::time_t t);

}  // namespace lumo
