/*
 * Gives pages their book object: its properties, notes, contributors, archiving, lending and
 * downloads, worked through the product record that JSProductRecord finds behind the script
 * object. Quick methods unpack their arguments with JSCall and answer at once. Slow ones put the
 * callback and the record into thread data, start a worker and answer with the outcome of the
 * start; the real result follows through QueueJSCall. A download takes an exclusive name when its
 * thread data is made and gives it up when that data is destroyed. A cancel sets the record's
 * flag, waits for the name to come free and then queues its own callback, so the page hears of the
 * download's end first.
 */
#include "scriptservices/JSProduct.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <vector>

#include "cloudops/AnnotationWrappers.h"
#include "cloudops/ProductWrappers.h"
#include "foundation/Log.h"
#include "platform/AppDataLayout.h"
#include "platform/Platform.h"
#include "port/File.h"
#include "library/LibraryHooks.h"
#include "library/LibraryProducts.h"
#include "reader/Collections.h"
#include "reader/DocExtras.h"
#include "scriptbridge/JSBinding.h"
#include "scriptbridge/JSConversions.h"
#include "scriptbridge/JSPageCalls.h"
#include "scriptbridge/JSPageObjectTable.h"
#include "scriptbridge/PageObjects.h"
#include "scriptbridge/JSReaderObjects.h"
#include "scriptbridge/ScaffoldCallbacks.h"
#include "scriptservices/PendingCategorySync.h"
#include "scriptservices/ServiceThreads.h"
#include "store/FieldAccessors.h"
#include "store/Librarian.h"

namespace {

constexpr const char* kProductSource = ".\\JSProduct";
// These numbers are labels, not argument positions: a JSArg is declared with one and the same
// number fetches the value back from the JSCall. A callback that is the sole argument still
// carries 12. Within one JSCall the labels must differ, or two arguments could not be told apart.
constexpr int32_t kArgCallback = 12;
constexpr int32_t kArgArray = 60;
constexpr int32_t kArgObject = 61;
constexpr int32_t kArgEmail = 62;
constexpr int32_t kArgMessage = 63;
constexpr int32_t kArgPage = 64;
constexpr int32_t kStatusProgress = 1;
constexpr int32_t kStatusEnd = 5;
// The "status" values ArchiveOrNot accepts as a starting point: 1 for archiving, 3 for bringing a
// book back.
constexpr int32_t kStatusActive = 1;
constexpr int32_t kStatusArchived = 3;
constexpr int32_t kLendBorrowed = 20;

// Null means the system clock. It is atomic because workers read it through Clock() while SetClock
// may replace it. The pointer is borrowed and nothing here deletes it, so a clock set here must
// outlive the workers that use it.
std::atomic<lumo::Clock*> g_clock{nullptr};

// A download's end: the cancel waits for it.
std::mutex g_downloadEndLock;
std::condition_variable g_downloadEnded;

// The book's descriptive metadata is the page's to edit; its file path, sync, lending and
// archiving state belong to the program (a path written here would be deleted by the next
// archive or deleteDownloadedFile).
const std::vector<std::string> kProductWritable = {"publisher", "isbn", "seriesTitle",
                                                   "shortSynopsis", "publishedDate"};

std::string NameText(JSStringRef name) {
  std::string text;
  JSStringToStdString(name, text);
  return text;
}

// The cast makes a negative stored value a very large one, so it matches none of the states 1 to 4
// tested by the callers and falls through to their default path.
uint32_t ArchivingState(const TMClient::Product& product) {
  return static_cast<uint32_t>(product.itemState().GetField("tm_archivingState").getInt());
}

bool IsSideloaded(const TMClient::Product& product) {
  return product.item().GetField("tm_sideloaded").getBool();
}

// Unpacks the callback (and the further arguments) of a method that starts a worker.
bool UnpackCallback(JSContextRef context, size_t count, const JSValueRef arguments[],
                    JSValueRef* exception, JSValueRef& callback) {
  JSCall call(context, count, arguments, exception, 1, {JSArg(kArgCallback, kJSArgValue)});
  if (!call.ok()) return false;
  callback = call.value(kArgCallback);
  return true;
}

// Reports one changed book through the same call that announces a finished synchronization, with a
// delta holding just this ean. A page that listens for synchronization results therefore needs no
// second listener to learn of an archive or unarchive.
void SendProductUpdated(const std::string& ean) {
  SyncDelta delta;
  delta["productUpdated"].insert(ean);
  TMRVWKG_OnSynchronizeComplete(delta);
}

// Holds the librarian lock for the whole commit. A failed commit is logged and not returned, so
// callers carry on as if it had worked and the values set before it may not last beyond this run.
void CommitStore() {
  TMInternal::LibrarianLock lock(TMInternal::LibrarianLock::Mode::Locked);
  ReturnCode stored = lock->commitAll(true);
  if (stored.IsError())
    TM_LOG("GLUE", TMUtil::kLogError, "JSProduct: the store kept no commit: %s", stored.what());
}

// The finished file into its place in the library. An older copy there stays until the new
// one has replaced it whole.
bool PutInPlace(const std::string& source, const std::string& destination) {
  // Without this test a failed move would go on to copy the file onto itself and then delete it,
  // losing the only copy.
  if (source == destination) return true;
  if (TMUtil::MoveFileUtf8(source, destination)) return true;
  // The source goes only after a complete copy, so a failed copy leaves the downloaded file where
  // it was. The result of the delete is not looked at: a leftover source does not turn a placed
  // book into a failure.
  if (!TMUtil::CopyFileUtf8(source, destination, false)) return false;
  TMUtil::DeleteFileUtf8(source);
  return true;
}

// --- properties --------------------------------------------------------------------------------

JSValueRef DateOfTimeZero(JSContextRef context) {
  // JavaScript dates count milliseconds from the start of 1970 UTC, so 0 gives that moment. Pages
  // get this date, not null, for a book that has no reading position.
  JSValueRef zero = JSValueMakeNumber(context, 0);
  JSObjectRef date = JSObjectMakeDate(context, 1, &zero, nullptr);
  return JSValueOrNull(context, date);
}

JSValueRef DateLastRead(JSContextRef context, const TMClient::Product& product) {
  TMClient::ReadPosition position = product.readingPosition();
  // A position counts as real when at least one of these fields holds text, since "lastUpdated"
  // alone does not show that the book was opened. With "chapter" empty and "offset" set, the
  // stored time is returned; with all three empty, the answer is time zero.
  for (const char* field : {"chapter", "offset", "offsetRmsdk"}) {
    if (!position.GetField(field).getString().empty()) {
      DBFieldRef lastUpdated = position.GetField("lastUpdated");
      return JSValueOrNull(context, DBFieldValueToJS(context, lastUpdated));
    }
  }
  return DateOfTimeZero(context);
}

// Only looks: the marker files belong to the indexer, a page's read must not remove any.
int32_t IndexedState(const std::string& ean) {
  const std::string index = TMRVU_GetIndexFilePath(ean);
  if (!index.empty() && TMUtil::GetFileAttributesUtf8(index)) return 1;
  if (!TMRVU_IsValidEan(ean)) return 0;
  const std::string folder = TMRVU_GetIndicesFolder();
  if (!folder.empty() && TMUtil::GetFileAttributesUtf8(folder + ean + "___.txt")) return 2;
  return 0;
}

bool FileExists(const std::string& path) {
  return !path.empty() && TMUtil::GetFileAttributesUtf8(path);
}

// The image stored under page -1 outranks the one under page 0: with both files present the answer
// is 2, with only the page 0 file it is 1.
int32_t ThumbnailState(const std::string& ean) {
  if (FileExists(TMRVU_GetThumbnailImagePath(-1, ean))) return 2;
  if (FileExists(TMRVU_GetThumbnailImagePath(0, ean))) return 1;
  return 0;
}

JSValueRef StoredProperty(JSContextRef context, const TMClient::Product& product,
                          const std::string& name) {
  DBFieldRef field = product.GetProperty(name);
  return JSValueOrNull(context, DBFieldValueToJS(context, field));
}

// Answers a property read from the page. Names with a rule of their own are computed here, from
// files on disk or from several stored fields, and the rest come straight from the record. A null
// return tells JavaScriptCore to go on looking, which is how method names reach the class's method
// table. A name missing from record->names is treated as absent even if the store has a field for
// it.
JSValueRef GetProperty(JSContextRef context, JSObjectRef object, JSStringRef jsName, JSValueRef*) {
  ProductExRef record = JSProductRecord(context, object);
  const std::string name = NameText(jsName);
  if (!record || !record->names.count(name)) return nullptr;
  const TMClient::Product& product = record->product;
  const std::string& ean = product.GetEan();
  // A sideloaded book answers false even with its file present, since it did not come from a
  // download.
  if (name == "isDownloaded")
    return JSValueMakeBoolean(context, !IsSideloaded(product) && TMRVCL_AssetFileExists(product));
  if (name == "lendingState") return JSValueMakeNumber(context, TMRVCL_GetLendState(product));
  if (name == "dateLastRead") return DateLastRead(context, product);
  if (name == "currentPageName") {
    return JSMakeStringValue(context, product.readingPosition().GetField("pageNum").getString());
  }
  if (name == "currentChapterName") {
    return JSMakeStringValue(context, product.readingPosition().GetField("chapter").getString());
  }
  if (name == "indexedState") return JSValueMakeNumber(context, IndexedState(ean));
  if (name == "thumbnailState") return JSValueMakeNumber(context, ThumbnailState(ean));
  if (name == "ean") return JSMakeStringValue(context, ean);
  // Both properties follow from one state so that they cannot contradict each other. States 1 and
  // 2 give false with cause 3, states 3 and 4 give true with cause 0. In any other state the field
  // stored under the asked name decides.
  if (name == "isDownloadable" || name == "downloadRestrictionCause") {
    const uint32_t state = ArchivingState(product);
    const bool downloadable = name == "isDownloadable";
    if (state == 1 || state == 2) {
      return downloadable ? JSValueMakeBoolean(context, false) : JSValueMakeNumber(context, 3);
    }
    if (state == 3 || state == 4) {
      return downloadable ? JSValueMakeBoolean(context, true) : JSValueMakeNumber(context, 0);
    }
    DBFieldRef stored = product.itemState().GetField(name);
    return JSValueOrNull(context, DBFieldValueToJS(context, stored));
  }
  return StoredProperty(context, product, name);
}

// Copies an allowed assignment into the record. Names outside kProductWritable and records marked
// writeThrough are left untouched. The name joins record->names only when the value converts to
// the field's type, because GetProperty hides unlisted names and a field that was empty before
// would otherwise stay invisible. The returned false tells JavaScriptCore that the assignment was
// not fully handled here.
bool SetProperty(JSContextRef context, JSObjectRef object, JSStringRef jsName, JSValueRef value,
                 JSValueRef*) {
  ProductExRef record = JSProductRecord(context, object);
  if (!record || record->writeThrough) return false;
  const std::string name = NameText(jsName);
  if (!JSIsWritableField("JSProduct", name, kProductWritable)) return false;
  DBFieldRef field = record->product.GetProperty(name);
  if (JSValueToDBFieldValue(value, context, field)) record->names.insert(name);
  // The page's own assignment goes ahead as well.
  return false;
}

// --- synchronous methods -------------------------------------------------------------------------

template <typename Item, typename Extract, typename Add>
JSValueRef AddNotes(JSContextRef context, JSObjectRef thisObject, size_t count,
                    const JSValueRef arguments[], JSValueRef* exception, Extract extract, Add add,
                    bool needsAuthor) {
  ReturnCode result = JSRefused(kProductSource, __LINE__);
  ProductExRef record = JSProductRecord(context, thisObject);
  if (!record) return JSAnswer(context, result);
  JSCall call(context, count, arguments, exception, 1, {JSArg(kArgArray, kJSArgObject)});
  if (!call.ok()) return JSAnswer(context, result);
  JSValueRef source = call.object(kArgArray);
  std::vector<JSObjectRef> elements;
  // The original script objects are kept beside the converted items because the ids have to be set
  // on the objects the page holds, not on copies.
  JSObjectExtractObjectArray(context, source, elements);
  std::list<Item> items;
  result = extract(context, source, items);
  size_t index = 0;
  // The loop also ends when the conversion itself failed, as result then starts out as something
  // other than OK. For an empty array nothing runs and the conversion's own result is the answer.
  for (auto it = items.begin(); it != items.end() && result.IsCode(kReturnCode_OK); ++it, ++index) {
    if (needsAuthor && it->GetField("author").empty()) {
      result = JSRefused(kProductSource, __LINE__);
      break;
    }
    result = add(record->product, *it);
    // Converted items are those of the first elements, in order.
    if (result.IsCode(kReturnCode_OK) && index < elements.size()) {
      JSSetStringProperty(context, elements[index], "id", it->GetUid(), kJSAttrNone);
    }
  }
  return JSAnswer(context, result);
}

JSValueRef AddAnnotations(JSContextRef context, JSObjectRef, JSObjectRef thisObject, size_t count,
                          const JSValueRef arguments[], JSValueRef* exception) {
  return AddNotes<TMRVU_AnnotationItem>(
      context, thisObject, count, arguments, exception, JSObjectExtractAnnotationArray,
      [](const TMClient::Product& p, const TMRVU_AnnotationItem& i) {
        return TMRVCL_AddAnnotation(p, i.annotation);
      },
      true);
}

JSValueRef AddBookmarks(JSContextRef context, JSObjectRef, JSObjectRef thisObject, size_t count,
                        const JSValueRef arguments[], JSValueRef* exception) {
  // AddNotes calls GetField on its item type and expects text it can test with empty(). The
  // template must compile for bookmarks too, although needsAuthor is false for them and the call
  // is not reached, so this type forwards to the bookmark's field.
  struct Bookmark : TMRVU_BookmarkItem {
    std::string GetField(const std::string& name) const {
      return bookmark.GetField(name).getString();
    }
  };
  auto extract = [](JSContextRef c, JSValueRef source, std::list<Bookmark>& out) {
    std::list<TMRVU_BookmarkItem> items;
    ReturnCode rc = JSObjectExtractBookmarkArray(c, source, items);
    out.clear();
    for (auto& item : items) out.push_back(Bookmark{item});
    return rc;
  };
  return AddNotes<Bookmark>(
      context, thisObject, count, arguments, exception, extract,
      [](const TMClient::Product& p, const Bookmark& b) {
        return TMRVCL_AddBookmark(b.bookmark, p);
      },
      false);
}

// Both directions share the order of steps: check the status, change the product, remove the
// content, tell the page. A book already in the wanted state is refused, for example archiving one
// whose status is 3. An error from the product ends the call before any file is removed or any
// update is sent.
JSValueRef ArchiveOrNot(JSContextRef context, JSObjectRef thisObject, bool archive) {
  ProductExRef record = JSProductRecord(context, thisObject);
  if (!record) return JSAnswer(context, JSRefused(kProductSource, __LINE__));
  const TMClient::Product& product = record->product;
  const int32_t status = product.itemState().GetField("status").getInt();
  if (status != (archive ? kStatusActive : kStatusArchived)) {
    return JSAnswer(context, JSRefused(kProductSource, __LINE__));
  }
  ReturnCode result = archive ? product.Archive() : product.UnArchive();
  if (result.IsError()) return JSAnswer(context, result);
  // Only an archived book loses its file, and only once archiving has succeeded. A sideloaded book
  // keeps its file because there is no download to bring it back from.
  if (archive && !IsSideloaded(product)) TMRVU_DeleteProductContent(product);
  SendProductUpdated(product.GetEan());
  return JSAnswer(context, result);
}

JSValueRef Archive(JSContextRef context, JSObjectRef, JSObjectRef thisObject, size_t,
                   const JSValueRef[], JSValueRef*) {
  return ArchiveOrNot(context, thisObject, true);
}

JSValueRef UnArchive(JSContextRef context, JSObjectRef, JSObjectRef thisObject, size_t,
                     const JSValueRef[], JSValueRef*) {
  return ArchiveOrNot(context, thisObject, false);
}

JSValueRef DeleteDownloadedFile(JSContextRef context, JSObjectRef, JSObjectRef thisObject, size_t,
                                const JSValueRef[], JSValueRef*) {
  ReturnCode result(kReturnCode_OK);
  ProductExRef record = JSProductRecord(context, thisObject);
  if (record && !TMRVU_DeleteProductContent(record->product)) {
    result = ReturnCode(kReturnCode_NotFoundException, kProductSource, __LINE__);
  }
  return JSAnswer(context, result);
}

JSValueRef IsPageThumbnailAvailable(JSContextRef context, JSObjectRef, JSObjectRef thisObject,
                                    size_t count, const JSValueRef arguments[],
                                    JSValueRef* exception) {
  ProductExRef record = JSProductRecord(context, thisObject);
  if (!record) return JSValueMakeBoolean(context, false);
  JSCall call(context, count, arguments, exception, 1, {JSArg(kArgPage, kJSArgInt)});
  if (!call.ok()) return JSValueMakeBoolean(context, false);
  const int32_t page = call.integer(kArgPage);
  const std::string& ean = record->product.GetEan();
  // Negative pages are ruled out first because ThumbnailState uses -1 for an image that belongs to
  // no page, and a page asking for -1 would otherwise be told about that one. Either the image or
  // the text file is enough. The two path functions take page and ean in opposite order.
  const bool available = page >= 0 && (FileExists(TMRVU_GetThumbnailImagePath(page, ean)) ||
                                       FileExists(TMRVU_GetThumbnailTextPath(ean, page)));
  return JSValueMakeBoolean(context, available);
}

JSValueRef GetAnnotations(JSContextRef context, JSObjectRef, JSObjectRef thisObject, size_t,
                          const JSValueRef[], JSValueRef*) {
  ProductExRef record = JSProductRecord(context, thisObject);
  if (!record) return JSValueMakeNull(context);
  std::vector<TMClient::Annotation> annotations;
  record->product.GetAnnotations(annotations);
  std::vector<TMRVU_AnnotationItem> items;
  for (const auto& annotation : annotations)
    items.push_back(TMRVU_AnnotationItem_FromObject(annotation));
  return JSValueOrNull(context, JSMakeAnnotationArrayFromVector(context, items));
}

JSValueRef GetBookmarks(JSContextRef context, JSObjectRef, JSObjectRef thisObject, size_t,
                        const JSValueRef[], JSValueRef*) {
  ProductExRef record = JSProductRecord(context, thisObject);
  if (!record) return JSValueMakeNull(context);
  std::vector<TMClient::Bookmark> bookmarks;
  record->product.GetBookmarks(bookmarks);
  std::vector<TMRVU_BookmarkItem> items;
  for (const auto& bookmark : bookmarks) items.emplace_back(bookmark);
  return JSValueOrNull(context, JSMakeBookmarkArrayFromVector(context, items));
}

// Serves getAuthors and getContributors from one read. TMRVU_GetAuthorsList narrows the vector in
// place, so it has to run before the vector is copied into the list that JSMakeContributorArray
// takes.
JSValueRef Contributors(JSContextRef context, JSObjectRef thisObject, bool authorsOnly) {
  ProductExRef record = JSProductRecord(context, thisObject);
  if (!record) return JSValueMakeNull(context);
  std::vector<TMClient::UniqueObject> contributors;
  GetProductContributorRecords(record->product, contributors);
  if (authorsOnly) TMRVU_GetAuthorsList(contributors);
  const std::list<TMClient::UniqueObject> list(contributors.begin(), contributors.end());
  return JSValueOrNull(context, JSMakeContributorArray(context, list));
}

JSValueRef GetAuthors(JSContextRef context, JSObjectRef, JSObjectRef thisObject, size_t,
                      const JSValueRef[], JSValueRef*) {
  return Contributors(context, thisObject, true);
}

JSValueRef GetContributors(JSContextRef context, JSObjectRef, JSObjectRef thisObject, size_t,
                           const JSValueRef[], JSValueRef*) {
  return Contributors(context, thisObject, false);
}

JSValueRef SetAuthors(JSContextRef context, JSObjectRef, JSObjectRef thisObject, size_t count,
                      const JSValueRef arguments[], JSValueRef* exception) {
  ProductExRef record = JSProductRecord(context, thisObject);
  if (!record) return JSAnswer(context, JSRefused(kProductSource, __LINE__));
  JSCall call(context, count, arguments, exception, 1, {JSArg(kArgArray, kJSArgObject)});
  if (!call.ok()) return JSAnswer(context, JSRefused(kProductSource, __LINE__));
  std::list<TMClient::UniqueObject> authors;
  ReturnCode result = JSObjectExtractContributorArray(context, call.object(kArgArray), authors);
  // Returning here keeps a half-converted array from replacing the authors already stored.
  if (result.IsError()) return JSAnswer(context, result);
  const std::vector<TMClient::UniqueObject> list(authors.begin(), authors.end());
  return JSAnswer(context, TMRVU_SetProductAuthors(record->product, list));
}

JSValueRef GetCategories(JSContextRef context, JSObjectRef, JSObjectRef thisObject, size_t,
                         const JSValueRef[], JSValueRef*) {
  ProductExRef record = JSProductRecord(context, thisObject);
  if (!record) return JSValueMakeNull(context);
  std::vector<TMClient::Category> categories;
  record->product.GetCategories(categories);
  std::vector<std::string> names;
  for (const auto& category : categories) names.push_back(category.GetField("name").getString());
  return JSValueOrNull(context, JSMakeStringArray(context, names));
}

JSValueRef GetTitles(JSContextRef context, JSObjectRef, JSObjectRef thisObject, size_t,
                     const JSValueRef[], JSValueRef*) {
  ProductExRef record = JSProductRecord(context, thisObject);
  if (!record) return JSValueMakeNull(context);
  std::vector<std::string> titles;
  GetProductTitleRecords(record->product, titles);
  return JSValueOrNull(context, JSMakeStringArray(context, titles));
}

JSValueRef SetTitles(JSContextRef context, JSObjectRef, JSObjectRef thisObject, size_t count,
                     const JSValueRef arguments[], JSValueRef* exception) {
  ProductExRef record = JSProductRecord(context, thisObject);
  if (!record) return JSAnswer(context, JSRefused(kProductSource, __LINE__));
  JSCall call(context, count, arguments, exception, 1, {JSArg(kArgObject, kJSArgObject)});
  if (!call.ok()) return JSAnswer(context, JSRefused(kProductSource, __LINE__));
  std::list<std::string> titles;
  JSObjectValuesToStringList(context, call.object(kArgObject), titles);
  const std::vector<std::string> list(titles.begin(), titles.end());
  return JSAnswer(context, GetProductTitles(record->product, list));
}

JSValueRef GetImages(JSContextRef context, JSObjectRef, JSObjectRef thisObject, size_t,
                     const JSValueRef[], JSValueRef*) {
  ProductExRef record = JSProductRecord(context, thisObject);
  if (!record) return JSValueMakeNull(context);
  const TMClient::Product& product = record->product;
  JSObjectRef small = product.HasSmallImage()
                          ? JSMakeImageObject(context, "Image", product.smallImage(), {}, false)
                          : nullptr;
  JSObjectRef large = product.HasLargeImage()
                          ? JSMakeImageObject(context, "Image", product.largeImage(), {}, false)
                          : nullptr;
  JSObjectRef images = JSMakeObject(context, JSGetClass("Images"), nullptr, false);
  if (!images) return JSValueMakeNull(context);
  JSSetProperty(context, images, "small", small, kJSAttrNone);
  JSSetProperty(context, images, "large", large, kJSAttrNone);
  return images;
}

JSValueRef GetTags(JSContextRef context, JSObjectRef, JSObjectRef thisObject, size_t,
                   const JSValueRef[], JSValueRef*) {
  ProductExRef record = JSProductRecord(context, thisObject);
  if (!record) return JSValueMakeNull(context);
  std::vector<TMClient::Annotation> annotations;
  ReturnCode listed = record->product.GetAnnotations(annotations);
  // A book without annotations has no tags; only a failed read answers null.
  if (listed.IsError() && !listed.IsCode(kReturnCode_NotFoundException))
    return JSValueMakeNull(context);
  // TMRVU_CountTags fills one entry per tag name, so a tag found on three annotations reaches the
  // page as a single record with a count of 3. The std::map also puts the tags in name order.
  std::map<std::string, int32_t> counts;
  TMRVU_CountTags(annotations, counts);
  std::map<std::string, TagRecord> tags;
  for (const auto& [name, occurrences] : counts) tags[name] = TagRecord{name, occurrences};
  return JSValueOrNull(context, JSMakeObjectArrayFromMap(context, tags));
}

JSValueRef GetToc(JSContextRef context, JSObjectRef, JSObjectRef thisObject, size_t,
                  const JSValueRef[], JSValueRef*) {
  ProductExRef record = JSProductRecord(context, thisObject);
  if (!record) return JSValueMakeNull(context);
  // The table of contents is read from disk once per record and then served from record->toc, so
  // repeated calls give the page the same array object. A missing, unreadable or empty file is not
  // remembered, so a later call tries again and finds the table once the file has been written.
  if (!record->toc) {
    const std::string path = TMRVU_GetExtrasFilePath(record->product.GetEan());
    std::vector<TocItem> toc;
    std::vector<PageInfo> pages;
    if (!path.empty() && TMRVU_DeserializeTocAndPageInfo(path, toc, pages) && !toc.empty()) {
      JSObjectRef array = JSMakeTocItemArray(context, toc);
      if (array) {
        // The object holds the array under a key of its own, so the array lives exactly as long
        // as the object and nothing has to be released when the object goes.
        JSStringRef description = JSStringCreateWithUTF8CString("toc");
        // Each symbol made this way is unique, even with the same description, so this key cannot
        // clash with a page property called "toc". The description string is released at once
        // because the symbol does not depend on this reference.
        JSValueRef key = JSValueMakeSymbol(context, description);
        JSStringRelease(description);
        JSObjectSetPropertyForKey(context, thisObject, key, array,
                                  kJSPropertyAttributeReadOnly | kJSPropertyAttributeDontEnum |
                                      kJSPropertyAttributeDontDelete,
                                  nullptr);
        record->toc = array;
      }
    }
  }
  return JSValueOrNull(context, record->toc);
}

// --- workers -----------------------------------------------------------------------------------

class LendThreadData : public ProductExThreadData {
 public:
  using ProductExThreadData::ProductExThreadData;
  std::string email;
  std::string message;
};

// Runs one download from start to final callback. The exclusive name was already asked for when
// the thread data was built, so the worker only reads the outcome. The product is looked up again
// by ean and is separate from the page's record; the record serves here for its cancel flag.
ReturnCode DownloadThreadProc(BeginThreadParam* param) {
  ReturnCode result(kReturnCode_GenericErrorException, kProductSource, __LINE__);
  auto* data = static_cast<JSProduct::DThreadData*>(param);
  if (!data) return result;
  result = data->guard.GetReturnCode();
  if (!result.IsCode(kReturnCode_OK)) {
    TM_LOG("GLUE", TMUtil::kLogError,
           "DoTheDownload:: Wkg_AddToExclusiveThreadsList ( LockerService::Download )  returned %s",
           ReturnCodeToConstantName(result.GetCode()));
  }
  JSProduct::DCallbackAndProductDownloadInfo callback(data);
  TMClient::Product product(data->ean);
  if (!result.IsCode(kReturnCode_OK)) {
    // Reported through DownloadingComplete so that a refused download ends with the same kind of
    // final call as one that ran, and the page needs just one way of learning the end.
    callback.DownloadingComplete(result);
    return result;
  }
  const uint32_t state = ArchivingState(product);
  // In these two states the queued category changes are sent before the download begins. The
  // outcome is dropped on purpose of the flow: the download goes ahead whether or not they went
  // through.
  if (state == 1 || state == 3) {
    ReturnCode ignored;
    SynchronizePendingCategories(ignored, JSProduct::Clock());
  }
  // Read before the transfer starts, because DownloadingComplete falls back to this path when the
  // new file cannot be put in place.
  callback.previousAsset = product.GetProperty("AssetPath").getString();
  callback.request.setSuggestedFileName(TMRVU_GetNewTempFilePath());
  const std::string partial = TMRVU_GetPartialDownloadPath(data->ean);
  if (!partial.empty()) callback.request.setPartialFileName(partial);
  // The same object is passed twice: it receives the progress and completion calls and also
  // carries the request with the file names set above.
  return product.Download(callback, callback);
}

// Asks a running download to stop, waits until it has ended and only then calls the page back.
// With no download running the wait is skipped and the callback is queued at once. The answer is
// OK whether or not there was something to stop.
ReturnCode CancelDownloadThreadProc(BeginThreadParam* param) {
  ReturnCode result(kReturnCode_OK);
  auto* data = static_cast<ProductExThreadData*>(param);
  if (!data) return ReturnCode(kReturnCode_GenericErrorException, kProductSource, __LINE__);
  if (data->record) {
    // Set before the wait begins, since DownloadingProgress has to see it for the download to end
    // early. Waiting first would mean sitting through the whole transfer.
    data->record->cancel->store(true);
    const std::string ean = data->record->product.GetEan();
    lumo::Clock& clock = JSProduct::Clock();
    std::unique_lock<std::mutex> hold(g_downloadEndLock);
    while (IsExclusiveThreadRunning(ean)) {
      // The predicate is tested while g_downloadEndLock is held, which pairs with the destructor
      // of DThreadData. The deadline of one second makes the loop look at the name again even if
      // no notification arrives.
      clock.WaitUntil(hold, g_downloadEnded, clock.DeadlineAfter(std::chrono::seconds(1)),
                      [&ean] { return !IsExclusiveThreadRunning(ean); });
    }
  }
  JSLogCallingBack("CancelDownloadThreadProc", result);
  // Behind the download's final call in the same queue, so the page hears the download end first.
  QueueJSCall("", data->callback, {JSValueVariant(result)},
              {.key = TMRVU_NextProgressKey(), .once = true});
  return result;
}

ReturnCode GetFullSynopsisThreadProc(BeginThreadParam* param) {
  ReturnCode result(kReturnCode_GenericErrorException, kProductSource, __LINE__);
  auto* data = static_cast<ProductExThreadData*>(param);
  if (!data || !data->record) return result;
  const TMClient::Product& product = data->record->product;
  // Asks for the full synopsis only when none is stored, so a second call costs no request. The
  // field is read again afterwards because GetFullSynopsis reports only a code. After a failed
  // request the callback gets the error together with whatever text is stored, possibly none.
  result = product.libraryProduct().GetField("synopsis").getString().empty()
               ? product.GetFullSynopsis()
               : ReturnCode(kReturnCode_OK);
  JSValueVariant synopsis(product.libraryProduct().GetField("synopsis").getString());
  JSLogCallingBack("GetFullSynopsisThreadProc", result);
  QueueJSCall("Product.getFullSynopsis callback", data->callback,
              {JSValueVariant(result), synopsis});
  return result;
}

ReturnCode LendThreadProc(BeginThreadParam* param) {
  ReturnCode result(kReturnCode_GenericErrorException, kProductSource, __LINE__);
  auto* data = static_cast<LendThreadData*>(param);
  if (!data) return result;
  // Without a record the generic error set above stays in place, and the callback is still queued,
  // so the page is not left waiting.
  if (data->record) result = data->record->product.Lend(data->email, data->message);
  JSLogCallingBack("LendThreadProc", result);
  QueueJSCall("Product.lend callback", data->callback, {JSValueVariant(result)});
  return result;
}

ReturnCode ReturnToLenderThreadProc(BeginThreadParam* param) {
  ReturnCode result(kReturnCode_GenericErrorException, kProductSource, __LINE__);
  auto* data = static_cast<ProductExThreadData*>(param);
  if (!data) return result;
  if (data->record) result = data->record->product.ReturnLend();
  JSLogCallingBack("ReturnToLenderThreadProc", result);
  QueueJSCall("Product.returnToLender callback", data->callback, {JSValueVariant(result)});
  return result;
}

// Checks the arguments, claims the exclusive name and starts the worker. The returned code tells
// only how the start went. If the name is already held, the worker still starts and the refusal
// arrives through the final callback.
JSValueRef Download(JSContextRef context, JSObjectRef, JSObjectRef thisObject, size_t count,
                    const JSValueRef arguments[], JSValueRef* exception) {
  ProductExRef record = JSProductRecord(context, thisObject);
  JSValueRef callback = nullptr;
  if (!record || !UnpackCallback(context, count, arguments, exception, callback)) {
    return JSAnswer(context, JSRefused(kProductSource, __LINE__));
  }
  auto data = std::make_unique<JSProduct::DThreadData>(callback, context, record);
  // Only the download that runs clears the stop request: a refused second start must not
  // undo a cancel of the first.
  if (data->guard.GetReturnCode().IsCode(kReturnCode_OK)) record->cancel->store(false);
  // The worker reports a held name through the final callback.
  return JSAnswer(context, BeginThread(std::move(data), DownloadThreadProc, "DownloadThread"));
}

// Common start for workers that need nothing beyond the callback and the record. A method with
// further arguments, such as Lend, unpacks them itself and fills its own thread data. The record
// travels in the data because the worker runs after this call has returned.
template <typename Data = ProductExThreadData>
JSValueRef StartProductWorker(JSContextRef context, JSObjectRef thisObject, size_t count,
                              const JSValueRef arguments[], JSValueRef* exception,
                              JSThreadProcedure procedure, const char* threadName) {
  ProductExRef record = JSProductRecord(context, thisObject);
  JSValueRef callback = nullptr;
  if (!record || !UnpackCallback(context, count, arguments, exception, callback)) {
    return JSAnswer(context, JSRefused(kProductSource, __LINE__));
  }
  return JSAnswer(context, BeginThread(std::make_unique<Data>(callback, context, record), procedure,
                                       threadName));
}

JSValueRef CancelDownload(JSContextRef context, JSObjectRef, JSObjectRef thisObject, size_t count,
                          const JSValueRef arguments[], JSValueRef* exception) {
  return StartProductWorker(context, thisObject, count, arguments, exception,
                            CancelDownloadThreadProc, "ArchiveThread");
}

JSValueRef GetFullSynopsis(JSContextRef context, JSObjectRef, JSObjectRef thisObject, size_t count,
                           const JSValueRef arguments[], JSValueRef* exception) {
  return StartProductWorker(context, thisObject, count, arguments, exception,
                            GetFullSynopsisThreadProc, "GetFullSynopsisThread");
}

JSValueRef ReturnToLender(JSContextRef context, JSObjectRef, JSObjectRef thisObject, size_t count,
                          const JSValueRef arguments[], JSValueRef* exception) {
  ProductExRef record = JSProductRecord(context, thisObject);
  // Checked before the worker is made, so a book that is not on loan to the user is refused at
  // once and its callback is not called.
  if (!record || record->product.itemState().GetField("lendStatus").getInt() != kLendBorrowed) {
    return JSAnswer(context, JSRefused(kProductSource, __LINE__));
  }
  return StartProductWorker(context, thisObject, count, arguments, exception,
                            ReturnToLenderThreadProc, "ReturnToLenderThread");
}

JSValueRef Lend(JSContextRef context, JSObjectRef, JSObjectRef thisObject, size_t count,
                const JSValueRef arguments[], JSValueRef* exception) {
  ProductExRef record = JSProductRecord(context, thisObject);
  if (!record || !record->product.itemState().GetField("lendable").getBool()) {
    return JSAnswer(context, JSRefused(kProductSource, __LINE__));
  }
  JSCall call(context, count, arguments, exception, 3,
              {JSArg(kArgCallback, kJSArgValue), JSArg(kArgEmail, kJSArgNonEmptyText),
               JSArg(kArgMessage, kJSArgText)});
  // The email must hold text, while the message may be empty: it is declared as kJSArgText, not
  // kJSArgNonEmptyText.
  if (!call.ok() || call.text(kArgEmail).empty())
    return JSAnswer(context, JSRefused(kProductSource, __LINE__));
  auto data = std::make_unique<LendThreadData>(call.value(kArgCallback), context, record);
  data->email = call.text(kArgEmail);
  data->message = call.text(kArgMessage);
  return JSAnswer(context, BeginThread(std::move(data), LendThreadProc, "LendThread"));
}

}  // namespace

// Built on the calling thread, so the exclusive name is claimed before Download returns and a
// second call made straight after it finds the name held. Members are initialized in the order of
// their declaration, so ean has to be declared ahead of guard, which takes its name from it. One
// progressKey serves the progress calls and the final call.
JSProduct::DThreadData::DThreadData(JSValueRef callback, JSContextRef context, ProductExRef product)
    : ProductExThreadData(callback, context, product),
      ean(product ? product->product.GetEan() : std::string()),
      progressKey(TMRVU_NextProgressKey()),
      guard(ean) {}

JSProduct::DThreadData::~DThreadData() {
  // The name goes first, then whoever waits for this download's end hears of it.
  guard.Release();
  { std::lock_guard<std::mutex> hold(g_downloadEndLock); }
  g_downloadEnded.notify_all();
}

// Passes one progress report to the page and tells the downloader whether to stop. With 40 of 100
// shown, a report of 30 leaves 40 standing, and a report of 120 with the total still at 100 shows
// 100 of 100.
bool JSProduct::DCallbackAndProductDownloadInfo::DownloadingProgress(int64_t total, int64_t done) {
  TM_LOG("GLUE", TMUtil::kLogHex,
         "DCallbackAndProductDownloadInfo::DownloadingProgress (%" PRId64 " of %" PRId64 ")\n",
         done, total);
  // The page's figures never go back and "partial" never passes "total".
  total_ = std::max(total_, total);
  if (total_ < done) {
    done_ = total_;
  } else if (done >= done_) {
    done_ = done;
  }
  ProgressData progress{kStatusProgress, total_, done_, data_->ean};
  QueueJSCall("", data_->callback,
              {JSValueVariant(ReturnCode(kReturnCode_OK)), JSValueVariant(progress)},
              {.key = data_->progressKey});
  // This return value is how a cancel reaches the transfer: true once CancelDownloadThreadProc has
  // set the flag. A cancel therefore takes effect at the next progress report, not in the middle
  // of one.
  return data_->record && data_->record->cancel->load();
}

// Ends a download: places the file, records its path, settles the result and queues the final
// call. The order matters, since the result can still change from success to failure while the
// file is being placed, and everything after that depends on the settled value.
bool JSProduct::DCallbackAndProductDownloadInfo::DownloadingComplete(const ReturnCode& completed) {
  TM_LOG("GLUE", TMUtil::kLogSucc, "DCallbackAndProductDownloadInfo::DownloadingComplete (%s)\n",
         completed.Describe().c_str());
  ReturnCode result = completed;
  if (!result.IsError()) {
    const std::string source = request.getFileName();
    TMClient::Product product(data_->ean);
    std::vector<std::string> titles;
    GetProductTitleRecords(product, titles);
    const std::string folder = TMRVU_GetUserLibraryFolder();
    // The name is made from the first title and the ean, or from an empty title when the book has
    // none. The extension comes from the downloaded file, so a source ending in ".epub" stays
    // ".epub".
    const std::string destination =
        folder +
        TMRVU_MakeProductFileName(titles.empty() ? std::string() : titles.front(), data_->ean) +
        TMRVP_GetFileExtension(source);
    if (!folder.empty() && PutInPlace(source, destination)) {
      product.GetProperty("AssetPath").setString(destination);
    } else {
      result = ReturnCode(kReturnCode_ErrorCopyingFile, kProductSource, __LINE__);
      result.SetInfoText("Error copying " + source + " to " + destination + "\n");
      // The book stays readable: back to the copy it had when that is still there, else the
      // new file where the download left it.
      if (!previousAsset.empty() && previousAsset != source && FileExists(previousAsset)) {
        product.GetProperty("AssetPath").setString(previousAsset);
      }
    }
    // Runs after a failed placement as well, because the path put back above has to be stored just
    // like a new one.
    CommitStore();
  }
  // A stopped transfer can surface as some other error, such as a broken connection. After a
  // cancel the page is told DownloadCanceled for it. A download that finished before the cancel
  // took effect keeps its success.
  if (data_->record && data_->record->cancel->load() && result.IsError() &&
      !result.IsCode(kReturnCode_DownloadCanceled)) {
    result = ReturnCode(kReturnCode_DownloadCanceled, kProductSource, __LINE__);
  }
  // Only a placed book gives the indexer something new to work on, so this waits for the settled
  // result.
  if (!result.IsError()) lumo::utils::RefreshIndexer();
  ReturnCode ignored;
  SynchronizePendingCategories(ignored, JSProduct::Clock());
  // A success shows the full figure on both sides even if the last report stopped short: after 95
  // of 100 the final call says 100 of 100. A failure shows 0 of 0.
  const int64_t figure = result.IsError() ? 0 : total_;
  ProgressData last{kStatusEnd, figure, figure, data_->ean};
  QueueJSCall("Product.download final callback", data_->callback,
              {JSValueVariant(result), JSValueVariant(last)},
              {.key = data_->progressKey, .final = true});
  return true;
}

// Passing null brings back the system clock.
void JSProduct::SetClock(lumo::Clock* clock) { g_clock.store(clock); }

lumo::Clock& JSProduct::Clock() {
  lumo::Clock* clock = g_clock.load();
  return clock ? *clock : lumo::SystemClock();
}

// Looks the flag up by ean, so a caller needs neither the script object nor its record.
bool JSProduct::IsCancelRequested(const std::string& ean) {
  return JSProductCancelFlag(ean)->load();
}

JSClassRef JSProduct::GetClass() {
  // Built on the first call and kept for the life of the program, so product objects share one
  // class. The names in the method table must stay in step with what pages call. The finalize hook
  // lets the record go when the script object is collected.
  static JSClassRef jsClass = JSMakePageClass({
      .name = "Product",
      .methods = {{"addAnnotations", AddAnnotations},
                  {"addBookmarks", AddBookmarks},
                  {"archive", Archive},
                  {"cancelDownload", CancelDownload},
                  {"deleteDownloadedFile", DeleteDownloadedFile},
                  {"download", Download},
                  {"isPageThumbnailAvailable", IsPageThumbnailAvailable},
                  {"getAnnotations", GetAnnotations},
                  {"getAuthors", GetAuthors},
                  {"getBookmarks", GetBookmarks},
                  {"getCategories", GetCategories},
                  {"getContributors", GetContributors},
                  {"getFullSynopsis", GetFullSynopsis},
                  {"getImages", GetImages},
                  {"getTags", GetTags},
                  {"getTitles", GetTitles},
                  {"setTitles", SetTitles},
                  {"getToc", GetToc},
                  {"lend", Lend},
                  {"returnToLender", ReturnToLender},
                  {"setAuthors", SetAuthors},
                  {"unArchive", UnArchive}},
      .finalize = JSFinalizeProductRecord,
      .getProperty = GetProperty,
      .setProperty = SetProperty,
  });
  return jsClass;
}

// Calling this again registers the same class, since GetClass returns one static object.
void JSProduct::Install() { JSSetProductClass(GetClass()); }
