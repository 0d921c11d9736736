/*
 * Stems one word at a time with a Snowball stemmer that is created on first use and shared by all
 * callers.
 */
#include "search/StemWord.h"

#include <libstemmer.h>

#include <mutex>

namespace {

// The stemmer keeps state between calls, so calls must not overlap.
struct Stemmer {
  std::mutex lock;
  sb_stemmer* stemmer = sb_stemmer_new("english", "UTF_8");
  ~Stemmer() {
    if (stemmer) sb_stemmer_delete(stemmer);
  }
};

Stemmer& Instance() {
  static Stemmer instance;
  return instance;
}

}  // namespace

bool StemWord(const std::string& word, std::string& stem) {
  Stemmer& s = Instance();
  if (!s.stemmer) return false;
  std::lock_guard<std::mutex> hold(s.lock);
  const sb_symbol* out = sb_stemmer_stem(s.stemmer, reinterpret_cast<const sb_symbol*>(word.data()),
                                         static_cast<int>(word.size()));
  if (!out) return false;
  // The result lies in the stemmer's own buffer, which the next call overwrites, so it is copied
  // while the lock is held.
  stem.assign(reinterpret_cast<const char*>(out),
              static_cast<size_t>(sb_stemmer_length(s.stemmer)));
  return stem != word;
}
