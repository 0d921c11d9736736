/*
 * Unpacks archives into a new temporary folder and packs a tree of elements into a new archive,
 * both through minizip. Unpacking first walks the archive's directory against the limits, then
 * writes the entries while counting the real bytes, and removes the folder again on failure.
 * Packing recurses through the tree and confines both the archive and its source files to fixed
 * folders. The limits and the progress callback are process-wide, guarded by one mutex and copied
 * out before use.
 */
#include "reader/ZipArchive.h"

#include <minizip/unzip.h>
#include <minizip/zip.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "foundation/ByteCrypto.h"
#include "foundation/Log.h"
#include "foundation/OSSystem.h"
#include "platform/AppDataLayout.h"
#include "platform/Platform.h"
#include "port/File.h"
#include "port/Text.h"

namespace {

// Guards the two globals below. It is held only while they are copied or replaced, not during
// unpacking.
std::mutex g_mutex;
TMRVU_UnzipLimits g_limits;
TMRVU_UnzipProgress g_progress;

#define ZIP_LOG(function, ...) \
  TMUtil::Log("GLUE", TMUtil::kLogError, __FILE__, __LINE__, function, __VA_ARGS__)

ReturnCode ZipFailure(int line) { return ReturnCode(kReturnCode_MiniZipException, __FILE__, line); }

// The real path of an existing folder, with "/" at the end; empty when it does not resolve.
std::string RealFolder(const std::string& folder) {
  if (folder.empty()) return "";
  // With a null buffer realpath allocates the result, so it must be freed. It fails for a path
  // that does not exist, which is why the folder has to be there already.
  char* real = ::realpath(folder.c_str(), nullptr);
  if (!real) return "";
  std::string out(real);
  std::free(real);
  // Inside compares plain prefixes and relies on this slash: "/tmp/a/" does not match "/tmp/ab/x",
  // while "/tmp/a" would.
  if (out.empty() || out.back() != '/') out += '/';
  return out;
}

// True only for something below the folder, not for the folder itself. Both arguments must already
// be resolved paths.
bool Inside(const std::string& path, const std::string& realFolder) {
  return !realFolder.empty() && path.size() > realFolder.size() &&
         path.compare(0, realFolder.size(), realFolder) == 0;
}

// The real path of an existing file inside folder; empty otherwise (no "..", no link out).
std::string ConfinedFile(const std::string& folder, const std::string& relative) {
  std::string realFolder = RealFolder(folder);
  if (realFolder.empty() || relative.empty()) return "";
  std::string name = relative;
  // Separators are unified and leading slashes removed, so an absolute name is looked up below the
  // folder.
  TMRVU_ToForwardSlashes(name);
  while (!name.empty() && name[0] == '/') name.erase(0, 1);
  // Links and ".." are resolved before the prefix test, so the test sees where the file really
  // lies.
  char* real = ::realpath((realFolder + name).c_str(), nullptr);
  if (!real) return "";
  std::string out(real);
  std::free(real);
  return Inside(out, realFolder) ? out : "";
}

// A path whose folder lies inside realFolder (the file itself may not exist yet).
bool ParentInside(const std::string& path, const std::string& realFolder) {
  // The file may not exist yet and realpath would fail on it, so its last part is checked as text
  // and only its folder is resolved.
  std::string name = TMRVP_GetFileName(path);
  if (name.empty() || name == "." || name == "..") return false;
  std::string parent = RealFolder(TMRVP_GetFolderOfPath(path));
  return !parent.empty() && (parent == realFolder || Inside(parent, realFolder));
}

// The parts of an entry name, split at "/" and "\"; false for a name the unpacking refuses:
// empty, or with a "." or ".." part. An absolute name ("/x", "\x") is unpacked under the target
// like a relative one.
bool EntryParts(const std::string& entryName, std::vector<std::string>* parts) {
  parts->clear();
  SplitText(entryName, *parts, "/\\");
  if (parts->empty()) return false;
  for (const std::string& part : *parts)
    if (part == "." || part == "..") return false;
  return true;
}

// Reads the whole directory before anything is written: the entry count, the names and the
// sizes the entries claim (minizip never inflates an entry past its claim) must keep the limits.
ReturnCode CheckArchive(unzFile archive) {
  static const char* kFn = "UnzipFileToDisc";
  const TMRVU_UnzipLimits limits = TMRVU_GetUnzipLimits();
  unz_global_info64 info{};
  if (unzGetGlobalInfo64(archive, &info) != UNZ_OK)
    return ReturnCode(kReturnCode_OK);  // reported later
  // Only size() - 1 bytes are offered to minizip, so the last byte stays zero, and strnlen bounds
  // names that fill the buffer without a terminator.
  std::vector<char> name(2048);
  std::vector<std::string> parts;
  uint64_t entries = 0, claimed = 0;
  std::string refused;
  int status = unzGoToFirstFile(archive);
  for (; status == UNZ_OK; status = unzGoToNextFile(archive)) {
    if (++entries > limits.maxEntries) {
      ZIP_LOG(kFn, "archive has more than %llu entries",
              static_cast<unsigned long long>(limits.maxEntries));
      return ReturnCode(kReturnCode_MiniZipException, 0, true, "too many entries", "", __FILE__,
                        __LINE__);
    }
    unz_file_info64 entry{};
    if (unzGetCurrentFileInfo64(archive, &entry, name.data(), name.size() - 1, nullptr, 0, nullptr,
                                0) != UNZ_OK)
      return ReturnCode(kReturnCode_OK);  // reported when the entry is reached
    std::string entryName(name.data(), strnlen(name.data(), name.size() - 1));
    if (!EntryParts(entryName, &parts)) {
      ZIP_LOG(kFn, "entry name refused: \"%s\"", entryName.c_str());
      // The walk goes on after a bad name so that the message can list several. Once the text
      // reaches 512 characters no more are added, which bounds its length however many names are
      // refused.
      if (refused.size() < 512)
        refused += (refused.empty() ? "" : ", ") + ("\"" + entryName + "\"");
    }
    // claimed stays within the limit, so the sum cannot wrap.
    if (entry.uncompressed_size <= limits.maxTotalBytes)
      claimed += entry.uncompressed_size;
    else
      claimed = limits.maxTotalBytes + 1;
    // With a limit of 100, claims of 60 and 30 pass as 90, and a further 20 makes 110 and stops
    // the walk. A single claim above the limit sets the sum to 101 at once.
    if (claimed > limits.maxTotalBytes) {
      ZIP_LOG(kFn, "archive unpacks to more than %llu bytes",
              static_cast<unsigned long long>(limits.maxTotalBytes));
      return ReturnCode(kReturnCode_MiniZipException, 0, true,
                        "archive unpacks past the size limit", "", __FILE__, __LINE__);
    }
  }
  if (!refused.empty())
    return ReturnCode(kReturnCode_MiniZipException, 0, true, "entry names refused: " + refused, "",
                      __FILE__, __LINE__);
  return ReturnCode(kReturnCode_OK);
}

}  // namespace

// Takes effect at the next read of the limits. An unpacking already under way keeps the copy it
// took.
void TMRVU_SetUnzipLimits(const TMRVU_UnzipLimits& limits) {
  std::lock_guard<std::mutex> g(g_mutex);
  g_limits = limits;
}

TMRVU_UnzipLimits TMRVU_GetUnzipLimits() {
  std::lock_guard<std::mutex> g(g_mutex);
  return g_limits;
}

void TMRVU_SetUnzipProgress(TMRVU_UnzipProgress progress) {
  std::lock_guard<std::mutex> g(g_mutex);
  g_progress = std::move(progress);
}

void TMRVU_UnZipFile(const std::string& path, std::vector<std::string>& files, void* context,
                     ReturnCode& result) {
  TMRVU_UnzipProgress progress;
  {
    // The callback is copied so that it runs without the mutex held; it may itself call the
    // setters above without a deadlock.
    std::lock_guard<std::mutex> g(g_mutex);
    progress = g_progress;
  }
  result = ReturnCode(kReturnCode_OK);
  files.clear();
  int64_t count = 0, index = 0;
  std::string target = TMRVU_CreateUnzipFolder(TMRVU_GetSessionTempFolder());
  // Without a target folder the archive is not opened at all, and both cases end in the same
  // failure below.
  unzFile archive = target.empty() ? nullptr : unzOpen64(path.c_str());
  if (!archive) {
    result = ZipFailure(__LINE__);
  } else {
    result = CheckArchive(archive);
    if (result.IsCode(kReturnCode_OK))
      UnzipFileToDisc(archive, target, files, count, index, progress, context, result);
    // Closed whether or not unpacking worked. A close error becomes the result only if nothing
    // failed before it, so the first cause is kept.
    int status = unzClose(archive);
    if (status != UNZ_OK) {
      ZIP_LOG("TMRVU_UnZipFile", "unzClose returned %d (%s)", status, path.c_str());
      if (result.IsCode(kReturnCode_OK)) result = ZipFailure(__LINE__);
    }
  }
  // A refused archive leaves nothing behind, and the next attempt takes the same folder number.
  if (!result.IsCode(kReturnCode_OK)) {
    // The listed paths are about to be deleted, so the caller must not receive them.
    files.clear();
    if (!target.empty()) {
      std::error_code ignored;
      // The error_code form does not throw, and a failed clean-up leaves the original result in
      // place.
      std::filesystem::remove_all(target, ignored);
    }
  }
  // Sent once at the end, on success and failure alike. If the archive was refused before
  // unpacking began, index and count are still 0.
  if (progress) progress(5, result, index, count, context);
}

// Writes each entry below target and adds the path of each file, but not of folders, to files. It
// stops at the first error and leaves what it has written; removing that is up to TMRVU_UnZipFile.
// The limits are checked again because this function can be called without CheckArchive.
void UnzipFileToDisc(void* handle, const std::string& target, std::vector<std::string>& files,
                     int64_t& count, int64_t& index, const TMRVU_UnzipProgress& progress,
                     void* context, ReturnCode& result) {
  static const char* kFn = "UnzipFileToDisc";
  unzFile archive = static_cast<unzFile>(handle);
  unz_global_info64 info{};
  int status = unzGetGlobalInfo64(archive, &info);
  if (status != UNZ_OK) {
    ZIP_LOG(kFn, "unzGetGlobalInfo64 returned %d", status);
    result = ZipFailure(__LINE__);
    return;
  }
  const TMRVU_UnzipLimits limits = TMRVU_GetUnzipLimits();
  // The count comes from the archive: reported, never used to size anything.
  count = static_cast<int64_t>(info.number_entry);
  if (info.number_entry > limits.maxEntries) {
    ZIP_LOG(kFn, "archive claims %llu entries, more than %llu",
            static_cast<unsigned long long>(info.number_entry),
            static_cast<unsigned long long>(limits.maxEntries));
    result = ZipFailure(__LINE__);
    return;
  }
  std::vector<char> name(2048);
  std::vector<char> data(32768);
  uint64_t written = 0;
  status = unzGoToFirstFile(archive);
  for (index = 0; result.IsCode(kReturnCode_OK) && status == UNZ_OK; ++index) {
    // The count in the archive's header is only a claim, so the entries actually walked are
    // counted too.
    if (static_cast<uint64_t>(index) >= limits.maxEntries) {
      ZIP_LOG(kFn, "archive has more than %llu entries",
              static_cast<unsigned long long>(limits.maxEntries));
      result = ZipFailure(__LINE__);
      break;
    }
    if (progress) progress(2, result, index, count, context);
    unz_file_info64 entry{};
    status = unzGetCurrentFileInfo64(archive, &entry, name.data(), name.size() - 1, nullptr, 0,
                                     nullptr, 0);
    if (status != UNZ_OK) {
      ZIP_LOG(kFn, "unzGetCurrentFileInfo64 returned %d", status);
      result = ZipFailure(__LINE__);
      break;
    }
    std::string entryName(name.data(), strnlen(name.data(), name.size() - 1));
    std::vector<std::string> parts;
    // A trailing separator of either kind marks a folder entry, which creates directories but no
    // file.
    bool folder = !entryName.empty() && (entryName.back() == '/' || entryName.back() == '\\');
    if (!EntryParts(entryName, &parts)) {
      // CheckArchive refused such names already; this is for callers that come here directly.
      ZIP_LOG(kFn, "entry name refused: \"%s\"", entryName.c_str());
      result = ReturnCode(kReturnCode_MiniZipException, 0, true, "entry name refused: " + entryName,
                          "", __FILE__, __LINE__);
      break;
    }
    {
      std::string path = target;
      for (size_t i = 0; i < parts.size(); ++i) {
        // All parts before the last are folders, and so is the last one of a folder entry.
        // "a/b/c.txt" creates a and a/b under target, then names the file. Folders are created
        // here because an archive need not list them as entries.
        if (i + 1 < parts.size() || folder) {
          path = TMRVP_JoinPath(path, parts[i], false);
          TMRVP_CreateDirectoryTree(path);
        } else {
          path = TMRVP_JoinPath(path, parts[i], true);
        }
      }
      if (!folder) {
        // Added before the file is opened, so after a failure the list may name a file that was
        // not fully written.
        files.push_back(path);
        TMUtil::File file;
        // A repeated entry name replaces the earlier file instead of writing over its start.
        TMUtil::DeleteFileUtf8(path);
        if (!file.Open(path, false, false)) {
          ZIP_LOG(kFn, "file.open failed (%s)", path.c_str());
          result = ZipFailure(__LINE__);
        } else if ((status = unzOpenCurrentFile(archive)) != UNZ_OK) {
          ZIP_LOG(kFn, "unzOpenCurrentFile returned %d (%s)", status, path.c_str());
          result = ZipFailure(__LINE__);
          file.Close();
        } else {
          while (result.IsCode(kReturnCode_OK)) {
            // Returns the number of bytes read, 0 at the end of the entry and a negative value on
            // error. Large entries pass through the buffer in pieces of up to 32768 bytes.
            int n = unzReadCurrentFile(archive, data.data(), static_cast<unsigned>(data.size()));
            if (n < 0) {
              ZIP_LOG(kFn, "unzReadCurrentFile returned %d (%s)", n, path.c_str());
              result = ZipFailure(__LINE__);
              break;
            }
            if (n == 0) break;
            // Counted as written, whatever the entry's header claims: a small archive may
            // inflate without end.
            written += static_cast<uint64_t>(n);
            // The total runs over the whole archive, not per entry, and is tested before the
            // write, so the chunk that crosses the limit does not reach the disc.
            if (written > limits.maxTotalBytes) {
              ZIP_LOG(kFn, "archive unpacks to more than %llu bytes (%s)",
                      static_cast<unsigned long long>(limits.maxTotalBytes), path.c_str());
              result = ZipFailure(__LINE__);
              break;
            }
            if (!file.Write(data.data(), static_cast<size_t>(n))) {
              ZIP_LOG(kFn, "file.write failed (%s)", path.c_str());
              result = ZipFailure(__LINE__);
            }
          }
          // minizip can compare the checksum only after the entry has been read to its end, so
          // damage may show up first at this close. An earlier failure keeps its own result.
          if (unzCloseCurrentFile(archive) == UNZ_CRCERROR && result.IsCode(kReturnCode_OK)) {
            ZIP_LOG(kFn, "unzCloseCurrentFile: CRC error (%s)", path.c_str());
            result = ZipFailure(__LINE__);
          }
          file.Close();
        }
      }
    }
    // After the last entry this returns UNZ_END_OF_LIST_OF_FILE, which ends the loop without
    // counting as an error.
    status = unzGoToNextFile(archive);
    if (status != UNZ_OK && status != UNZ_END_OF_LIST_OF_FILE && result.IsCode(kReturnCode_OK)) {
      ZIP_LOG(kFn, "unzGoToNextFile returned %d", status);
      result = ZipFailure(__LINE__);
    }
  }
  // The loop has already stepped past the last entry: three unpacked entries leave 3, and 2 is
  // reported. An archive without entries keeps 0.
  if (index > 0) --index;  // the last entry handled
}

ReturnCode TMRVU_CreateZipFile(const std::string& path, const ZipElement& root) {
  std::string temp = RealFolder(TMRVU_GetSessionTempFolder());
  // Checked before zipOpen64, because creating the archive would overwrite a file already at that
  // path.
  if (!ParentInside(path, temp)) {
    ZIP_LOG("TMRVU_CreateZipFile", "archive path outside the temporary folder (%s)", path.c_str());
    return ZipFailure(__LINE__);
  }
  zipFile archive = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  if (!archive) return ZipFailure(__LINE__);
  // The root's own name is not used; its children become the top-level entries.
  ReturnCode result = AddToZipFile(archive, root, "");
  // Needed even after a failed entry: it writes the archive's directory and frees the handle.
  int status = zipClose(archive, nullptr);
  if (status != ZIP_OK) {
    ZIP_LOG("TMRVU_CreateZipFile", "zipClose returned %d (%s)", status, path.c_str());
    if (result.IsCode(kReturnCode_OK)) result = ZipFailure(__LINE__);
  }
  return result;
}

// Goes through the tree depth first and builds entry names from the prefix: a file "b.txt" in
// folder "a" becomes "a/b.txt". Folders get no entry of their own, so an empty one leaves no
// trace. The first failure ends the walk at every level.
ReturnCode AddToZipFile(void* handle, const ZipElement& folder, const std::string& prefix) {
  static const char* kFn = "AddToZipFile";
  zipFile archive = static_cast<zipFile>(handle);
  ReturnCode result(kReturnCode_OK);
  for (const ZipElement& child : folder.children) {
    if (!result.IsCode(kReturnCode_OK)) break;
    std::string entry = prefix;
    if (!entry.empty() && entry.back() != '/') entry += '/';
    entry += child.name;
    if (child.kind == ZipElement::kFolder) {
      result = AddToZipFile(archive, child, entry);
      continue;
    }
    zip_fileinfo info{};
    // Compresses at level 9; the final 1 turns on the Zip64 form, which allows entries of 4 GB and
    // more. The zeroed info leaves the entry without a real date.
    int status = zipOpenNewFileInZip64(archive, entry.c_str(), &info, nullptr, 0, nullptr, 0,
                                       nullptr, Z_DEFLATED, 9, 1);
    if (status != ZIP_OK) {
      ZIP_LOG(kFn, "zipOpenNewFileInZip returned %d (%s)", status, entry.c_str());
      result = ZipFailure(__LINE__);
      continue;
    }
    std::string bytes;
    bool have = false;
    if (child.kind == ZipElement::kFile) {
      // For this kind, data is a path relative to the HTML folder. A missing file, a directory, or
      // a link leading out of that folder counts as a failure.
      std::string source = ConfinedFile(TMRVP_GetHtmlFolder(), child.data);
      if (source.empty() || TMRVP_IsDirectory(source)) {
        ZIP_LOG(kFn, "AddToZipFile: could not open source data file %s (%s)", child.data.c_str(),
                entry.c_str());
        // An archive that lacks a requested file is not a success.
        result = ZipFailure(__LINE__);
      } else {
        bytes = TMRVU_ReadFileToString(source);
        have = true;
      }
    } else if (child.kind == ZipElement::kString) {
      bytes = child.data;
      have = true;
    } else if (child.kind == ZipElement::kBase64) {
      bool ok = false;
      TMUtil::Bytes decoded =
          TMUtil::Base64Decode(child.data, '\0', TMUtil::kBase64UrlishAlphabet, &ok);
      // Base64 that decodes to nothing is an error, whereas an empty string or file gives a valid
      // empty entry.
      if (!ok || decoded.empty()) {
        ZIP_LOG(kFn, "AddToZipFile: could not base64decode this string: %s (%s)",
                child.data.c_str(), entry.c_str());
        result = ZipFailure(__LINE__);
      } else {
        bytes.assign(decoded.begin(), decoded.end());
        have = true;
      }
    }
    if (have && !bytes.empty()) {
      status = zipWriteInFileInZip(archive, bytes.data(), static_cast<unsigned>(bytes.size()));
      if (status != ZIP_OK) {
        ZIP_LOG(kFn, "zipWriteInFileInZip returned %d (%s)", status, entry.c_str());
        result = ZipFailure(__LINE__);
      }
    }
    // The entry was opened above, so it is closed even when its source could not be read; that
    // failure stays in result.
    status = zipCloseFileInZip(archive);
    if (status != ZIP_OK) {
      ZIP_LOG(kFn, "zipCloseFileInZip returned %d (%s)", status, entry.c_str());
      result = ZipFailure(__LINE__);
    }
  }
  return result;
}
