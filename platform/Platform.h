// The platform layer's paths, folders, folder walks and deletion, opening in the desktop, and the
// start and stop of the indexer program with its copy of the database. Paths are UTF-8 with "/";
// folder paths end with "/".
#pragma once

#include <functional>
#include <list>
#include <string>

#include "port/Clock.h"

// --- Paths ---------------------------------------------------------------------------------

// The extension with its dot ("a/b.PDF" -> ".PDF"); empty when the last element has none.
std::string TMRVP_GetFileExtension(const std::string& path);
void TMRVP_RemoveExtension(std::string& path);
// Replaces (or adds) the extension; false, and the path unchanged, for an empty path.
bool TMRVP_RenameExtension(const std::string& extension, std::string& path);
// The path without its last element, with a trailing "/"; empty when there is no folder part.
std::string TMRVP_GetFolderOfPath(const std::string& path);
std::string TMRVP_GetFileName(const std::string& path);
bool TMRVP_IsRelativePath(const std::string& path);
bool TMRVP_IsDirectory(const std::string& path);
// folder + "/" when missing + name, and a trailing "/" unless isFile.
std::string TMRVP_JoinPath(const std::string& folder, const std::string& name, bool isFile);
// folder (which must end with "/") directly followed by name; a trailing "/" unless isFile.
std::u16string TMRVP_JoinPathW(const std::u16string& name, const std::u16string& folder,
                               bool isFile);
// Names are already in their long form here; the path is left as it is.
void TMRVP_GetLongPathName(std::string& path);
// Exact comparison (the file system is case-sensitive), after adding the trailing "/".
bool TMRVP_PathsEqual(const std::string& a, const std::string& b);
bool TMRVP_FoldersEqual(const std::string& a, const std::string& b);
// Makes the folder and those missing above it, each the user's alone (0700).
void TMRVP_CreateDirectoryTree(const std::string& path);

// --- Folders -------------------------------------------------------------------------------

// $XDG_DOCUMENTS_DIR (from user-dirs.dirs), else ~/Documents/.
std::string TMRVP_GetDocumentsFolder();
// $XDG_DATA_HOME, else ~/.local/share/; remembered after the first call.
std::string TMRVP_GetRoamingAppDataFolder();
// The per-user temporary folder: $XDG_RUNTIME_DIR, else $XDG_CACHE_HOME (~/.cache/).
std::string TMRVP_GetTempFolder();
std::u16string TMRVP_GetProgramFolderW();
std::string TMRVP_GetProgramFolder();
std::string TMRVP_GetHtmlFolder();
std::string TMRVP_GetNormalizerFolder();
std::string TMRVP_GetFontsFolder();
std::string TMRVP_GetKitFontsFolder();
std::string TMRVP_GetDictionariesFolder();
// Appends the URL handler's, the kit's and the print-capture program's log paths.
void TMRVP_GetSiblingLogFiles(std::list<std::string>& list);
std::u16string TMRVP_GetExecutablePath();
std::string TMRVP_GetAppLaunchPath();

// Forgets the remembered folders (the environment changed: tests, a new home folder).
void TMRVP_ForgetRememberedFolders();

// --- Walking and deleting ------------------------------------------------------------------

// Appends what a walk of folder finds (see TMRVP_WalkFolder); the list is not cleared.
void TMRVP_ListFiles(const std::string& folder, const std::string& namePattern,
                     const std::string& extension, std::list<std::string>& list, bool recursive,
                     bool libraryTypesOnly, bool foldersOnly, bool namesOnly);
// Entries in name order; a folder's contents come before the folder itself. Links are listed
// as files and never followed.
void TMRVP_WalkFolder(const std::string& folder, const std::string& namePattern,
                      const std::string& extension, std::list<std::string>& list, bool recursive,
                      bool libraryTypesOnly, bool foldersOnly, bool namesOnly);
// Windows-style pattern ("*" and "?"), ASCII letters compared without case.
bool TMRVP_MatchSpec(const std::string& name, const std::string& pattern);
// Deletes a folder tree (or a file); up to eight attempts, 200 ms apart.
bool TMRVP_DeleteDirectoryRecursive(const std::string& folder);
// One deletion attempt of a file or tree, through the installed remover; true when it is gone.
bool TMRVP_RemovePathOnce(const std::string& path);
// Runs the installed message pump (the shell's main loop), if any.
void TMRVP_PumpMessages();
void TMRVP_SetMessagePump(std::function<void()> pump);

// --- Desktop and processes -----------------------------------------------------------------

// Opens an existing folder, or an http, https or mailto link, with the desktop's handler.
// Files are never opened: that could run them.
bool TMRVP_ShellOpen(const std::string& pathOrLink);
// The URI TMRVP_ShellOpen would hand to the desktop; empty when it refuses the text.
std::string TMRVP_ShellOpenTarget(const std::string& pathOrLink);
std::string TMRVP_NormalizeUrl(const std::string& link);

// Starts the indexer program with this process's id as its one argument.
bool StartIndexer();
// Asks the indexer to close and waits up to ten seconds; true when it is gone.
bool StopIndexerAndWait();
// Stops the indexer, copies the database for it and starts it again. False (and nothing
// copied) when the indexer would not stop or the copy failed; the log names the cause and, for
// a full disk, the page hears where.
bool RefreshIndexerDatabase();
// The last refresh failed: the indexer waits for the next one.
bool IndexerRefreshPending();

// The indexer's window (channel) name: the configuration's indexer name, the one the indexer
// opens (empty sets the built-in default).
std::string TMRVP_GetIndexerWindowName();
void TMRVP_SetIndexerWindowName(const std::string& name);

// --- Seams for start-up and tests ----------------------------------------------------------

// The clock of every wait of this layer (retries, the indexer's stop).
lumo::Clock& TMRVP_Clock();
void TMRVP_SetClock(lumo::Clock* clock);  // null restores the system clock
// The program folder of a process that is not the program's own executable (the web process
// is WebKit's); empty means the executable's folder. Every folder below it follows.
void TMRVP_SetProgramFolder(const std::string& folder);
// The indexer program; empty means the program folder's "TmIndexerApp".
void TMRVP_SetIndexerProgramPath(const std::string& path);
std::string TMRVP_GetIndexerProgramPath();
// One deletion attempt of a tree; replaced by tests to inject failures.
using TMRVP_TreeRemover = std::function<bool(const std::string& path)>;
void TMRVP_SetTreeRemover(TMRVP_TreeRemover remover);  // empty restores the real one
// Hands a URI to the desktop; replaced by tests.
using TMRVP_UriLauncher = std::function<bool(const std::string& uri)>;
void TMRVP_SetUriLauncher(TMRVP_UriLauncher launcher);  // empty restores the real one
