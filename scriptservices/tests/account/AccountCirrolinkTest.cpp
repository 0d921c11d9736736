// The account and cloud page objects driven from a real script engine through the real client
// library against the loopback cloud service and its account model.
#include <gtest/gtest.h>

#include <mutex>

#include "cloud/CurlProxy.h"
#include "cloud/external/accounts/LumoStudy.pb.h"
#include "cloudops/AccountWrappers.h"
#include "cloudops/ClientWrappers.h"
#include "cloudops/SyncWrappers.h"
#include "platform/AppDataLayout.h"
#include "platform/Crypto.h"
#include "platform/ClientServices.h"
#include "platform/Platform.h"
#include "platform/SettingsFile.h"
#include "scriptbridge/JSBinding.h"
#include "scriptbridge/JSPageCalls.h"
#include "scriptservices/AccountRecords.h"
#include "scriptservices/ExclusiveThreads.h"
#include "scriptservices/JSAccount.h"
#include "scriptservices/JSCirrolink.h"
#include "scriptservices/tests/objects/ServiceFixture.h"
#include "store/DataStorage.h"
#include "store/Librarian.h"
#include "cloudsim/LoopbackAccountModel.h"
#include "testsupport/LoopbackClient.h"
#include "cloudsim/LoopbackCloudService.h"

namespace lumo::test {
using namespace lumo::cloudsim;
namespace {

// SetUp registers these two values with the account model, while many page calls below spell them
// out again as script literals. Change both places together, or those calls will name an account
// that the model does not know.
constexpr const char* kEmail = "reader@example.org";
constexpr const char* kPassword = "correct horse battery";

// Records whether the close would delete the user's data.
class ClosingProvider : public RecordingProvider {
 public:
  // Only the presence of the action is recorded; the action itself is not run. A test can
  // therefore see that a delete was asked for while the files stay: code 0 with an action gives
  // "close:0:delete", code 1011 with an empty one gives "close:1011:keep".
  void Close(int code, std::function<void()> action) override {
    events.push_back("close:" + std::to_string(code) + (action ? ":delete" : ":keep"));
  }
};


// Each test gets a private home, a loopback cloud with one known account, a started client and a
// page holding the cirrolink object. Page calls start worker threads whose callbacks arrive
// through the pump, so tests go through CallAndWait, or join the threads themselves, before they
// check anything.
class AccountObjects : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    UsePrivateHome();
    closing_.main = main_;
    TMRVP_SetPlatformProvider(&closing_);
    // Repeated in TearDown, so that a folder remembered under one test's home does not serve the
    // next test.
    TMRVP_ForgetRememberedFolders();
    PointCloudHostsAt(cloud_);
    client_ = TMClient::Client::GetInstance();
    // Only the tests that send what is pending run a sync thread.
    if (!realSync_) client_->SetSyncScheduler(&sync_);
    // The scheduler and the time keeper are set before the client is initialised, so it starts
    // with the idle ones. Both are members of this fixture, which is why TearDown takes the
    // pointers back.
    client_->SetTimeKeeper(&time_);
    TMClient::ClientInitParams params = LoopbackClientParams(dir_.path(), &SharedCurlProxy());
    ReturnCode rc = TMRVCL_InitializeClient(params);
    // A failed assertion leaves SetUp here with started_ still false, and TearDown then skips the
    // shutdown of a client that did not start.
    ASSERT_EQ(rc.GetCode(), kReturnCode_OK) << rc.Describe();
    started_ = true;
    // The account exists before the page does anything, so createAccount with these credentials
    // signs in to it and does not make a new one.
    model_.AddAccount(kEmail, kPassword, "Ada", "Lovelace");
    // SetSchool is answered with status 0 for signed-in callers; the test that creates an account
    // with a school code depends on this reply.
    model_.ServeSignedIn("SetSchool", [](const CloudRequest&) {
      account::SetSchoolResponseV1 r;
      r.set_status(0);
      return CloudReply::WithPayload(r);
    });
    // The flag is static and outlives a test. Starting at true makes the first read of account
    // refresh, whatever an earlier test left behind.
    JSAccount::AccountInfoChanged = true;
    SetGlobal("cirrolink", JSCirrolink::MakeObject(ctx_));
    // A null result means success on the page, so code() turns it into 1000 to let tests compare
    // plain numbers. cb() adds one entry per callback: "1000" alone, or "1000|x" when a second
    // argument x came along.
    Eval(
        "var account = cirrolink.account;"
        "function code(rc) { return rc === null ? 1000 : rc.legacyErrorCode; }"
        "function cb(rc, extra) { calls.push(code(rc) + (extra === undefined ? '' : '|' + extra)); }");
  }
  void TearDown() override {
    // Workers are joined first because they may still be using the client, and their queued
    // callbacks are pumped while the script context exists. Only then can the client be shut down
    // and the fixture's own objects be detached from it.
    JoinThreads();
    PumpReady();
    if (started_) TMRVCL_ShutdownClient(false);
    client_->SetSyncScheduler(nullptr);
    client_->SetTimeKeeper(nullptr);
    TMRVU_SetClientServices(nullptr);
    TMRVP_ForgetRememberedFolders();
    ServiceFixture::TearDown();
  }

  // Runs one page call with callback cb and answers what the callback saw.
  std::string CallAndWait(const std::string& call) {
    // Emptying calls first means that the text returned belongs to this call alone.
    Eval("calls = [];");
    // This is the immediate answer, where 1000 only says that the work was accepted. The outcome
    // of the work comes later through cb and is what this helper returns, so a call refused at
    // once fails here.
    EXPECT_EQ(EvalNumber("code(" + call + ")"), 1000) << call;
    PumpUntil([&] { return EvalNumber("calls.length") >= 1; });
    // The callback can arrive before its worker has ended. Joining here lets the next call start
    // without meeting an exclusive name that is still held.
    JoinThreads();
    return Calls();
  }
  void SignIn() {
    // A fatal assertion in a helper leaves only the helper, so after a failed sign-in the calling
    // test still runs on.
    ASSERT_EQ(CallAndWait("account.createAccount(cb, {email: '" + std::string(kEmail) +
                          "', password: '" + kPassword + "'})"),
              "1000");
  }

  TempDir dir_;
  LoopbackCloudService cloud_;
  // Built on cloud_, so it has to stay declared after it.
  LoopbackAccountModel model_{cloud_};
  ClosingProvider closing_;
  IdleSyncScheduler sync_;
  IdleTimeKeeper time_;
  TMClient::Client* client_ = nullptr;
  bool started_ = false;
  // Read once in SetUp, so it has to be set before then; a change inside a test body would come
  // too late.
  bool realSync_ = false;
};

class AccountObjectsSynced : public AccountObjects {
 protected:
  // The constructor runs before SetUp, which then leaves the idle scheduler out and lets the
  // client use its own sync thread.
  AccountObjectsSynced() { realSync_ = true; }
};

TEST_F(AccountObjects, EveryMethodRefusesMissingArgumentsAndRefreshesOnlyAfterItsWork) {
  SignIn();
  struct Case {
    const char* method;
    const char* arguments;  // after the callback
    // Whether the finished operation sets AccountInfoChanged, which makes the next read of account
    // load fresh values.
    bool refreshes;
  };
  // The rows run in order on one signed-in account. The new email differs from the old one only in
  // case and the new password equals the old one, so the rows after them still work with the same
  // credentials.
  const Case cases[] = {
      {"createAccount", ", {email: 'reader@example.org', password: 'correct horse battery'}", true},
      {"changeEmail", ", 'READER@example.org'", true},
      {"changePassword", ", 'correct horse battery'", true},
      {"verifyPassword", ", 'correct horse battery'", true},
      {"getSecurityQuestions", "", false},
      {"getSchoolsInfo", "", false},
      {"updateLocalUserInfo", "", true},
      {"redeemAccessCode", ", 'CODE-1'", true},
      {"getCreditCards", "", true},
      {"getPaymentData", "", true},
      {"updateOrAddCreditCard",
       ", {paymentType: {paymentId: '1'}, address: {addressId: '2'}}, true", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    // No callback at all, then the callback without the method's own arguments.
    EXPECT_EQ(EvalNumber(std::string("code(account.") + c.method + "())"), 1007);
    // An empty string means that the callback is the only argument. For such a method cb alone is
    // a complete call, so there is no second refusal to check.
    if (c.arguments[0]) {
      EXPECT_EQ(EvalNumber(std::string("code(account.") + c.method + "(cb))"), 1007);
    }
    // Cleared for each row, so a true value afterwards comes from this row's call. The callback's
    // own result is not compared: the row is about the refresh, whether or not the operation
    // succeeded.
    JSAccount::AccountInfoChanged = false;
    CallAndWait(std::string("account.") + c.method + "(cb" + c.arguments + ")");
    EXPECT_EQ(JSAccount::AccountInfoChanged.load(), c.refreshes);
  }
  // A card without its payment part is refused and gives the name back.
  EXPECT_EQ(EvalNumber("code(account.updateOrAddCreditCard(cb, {address: {}}, false))"), 1007);
  // If the refused call kept the name, every later card update would be answered with 1011.
  EXPECT_FALSE(IsExclusiveThreadRunning("Cirrolink::UpdateOrAddCreditCard"));
  // A method whose name is held answers 1011 at once.
  AutoRunningExclusiveThreadsList held("Cirrolink::getSchools");
  EXPECT_EQ(EvalNumber("code(account.getSchoolsInfo(cb))"), 1011);
}

// Two things are checked for each call: whether the pending categories were taken, and whether a
// sync request really reached the cloud. Either one alone could hold without the other.
TEST_F(AccountObjectsSynced, OperationsThatMayChangeTheAccountSendWhatIsPending) {
  SignIn();
  struct Case {
    const char* call;
    bool sends;
  };
  const Case cases[] = {
      {"createAccount(cb, {email: 'reader@example.org', password: 'correct horse battery'})", true},
      {"changeEmail(cb, 'READER@example.org')", true},
      {"changePassword(cb, 'correct horse battery')", true},
      {"verifyPassword(cb, 'correct horse battery')", true},
      {"getSecurityQuestions(cb)", false},
      {"getSchoolsInfo(cb)", false},
      {"updateLocalUserInfo(cb)", true},
      {"redeemAccessCode(cb, 'CODE-1')", true},
      {"getCreditCards(cb)", true},
      {"getPaymentData(cb)", true},
      {"updateOrAddCreditCard(cb, {paymentType: {paymentId: '1'}, address: {addressId: '2'}}, true)",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    // Marked again for each row, because a row that sends leaves nothing pending for the next one.
    TMRVCL_MarkAllCategoriesPending();
    // Earlier rows have already sent sync requests, so only growth of the count says something
    // about this row.
    const size_t before = cloud_.RequestsFor("sync").size();
    CallAndWait(std::string("account.") + c.call);
    EXPECT_EQ(client_->HasPendingCategories(), !c.sends);
    EXPECT_EQ(cloud_.RequestsFor("sync").size() > before, c.sends);
  }
  // A synchronisation already under way keeps what is pending, and the operation its result.
  TMRVCL_MarkAllCategoriesPending();
  const size_t before = cloud_.RequestsFor("sync").size();
  {
    // Holding the shared sync name makes the follow-up sync impossible, yet verifyPassword must
    // still report its own 1000. The inner scope gives the name back before the checks below.
    AutoRunningExclusiveThreadsList syncing(kExclusiveSyncOrUpgrade);
    EXPECT_EQ(CallAndWait("account.verifyPassword(cb, 'correct horse battery')"), "1000");
  }
  EXPECT_TRUE(client_->HasPendingCategories());
  EXPECT_EQ(cloud_.RequestsFor("sync").size(), before);
}

TEST_F(AccountObjects, AFailedSignInMakesItsErrorRecord) {
  std::mutex m;
  std::vector<std::string> uploads;
  cloud_.SetHttpHandler([&](const HttpRequest& r) {
    // Requests may be handled on another thread than the test's, so uploads is touched only under
    // the mutex, here and when it is read back.
    std::lock_guard<std::mutex> hold(m);
    if (r.path == "/DeviceAnalyticsService/errors") uploads.push_back(r.body);
    return HttpResponse::Text(200, "ok");
  });
  // The account exists but the password is wrong. Any code other than 1000 will do, since the test
  // is about the error record.
  EXPECT_NE(
      CallAndWait("account.createAccount(cb, {email: 'reader@example.org', password: 'wrong'})"),
      "1000");
  EXPECT_FALSE(TMRVCL_IsSignedIn());
  // Sent with the workflow's own dispatch, or still queued for the next one.
  std::string records;
  {
    std::lock_guard<std::mutex> hold(m);
    for (const auto& body : uploads) records += body;
  }
  {
    // The record may have been uploaded or may still lie in the store, depending on timing. The
    // stored rows are added to the uploaded bodies, so the searches below succeed either way.
    TMInternal::LibrarianLock lib(TMInternal::LibrarianLock::Mode::Unlocked);
    std::map<std::string, TMInternal::ColumnMap> rows;
    lib->readAnalytics(rows);
    for (auto& [uid, row] : rows) records += row["value"];
  }
  EXPECT_NE(records.find("\"action\":\"TMRVU_CreateAccount\""), std::string::npos) << records;
  EXPECT_NE(records.find("TMRVCL_RegisterAccount returned"), std::string::npos) << records;
}

TEST_F(AccountObjects, SignInAndPasswordChangeFromThePage) {
  EXPECT_FALSE(EvalBool("account.isSignedIn"));
  SignIn();
  // Any read refreshes after the operation, even of a method name.
  EXPECT_TRUE(EvalBool("typeof account.signOut === 'function' && account.isSignedIn"));
  EXPECT_EQ(EvalText("account.email"), kEmail);
  EXPECT_EQ(EvalText("account.firstName"), "Ada");
  // The stored password never reaches the page.
  EXPECT_EQ(EvalText("account.password"), "");
  EXPECT_FALSE(EvalBool("account.deviceId === ''"));

  EXPECT_EQ(CallAndWait("account.changePassword(cb, 'brand new secret')"), "1000");
  // Asked of the cloud's account model, which shows that the change reached the server and not
  // just the client.
  EXPECT_TRUE(model_.PasswordIs(kEmail, "brand new secret"));

  // Signed in already: a page naming some other account is refused.
  EXPECT_EQ(CallAndWait("account.createAccount(cb, {email: 'someone@example.org', password: 'x'})"),
            "1007");
  // The refusal must leave the present sign-in as it was.
  EXPECT_TRUE(TMRVCL_IsSignedIn());
}

TEST_F(AccountObjects, NewAccountNeedsItsSchool) {
  // School code 0 is refused with 2106 before EndpointCreateAccount is sent. An account must not
  // come into being on the server and then be left without its school.
  EXPECT_EQ(
      CallAndWait(
          "account.createAccount(cb, {email: 'new@example.org', password: 'pw', firstName: 'N',"
          " lastName: 'M', securityQuestionId: 1, securityQuestionAnswer: 'blue', createTmAccount: true, assignSchoolCode: true, schoolCode: 0})"),
      "2106");
  EXPECT_TRUE(cloud_.RequestsFor("EndpointCreateAccount").empty());
  EXPECT_FALSE(model_.FindAccount("new@example.org"));
  EXPECT_FALSE(TMRVCL_IsSignedIn());

  // The same call with code 12 goes through, so the school code alone made the difference.
  EXPECT_EQ(
      CallAndWait(
          "account.createAccount(cb, {email: 'new@example.org', password: 'pw', firstName: 'N',"
          " lastName: 'M', securityQuestionId: 1, securityQuestionAnswer: 'blue', createTmAccount: true, assignSchoolCode: true, schoolCode: 12})"),
      "1000");
  EXPECT_TRUE(model_.FindAccount("new@example.org"));
  const auto sent = cloud_.RequestsFor("SetSchool");
  // Fatal, because back() on an empty list is undefined.
  ASSERT_FALSE(sent.empty());
  account::SetSchoolRequestV1 request;
  ASSERT_TRUE(sent.back().PayloadAs(&request));
  EXPECT_EQ(request.schoolid(), 12);
  EXPECT_TRUE(EvalBool("account.isSignedIn"));
}

TEST_F(AccountObjects, SignOutWithUnsentChangesThatCannotBeSentKeepsTheData) {
  SignIn();
  // With something pending, a plain signOut has to synchronise before it may delete anything.
  TMRVCL_MarkAllCategoriesPending();
  // Another sync holds the way out, so the changes cannot be sent now.
  AutoRunningExclusiveThreadsList syncing(kExclusiveSyncOrUpgrade);
  Eval("account.signOut()");
  JoinThreads();
  // The size is asserted before the event is indexed.
  ASSERT_EQ(closing_.events.size(), 1u);
  EXPECT_NE(closing_.events[0], "close:0:delete");
  // The 1011 of the refused sync is passed on as the close code, and no delete action comes with
  // it.
  EXPECT_EQ(closing_.events[0], "close:1011:keep");
  EXPECT_TRUE(TMRVCL_IsSignedIn());
  EXPECT_FALSE(TMRVU_IsSignedOutMarkerPresent());
}

// The page asks the reader when its own sync failed; only a reader's yes, given as true, signs
// out without sending.
TEST_F(AccountObjects, SignOutAnywaySignsOutWithUnsentChangesThatCannotBeSent) {
  // The client lives on between tests in one process: nothing pending from an earlier one.
  client_->TakePendingCategories();
  SignIn();
  TMRVCL_MarkAllCategoriesPending();
  // Held for the rest of the test, so the second signOut cannot succeed by having sent the changes
  // after all.
  AutoRunningExclusiveThreadsList syncing(kExclusiveSyncOrUpgrade);
  // The string 'true' is truthy in script but is not the boolean, so it counts as a plain signOut
  // and the data stays.
  Eval("account.signOut('true')");
  JoinThreads();
  ASSERT_EQ(closing_.events.size(), 1u);
  EXPECT_EQ(closing_.events[0], "close:1011:keep");
  EXPECT_TRUE(TMRVCL_IsSignedIn());

  Eval("account.signOut(true)");
  JoinThreads();
  ASSERT_EQ(closing_.events.size(), 2u);
  // Close code 0 with a delete action, although the changes were still unsent.
  EXPECT_EQ(closing_.events[1], "close:0:delete");
  EXPECT_FALSE(TMRVCL_IsSignedIn());
  EXPECT_TRUE(TMRVU_IsSignedOutMarkerPresent());
}

TEST(AccountValues, SchoolCodeTakesTheLeadingDigits) {
  // Reading stops at the first character that is no digit: "12ab" gives 12, and "0012" is read as
  // decimal 12. Text without leading digits gives 0, the code that NewAccountNeedsItsSchool sees
  // refused with 2106.
  const std::pair<const char*, int32_t> cases[] = {
      {"12ab", 12}, {"", 0}, {"ab", 0}, {"7", 7}, {"0012", 12}};
  for (const auto& [text, number] : cases) EXPECT_EQ(TMRVU_LeadingInt(text), number) << text;
}

TEST_F(AccountObjects, CardsPairWithTheirAddresses) {
  JSCreditCards cards;
  // Cards and addresses are paired by position, and the shorter list sets the length. Two cards
  // with one address give a single entry, p1 with a1, and p2 is left out.
  cards.cards = {{{"paymentId", "p1"}}, {{"paymentId", "p2"}}};
  cards.addresses = {{{"addressId", "a1"}}};
  SetGlobal("cards", JSValueVariantToPage(ctx_, JSCreditCardsVariant(cards)));
  EXPECT_EQ(EvalNumber("cards.length"), 1);
  EXPECT_EQ(EvalText("cards[0].paymentType.paymentId + '/' + cards[0].address.addressId"), "p1/a1");
}

TEST_F(AccountObjects, CloudConstantsAreFixed) {
  EXPECT_EQ(
      EvalText("JSON.stringify(cirrolink.PROGRESS_STATUS)"),
      "{\"NONE\":0,\"DOWNLOADING\":1,\"UPGRADING_ANNOTATIONS\":3,\"CREATING_COVERS\":4,\"COMPLETED\":5}");
  // Outside strict mode, script ignores an assignment to a read-only property without an error, so
  // the values have to be read back to prove that they held.
  Eval(
      "cirrolink.EVENTS.SYNCHRONIZE_COMPLETE = 'x'; cirrolink.PROGRESS_STATUS = 1; cirrolink.account = 2;");
  EXPECT_EQ(EvalText("cirrolink.EVENTS.SYNCHRONIZE_COMPLETE"), "onSynchronizeComplete");
  EXPECT_TRUE(EvalBool(
      "typeof cirrolink.PROGRESS_STATUS === 'object' && typeof cirrolink.account === 'object' &&"
      " typeof cirrolink.analytics === 'object' && cirrolink.products !== null"));
  EXPECT_EQ(EvalNumber("code(cirrolink.synchronize())"), 1007);
  EXPECT_TRUE(EvalBool(
      "Array.isArray(cirrolink.getLendOffers()) && cirrolink.getLendOffers().length === 0"));
}

TEST_F(AccountObjects, SynchronizeEndsWithTheLastTotal) {
  Eval(
      "function progress(rc, p) { calls.push(code(rc) + ':' + p.status + ',' + p.total + ',' + p.partial); }"
      "cirrolink.registerEventListener('onSynchronizeComplete', function() { calls.push('event'); });");
  JSValueRef callback = Eval("progress");
  {
    // Building the data takes the sync name through its guard, as a real synchronisation would.
    // The callback is then driven by hand, without any cloud traffic.
    JSCirrolink::SynchronizeThreadData data(callback, ctx_);
    ASSERT_EQ(data.guard.GetReturnCode().GetCode(), kReturnCode_OK);
    JSCirrolink::SynchronizeCallback sync(&data);
    // Two reports with different totals, 10 and then 12; the final call must carry the later one
    // and reads "1000:5,12,12".
    sync.DownloadingProgress(10, 4);
    sync.DownloadingProgress(12, 12);
    sync.DownloadingComplete(ReturnCode(kReturnCode_OK));
    // The name is free before the final call is delivered.
    EXPECT_FALSE(IsExclusiveThreadRunning(kExclusiveSyncOrUpgrade));
    // A late completion (the worker's after the sync thread's) adds nothing.
    sync.Complete(ReturnCode(kReturnCode_PendingOperationException), false);
  }
  // Delivery happens after data and sync have gone out of scope, so the queued calls cannot rely
  // on either of them.
  DeliverAllKeyed();
  PumpReady();
  const std::string calls = Calls();
  // Searched for and not compared whole, because progress calls and the event may stand in the
  // same text.
  EXPECT_NE(calls.find("1000:5,12,12"), std::string::npos) << calls;
  EXPECT_EQ(calls.find("1011"), std::string::npos) << calls;
}

TEST_F(AccountObjects, ConcurrentSynchronizeReports1011WithoutEvent) {
  Eval(
      "function progress(rc, p) { calls.push(code(rc) + ':' + p.status + ',' + p.total + ',' + p.partial); }"
      "cirrolink.registerEventListener('onSynchronizeComplete', function() { calls.push('event'); });");
  AutoRunningExclusiveThreadsList running(kExclusiveSyncOrUpgrade);
  // The call itself is accepted with 1000; the refusal arrives through the callback as one final
  // entry with status 5 and both counts 0.
  EXPECT_EQ(EvalNumber("code(cirrolink.synchronize(progress))"), 1000);
  DeliverAllKeyed();
  PumpReady();
  EXPECT_EQ(Calls(), "1011:5,0,0");
  // The running operation keeps its name.
  EXPECT_TRUE(IsExclusiveThreadRunning(kExclusiveSyncOrUpgrade));
  // Pumping once more shows that no event and no second final call turn up late.
  PumpReady();
  EXPECT_EQ(Calls(), "1011:5,0,0");
}

}  // namespace
}  // namespace lumo::test
