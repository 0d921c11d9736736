// Profile operations against the loopback service: e-mail availability, the password check
// and change, the e-mail change, security questions and access codes.
#include <gtest/gtest.h>

#include <utility>

#include "cloud/WireMessage.h"
#include "cloud/external/accounts/Account.pb.h"
#include "cloud/external/accounts/LumoStudy.pb.h"
#include "cloudops/tests/account/AccountTestSupport.h"
#include "store/tests/StoreTestSupport.h"

namespace account_test {
namespace {

using lumo::cloudsim::CloudReply;
using lumo::cloudsim::CloudRequest;
using ProfileTest = AccountFixture;

// Bytes that parse to a message without any of its fields (an unknown field 15).
const std::string kNothingKnown("\x78\x01", 2);

// Makes a write visible even when the value stays the same: reading the item back cannot tell a
// skipped store from a repeated one, but the row id can.
class ProfileWrites : public AccountFixture {
 protected:
  // The row id of a key: every store of a value makes a new row.
  std::string RowIdOf(const std::string& key) {
    // Opens the database file directly, beside the running client. The key is placed in the
    // statement as it stands, so it must not contain a quote.
    store_test::RawDb db(DatabasePath());
    return db.value("SELECT id FROM tm_internal_key_value_table WHERE key='" + key + "'");
  }
};

TEST_F(ProfileTest, EmailAvailabilityCountsOnlyOneAsFree) {
  Start();
  // Without a queued reply the service answers from this model. A queued reply takes precedence,
  // which the later part of the test uses for values the model would not give.
  model_.AddAccount(kEmail, kPassword, "Ada", "Lovelace");
  bool available = false;
  ASSERT_EQ(account_.Cloud_IsEmailAvailable("new@example.org", available).Code(), kReturnCode_OK);
  EXPECT_TRUE(available);
  ASSERT_EQ(account_.Cloud_IsEmailAvailable(kEmail, available).Code(), kReturnCode_OK);
  EXPECT_FALSE(available);

  for (int value : {1, 0, 2, -1}) {
    account::IsEmailAvailableResponseV1 reply;
    reply.set_isavailable(value);
    cloud_.Enqueue("IsEmailAvailable", CloudReply::WithPayload(reply));
    // Preset to the wrong answer, so a call that leaves the flag alone fails. Only 1 means free;
    // 0, 2 and -1 all mean taken.
    available = value != 1;
    ASSERT_EQ(account_.Cloud_IsEmailAvailable("x@example.org", available).Code(), kReturnCode_OK);
    EXPECT_EQ(available, value == 1) << value;
  }

  cloud_.Enqueue("IsEmailAvailable", CloudReply::WithPayloadBytes(kNothingKnown));
  // When the reply lacks the field, the call fails and must leave the caller's flag as it was,
  // here true.
  available = true;
  EXPECT_EQ(account_.Cloud_IsEmailAvailable("x@example.org", available).Code(),
            kReturnCode_NotFoundException);
  EXPECT_TRUE(available);
  cloud_.Enqueue("IsEmailAvailable", CloudReply::WithPayloadBytes(""));
  EXPECT_EQ(account_.Cloud_IsEmailAvailable("x@example.org", available).Code(),
            kReturnCode_IllegalArgumentException);

  // Counted before the call to show that an empty address is refused locally: the number of
  // requests stays the same.
  const size_t sent = cloud_.Requests().size();
  ReturnCode empty = account_.Cloud_IsEmailAvailable("", available);
  EXPECT_EQ(empty.Code(), kReturnCode_NotFoundException);
  EXPECT_EQ(empty.GetInfoText(), "caller passed in empty string for email param");
  EXPECT_EQ(cloud_.Requests().size(), sent);
}

TEST_F(ProfileWrites, APasswordConfirmedTwiceIsStoredOnce) {
  StartSignedIn();
  // Three row ids are compared. Signing in stores the password, the first confirmation stores it
  // again and changes the id, and the second finds it equal to the cached one and leaves the row
  // alone.
  const std::string afterSignIn = RowIdOf("password");
  bool valid = false;
  ASSERT_EQ(account_.VerifyAccount(kPassword, valid).Code(), kReturnCode_OK);
  EXPECT_TRUE(valid);
  const std::string afterFirst = RowIdOf("password");
  EXPECT_NE(afterFirst, afterSignIn);  // the cached password starts empty
  ASSERT_EQ(account_.VerifyAccount(kPassword, valid).Code(), kReturnCode_OK);
  EXPECT_EQ(RowIdOf("password"), afterFirst);

  // A refused password returns 1000 and stores nothing.
  ASSERT_EQ(account_.VerifyAccount("not it", valid).Code(), kReturnCode_OK);
  EXPECT_FALSE(valid);
  EXPECT_EQ(RowIdOf("password"), afterFirst);
  // The wrong password must not replace the stored one. The refusal shows only in the flag, so
  // callers have to look at it as well as at the code.
  EXPECT_EQ(Info()["password"], kPassword);

  ReturnCode empty = account_.VerifyAccount("", valid);
  EXPECT_EQ(empty.Code(), kReturnCode_IllegalArgumentException);
  EXPECT_EQ(empty.GetInfoText(), "caller passed in empty string for password param");

  // The password is correct, but the queued reply is used in place of the model's answer. A reply
  // without the result field is an error, not a refusal.
  cloud_.Enqueue("VerifyAccount", CloudReply::WithPayloadBytes(kNothingKnown));
  EXPECT_EQ(account_.VerifyAccount(kPassword, valid).Code(), kReturnCode_NotFoundException);
}

TEST_F(ProfileTest, PasswordChangeSucceedsOnlyForStatusOne) {
  StartSignedIn();
  ASSERT_EQ(account_.UpdatePassword("brand new secret").Code(), kReturnCode_OK);
  EXPECT_TRUE(model_.PasswordIs(kEmail, "brand new secret"));
  // UpdatePassword changes the password at the service only. Until the caller stores the new one,
  // the local record still holds the old.
  EXPECT_EQ(Info()["password"], kPassword);  // the caller stores it

  struct Case {
    const char* name;
    std::string payload;
    int code;
  };
  // Returns serialized bytes so that proper statuses and raw payloads fit in the same table of
  // cases.
  auto status = [](int s) {
    account::UpdatePasswordResponseV1 r;
    r.set_status(s);
    return TMClient::SerializeWireMessage(r);
  };
  // Stricter than the card calls: only 1 succeeds, and 2 is a failure. A missing status gives 1009
  // like a wrong one, while an empty payload gives 1005.
  const Case cases[] = {{"status 1", status(1), 1000},
                        {"status 0", status(0), 1009},
                        {"status 2", status(2), 1009},
                        {"no status", kNothingKnown, 1009},
                        {"empty reply", "", 1005}};
  for (const Case& c : cases) {
    cloud_.Enqueue("UpdatePassword", CloudReply::WithPayloadBytes(c.payload));
    EXPECT_EQ(account_.UpdatePassword("another secret").Code(), c.code) << c.name;
  }
  EXPECT_EQ(account_.UpdatePassword("").Code(), kReturnCode_IllegalArgumentException);

  const std::string log = StopAndReadLog();
  // Proves that the change was logged at all, which gives the two searches for the passwords their
  // meaning.
  EXPECT_NE(log.find("sending UpdatePassword request to server"), std::string::npos);
  EXPECT_EQ(log.find("brand new secret"), std::string::npos);
  EXPECT_EQ(log.find("another secret"), std::string::npos);
}

TEST_F(ProfileWrites, AnEmailChangeStoresTheNewAddressOnlyWhenItDiffers) {
  StartSignedIn();
  ASSERT_EQ(account_.UpdateEmail("moved@example.org").Code(), kReturnCode_OK);
  EXPECT_EQ(Info()["email"], "moved@example.org");
  EXPECT_TRUE(model_.FindAccount("moved@example.org"));
  // Taken after the first change. Repeating the same address succeeds again but must not store it
  // a second time, so the row id stays the same.
  const std::string row = RowIdOf("email");
  ASSERT_EQ(account_.UpdateEmail("moved@example.org").Code(), kReturnCode_OK);
  EXPECT_EQ(RowIdOf("email"), row);

  EXPECT_EQ(account_.UpdateEmail("").Code(), kReturnCode_IllegalArgumentException);
  cloud_.Enqueue("UpdateEmail", CloudReply::WithPayloadBytes(""));
  // After a failed change the local record must keep the last address the service accepted.
  EXPECT_EQ(account_.UpdateEmail("other@example.org").Code(), kReturnCode_NotFoundException);
  EXPECT_EQ(Info()["email"], "moved@example.org");
}

TEST_F(ProfileTest, SecurityQuestionsAreAppended) {
  Start();
  account::SecurityQuestionResponseV1 reply;
  auto* q = reply.add_question();
  q->set_id(7);
  q->set_question("First pet?");
  cloud_.Enqueue("GetSecurityQuestion", CloudReply::WithPayload(reply));
  cloud_.Enqueue("GetSecurityQuestion", CloudReply::WithPayloadBytes(kNothingKnown));
  // Starts with one blank entry: the question must arrive at index 1, and the failing second call
  // must leave the size at 2.
  PropertyMapList questions(1);
  ASSERT_EQ(account_.GetSecurityQuestions(questions).Code(), kReturnCode_OK);
  ASSERT_EQ(questions.size(), 2u);
  // The numeric id is handed out as text, 7 becoming "7".
  EXPECT_EQ(std::as_const(questions[1])["id"], "7");
  EXPECT_EQ(std::as_const(questions[1])["question"], "First pet?");
  EXPECT_EQ(account_.GetSecurityQuestions(questions).Code(), kReturnCode_NotFoundException);
  EXPECT_EQ(questions.size(), 2u);
  account::SecurityQuestionRequestV1 sent;
  ASSERT_TRUE(cloud_.RequestsFor("GetSecurityQuestion")[0].PayloadAs(&sent));
  // Asking for the questions sends no id, not even a zero.
  EXPECT_FALSE(sent.has_id());
}

TEST_F(ProfileTest, ARefusedAccessCodeIsAnErrorAndLeavesTheEanAlone) {
  Start();
  account::RedeemAccessCodeResponseV1 refused;
  refused.set_isredeem(false);
  // The refusal carries an ean on purpose for this check: the call must not copy it, so the
  // caller's "untouched" remains.
  refused.set_ean("9780000000000");
  cloud_.Enqueue("RedeemAccessCode", CloudReply::WithPayload(refused));
  std::string ean = "untouched";
  ReturnCode rc = account_.RedeemAccessCode("CODE-REFUSED-1", ean);
  EXPECT_EQ(rc.Code(), kReturnCode_GenericErrorException);
  EXPECT_TRUE(rc.IsError());
  EXPECT_EQ(ean, "untouched");

  account::RedeemAccessCodeResponseV1 redeemed;
  redeemed.set_isredeem(true);
  redeemed.set_ean("9781234567897");
  cloud_.Enqueue("RedeemAccessCode", CloudReply::WithPayload(redeemed));
  ASSERT_EQ(account_.RedeemAccessCode("CODE-GOOD-2", ean).Code(), kReturnCode_OK);
  EXPECT_EQ(ean, "9781234567897");

  EXPECT_EQ(account_.RedeemAccessCode("", ean).Code(), kReturnCode_IllegalArgumentException);
  // An empty reply gives the same code as an empty access code, so the code alone does not tell
  // the two apart.
  cloud_.Enqueue("RedeemAccessCode", CloudReply::WithPayloadBytes(""));
  EXPECT_EQ(account_.RedeemAccessCode("CODE-3", ean).Code(), kReturnCode_IllegalArgumentException);

  account::RedeemAccessCodeRequestV1 sent;
  // Index 1 is the second request sent, the one with the accepted code; index 0 is the refused
  // one.
  ASSERT_TRUE(cloud_.RequestsFor("RedeemAccessCode")[1].PayloadAs(&sent));
  EXPECT_EQ(sent.accesscode(), "CODE-GOOD-2");
  const std::string log = StopAndReadLog();
  // The refusal itself is logged, but neither the refused nor the accepted code may appear in the
  // log.
  EXPECT_NE(log.find("Failed to redeem!"), std::string::npos);
  EXPECT_EQ(log.find("CODE-REFUSED-1"), std::string::npos);
  EXPECT_EQ(log.find("CODE-GOOD-2"), std::string::npos);
}

}  // namespace
}  // namespace account_test
