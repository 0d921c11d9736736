// Work the kit has done in this process, for tests and the benchmark.
#pragma once

#include <cstdint>

namespace dpkit {

// Pages whose text the kit has extracted (all documents, all threads).
uint64_t PageTextExtractions();

}  // namespace dpkit
