/*
 * Holds the installed provider in an atomic pointer, readable from any thread, and never deletes
 * it.
 */
#include "platform/PlatformProvider.h"

#include <atomic>

namespace {
std::atomic<TMRVP_IPlatformProvider*> g_provider{nullptr};
}

TMRVP_IPlatformProvider* TMRVP_GetPlatformProvider() { return g_provider.load(); }

void TMRVP_SetPlatformProvider(TMRVP_IPlatformProvider* provider) { g_provider.store(provider); }
