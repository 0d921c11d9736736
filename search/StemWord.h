// English word stems for the search, from one process-wide Snowball stemmer.
#pragma once

#include <string>

// The stem of a UTF-8 word; true when it differs from the word. The stem is stored either way;
// false with nothing stored when no stemmer exists.
bool StemWord(const std::string& word, std::string& stem);
