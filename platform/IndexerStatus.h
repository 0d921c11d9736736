// The main program's side of the indexer's status reports: which book the indexer works on,
// a log and analytics line when it had to end itself, and the page events.
#pragma once

#include <cstdint>
#include <string>

// code and the message bytes (the EAN with its terminating zero, or none).
void TMRVU_ProcessIndexerStatus(uint32_t code, const std::string& bytes);
// The EAN the indexer reported started and not yet finished; empty when none.
std::string TMRVU_IndexerCurrentEan();
void TMRVU_ResetIndexerCurrentEan();
