// Device registration, sign-in, re-authentication, account creation, sign-out and schools
// against the loopback service's account model.
#include <gtest/gtest.h>

#include <utility>

#include "cloud/WireMessage.h"
#include "cloud/external/accounts/Account.pb.h"
#include "cloud/external/accounts/Device.pb.h"
#include "cloud/external/accounts/LumoStudy.pb.h"
#include "cloudops/tests/account/AccountTestSupport.h"

namespace account_test {
namespace {

using lumo::cloudsim::CloudReply;
using lumo::cloudsim::CloudRequest;
using lumo::cloudsim::LoopbackAccountModel;
using AccountTest = AccountFixture;

// Builds a GetSchools reply from id and name pairs. State and country are fixed at "NY" and "US"
// for each school, so a test that checks those two fields compares against these constants and
// varies only the id and name.
CloudReply Schools(std::initializer_list<std::pair<int, const char*>> schools) {
  account::GetSchoolsResponseV1 reply;
  for (const auto& [id, name] : schools) {
    auto* s = reply.add_schools();
    s->set_id(id);
    s->set_name(name);
    s->set_state("NY");
    s->set_country("US");
  }
  return CloudReply::WithPayload(reply);
}

// Follows one registration from an empty serial number to the stored token. The values depend on
// each other in order: serial, unique id, id string, then pass phrase, hash key and device hash,
// so the first expectation that fails points at the step that broke.
TEST_F(AccountTest, RegistrationMakesTheDeviceIdentityAndTheServiceAcceptsItsHash) {
  Start();
  // The serial is emptied after Start, because Start is what fills in the device fields. With it
  // empty, registration has to make a serial of its own, which must be 26 characters long.
  SetItems({{"serialNumber", ""}});
  ASSERT_EQ(account_.RegisterDevice().Code(), kReturnCode_OK);

  const PropertyMap info = Info();
  const std::string serial = info["serialNumber"];
  EXPECT_EQ(serial.size(), 26u);
  EXPECT_EQ(info["uniqueId"], "Windows-LSTC-" + serial);
  // std::stoi throws on text that isn't a number, so an empty deviceRand also fails the test here.
  const int rand = std::stoi(info["deviceRand"]);
  EXPECT_GE(rand, 1);
  EXPECT_LE(rand, 9998);
  // With a deviceRand of 77 the id string would read "Windows-LSTC-<serial>|WINLSTC|77". The hash
  // is made over this text, so its parts and separators must match what the service puts together.
  EXPECT_EQ(info["deviceIdString"], info["uniqueId"] + "|WINLSTC|" + info["deviceRand"]);
  EXPECT_EQ(info["softwareVersion"], "2.0.0");
  EXPECT_EQ(info["passPhrase"], model_.PassPhraseOf(info["uniqueId"], "WINLSTC"));
  EXPECT_EQ(info["hashPrivateKey"], Account::HashKeyOf(info["passPhrase"]));
  EXPECT_EQ(info["hashPrivateKey"].size(), 24u);
  // The service model computes the expected hash from the four parts on its own side. This catches
  // a client that is consistent with itself but disagrees with the service.
  EXPECT_EQ(info["deviceHash"],
            LoopbackAccountModel::ExpectedDeviceHash(info["passPhrase"], info["uniqueId"],
                                                     "WINLSTC", info["deviceRand"]));
  // A 64-bit id keeps all its digits.
  EXPECT_EQ(info["deviceId"], std::to_string(LoopbackAccountModel::kFirstDeviceId));
  EXPECT_TRUE(model_.DeviceTokenIs(info["uniqueId"], info["deviceAuthToken"]));
  // Registration and sign-in are separate states: the device token alone doesn't make IsSignedIn
  // true.
  EXPECT_TRUE(account_.IsDeviceRegistered());
  EXPECT_FALSE(account_.IsSignedIn());

  const auto sent = cloud_.RequestsFor("EndpointRegister");
  ASSERT_EQ(sent.size(), 1u);
  device::DeviceAuthRequestV1 request;
  ASSERT_TRUE(sent[0].PayloadAs(&request));
  // The request's serialnum field carries the whole unique id with its prefix, not the bare
  // 26-character serial.
  EXPECT_EQ(request.device().serialnum(), info["uniqueId"]);
  EXPECT_EQ(request.device().buildnumber(), "0.1");
  EXPECT_EQ(request.device().endpointtype(), "native services clientapi");
  EXPECT_EQ(request.device().softwareversion(), "2.0.0");

  // Registered already: nothing is sent.
  EXPECT_EQ(account_.RegisterDevice().Code(), kReturnCode_OK);
  EXPECT_EQ(cloud_.RequestsFor("EndpointRegister").size(), 1u);
}

// Types 1 and 2 each give a prefix, while 3 and 4 end with 1007 before anything is sent. The last
// case shows that type 3 is accepted once an id string is stored, because the type is consulted
// only while that string is being made.
TEST_F(AccountTest, TheDeviceTypeChoosesTheUniqueIdOnlyWhileTheIdStringIsMade) {
  struct Case {
    const char* type;
    bool storedIdString;
    int code;
    // A null prefix marks a case that must fail without a request and without leaving an id string
    // behind.
    const char* prefix;
  };
  const Case cases[] = {{"1", false, 1000, "Windows-LSTC-"},
                        {"2", false, 1000, "Mac-LSTC-"},
                        {"3", false, 1007, nullptr},
                        {"4", false, 1007, nullptr},
                        {"3", true, 1000, "Stored-"}};
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("type ") + c.type + (c.storedIdString ? " with id string" : ""));
    // Each case starts without an identity. If the id string of the case before were left in place
    // it would be used again, and the new device type would have no effect. The token is emptied
    // too, so that IsDeviceRegistered speaks for this case alone.
    SetItems({{"deviceType", c.type},
              {"deviceIdString", ""},
              {"uniqueId", ""},
              {"deviceHash", ""},
              {"deviceRand", ""},
              {"deviceAuthToken", ""}});
    // The stored parts agree with each other: "Stored-1", the model "WINLSTC" and 77 joined by
    // bars give the id string. The service recomputes the hash from those parts, so a mismatch
    // would be refused there.
    if (c.storedIdString) {
      SetItems({{"uniqueId", "Stored-1"},
                {"deviceRand", "77"},
                {"deviceIdString", "Stored-1|WINLSTC|77"}});
    }
    // Drops the requests of earlier cases, so that an empty list below proves this case was
    // refused locally.
    cloud_.ClearRequests();
    EXPECT_EQ(account_.Cloud_EndpointRegister().Code(), c.code);
    const PropertyMap info = Info();
    if (c.prefix) {
      // rfind with position 0 can match only at the start, which makes this a prefix test:
      // "Stored-1" passes for "Stored-".
      EXPECT_EQ(info["uniqueId"].rfind(c.prefix, 0), 0u) << info["uniqueId"];
      EXPECT_TRUE(account_.IsDeviceRegistered());
    } else {
      EXPECT_TRUE(cloud_.Requests().empty());
      EXPECT_EQ(info["deviceIdString"], "");
    }
  }
}

// A hash made from a wrong pass phrase is refused by the service, and a stored hash is used
// again without asking for the pass phrase.
TEST_F(AccountTest, AWrongPassPhraseIsRefusedByTheHashCheckAndTheStoredHashIsReused) {
  Start();
  ASSERT_EQ(account_.RegisterDevice().Code(), kReturnCode_OK);
  const PropertyMap info = Info();
  // The id string is the real one and only the pass phrase differs, so a refusal can come only
  // from the hash comparison.
  const std::string wrong =
      Account::DeviceHashOf(info["deviceIdString"], Account::HashKeyOf("not the phrase"));
  // Both checks guard the setup: an empty hash would be made anew instead of being refused, and
  // one equal to the right hash would be accepted.
  ASSERT_FALSE(wrong.empty());
  ASSERT_NE(wrong, info["deviceHash"]);
  SetItems({{"deviceHash", wrong}});

  // Cloud_EndpointRegister sends even though the device is registered, unlike RegisterDevice,
  // which returns early. A refusal therefore also takes away the registration that the device had.
  ReturnCode rc = account_.Cloud_EndpointRegister();
  EXPECT_TRUE(rc.IsError());
  EXPECT_EQ(rc.GetCodeString(), LoopbackAccountModel::kHashRefused);
  EXPECT_FALSE(account_.IsDeviceRegistered());
  // The one pass phrase request belongs to the first registration. The count stays at 1 here and
  // after the retry below, so both calls took the stored hash.
  EXPECT_EQ(cloud_.RequestsFor("EndpointGetPassPhrase").size(), 1u);

  SetItems({{"deviceHash", info["deviceHash"]}});
  EXPECT_EQ(account_.Cloud_EndpointRegister().Code(), kReturnCode_OK);
  EXPECT_TRUE(account_.IsDeviceRegistered());
  EXPECT_EQ(cloud_.RequestsFor("EndpointGetPassPhrase").size(), 1u);
}

// Feeds damaged replies to a registration whose request is in order. The checks run in the order
// device id, token, token text, and each has its own message, so a case lacks just the part that
// its message names.
TEST_F(AccountTest, ARegistrationReplyWithoutItsContentLeavesTheDeviceUnregistered) {
  struct Case {
    const char* name;
    std::string payload;
    int code;
    const char* info;
  };
  // Builds the reply piece by piece. A negative id leaves deviceid unset, while 0 sets it
  // explicitly; both must be treated as missing. With token true and text false, the token message
  // is present but holds only its type.
  auto reply = [](int64_t id, bool token, bool text) {
    device::DeviceAuthResponseV1 r;
    if (id >= 0) r.set_deviceid(id);
    if (token) r.mutable_devicetoken()->set_type("device");
    if (text) r.mutable_devicetoken()->set_token("t");
    return TMClient::SerializeWireMessage(r);
  };
  const Case cases[] = {
      {"device id 0", reply(0, true, true), 1005,
       "EndpointRegister response contained no deviceid"},
      {"no device id", reply(-1, true, true), 1005,
       "EndpointRegister response contained no deviceid"},
      {"no token", reply(5, false, false), 1005,
       "EndpointRegister response contained no devicetoken"},
      {"token without text", reply(5, true, false), 1005,
       "EndpointRegister response contained no devicetoken.token"},
      {"empty reply", "", 1007, nullptr},
  };
  Start();
  // The device is registered first, so the first case shows that a bad reply removes an existing
  // registration. The later cases start unregistered and show that a bad reply doesn't bring one
  // about.
  ASSERT_EQ(account_.RegisterDevice().Code(), kReturnCode_OK);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A queued reply is used once, ahead of the account model's own answer, so each case queues
    // its own.
    cloud_.Enqueue("EndpointRegister", CloudReply::WithPayloadBytes(c.payload));
    ReturnCode rc = account_.Cloud_EndpointRegister();
    EXPECT_EQ(rc.Code(), c.code);
    // A null text means that only the code is compared, as for the empty reply.
    if (c.info) {
      EXPECT_EQ(rc.GetInfoText(), c.info);
    }
    EXPECT_FALSE(account_.IsDeviceRegistered());
  }
}

// Walks through the checks in their order: arguments, then device registration, then the service.
// Each stage is reached only when the one before it passes.
TEST_F(AccountTest, SignInChecksItsArgumentsAndTheDeviceFirst) {
  Start();
  model_.AddAccount(kEmail, kPassword, "Ada", "Lovelace");
  EXPECT_EQ(account_.SignIn("", "").Code(), kReturnCode_IllegalArgumentException);
  // The arguments are valid now, so the missing device registration decides. The empty request
  // list below covers both refusals.
  EXPECT_EQ(account_.SignIn(kEmail, kPassword).Code(), kReturnCode_AlreadyRegisteredException);
  EXPECT_TRUE(cloud_.Requests().empty());
  ASSERT_EQ(account_.RegisterDevice().Code(), kReturnCode_OK);

  // A wrong password is refused by the service; the account stays signed out.
  ReturnCode wrong = account_.SignIn(kEmail, "wrong");
  // The refused attempt still leaves its e-mail stored, and SignInWithPassword below relies on
  // that, as it is given only a password.
  EXPECT_EQ(wrong.GetCodeString(), LoopbackAccountModel::kBadCredentials);
  EXPECT_FALSE(account_.IsSignedIn());

  // The stored e-mail signed in again with the right password.
  ASSERT_EQ(account_.SignInWithPassword(kPassword).Code(), kReturnCode_OK);
  EXPECT_TRUE(account_.IsSignedIn());
  const PropertyMap info = Info();
  EXPECT_EQ(info["cloudAccountId"], std::to_string(LoopbackAccountModel::kFirstAccountId));
  EXPECT_EQ(info["cloudCustId"], model_.FindAccount(kEmail)->custId);
  EXPECT_EQ(info["firstName"], "Ada");
  EXPECT_EQ(info["lastName"], "Lovelace");
  // The password that was accepted is kept, not the refused "wrong". A later re-authentication
  // uses this stored value.
  EXPECT_EQ(info["password"], kPassword);

  // Signed in already: 1000 without an exchange.
  const size_t before = cloud_.Requests().size();
  EXPECT_EQ(account_.SignIn(kEmail, kPassword).Code(), kReturnCode_OK);
  EXPECT_EQ(cloud_.Requests().size(), before);

  // The log is read last because this stops the client. Both "Missing" messages stem from the one
  // call with two empty arguments, so that check reports each missing argument instead of ending
  // at the first.
  const std::string log = StopAndReadLog();
  EXPECT_NE(log.find("Missing username! Please specify."), std::string::npos);
  EXPECT_NE(log.find("Missing password! Please specify."), std::string::npos);
  EXPECT_NE(log.find("TMClient::Account::SignIn"), std::string::npos);
}

// Register, sign in, the token expires: exactly one re-authentication and one resend.
TEST_F(AccountTest, AnExpiredTokenIsRenewedByExactlyOneReauthentication) {
  StartSignedIn();
  // The handler runs only for a request with a valid account token; with an expired one the model
  // answers for it. GetSchools requests are still recorded in either case, which the counts below
  // depend on.
  model_.ServeSignedIn("GetSchools", [](const CloudRequest&) {
    return Schools({{4, "North High"}});
  });
  PropertyMapList schools;
  ASSERT_EQ(account_.GetSchools(schools).Code(), kReturnCode_OK);
  const std::string firstToken = Info()["accountAuthToken"];
  ASSERT_EQ(model_.AccountTokensIssued(), 1);

  model_.ExpireAccountTokens();
  ASSERT_EQ(account_.GetSchools(schools).Code(), kReturnCode_OK);
  // GetSchools appends, so two successful calls give two rows. The exchange that met the expired
  // token added none.
  ASSERT_EQ(schools.size(), 2u);
  EXPECT_EQ(std::as_const(schools[1])["name"], "North High");
  // One request is the sign-in and the other the renewal. The three GetSchools requests are the
  // first call, the one refused for its token, and the resend.
  EXPECT_EQ(cloud_.RequestsFor("EndpointRegisterAccount").size(), 2u);
  EXPECT_EQ(cloud_.RequestsFor("GetSchools").size(), 3u);
  EXPECT_EQ(model_.AccountTokensIssued(), 2);
  EXPECT_NE(Info()["accountAuthToken"], firstToken);
  EXPECT_TRUE(account_.IsSignedIn());

  // A resend that meets an expired token again ends there.
  cloud_.On("GetSchools", [](const CloudRequest&) {
    // From here on every GetSchools request is answered as expired, whatever token it carries, so
    // renewing the token can't help.
    return CloudReply::WithFrameworkError(LoopbackAccountModel::kExpiredToken, "expired");
  });
  ReturnCode rc = account_.GetSchools(schools);
  EXPECT_EQ(rc.GetCodeString(), "AD1002");
  EXPECT_EQ(rc.GetInfoText(), "attempted to resend message after re-auth");
  // One call adds a single re-authentication (2 to 3) and two sends (3 to 5). Without the limit of
  // one resend, client and service would go on like this without end.
  EXPECT_EQ(cloud_.RequestsFor("EndpointRegisterAccount").size(), 3u);
  EXPECT_EQ(cloud_.RequestsFor("GetSchools").size(), 5u);
}

TEST_F(AccountTest, AReauthenticationThatIsRefusedLeavesTheAccountSignedOut) {
  StartSignedIn();
  model_.ServeSignedIn("GetSchools", [](const CloudRequest&) {
    return Schools({{4, "North High"}});
  });
  model_.ExpireAccountTokens();
  // The re-authentication takes the stored password, so changing it after sign-in makes the
  // service refuse the renewal while the first sign-in stays valid up to that point.
  SetItems({{"password", "changed elsewhere"}});
  PropertyMapList schools;
  ReturnCode rc = account_.GetSchools(schools);
  // The code is the service's own refusal and the text tells where it happened, so a caller can
  // tell bad credentials from a failed school request.
  EXPECT_EQ(rc.GetCodeString(), LoopbackAccountModel::kBadCredentials);
  EXPECT_EQ(rc.GetInfoText(), "attempted to re-auth account");
  EXPECT_FALSE(account_.IsSignedIn());
  EXPECT_TRUE(schools.empty());
}

// After sign-in no secret is in the key-value table or anywhere in the client log.
TEST_F(AccountTest, NoSecretReachesTheKeyValueTableOrTheLog) {
  StartSignedIn();
  model_.ServeSignedIn("GetSchools", [](const CloudRequest&) {
    return Schools({{4, "North High"}});
  });
  // Forces a re-authentication, so that the messages written on that path are searched too, not
  // only those of the first sign-in.
  model_.ExpireAccountTokens();
  PropertyMapList schools;
  ASSERT_EQ(account_.GetSchools(schools).Code(), kReturnCode_OK);

  const PropertyMap info = Info();
  std::vector<std::pair<std::string, std::string>> secrets;
  for (const char* name : {"password", "passPhrase", "hashPrivateKey", "deviceHash",
                           "deviceAuthToken", "accountAuthToken"}) {
    // An empty value would be found at position 0 of any text and be reported as a leak, so each
    // secret must be filled before the search means anything.
    ASSERT_FALSE(info[name].empty()) << name;
    secrets.emplace_back(name, info[name]);
  }
  // The table is read through a separate connection while the client is still running, so this
  // sees the stored form of the values and not what the client hands back.
  for (const auto& row : KeyValueTable()) {
    for (const auto& [name, value] : secrets) EXPECT_EQ(row.find(value), std::string::npos) << name;
  }
  const std::string log = StopAndReadLog();
  // These two lines show that the log is detailed enough and covers both the sign-in and the
  // renewal. Without them an empty log would pass the search below.
  ASSERT_NE(log.find("received RegisterAccountDeviceResponseV1"), std::string::npos);
  ASSERT_NE(log.find("account auth token expired, attempting to re-auth"), std::string::npos);
  for (const auto& [name, value] : secrets) EXPECT_EQ(log.find(value), std::string::npos) << name;
}

TEST_F(AccountTest, CreateAccountKeepsTheGivenNamesAndSignsIn) {
  Start();
  // The e-mail and the security answer are each left out once. The third call has complete
  // arguments and fails only for want of a device identity, and none of the three reaches the
  // service.
  EXPECT_EQ(account_.CreateAccount("", "Grace", "Hopper", "pw", 3, "answer").Code(),
            kReturnCode_IllegalArgumentException);
  EXPECT_EQ(account_.CreateAccount("g@example.org", "Grace", "Hopper", "pw", 3, "").Code(),
            kReturnCode_IllegalArgumentException);
  // No device identity yet.
  EXPECT_EQ(account_.CreateAccount("g@example.org", "Grace", "Hopper", "pw", 3, "answer").Code(),
            kReturnCode_NotFoundException);
  EXPECT_TRUE(cloud_.Requests().empty());

  ASSERT_EQ(account_.RegisterDevice().Code(), kReturnCode_OK);
  ReturnCode rc = account_.CreateAccount("g@example.org", "Grace", "Hopper", "pw", 3, "answer");
  ASSERT_EQ(rc.Code(), kReturnCode_OK) << rc.Describe();
  EXPECT_TRUE(account_.IsSignedIn());
  const PropertyMap info = Info();
  EXPECT_EQ(info["firstName"], "Grace");
  EXPECT_EQ(info["lastName"], "Hopper");
  EXPECT_EQ(info["email"], "g@example.org");
  EXPECT_EQ(info["password"], "pw");
  // No account was added to the model beforehand, so the created one gets the first id.
  EXPECT_EQ(info["cloudAccountId"], std::to_string(LoopbackAccountModel::kFirstAccountId));

  const auto sent = cloud_.RequestsFor("EndpointCreateAccount");
  ASSERT_EQ(sent.size(), 1u);
  account::CreateAccountRequestV1 request;
  ASSERT_TRUE(sent[0].PayloadAs(&request));
  // The question id and answer go only into the request, and privacy stays unset because the call
  // has no argument for it.
  EXPECT_EQ(request.securityquestionid(), 3);
  EXPECT_EQ(request.securityanswer(), "answer");
  EXPECT_EQ(request.device().serialnum(), info["uniqueId"]);
  EXPECT_EQ(request.device().buildnumber(), "0.1");
  EXPECT_FALSE(request.has_privacy());
}

TEST_F(AccountTest, AnAccountReplyWithoutTokenTextIsNoSignIn) {
  Start();
  model_.AddAccount(kEmail, kPassword, "Ada", "Lovelace");
  ASSERT_EQ(account_.RegisterDevice().Code(), kReturnCode_OK);
  account::RegisterAccountDeviceResponseV1 reply;
  reply.mutable_account()->set_accountid(5);
  reply.mutable_accounttoken()->set_type("account");
  // The account exists and the password is right, so the sign-in could succeed. Only the queued
  // reply, which has a token type but no token text, prevents it.
  cloud_.Enqueue("EndpointRegisterAccount", CloudReply::WithPayload(reply));
  EXPECT_EQ(account_.SignIn(kEmail, kPassword).Code(), kReturnCode_NotFoundException);
  EXPECT_FALSE(account_.IsSignedIn());
  // The reply did carry account id 5. That it isn't stored shows that the token is checked before
  // any part of the account is kept.
  EXPECT_EQ(Info()["cloudAccountId"], "");
}

TEST_F(AccountTest, SignOutAtTheServiceKeepsTheTokensUntilTheLocalSignOut) {
  Start();
  // Without a registered device there is no cached data to build the request from, so the call
  // fails locally.
  ReturnCode none = account_.Cloud_UnRegisterDeviceAccount();
  EXPECT_EQ(none.Code(), kReturnCode_NotFoundException);
  EXPECT_EQ(none.GetInfoText(), "getting cached data for RegisterDeviceAccount");
  client_->Shutdown(false);
  started_ = false;

  // StartSignedIn initializes the client itself, which is why the first run was ended above. The
  // flag was reset with it, so that TearDown doesn't shut down a second time if this start fails.
  StartSignedIn();
  SetItems({{"schoolCode", "S1"}, {"countryCode", "US"}});
  EXPECT_EQ(account_.Cloud_UnRegisterDeviceAccount().Code(), kReturnCode_OK);
  // The service has been told, yet the local tokens remain. Signing out fully takes both steps,
  // and the local one must come second because the request needs those tokens.
  EXPECT_TRUE(account_.IsSignedIn());
  EXPECT_EQ(cloud_.RequestsFor("UnRegisterAccountDevice").size(), 1u);

  const PropertyMap before = Info();
  EXPECT_EQ(account_.ClearLocalAccountInfo().Code(), kReturnCode_OK);
  const PropertyMap after = Info();
  for (const char* name :
       {"accountAuthToken", "cloudAccountId", "countryCode", "email", "firstName", "lastName",
        "password", "schoolCode", "schoolName", "stateCode"}) {
    EXPECT_EQ(after[name], "") << name;
  }
  // These fields describe the device and must survive, or the next sign-in would have to register
  // again. cloudCustId is kept as well, although it came with the account.
  for (const char* name :
       {"deviceId", "deviceAuthToken", "serialNumber", "uniqueId", "deviceIdString", "deviceRand",
        "passPhrase", "hashPrivateKey", "deviceHash", "modelId", "deviceType", "cloudCustId"}) {
    EXPECT_EQ(after[name], before[name]) << name;
    // Without this, a field that was empty both before and after would pass as kept.
    EXPECT_FALSE(after[name].empty()) << name;
  }
  EXPECT_FALSE(account_.IsSignedIn());
  EXPECT_TRUE(account_.IsDeviceRegistered());
}

TEST_F(AccountTest, SchoolsAreAppendedAndAReplyWithoutSchoolsChangesNothing) {
  StartSignedIn();
  // Queued replies are used in the order they were added: the first call gets two schools, the
  // second gets the reply without any.
  cloud_.Enqueue("GetSchools", Schools({{12, "North High"}, {13, "South High"}}));
  // A reply that holds something, but no school.
  cloud_.Enqueue("GetSchools", CloudReply::WithPayloadBytes(std::string("\x10\x01", 2)));
  // The list starts with one row, so 1 + 2 = 3 shows appending; a call that cleared the list first
  // would leave 2.
  PropertyMapList schools(1);
  schools[0]["name"] = "already there";
  ASSERT_EQ(account_.GetSchools(schools).Code(), kReturnCode_OK);
  ASSERT_EQ(schools.size(), 3u);
  EXPECT_EQ(std::as_const(schools[1])["id"], "12");
  EXPECT_EQ(std::as_const(schools[2])["name"], "South High");
  EXPECT_EQ(std::as_const(schools[2])["state"], "NY");
  EXPECT_EQ(std::as_const(schools[2])["country"], "US");
  // A reply without schools is an error to the caller, and the three rows collected so far stay as
  // they are.
  EXPECT_EQ(account_.GetSchools(schools).Code(), kReturnCode_NotFoundException);
  EXPECT_EQ(schools.size(), 3u);

  // The first reply has no status set and so serializes to nothing. The second sets status 0
  // explicitly, which counts as success. The two must not be confused, although an unset status
  // also reads as 0.
  cloud_.Enqueue("SetSchool", CloudReply::WithPayload(account::SetSchoolResponseV1()));
  account::SetSchoolResponseV1 status;
  status.set_status(0);
  cloud_.Enqueue("SetSchool", CloudReply::WithPayload(status));
  EXPECT_EQ(account_.SetSchool(12).Code(), kReturnCode_IllegalArgumentException);  // empty reply
  EXPECT_EQ(account_.SetSchool(13).Code(), kReturnCode_OK);
  const auto sent = cloud_.RequestsFor("SetSchool");
  // The refused call did send its request, so there are two and the one for school 13 is at index
  // 1.
  ASSERT_EQ(sent.size(), 2u);
  account::SetSchoolRequestV1 request;
  ASSERT_TRUE(sent[1].PayloadAs(&request));
  EXPECT_EQ(request.schoolid(), 13);
}

// Both ends belong to the range, so 0 and 9999 must not occur. The 2000 draws are a sample and
// can't prove the limits, but they catch a range that is clearly wrong.
TEST(AccountDeviceRand, AlwaysBetweenOneAnd9998) {
  for (int i = 0; i < 2000; ++i) {
    const int n = Account::NewDeviceRand();
    ASSERT_GE(n, 1);
    ASSERT_LE(n, 9998);
  }
}

}  // namespace
}  // namespace account_test
