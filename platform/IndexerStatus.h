// The main program's side of the indexer's status reports: which book the indexer works on,
// a log and analytics line when it had to end itself, and the page events.
#pragma once

#include <cstdint>
#include <string>

// code and the message bytes (the EAN with its terminating zero, or none).
void TMRVU_ProcessIndexerStatus(uint32_t code, const std::string& bytes);
// The EAN the indexer reported started and not yet finished; empty when none.
std::string TMRVU_IndexerCurrentEan();
// Whether the indexer may still write files for the book: it is the remembered EAN, or one of
// the books begun and not yet ended (the indexer works on several at once).
bool TMRVU_IndexerIsWorkingOn(const std::string& ean);
void TMRVU_ResetIndexerCurrentEan();
// Why the indexer last could not write a file of the book (code 11: the EAN, a zero, the words,
// a zero), in the user's words; empty when nothing failed since its index was last written.
std::string TMRVU_IndexerProblem(const std::string& ean);
