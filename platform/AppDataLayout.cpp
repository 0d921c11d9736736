/*
 * Decides where the program keeps its files and does the basic work on them. Most folder functions
 * create their folder on the way and return an empty string when its parent is unknown, which the
 * path functions built on them pass on. The session folder, the user's library folder and the
 * application name are remembered under g_lock; a change of user needs
 * TMRVU_ForgetUserLibraryFolder. Book files that cannot be deleted go onto a "dead" list, which
 * TMRVU_DeletePendingFiles works through later.
 */
#include "platform/AppDataLayout.h"

#include <sys/stat.h>

#include <locale.h>
#include <unistd.h>
#include <wctype.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "platform/ClientServices.h"
#include "platform/IndexerStatus.h"
#include "platform/Platform.h"
#include "platform/Settings.h"
#include "platform/SettingsFile.h"
#include "platform/SystemInfo.h"
#include "port/File.h"
#include "port/Locks.h"
#include "port/Text.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kCompanyFolder = "Tallmark";
constexpr const char* kMainLibraryDefault = "My Tallmark eBooks";
constexpr const char* kMainLibraryKey = "mainLibraryFolderName";
constexpr const char* kDeadKey = "dead";
// Bounds the searches for a free number; when they reach it they give up with an empty string.
constexpr int kNumberedSearchLimit = 10000;

std::mutex g_lock;  // guards the remembered texts
std::string g_appFolderName = "Pagewell";
std::string g_sessionTemp;
std::string g_userLibrary;
bool g_userLibraryKnown = false;

// An empty parent gives an empty result, so nothing is created relative to the current folder. The
// path is joined in folder form, with a slash at its end, and callers append file names to it
// directly.
std::string Folder(const std::string& parent, const char* name) {
  if (parent.empty()) return std::string();
  std::string path = TMRVP_JoinPath(parent, name, false);
  TMRVP_CreateDirectoryTree(path);
  return path;
}

bool Exists(const std::string& path) {
  return !path.empty() && TMUtil::GetFileAttributesUtf8(path);
}

bool DeleteFile(const std::string& path) { return TMUtil::DeleteFileUtf8(path); }

// Letters and digits of any script count, as for wide characters on the original platform
// (surrogates never do).
bool IsWideAlnum(char16_t c) {
  if (c < 0x80) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  }
  // A character beyond U+FFFF arrives as two surrogates and is dropped as a whole. U+FFFD, the
  // replacement for text that could not be decoded, does not count either.
  if ((c >= 0xD800 && c <= 0xDFFF) || c == 0xFFFD) return false;
  // Made once and kept for the life of the process. A fixed locale makes the answer independent of
  // the user's language settings; if it cannot be had, only ASCII letters and digits count.
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return utf8 && iswalnum_l(static_cast<wint_t>(c), utf8);
}

// At most max bytes, never ending inside a character.
std::string CutUtf8(const std::string& s, size_t max) {
  if (s.size() <= max) return s;
  // Bytes of the form 10xxxxxx continue a character. With max 20 and a two-byte character at 19
  // and 20, s[20] is such a byte, so n steps back to 19 and the whole character is left out.
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

void RememberDead(const std::string& path) { TMRVU_AddToSettingList(kDeadKey, path, false); }

int CountListed(const std::string& folder, bool recursive, const std::string& extension) {
  if (folder.empty()) return 0;
  std::list<std::string> list;
  TMRVP_ListFiles(folder, "", extension, list, recursive, true, false, false);
  return static_cast<int>(list.size());
}

}  // namespace

std::string TMRVU_GetApplicationFolderName() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_appFolderName;
}

// An empty name is ignored. A session folder that has already been made keeps the name it was
// given.
void TMRVU_SetApplicationFolderName(const std::string& name) {
  std::lock_guard<std::mutex> g(g_lock);
  if (!name.empty()) g_appFolderName = name;
}

// Two forms pass: 13 ASCII letters or digits, and 64 lower-case hex digits, the form of a SHA-256.
// Neither admits a dot or a slash, so a valid EAN can stand in a file name without leading to
// another folder.
bool TMRVU_IsValidEan(const std::string& ean) {
  if (ean.size() == 13) {
    for (char c : ean) {
      bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (!ok) return false;
    }
    return true;
  }
  if (ean.size() == 64) {
    for (char c : ean) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
  }
  return false;
}

// --- Folders -------------------------------------------------------------------------------

std::string TMRVU_GetAppDataFolder(bool withAppFolders) {
  std::string roaming = TMRVP_GetRoamingAppDataFolder();
  if (roaming.empty()) return std::string();
  std::string path = roaming;
  // Without the application folders the caller gets the bare roaming folder.
  if (withAppFolders) {
    path = TMRVP_JoinPath(TMRVP_JoinPath(roaming, kCompanyFolder, false),
                          TMRVU_GetApplicationFolderName(), false);
  }
  TMRVP_CreateDirectoryTree(path);
  return path;
}

std::string TMRVU_GetPreviousVersionFolder() {
  std::string roaming = TMRVP_GetRoamingAppDataFolder();
  if (roaming.empty()) return std::string();
  // The suffix belongs to the last folder name: "Pagewell" becomes "Pagewell.2.0", beside the
  // current folder and not inside it.
  std::string path = TMRVP_JoinPath(TMRVP_JoinPath(roaming, kCompanyFolder, false),
                                    TMRVU_GetApplicationFolderName() + ".2.0", false);
  TMRVP_CreateDirectoryTree(path);
  return path;
}

std::string TMRVU_GetLogsFolder() { return Folder(TMRVU_GetAppDataFolder(), "logs"); }
std::string TMRVU_GetIndicesFolder() { return Folder(TMRVU_GetAppDataFolder(), "indices"); }
std::string TMRVU_GetExtrasFolder() { return Folder(TMRVU_GetAppDataFolder(), "extras"); }
std::string TMRVU_GetThumbsFolder() { return Folder(TMRVU_GetAppDataFolder(), "thumbs"); }
std::string TMRVU_GetCachedImagesFolder() {
  return Folder(TMRVU_GetAppDataFolder(), "CachedImages");
}

std::string TMRVU_GetProductThumbsFolder(const std::string& ean) {
  // The folder is deleted recursively with the product: never the thumbs folder itself.
  if (!TMRVU_IsValidEan(ean)) return std::string();
  return Folder(TMRVU_GetThumbsFolder(), ean.c_str());
}

std::string TMRVU_GetSessionTempFolder() {
  // Held to the end, so that two threads cannot each make a folder. For the same reason
  // g_appFolderName is read directly below: TMRVU_GetApplicationFolderName would lock the mutex a
  // second time and hang.
  std::lock_guard<std::mutex> g(g_lock);
  if (!g_sessionTemp.empty()) return g_sessionTemp;
  std::string temp = TMRVP_GetTempFolder();
  if (temp.empty()) return std::string();
  std::string name = g_appFolderName + TMRVP_NewGuidString();
  g_sessionTemp = TMRVP_JoinPath(temp, TMRVU_MakeSafeFileName(name, false), false);
  TMRVP_CreateDirectoryTree(g_sessionTemp);
  std::error_code ec;
  // Only the owner may enter, since temporary files are commonly kept where other users can look.
  fs::permissions(g_sessionTemp, fs::perms::owner_all, fs::perm_options::replace, ec);
  return g_sessionTemp;
}

std::string TMRVU_GetMainLibraryFolder(bool force) {
  std::string value;
  if (!TMRVU_Client().GetValue(kMainLibraryKey, value, false).IsCode(kReturnCode_OK)) {
    value.clear();
  }
  // A stored folder is used only while it exists. Otherwise, or when forced, the default under the
  // documents folder takes its place and is written back, so the next call finds it.
  if (force || value.empty() || !TMRVP_IsDirectory(value)) {
    std::string documents = TMRVP_GetDocumentsFolder();
    if (documents.empty()) return std::string();
    value = TMRVP_JoinPath(documents, kMainLibraryDefault, false);
    TMRVU_Client().SetValue(kMainLibraryKey, value, false);
  }
  value = WithTrailingSlash(value);
  TMRVP_CreateDirectoryTree(value);
  return value;
}

std::string TMRVU_GetUserLibraryFolder(const std::string& userName) {
  if (userName.empty()) {
    std::string remembered;
    {
      // The lock covers only the look at the remembered text. It is not held during the calls to
      // the client and the file system below.
      std::lock_guard<std::mutex> g(g_lock);
      if (g_userLibraryKnown) remembered = g_userLibrary;
    }
    // An empty result is never accepted from memory: it is worked out again at each call, so the
    // folder appears once an email address is known. A remembered folder that has been removed is
    // made anew.
    if (!remembered.empty()) {
      if (!TMRVP_IsDirectory(remembered)) TMRVP_CreateDirectoryTree(remembered);
      return remembered;
    }
  }
  std::string folder = TMRVU_GetMainLibraryFolder(false);
  std::string name = userName;
  if (name.empty()) {
    std::string email;
    if (TMRVU_Client().ReadLocalUserEmail(email).IsCode(kReturnCode_OK)) name = email;
  }
  std::string result;
  std::string safe = TMRVU_MakeSafeFileName(name, false);
  if (!safe.empty() && !folder.empty()) result = TMRVP_JoinPath(folder, safe, false);
  // Only the current user's folder is remembered. A name given by the caller neither reads nor
  // changes the memory.
  if (userName.empty()) {
    std::lock_guard<std::mutex> g(g_lock);
    g_userLibrary = result;
    g_userLibraryKnown = true;
  }
  if (!result.empty() && !TMRVP_IsDirectory(result)) TMRVP_CreateDirectoryTree(result);
  return result;
}

std::string TMRVU_GetSideloadedFolder(const std::string& userName) {
  std::string user = TMRVU_GetUserLibraryFolder(userName);
  // Without a user, the main library folder itself is used, with no "sideloaded" folder beneath
  // it.
  if (user.empty()) return TMRVU_GetMainLibraryFolder(false);
  return Folder(user, "sideloaded");
}

std::string TMRVU_GetPrintedFolder() {
  std::string folder = Folder(TMRVU_GetAppDataFolder(), "printed");
  // Set at each call, so a folder that was made earlier with wider rights is narrowed too.
  if (!folder.empty()) chmod(folder.c_str(), 0700);
  return folder;
}

std::string TMRVU_GetDropboxFolder() {
  std::string documents = TMRVP_GetDocumentsFolder();
  if (documents.empty()) return std::string();
  std::string dropbox = TMRVP_JoinPath(documents, "My Dropbox", false);
  // The service's own folder is not created, as its absence means that it is not in use; only the
  // folder inside it is made.
  if (!TMRVP_IsDirectory(dropbox)) return std::string();
  return Folder(dropbox, "LUMOstudy");
}

void TMRVU_ForgetUserLibraryFolder() {
  std::lock_guard<std::mutex> g(g_lock);
  g_userLibrary.clear();
  g_userLibraryKnown = false;
}

// The application name is kept. The next request for a session folder makes a new one under a new
// GUID. The lock is released before the platform's own memory is cleared.
void TMRVU_ForgetRememberedLayout() {
  {
    std::lock_guard<std::mutex> g(g_lock);
    g_sessionTemp.clear();
    g_userLibrary.clear();
    g_userLibraryKnown = false;
  }
  TMRVP_ForgetRememberedFolders();
}

// --- Files ---------------------------------------------------------------------------------

std::string IndexFileName(const std::string& ean) {
  // An invalid EAN gives an empty name, which the path function turns into an empty path, so no
  // index file is looked for outside the naming scheme.
  if (!TMRVU_IsValidEan(ean)) return std::string();
  return ean + "-" + std::to_string(11) + ".tmx";
}

std::string TMRVU_GetIndexFilePath(const std::string& ean) {
  std::string name = IndexFileName(ean);
  if (name.empty()) return std::string();
  return TMRVP_JoinPath(TMRVU_GetIndicesFolder(), name, true);
}

std::string TMRVU_GetExtrasFilePath(const std::string& ean) {
  if (!TMRVU_IsValidEan(ean)) return std::string();
  return TMRVP_JoinPath(TMRVU_GetExtrasFolder(), ean + ".xml", true);
}

std::string TMRVU_GetThumbnailImagePath(int n, const std::string& ean) {
  std::string folder = TMRVU_GetProductThumbsFolder(ean);
  if (folder.empty()) return std::string();
  // The number -1 stands for the marker "done.txt"; other numbers name a picture, so 3 gives
  // "3.jpg". Asking for either path creates the book's thumbs folder.
  return TMRVP_JoinPath(folder, n == -1 ? std::string("done.txt") : std::to_string(n) + ".jpg",
                        true);
}

std::string TMRVU_GetThumbnailTextPath(const std::string& ean, int n) {
  std::string folder = TMRVU_GetProductThumbsFolder(ean);
  if (folder.empty()) return std::string();
  return TMRVP_JoinPath(folder, std::to_string(n) + ".txt", true);
}

std::string TMRVU_GetNewTempFilePath() {
  std::string folder = TMRVU_GetSessionTempFolder();
  if (folder.empty()) return std::string();
  // Only a name is made, not a file. The filter removes the hyphens of the GUID, which leaves it
  // just as unique.
  return TMRVP_JoinPath(folder, TMRVU_MakeSafeFileName(TMRVP_NewGuidString(), false) + ".tmp",
                        true);
}

std::string TMRVU_GetPartialDownloadPath(const std::string& name) {
  if (name.empty()) return std::string();
  std::string folder = TMRVU_GetUserLibraryFolder();
  if (folder.empty()) return std::string();
  return TMRVP_JoinPath(folder, name + ".part", true);
}

std::string TMRVU_GetSignedOutMarkerPath() {
  std::string appData = TMRVU_GetAppDataFolder();
  return appData.empty() ? std::string() : appData + "signedOut.txt";
}

std::string TMRVU_GetTestingLogPath() {
  std::string folder = Folder(TMRVP_GetHtmlFolder(), "testing");
  return folder.empty() ? std::string() : folder + "unittest.log";
}

std::string TMRVU_GetDatabasePath() {
  std::string appData = TMRVU_GetAppDataFolder();
  return appData.empty() ? std::string() : appData + "Cirrolink.db";
}

bool TMRVU_IsIndexingAbandoned(const std::string& ean) {
  if (!TMRVU_IsValidEan(ean)) return false;
  std::string indices = TMRVU_GetIndicesFolder();
  // The two markers differ by one underscore: the one with two is deleted here, the one with three
  // gives the answer. The question therefore changes the folder.
  DeleteFile(indices + ean + "__.txt");
  return Exists(indices + ean + "___.txt");
}

bool TMRVU_WriteSignedOutMarker() {
  std::string path = TMRVU_GetSignedOutMarkerPath();
  return !path.empty() && TMRVU_WriteStringToFile(path, "signed out");
}

void TMRVU_DeleteSignedOutMarker() {
  std::string path = TMRVU_GetSignedOutMarkerPath();
  if (!path.empty()) DeleteFile(path);
}

// Only the presence of the marker counts; its text is not read.
bool TMRVU_IsSignedOutMarkerPresent() { return Exists(TMRVU_GetSignedOutMarkerPath()); }

bool TMRVU_IsLibraryFileType(const std::string& path) {
  std::string ext = TMRVP_GetFileExtension(path);
  for (const char* type : {".tmx", ".epub", ".pdf", ".tm"}) {
    // The whole extension is compared with its dot, so ".tm" and ".tmx" are separate entries.
    if (TMRVU_ComparePathsNoCase(ext, type) == 0) return true;
  }
  return false;
}

std::string TMRVU_FilterFileNameChars(const std::string& text, bool keepSpaces) {
  std::u16string kept;
  for (char16_t c : TMRVP_Utf8ToWide(text)) {
    // Slashes, hyphens and other punctuation disappear, so "a/b-c" becomes "abc" and the result is
    // a single path component. Dots stay, and ".." can still come out; TMRVU_MakeSafeFileName
    // deals with that.
    if (IsWideAlnum(c) || c == u'@' || c == u'.' || (keepSpaces && c == u' ')) kept += c;
  }
  return TMRVP_WideToUtf8(kept);
}

std::string TMRVU_MakeSafeFileName(const std::string& text, bool keepSpaces) {
  std::string result = TMRVU_FilterFileNameChars(text, keepSpaces);
  std::string before;
  // Repeated until nothing changes, as one trim may uncover something for the other. "../x" is
  // filtered to "..x" and ends as "x"; ".." ends empty, which callers have to expect.
  do {
    before = result;
    TMRVU_TrimLeadingDotsAndSpaces(result);
    TMRVU_TrimTrailingDotsAndSpaces(result);
  } while (result != before);
  return result;
}

std::string TMRVU_MakeProductFileName(const std::string& firstTitle, const std::string& ean) {
  // Cut after filtering and before the EAN is added, so the 20 bytes are spent on kept characters
  // and the EAN stays whole. "Deep Sea" with 9780000000001 gives "deepsea_9780000000001".
  std::string base = CutUtf8(TMRVU_MakeSafeFileName(firstTitle, false), 20);
  base += "_" + TMRVU_MakeSafeFileName(ean, false);
  return TMRVU_ToLowerUtf8(base);
}

std::string TMRVU_GetFreeNumberedFilePath(const std::string& name, const std::string& folder) {
  for (int n = 1; n <= kNumberedSearchLimit; ++n) {
    // The number goes in front: "book.pdf" is tried as "1book.pdf", then "2book.pdf". The file is
    // not created, so the name is free only until someone else takes it.
    std::string candidate = TMRVP_JoinPath(folder, std::to_string(n) + name, true);
    if (!Exists(candidate)) return candidate;
  }
  return std::string();
}

std::string TMRVU_CreateUnzipFolder(const std::string& parent) {
  for (int n = 1; n <= kNumberedSearchLimit; ++n) {
    std::string candidate = TMRVP_JoinPath(parent, std::to_string(n), false);
    if (!Exists(candidate)) {
      // Unlike the search for a file name, this one creates what it found, so the next call moves
      // on to the following number.
      TMRVP_CreateDirectoryTree(candidate);
      return candidate;
    }
  }
  return std::string();
}

int TMRVU_ListLibraryContents(std::list<std::string>& list) {
  list.clear();
  std::string folder = TMRVU_GetUserLibraryFolder();
  if (!folder.empty()) TMRVP_ListFiles(folder, "", "", list, false, true, false, false);
  return static_cast<int>(list.size());
}

int TMRVU_CountSideloadedFiles() { return CountListed(TMRVU_GetSideloadedFolder(), true, ""); }
int TMRVU_CountLibraryFolderFiles() { return CountListed(TMRVU_GetUserLibraryFolder(), false, ""); }
int TMRVU_CountIndexFiles() { return CountListed(TMRVU_GetIndicesFolder(), true, "tmx"); }

// --- Whole files ---------------------------------------------------------------------------

std::string TMRVU_ReadFileToString(const std::string& path) {
  if (path.empty()) return std::string();
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::string();
  in.seekg(0, std::ios::end);
  std::streamoff size = in.tellg();
  // An empty string stands for a missing file, an empty one and one of 4 GiB or more. Callers that
  // must tell these apart have to look for themselves.
  if (size <= 0 || size > static_cast<std::streamoff>(UINT32_MAX)) return std::string();
  in.seekg(0);
  std::string text(static_cast<size_t>(size), '\0');
  in.read(text.data(), size);
  // A file that shrank while being read gives nothing rather than a text with zero bytes at its
  // end.
  if (in.gcount() != size) return std::string();
  return text;
}

bool TMRVU_WriteStringToFile(const std::string& path, const std::string& text) {
  if (path.empty()) return false;
  // The old file stays until the new one is complete.
  static std::atomic<unsigned> counter{0};
  // The process id keeps two processes apart, the counter two threads. The name lies in the
  // target's own folder, because a rename works only within one file system.
  std::string temp = path + ".tmp" + std::to_string(getpid()) + "_" + std::to_string(++counter);
  bool ok = false;
  // Made the user's alone before it is written: fopen would give it the umask's mode.
  lumo::port::KeepFileToOwner(temp, true);
  if (FILE* f = std::fopen(temp.c_str(), "wb")) {
    ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // Each call stands before "&& ok", so it runs even after an earlier failure; otherwise a
    // failed write would leave the file open. fsync comes before the rename, so the new name does
    // not point at data that has not reached the disk.
    ok = (std::fflush(f) == 0) && ok;
    ok = (fsync(fileno(f)) == 0) && ok;
    ok = (std::fclose(f) == 0) && ok;
  }
  std::error_code ec;
  if (ok) {
    fs::rename(temp, path, ec);
    ok = !ec;
  }
  // The half-written file is removed. The result of that is ignored, since the failure is already
  // being reported.
  if (!ok) fs::remove(temp, ec);
  return ok;
}

uint32_t TMRVU_GetFileSize(const std::string& path) {
  std::error_code ec;
  uintmax_t size = fs::file_size(path, ec);
  // The result has 32 bits, so a larger file gives 0, just as a missing one does. Zero does not
  // prove that a file is empty.
  if (ec || size > UINT32_MAX) return 0;
  return static_cast<uint32_t>(size);
}

bool TMRVU_MoveFolderFiles(const std::string& sourceFolder, const std::string& targetFolder) {
  // The result says only whether there was a source folder. Files are moved one by one, without
  // descending into subfolders, and a file that stays behind does not change it.
  if (!TMRVP_IsDirectory(sourceFolder)) return false;
  std::list<std::string> files;
  TMRVP_ListFiles(sourceFolder, "", "", files, false, true, false, false);
  for (const std::string& file : files) {
    TMUtil::MoveFileUtf8(file, TMRVP_JoinPath(targetFolder, TMRVP_GetFileName(file), true));
  }
  return true;
}

bool TMRVU_MoveDatabaseFile(const std::string& target, const std::string& source) {
  // The source is checked before the target is deleted, so a missing source does not cost the
  // existing database.
  if (source.empty() || !Exists(source)) return false;
  if (Exists(target) && !DeleteFile(target)) return false;
  return TMUtil::MoveFileUtf8(source, target);
}

// --- Product files -------------------------------------------------------------------------

bool TMRVU_DeleteProductFiles(const std::string& path, const std::string& ean,
                              bool keepDerivedFiles) {
  bool matched = TMRVU_IndexerIsWorkingOn(ean);
  // The indexer may hold this book's files, so it is stopped before anything is deleted and set
  // going again at the end, also when the deletion failed.
  if (matched) StopIndexerAndWait();
  bool result = true;
  if (!path.empty() && Exists(path)) {
    result = DeleteFile(path);
    // A file that is still there goes onto the "dead" list, and TMRVU_DeletePendingFiles tries
    // again later.
    if (!result) RememberDead(path);
  }
  // Index, extras and thumbs are found by EAN and go even when the book file could not be deleted.
  // The result speaks of the book file alone.
  if (!keepDerivedFiles && !ean.empty()) {
    TMRVU_DeleteIndexFiles(ean);
    TMRVU_DeleteExtrasFile(ean);
    TMRVU_DeleteThumbnailFolder(ean);
  }
  if (matched) RefreshIndexerDatabase();
  return result;
}

void TMRVU_DeletePendingFiles() {
  std::vector<std::string> dead;
  TMRVU_GetStringListSetting(kDeadKey, dead, false);
  // What a sign-out could not delete was remembered in the settings file (the store was
  // already closed then).
  std::vector<std::string> leftovers = TMRVP::ReadSettingList("Software/Tallmark", kDeadKey);
  // Leaves before the kit lock is taken, so an empty list does not wait for a book that is being
  // read.
  if (dead.empty() && leftovers.empty()) return;
  // No kit call may hold a book file open meanwhile.
  TMUtil::MutexLock kitLock(TMRVU_ReaderKitLock);
  for (const std::string& path : dead) {
    // Starts as true, so a path that has vanished in the meantime is struck off the list. Only a
    // failed deletion keeps its entry for the next attempt.
    bool gone = true;
    if (!path.empty() && Exists(path)) {
      gone = TMRVP_IsDirectory(path) ? TMRVP_DeleteDirectoryRecursive(path) : DeleteFile(path);
    }
    if (gone) TMRVU_Client().DeleteValueField(kDeadKey, path);
  }
  for (const std::string& path : leftovers) {
    bool gone = true;
    if (!path.empty() && Exists(path)) {
      gone = TMRVP_IsDirectory(path) ? TMRVP_DeleteDirectoryRecursive(path) : DeleteFile(path);
    }
    // These entries came from the settings file and must be removed there; the client's store does
    // not know them.
    if (gone) TMRVP::RemoveFromSettingListFile("Software/Tallmark", kDeadKey, path);
  }
}

// --- Small helpers -------------------------------------------------------------------------

bool TMRVU_IsSolidHighlightStyle(const std::string& style) {
  // The prefix is the first argument and the text the second; exchanged, the test would fail for
  // every style longer than the prefix.
  return StartsWithNoCase("solid:", style);
}

bool TMRVU_IsUnderlineHighlightStyle(const std::string& style) {
  return StartsWithNoCase("underline:", style);
}

std::string TMRVU_GetAppVersion() {
  std::string version = TMRVP_GetProgramVersion();
  int a = 0, b = 0, c = 0;
  if (std::sscanf(version.c_str(), "%d.%d.%d", &a, &b, &c) == 3) {
    return std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c);
  }
  return "2.1.0";
}
