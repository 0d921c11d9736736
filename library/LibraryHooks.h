// What the library utilities take from parts that are not theirs and that tests replace: the
// program's "HTML" folder, the EAN a migration recorded for a file, releasing a book's open
// document, telling the indexer about new books, the user-guide file name and the clock.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

struct TMRVU_LibraryHooks {
  std::function<std::string()> htmlFolder;
  // Takes (and forgets) the EAN recorded for a path; empty when none.
  std::function<std::string(const std::string& path)> takeMigratedValue;
  std::function<void(const std::string& ean)> releaseDocument;
  std::function<void()> refreshIndexer;
  std::function<std::string()> userGuideFileName;
  // Network-corrected seconds since 1970.
  std::function<int64_t()> adjustedTime;
};

// The hooks in use; an empty member falls back to the program's own part.
TMRVU_LibraryHooks& TMRVU_GetLibraryHooks();

namespace lumo::utils {
std::string HtmlFolder();
std::string TakeMigratedValue(const std::string& path);
void ReleaseDocument(const std::string& ean);
void RefreshIndexer();
std::string UserGuideFileName();
int64_t AdjustedTime();
}  // namespace lumo::utils
