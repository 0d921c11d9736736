// The synchronous wrappers through which the application reaches the cloud client library: each
// runs one operation on the caller's thread, reports a failure once (log line and analytics
// record on "GLUE") and hands the operation's code back unchanged. Start-up and shutdown of the
// library, the account, payment, time, sync, list, product and annotation calls, the fixed
// library queries, the book state the page shows, archiving, the key-value settings and the
// analytics feed.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cloud/Client.h"
#include "cloudops/Account.h"
#include "cloudops/Lists.h"
#include "cloudops/Product.h"
#include "cloudops/Products.h"
#include "cloudops/UniqueObject.h"
#include "foundation/ReturnCode.h"
#include "sync/SyncService.h"

struct SignInCredentials {
  std::string email;
  std::string password;
};

class AccountInfo {
 public:
  AccountInfo() = default;
  AccountInfo(std::string email, std::string password, std::string firstName, std::string lastName,
              int32_t securityQuestionId, std::string securityAnswer, int32_t schoolId,
              bool createCloudAccount)
      : email_(std::move(email)),
        password_(std::move(password)),
        firstName_(std::move(firstName)),
        lastName_(std::move(lastName)),
        securityQuestionId_(securityQuestionId),
        securityAnswer_(std::move(securityAnswer)),
        schoolId_(schoolId),
        createCloudAccount_(createCloudAccount) {}

  std::string getEmail() const { return email_; }
  std::string getPassword() const { return password_; }
  std::string getFirstName() const { return firstName_; }
  std::string getLastName() const { return lastName_; }
  int32_t getSecurityQuestionId() const { return securityQuestionId_; }
  std::string getSecurityAnswer() const { return securityAnswer_; }
  int32_t getSchoolId() const { return schoolId_; }
  bool getCreateCloudAccount() const { return createCloudAccount_; }

 private:
  std::string email_;
  std::string password_;
  std::string firstName_;
  std::string lastName_;
  int32_t securityQuestionId_ = 0;
  std::string securityAnswer_;
  int32_t schoolId_ = 0;
  bool createCloudAccount_ = false;
};

using TMClient::PropertyMap;
using TMClient::PropertyMapList;

// Page-event name -> EANs.
using ProductEventMap = std::map<std::string, std::set<std::string>>;

// --- start and stop ---------------------------------------------------------------------------

// The folder used for data and log when the caller gives none: "Cirrolink/" in the user's data
// folder ($XDG_DATA_HOME, else ~/.local/share/).
std::string TMRVCL_DefaultClientFolder();
// Fills the empty fields with defaults, starts the library and installs the settings cipher and
// the platform's client services. Account service, sync scheduler and time keeper of the client
// are installed unless the caller installed its own before.
ReturnCode TMRVCL_InitializeClient(TMClient::ClientInitParams& params);
ReturnCode TMRVCL_ShutdownClient(bool dropDatabase);
TMClient::Proxy* TMRVCL_GetProxy();

// --- account and payment -----------------------------------------------------------------------

bool TMRVCL_IsSignedIn();
ReturnCode TMRVCL_GetSignedInUserInfo(PropertyMap& info);
// Already signed in: the password is checked (stored credentials, else the service) before
// the answer is success.
ReturnCode TMRVCL_SignIn(const SignInCredentials& credentials);
ReturnCode TMRVCL_SignOut();
ReturnCode TMRVCL_ReadLocalUserInfo(PropertyMap& info);
ReturnCode TMRVCL_SaveAccountInfo(PropertyMap& info);
ReturnCode TMRVCL_CreateAccount(const AccountInfo& info);
ReturnCode TMRVCL_SetSchoolCode(int32_t schoolId);
ReturnCode TMRVCL_ChangePassword(const std::string& newPassword);
ReturnCode TMRVCL_ChangeEmail(const std::string& newEmail);
ReturnCode TMRVCL_VerifyAccount(const std::string& password);
ReturnCode TMRVU_RedeemAccessCode(const std::string& accessCode, std::string& ean);
ReturnCode TMRVU_GetPaymentData(PropertyMapList& cardTypes, PropertyMapList& states,
                                PropertyMapList& countries);
ReturnCode TMRVU_GetCreditCards(PropertyMapList& cards, PropertyMapList& addresses);
ReturnCode TMRVU_UpdateCreditCard(const PropertyMap& card, const PropertyMap& address);
ReturnCode TMRVU_AddCreditCard(const PropertyMap& card, const PropertyMap& address);
ReturnCode TMRVCL_GetSchools(PropertyMapList& schools);
ReturnCode TMRVCL_GetSecurityQuestions(PropertyMapList& questions);

// --- time, short link, synchronisation -----------------------------------------------------------

ReturnCode TMRVCL_GetUTCTime(int64_t& time, std::string& timeText);
int64_t TMRVCL_GetAdjustedTime();
ReturnCode TMRVU_CreateTinyURL(const std::string& link, std::string& shortUrl);
ReturnCode TMRVCL_Synchronize(TMClient::CallbackBase* callback);
ReturnCode TMRVCL_SyncPendingCategories(TMClient::CallbackBase* callback);
bool TMRVCL_HasPendingCategories();
uint32_t TMRVCL_MarkAllCategoriesPending();
ReturnCode TMRVCL_GetLocalChanges(TMInternal::SyncDelta& delta);

// --- lists ---------------------------------------------------------------------------------------

ReturnCode TMRVCL_GetListById(const std::string& uid, TMClient::ListSyncV1Ref& out);
ReturnCode TMRVCL_MoveList(const std::string& uid, int32_t position);
ReturnCode TMRVCL_RemoveList(const std::string& uid);
ReturnCode TMRVCL_RemoveListItem(const TMClient::ListSyncV1Ref& list, const std::string& itemUid);
ReturnCode TMRVCL_CreateList(const TMClient::ListSyncV1Ref& list);
ReturnCode TMRVCL_GetAllLists(int32_t category, std::vector<TMClient::ListSyncV1Ref>& out);
ReturnCode TMRVCL_AddItemToList(const TMClient::ListSyncV1Ref& list, const TMClient::ListItemSync& item);
ReturnCode TMRVCL_GetListContents(const TMClient::ListSyncV1Ref& list, std::vector<TMClient::ListItemSync>& out);

// --- products ------------------------------------------------------------------------------------

ReturnCode TMRVCL_FetchProductDetails(const std::string& ean, TMClient::StoreProduct& out);
ReturnCode TMRVCL_PurchaseProduct(const std::string& ean, const std::string& receiptId);
ReturnCode TMRVCL_AddSideLoadedContent(const std::string& path, int64_t dateAdded, std::string& ean);
ReturnCode TMRVCL_DeleteProduct(const std::string& ean);
ReturnCode TMRVCL_DeleteLocalProduct(const std::string& ean);

// --- annotations and bookmarks ---------------------------------------------------------------------

ReturnCode TMRVCL_AddAnnotation(const TMClient::Product& product, const TMClient::Annotation& annotation);
ReturnCode TMRVCL_AddBookmark(const TMClient::Bookmark& bookmark, const TMClient::Product& product);
bool TMRVCL_FindAnnotationByUid(const TMClient::Product& product, const std::string& uid,
                                TMClient::Annotation& out);
bool TMRVCL_FindBookmarkByUid(const TMClient::Product& product, const std::string& uid,
                              TMClient::Bookmark& out);
bool TMRVCL_FindBookmarkAtLocation(const TMClient::Product& product, const std::string& location,
                                   TMClient::Bookmark& out);
ReturnCode TMRVCL_RemoveAnnotationByUid(const TMClient::Product& product, const std::string& uid);
ReturnCode TMRVCL_RemoveBookmarkByUid(const TMClient::Product& product, const std::string& uid);
int32_t TMRVCL_GetAllAnnotations(std::vector<TMClient::Annotation>& out);

// --- library queries ---------------------------------------------------------------------------

// Library books not deleted and not pending lend offers.
int32_t TMRVCL_FetchAllProducts(std::vector<std::string>& eans);
// The same books in the given order (a field of the item state or of a class linked to it).
int32_t TMRVCL_FetchAllProducts(const TMClient::SortCriteria& order, std::vector<std::string>& eans);
int32_t TMRVCL_GetLendOffers(std::vector<std::string>& eans);
// Side-loaded books not deleted.
int32_t TMRVCL_FetchPurchasedProducts(std::vector<std::string>& eans);
// The library item (not deleted, not a subscription) that owns an image of exactly this url;
// false leaves ean as it was.
bool TMRVCL_GetSubscriptionProducts(const std::string& imageUrl, std::string& ean);
bool TMRVCL_FindLibraryItemByImageUrl(const std::string& imageUrl, std::string& ean);
// Annotations that are not page notes (their link's name lacks "startPagePos").
int32_t GetPageNoteAnnotationCriteria(std::vector<TMClient::Annotation>& out);
bool TMRVCL_IsProductInLibrary(const std::string& ean, std::string& outEan);

// --- book state for the page -------------------------------------------------------------------

bool TMRVCL_AssetFileExists(const TMClient::Product& product);
// 0 none, 1 borrowed, 2 rental, 3 free-trial rental.
int32_t TMRVCL_GetRentalKind(const TMClient::Product& product);
int64_t TMRVCL_GetRentalExpirationDate(const TMClient::Product& product);
// 0 not lendable, 1 lendable, 2 lent or offered, 3 borrowed, 4 returned.
int32_t TMRVCL_GetLendState(const TMClient::Product& product);
ReturnCode TMRVCL_ArchiveProducts(const std::vector<std::string>& eans, ProductEventMap& events);
ReturnCode TMRVCL_UnArchiveProducts(const std::vector<std::string>& eans, ProductEventMap& events);
// Clears the product's "AssetPath" and deletes its book file with the derived files.
bool TMRVU_DeleteProductContent(const TMClient::Product& product);

// --- key-value settings --------------------------------------------------------------------------

ReturnCode TMRVCL_GetValue(const std::string& key, std::string& value, bool encrypted);
std::string TMRVCL_GetValueOrEmpty(const std::string& key);
std::string TMRVCL_GetValueOr(const std::string& key, const std::string& defaultValue);
ReturnCode TMRVCL_GetValues(const std::string& key, std::vector<std::string>& values, bool encrypted);
ReturnCode TMRVCL_SetValue(const std::string& key, const std::string& value, bool encrypted);
ReturnCode TMRVCL_SetValueWithExtra(const std::string& key, const std::string& value, bool encrypted);
ReturnCode TMRVCL_DeleteValueField(const std::string& key, const std::string& value);
ReturnCode TMRVCL_DeleteValue(const std::string& key, bool encrypted);
ReturnCode TMRVCL_GetIntValue(const std::string& key, int32_t& value);
ReturnCode TMRVCL_SetIntValue(const std::string& key, int32_t value);
ReturnCode TMRVCL_AppendIntValue(const std::string& key, int32_t value);

// --- analytics -------------------------------------------------------------------------------------

std::string StringPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

void TMRVCL_SetAnalyticsIdentity();
// 1011 while another upload runs.
ReturnCode TMRVCL_DispatchAnalytics();
// Keeps the record until TMRVCL_ReportErrorAndDispatch: nothing is logged or queued yet.
void TMRVCL_ReportError(const std::string& category, const std::string& action, const char* fileName,
                        int32_t line, const char* functionName, const char* format, ...)
    __attribute__((format(printf, 6, 7)));
void TMRVCL_ReportErrorAndDispatch();
// Keeps the foundation's error reports (the configuration parser's) as pending records until
// the client library installs its own sink at its start. Call before TMRVU_ParseConfig.
void TMRVCL_CollectEarlyErrorReports();

// The records reported before the client library ran.
using PendingErrorRecord = std::map<std::string, std::string>;
std::vector<PendingErrorRecord>& PendingErrorRecords();
