#include "reader/kithost/ResourceProvider.h"

#include <climits>
#include <cstdlib>
#include <mutex>

#include "platform/Platform.h"
#include "reader/kit/KitLock.h"

namespace {

// Filled with the defaults on first use and replaced by the ResourceProvider constructor. Callers
// hold the kit lock, since the reference points at shared data.
TMRVU_ResourceFolders& Folders() {
  static TMRVU_ResourceFolders folders = TMRVU_DefaultResourceFolders();
  return folders;
}

// realpath resolves links and ".." and fails for a path that does not exist, which gives an empty
// result here.
std::string RealPath(const std::string& path) {
  char buffer[PATH_MAX];
  if (!::realpath(path.c_str(), buffer)) return "";
  return buffer;
}

// The real path of a file inside folder, or empty when it is not one.
std::string ContainedFile(const std::string& folder, const std::string& path) {
  if (folder.empty() || path.empty()) return "";
  std::string root = RealPath(folder);
  std::string file = RealPath(path);
  if (root.empty() || file.empty()) return "";
  // The closing slash makes the comparison end at a folder boundary: without it, "/a/fonts2/x"
  // would pass as a file inside "/a/fonts".
  if (root.back() != '/') root += '/';
  if (file.compare(0, root.size(), root) != 0) return "";
  if (!TMRVP_IsDirectory(file)) return file;
  return "";
}

std::string StartsWithFolderUrl(const std::string& folder) {
  return folder.empty() ? std::string() : dpio::pathToFileURL(folder).str();
}

}  // namespace

TMRVU_ResourceFolders TMRVU_DefaultResourceFolders() {
  return {TMRVP_GetKitFontsFolder(), TMRVP_GetDictionariesFolder(), TMRVP_GetProgramFolder()};
}

ResourceProvider::ResourceProvider(TMRVU_ResourceFolders folders) {
  dpkit::KitGuard guard(TMRVU_ReaderKitLock);
  Folders() = std::move(folders);
  dpres::ResourceProvider::setProvider(this);
}

ResourceProvider::~ResourceProvider() {
  dpkit::KitGuard guard(TMRVU_ReaderKitLock);
  if (dpres::ResourceProvider::getProvider() == this) dpres::ResourceProvider::setProvider(nullptr);
}

dpio::Stream* ResourceProvider::getResourceStream(const dp::String& url, unsigned caps) {
  return TMRVU_MapResourceUrl(url, caps);
}

dp::String TMRVU_ReplaceUrlPrefix(const dp::String& prefix, const dp::String& url,
                                  const dp::String& replacement) {
  dpkit::KitGuard guard(TMRVU_ReaderKitLock);
  const std::string& text = url.str();
  const std::string& p = prefix.str();
  std::string r = replacement.str();
  if (p.empty() || text.find(p) != 0) return dp::String(text);
  if (p.back() == '\\' && (r.empty() || r.back() != '\\')) r += '\\';
  return dp::String(r + text.substr(p.size()));
}

std::string TMRVU_MapResourceUrlText(const std::string& text) {
  dpkit::KitGuard guard(TMRVU_ReaderKitLock);
  const TMRVU_ResourceFolders& folders = Folders();
  std::string folder, url = text;
  if (text.rfind("res:///", 0) == 0) {
    if (text.size() >= 1024) return "";
    struct Row {
      const char* prefix;
      const std::string* folder;
    } rows[] = {{"res:///fonts/", &folders.fonts},
                {"res:///hyphenDicts/", &folders.dictionaries},
                {"res:///", &folders.resources}};
    for (const Row& row : rows) {
      if (text.rfind(row.prefix, 0) != 0) continue;
      folder = *row.folder;
      if (folder.empty()) return "";
      url = TMRVU_ReplaceUrlPrefix(row.prefix, dp::String(text), StartsWithFolderUrl(folder)).str();
      break;
    }
  } else if (text.rfind("file:", 0) != 0) {
    return "";
  }
  std::string path = dpio::fileURLToPath(dp::String(url));
  if (path.empty()) return "";
  std::string file;
  if (!folder.empty()) {
    file = ContainedFile(folder, path);
  } else {
    for (const std::string* f : {&folders.fonts, &folders.dictionaries, &folders.resources})
      if (file.empty()) file = ContainedFile(*f, path);
  }
  return file.empty() ? std::string() : dpio::pathToFileURL(file).str();
}

dpio::Stream* TMRVU_MapResourceUrl(const dp::String& url, unsigned caps) {
  dpkit::KitGuard guard(TMRVU_ReaderKitLock);
  const std::string& text = url.str();
  // Data URLs carry their content and touch no file, so they skip the folder check.
  if (text.rfind("data:", 0) == 0) return dpio::Stream::createDataURLStream(url, nullptr, 0);
  std::string mapped = TMRVU_MapResourceUrlText(text);
  if (mapped.empty()) return nullptr;
  dpio::Partition* partition = dpio::Partition::findPartitionForURL(dp::String(mapped));
  if (!partition) return nullptr;
  return partition->readFile(dp::String(mapped), nullptr, caps);
}
