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
// With the empty EAN: why the indexer's copy of the library could not be made.
std::string TMRVU_IndexerProblem(const std::string& ean);

// Code 12, the main program's own: the indexer's copy of the library could not be made (the
// words, no EAN), or, with no words, that it is made again.
inline constexpr uint32_t kIndexerDatabaseProblem = 12;
// Keeps the words for TMRVU_IndexerProblem("") and tells the page of a change.
void TMRVU_ReportIndexerDatabaseProblem(const std::string& words);
