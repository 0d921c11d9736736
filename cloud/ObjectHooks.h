// What the object layer needs of the client and the time service, supplied at client start-up
// (the client library sets both; tests set their own). Without them the store's clock is used
// and pending categories are dropped.
#pragma once

#include <cstdint>
#include <functional>

#include "cloud/Datastores.h"

namespace TMClient {

// Network-corrected UTC seconds since 1970 (TimeService::GetAdjustedTime).
void SetAdjustedTimeSource(std::function<int64_t()> source);
int64_t AdjustedTimeSeconds();

// Client::AddPendingCategories for the sync categories a change needs.
void SetPendingCategoriesSink(std::function<void(uint32_t)> sink);
void AddPendingCategories(uint32_t categories);

}  // namespace TMClient
