// Sending, reading and logging conventions of wire messages.
#include "cloud/WireMessage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cloud/external/accounts/Account.pb.h"
#include "cloud/external/accounts/Device.pb.h"
#include "cloud/external/accounts/LumoStudy.pb.h"
#include "cloud/external/accounts/Purchase.pb.h"
#include "cloud/external/envelope/envelope.pb.h"
#include "cloud/external/sync/sync2.pb.h"

namespace {

// Checks how wire messages are turned into bytes, read back and rendered for the log, using the
// generated protobuf classes and no network. The round-trip tests pass messages through
// SerializeWireMessage and ParseWireMessage and compare the presence of fields as well as their
// values. The masking tests go from a filled message to MaskedTextForm and search the text for
// values that must not appear. The tests share no state, so their order does not matter.
TEST(WireMessage, AccountOnlyEnvelopeSerialisesWithoutDeviceCheck) {
  envelope::EnvelopeRequestV1 req;
  req.set_command("GetSchools");
  req.set_version(1);
  req.set_payload("");
  req.set_deviceversion("1.8.0");
  auto* check = req.mutable_auth()->mutable_accountcheck();
  check->set_accountid(4711);
  check->set_token("acct-token");
  ASSERT_FALSE(req.IsInitialized());  // auth lacks its required deviceCheck

  // Protobuf's ordinary serialise and parse calls insist on required fields, so both wrappers have
  // to accept partial messages or this envelope could not travel.
  std::string bytes = TMClient::SerializeWireMessage(req);
  ASSERT_FALSE(bytes.empty());
  envelope::EnvelopeRequestV1 back;
  ASSERT_TRUE(TMClient::ParseWireMessage(bytes, &back));
  EXPECT_EQ(back.command(), "GetSchools");
  EXPECT_EQ(back.version(), 1);
  EXPECT_EQ(back.deviceversion(), "1.8.0");
  ASSERT_TRUE(back.has_auth());
  EXPECT_FALSE(back.auth().has_devicecheck());
  EXPECT_EQ(back.auth().accountcheck().accountid(), 4711);
  EXPECT_EQ(back.auth().accountcheck().token(), "acct-token");
  EXPECT_FALSE(back.has_messageid());
  // A zero-byte request message still travels as a present, empty payload.
  EXPECT_TRUE(back.has_payload());
  EXPECT_TRUE(back.payload().empty());
  // A message with no field set is zero bytes long, so an empty result here is a valid message and
  // no sign of failure.
  EXPECT_TRUE(TMClient::SerializeWireMessage(account::GetUTCTimeRequestV1()).empty());
}

TEST(WireMessage, ParseKeepsWhatArrivedAndReportsMalformedBytes) {
  // An Error without its required errorText: read as parsed.
  commons::Error e;
  e.set_errorcode("AD1002");
  commons::Error back;
  // True means only that the bytes were well formed; a caller that needs a certain field has to
  // test for it.
  EXPECT_TRUE(TMClient::ParseWireMessage(TMClient::SerializeWireMessage(e), &back));
  EXPECT_EQ(back.errorcode(), "AD1002");
  EXPECT_FALSE(back.IsInitialized());

  // A length that runs past the end is a parse failure.
  envelope::EnvelopeResponseV1 reply;
  // 0x0a is the tag of field 1 with a length-delimited value, and 0x7f announces 127 bytes while
  // only 3 follow. The literal is split because a hex escape swallows the hex digits after it, and
  // a, b and c are such digits.
  EXPECT_FALSE(TMClient::ParseWireMessage(std::string("\x0a\x7f"
                                                      "abc",
                                                      5),
                                          &reply));
  // Parsing clears what the message held before.
  reply.set_messageid(9);
  // Empty input is a valid message with nothing set, so it parses and wipes the earlier messageId
  // of 9.
  EXPECT_TRUE(TMClient::ParseWireMessage("", &reply));
  EXPECT_FALSE(reply.has_messageid());
}

TEST(WireMessage, MaskedTextFormHoldsNoSecret) {
  // The search is by substring, so readable sample values must not contain one of these. With 123
  // in the list, an account id of 1234 below would fail the test though nothing leaked.
  const std::vector<std::string> secrets = {
      "S3cretPass", "NewPass!",  "mother-maiden", "UHASH123",         "acct-token",
      "dev-token",  "DHASH999",  "PRIVKEY77",     "4111111111111111", "123",
      "pp-phrase",  "ACCESS-42", "GIFT-5555",     "PIN-8642",         "instore-tok"};

  account::CreateAccountRequestV1 create;
  create.mutable_account()->set_email("reader@example.org");
  create.mutable_device()->set_serialnum("SER-1");
  create.mutable_device()->set_model("Desk");
  create.mutable_device()->set_hashprivatekey("PRIVKEY77");
  create.set_password("S3cretPass");
  create.set_securityquestionid(3);
  create.set_securityanswer("mother-maiden");
  create.set_userrand("77");
  create.set_userhash("UHASH123");

  envelope::EnvelopeRequestV1 env;
  env.set_command("EndpointCreateAccount");
  env.set_version(1);
  env.mutable_auth()->mutable_devicecheck()->set_deviceid("dev-1");
  env.mutable_auth()->mutable_devicecheck()->set_token("dev-token");
  env.mutable_auth()->mutable_accountcheck()->set_accountid(12);
  env.mutable_auth()->mutable_accountcheck()->set_token("acct-token");

  account::UpdatePasswordRequestV1 update;
  update.set_newpassword("NewPass!");
  device::DeviceAuthRequestV1 deviceAuth;
  deviceAuth.mutable_device()->set_serialnum("SER-1");
  deviceAuth.mutable_device()->set_model("Desk");
  deviceAuth.set_devicerand("17");
  deviceAuth.set_devicehash("DHASH999");
  device::EndpointGetPassPhraseResponseV1 phrase;
  phrase.set_passphrase("pp-phrase");
  account::RedeemAccessCodeRequestV1 redeem;
  redeem.set_accesscode("ACCESS-42");
  account::AddCreditCardRequestV1 card;
  card.mutable_paymenttype()->set_cardnumber("4111111111111111");
  card.mutable_paymenttype()->set_cvs("123");
  card.mutable_paymenttype()->set_firstname("Ada");
  account::AddGiftCardRequestV1 gift;
  gift.mutable_paymenttype()->set_giftcardnumber("GIFT-5555");
  gift.mutable_paymenttype()->set_securitypin("PIN-8642");
  account::InStoreTokenResponseV1 instore;
  instore.mutable_instoretoken()->set_token("instore-tok");
  instore.mutable_instoretoken()->set_type("bearer");
  tmsync::RentalStateInfoV1 rental;
  rental.set_textbookcode("TB-1");
  // This access code is a number, so masking that handled only string fields would let it through.
  rental.set_accesscode(987654321);

  const google::protobuf::Message* messages[] = {&create, &env,  &update, &deviceAuth, &phrase,
                                                 &redeem, &card, &gift,   &instore,    &rental};
  std::string all;
  for (const auto* m : messages) {
    std::string text = TMClient::MaskedTextForm(*m);
    all += text;
    for (const auto& s : secrets)
      EXPECT_EQ(text.find(s), std::string::npos) << s << " in\n" << text;
    EXPECT_EQ(text.find("987654321"), std::string::npos);
  }
  // What is not secret stays readable, and a masked text shows it was sent.
  for (const char* keep : {"reader@example.org", "SER-1", "dev-1", "Ada", "bearer", "TB-1",
                           "securityQuestionId: 3", "accountId: 12"})
    EXPECT_NE(all.find(keep), std::string::npos) << keep;
  EXPECT_NE(all.find("password: \"***\""), std::string::npos);
  // The original is untouched.
  EXPECT_EQ(create.password(), "S3cretPass");
  // Account methods log the masked form of a request and then send that same request, so masking
  // in place would put the placeholder on the wire.
  EXPECT_EQ(env.auth().accountcheck().token(), "acct-token");
}

TEST(WireMessage, MaskHidesUnknownFieldsToo) {
  // A token the schema does not know (an unknown field number) could be anything.
  commons::Error e;
  e.set_errorcode("X");
  e.set_errortext("Y");
  // 0x52 is field number 10 with a length-delimited value (10 * 8 + 2 = 82), followed by the
  // length 5 and five letters, 7 bytes in all.
  std::string bytes = TMClient::SerializeWireMessage(e) + std::string("\x52\x05"
                                                                      "hush!",
                                                                      7);
  commons::Error parsed;
  ASSERT_TRUE(TMClient::ParseWireMessage(bytes, &parsed));
  // The plain debug text does show the unknown bytes, so their absence from the masked text is due
  // to masking and not to the parse.
  EXPECT_NE(parsed.DebugString().find("hush!"), std::string::npos);
  EXPECT_EQ(TMClient::MaskedTextForm(parsed).find("hush!"), std::string::npos);
}

}  // namespace
