// Kept apart: the object layer's hooks header and sync/Datastores.h both name DS_LIBRARYOBJECT.
#include <cstdint>
#include <functional>

#include "cloud/ObjectHooks.h"

namespace TMInternal {

std::function<int64_t()> DefaultAdjustedTimeSource() {
  return [] { return TMClient::AdjustedTimeSeconds(); };
}

}  // namespace TMInternal
