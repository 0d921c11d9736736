/*
 * Gives page scripts the hooks of the library object and builds that object with its constant
 * tables. A hook first has its arguments read and checked through a JSCall; bad ones end in a
 * refusal code or null before the library is touched. Archiving, deleting, listing, lookup and tag
 * counting run inside the call and return their outcome directly. Store details, purchase and
 * import instead move their arguments into a thread data object and hand it to BeginThread: the
 * return value then tells only how the start went, and the thread procedure queues the real result
 * to the page's callback.
 */
#include "scriptservices/JSProducts.h"

#include <filesystem>
#include <iterator>
#include <list>
#include <map>

#include "cloudops/Product.h"
#include "cloudops/Products.h"
#include "cloudops/UniqueObject.h"
#include "cloudops/ProductWrappers.h"
#include "foundation/Log.h"
#include "platform/AppDataLayout.h"
#include "platform/Platform.h"
#include "library/LibraryHooks.h"
#include "library/LibraryProducts.h"
#include "library/SideloadedImport.h"
#include "reader/DocumentManager.h"
#include "scriptbridge/JSBinding.h"
#include "scriptbridge/JSConversions.h"
#include "scriptbridge/JSLibraryObjects.h"
#include "scriptbridge/JSPageCalls.h"
#include "scriptbridge/PageObjects.h"
#include "scriptbridge/ScaffoldCallbacks.h"
#include "scriptservices/JSStoreProduct.h"
#include "scriptservices/ServiceThreads.h"

namespace {

constexpr const char* kProductsSource = "JSProducts";

// Keys under which an argument is described to a JSCall and then read back from it. They are not
// positions: key 12 is the first of the two arguments in CallbackAndEan.
constexpr int32_t kArgCallback = 12;
constexpr int32_t kArgEan = 30;
constexpr int32_t kArgEans = 34;
constexpr int32_t kArgPaths = 35;
constexpr int32_t kArgImportFlag = 36;

// Chosen by a file's place in the import list, not by its success: 2 for each file before the
// last, 5 for the last one even if that file failed.
constexpr int32_t kStatusItemDone = 2;
constexpr int32_t kStatusCompleted = 5;

// The callback and one non-empty EAN of fetchStoreProductByEan and purchaseProduct.
bool CallbackAndEan(JSContextRef context, size_t count, const JSValueRef arguments[],
                    JSValueRef* exception, JSValueRef& callback, std::string& ean) {
  // The callback is described as a plain value, so this step does not prove that it can be called;
  // the JSIsCallback test in the return does. Both outputs are already written when that test
  // fails, so callers must use them only after true.
  JSCall call(context, count, arguments, exception, 2,
              {JSArg(kArgCallback, kJSArgValue), JSArg(kArgEan, kJSArgNonEmptyText)});
  if (!call.ok()) return false;
  callback = call.value(kArgCallback);
  ean = call.text(kArgEan);
  return JSIsCallback(context, callback) && !ean.empty();
}

bool OneEan(JSContextRef context, size_t count, const JSValueRef arguments[], JSValueRef* exception,
            std::string& ean) {
  JSCall call(context, count, arguments, exception, 1, {JSArg(kArgEan, kJSArgNonEmptyText)});
  if (!call.ok()) return false;
  ean = call.text(kArgEan);
  return !ean.empty();
}

// Shared body of both archiving hooks: the flag picks the library call and nothing else. The work
// is done on the calling thread, so the page gets the outcome as the return value and passes no
// callback.
JSValueRef ChangeArchiving(JSContextRef context, size_t count, const JSValueRef arguments[],
                           JSValueRef* exception, bool archive) {
  ReturnCode answer = JSRefused(kProductsSource, __LINE__);
  JSCall call(context, count, arguments, exception, 1, {JSArg(kArgEans, kJSArgTextArray)});
  if (!call.ok()) return JSAnswer(context, answer);
  ProductEventMap delta;
  answer = archive ? TMRVCL_ArchiveProducts(call.texts(kArgEans), delta)
                   : TMRVCL_UnArchiveProducts(call.texts(kArgEans), delta);
  // What was changed before a failure is still the page's news.
  if (!delta.empty()) TMRVWKG_OnSynchronizeComplete(delta);
  return JSAnswer(context, answer);
}

JSValueRef ArchiveProducts(JSContextRef context, JSObjectRef, JSObjectRef, size_t count,
                           const JSValueRef arguments[], JSValueRef* exception) {
  return ChangeArchiving(context, count, arguments, exception, true);
}

JSValueRef UnArchiveProducts(JSContextRef context, JSObjectRef, JSObjectRef, size_t count,
                             const JSValueRef arguments[], JSValueRef* exception) {
  return ChangeArchiving(context, count, arguments, exception, false);
}

JSValueRef DeleteProduct(JSContextRef context, JSObjectRef, JSObjectRef, size_t count,
                         const JSValueRef arguments[], JSValueRef* exception) {
  std::string ean;
  // A missing or empty EAN is refused here, before the library is asked to delete anything.
  if (!OneEan(context, count, arguments, exception, ean)) {
    return JSAnswer(context, JSRefused(kProductsSource, __LINE__));
  }
  return JSAnswer(context, TMRVU_DeleteProduct(ean));
}

JSValueRef FetchAllProducts(JSContextRef context, JSObjectRef, JSObjectRef, size_t,
                            const JSValueRef[], JSValueRef*) {
  std::vector<std::string> eans;
  TMRVCL_FetchAllProducts(TMClient::SortCriteria(), eans);
  std::list<TMClient::Product> products;
  // The library hands out only EANs, so a product is built from each, in the order the sorted
  // fetch gave them.
  for (const std::string& ean : eans) products.emplace_back(ean);
  JSObjectRef array = JSMakeProductArray(context, products);
  return array ? static_cast<JSValueRef>(array) : JSValueMakeNull(context);
}

JSValueRef FetchProductByEan(JSContextRef context, JSObjectRef, JSObjectRef, size_t count,
                             const JSValueRef arguments[], JSValueRef* exception) {
  std::string ean;
  if (!OneEan(context, count, arguments, exception, ean)) return JSValueMakeNull(context);
  std::string found;
  // A Product can be built from whatever EAN text it is given, so membership has to be settled
  // first. Without this test the page would get an object for a book the user does not own,
  // instead of null.
  if (!TMRVCL_IsProductInLibrary(ean, found)) return JSValueMakeNull(context);
  JSValueRef product = ProductToJSObject(TMClient::Product(ean), context, false);
  return product ? product : JSValueMakeNull(context);
}

JSValueRef FetchStoreProductByEan(JSContextRef context, JSObjectRef, JSObjectRef, size_t count,
                                  const JSValueRef arguments[], JSValueRef* exception) {
  ReturnCode answer = JSRefused(kProductsSource, __LINE__);
  JSValueRef callback = nullptr;
  std::string ean;
  if (!CallbackAndEan(context, count, arguments, exception, callback, ean))
    return JSAnswer(context, answer);
  // The thread data takes its own copy of the EAN, because this hook returns while the thread may
  // still be running.
  answer = BeginThread(
      std::make_unique<JSProducts::FetchStoreProductByEanThreadData>(callback, context, ean),
      JSProducts::FetchStoreProductByEanThreadProc, "FetchStoreProductByEanThread");
  return JSAnswer(context, answer);
}

// Tag text -> count over the "tags" texts of the notes; pieces split at ",", none empty.
void CountTags(const std::vector<TMClient::Annotation>& annotations,
               std::map<std::string, TagRecord>& tags) {
  for (const TMClient::Annotation& annotation : annotations) {
    const std::string text = annotation.GetField("tags").getString();
    size_t start = 0;
    // The bound includes text.size() so that a last piece starting there is still looked at and
    // skipped as empty. For "a,,b" the starts are 0, 2 and 3: "a" is counted, the empty piece at 2
    // is dropped, "b" is counted, and start 5 ends the loop. An empty text makes one pass and adds
    // nothing.
    while (start <= text.size()) {
      size_t end = text.find(',', start);
      // Needed for the loop to end as well as for the last piece: npos + 1 wraps to 0, so without
      // this the scan would start over from the beginning forever.
      if (end == std::string::npos) end = text.size();
      if (end > start) {
        // Pieces are taken exactly as written, with no trimming or case folding: "a, b" yields "a"
        // and " b", and the latter is a different tag from "b".
        TagRecord& tag = tags[text.substr(start, end - start)];
        tag.name = text.substr(start, end - start);
        // Counts appearances, not notes: a single note with "a,a" adds 2.
        ++tag.occurrences;
      }
      start = end + 1;
    }
  }
}

JSValueRef GetTags(JSContextRef context, JSObjectRef, JSObjectRef, size_t, const JSValueRef[],
                   JSValueRef*) {
  std::vector<TMClient::Annotation> annotations;
  // A failed read answers null at once, so no counts from a partly filled list reach the page.
  if (!TMClient::Annotation::GetAllAnnotations(annotations).IsCode(kReturnCode_OK))
    return JSValueMakeNull(context);
  std::map<std::string, TagRecord> tags;
  CountTags(annotations, tags);
  JSObjectRef array = JSMakeObjectArrayFromMap(context, tags);
  return array ? static_cast<JSValueRef>(array) : JSValueMakeNull(context);
}

JSValueRef ImportFiles(JSContextRef context, JSObjectRef, JSObjectRef, size_t count,
                       const JSValueRef arguments[], JSValueRef* exception) {
  ReturnCode answer = JSRefused(kProductsSource, __LINE__);
  JSCall call(context, count, arguments, exception, 2,
              {JSArg(kArgCallback, kJSArgValue), JSArg(kArgPaths, kJSArgTextArray),
               JSArg(kArgImportFlag, kJSArgBool, JSDefaultBool(false))});
  // The flag has a default and needs no check here, but the callback is accepted as any value and
  // must be tested before a thread is started for it.
  if (!call.ok() || !JSIsCallback(context, call.value(kArgCallback)))
    return JSAnswer(context, answer);
  answer = BeginThread(
      std::make_unique<JSProducts::IFThreadData>(call.value(kArgCallback), context,
                                                 call.texts(kArgPaths), call.flag(kArgImportFlag)),
      JSProducts::ImportFilesThreadProc, "ImportFilesThread");
  return JSAnswer(context, answer);
}

JSValueRef PersistAllProductStates(JSContextRef context, JSObjectRef, JSObjectRef, size_t,
                                   const JSValueRef[], JSValueRef*) {
  TMRVU_DocumentManager::SaveAllReadingPositions();
  return JSAnswer(context, ReturnCode(kReturnCode_OK));
}

JSValueRef PurchaseProduct(JSContextRef context, JSObjectRef, JSObjectRef, size_t count,
                           const JSValueRef arguments[], JSValueRef* exception) {
  ReturnCode answer = JSRefused(kProductsSource, __LINE__);
  JSValueRef callback = nullptr;
  std::string ean;
  if (!CallbackAndEan(context, count, arguments, exception, callback, ean))
    return JSAnswer(context, answer);
  answer =
      BeginThread(std::make_unique<JSProducts::PurchaseProductThreadData>(callback, context, ean),
                  JSProducts::PurchaseProductThreadProc, "PurchaseProductThread");
  return JSAnswer(context, answer);
}

}  // namespace

// The base class is initialized before the members, so paths.empty() still sees the parameter in
// full; it is moved into the member of the same name only afterwards. Testing the list after the
// move would be unreliable.
JSProducts::IFThreadData::IFThreadData(JSValueRef callback, JSContextRef context,
                                       std::vector<std::string> paths, bool importFlag)
    : BeginThreadParam(paths.empty() ? nullptr : callback, context),
      progressKey(TMRVU_NextProgressKey()),
      paths(std::move(paths)),
      importFlag(importFlag) {}

ReturnCode JSProducts::FetchStoreProductByEanThreadProc(BeginThreadParam* param) {
  // This code is returned only when there is no thread data; otherwise the store's answer replaces
  // it.
  ReturnCode result(kReturnCode_GenericErrorException, kProductsSource, __LINE__);
  auto* data = static_cast<FetchStoreProductByEanThreadData*>(param);
  if (!data) return result;
  TMClient::StoreProduct product;
  result = TMRVCL_FetchProductDetails(data->ean, product);
  JSValueVariantList arguments{JSValueVariant(result)};
  // The callback gets two arguments on success and only the result code on an error, so a
  // half-filled product never reaches the page.
  if (!result.IsError()) arguments.push_back(JSStoreProductVariant(product));
  JSLogCallingBack("FetchStoreProductByEanThreadProc", result);
  // The procedure runs on its own thread while page code belongs to the UI thread, so the call is
  // queued instead of made here.
  QueueJSCall("Products.fetchStoreProductByEan callback", data->callback, arguments);
  return result;
}

ReturnCode JSProducts::PurchaseProductThreadProc(BeginThreadParam* param) {
  ReturnCode result(kReturnCode_GenericErrorException, kProductsSource, __LINE__);
  auto* data = static_cast<PurchaseProductThreadData*>(param);
  if (!data) return result;
  const std::string receiptId;
  result = TMRVCL_PurchaseProduct(data->ean, receiptId);
  JSLogCallingBack("PurchaseProductThreadProc", result);
  // Two arguments are sent whether the purchase succeeded or not, unlike the store details
  // callback, which drops its second one on an error.
  QueueJSCall("Products.purchaseProduct callback", data->callback,
              {JSValueVariant(result), JSValueVariant(receiptId)});
  return result;
}

namespace {

// True only for a file lying directly in the printed folder. The folder text must end in its
// slash: with "/p/", "/p/a.pdf" matches and "/p/sub/a.pdf" does not, while with "/p" the slash at
// index 2 would already rule out "/p/a.pdf". The folder's own path fails the length test.
bool IsWaitingPrint(const std::string& path) {
  const std::string folder = TMRVU_GetPrintedFolder();
  return !folder.empty() && path.size() > folder.size() &&
         path.compare(0, folder.size(), folder) == 0 &&
         path.find('/', folder.size()) == std::string::npos;
}

}  // namespace

ReturnCode JSProducts::CheckImportPath(const std::string& path) {
  namespace fs = std::filesystem;
  // A relative name is one under the "HTML" folder, as the import itself reads it.
  const std::string named =
      TMRVP_IsRelativePath(path) ? TMRVP_JoinPath(lumo::utils::HtmlFolder(), path, true) : path;
  // symlink_status looks at the link itself, so a link whose target is gone still counts as
  // existing. It goes on to the canonical step, fails there and is refused, instead of passing as
  // a name for nothing.
  std::error_code error;
  if (named.empty() || !fs::exists(fs::symlink_status(named, error)) || error)
    return ReturnCode(kReturnCode_OK);
  // Resolves every link, so the regular file and type tests judge the target and not the name the
  // page gave. A link with a book's name that leads to a folder is refused.
  const fs::path real = fs::canonical(named, error);
  if (!error && fs::is_regular_file(real, error) && !error &&
      TMRVU_IsLibraryFileType(real.string()))
    return ReturnCode(kReturnCode_OK);
  TM_LOG("GLUE", TMUtil::kLogError, "ImportFilesThreadProc: not a book file, refused: %s",
         path.c_str());
  return ReturnCode(kReturnCode_FileTypeNotSupported, kProductsSource, __LINE__);
}

ReturnCode JSProducts::ImportFilesThreadProc(BeginThreadParam* param) {
  // Stays the outcome when no file gets in, which includes an empty list.
  ReturnCode result(kReturnCode_GenericErrorException, kProductsSource, __LINE__);
  auto* data = static_cast<IFThreadData*>(param);
  if (!data) return result;
  const int32_t total = static_cast<int32_t>(data->paths.size());
  for (int32_t i = 0; i < total; ++i) {
    const std::string& path = data->paths[static_cast<size_t>(i)];
    std::string ean;
    // A refused path skips the copy but not the rest of the round: its code still goes to the
    // callback, and the next file is tried.
    ReturnCode file = CheckImportPath(path);
    if (file.IsCode(kReturnCode_OK))
      file = TMRVU_CopyFileToSideloadedLibrary(path, data->importFlag, false, ean);
    // Only successes are kept, so one imported file is enough: fail, OK, fail returns OK and the
    // indexer is refreshed. The individual failures are seen by the callback alone.
    if (file.IsCode(kReturnCode_OK)) result = file;
    // A printed PDF waits in the printed folder only until the library has it.
    if ((file.IsCode(kReturnCode_OK) || file.IsCode(kReturnCode_FilesExistsException)) &&
        IsWaitingPrint(path)) {
      // The error_code overload does not throw on a failed removal; the leftover file changes
      // neither this file's code nor the loop.
      std::error_code removed;
      std::filesystem::remove(path, removed);
    }
    const bool last = i + 1 == total;
    // Three paths give the status, total and position 2, 3, 1, then 2, 3, 2, then 5, 3, 3. The
    // position counts files handled, failed ones included.
    ProgressData progress{last ? kStatusCompleted : kStatusItemDone, total, i + 1, {}};
    // All calls of one import share the progress key drawn with the thread data, and only the last
    // file's call is marked final. The EAN comes from the copy step and is empty for a path
    // refused before it.
    QueueJSCall("Products.importFiles callback", data->callback,
                {JSValueVariant(file), JSValueVariant(progress), JSValueVariant(ean)},
                {.key = data->progressKey, .final = last, .once = true});
  }
  // The new books need their indexes, thumbnails and extras.
  if (result.IsCode(kReturnCode_OK)) lumo::utils::RefreshIndexer();
  return result;
}

JSClassRef JSProducts::GetClass() {
  // A function static, so the class is made once, on first use, and shared by all objects. The
  // strings are the names page scripts call, so renaming one breaks the pages even though the C++
  // still builds.
  static JSClassRef cls = JSMakePageClass({
      .name = "Products",
      .methods = {{"archiveProducts", ArchiveProducts},
                  {"deleteProduct", DeleteProduct},
                  {"fetchAllProducts", FetchAllProducts},
                  {"fetchProductByEan", FetchProductByEan},
                  {"fetchStoreProductByEan", FetchStoreProductByEan},
                  {"getTags", GetTags},
                  {"importFiles", ImportFiles},
                  {"persistAllProductStates", PersistAllProductStates},
                  {"purchaseProduct", PurchaseProduct},
                  {"unArchiveProducts", UnArchiveProducts}},
  });
  return cls;
}

JSObjectRef JSProducts::MakeObject(JSContextRef context) {
  if (!context) return nullptr;
  JSObjectRef object = JSMakeObject(context, GetClass(), nullptr, true);
  if (!object) return nullptr;
  // Page scripts compare product states with these numbers, so existing values must stay put and
  // new ones need unused numbers. A name means something only within its table: ARCHIVED happens
  // to be 3 both here in the restriction causes and in STATUS, but ACTIVE exists only in other
  // tables.
  static const JSNumericConstant lending[] = {
      {"CANNOT_LEND", 0}, {"READY_TO_LEND", 1}, {"LENT", 2}, {"BORROWED", 3}, {"RETURNED", 4}};
  static const JSNumericConstant restriction[] = {{"INVALID_PURCHASE", 1},
                                                  {"SUBSCRIPTION_PARENT", 2},
                                                  {"ARCHIVED", 3},
                                                  {"LENDING", 4},
                                                  {"SAMPLE_NOT_AVAILABLE", 5},
                                                  {"APP_VERSION_NOT_COMPATIBLE", 6},
                                                  {"CONTENT_NOT_COMPATIBLE", 7},
                                                  {"PREORDER", 8},
                                                  {"UNKNOWN", 100}};
  static const JSNumericConstant purchase[] = {
      {"NONE", 0}, {"ACTIVE", 1}, {"DISABLED", 2}, {"DECLINED", 3}};
  static const JSNumericConstant status[] = {
      {"NONE", 0}, {"ACTIVE", 1}, {"DELETED", 2}, {"ARCHIVED", 3}};
  static const JSNumericConstant indexed[] = {{"NOT_INDEXED", 0}, {"INDEXED", 1}, {"BLOCKED", 2}};
  // NONE is 1 here, not 0 as in the purchase and status tables, so a script cannot test this value
  // for being zero.
  static const JSNumericConstant delivery[] = {
      {"NONE", 1}, {"DAILY", 2}, {"WEEKLY", 3}, {"MONTHLY", 4}, {"QUARTERLY", 5}};
  static const JSNumericConstant type[] = {
      {"EBOOK", 1}, {"EMAGAZINE", 2}, {"ENEWS", 3}, {"EXTRA", 4}};
  static const JSNumericConstant thumbnail[] = {
      {"NOT_AVAILABLE", 0}, {"PARTIAL", 1}, {"COMPLETE", 2}};
  // The count is taken from the array itself, so a row added to a table is published without
  // further change.
  JSSetConstants(std::size(lending), context, object, "LENDING_STATE", lending);
  JSSetConstants(std::size(restriction), context, object, "DOWNLOAD_RESTRICTION_CAUSE",
                 restriction);
  JSSetConstants(std::size(purchase), context, object, "PURCHASE_STATUS", purchase);
  JSSetConstants(std::size(status), context, object, "STATUS", status);
  JSSetConstants(std::size(indexed), context, object, "INDEXED_STATE", indexed);
  JSSetConstants(std::size(delivery), context, object, "DELIVERY_FREQUENCY", delivery);
  JSSetConstants(std::size(type), context, object, "PRODUCT_TYPE", type);
  JSSetConstants(std::size(thumbnail), context, object, "THUMBNAIL_STATE", thumbnail);
  return object;
}
