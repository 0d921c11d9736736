// The search's list of common English words, left out of word searches with other terms.
#pragma once

#include <string>

// True when the word, lower-cased byte by byte (ASCII letters only), is on the list.
bool IsStopWord(const std::string& word);
