// The client facade against the loopback cloud service: start-up, credentials and headers of
// the envelope, error envelopes, re-authentication, notifications and the network-stop state.
#include "cloud/Client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cloud/WireMessage.h"
#include "cloud/external/accounts/Account.pb.h"
#include "cloud/external/community/TMTinyUrl.pb.h"
#include "cloud/tests/ClientTestSupport.h"
#include "store/Librarian.h"

namespace TMClient::test {
namespace {

using lumo::cloudsim::CloudReply;
using lumo::cloudsim::CloudRequest;

// A plain TEST without the fixture, so nothing in it has called Initialize.
TEST(ClientEvents, NetworkIsOffBeforeTheFirstInitialize) {
  EXPECT_FALSE(Client::GetInstance()->IsNetworkEnabled());
}

TEST(ClientEndpoints, EnvironmentsChooseSchemeHostAndPort) {
  CloudServiceSettings s;
  s.productionHost = "p";
  s.qualityHost = "q";
  s.developmentHost = "d";
  s.sandboxAHost = "a";
  s.sandboxBHost = "b";
  s.testHost = "t";
  s.httpPort = "9090";
  // Environments 1 to 3 give https without a port; 4, 0, 5 and 6 give http with httpPort appended.
  // 0 and 5 both lead to sandbox B, and numbers outside 0 to 6 give an empty base.
  const std::pair<int, std::string> rows[] = {{1, "https://p"},
                                              {2, "https://q"},
                                              {3, "https://d"},
                                              {4, "http://a:9090"},
                                              {0, "http://b:9090"},
                                              {5, "http://b:9090"},
                                              {6, "http://t:9090"},
                                              {7, ""},
                                              {-1, ""}};
  for (const auto& [env, base] : rows) EXPECT_EQ(s.ServiceBase(env), base) << env;
}

using ClientTest = ClientFixture;

TEST_F(ClientTest, InitializeRefusesMissingParametersAndStartsNothing) {
  for (int field = 0; field < 4; ++field) {
    // Each round starts from a new copy of the fixture's parameters, so exactly one of them is
    // missing at a time.
    ClientInitParams p = params_;
    if (field == 0) p.proxy = nullptr;
    if (field == 1) p.appVersion.clear();
    if (field == 2) p.deviceName.clear();
    if (field == 3) p.sourceId.clear();
    ReturnCode rc = client_->Initialize(p);
    EXPECT_EQ(rc.Code(), 1007) << field;
  }
  EXPECT_FALSE(client_->IsNetworkEnabled());
  // No pulse means the refusal came before the time keeper was used.
  EXPECT_EQ(time_.pulses, 0);
}

TEST_F(ClientTest, InitializeRefusesADeviceTypeOutsideOneToFour) {
  // 0 and 5 are the nearest values on either side of the accepted range, and -1 covers a negative
  // index.
  for (int index : {0, 5, -1}) {
    params_.deviceTypeIndex = index;
    ReturnCode rc = client_->Initialize(params_);
    EXPECT_EQ(rc.Code(), 1007) << index;
    EXPECT_EQ(rc.GetInfoText(), "missing parameters in initParams");
    // A refused Initialize leaves started_ false, so TearDown would not shut the client down; the
    // test does it itself before the next round.
    client_->Shutdown(false);
  }
  EXPECT_EQ(sync_.starts, 0);
}

TEST_F(ClientTest, InitializeStoresTheDeviceFactsAndKeepsAStoredSourceId) {
  params_.deviceTypeIndex = 3;
  Start();
  EXPECT_EQ(account_.writes, 1);
  // as_const selects the const operator[], so the check reads the map without going through the
  // overload used for writing.
  EXPECT_EQ(std::as_const(account_.info)["serialNumber"], "SN-1");
  EXPECT_EQ(std::as_const(account_.info)["deviceName"], "Desk");
  EXPECT_EQ(std::as_const(account_.info)["softwareVersion"], "2.0.0");
  EXPECT_EQ(std::as_const(account_.info)["deviceType"], "3");
  EXPECT_EQ(std::as_const(account_.info)["modelId"], "WINDLTC");
  EXPECT_EQ(client_->sourceId(), "SRC");
  EXPECT_EQ(time_.pulses, 1);
  EXPECT_EQ(sync_.starts, 1);
  EXPECT_TRUE(client_->IsNetworkEnabled());
  EXPECT_EQ(client_->dataFolder(), dir_.path() + "data/");
  EXPECT_EQ(client_->logFolder(), client_->dataFolder());
  // While the client runs, the shutdown event is clear and the network-allowed event is set. After
  // Shutdown both are reversed and the network-stop event is set as well, which is what the checks
  // further down compare.
  EXPECT_FALSE(client_->ClientShutdownEvent().IsSet());
  EXPECT_TRUE(client_->NetworkAllowedEvent().IsSet());
  client_->Shutdown(false);
  EXPECT_FALSE(client_->IsNetworkEnabled());
  EXPECT_TRUE(client_->ClientShutdownEvent().IsSet());
  EXPECT_TRUE(client_->NetworkStopEvent().IsSet());
  EXPECT_FALSE(client_->NetworkAllowedEvent().IsSet());
  EXPECT_EQ(sync_.shutdowns, 1);
  EXPECT_EQ(time_.shutdowns, 1);

  // Same facts: nothing written. Another source id: the stored one wins, in the agent too.
  params_.sourceId = "OTHER";
  // account_ belongs to the fixture and keeps its contents across the restart, so this start finds
  // the facts written by the first one. The write count therefore stays at 1.
  Start();
  EXPECT_EQ(account_.writes, 1);
  EXPECT_EQ(client_->sourceId(), "SRC");
  EXPECT_NE(SharedProxy().getUserAgent().find(";SRC)"), std::string::npos)
      << SharedProxy().getUserAgent();
}

// With no serial in the parameters, a start generates one and stores it. The second start does not
// reuse the stored serial, unlike the source id, which is kept.
TEST_F(ClientTest, InitializeWithoutSerialMakesANewOneEachStart) {
  params_.serialNumber.clear();
  Start();
  // Copied, because the next start overwrites the stored value.
  const std::string first = std::as_const(account_.info)["serialNumber"];
  client_->Shutdown(false);
  Start();
  const std::string second = std::as_const(account_.info)["serialNumber"];
  EXPECT_FALSE(first.empty());
  EXPECT_NE(first, second);
}

TEST_F(ClientTest, InitializeFailsWhenTheLocalUserCannotBeRead) {
  account_.failRead = true;
  // Initialize is called directly because Start() asserts code 1000. started_ stays false, hence
  // the explicit Shutdown.
  EXPECT_EQ(client_->Initialize(params_).Code(), kReturnCode_DataStoreException);
  client_->Shutdown(false);
}

// Every credential variant of the envelope, with its headers.
TEST_F(ClientTest, EnvelopeCarriesTheStoredCredentialsAndTheThreeHeaders) {
  Start();
  cloud_.SetDefaultHandler([](const CloudRequest&) { return CloudReply(); });
  struct Case {
    const char* name;
    std::string accountId, accountToken, deviceId, deviceToken;
    bool hasAuth, hasAccount, hasDevice;
    // Compared only when hasAccount is true; the 0 in the other rows is a filler.
    int64_t wantAccountId;
  };
  // A check is sent only when both its id and its token are present, so "half pairs" yields no
  // auth at all. The account id is read as a leading number: " -17x" skips the blank, stops at the
  // x and gives -17, while "abc" gives 0 and the account check is still sent with its token.
  const Case cases[] = {
      {"none", "", "", "", "", false, false, false, 0},
      {"account only", "42", "acc-tok", "", "", true, true, false, 42},
      {"device only", "", "", "dev-1", "dev-tok", true, false, true, 0},
      {"both", " -17x", "acc-tok", "dev-1", "dev-tok", true, true, true, -17},
      {"account id not a number", "abc", "acc-tok", "", "", true, true, false, 0},
      {"half pairs", "42", "", "", "dev-tok", false, false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    account_.Set("cloudAccountId", c.accountId);
    account_.Set("accountAuthToken", c.accountToken);
    account_.Set("deviceId", c.deviceId);
    account_.Set("deviceAuthToken", c.deviceToken);
    // Drops the requests of the previous row, so that exactly one is expected below.
    cloud_.ClearRequests();
    std::string out;
    ASSERT_EQ(Send("GetSchools", "payload", out).Code(), 1000);
    auto sent = cloud_.RequestsFor("GetSchools");
    ASSERT_EQ(sent.size(), 1u);
    const CloudRequest& r = sent[0];
    // The streamed headerProblems[0] is evaluated only when the check fails, that is, when the
    // list has an element; it is not touched on an empty list.
    EXPECT_TRUE(r.headerProblems.empty()) << r.headerProblems[0];
    // "?" stands in for a missing header, which keeps a header that is absent distinct from one
    // that is present but empty.
    EXPECT_EQ(r.http.Header("Tm-Command").value_or("?"), "GetSchools");
    EXPECT_EQ(r.http.Header("Tm-Swversion").value_or("?"), "2.0.0");
    EXPECT_EQ(r.http.Header("Tm-Model").value_or("?"), "WINLSTC");
    EXPECT_EQ(r.envelope.payload(), "payload");
    EXPECT_EQ(r.envelope.version(), 1);
    EXPECT_FALSE(r.envelope.has_messageid());
    ASSERT_EQ(r.envelope.has_auth(), c.hasAuth);
    // Reading auth() when it is unset returns protobuf's default instance, so both has_ checks are
    // false there and need no guard.
    EXPECT_EQ(r.envelope.auth().has_accountcheck(), c.hasAccount);
    EXPECT_EQ(r.envelope.auth().has_devicecheck(), c.hasDevice);
    if (c.hasAccount) {
      EXPECT_EQ(r.envelope.auth().accountcheck().accountid(), c.wantAccountId);
      EXPECT_EQ(r.envelope.auth().accountcheck().token(), c.accountToken);
    }
    if (c.hasDevice) {
      EXPECT_EQ(r.envelope.auth().devicecheck().deviceid(), c.deviceId);
      EXPECT_EQ(r.envelope.auth().devicecheck().token(), c.deviceToken);
    }
  }
}

TEST_F(ClientTest, AppVersionAndModelComeFromTheLocalUser) {
  Start();
  cloud_.SetDefaultHandler([](const CloudRequest&) { return CloudReply(); });
  // Changed after Start, so the new version can only show up below if the send reads the local
  // user again instead of using what Initialize saw.
  account_.Set("appVersion", "3.1.0");
  std::string out;
  ASSERT_EQ(Send("GetSchools", "", out).Code(), 1000);
  auto sent = cloud_.RequestsFor("GetSchools");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].envelope.deviceversion(), "3.1.0");
  EXPECT_EQ(sent[0].http.Header("Tm-Swversion").value_or("?"), "3.1.0");

  // Without a readable local user: no auth, "1.8.0", empty model and version headers.
  account_.failRead = true;
  // failRead is switched on only once the client runs, because Initialize itself fails when the
  // local user cannot be read. A send goes through regardless, with fallback values.
  cloud_.ClearRequests();
  ASSERT_EQ(Send("GetSchools", "", out).Code(), 1000);
  sent = cloud_.RequestsFor("GetSchools");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].headerProblems.empty());
  EXPECT_FALSE(sent[0].envelope.has_auth());
  EXPECT_EQ(sent[0].envelope.deviceversion(), "1.8.0");
  EXPECT_EQ(sent[0].http.Header("Tm-Swversion").value_or("?"), "");
  EXPECT_EQ(sent[0].http.Header("Tm-Model").value_or("?"), "");
  EXPECT_EQ(sent[0].http.Header("Tm-Command").value_or("?"), "GetSchools");
}

TEST_F(ClientTest, ReplyPayloadEmptyBodyAndABodyThatIsNoEnvelope) {
  Start();
  std::string out = "old";
  cloud_.Enqueue("GetSchools", CloudReply::WithPayloadBytes("answer"));
  ASSERT_EQ(Send("GetSchools", "", out).Code(), 1000);
  EXPECT_EQ(out, "answer");

  // Zero bytes are a valid protobuf message with no fields set, so an empty body counts as success
  // and replaces the old "answer" with an empty payload.
  cloud_.Enqueue("GetSchools", CloudReply::Body(""));
  ASSERT_EQ(Send("GetSchools", "", out).Code(), 1000);
  EXPECT_EQ(out, "");

  out = "untouched";
  // The first byte, '<', is 0x3C: field 7 (60 >> 3) with wire type 4 (60 & 7), the end of a group
  // that was never opened. The body therefore cannot parse as an envelope, and out keeps its
  // earlier value.
  cloud_.Enqueue("GetSchools", CloudReply::Body("<html>proxy login</html>"));
  ReturnCode rc = Send("GetSchools", "", out);
  EXPECT_EQ(rc.Code(), kReturnCode_GenericErrorException);
  EXPECT_TRUE(rc.IsError());
  EXPECT_EQ(out, "untouched");
}

// The reply holds an error, a framework error, a payload and a notification at once. Only the
// error takes effect: AD1002 would otherwise start a re-authentication, the payload would land in
// out, and SYNC_AN would leave flag 1 pending.
TEST_F(ClientTest, ErrorEnvelopeBeatsFrameworkErrorAndNotifications) {
  Start();
  CloudReply both = CloudReply::WithError("AB1234", "bad thing");
  both.envelope.mutable_frameworkerror()->set_errorcode("AD1002");
  both.envelope.mutable_frameworkerror()->set_errortext("expired");
  both.envelope.set_payload("payload");
  both.Notify(notification::SYNC_AN);
  cloud_.Enqueue("GetSchools", both);
  std::string out = "untouched";
  ReturnCode rc = Send("GetSchools", "", out);
  // 2001 is the client's code for an error reported by the service; the service's own code is kept
  // in GetCodeString().
  EXPECT_EQ(rc.Code(), 2001);
  EXPECT_EQ(rc.GetCodeString(), "AB1234");
  EXPECT_EQ(out, "untouched");
  EXPECT_EQ(account_.reauths, 0);
  EXPECT_FALSE(client_->HasPendingCategories());
}

TEST_F(ClientTest, FrameworkErrorIsReturnedWithItsCode) {
  Start();
  // Any code but AD1002 would serve here, as that is the one the other tests use to trigger
  // re-authentication.
  cloud_.Enqueue("GetSchools", CloudReply::WithFrameworkError("AB0042", "no"));
  std::string out = "untouched";
  ReturnCode rc = Send("GetSchools", "", out);
  EXPECT_EQ(rc.Code(), 2001);
  EXPECT_EQ(rc.GetCodeString(), "AB0042");
  EXPECT_EQ(out, "untouched");
  EXPECT_EQ(account_.reauths, 0);
}

TEST_F(ClientTest, ExpiredTokenReauthenticatesOnceAndResendsQuietly) {
  Start();
  account_.Set("cloudAccountId", "7");
  account_.Set("accountAuthToken", "stale");
  // The two queued replies are used up in order: the first send gets the expired error, the resend
  // gets the answer. In between, the client calls the account double, which stores
  // "fresh-account-token", and the resend picks that up from the local user.
  cloud_.Enqueue("GetSchools", CloudReply::WithFrameworkError("AD1002", "expired"));
  cloud_.Enqueue("GetSchools", CloudReply::WithPayloadBytes("fresh answer"));
  std::string out;
  ReturnCode rc = Send("GetSchools", "request", out);
  ASSERT_EQ(rc.Code(), 1000) << rc.Describe();
  EXPECT_EQ(out, "fresh answer");
  EXPECT_EQ(account_.reauths, 1);
  auto sent = cloud_.RequestsFor("GetSchools");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].envelope.auth().accountcheck().token(), "stale");
  EXPECT_EQ(sent[1].envelope.auth().accountcheck().token(), "fresh-account-token");
  EXPECT_EQ(sent[1].envelope.payload(), "request");

  // The resend is quiet: the request envelope is logged once, for the first send.
  const std::string log = StopAndReadLog();
  // Each search resumes one character past the previous hit, so a line is not counted twice.
  size_t logged = 0;
  for (size_t at = log.find("EnvelopeRequestV1:"); at != std::string::npos;
       at = log.find("EnvelopeRequestV1:", at + 1)) {
    ++logged;
  }
  EXPECT_EQ(logged, 1u);
}

TEST_F(ClientTest, ExpiredTokenAgainAfterReauthEndsWithoutASecondOne) {
  Start();
  // A standing handler instead of queued replies: it would answer a third send as well, so the
  // count of 2 below shows that the client itself stopped.
  cloud_.On("GetSchools", [](const CloudRequest&) {
    return CloudReply::WithFrameworkError("AD1002", "expired");
  });
  std::string out = "untouched";
  ReturnCode rc = Send("GetSchools", "", out);
  EXPECT_EQ(rc.GetCodeString(), "AD1002");
  EXPECT_EQ(rc.GetInfoText(), "attempted to resend message after re-auth");
  EXPECT_EQ(account_.reauths, 1);
  EXPECT_EQ(cloud_.RequestsFor("GetSchools").size(), 2u);
  EXPECT_EQ(out, "untouched");
}

TEST_F(ClientTest, NoReauthForRegisterAccountOrWhenSwitchedOffOrWhenItFails) {
  Start();
  cloud_.SetDefaultHandler(
      [](const CloudRequest&) { return CloudReply::WithFrameworkError("AD1002", "expired"); });
  std::string out;
  // Registering an account is itself exempt from re-authentication, so the expired error comes
  // straight back.
  EXPECT_EQ(Send("EndpointRegisterAccount", "", out).GetCodeString(), "AD1002");
  // The last two arguments are quiet = false and noReauth = true.
  EXPECT_EQ(Send("GetSchools", "", out, false, true).GetCodeString(), "AD1002");
  EXPECT_EQ(account_.reauths, 0);
  // Two sends and two requests: neither was repeated.
  EXPECT_EQ(cloud_.Requests().size(), 2u);

  account_.failReauth = true;
  ReturnCode rc = Send("GetSchools", "", out);
  // When re-authentication fails, its own code is returned in place of AD1002. The request is not
  // sent again, so the total rises only from 2 to 3.
  EXPECT_EQ(rc.Code(), kReturnCode_NetworkException);
  EXPECT_EQ(rc.GetInfoText(), "attempted to re-auth account");
  EXPECT_EQ(account_.reauths, 1);
  EXPECT_EQ(cloud_.Requests().size(), 3u);
}

TEST_F(ClientTest, NotificationsSetPendingCategoriesAndScheduleSync) {
  Start();
  struct Case {
    int category;
    uint32_t flags;
  };
  // Each category with a flag sets its own bit, so flags can be combined by OR. The rows with 0
  // are accepted without leaving anything pending, and the payload is still delivered.
  const Case cases[] = {{notification::SW, 0},
                        {notification::SYNC, 0},
                        {notification::ABC, 0},
                        {notification::REFCR, 0},
                        {notification::SQFR, 0},
                        {notification::SYNC_RP, 4},
                        {notification::SYNC_BO, 2},
                        {notification::SYNC_AN, 1},
                        {notification::SYNC_LO, 128},
                        {notification::LRFR, 256},
                        {notification::LIST, 512},
                        {notification::SYSTEM_SOFTWARE, 0},
                        {notification::SYNC_DC, 0},
                        {notification::SYNC_DC_TIME, 0},
                        {99, 0}};
  for (const Case& c : cases) {
    CloudReply reply = CloudReply::WithPayloadBytes("p");
    // 99 goes through the raw call, so the number is not cast to an enum that has no such value.
    if (c.category == 99) {
      reply.NotifyRawCategory(99);
    } else {
      reply.Notify(static_cast<notification::NotificationCategory>(c.category));
    }
    cloud_.Enqueue("GetSchools", reply);
    std::string out;
    ASSERT_EQ(Send("GetSchools", "", out).Code(), 1000) << c.category;
    EXPECT_EQ(out, "p");
    // Taking the flags also clears them, so each row starts from zero and sees only its own bit.
    EXPECT_EQ(client_->TakePendingCategories(), c.flags) << c.category;
  }
  EXPECT_FALSE(client_->HasPendingCategories());

  // Several at once accumulate; a schedule with a time reaches the sync service.
  CloudReply many = CloudReply::WithPayloadBytes("");
  many.Notify(notification::SYNC_BO).Notify(notification::LIST);
  many.Notify(notification::SYNC_TIME, "2026-12-19T05:00:00Z");
  // A schedule without a time is ignored, which is why only one entry is expected in scheduled.
  many.Notify(notification::SYNC_TIME);
  many.NotifyRawCategory(42);
  cloud_.Enqueue("GetSchools", many);
  std::string out;
  ASSERT_EQ(Send("GetSchools", "", out).Code(), 1000);
  EXPECT_TRUE(client_->HasPendingCategories());
  // The expected result is the 4 just passed in, not the combined set. Taking then returns
  // everything gathered so far: 2 + 512 + 4 = 518.
  EXPECT_EQ(client_->AddPendingCategories(4), 4u);
  EXPECT_EQ(client_->TakePendingCategories(), 2u | 512u | 4u);
  ASSERT_EQ(sync_.scheduled.size(), 1u);
  // FakeSync appends " forced" when force is true, so the bare time also shows that the client
  // passed false.
  EXPECT_EQ(sync_.scheduled[0], "2026-12-19T05:00:00Z");
}

TEST_F(ClientTest, TokensNeverReachTheLog) {
  Start();
  account_.Set("cloudAccountId", "7");
  account_.Set("accountAuthToken", "SECRET-ACCOUNT-TOKEN");
  account_.Set("deviceId", "dev");
  account_.Set("deviceAuthToken", "SECRET-DEVICE-TOKEN");
  cloud_.SetDefaultHandler([](const CloudRequest&) { return CloudReply(); });
  std::string out;
  ASSERT_EQ(Send("GetSchools", "", out).Code(), 1000);
  const std::string log = StopAndReadLog();
  // Without this check, a log that lacks the envelope altogether would pass the two token checks
  // below.
  EXPECT_NE(log.find("EnvelopeRequestV1:"), std::string::npos);
  EXPECT_EQ(log.find("SECRET-ACCOUNT-TOKEN"), std::string::npos);
  EXPECT_EQ(log.find("SECRET-DEVICE-TOKEN"), std::string::npos);
  EXPECT_NE(log.find("ClientAPI has completed shutting down"), std::string::npos);
}

TEST_F(ClientTest, StoppedNetworkStopsTheTransport) {
  Start();
  cloud_.SetDefaultHandler([](const CloudRequest&) { return CloudReply(); });
  // Stopping the network is reversible: StartNetwork makes sends work again without another
  // Initialize.
  client_->StopNetwork();
  EXPECT_FALSE(client_->IsNetworkEnabled());
  std::string out;
  EXPECT_TRUE(Send("GetSchools", "", out).IsError());
  client_->StartNetwork();
  EXPECT_TRUE(client_->IsNetworkEnabled());
  EXPECT_EQ(Send("GetSchools", "", out).Code(), 1000);
}

TEST_F(ClientTest, UnknownEnvironmentEndsWithTheTransportFailure) {
  // 7 has no service base, yet Initialize still succeeds. The fault appears only on sending, and
  // no request reaches the service.
  params_.environment = 7;
  Start();
  EXPECT_EQ(client_->EndpointUrl(), "");
  std::string out;
  EXPECT_TRUE(Send("GetSchools", "", out).IsError());
  EXPECT_TRUE(cloud_.Requests().empty());
}

TEST_F(ClientTest, ShutdownWritesCachedRowsAndDropsTheDatabaseWhenAsked) {
  Start();
  {
    // The block ends the lock's lifetime before Shutdown runs. Nothing here saves the row
    // explicitly, so finding it after the restart shows that Shutdown wrote it.
    TMInternal::LibrarianLock lib(TMInternal::LibrarianLock::Mode::Locked);
    lib->getTable("ReadPositionV1").getRow("rp-1").getField("position").assignString("page 12");
  }
  ASSERT_EQ(client_->Shutdown(false).Code(), 1000);
  // Set by hand after a direct Shutdown, so that TearDown does not shut down again if the next
  // Start fails.
  started_ = false;
  Start();
  {
    TMInternal::LibrarianLock lib(TMInternal::LibrarianLock::Mode::Locked);
    EXPECT_EQ(lib->getTable("ReadPositionV1").getRow("rp-1").getField("position").getString(),
              "page 12");
  }
  // True drops the database, so the row that survived the previous restart must be gone after this
  // one.
  ASSERT_EQ(client_->Shutdown(true).Code(), 1000);
  started_ = false;
  Start();
  {
    TMInternal::LibrarianLock lib(TMInternal::LibrarianLock::Mode::Locked);
    EXPECT_FALSE(lib->getTable("ReadPositionV1").hasRow("rp-1"));
  }
}

// Flags set by replies on several threads at once are all kept.
TEST_F(ClientTest, ConcurrentNotificationsLoseNoFlag) {
  Start();
  cloud_.SetDefaultHandler([](const CloudRequest& r) {
    // The map is const and only read, so handlers may use it from several threads at once. at()
    // throws for a command that is not listed.
    static const std::map<std::string, notification::NotificationCategory> kByCommand = {
        {"A", notification::SYNC_RP},
        {"B", notification::SYNC_BO},
        {"C", notification::SYNC_AN},
        {"D", notification::SYNC_LO}};
    CloudReply reply;
    reply.Notify(kByCommand.at(r.command));
    return reply;
  });
  uint32_t taken = 0;
  std::vector<std::thread> threads;
  for (const char* command : {"A", "B", "C", "D"}) {
    threads.emplace_back([this, command] {
      for (int i = 0; i < 5; ++i) {
        // out and the callback are local to each send; the threads share only the client and the
        // service.
        std::string out;
        CallbackBase plain;
        EXPECT_EQ(client_->SendToCloud(command, 1, "", out, true, false, plain).Code(), 1000);
      }
    });
  }
  // Flags are taken while the threads are still adding them, so a take that is not atomic could
  // drop a bit set in between. The take after the joins collects whatever arrived after this loop.
  for (int i = 0; i < 50; ++i) taken |= client_->TakePendingCategories();
  for (auto& t : threads) t.join();
  taken |= client_->TakePendingCategories();
  // 4 + 2 + 1 + 128 = 135, one bit for each command.
  EXPECT_EQ(taken, 4u | 2u | 1u | 128u);
}

TEST_F(ClientTest, ShortLinkAndServiceTime) {
  Start();
  std::string link = "unset";
  // An empty link is refused before anything is sent.
  EXPECT_EQ(client_->CreateTMTinyURL("", link).Code(), 1007);
  EXPECT_TRUE(cloud_.Requests().empty());

  cloud_.On("CreateTMTinyUrl", [](const CloudRequest& r) {
    community::CreateTMTinyUrlRequestV1 request;
    r.PayloadAs(&request);
    community::CreateTMTinyUrlResponseV1 reply;
    // The scheme prefix is 8 characters long, so substr(8, 3) picks "abc" out of "abcdef".
    reply.set_tinyurl("https://t.example/" + std::string(request.link().substr(8, 3)));
    return CloudReply::WithPayload(reply);
  });
  ASSERT_EQ(client_->CreateTMTinyURL("https://abcdef", link).Code(), 1000);
  EXPECT_EQ(link, "https://t.example/abc");

  // The queued reply is used ahead of the handler set above. It has no payload, which gives 1005
  // and leaves the earlier link in place.
  cloud_.Enqueue("CreateTMTinyUrl", CloudReply());
  EXPECT_EQ(client_->CreateTMTinyURL("https://abcdef", link).Code(), 1005);
  EXPECT_EQ(link, "https://t.example/abc");

  // Start values that differ from the defaults, so the 0 and "" below prove that both outputs were
  // written.
  int64_t time = -1;
  std::string text = "unset";
  account::GetUTCTimeResponseV1 none;
  none.set_strutctime("");  // a present but empty field keeps the payload non-empty
  cloud_.Enqueue("GetUTCTime", CloudReply::WithPayload(none));
  ASSERT_EQ(client_->GetUTCTime(time, text).Code(), 1000);
  EXPECT_EQ(time, 0);
  EXPECT_EQ(text, "");

  account::GetUTCTimeResponseV1 full;
  full.set_lngutctime(1766120000);
  full.set_strutctime("2025-12-19 05:33:20");
  cloud_.Enqueue("GetUTCTime", CloudReply::WithPayload(full));
  ASSERT_EQ(client_->GetUTCTime(time, text).Code(), 1000);
  EXPECT_EQ(time, 1766120000);
  EXPECT_EQ(text, "2025-12-19 05:33:20");

  // Neither a missing payload (1005) nor a service error (2001) may overwrite the time from the
  // last good reply.
  cloud_.Enqueue("GetUTCTime", CloudReply());
  EXPECT_EQ(client_->GetUTCTime(time, text).Code(), 1005);
  cloud_.Enqueue("GetUTCTime", CloudReply::WithError("AB0001", "down"));
  EXPECT_EQ(client_->GetUTCTime(time, text).Code(), 2001);
  EXPECT_EQ(time, 1766120000);
}

}  // namespace
}  // namespace TMClient::test
