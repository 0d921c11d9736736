/*
 * Implements the Utility object's calls. Clipboard, dictionary and metadata work finishes inside
 * the call, and a missing or unusable argument gives null. CreateTinyURL returns only a code for
 * starting the work: it packs the callback and the URL into thread data, BeginThread runs
 * CreateTinyURLThreadProc, and the short URL reaches the page later through QueueJSCall. A
 * metadata path has to pass LibraryOrChosenFile before the file is read.
 */
#include "scriptservices/JSUtility.h"

#include <filesystem>
#include <list>

#include "cloudops/ClientWrappers.h"
#include "foundation/Log.h"
#include "platform/AppDataLayout.h"
#include "platform/SystemInfo.h"
#include "port/PathInside.h"
#include "library/SideloadedImport.h"
#include "scriptbridge/JSBinding.h"
#include "scriptbridge/JSConversions.h"
#include "scriptbridge/JSPageCalls.h"
#include "scriptbridge/PageObjects.h"
#include "scriptservices/Dictionary.h"
#include "scriptservices/JSFileSystem.h"
#include "scriptservices/ServiceThreads.h"

namespace {

// Lookup keys, not positions: a value is fetched by the key given to JSArg, while its place in the
// list sets its position. The path has key 3 though it is the only argument of parseFileMetadata,
// and createTinyURL takes key 4 first and key 5 second.
constexpr int32_t kArgText = 1;
constexpr int32_t kArgWord = 2;
constexpr int32_t kArgPath = 3;
constexpr int32_t kArgCallback = 4;
constexpr int32_t kArgLongUrl = 5;
const char kSource[] = ".\\JSUtility";

// One required non-empty text; false when it is missing or does not convert.
bool OneText(JSContextRef context, size_t argumentCount, const JSValueRef arguments[],
             JSValueRef* exception, int32_t key, std::string& text) {
  JSCall call(context, argumentCount, arguments, exception, 1, {JSArg(key, kJSArgNonEmptyText)});
  if (!call.ok()) return false;
  text = call.text(key);
  return true;
}

// The real path of a file of the library (any user's, under the main library folder) or one the
// page may read already (the user's library, files chosen in a dialog); empty otherwise.
std::string LibraryOrChosenFile(const std::string& path) {
  std::string confined = JSFileSystem::ConfineForReading(path);
  if (!confined.empty()) return confined;
  const std::string library = TMRVU_GetMainLibraryFolder();
  // Without a library folder there is no root to confine the path to, so this has to be ruled out
  // before ResolvedPathInside is asked.
  if (library.empty()) return {};
  const std::string real = lumo::port::ResolvedPathInside(path, library);
  std::error_code error;
  // The error_code overload gives false instead of throwing when the file is gone or cannot be
  // examined. Directories are refused as well.
  return !real.empty() && std::filesystem::is_regular_file(real, error) ? real : std::string();
}

}  // namespace

JSClassRef JSUtility::GetClass() {
  static JSClassRef jsClass = JSMakePageClass({
      .name = "Utility",
      .methods = {{"copyStringToClipboard", JSUtility::CopyStringToClipboard},
                  {"lookupInDictionary", JSUtility::LookupInDictionary},
                  {"parseFileMetadata", JSUtility::ParseFileMetadata},
                  {"createTinyURL", JSUtility::CreateTinyURL}},
  });
  return jsClass;
}

JSValueRef JSUtility::CopyStringToClipboard(JSContextRef context, JSObjectRef, JSObjectRef,
                                            size_t argumentCount, const JSValueRef arguments[],
                                            JSValueRef* exception) {
  std::string text;
  if (OneText(context, argumentCount, arguments, exception, kArgText, text))
    TMRVP_SetClipboardText(text);
  return JSValueMakeNull(context);
}

JSValueRef JSUtility::LookupInDictionary(JSContextRef context, JSObjectRef, JSObjectRef,
                                         size_t argumentCount, const JSValueRef arguments[],
                                         JSValueRef* exception) {
  std::string word;
  if (!OneText(context, argumentCount, arguments, exception, kArgWord, word))
    return JSValueMakeNull(context);
  std::list<std::string> entries;
  // If the lookup adds no entries the page gets an empty array; null is kept for a bad argument or
  // an array that could not be made.
  DictionaryLookup(word, entries);
  JSObjectRef array = JSMakeStringArrayFromList(context, entries);
  return array ? static_cast<JSValueRef>(array) : JSValueMakeNull(context);
}

JSValueRef JSUtility::ParseFileMetadata(JSContextRef context, JSObjectRef, JSObjectRef,
                                        size_t argumentCount, const JSValueRef arguments[],
                                        JSValueRef* exception) {
  std::string path;
  if (!OneText(context, argumentCount, arguments, exception, kArgPath, path))
    return JSValueMakeNull(context);
  // The page must not make the program open any file it names.
  std::string confined = LibraryOrChosenFile(path);
  if (confined.empty()) return JSValueMakeNull(context);
  TMRVU_BookMetadata metadata;
  // Has to use confined, the path that was checked; path is still the raw text from the page.
  TMRVU_ReadBookMetadata(confined, metadata);
  // Made without protection, so no unprotect is due. The engine scans the stack, and this local
  // keeps the object alive while its properties are set.
  JSObjectRef object = JSMakeObject(context, JSGetClass("Metadata"), nullptr, false);
  if (!object) return JSValueMakeNull(context);
  JSSetStringProperty(context, object, "title", metadata.title, kJSAttrReadOnly);
  JSSetStringProperty(context, object, "author", metadata.author, kJSAttrReadOnly);
  JSSetStringProperty(context, object, "copyright", metadata.rights, kJSAttrReadOnly);
  JSSetStringProperty(context, object, "publisher", metadata.publisher, kJSAttrReadOnly);
  JSSetStringProperty(context, object, "isbn", metadata.isbn, kJSAttrReadOnly);
  return object;
}

JSValueRef JSUtility::CreateTinyURL(JSContextRef context, JSObjectRef, JSObjectRef,
                                    size_t argumentCount, const JSValueRef arguments[],
                                    JSValueRef* exception) {
  // Set before the arguments are parsed, so that a failed parse returns a refusal code.
  ReturnCode answer = JSRefused(kSource, __LINE__);
  JSCall call(context, argumentCount, arguments, exception, 2,
              {JSArg(kArgCallback, kJSArgValue), JSArg(kArgLongUrl, kJSArgText)});
  if (!call.ok()) return JSAnswer(context, answer);
  auto data = std::make_unique<CreateTinyURLThreadData>(call.value(kArgCallback), context,
                                                        call.text(kArgLongUrl));
  // Read before std::move(data): inside the BeginThread call the pointer might already have been
  // moved from when the guard is reached.
  const ReturnCode guardCode = data->guard.GetReturnCode();
  answer = BeginThread(std::move(data), CreateTinyURLThreadProc, "CreateTinyURLThread", guardCode);
  return JSAnswer(context, answer);
}

ReturnCode JSUtility::CreateTinyURLThreadProc(BeginThreadParam* param) {
  // The cast is valid only because CreateTinyURL starts this procedure with a
  // CreateTinyURLThreadData; any other starter must pass the same type.
  auto* data = static_cast<CreateTinyURLThreadData*>(param);
  ReturnCode result(kReturnCode_GenericErrorException, kSource, __LINE__);
  std::string shortUrl;
  // If the exclusive name was not obtained, the guard's code becomes the result and the service is
  // not called.
  result = data->guard.GetReturnCode();
  if (!result.IsCode(kReturnCode_OK)) {
    TM_LOG("GLUE", TMUtil::kLogError, "CreateTinyURLThreadProc:: TMRVU_CreateTinyURL returned %s",
           ReturnCodeToConstantName(result.GetCode()));
  } else {
    result = TMRVU_CreateTinyURL(data->longUrl, shortUrl);
  }
  JSLogCallingBack("JSUtility::CreateTinyURLThreadProc", result);
  // The callback gets (code, URL) on success and failure alike; after a guard error the URL is
  // empty. The values travel as variants because this runs on a worker, not on the page's thread.
  QueueJSCall("Utility.createTinyURL callback", data->callback,
              {JSValueVariant(result), JSValueVariant(shortUrl)});
  return result;
}
