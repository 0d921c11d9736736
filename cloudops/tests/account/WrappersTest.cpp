// The synchronous wrappers against the loopback service: start-up defaults, sign-in and
// sign-out sequences, the failure records, the local user information.
#include <gtest/gtest.h>

#include "cloudops/ClientServicesImpl.h"
#include "cloud/ObjectHooks.h"
#include "cloudops/AccountWrappers.h"
#include "cloudops/ClientWrappers.h"
#include "cloudops/ListWrappers.h"
#include "cloudops/SettingsWrappers.h"
#include "cloudops/SyncWrappers.h"
#include "cloudops/tests/account/AccountTestSupport.h"
#include "platform/ClientServices.h"
#include "platform/Platform.h"
#include "store/DataStorage.h"
#include "store/Librarian.h"
#include "testsupport/LoopbackClient.h"

namespace account_test {
namespace {

using lumo::cloudsim::CloudReply;
using lumo::cloudsim::LoopbackAccountModel;

// Adds an idle scheduler and time keeper to the account fixture, so that a start through the
// wrappers finds both already set and doesn't install its own services.
class WrappersTest : public AccountFixture {
 protected:
  void SetUp() override {
    AccountFixture::SetUp();
    // The base SetUp has just pointed the XDG variables at this test's folder. Folders remembered
    // from an earlier test must be forgotten after that, or the start would use the old ones.
    TMRVP_ForgetRememberedFolders();
    client_->SetSyncScheduler(&sync_);
    client_->SetTimeKeeper(&time_);
  }
  void TearDown() override {
    // The client is stopped first, while the scheduler and time keeper it may still call are
    // alive. Both are members of this fixture and the client outlives it, so the pointers have to
    // be taken back afterwards.
    AccountFixture::TearDown();
    client_->SetSyncScheduler(nullptr);
    client_->SetTimeKeeper(nullptr);
    TMRVU_SetClientServices(nullptr);
    TMRVP_ForgetRememberedFolders();
  }

  void StartWrapped() {
    // The wrapper fills missing values into params_ itself, so a test can read the chosen defaults
    // there and a second start begins with them.
    ReturnCode rc = TMRVCL_InitializeClient(params_);
    ASSERT_EQ(rc.Code(), kReturnCode_OK) << rc.Describe();
    started_ = true;
  }
  void SignedIn() {
    StartWrapped();
    model_.AddAccount(kEmail, kPassword, "Ada", "Lovelace");
    // The device isn't registered here first, as StartSignedIn does, because this wrapper
    // registers it when needed.
    ReturnCode rc = TMRVCL_SignIn({kEmail, kPassword});
    ASSERT_EQ(rc.Code(), kReturnCode_OK) << rc.Describe();
    ASSERT_TRUE(TMRVCL_IsSignedIn());
  }
  // Queued analytics records of one action.
  int RecordsOf(const std::string& action) {
    std::map<std::string, TMInternal::ColumnMap> rows;
    TMInternal::LibrarianLock lock(TMInternal::LibrarianLock::Mode::Unlocked);
    lock->readAnalytics(rows);
    int n = 0;
    for (const auto& [id, row] : rows) {
      // Looks for the text "action":"<name>" in the stored record. The closing quote belongs to
      // the search, so an action whose name merely begins the same way isn't counted.
      auto value = row.find("value");
      if (value != row.end() &&
          value->second.find("\"action\":\"" + action + "\"") != std::string::npos)
        ++n;
    }
    return n;
  }
  static int Count(const std::string& text, const std::string& part) {
    int n = 0;
    // The search goes on one character after each hit, so overlapping hits count too: "aa" is
    // found twice in "aaa".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

  lumo::test::IdleSyncScheduler sync_;
  lumo::test::IdleTimeKeeper time_;
};

TEST_F(WrappersTest, StartUpFillsTheDefaultsAndInstallsCipherAndServices) {
  // Each value is emptied or set too low, so that what is read after the start must be a default
  // filled in by the wrapper.
  params_.dataFolder.clear();
  params_.logFolder.clear();
  params_.deviceName.clear();
  params_.sourceId.clear();
  params_.userAgentPart.clear();
  params_.versionText.clear();
  params_.deviceTypeIndex = 0;
  params_.logLevel = 2;
  params_.rowCacheMode = 0;
  // The base SetUp installed the account service; it is removed so that finding it later proves
  // the wrapper put it there.
  client_->SetAccountService(nullptr);
  std::string before;
  EXPECT_EQ(TMRVU_Client().GetValue("k", before, false).Code(), kReturnCode_NotInitialized);

  StartWrapped();
  const std::string folder = dir_.File("share") + "/Cirrolink/";
  EXPECT_EQ(params_.userAgentPart, "SC");
  EXPECT_EQ(params_.versionText, "2.0.0.0");
  EXPECT_EQ(params_.deviceName, "windows");
  EXPECT_EQ(params_.sourceId, "P001000007");
  EXPECT_EQ(params_.deviceTypeIndex, 1);
  // A log level of 2 is raised to 5 and a row cache mode of 0 becomes 1, so these two are
  // corrected even though a value was given.
  EXPECT_EQ(params_.logLevel, 5);
  EXPECT_EQ(params_.rowCacheMode, 1);
  EXPECT_EQ(params_.dataFolder, folder);
  EXPECT_EQ(params_.logFolder, folder);
  EXPECT_EQ(client_->GetAccount(), &Account::Shared());
  EXPECT_NE(DataStorage::getCryptoProvider(), nullptr);
  // The fixture's cipher was current before the start. The wrapper replaces it with one of its
  // own, which isn't the built-in one either.
  EXPECT_NE(DataStorage::getCryptoProvider(), cipher_.get());
  EXPECT_FALSE(CryptoProviderRegistry::getInstance().currentIsBuiltIn());

  // The platform's utilities now reach the real store.
  ASSERT_EQ(TMRVU_Client().SetValue("layout", "v1", false).Code(), kReturnCode_OK);
  EXPECT_EQ(TMRVCL_GetValueOr("layout", ""), "v1");
  // Written with the flag true, the value still comes back as plain text through the wrapper, so
  // both sides agree on how such values are stored.
  ASSERT_EQ(TMRVU_Client().SetValue("hidden", "s3cret", true).Code(), kReturnCode_OK);
  EXPECT_EQ(TMRVCL_GetValueOrEmpty("hidden"), "s3cret");
  std::string email;
  EXPECT_EQ(TMRVU_Client().ReadLocalUserEmail(email).Code(), kReturnCode_NotRegisteredException);

  EXPECT_EQ(TMRVCL_ShutdownClient(false).Code(), kReturnCode_OK);
  // The client is already stopped, and the flag tells TearDown not to do it again.
  started_ = false;
  EXPECT_FALSE(lumo::test::TempDir::Read(folder + "TMClientLog.txt").empty());
  std::string value;
  // The same call worked while the client ran. After the shutdown the utilities answer as they did
  // before the start.
  EXPECT_EQ(TMRVU_Client().GetValue("layout", value, false).Code(), kReturnCode_NotInitialized);
}

TEST_F(WrappersTest, TheServicesInstalledBeforeKeepWhatTheClientDoesNotProvide) {
  // Stands for services that another part of the program installed first. It overrides just the
  // two calls that the client passes on, and records them in order.
  struct Earlier : TMRVU_ClientServices {
    void DispatchIndexerStatus(int code, const std::string& ean) override {
      seen.push_back(std::to_string(code) + ean);
    }
    void RunLibraryUpgrades() override { seen.push_back("upgrades"); }
    std::vector<std::string> seen;
  } earlier;
  TMRVU_SetClientServices(&earlier);
  StartWrapped();
  EXPECT_NE(&TMRVU_Client(), &earlier);
  TMRVU_Client().DispatchIndexerStatus(4, "9780000000001");
  TMRVU_Client().RunLibraryUpgrades();
  // The code 4 and the text "9780000000001" are joined without a separator, which gives
  // "49780000000001".
  EXPECT_EQ(earlier.seen, (std::vector<std::string>{"49780000000001", "upgrades"}));
  ASSERT_EQ(TMRVU_Client().SetValue("k", "v", false).Code(), kReturnCode_OK);

  // A second start keeps the chain as it was.
  client_->Shutdown(false);
  // The client was stopped directly and not through the wrapper, so its services are still
  // installed when this start runs. They must not be taken for the earlier ones, or the calls
  // would no longer reach that object; the third record shows that they do.
  StartWrapped();
  TMRVU_Client().DispatchIndexerStatus(5, "");
  EXPECT_EQ(earlier.seen.size(), 3u);

  EXPECT_EQ(TMRVCL_ShutdownClient(false).Code(), kReturnCode_OK);
  started_ = false;
  EXPECT_EQ(&TMRVU_Client(), &earlier);
  // The earlier object is local to this test, and two places outlive it: the installed pointer and
  // the shared services' link to what came before. Both are cleared before it goes away.
  TMRVU_SetClientServices(nullptr);
  TMClient::CloudClientServices::Shared().SetPrevious(nullptr);
}

TEST_F(WrappersTest, WithoutASchedulerOfTheCallersTheSyncServiceIsInstalled) {
  client_->SetSyncScheduler(nullptr);
  StartWrapped();
  EXPECT_EQ(client_->GetSyncScheduler(), TMInternal::SyncService::GetInstance());
  // Only the missing scheduler is supplied. The time keeper was set by the fixture and stays, so
  // the two are decided separately.
  EXPECT_EQ(client_->GetTimeKeeper(), &time_);
  TMInternal::SyncDelta delta;
  EXPECT_EQ(TMRVCL_GetLocalChanges(delta).Code(), kReturnCode_OK);
  EXPECT_FALSE(TMRVCL_HasPendingCategories());
  // The mask has its ten lowest bits set, and taking the pending categories gives back the same
  // mask that marking returned.
  EXPECT_EQ(TMRVCL_MarkAllCategoriesPending(), 1023u);
  EXPECT_TRUE(TMRVCL_HasPendingCategories());
  EXPECT_EQ(client_->TakePendingCategories(), 1023u);
  EXPECT_EQ(TMRVCL_ShutdownClient(false).Code(), kReturnCode_OK);
  started_ = false;
}

TEST_F(WrappersTest, AFailedStartLeavesTheCipherAndTheServicesAlone) {
  // A missing proxy makes the initialization fail on its arguments. The fixture's cipher is still
  // current afterwards, so the wrapper must not replace it until the client has started.
  params_.proxy = nullptr;
  EXPECT_EQ(TMRVCL_InitializeClient(params_).Code(), kReturnCode_IllegalArgumentException);
  EXPECT_EQ(DataStorage::getCryptoProvider(), cipher_.get());
  std::string value;
  EXPECT_EQ(TMRVU_Client().GetValue("layout", value, false).Code(), kReturnCode_NotInitialized);
}

TEST_F(WrappersTest, AFailedRegistrationIsReturnedWithoutASignIn) {
  StartWrapped();
  model_.AddAccount(kEmail, kPassword, "Ada", "Lovelace");
  // Asking for the pass phrase is part of registration, so this failure comes before any account
  // request. The queued reply is used up by it, and the next attempt meets the model's normal
  // answers.
  cloud_.Enqueue("EndpointGetPassPhrase", CloudReply::Status(503));
  ReturnCode rc = TMRVCL_SignIn({kEmail, kPassword});
  EXPECT_TRUE(rc.IsError());
  EXPECT_TRUE(cloud_.RequestsFor("EndpointRegisterAccount").empty());
  EXPECT_FALSE(TMRVCL_IsSignedIn());

  // The next attempt registers and signs in.
  ASSERT_EQ(TMRVCL_SignIn({kEmail, kPassword}).Code(), kReturnCode_OK);
  EXPECT_EQ(cloud_.RequestsFor("EndpointRegisterAccount").size(), 1u);
  EXPECT_TRUE(TMRVCL_IsSignedIn());
}

TEST_F(WrappersTest, SignedInAlreadyTheGivenPasswordIsStillChecked) {
  SignedIn();
  cloud_.ClearRequests();
  // The given password equals the stored one, so it can be answered locally without a request.
  EXPECT_EQ(TMRVCL_SignIn({kEmail, kPassword}).Code(), kReturnCode_OK);
  EXPECT_TRUE(cloud_.Requests().empty());

  // A different password is put to the service through VerifyAccount, not through a new sign-in. A
  // refusal therefore leaves the session and the stored password untouched.
  ReturnCode wrong = TMRVCL_SignIn({kEmail, "wrong password"});
  EXPECT_TRUE(wrong.IsError());
  EXPECT_EQ(wrong.GetCodeString(), "AD1102");
  EXPECT_EQ(cloud_.RequestsFor("VerifyAccount").size(), 1u);
  EXPECT_TRUE(cloud_.RequestsFor("EndpointRegisterAccount").empty());
  EXPECT_TRUE(TMRVCL_IsSignedIn());
  EXPECT_EQ(Info()["password"], kPassword);

  EXPECT_EQ(TMRVCL_SignIn({kEmail, ""}).Code(), kReturnCode_IllegalArgumentException);

  // A service that cannot be asked is no success either.
  cloud_.Enqueue("VerifyAccount", CloudReply::Status(503));
  // The stored password differs from "other", so only the service could confirm it. With a 503 the
  // call must fail instead of falling back on the existing session.
  EXPECT_TRUE(TMRVCL_SignIn({kEmail, "other"}).IsError());
}

TEST_F(WrappersTest, SignOutClearsTheLocalAccountEvenWhenTheServiceFails) {
  StartWrapped();
  // With nobody signed in there is nothing to tell the service, so the call succeeds without a
  // request.
  EXPECT_EQ(TMRVCL_SignOut().Code(), kReturnCode_OK);
  EXPECT_TRUE(cloud_.Requests().empty());
  client_->Shutdown(false);
  started_ = false;

  SignedIn();
  cloud_.Enqueue("UnRegisterAccountDevice", CloudReply::Status(500));
  // The failure at the service isn't passed on: the local data is cleared either way, so a user
  // can sign out while the service is unreachable.
  EXPECT_EQ(TMRVCL_SignOut().Code(), kReturnCode_OK);
  EXPECT_EQ(cloud_.RequestsFor("UnRegisterAccountDevice").size(), 1u);
  EXPECT_FALSE(TMRVCL_IsSignedIn());
  EXPECT_EQ(Info()["email"], "");
  EXPECT_EQ(Info()["accountAuthToken"], "");
  PropertyMap info;
  // Filled beforehand to show that the refused call returns before it writes to the caller's map.
  info["email"] = "untouched";
  EXPECT_EQ(TMRVCL_GetSignedInUserInfo(info).Code(), kReturnCode_NotRegisteredException);
  EXPECT_EQ(info["email"], "untouched");
}

TEST_F(WrappersTest, EachFailedCallWritesExactlyOneFailureRecord) {
  SignedIn();
  cloud_.Enqueue("GetSchools", CloudReply::Status(500));
  PropertyMapList schools;
  ReturnCode rc = TMRVCL_GetSchools(schools);
  EXPECT_TRUE(rc.IsError());
  // Exactly one matters because several layers handle the same error, and a record from more than
  // one of them would count the failure twice.
  EXPECT_EQ(RecordsOf("Client.GetSchools"), 1);

  cloud_.Enqueue("UpdateEmail", CloudReply::Status(500));
  EXPECT_TRUE(TMRVCL_ChangeEmail("next@example.org").IsError());
  // The record bears the action name account.UpdateEmail, not the wrapper's name ChangeEmail, so a
  // search by wrapper name would find nothing.
  EXPECT_EQ(RecordsOf("account.UpdateEmail"), 1);

  // An account without cards is no failure.
  cloud_.Enqueue("GetAccountCCs", CloudReply::WithPayloadBytes(""));
  PropertyMapList cards{PropertyMap()};
  PropertyMapList addresses;
  // The empty reply is turned into success before the failure is recorded, which is why the count
  // below is 0.
  EXPECT_EQ(TMRVU_GetCreditCards(cards, addresses).Code(), kReturnCode_OK);
  EXPECT_EQ(RecordsOf("account.GetAccountCreditCards"), 0);

  // Lookups and wrappers without an action write none.
  EXPECT_EQ(TMRVCL_MoveList("no-such-list", 2).Code(), kReturnCode_NotFoundException);
  EXPECT_EQ(TMRVCL_RemoveList("no-such-list").Code(), kReturnCode_NotFoundException);
  EXPECT_EQ(RecordsOf("Client.MoveList") + RecordsOf("Client.RemoveList"), 0);
  EXPECT_EQ(TMRVCL_VerifyAccount("wrong password").GetInfoText(), "account.VerifyAccount failed.");
  // With an account already signed in, this answers OK and sends nothing, so a caller can't take
  // the code as proof that an account was created.
  EXPECT_EQ(
      TMRVCL_CreateAccount(AccountInfo("x@example.org", "pw", "X", "Y", 1, "a", 2, false)).Code(),
      kReturnCode_OK);
  EXPECT_TRUE(cloud_.RequestsFor("EndpointCreateAccount").empty());

  const std::string log = StopAndReadLog();
  // The log gets its own single line for each failure, next to the analytics record counted above.
  EXPECT_EQ(Count(log, "Category:GLUE, Action:Client.GetSchools, Message:GetSchools returned"), 1);
  EXPECT_EQ(Count(log, "Action:account.UpdateEmail, Message:UpdateEmail returned"), 1);
  EXPECT_NE(log.find("TMRVCL_GetSchools"), std::string::npos);
}

TEST_F(WrappersTest, TheForcedDebugLogHoldsNoRequestPayloads) {
  // The wrapper raises this level at the start, so the detailed log is written although the caller
  // asked for little. That is why payloads have to be kept out of it.
  params_.logLevel = 1;
  SignedIn();
  ASSERT_EQ(TMRVCL_ChangeEmail("Second.Address@example.org").Code(), kReturnCode_OK);
  const std::string log = StopAndReadLog();
  // These two show that the request was logged at all; only then does the missing payload text
  // below mean something.
  EXPECT_NE(log.find("EnvelopeRequestV1:"), std::string::npos);
  EXPECT_NE(log.find("UpdateEmail"), std::string::npos);
  EXPECT_EQ(log.find("payload: \""), std::string::npos);
  EXPECT_EQ(log.find(kPassword), std::string::npos);
}

TEST_F(WrappersTest, TheStoredEmailIsReadAndSavedInLowerCase) {
  StartWrapped();
  // Written past the wrappers, so the mixed case really is in the store.
  SetItems({{"email", "Reader@Example.ORG"}});
  PropertyMap info;
  EXPECT_EQ(TMRVCL_ReadLocalUserInfo(info).Code(), kReturnCode_OK);
  EXPECT_EQ(info["email"], "reader@example.org");
  // Reading lowers only the copy given to the caller. The stored text changes when that copy is
  // saved below.
  EXPECT_EQ(Info()["email"], "Reader@Example.ORG");
  EXPECT_EQ(TMRVCL_SaveAccountInfo(info).Code(), kReturnCode_OK);
  EXPECT_EQ(Info()["email"], "reader@example.org");
  std::string email;
  EXPECT_EQ(TMRVU_Client().ReadLocalUserEmail(email).Code(), kReturnCode_OK);
  EXPECT_EQ(email, "reader@example.org");
}

TEST_F(WrappersTest, ObjectChangesReachThePendingCategoriesOnlyWhileTheClientRuns) {
  // The client is shared by the whole process, so categories left by an earlier test are taken out
  // before counting begins.
  client_->TakePendingCategories();
  StartWrapped();
  // 0x14 has bits 2 and 4 set, and the same mask must come out, with nothing added by the start
  // itself.
  TMClient::AddPendingCategories(0x14);
  EXPECT_EQ(client_->TakePendingCategories(), 0x14u);
  // The caller's own time keeper runs no time service: the store's clock stays the source.
  EXPECT_NEAR(static_cast<double>(TMClient::AdjustedTimeSeconds()),
              static_cast<double>(time(nullptr)), 5.0);
  EXPECT_EQ(TMRVCL_ShutdownClient(false).Code(), kReturnCode_OK);
  started_ = false;
  // The shutdown has cut the connection, so this mask is dropped and doesn't wait for the next
  // start.
  TMClient::AddPendingCategories(0x2);
  EXPECT_FALSE(client_->HasPendingCategories());
}

TEST_F(WrappersTest, ANewVersionsFirstStartKeepsTheStoredSecrets) {
  StartWrapped();
  // The secrets are stored while the platform's cipher is in use, so only that cipher can read
  // them back later.
  ASSERT_EQ(account_
                .UpdateLocalUserInfo([](PropertyMap& info) {
                  info["passPhrase"] = "kept phrase";
                  info["accountAuthToken"] = "token-1";
                  return true;
                })
                .Code(),
            kReturnCode_OK);
  EXPECT_EQ(TMRVCL_ShutdownClient(false).Code(), kReturnCode_OK);
  started_ = false;

  // A fresh process of a newer version: not the platform's cipher yet (the registry cannot be
  // emptied, the built-in encoding reads the secrets no better than none), and the device
  // fields change.
  CryptoProviderRegistry::getInstance().setCurrent(CryptoProviderRegistry::getInstance().builtIn());
  // The changed version makes the start rewrite the stored device fields. The secrets are kept
  // with them, so the cipher has to be in place before that rewrite, or they would be read with
  // the wrong encoding and lost.
  params_.appVersion = "2.1.0";
  StartWrapped();
  PropertyMap info;
  ASSERT_EQ(account_.GetLocalUserInfo(info).Code(), kReturnCode_OK);
  EXPECT_EQ(std::as_const(info)["appVersion"], "2.1.0");
  EXPECT_EQ(std::as_const(info)["passPhrase"], "kept phrase");
  EXPECT_EQ(std::as_const(info)["accountAuthToken"], "token-1");
}

}  // namespace
}  // namespace account_test
