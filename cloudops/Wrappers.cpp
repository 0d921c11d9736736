/*
 * Gives the application plain functions over the client library: start and stop, account and
 * payment, time, synchronisation, lists, products, annotations and bookmarks.
 * TMRVCL_InitializeClient has to come first, since it attaches the account, scheduler, time keeper
 * and cipher and then sets the hooks; TMRVCL_ShutdownClient takes the hooks away again before the
 * client closes. In between, the functions reach shared objects such as the account, the client
 * and the sync, or make a short-lived Lists or Products for one call. Results travel back as
 * ReturnCode, with data in reference parameters. Many failures are also written with GLUE_REPORT,
 * but sign-in, product and annotation calls only return theirs.
 */
#include "cloudops/AccountWrappers.h"
#include "cloudops/AnnotationWrappers.h"
#include "cloudops/ClientWrappers.h"
#include "cloudops/ListWrappers.h"
#include "cloudops/ProductWrappers.h"
#include "cloudops/SyncWrappers.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "cloud/Analytics.h"
#include "cloudops/ClientServicesImpl.h"
#include "cloud/ObjectHooks.h"
#include "foundation/Config.h"
#include "foundation/Log.h"
#include "platform/Crypto.h"
#include "platform/Platform.h"
#include "port/Text.h"
#include "store/DataStorage.h"
#include "sync/ClientSync.h"
#include "sync/TimeService.h"

using TMClient::Account;
using TMClient::Client;

// One failure record: the log line and the analytics record of the wrapper's failed operation.
#define GLUE_REPORT(rc, action, format)                                                        \
  TMClient::LogAndReportError("GLUE", TMUtil::kLogError, "GLUE", (action), __FILE__, __LINE__, \
                              __func__, format, (rc).Describe().c_str())

namespace {

Account& TheAccount() { return Account::Shared(); }

// The time service behind the client's time hook.
class TimeServiceKeeper : public TMClient::TimeKeeper {
 public:
  // The service is looked up on each call, so the keeper has no state of its own.
  void Pulse() override { TMClient::TimeService::GetInstance()->Pulse(); }
  void Shutdown() override { TMClient::TimeService::GetInstance()->Shutdown(); }
};

// One object for the whole process. TMRVCL_InitializeClient compares addresses with it to tell
// whether the client runs on this keeper or on one the caller installed.
TimeServiceKeeper& SharedTimeKeeper() {
  static TimeServiceKeeper keeper;
  return keeper;
}

// DataStorage keeps a plain pointer to the cipher: it lives for the rest of the process.
TMUtil::Crypto* SettingsCipher() {
  static std::mutex lock;
  static std::unique_ptr<TMRVP_Crypto> cipher;
  // Covers both the test and the creation, so two threads cannot make two ciphers and leave one
  // user with a pointer to the one thrown away. If creation gives null, the next call tries again.
  std::lock_guard<std::mutex> hold(lock);
  if (!cipher) cipher = TMRVP_CreateCrypto();
  // Ownership stays with the static pointer; callers must not delete the result.
  return cipher.get();
}

// Changes the map in place. A map without an "email" entry has one afterwards.
void NormaliseEmail(PropertyMap& info) {
  info["email"] = TMRVU_ToLowerUtf8(std::as_const(info)["email"]);
}

}  // namespace

// --- start and stop ---------------------------------------------------------------------------

std::string TMRVCL_DefaultClientFolder() {
  std::string folder = TMRVP_GetRoamingAppDataFolder() + "Cirrolink/";
  // The folder is created on each call, so asking for the path also makes sure it is there. The
  // path ends with a slash and a file name can be appended directly.
  TMRVP_CreateDirectoryTree(folder);
  return folder;
}

// Fills the gaps in params in place, so the caller can read back the values used. For the device
// name and source id the caller's value wins, then the configuration, then the built-in text: an
// empty deviceName with "kiosk" configured becomes "kiosk", with nothing configured "windows".
// After that the order matters: services, cipher, client start, hooks, settings cipher, and cloud
// services last.
ReturnCode TMRVCL_InitializeClient(TMClient::ClientInitParams& params) {
  if (params.userAgentPart.empty()) params.userAgentPart = "SC";
  if (params.versionText.empty()) params.versionText = "2.0.0.0";
  if (params.deviceName.empty()) {
    params.deviceName = TMRVU_Config().deviceName.empty() ? "windows" : TMRVU_Config().deviceName;
  }
  if (params.sourceId.empty()) {
    params.sourceId = TMRVU_Config().sourceID.empty() ? "P001000007" : TMRVU_Config().sourceID;
  }
  // Only 1 to 4 are accepted; 0 or 7, for example, becomes 1.
  if (params.deviceTypeIndex < 1 || params.deviceTypeIndex > 4) params.deviceTypeIndex = 1;
  // The client log always runs at debug level; operations log masked text forms only.
  params.logLevel = 5;
  // Overwritten like the log level, whatever the caller asked for.
  params.rowCacheMode = 1;
  if (params.dataFolder.empty()) params.dataFolder = TMRVCL_DefaultClientFolder();
  if (params.logFolder.empty()) params.logFolder = TMRVCL_DefaultClientFolder();

  // Each service is attached only where none is set, so a caller can install its own before this
  // call and keep it. They have to be in place before Initialize() runs.
  Client* client = Client::GetInstance();
  if (!client->GetAccount()) client->SetAccountService(&TheAccount());
  if (!client->GetSyncScheduler()) client->SetSyncScheduler(TMInternal::SyncService::GetInstance());
  if (!client->GetTimeKeeper()) client->SetTimeKeeper(&SharedTimeKeeper());

  // The client's start reads and rewrites the local user information when the device fields
  // changed (a new version): without the cipher its secrets would read as empty and be
  // dropped, signing the user out. A failed start puts a previous cipher back (with none
  // before, the platform's stays: the registry cannot be emptied).
  CryptoProviderRegistry& ciphers = CryptoProviderRegistry::getInstance();
  TMUtil::Crypto* previousCipher = ciphers.getCurrent();
  if (TMUtil::Crypto* cipher = SettingsCipher()) ciphers.setCurrent(cipher);
  // On failure the function leaves before the hooks and the cloud services are installed, so
  // neither refers to a client that did not start.
  ReturnCode rc = client->Initialize(params);
  if (rc.IsError()) {
    ciphers.setCurrent(previousCipher);
    return rc;
  }
  // The object layer's changes ask the client for their sync categories; its clock is the time
  // service's only when that service is ours (a caller's own keeper may run no time thread).
  TMClient::SetPendingCategoriesSink(
      [](uint32_t categories) { Client::GetInstance()->AddPendingCategories(categories); });
  if (client->GetTimeKeeper() == &SharedTimeKeeper()) {
    TMClient::SetAdjustedTimeSource(
        [] { return TMClient::TimeService::GetInstance()->GetAdjustedTime(); });
  }
  // The settings store needs the cipher for its encrypted values, and the cloud services take over
  // only once it has been accepted.
  rc = DataStorage::setCryptoProvider(SettingsCipher());
  if (!rc.IsError()) {
    TMClient::CloudClientServices& services = TMClient::CloudClientServices::Shared();
    // After a second start without a shutdown the cloud services are already current. Recording
    // them as their own predecessor would make TMRVCL_ShutdownClient "restore" the very services
    // it wants to remove.
    if (&TMRVU_Client() != &services) services.SetPrevious(&TMRVU_Client());
    TMRVU_SetClientServices(&services);
  }
  return rc;
}

ReturnCode TMRVCL_ShutdownClient(bool dropDatabase) {
  // The services from before the start come back rather than reach a closed store.
  TMClient::CloudClientServices& services = TMClient::CloudClientServices::Shared();
  // Services that someone else has installed since the start are left alone. The exchange and the
  // clearing of both hooks come before Shutdown(), so that no category change or time query is
  // sent through them to a client that is closing.
  if (&TMRVU_Client() == &services) TMRVU_SetClientServices(services.previous());
  TMClient::SetPendingCategoriesSink(nullptr);
  TMClient::SetAdjustedTimeSource(nullptr);
  return Client::GetInstance()->Shutdown(dropDatabase);
}

TMClient::Proxy* TMRVCL_GetProxy() { return Client::GetInstance()->GetProxy(); }

// --- account and payment -----------------------------------------------------------------------

bool TMRVCL_IsSignedIn() { return TheAccount().IsSignedIn(); }

// Signed out, the caller gets the not-registered code and an untouched map. The email comes as
// stored here, whereas TMRVCL_ReadLocalUserInfo puts it in lower case.
ReturnCode TMRVCL_GetSignedInUserInfo(PropertyMap& info) {
  if (!TheAccount().IsSignedIn()) return ReturnCode(kReturnCode_NotRegisteredException, TM_RC_HERE);
  return TheAccount().GetLocalUserInfo(info);
}

// Takes one of two paths. When the device is registered and an account is signed in, the password
// is only checked and no new sign-in happens. Otherwise the device is registered if need be, and
// then the account signs in.
ReturnCode TMRVCL_SignIn(const SignInCredentials& credentials) {
  ReturnCode rc(kReturnCode_OK, TM_RC_HERE);
  Account& account = TheAccount();
  const bool registered = account.IsDeviceRegistered();
  if (registered && account.IsSignedIn()) {
    // Signed in already: success only for the account's own password.
    PropertyMap info;
    // The result can be ignored: if nothing was read, the stored password does not match a
    // non-empty one, and the service decides below.
    account.GetLocalUserInfo(info);
    // A match with the stored password is answered without asking the service. An empty password
    // is excluded, since it would match an account that has none stored.
    if (!credentials.password.empty() && std::as_const(info)["password"] == credentials.password) {
      return rc;
    }
    bool valid = false;
    rc = account.VerifyAccount(credentials.password, valid);
    if (rc.IsError()) return rc;
    // The check can work and still say no. That case is turned into error AD1102, so a caller that
    // looks only at the return code sees the refusal.
    if (!valid) {
      rc = ReturnCodeFromErrorId("AD1102", TM_RC_HERE);
      rc.SetInfoText("account.SignIn failed.");
    }
    return rc;
  }
  if (!registered) rc = account.RegisterDevice();
  // Skipped when the registration failed, and the caller then gets the registration's code.
  if (rc.IsCode(kReturnCode_OK)) rc = account.SignIn(credentials.email, credentials.password);
  return rc;
}

// Removes the device's registration first and the local account second. When both steps run, the
// returned code is that of the local one, so a failure to reach the service does not show in it.
ReturnCode TMRVCL_SignOut() {
  ReturnCode rc(kReturnCode_OK);
  Account& account = TheAccount();
  if (account.IsDeviceRegistered()) rc = account.Cloud_UnRegisterDeviceAccount();
  // The local account goes even when the service could not be told.
  if (account.IsSignedIn()) rc = account.ClearLocalAccountInfo();
  return rc;
}

// The email is normalised even after a failed read, so the map may then hold little more than that
// entry; check the code before using it.
ReturnCode TMRVCL_ReadLocalUserInfo(PropertyMap& info) {
  ReturnCode rc = TheAccount().GetLocalUserInfo(info);
  NormaliseEmail(info);
  return rc;
}

ReturnCode TMRVCL_SaveAccountInfo(PropertyMap& info) {
  ReturnCode rc(kReturnCode_OK);
  rc = TheAccount().GetLocalUserInfo(info);
  NormaliseEmail(info);
  // Nothing is written after a failed read: an incomplete map would replace the stored account
  // information.
  if (!rc.IsError()) rc = TheAccount().SetLocalUserInfo(info);
  return rc;
}

// When no cloud account is wanted, the answer is OK with nothing done. Otherwise the steps build
// on each other: register the device, create the account, set the school.
ReturnCode TMRVCL_CreateAccount(const AccountInfo& info) {
  ReturnCode rc(kReturnCode_OK);
  if (!info.getCreateCloudAccount()) return rc;
  Account& account = TheAccount();
  if (!account.IsDeviceRegistered()) rc = account.RegisterDevice();
  if (rc.IsCode(kReturnCode_OK)) {
    rc = account.CreateAccount(info.getEmail(), info.getFirstName(), info.getLastName(),
                               info.getPassword(), info.getSecurityQuestionId(),
                               info.getSecurityAnswer());
  }
  // Catches a failed registration as well as a failed creation, so both are recorded under
  // "account.CreateAccount".
  if (rc.IsError()) {
    GLUE_REPORT(rc, "account.CreateAccount", "CreateAccount returned %s");
    return rc;
  }
  // The account exists by now. An error returned from here on means that the school was not set,
  // not that the account is missing, so repeating the whole call would try to create it again.
  rc = account.SetSchool(info.getSchoolId());
  if (rc.IsError()) GLUE_REPORT(rc, "account.SetSchool", "SetSchool returned %s");
  return rc;
}

ReturnCode TMRVCL_SetSchoolCode(int32_t schoolId) {
  ReturnCode rc = TheAccount().SetSchool(schoolId);
  if (rc.IsError()) GLUE_REPORT(rc, "account.SetSchool", "SetSchool returned %s");
  return rc;
}

// The service is changed first; if it refuses, the stored password stays as it was.
ReturnCode TMRVCL_ChangePassword(const std::string& newPassword) {
  ReturnCode rc = TheAccount().UpdatePassword(newPassword);
  if (rc.IsError()) {
    GLUE_REPORT(rc, "account.UpdatePassword", "UpdatePassword returned %s");
    return rc;
  }
  // The stored copy has to follow, because TMRVCL_SignIn compares the typed password with it. If
  // this part fails, the caller gets an error although the service already has the new password.
  PropertyMap info;
  rc = TheAccount().GetLocalUserInfo(info);
  if (!rc.IsError()) {
    info["password"] = newPassword;
    rc = TheAccount().SetLocalUserInfo(info);
  }
  return rc;
}

// Unlike TMRVCL_ChangePassword, this function does not itself rewrite the stored user information.
ReturnCode TMRVCL_ChangeEmail(const std::string& newEmail) {
  ReturnCode rc = TheAccount().UpdateEmail(newEmail);
  if (rc.IsError()) GLUE_REPORT(rc, "account.UpdateEmail", "UpdateEmail returned %s");
  return rc;
}

// Separates two kinds of failure: a check that could not be made returns its own code, while a
// check that rejected the password returns AD1102. Neither is recorded here.
ReturnCode TMRVCL_VerifyAccount(const std::string& password) {
  bool valid = false;
  ReturnCode rc = TheAccount().VerifyAccount(password, valid);
  if (rc.IsCode(kReturnCode_OK) && !valid) {
    rc = ReturnCodeFromErrorId("AD1102", TM_RC_HERE);
    rc.SetInfoText("account.VerifyAccount failed.");
  }
  return rc;
}

ReturnCode TMRVU_RedeemAccessCode(const std::string& accessCode, std::string& ean) {
  ReturnCode rc = TheAccount().RedeemAccessCode(accessCode, ean);
  if (rc.IsError()) GLUE_REPORT(rc, "account.RedeemAccessCode", "RedeemAccessCode returned %s");
  return rc;
}

ReturnCode TMRVU_GetPaymentData(PropertyMapList& cardTypes, PropertyMapList& states,
                                PropertyMapList& countries) {
  ReturnCode rc = TheAccount().GetCCMasterData(cardTypes, states, countries);
  if (rc.IsError()) GLUE_REPORT(rc, "account.GetCCMasterData", "GetCCMasterData returned %s");
  return rc;
}

ReturnCode TMRVU_GetCreditCards(PropertyMapList& cards, PropertyMapList& addresses) {
  ReturnCode rc = TheAccount().GetAccountCreditCards(cards, addresses, true);
  // An account without stored cards is no failure.
  if (rc.IsCode(kReturnCode_NotFoundException)) return ReturnCode(kReturnCode_OK, TM_RC_HERE);
  if (rc.IsError())
    GLUE_REPORT(rc, "account.GetAccountCreditCards", "GetAccountCreditCards returned %s");
  return rc;
}

// The failure record gets only the description of the return code; the card and address fields are
// not passed to it.
ReturnCode TMRVU_UpdateCreditCard(const PropertyMap& card, const PropertyMap& address) {
  ReturnCode rc = TheAccount().UpdateCreditCard(card, address);
  if (rc.IsError()) GLUE_REPORT(rc, "account.UpdateCreditCard", "UpdateCreditCard returned %s");
  return rc;
}

ReturnCode TMRVU_AddCreditCard(const PropertyMap& card, const PropertyMap& address) {
  ReturnCode rc = TheAccount().AddCreditCard(card, address);
  if (rc.IsError()) GLUE_REPORT(rc, "account.AddCreditCard", "AddCreditCard returned %s");
  return rc;
}

ReturnCode TMRVCL_GetSchools(PropertyMapList& schools) {
  ReturnCode rc = TheAccount().GetSchools(schools);
  if (rc.IsError()) GLUE_REPORT(rc, "Client.GetSchools", "GetSchools returned %s");
  return rc;
}

ReturnCode TMRVCL_GetSecurityQuestions(PropertyMapList& questions) {
  ReturnCode rc = TheAccount().GetSecurityQuestions(questions);
  if (rc.IsError())
    GLUE_REPORT(rc, "Client.GetSecurityQuestions", "GetSecurityQuestions returned %s");
  return rc;
}

// --- time, short link, synchronisation -----------------------------------------------------------

ReturnCode TMRVCL_GetUTCTime(int64_t& time, std::string& timeText) {
  // Unlike TMRVCL_GetAdjustedTime, this goes through the client and can fail, so look at the code
  // before using the time.
  ReturnCode rc = Client::GetInstance()->GetUTCTime(time, timeText);
  if (rc.IsError()) GLUE_REPORT(rc, "Client.GetUTCTime", "GetUTCTime returned %s");
  return rc;
}

int64_t TMRVCL_GetAdjustedTime() { return TMClient::TimeService::GetInstance()->GetAdjustedTime(); }

ReturnCode TMRVU_CreateTinyURL(const std::string& link, std::string& shortUrl) {
  ReturnCode rc = Client::GetInstance()->CreateTMTinyURL(link, shortUrl);
  if (rc.IsError()) GLUE_REPORT(rc, "Client.CreateTMTinyURL", "CreateTMTinyURL returned %s");
  return rc;
}

// Asks for all categories, whether or not anything is marked as pending.
ReturnCode TMRVCL_Synchronize(TMClient::CallbackBase* callback) {
  return TMClient::ClientSync::Instance().Synchronize(callback, TMClient::ClientSync::kAll);
}

ReturnCode TMRVCL_SyncPendingCategories(TMClient::CallbackBase* callback,
                                        std::shared_ptr<void> keepAlive) {
  // The shared pointer is moved into the call, so the sync takes over the caller's share. Its void
  // type means the sync can hold the object without knowing what it is.
  return TMClient::ClientSync::Instance().SyncPendingCategories(callback, std::move(keepAlive));
}

bool TMRVCL_HasPendingCategories() { return Client::GetInstance()->HasPendingCategories(); }

// Only marks the categories; a later sync call does the work.
uint32_t TMRVCL_MarkAllCategoriesPending() {
  return Client::GetInstance()->AddPendingCategories(TMClient::ClientSync::kAll);
}

ReturnCode TMRVCL_GetLocalChanges(TMInternal::SyncDelta& delta) {
  // Replaces the caller's delta as a whole; the function has no failure to report.
  delta = TMClient::ClientSync::Instance().GetSyncStatus();
  return ReturnCode(kReturnCode_OK);
}

// --- lists ---------------------------------------------------------------------------------------

ReturnCode TMRVCL_GetListById(const std::string& uid, TMClient::ListSyncV1Ref& out) {
  ReturnCode rc = TMClient::Lists().GetListById(uid, out);
  if (rc.IsError()) GLUE_REPORT(rc, "Client.GetListById", "GetListById returned %s");
  return rc;
}

// The uid is turned into a list handle first. A failed lookup is returned without a failure
// record; only a failed move is recorded. TMRVCL_RemoveList follows the same pattern.
ReturnCode TMRVCL_MoveList(const std::string& uid, int32_t position) {
  TMClient::Lists lists;
  TMClient::ListSyncV1Ref list;
  ReturnCode rc = lists.GetListById(uid, list);
  if (rc.IsError()) return rc;
  rc = lists.MoveList(list, position);
  if (rc.IsError()) GLUE_REPORT(rc, "Client.MoveList", "MoveList returned %s");
  return rc;
}

ReturnCode TMRVCL_RemoveList(const std::string& uid) {
  TMClient::Lists lists;
  TMClient::ListSyncV1Ref list;
  ReturnCode rc = lists.GetListById(uid, list);
  if (rc.IsError()) return rc;
  rc = lists.RemoveList(list);
  if (rc.IsError()) GLUE_REPORT(rc, "Client.RemoveList", "RemoveList returned %s");
  return rc;
}

ReturnCode TMRVCL_RemoveListItem(const TMClient::ListSyncV1Ref& list, const std::string& itemUid) {
  // This starting value is the answer when the list has no entry with that uid; a match replaces
  // it with the result of the removal.
  ReturnCode rc(kReturnCode_IllegalArgumentException, TM_RC_HERE);
  TMClient::Lists lists;
  for (const TMClient::ListItemSync& item : lists.GetContents(list)) {
    if (item.GetUid() != itemUid) continue;
    rc = lists.RemoveItem(list, item);
    if (rc.IsError()) GLUE_REPORT(rc, "Client.RemoveItem", "RemoveItem returned %s");
    // Ends the walk after the first match, so one call removes at most one entry and the loop does
    // not go on after the list has changed.
    break;
  }
  return rc;
}

ReturnCode TMRVCL_CreateList(const TMClient::ListSyncV1Ref& list) {
  ReturnCode rc = TMClient::Lists().CreateList(list);
  if (rc.IsError()) GLUE_REPORT(rc, "Client.CreateList", "CreateList returned %s");
  return rc;
}

ReturnCode TMRVCL_GetAllLists(int32_t category, std::vector<TMClient::ListSyncV1Ref>& out) {
  // Replaces the caller's vector and reports OK even when there are no lists.
  out = TMClient::Lists().GetAllLists(category);
  return ReturnCode(kReturnCode_OK);
}

ReturnCode TMRVCL_AddItemToList(const TMClient::ListSyncV1Ref& list,
                                const TMClient::ListItemSync& item) {
  ReturnCode rc = TMClient::Lists().AddItem(list, item);
  if (rc.IsError()) GLUE_REPORT(rc, "Client.AddItem", "AddItem returned %s");
  return rc;
}

ReturnCode TMRVCL_GetListContents(const TMClient::ListSyncV1Ref& list,
                                  std::vector<TMClient::ListItemSync>& out) {
  // The store links entries by uid, which says nothing about where they stand: the page shows a
  // list in its own order.
  std::vector<std::pair<int32_t, TMClient::ListItemSync>> ordered;
  for (TMClient::ListItemSync& item : TMClient::Lists().GetContents(list)) {
    // std::move only casts, and the pair is built after both arguments have been evaluated, so the
    // position is read from a handle that is still intact.
    ordered.emplace_back(item.GetField("listpos").getInt(), std::move(item));
  }
  // std::sort does not keep the order of equal entries, so the uid settles ties and the list looks
  // the same each time. Positions and uids (2, b), (1, c), (2, a) come out as c, a, b.
  std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : a.second.GetUid() < b.second.GetUid();
  });
  out.clear();
  for (auto& entry : ordered) out.push_back(std::move(entry.second));
  return ReturnCode(kReturnCode_OK);
}

// --- products ------------------------------------------------------------------------------------

ReturnCode TMRVCL_FetchProductDetails(const std::string& ean, TMClient::StoreProduct& out) {
  return TMClient::Products().FetchProductDetails(ean, out);
}

ReturnCode TMRVCL_PurchaseProduct(const std::string& ean, const std::string& receiptId) {
  return TMClient::Products().PurchaseProduct(ean, receiptId);
}

// The ean of the imported book comes back through the last parameter. Products takes the ean
// before the date, so the two change places in the call.
ReturnCode TMRVCL_AddSideLoadedContent(const std::string& path, int64_t dateAdded,
                                       std::string& ean) {
  return TMClient::Products().AddSideLoadedContent(path, ean, dateAdded);
}

// Both delete functions build the handle from the ean without checking that the book is in the
// library; an unknown ean is left to Products to answer.
ReturnCode TMRVCL_DeleteProduct(const std::string& ean) {
  return TMClient::Products().DeleteProduct(TMClient::Product(ean));
}

ReturnCode TMRVCL_DeleteLocalProduct(const std::string& ean) {
  return TMClient::Products().DeleteLocalProduct(TMClient::Product(ean));
}

// --- annotations and bookmarks ---------------------------------------------------------------------

ReturnCode TMRVCL_AddAnnotation(const TMClient::Product& product,
                                const TMClient::Annotation& annotation) {
  ReturnCode rc(kReturnCode_OK);
  // Ties the annotation to the book before it is added. The handle only names a row, so the field
  // can be written through a const reference, and the caller's own handle sees the new ean too. It
  // is written whether or not the add then succeeds.
  annotation.GetField("ean").setString(product.GetEan());
  rc = product.AddAnnotation(TMClient::Annotation(annotation));
  return rc;
}

ReturnCode TMRVCL_AddBookmark(const TMClient::Bookmark& bookmark,
                              const TMClient::Product& product) {
  // Unlike TMRVCL_AddAnnotation, this sets no ean on the record beforehand.
  return product.AddBookmark(TMClient::Bookmark(bookmark));
}

// Looks only among the annotations of the given book, so the uid of another book's annotation is
// not found. False can also mean that the annotations could not be read; out is unchanged then.
bool TMRVCL_FindAnnotationByUid(const TMClient::Product& product, const std::string& uid,
                                TMClient::Annotation& out) {
  std::vector<TMClient::Annotation> all;
  if (!product.GetAnnotations(all).IsCode(kReturnCode_OK)) return false;
  for (const TMClient::Annotation& a : all) {
    if (a.GetUid() == uid) {
      out = a;
      return true;
    }
  }
  return false;
}

bool TMRVCL_FindBookmarkByUid(const TMClient::Product& product, const std::string& uid,
                              TMClient::Bookmark& out) {
  std::vector<TMClient::Bookmark> all;
  if (!product.GetBookmarks(all).IsCode(kReturnCode_OK)) return false;
  for (const TMClient::Bookmark& b : all) {
    if (b.GetUid() == uid) {
      out = b;
      return true;
    }
  }
  return false;
}

// Compares the location as exact text, so two spellings of one place do not match. With several
// bookmarks at the same location, the first in the order of GetBookmarks is returned.
bool TMRVCL_FindBookmarkAtLocation(const TMClient::Product& product, const std::string& location,
                                   TMClient::Bookmark& out) {
  std::vector<TMClient::Bookmark> all;
  if (!product.GetBookmarks(all).IsCode(kReturnCode_OK)) return false;
  for (const TMClient::Bookmark& b : all) {
    if (b.GetStartAbsRmsdk() == location) {
      out = b;
      return true;
    }
  }
  return false;
}

// The illegal-argument code is the answer when no annotation of this book has the uid. A read that
// yields nothing ends the same way, since the loop then has nothing to walk.
ReturnCode TMRVCL_RemoveAnnotationByUid(const TMClient::Product& product, const std::string& uid) {
  ReturnCode rc(kReturnCode_IllegalArgumentException, TM_RC_HERE);
  std::vector<TMClient::Annotation> all;
  product.GetAnnotations(all);
  for (const TMClient::Annotation& a : all) {
    // Returns straight after the removal, so the walk does not continue over a list that no longer
    // matches the store.
    if (a.GetUid() == uid) return product.RemoveAnnotation(a);
  }
  return rc;
}

// Works like TMRVCL_RemoveAnnotationByUid, with the same code when the uid is not among the book's
// bookmarks.
ReturnCode TMRVCL_RemoveBookmarkByUid(const TMClient::Product& product, const std::string& uid) {
  ReturnCode rc(kReturnCode_IllegalArgumentException, TM_RC_HERE);
  std::vector<TMClient::Bookmark> all;
  product.GetBookmarks(all);
  for (const TMClient::Bookmark& b : all) {
    if (b.GetUid() == uid) return product.RemoveBookmark(b);
  }
  return rc;
}

int32_t TMRVCL_GetAllAnnotations(std::vector<TMClient::Annotation>& out) {
  out.clear();
  // The code can be ignored: with no annotations the call answers 1005, and the cleared vector
  // gives the count 0. Annotations marked as deleted are counted too, so callers have to filter
  // them out.
  TMClient::Annotation::GetAllAnnotations(out);
  return static_cast<int32_t>(out.size());
}
