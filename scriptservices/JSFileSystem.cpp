/*
 * Serves the page's file calls and ties the paths it passes for reading and writing to a known set
 * of places. Relative reads go through HtmlPath to the HTML folder, other reads through
 * ConfineForReading, and text writes through ConfineForWriting to the run's temporary folder. The
 * two dialogs widen what may be read by recording the user's choices with AllowChosenPath, until
 * ForgetChosenPaths clears them. Those records and the test log writer share g_lock. Unzipping
 * runs on its own thread and reports to the page through a progress handler.
 */
#include "scriptservices/JSFileSystem.h"

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <list>
#include <mutex>
#include <set>

#include "foundation/Log.h"
#include "platform/AppDataLayout.h"
#include "platform/Platform.h"
#include "platform/PlatformProvider.h"
#include "port/PathInside.h"
#include "reader/ZipArchive.h"
#include "scriptbridge/JSBinding.h"
#include "scriptbridge/JSConversions.h"
#include "scriptbridge/JSPageCalls.h"
#include "scriptbridge/PageObjects.h"
#include "scriptbridge/JSServiceObjects.h"
#include "scriptservices/ServiceThreads.h"

namespace {

constexpr const char* kSource = ".\\JSFilesystem";

// Guards the log writer and the three sets below. It is not recursive, so ServedFolders,
// AllowChosenPath and the other functions that take it must be called with it free.
std::mutex g_lock;
JSFileSystem::UnitTestLogWriter g_unitTestLog;
// Chosen files and folders are stored as resolved paths, so a lookup has to resolve its path first
// as well.
std::set<std::string> g_chosenFiles;
std::set<std::string> g_chosenFolders;
// Kept in lexically normal form instead of resolved, since a file about to be saved may not exist
// yet; lookups must use the same form.
std::set<std::string> g_chosenSaves;

// Without a platform provider the stub answers, so callers can use the reference without a null
// test. The provider is fetched anew on each call, so one that is set later is picked up.
TMRVP_IPlatformProvider& Provider() {
  static PlatformProviderStub stub;
  TMRVP_IPlatformProvider* p = TMRVP_GetPlatformProvider();
  return p ? *p : stub;
}

std::string RealPath(const std::string& path) { return lumo::port::ResolvedPath(path, true); }

// A folder that does not resolve stays empty; adding the slash to it would yield "/", the root of
// the whole disk. Otherwise "/data/html" becomes "/data/html/", which a sibling such as
// "/data/html2" does not share as a prefix.
std::string RealFolder(const std::string& folder) {
  std::string out = RealPath(folder);
  if (!out.empty() && out.back() != '/') out += '/';
  return out;
}

// A folder's own path is inside it: the page may list a served folder itself.
constexpr lumo::port::InsideRule kFolderItself{.folderItself = true, .mustExist = true};

// The list is rebuilt for each check, so a moved library folder or a newly chosen folder counts at
// once. Folders that do not resolve are left out.
std::vector<std::string> ServedFolders() {
  std::vector<std::string> folders;
  for (const std::string& f :
       {TMRVP_GetHtmlFolder(), TMRVU_GetSessionTempFolder(), TMRVU_GetUserLibraryFolder()}) {
    std::string real = RealFolder(f);
    if (!real.empty()) folders.push_back(real);
  }
  std::lock_guard<std::mutex> lock(g_lock);
  folders.insert(folders.end(), g_chosenFolders.begin(), g_chosenFolders.end());
  return folders;
}

// Expects a path already resolved by RealPath, as are the folders it is compared with.
bool InServedFolder(const std::string& real) {
  for (const std::string& folder : ServedFolders()) {
    if (lumo::port::IsPathInside(real, folder, kFolderItself)) return true;
  }
  return false;
}

// A path relative to the HTML folder, confined to it; "" is the folder itself.
std::string HtmlPath(const std::string& relative) {
  std::string html = RealFolder(TMRVP_GetHtmlFolder());
  // When the HTML folder itself does not resolve, every relative path is refused with the same ""
  // that callers get for a path outside it.
  if (html.empty()) return "";
  return lumo::port::ResolvedPathInside(TMRVP_JoinPath(html, relative, true), html, kFolderItself);
}

JSValueRef ArrayOrNull(JSContextRef ctx, const std::list<std::string>& texts) {
  JSObjectRef array = JSMakeStringArrayFromList(ctx, texts);
  return array ? static_cast<JSValueRef>(array) : JSValueMakeNull(ctx);
}

// ---- dialogs -----------------------------------------------------------------------------------

JSValueRef BrowseDirectory(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                           const JSValueRef argv[], JSValueRef* exception) {
  JSCall call(ctx, argc, argv, exception, 3,
              {JSArg(1, kJSArgNonEmptyText), JSArg(2, kJSArgText), JSArg(3, kJSArgNonEmptyText)});
  if (!call.ok()) return JSValueMakeNull(ctx);
  std::string folder;
  // The provider takes the page's second argument before its first. When it returns false the page
  // gets null and no folder is recorded.
  if (!Provider().BrowseForFolder(call.text(2), call.text(1), call.text(3), folder)) {
    return JSValueMakeNull(ctx);
  }
  // The trailing slash is what makes AllowChosenPath record a folder; without it the path would be
  // stored as a single file and nothing beneath it would become readable.
  if (!folder.empty() && folder.back() != '/') folder += '/';
  JSFileSystem::AllowChosenPath(folder);
  return JSMakeStringValue(ctx, folder);
}

JSValueRef BrowseFiles(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                       const JSValueRef argv[], JSValueRef* exception) {
  JSCall call(ctx, argc, argv, exception, 6,
              {JSArg(1, kJSArgInt), JSArg(2, kJSArgNonEmptyText), JSArg(3, kJSArgText),
               JSArg(4, kJSArgText), JSArg(5, kJSArgText), JSArg(6, kJSArgText)});
  if (!call.ok()) return JSValueMakeNull(ctx);
  std::string fileName = call.text(6);
  // Mode 2 is the one whose results are also recorded for saving below. Its suggested name is
  // first turned into a usable file name, and one that comes out empty is replaced by "default";
  // other modes pass the name on unchanged.
  if (call.integer(1) == 2) {
    fileName = TMRVU_MakeSafeFileName(fileName, true);
    if (fileName.empty()) fileName = "default";
  }
  std::list<std::string> paths;
  if (!Provider().BrowseForFiles(call.integer(1), call.text(2), call.text(3), call.text(4),
                                 call.text(5), fileName, paths)) {
    return JSValueMakeNull(ctx);
  }
  for (const std::string& p : paths) JSFileSystem::AllowChosenPath(p);
  // Saving needs its own record, because AllowChosenPath drops a path that does not resolve.
  // Normalising works on the text alone: "/docs/a/../b.txt" is stored as "/docs/b.txt" whether or
  // not such a file exists, and ChosenForSaving can find it.
  if (call.integer(1) == 2) {
    std::lock_guard<std::mutex> lock(g_lock);
    for (const std::string& p : paths)
      g_chosenSaves.insert(std::filesystem::path(p).lexically_normal().string());
  }
  return ArrayOrNull(ctx, paths);
}

// ---- archives ----------------------------------------------------------------------------------

JSValueRef CreateZipFile(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                         const JSValueRef argv[], JSValueRef* exception) {
  // Just the first argument is required. An omitted third one leaves the path empty, which selects
  // a free numbered name in the run's temporary folder, formed from the second argument or ".zip".
  JSCall call(ctx, argc, argv, exception, 1,
              {JSArg(1, kJSArgObject), JSArg(2, kJSArgText, JSDefaultText(".zip")),
               JSArg(3, kJSArgText, JSDefaultText(""))});
  if (!call.ok()) return JSValueMakeNull(ctx);
  std::string path = call.text(3);
  if (path.empty()) {
    path = TMRVU_GetFreeNumberedFilePath(call.text(2), TMRVU_GetSessionTempFolder());
    if (path.empty()) return JSValueMakeNull(ctx);
  }
  ZipElement root;
  if (!JSObjectToZipElement(ctx, call.object(1), root)) return JSValueMakeNull(ctx);
  // The writer itself keeps the archive inside the run's temporary folder and its "file"
  // entries inside the HTML folder.
  ReturnCode written = TMRVU_CreateZipFile(path, root);
  // Any other code returns null, so the results object stands for a written archive and its
  // "error" holds kReturnCode_OK. Through "fileName" the page learns a path that was generated
  // here.
  if (!written.IsCode(kReturnCode_OK)) return JSValueMakeNull(ctx);
  JSObjectRef results = JSObjectMake(ctx, JSGetClass("Results"), nullptr);
  if (!results) return JSValueMakeNull(ctx);
  JSSetProperty(ctx, results, "error", ReturnCodeToJSObject(ctx, written), kJSAttrNone);
  JSSetStringProperty(ctx, results, "fileName", path, kJSAttrNone);
  return results;
}

// `context` is the UZFThreadData that UnZipFileThreadProc passed in, which ties this process-wide
// handler to one page call. The index counts from 0, so entry 0 of 10 is reported as 1 of 10.
void OnUnZipProgress(int status, ReturnCode code, int64_t index, int64_t count, void* context) {
  auto* data = static_cast<JSFileSystem::UZFThreadData*>(context);
  if (!data) return;
  ProgressData progress;
  progress.status = status;
  progress.total = count;
  progress.partial = index + 1;
  JSValueVariantList arguments{JSValueVariant(code), JSValueVariant(progress)};
  // Status 5 is the end: its third argument is the list of extracted files, and the call is marked
  // final. Other calls put 0 in that place, so the callback gets three arguments either way.
  if (status == 5) {
    JSValueVariant files;
    files.tag = kJSVariantStringList;
    files.textList = data->extractedFiles;
    arguments.push_back(files);
  } else {
    arguments.push_back(JSValueVariant(0));
  }
  QueueJSCall("Filesystem.unZipFile callback", data->callback, arguments,
              {.key = data->progressKey, .final = status == 5, .once = true});
}

ReturnCode UnZipFileThreadProc(BeginThreadParam* param) {
  ReturnCode result(kReturnCode_GenericErrorException, kSource, __LINE__);
  auto* data = static_cast<JSFileSystem::UZFThreadData*>(param);
  if (!data) return result;
  // This thread queues nothing itself. What the page hears comes from OnUnZipProgress, which
  // receives `data` as its context and reads extractedFiles from it.
  TMRVU_UnZipFile(data->archivePath, data->extractedFiles, data, result);
  return result;
}

JSValueRef UnZipFile(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                     const JSValueRef argv[], JSValueRef* exception) {
  ReturnCode answer = JSRefused(kSource, __LINE__);
  JSCall call(ctx, argc, argv, exception, 2, {JSArg(1, kJSArgValue), JSArg(2, kJSArgNonEmptyText)});
  if (!call.ok()) return JSAnswer(ctx, answer);
  // The path is checked before the thread starts, and the worker gets the resolved path, not the
  // page's text. A refused path returns the refusal prepared in `answer`, and no callback follows.
  std::string archive = JSFileSystem::ConfineForReading(call.text(2));
  if (archive.empty()) {
    TM_LOG("GLUE", TMUtil::kLogError, "unZipFile: refused archive path outside the served folders");
    return JSAnswer(ctx, answer);
  }
  // One handler serves the whole process. It has to be in place before the thread starts, or early
  // progress would go unreported.
  static std::once_flag installed;
  std::call_once(installed, [] { TMRVU_SetUnzipProgress(OnUnZipProgress); });
  answer = BeginThread(std::make_unique<JSFileSystem::UZFThreadData>(call.value(1), ctx, archive),
                       UnZipFileThreadProc, "UnZipFileThread");
  return JSAnswer(ctx, answer);
}

// ---- files and folders -------------------------------------------------------------------------

bool OneText(JSContextRef ctx, size_t argc, const JSValueRef argv[], JSValueRef* exception,
             int32_t kind, std::string& out) {
  // `kind` decides whether an empty text is accepted. On failure `out` keeps its old value.
  JSCall call(ctx, argc, argv, exception, 1, {JSArg(1, kind)});
  if (!call.ok()) return false;
  out = call.text(1);
  return true;
}

JSValueRef DoesFileExistInHtmlDirectory(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                                        const JSValueRef argv[], JSValueRef* exception) {
  std::string path;
  if (!OneText(ctx, argc, argv, exception, kJSArgNonEmptyText, path))
    return JSValueMakeBoolean(ctx, false);
  // HtmlPath asks for an existing target within the HTML folder, so a non-empty result is itself
  // the existence test.
  return JSValueMakeBoolean(ctx, !HtmlPath(path).empty());
}

JSValueRef GetFileExtension(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                            const JSValueRef argv[], JSValueRef* exception) {
  std::string path;
  if (!OneText(ctx, argc, argv, exception, kJSArgNonEmptyText, path)) return JSValueMakeNull(ctx);
  return JSMakeStringValue(ctx, TMRVP_GetFileExtension(path));
}

JSValueRef GetFileName(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                       const JSValueRef argv[], JSValueRef* exception) {
  std::string path;
  if (!OneText(ctx, argc, argv, exception, kJSArgNonEmptyText, path)) return JSValueMakeNull(ctx);
  return JSMakeStringValue(ctx, TMRVP_GetFileName(path));
}

template <bool Folders>
JSValueRef ListInHtmlDirectory(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                               const JSValueRef argv[], JSValueRef* exception) {
  std::string folder;
  if (!OneText(ctx, argc, argv, exception, kJSArgText, folder)) return JSValueMakeNull(ctx);
  std::list<std::string> names;
  std::string real = HtmlPath(folder);
  // A folder that is missing or lies outside the HTML folder leaves the list empty, while a bad
  // argument returned null above. The template flag selects directories or files.
  if (!real.empty()) TMRVP_ListFiles(real + "/", "", "", names, false, false, Folders, true);
  return ArrayOrNull(ctx, names);
}

JSValueRef ListLibraryContents(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t,
                               const JSValueRef[], JSValueRef*) {
  std::list<std::string> paths;
  TMRVU_ListLibraryContents(paths);
  return ArrayOrNull(ctx, paths);
}

JSValueRef ReadTextFile(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                        const JSValueRef argv[], JSValueRef* exception) {
  std::string path;
  if (!OneText(ctx, argc, argv, exception, kJSArgNonEmptyText, path))
    return JSMakeStringValue(ctx, "");
  // "css/a.css" is looked up in the HTML folder, while "/tmp/x.txt" must be a chosen file or lie
  // in a served folder. A refused path gives the same "" as an empty file, so the page cannot tell
  // the two apart.
  std::string real =
      TMRVP_IsRelativePath(path) ? HtmlPath(path) : JSFileSystem::ConfineForReading(path);
  return JSMakeStringValue(ctx, real.empty() ? std::string() : TMRVU_ReadFileToString(real));
}

JSValueRef WriteTextFile(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                         const JSValueRef argv[], JSValueRef* exception) {
  JSCall call(ctx, argc, argv, exception, 2, {JSArg(1, kJSArgNonEmptyText), JSArg(2, kJSArgText)});
  if (!call.ok()) return JSValueMakeBoolean(ctx, false);
  // A relative path lands in the run's temporary folder, never in the process's working folder.
  std::string path = call.text(1);
  // The two parts are joined without a separator, so the temporary folder's path has to end in
  // "/".
  if (TMRVP_IsRelativePath(path)) path = TMRVU_GetSessionTempFolder() + path;
  std::string real = JSFileSystem::ConfineForWriting(path);
  if (real.empty()) return JSValueMakeBoolean(ctx, false);
  return JSValueMakeBoolean(ctx, TMRVU_WriteStringToFile(real, call.text(2)));
}

template <bool NewLine>
JSValueRef WriteToUnitTestLog(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                              const JSValueRef argv[], JSValueRef* exception) {
  std::string text;
  if (OneText(ctx, argc, argv, exception, kJSArgText, text)) {
    JSFileSystem::UnitTestLogWriter writer;
    {
      // The writer is copied under the lock and called without it, so a slow writer does not hold
      // up path checks and one that replaces itself cannot deadlock. With none set, the text is
      // dropped.
      std::lock_guard<std::mutex> lock(g_lock);
      writer = g_unitTestLog;
    }
    if (writer) writer(NewLine ? text + "\r\n" : text);
  }
  return JSValueMakeNull(ctx);
}

}  // namespace

JSFileSystem::UZFThreadData::UZFThreadData(JSValueRef callback, JSContextRef context,
                                           std::string path)
    : BeginThreadParam(callback, context),
      progressKey(TMRVU_NextProgressKey()),
      archivePath(std::move(path)) {}

void JSFileSystem::SetUnitTestLogWriter(UnitTestLogWriter writer) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_unitTestLog = std::move(writer);
}

// A chosen file is matched by its exact resolved path, so choosing one file does not open its
// neighbours. The inner block frees g_lock before InServedFolder, which takes it again through
// ServedFolders and would otherwise deadlock.
std::string JSFileSystem::ConfineForReading(const std::string& path) {
  std::string real = RealPath(path);
  if (real.empty()) return "";
  {
    std::lock_guard<std::mutex> lock(g_lock);
    if (g_chosenFiles.count(real)) return real;
  }
  return InServedFolder(real) ? real : "";
}

// The parent is resolved and the last name added as given, because the file may not exist yet; "."
// and ".." are refused since they would change the folder after it was resolved. With temporary
// folder "/t/" and an existing "/t/a", the path "/t/a/../n.txt" becomes "/t/" plus "n.txt" and
// passes, while "/etc/n.txt" gives "". Paths chosen in the dialogs are not consulted.
std::string JSFileSystem::ConfineForWriting(const std::string& path) {
  std::string name = TMRVP_GetFileName(path);
  if (name.empty() || name == "." || name == "..") return "";
  std::string parent = RealFolder(TMRVP_GetFolderOfPath(path));
  if (parent.empty()) return "";
  std::string real = parent + name;
  // An existing link must not carry the write elsewhere.
  std::error_code error;
  if (std::filesystem::is_symlink(real, error)) return "";
  // The parent is what gets tested, and kFolderItself lets it be the temporary folder itself, so
  // files may lie directly in it.
  return lumo::port::IsPathInside(parent, TMRVU_GetSessionTempFolder(), kFolderItself) ? real : "";
}

// The trailing slash alone decides between folder and file; the disk is not asked which it is. A
// path that does not resolve is ignored, so nothing is granted for it.
void JSFileSystem::AllowChosenPath(const std::string& path) {
  std::string real = RealPath(path);
  if (real.empty()) return;
  std::lock_guard<std::mutex> lock(g_lock);
  if (!path.empty() && path.back() == '/') {
    g_chosenFolders.insert(real + "/");
  } else {
    g_chosenFiles.insert(real);
  }
}

// Withdraws what the dialogs granted. The HTML, temporary and library folders stay readable,
// because ServedFolders adds them on each call.
void JSFileSystem::ForgetChosenPaths() {
  std::lock_guard<std::mutex> lock(g_lock);
  g_chosenFiles.clear();
  g_chosenFolders.clear();
  g_chosenSaves.clear();
}

// A relative path is refused, since its meaning would depend on the working folder. Others are put
// in the form BrowseFiles stored and compared whole: "/docs/./b.txt" matches a stored
// "/docs/b.txt", but a link of another name to that file does not.
bool JSFileSystem::ChosenForSaving(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  std::lock_guard<std::mutex> lock(g_lock);
  return g_chosenSaves.count(std::filesystem::path(path).lexically_normal().string()) > 0;
}

// The class is built once, on the first call. The <true> and <false> entries share a template, so
// a change to ListInHtmlDirectory or WriteToUnitTestLog reaches two page methods.
JSClassRef JSFileSystem::GetClass() {
  static JSClassRef jsClass = JSMakePageClass({
      .name = "FileSystem",
      .methods = {{"browseDirectory", BrowseDirectory},
                  {"browseFiles", BrowseFiles},
                  {"createZipFile", CreateZipFile},
                  {"doesFileExistInHtmlDirectory", DoesFileExistInHtmlDirectory},
                  {"getFileExtension", GetFileExtension},
                  {"getFileName", GetFileName},
                  {"listDirectoriesInHtmlDirectory", ListInHtmlDirectory<true>},
                  {"listFilesInHtmlDirectory", ListInHtmlDirectory<false>},
                  {"listLibraryContents", ListLibraryContents},
                  {"readTextFile", ReadTextFile},
                  {"writeLnToUnitTestLog", WriteToUnitTestLog<true>},
                  {"writeTextFile", WriteTextFile},
                  {"writeToUnitTestLog", WriteToUnitTestLog<false>},
                  {"unZipFile", UnZipFile}},
  });
  return jsClass;
}
