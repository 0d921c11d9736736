// The wrappers over the local store: fixed library queries, the book state the page shows,
// archiving, the key-value settings and the analytics feed. None of them writes a failure
// record.
#include <cstdarg>
#include <mutex>
#include <set>
#include <sstream>

#include "cloud/Analytics.h"
#include "cloudops/AccountWrappers.h"
#include "cloudops/AnalyticsWrappers.h"
#include "cloudops/ProductWrappers.h"
#include "cloudops/SettingsWrappers.h"
#include "foundation/Config.h"
#include "foundation/ErrorReport.h"
#include "foundation/Log.h"
#include "platform/AppDataLayout.h"
#include "platform/SystemInfo.h"
#include "port/File.h"
#include "port/Text.h"
#include "store/DataStorage.h"
#include "store/FieldAccessors.h"
#include "store/Librarian.h"
#include "store/SqlBuilder.h"

using TMClient::Annotation;
using TMClient::Product;
using TMClient::SearchCriteria;

namespace {

// The conditions made by StateCondition test this class alone, so a search with them answers item
// state uids. The sorted TMRVCL_FetchAllProducts relies on that when it turns those uids into
// library items.
constexpr const char* kItemState = "LibraryItemStateV2";

// Lend status values of the wire schema.
enum LendStatus {
  // TMRVCL_GetRentalKind and TMRVCL_GetLendState compare these as integers, while the fixed
  // criteria below spell two of them as the texts "10" and "80". A change to kLendPendingBorrow or
  // kLendPendingViewed has to be made in both places.
  kLendNone = 0,
  kLendPendingBorrow = 10,
  kLendBorrowed = 20,
  kLendPendingLend = 30,
  kLendLent = 40,
  kLendReturned = 50,
  kLendExpired = 60,
  kLendPendingViewed = 80,
  kLendNullified = 90,
};
// Compared with the "type" field of the state's lend party, and only for a borrowed or expired
// lending.
constexpr int kPartyLender = 0;
// Archiving picks books with this status, unarchiving those with the next one; books in another
// status are passed over without an error.
constexpr int kStatusActive = 1;
constexpr int kStatusArchived = 3;

SearchCriteria StateCondition(const char* field, int32_t op, const std::string& value) {
  return SearchCriteria(kItemState, field, op, value);
}

// The fixed conditions are built once; a function-local static is initialised exactly once
// even when two threads make the first call together.
const SearchCriteria& AllProductsCriteria() {
  // A state the service sent without a lend status is no lend offer: SQL's "<>" would drop it.
  static const SearchCriteria criteria =
      StateCondition("tm_deleted", TMClient::kSearchNotEqual, "1") &&
      (StateCondition("lendStatus", TMClient::kSearchIsNull, "") ||
       (StateCondition("lendStatus", TMClient::kSearchNotEqual, "10") &&
        StateCondition("lendStatus", TMClient::kSearchNotEqual, "80")));
  return criteria;
}

// The counterpart of AllProductsCriteria: an undeleted state matches exactly one of the two. Lend
// status 10 or 80 lands here, while 20 or a missing status lands there. A new kind of offer
// therefore has to be added here and excluded there, or the book shows up in both lists or in the
// wrong one.
const SearchCriteria& LendOffersCriteria() {
  static const SearchCriteria criteria =
      StateCondition("tm_deleted", TMClient::kSearchNotEqual, "1") &&
      (StateCondition("lendStatus", TMClient::kSearchEqual, "10") ||
       StateCondition("lendStatus", TMClient::kSearchEqual, "80"));
  return criteria;
}

// Lend status plays no part here, so this set can overlap both of the sets above.
const SearchCriteria& PurchasedProductsCriteria() {
  static const SearchCriteria criteria =
      StateCondition("tm_deleted", TMClient::kSearchNotEqual, "1") &&
      StateCondition("tm_sideloaded", TMClient::kSearchNotEqual, "0");
  return criteria;
}

// Replaces what the caller had in the vector and returns its new size. The result is a count, not
// a return code, so 0 is the answer for an empty result.
int32_t Fill(const SearchCriteria& criteria, std::vector<std::string>& eans) {
  eans.clear();
  eans = TMClient::Products().FindProducts(criteria);
  return static_cast<int32_t>(eans.size());
}

// Named exclusive operations of this process (the script services keep the same list for
// their workers).
class ExclusiveOperation {
 public:
  // Does not wait for a running operation of the same name: insert() reports false in its second
  // member when the name is already there, and the guard then stays without the name. The mutex is
  // held only for the insertion, not for the length of the operation.
  explicit ExclusiveOperation(const std::string& name) : name_(name) {
    std::lock_guard<std::mutex> hold(Lock());
    held_ = Names().insert(name).second;
  }
  // Only the guard that entered the name may remove it. If a refused guard erased it too, its end
  // would free the name while the first operation is still running, and a third caller could start
  // beside it.
  ~ExclusiveOperation() {
    if (!held_) return;
    std::lock_guard<std::mutex> hold(Lock());
    Names().erase(name_);
  }
  // The guard itself stops nothing: the caller has to ask for this result and skip its work unless
  // it is OK.
  ReturnCode Result() const {
    return held_ ? ReturnCode(kReturnCode_OK)
                 : ReturnCode(kReturnCode_PendingOperationException, TM_RC_HERE);
  }

 private:
  static std::mutex& Lock() {
    static std::mutex lock;
    return lock;
  }
  // Read and changed only with Lock() held.
  static std::set<std::string>& Names() {
    static std::set<std::string> names;
    return names;
  }
  std::string name_;
  // Set once in the constructor and not changed afterwards, which is why Result() can read it
  // without the lock.
  bool held_ = false;
};

// Builds the whole selection before the caller acts on it, so status changes made by archiving
// cannot affect which books are picked. Eans that are not in the library are dropped silently.
// With A in status 1, B in status 3 and C unknown, asking for status 1 gives just A. An ean listed
// twice is also selected twice.
std::vector<Product> SelectLibraryProductsWithStatus(const std::vector<std::string>& eans,
                                                     int status) {
  std::vector<Product> selection;
  for (const std::string& ean : eans) {
    Product product(ean);
    std::string found;
    if (!TMRVCL_IsProductInLibrary(ean, found)) continue;
    if (product.itemState().GetField("status").getInt() == status) selection.push_back(product);
  }
  return selection;
}

}  // namespace

// --- library queries ---------------------------------------------------------------------------

int32_t TMRVCL_FetchAllProducts(std::vector<std::string>& eans) {
  return Fill(AllProductsCriteria(), eans);
}

// Goes to the Librarian directly because the path through Fill carries no sort order. The eans
// come out in the order of the uids found, one entry for each uid, so the count equals the number
// of rows.
int32_t TMRVCL_FetchAllProducts(const TMClient::SortCriteria& order,
                                std::vector<std::string>& eans) {
  eans.clear();
  TMInternal::LibrarianLock lock(TMInternal::LibrarianLock::Mode::Unlocked);
  TMInternal::TableUidList found = lock->search(AllProductsCriteria(), order);
  // A library item and its item state share one uid.
  for (const std::string& uid : found.uids)
    eans.push_back(TMClient::LibraryItem(uid).GetField("tm_ean").getString());
  return static_cast<int32_t>(eans.size());
}

int32_t TMRVCL_GetLendOffers(std::vector<std::string>& eans) {
  return Fill(LendOffersCriteria(), eans);
}

int32_t TMRVCL_FetchPurchasedProducts(std::vector<std::string>& eans) {
  return Fill(PurchasedProductsCriteria(), eans);
}

bool TMRVCL_GetSubscriptionProducts(const std::string& imageUrl, std::string& ean) {
  // The url is a value, never a pattern: a "%" or "_" in it must not match other images.
  SearchCriteria criteria = SearchCriteria(TMClient::LibraryItem::kClassName, "tm_deleted",
                                           TMClient::kSearchNotEqual, "1") &&
                            SearchCriteria(TMClient::LibraryItem::kClassName, "isSubscription",
                                           TMClient::kSearchNotEqual, "TRUE") &&
                            SearchCriteria("ImageV1", "url", TMClient::kSearchEqual, imageUrl);
  // A search answers uids of the criteria's own class. If the combination ended up on another
  // class, the hits would not be library items, so the lookup gives up before running.
  if (criteria.table() != TMClient::LibraryItem::kClassName) return false;
  std::vector<std::string> found = TMClient::Products().FindProducts(criteria);
  // On false the caller's ean keeps its old value. When several items share the image, the first
  // one FindProducts returns is taken.
  if (found.empty()) return false;
  ean = found.front();
  return true;
}

bool TMRVCL_FindLibraryItemByImageUrl(const std::string& imageUrl, std::string& ean) {
  return TMRVCL_GetSubscriptionProducts(imageUrl, ean);
}

// Collects the annotations whose link name does not contain "startPagePos", sorted by ean so that
// those of one book stand together. The null test is needed because SQL's NOT LIKE is not true for
// NULL: an annotation without a link name would otherwise be lost.
int32_t GetPageNoteAnnotationCriteria(std::vector<Annotation>& out) {
  static const TMClient::SortCriteria order(Annotation::kClassName, "ean", 0);
  // The annotation class comes first: the search answers uids of the first class.
  SearchCriteria criteria =
      SearchCriteria(Annotation::kClassName, "tm_uid", TMClient::kSearchNotEqual, "") &&
      (SearchCriteria(TMClient::Link::kClassName, "name", TMClient::kSearchNotLike,
                      "%startPagePos%") ||
       SearchCriteria(TMClient::Link::kClassName, "name", TMClient::kSearchIsNull, ""));
  // The count returned is the size of this vector, so entries left over from the caller must not
  // remain in it.
  out.clear();
  Annotation::FindAnnotations(criteria, order, out);
  return static_cast<int32_t>(out.size());
}

// Any code other than OK counts as not in the library, so a lookup that failed for another reason
// also answers false.
bool TMRVCL_IsProductInLibrary(const std::string& ean, std::string& outEan) {
  return TMClient::Products().FindProduct(ean, outEan).IsCode(kReturnCode_OK);
}

// --- book state for the page -------------------------------------------------------------------

bool TMRVCL_AssetFileExists(const Product& product) {
  // An empty path means there is no downloaded content, and the file system is not asked.
  // TMRVU_DeleteProductContent leaves the book in just that state.
  const std::string path = product.GetProperty("AssetPath").getString();
  return !path.empty() && TMUtil::GetFileAttributesUtf8(path);
}

// Answers 1 for a book borrowed from a lender, 3 for a free trial, 2 for a rental with textbook
// code "X" or "D", and 0 for the rest. The order decides when several apply: a borrowed book with
// rental info is 1, and a trial with code "X" is 3. Lend status 20 with a party type other than 0
// and no rental info gives 0.
int32_t TMRVCL_GetRentalKind(const Product& product) {
  const TMClient::LibraryItemState state = product.itemState();
  const int lendStatus = state.GetField("lendStatus").getInt();
  if ((lendStatus == kLendBorrowed || lendStatus == kLendExpired) &&
      state.info().GetField("type").getInt() == kPartyLender) {
    return 1;
  }
  // Asked before rentalInfo(), whose handle would otherwise carry a fresh uid that names no row,
  // and the fields read below would belong to nothing.
  if (!state.HasRentalInfo()) return 0;
  const TMClient::RentalInfo rental = state.rentalInfo();
  if (GetProductIsFreeTrial(rental)) return 3;
  const std::string code = rental.GetField("textBookCode").getString();
  return code == "X" || code == "D" ? 2 : 0;
}

// The kind decides which record holds the date: the lend party for a borrowed book, the rental
// info for rentals and trials. 0 means that the book has no expiration date.
int64_t TMRVCL_GetRentalExpirationDate(const Product& product) {
  switch (TMRVCL_GetRentalKind(product)) {
    case 1:
      // A time of the store (milliseconds there), as the synced lending wrote it.
      return GetProductExpires(product.itemState().info());
    case 2:
    // Both kinds arise only after HasRentalInfo() has answered true, so the handle names a linked
    // record here.
    case 3: return product.itemState().rentalInfo().GetField("rentalExpirationDate").getInt64();
    default: return 0;
  }
}

// Answers 3 for a borrowed book, 1 for one that can be lent, 2 for one lent or offered to someone,
// 4 for one returned, and 0 otherwise. Rentals and trials give 0 whatever their lend status says,
// because the kind is checked first.
int32_t TMRVCL_GetLendState(const Product& product) {
  const int32_t kind = TMRVCL_GetRentalKind(product);
  if (kind != 0) return kind == 1 ? 3 : 0;
  const TMClient::LibraryItemState state = product.itemState();
  switch (state.GetField("lendStatus").getInt()) {
    case kLendNone:
    // A nullified lending counts as no lending at all, so the "lendable" flag alone decides.
    case kLendNullified: return state.GetField("lendable").getBool() ? 1 : 0;
    case kLendPendingLend:
    case kLendLent: return 2;
    case kLendReturned: return 4;
    // Statuses 10, 20, 60 and 80 end here. A borrowed or expired one gets this far only when its
    // lend party is not of the lender type.
    default: return 0;
  }
}

bool TMRVU_DeleteProductContent(const Product& product) {
  // Read before the record is cleared: afterwards the path would be gone and the files could not
  // be found.
  const std::string path = product.GetProperty("AssetPath").getString();
  {
    // The block keeps the Librarian lock to the record change and its commit, so the files are
    // deleted outside it. The record is cleared first and does not point to content that is being
    // removed. The function's result speaks of the file deletion only.
    TMInternal::LibrarianLock lock(TMInternal::LibrarianLock::Mode::Locked);
    product.GetProperty("AssetPath").setString("");
    lock->commitAll(true);
  }
  return TMRVU_DeleteProductFiles(path, product.GetEan(), false);
}

// Works book by book: one that fails to archive is skipped and the others go on, so the result is
// OK even then. Callers learn what changed from the "productUpdated" eans, which are added to
// whatever the map already holds.
ReturnCode TMRVCL_ArchiveProducts(const std::vector<std::string>& eans, ProductEventMap& events) {
  for (const Product& product : SelectLibraryProductsWithStatus(eans, kStatusActive)) {
    // Content is removed only after archiving has succeeded, so a failed archive leaves the files
    // in place.
    if (product.Archive().IsError()) continue;
    // Imported files are the user's own: only a store book's downloaded content goes.
    if (!product.item().GetField("tm_sideloaded").getBool()) TMRVU_DeleteProductContent(product);
    events["productUpdated"].insert(product.GetEan());
  }
  return ReturnCode(kReturnCode_OK);
}

// The reverse of TMRVCL_ArchiveProducts, with the same skipping of failures. It starts no
// download, so a store book whose content went with the archiving is not refilled here.
ReturnCode TMRVCL_UnArchiveProducts(const std::vector<std::string>& eans, ProductEventMap& events) {
  for (const Product& product : SelectLibraryProductsWithStatus(eans, kStatusArchived)) {
    if (product.UnArchive().IsError()) continue;
    events["productUpdated"].insert(product.GetEan());
  }
  return ReturnCode(kReturnCode_OK);
}

// --- key-value settings --------------------------------------------------------------------------

ReturnCode TMRVCL_GetValue(const std::string& key, std::string& value, bool encrypted) {
  // An encrypted key is read as a list of which the first value is returned. An OK read with an
  // empty list becomes NotFound, so OK from that branch means that a value was set. On failure
  // there, the caller's value stays as it was.
  ReturnCode rc(kReturnCode_OK);
  if (encrypted) {
    std::vector<std::string> values;
    rc = DataStorage::getDecryptedValues(key, values);
    if (rc.IsCode(kReturnCode_OK)) {
      if (values.empty()) return ReturnCode(kReturnCode_NotFoundException, TM_RC_HERE);
      value = values.front();
    }
    return rc;
  }
  return DataStorage::getFirstValue(key, value);
}

// Reads the encrypted setting, unlike TMRVCL_GetValueOr, which reads the plain one. A missing key
// and a stored empty text look the same to the caller.
std::string TMRVCL_GetValueOrEmpty(const std::string& key) {
  std::string value;
  return TMRVCL_GetValue(key, value, true).IsCode(kReturnCode_OK) ? value : std::string();
}

// The default stands in for any failure, not just for a missing key.
std::string TMRVCL_GetValueOr(const std::string& key, const std::string& defaultValue) {
  std::string value;
  return TMRVCL_GetValue(key, value, false).IsCode(kReturnCode_OK) ? value : defaultValue;
}

ReturnCode TMRVCL_GetValues(const std::string& key, std::vector<std::string>& values,
                            bool encrypted) {
  return encrypted ? DataStorage::getDecryptedValues(key, values)
                   : DataStorage::getValueList(key, values);
}

// The encrypted setter takes a list, so the value is stored as a list of one, which
// TMRVCL_GetValue reads back as its first entry. The flag selects the accessor on both sides, so
// read a key with the flag it was written with.
ReturnCode TMRVCL_SetValue(const std::string& key, const std::string& value, bool encrypted) {
  ReturnCode rc(kReturnCode_OK);
  rc = encrypted ? DataStorage::setEncryptedValues(key, {value})
                 : DataStorage::setSingleValue(key, value);
  return rc;
}

// Adds to the values of the key instead of replacing them. TMRVCL_GetValue still returns one
// value, so use TMRVCL_GetValues to see them all.
ReturnCode TMRVCL_SetValueWithExtra(const std::string& key, const std::string& value,
                                    bool encrypted) {
  ReturnCode rc(kReturnCode_OK);
  rc = encrypted ? DataStorage::appendEncryptedValue(key, value)
                 : DataStorage::appendValue(key, value);
  return rc;
}

// Takes one value away from the key, whereas TMRVCL_DeleteValue drops the key itself.
ReturnCode TMRVCL_DeleteValueField(const std::string& key, const std::string& value) {
  return DataStorage::removeKeyValue(key, value);
}

ReturnCode TMRVCL_DeleteValue(const std::string& key, bool /*encrypted*/) {
  return DataStorage::removeKey(key);
}

// Parses the leading number of the stored text: "42" gives 42 and "12abc" gives 12. For "abc", or
// a number too large for 32 bits, the result is still OK and value keeps what the caller put in,
// so set a default before the call.
ReturnCode TMRVCL_GetIntValue(const std::string& key, int32_t& value) {
  std::string text;
  ReturnCode rc = TMRVCL_GetValue(key, text, false);
  if (rc.IsCode(kReturnCode_OK)) {
    std::istringstream in(text);
    int32_t parsed = 0;
    if (in >> parsed) value = parsed;
  }
  return rc;
}

// Stored as plain decimal text, because TMRVCL_GetIntValue reads the unencrypted setting.
ReturnCode TMRVCL_SetIntValue(const std::string& key, int32_t value) {
  std::ostringstream out;
  out << value;
  return TMRVCL_SetValue(key, out.str(), false);
}

ReturnCode TMRVCL_AppendIntValue(const std::string& key, int32_t value) {
  std::ostringstream out;
  out << value;
  return TMRVCL_SetValueWithExtra(key, out.str(), false);
}

// --- analytics -------------------------------------------------------------------------------------

void TMRVCL_SetAnalyticsIdentity() {
  PropertyMap info;
  // Without readable user information the identity set earlier stays in force. The email arrives
  // in lower case, since the reader normalises it.
  if (!TMRVCL_ReadLocalUserInfo(info).IsCode(kReturnCode_OK)) return;
  TMClient::SetAnalyticsIdentity(std::as_const(info)["uniqueId"], std::as_const(info)["email"],
                                 TMRVP_GetProgramVersion(), TMRVU_Config().partnerCode);
}

// The guard lives until the function returns, so a second dispatch during an upload gets the
// pending-operation code at once and uploads nothing. OK says that the upload was run, not how it
// ended.
ReturnCode TMRVCL_DispatchAnalytics() {
  ExclusiveOperation guard("clientAnalyticsDispatchThreadID");
  ReturnCode rc = guard.Result();
  if (rc.IsCode(kReturnCode_OK)) TMClient::UploadAnalyticsErrors();
  return rc;
}

// Lock and list are built on first use, so an error reported early in the start of the process
// still finds them ready.
std::mutex& PendingErrorLock() {
  static std::mutex lock;
  return lock;
}

// The caller has to hold PendingErrorLock() for as long as it uses the reference.
std::vector<PendingErrorRecord>& PendingErrorRecords() {
  static std::vector<PendingErrorRecord> records;
  return records;
}

// Only queues the error; TMRVCL_ReportErrorAndDispatch sends it later. The texts are copied into
// the record, so the pointers need to be valid only during the call, and a null file or function
// name becomes an empty text. The message is formatted before the lock is taken, which keeps the
// locked part to a single push.
void TMRVCL_ReportError(const std::string& category, const std::string& action,
                        const char* fileName, int32_t line, const char* functionName,
                        const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string message = TMRVU_FormatString(format, args);
  va_end(args);
  PendingErrorRecord record{{"category", category},
                            {"action", action},
                            {"fileName", fileName ? fileName : ""},
                            {"lineNumber", std::to_string(line)},
                            {"function", functionName ? functionName : ""},
                            {"message", message}};
  std::lock_guard<std::mutex> hold(PendingErrorLock());
  PendingErrorRecords().push_back(std::move(record));
}

void TMRVCL_CollectEarlyErrorReports() {
  TMUtil::SetErrorReportSink([](const TMUtil::ErrorReport& r) {
    // The finished message goes in as an argument of "%s", not as the format itself: a "%" in a
    // text such as "100% done" would otherwise be taken for a conversion.
    TMRVCL_ReportError(r.category, r.action, r.fileName.c_str(), static_cast<int32_t>(r.lineNumber),
                       r.function.c_str(), "%s", r.message.c_str());
  });
}

void TMRVCL_ReportErrorAndDispatch() {
  std::vector<PendingErrorRecord> records;
  {
    std::lock_guard<std::mutex> hold(PendingErrorLock());
    // Takes the whole queue in one swap and lets go of the lock before anything is sent. Errors
    // reported meanwhile can be queued without waiting for the sending, and stay there for the
    // next call.
    records.swap(PendingErrorRecords());
  }
  if (records.empty()) return;
  for (PendingErrorRecord& r : records) {
    // The record holds texts only, so the line number written by std::to_string is turned back
    // into a number here.
    const int line = static_cast<int>(std::strtol(r["lineNumber"].c_str(), nullptr, 10));
    TMClient::LogAndReportError("GLUE", TMUtil::kLogError, r["category"].c_str(),
                                r["action"].c_str(), r["fileName"].c_str(), line,
                                r["function"].c_str(), "%s", r["message"].c_str());
  }
  // By now the records have been handed over for reporting, so a refusal because another dispatch
  // is running is not passed on.
  TMRVCL_DispatchAnalytics();
}
