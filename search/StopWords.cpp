/*
 * Checks a word against a small fixed list by scanning it with a lower-cased copy.
 */
#include "search/StopWords.h"

#include <array>
#include <string_view>

namespace {

constexpr std::array<std::string_view, 30> kStopWords = {
    "the", "of",  "to",   "a",    "in",  "is",   "it",    "that", "was",   "for",
    "on",  "are", "with", "as",   "i",   "an",   "be",    "at",   "this",  "from",
    "or",  "by",  "what", "when", "how", "will", "about", "who",  "where", "and"};

}  // namespace

bool IsStopWord(const std::string& word) {
  // The longest entries, such as "about", have five letters; adding a longer one means raising
  // this limit.
  if (word.empty() || word.size() > 5) return false;
  std::string lower = word;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (std::string_view entry : kStopWords)
    if (entry == lower) return true;
  return false;
}
