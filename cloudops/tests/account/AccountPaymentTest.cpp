// Payment data against the loopback service: card and address records to and from the wire,
// the -1 rule of empty card numbers, 64-bit address ids, the status rules, and a log without
// card holders, card data or addresses.
#include <gtest/gtest.h>

#include <utility>

#include "cloud/WireMessage.h"
#include "cloud/external/accounts/Purchase.pb.h"
#include "cloudops/tests/account/AccountTestSupport.h"

namespace account_test {
namespace {

using lumo::cloudsim::CloudReply;
using PaymentTest = AccountFixture;

// The value is 2^33 + 5, so an id squeezed through a 32-bit integer would come out as 5 and fail
// the comparisons. The address maps hold the same number as the text "8589934597".
constexpr int64_t kBigAddressId = 8'589'934'597LL;  // above 32 bits

// Builds a record from literal pairs; a name given twice keeps the last value. Despite its name it
// serves for addresses too, as in FullAddress.
PropertyMap Card(std::initializer_list<std::pair<const char*, const char*>> entries) {
  PropertyMap r;
  for (const auto& [k, v] : entries) r[k] = v;
  return r;
}

// Includes checkSum and addressId on purpose for the tests: the update calls must send the id and
// leave the checksum out.
PropertyMap FullAddress() {
  return Card({{"address1", "221B Baker Street"},
               {"address2", "Flat 2"},
               {"address3", "Rear"},
               {"city", "Marylebone"},
               {"state", "LDN"},
               {"zipCode", "NW16XE"},
               {"countryCode", "GB"},
               {"phone", "+44-20-7946-0018"},
               {"firstName", "Sherlock"},
               {"lastName", "Holmes"},
               {"nickName", "Home"},
               {"addressId", "8589934597"},
               {"checkSum", "ck-1"}});
}

// The wire form of the address in FullAddress, with the same id and checksum but with address2 and
// address3 left unset.
account::AddressV1 WireAddress() {
  account::AddressV1 a;
  a.set_address1("221B Baker Street");
  a.set_city("Marylebone");
  a.set_state("LDN");
  a.set_zipcode("NW16XE");
  a.set_countrycode("GB");
  a.set_phone("+44-20-7946-0018");
  a.set_firstname("Sherlock");
  a.set_lastname("Holmes");
  a.set_nickname("Home");
  a.set_addressid(kBigAddressId);
  a.set_checksum("ck-1");
  return a;
}

// The tests queue this reply for UpdateCreditCard as well as AddCreditCard, which relies on both
// responses carrying the status in the same wire field.
CloudReply Status(int status) {
  account::AddCreditCardResponseV1 r;
  r.set_status(status);
  return CloudReply::WithPayload(r);
}

TEST_F(PaymentTest, CardIntegersFollowTheMinusOneRuleAndEveryFieldIsSent) {
  Start();
  struct Case {
    const char* name;
    const char* month;  // nullptr: no entry
    int32_t want;
  };
  // No entry and an empty entry are separate cases that must both be sent as -1. Text without a
  // leading number is sent as 0, so the two kinds of bad input stay distinguishable on the wire.
  const Case cases[] = {
      {"missing", nullptr, -1}, {"empty", "", -1}, {"digits", "12abc", 12}, {"letters", "x", 0}};
  for (const Case& c : cases) {
    PropertyMap card =
        Card({{"cardNumber", "4111111111111111"}, {"expiredYear", "2031"}, {"paymentId", "P-1"}});
    if (c.month) card["expiredMonth"] = c.month;
    // The reply must be queued before the call, which takes it as its answer. One request goes out
    // per round, so back() below is the request of this case.
    cloud_.Enqueue("AddCreditCard", Status(1));
    ASSERT_EQ(account_.AddCreditCard(card, PropertyMap()).Code(), kReturnCode_OK) << c.name;
    account::AddCreditCardRequestV1 sent;
    ASSERT_TRUE(cloud_.RequestsFor("AddCreditCard").back().PayloadAs(&sent));
    EXPECT_EQ(sent.paymenttype().expiredmonth(), c.want) << c.name;
    EXPECT_EQ(sent.paymenttype().expiredyear(), 2031);
    // The card has no "default" entry, so the -1 rule applies to this number just as it does to
    // the expiry month.
    EXPECT_EQ(sent.paymenttype().default_(), -1);
    EXPECT_TRUE(sent.paymenttype().has_company());  // set, though empty
    EXPECT_TRUE(sent.paymenttype().has_cvs());
    // The card map does hold a paymentId, yet adding a card must not send it. An absent company or
    // cvs is sent as an empty field, whereas the address id and first name of the empty address
    // map are not sent at all.
    EXPECT_FALSE(sent.paymenttype().has_paymentid());
    EXPECT_FALSE(sent.paymenttype().has_addressid());
    EXPECT_TRUE(sent.address().has_address3());
    EXPECT_TRUE(sent.address().has_phone());
    EXPECT_FALSE(sent.address().has_addressid());
    EXPECT_FALSE(sent.address().has_firstname());
  }

  cloud_.Enqueue("UpdateCreditCard", Status(1));
  ASSERT_EQ(account_.UpdateCreditCard(Card({{"paymentId", "P-1"}, {"default", "1"}}), FullAddress())
                .Code(),
            kReturnCode_OK);
  account::UpdateCreditCardRequestV1 update;
  ASSERT_TRUE(cloud_.RequestsFor("UpdateCreditCard").back().PayloadAs(&update));
  // Unlike adding, an update names the card by its paymentId and sends the address id and
  // nickname. The month is not in the map and so goes out as -1, and the checksum stays behind
  // although FullAddress has one.
  EXPECT_EQ(update.paymenttype().paymentid(), "P-1");
  EXPECT_EQ(update.paymenttype().default_(), 1);
  EXPECT_EQ(update.paymenttype().expiredmonth(), -1);
  EXPECT_EQ(update.address().addressid(), kBigAddressId);
  EXPECT_EQ(update.address().nickname(), "Home");
  EXPECT_FALSE(update.address().has_checksum());
}

TEST_F(PaymentTest, CardChangesSucceedOnlyForAPositiveStatus) {
  Start();
  struct Case {
    const char* name;
    CloudReply reply;
    int code;
  };
  // Any status above zero is a success, so 3 passes like 1. A reply that parses but has no status
  // counts as a failed status (1009), while an empty payload (1005) and a service error (2001)
  // each give their own code.
  const Case cases[] = {
      {"status 1", Status(1), 1000},
      {"status 3", Status(3), 1000},
      {"status 0", Status(0), 1009},
      {"status -1", Status(-1), 1009},
      {"no status", CloudReply::WithPayloadBytes(std::string("\x78\x01", 2)), 1009},
      {"empty reply", CloudReply::WithPayloadBytes(""), 1005},
      {"error envelope", CloudReply::WithError("PX0001", "card declined"), 2001}};
  for (const Case& c : cases) {
    // Each reply is queued once per operation, since adding and updating must map it to the same
    // code.
    cloud_.Enqueue("AddCreditCard", c.reply);
    EXPECT_EQ(account_.AddCreditCard(PropertyMap(), PropertyMap()).Code(), c.code) << c.name;
    cloud_.Enqueue("UpdateCreditCard", c.reply);
    EXPECT_EQ(account_.UpdateCreditCard(PropertyMap(), PropertyMap()).Code(), c.code) << c.name;
  }
}

TEST_F(PaymentTest, StoredCardsAndAddressesAreAppendedWithTheirIds) {
  Start();
  account::PaymentMethodsResponseV1 cardsOnly;
  auto* card = cardsOnly.add_paymenttype();
  card->set_cardnumber("************1111");
  card->set_expiredmonth(7);
  card->set_expiredyear(2030);
  card->set_type("VI");
  card->set_paymentid("P-9");
  card->set_addressid(kBigAddressId);
  account::PaymentMethodsResponseV1 addressesOnly;
  *addressesOnly.add_address() = WireAddress();
  // The replies are used in this order: cards without addresses, addresses without cards, then
  // nothing. One of the two lists is enough for success; only the last, empty reply is reported as
  // not found.
  cloud_.Enqueue("GetAccountCCs", CloudReply::WithPayload(cardsOnly));
  cloud_.Enqueue("GetAccountCCs", CloudReply::WithPayload(addressesOnly));
  cloud_.Enqueue("GetAccountCCs", CloudReply::WithPayloadBytes(""));

  // The card list starts with one blank entry, so a size of 2 and the new card at index 1 show
  // that the call appends and does not replace.
  PropertyMapList cards(1), addresses;
  ASSERT_EQ(account_.GetAccountCreditCards(cards, addresses, true).Code(), kReturnCode_OK);
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_TRUE(addresses.empty());
  const PropertyMap& c = cards[1];
  EXPECT_EQ(c["cardNumber"], "************1111");
  EXPECT_EQ(c["expiredMonth"], "7");
  // The default flag was never set in the reply, so its protobuf default of 0 appears as the text
  // "0".
  EXPECT_EQ(c["default"], "0");
  EXPECT_EQ(c["paymentId"], "P-9");
  // The reply did set an address id on the card, but the record handed to the caller leaves it
  // out.
  EXPECT_FALSE(c.Has("addressId"));

  ASSERT_EQ(account_.GetAccountCreditCards(cards, addresses, false).Code(), kReturnCode_OK);
  // The second reply holds no cards, so the two entries already in the list must stay as they are.
  EXPECT_EQ(cards.size(), 2u);
  ASSERT_EQ(addresses.size(), 1u);
  EXPECT_EQ(addresses[0]["addressId"], "8589934597");
  // WireAddress sets a checksum, but this call drops it. GetBillingAddresses, tested below, does
  // pass it on.
  EXPECT_FALSE(addresses[0].Has("checkSum"));
  EXPECT_EQ(account_.GetAccountCreditCards(cards, addresses, false).Code(),
            kReturnCode_NotFoundException);

  account::PaymentMethodsRequestV1 first, second;
  const auto sent = cloud_.RequestsFor("GetAccountCCs");
  ASSERT_TRUE(sent[0].PayloadAs(&first));
  ASSERT_TRUE(sent[1].PayloadAs(&second));
  // The last argument of GetAccountCreditCards must reach the service unchanged as showall: true
  // in the first request, false in the second.
  EXPECT_TRUE(first.showall());
  EXPECT_FALSE(second.showall());
}

// A billing address read from the service goes back with the same 64-bit id.
TEST_F(PaymentTest, BillingAddressesRoundTripTheirIdAndReportTheStatus) {
  Start();
  account::GetBillingAddressResponseV1 list;
  *list.add_addressv1() = WireAddress();
  cloud_.Enqueue("GetBillingAddress", CloudReply::WithPayload(list));
  PropertyMapList addresses;
  ASSERT_EQ(account_.GetBillingAddresses(addresses).Code(), kReturnCode_OK);
  ASSERT_EQ(addresses.size(), 1u);
  // The checksum reaches the caller here but is not sent back with the update, as the last check
  // on the sent request shows.
  EXPECT_EQ(std::as_const(addresses[0])["checkSum"], "ck-1");
  EXPECT_EQ(std::as_const(addresses[0])["addressId"], "8589934597");

  for (bool status : {false, true}) {
    account::UpdateBillingAddressResponseV1 reply;
    reply.set_status(status);
    cloud_.Enqueue("UpdateBillingAddress", CloudReply::WithPayload(reply));
    // Starts as the opposite of the expected result, so the check passes only if the call really
    // writes it. A status of false is still kReturnCode_OK: the refusal is reported through the
    // flag, not through the code.
    bool flag = !status;
    ASSERT_EQ(account_.UpdateBillingAddress(addresses[0], flag).Code(), kReturnCode_OK);
    EXPECT_EQ(flag, status);
  }
  account::UpdateBillingAddressRequestV1 sent;
  // Looks at the request of the last round, whose address map came unedited from
  // GetBillingAddresses. Its id has thus gone from 64-bit number to text and back.
  ASSERT_TRUE(cloud_.RequestsFor("UpdateBillingAddress").back().PayloadAs(&sent));
  EXPECT_EQ(sent.addressv1().addressid(), kBigAddressId);
  EXPECT_EQ(sent.addressv1().nickname(), "Home");
  EXPECT_FALSE(sent.addressv1().has_checksum());

  // An empty reply is an error, unlike a reply whose status is false.
  cloud_.Enqueue("UpdateBillingAddress", CloudReply::WithPayloadBytes(""));
  bool flag = true;
  EXPECT_EQ(account_.UpdateBillingAddress(addresses[0], flag).Code(),
            kReturnCode_NotFoundException);
}

TEST_F(PaymentTest, MasterDataFillsCardTypesThenStatesThenCountries) {
  Start();
  account::CCMasterDataResponseV1 reply;
  auto* t = reply.add_cctypes();
  t->set_cctype("VI");
  t->set_ccname("Visa");
  // The reply is filled with countries before states, while the call returns types, states,
  // countries. All three lists hold one entry, so only the values checked below would reveal two
  // lists being swapped.
  auto* c = reply.add_countries();
  c->set_countrycode("US");
  c->set_countryname("United States");
  auto* s = reply.add_states();
  s->set_countrycode("US");
  s->set_statecode("NY");
  s->set_statename("New York");
  cloud_.Enqueue("CCMasterData", CloudReply::WithPayload(reply));
  PropertyMapList types, states, countries;
  ASSERT_EQ(account_.GetCCMasterData(types, states, countries).Code(), kReturnCode_OK);
  ASSERT_EQ(types.size(), 1u);
  ASSERT_EQ(states.size(), 1u);
  ASSERT_EQ(countries.size(), 1u);
  EXPECT_EQ(std::as_const(types[0])["ccName"], "Visa");
  EXPECT_EQ(std::as_const(states[0])["stateName"], "New York");
  EXPECT_EQ(std::as_const(states[0])["countryCode"], "US");
  EXPECT_EQ(std::as_const(countries[0])["countryName"], "United States");
}

TEST_F(PaymentTest, CardHoldersCardDataAndAddressesStayOutOfTheLog) {
  Start();
  account::GetBillingAddressResponseV1 list;
  *list.add_addressv1() = WireAddress();
  // The queued replies and the calls below carry personal data both ways, so the logging of
  // received and of sent messages is covered.
  cloud_.Enqueue("GetBillingAddress", CloudReply::WithPayload(list));
  account::UpdateBillingAddressResponseV1 updated;
  updated.set_status(true);
  cloud_.Enqueue("UpdateBillingAddress", CloudReply::WithPayload(updated));
  cloud_.Enqueue("AddCreditCard", Status(1));
  account::PaymentMethodsResponseV1 stored;
  *stored.add_address() = WireAddress();
  stored.add_paymenttype()->set_cardnumber("4111111111111111");
  cloud_.Enqueue("GetAccountCCs", CloudReply::WithPayload(stored));

  PropertyMapList addresses, cards;
  ASSERT_EQ(account_.GetBillingAddresses(addresses).Code(), kReturnCode_OK);
  bool flag = false;
  ASSERT_EQ(account_.UpdateBillingAddress(FullAddress(), flag).Code(), kReturnCode_OK);
  // The card holder has a different name from the person in the address, so a leaked name tells
  // which record it came from. The letters in cvs keep it from matching some unrelated number in
  // the log.
  PropertyMap card = Card({{"firstName", "Irene"},
                           {"lastName", "Adler"},
                           {"company", "Opera House"},
                           {"cardNumber", "4111111111111111"},
                           {"cvs", "X7Q"},
                           {"expiredMonth", "11"}});
  ASSERT_EQ(account_.AddCreditCard(card, FullAddress()).Code(), kReturnCode_OK);
  ASSERT_EQ(account_.GetAccountCreditCards(cards, addresses, true).Code(), kReturnCode_OK);

  const std::string log = StopAndReadLog();
  // These lines must be there first: against an empty log, the search for forbidden text below
  // would pass without proving anything.
  ASSERT_NE(log.find("received GetBillingAddressResponseV1"), std::string::npos);
  ASSERT_NE(log.find("sending UpdateBillingAddress request to server"), std::string::npos);
  EXPECT_NE(log.find("8589934597"), std::string::npos);  // ids stay readable
  // Fragments are searched instead of whole values, so a partly printed address or phone number is
  // caught as well.
  for (const char* text : {"Baker Street", "Marylebone", "NW16XE", "7946-0018", "Sherlock",
                           "Holmes", "Irene", "Adler", "Opera House", "4111111111111111", "X7Q"}) {
    EXPECT_EQ(log.find(text), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace account_test
