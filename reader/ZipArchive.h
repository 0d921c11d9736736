// Zip archives for the page: unpacking into a new folder of the run's temporary folder, and
// writing an archive from a tree of elements.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "foundation/ReturnCode.h"

struct ZipElement {
  enum Kind : int { kFile = 1, kString = 2, kBase64 = 3, kFolder = 4 };
  std::string name;
  int kind = kString;
  std::string data;
  std::vector<ZipElement> children;
};

// (phase: 2 before each entry, 5 at the end; current code; entry index; entry count; context)
using TMRVU_UnzipProgress =
    std::function<void(int phase, ReturnCode code, int64_t index, int64_t count, void* context)>;

// Limits an archive from outside cannot pass: entries, and bytes written in all.
struct TMRVU_UnzipLimits {
  uint64_t maxEntries = 65536;
  uint64_t maxTotalBytes = 4ull << 30;
};
void TMRVU_SetUnzipLimits(const TMRVU_UnzipLimits& limits);
TMRVU_UnzipLimits TMRVU_GetUnzipLimits();

// The page's progress callback (JSFileSystem::OnUnZipProgress); empty: none.
void TMRVU_SetUnzipProgress(TMRVU_UnzipProgress progress);

// Unpacks into a new numbered folder of the run's temporary folder. The archive's directory is
// read first: more entries than the limit, entries claiming more bytes than the limit in all, or
// an entry name with an empty, "." or ".." part refuse the whole archive (1026, each refused name
// logged, the names in the code's error text). An absolute name ("/x", "\x") is unpacked under
// the folder like a relative one. A refused or failed archive leaves nothing behind: the folder
// is removed and files is empty.
void TMRVU_UnZipFile(const std::string& path, std::vector<std::string>& files, void* context,
                     ReturnCode& result);
// Opens an archive (unzFile), for UnzipFileToDisc.
void UnzipFileToDisc(void* archive, const std::string& target, std::vector<std::string>& files,
                     int64_t& count, int64_t& index, const TMRVU_UnzipProgress& progress,
                     void* context, ReturnCode& result);

// The archive must lie in the run's temporary folder; a "file" element's data names a file
// inside the program's HTML folder.
ReturnCode TMRVU_CreateZipFile(const std::string& path, const ZipElement& root);
ReturnCode AddToZipFile(void* archive, const ZipElement& folder, const std::string& prefix);
