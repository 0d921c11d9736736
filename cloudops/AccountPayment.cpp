// Payment data: stored cards, card changes, billing addresses and card master data. Nothing of
// it is stored locally, and card holders and addresses never reach the log in the clear.
#include <google/protobuf/descriptor.h>

#include <functional>
#include <memory>
#include <set>
#include <string_view>
#include <utility>

#include "cloud/WireMessage.h"
#include "cloud/external/accounts/Purchase.pb.h"
#include "cloudops/Account.h"
#include "cloudops/AccountInternal.h"
#include "cloudops/AccountRecords.h"

namespace TMClient {

using account_detail::Failure;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using TMUtil::kLogDebug;
using TMUtil::kLogError;

namespace {

// Personal fields of cards and addresses; ids, card type, default mark and checksum stay
// readable.
const std::set<std::string_view>& PersonalFields(const std::string& type) {
  // Both sets are built on the first call and handed out by reference; their views point at string
  // literals, so they stay valid for the whole run. The entries are compared with the schema's
  // field names, letter case included, not with lower-case accessor names such as cardnumber(). A
  // personal field added to the schema stays readable in the log until it is listed here.
  static const std::set<std::string_view> card = {
      "firstName", "lastName", "company", "cardNumber", "cvs", "expiredMonth", "expiredYear"};
  static const std::set<std::string_view> address = {
      "address1",    "address2", "address3",  "city",     "state",   "zipCode",
      "countryCode", "phone",    "firstName", "lastName", "nickName"};
  static const std::set<std::string_view> none;
  // A name is personal only within its own type: nickName is in the address set but not in the
  // card set. Other types, among them the requests and responses that wrap cards and addresses,
  // get the empty set.
  if (type == "account.PaymentTypeV1") return card;
  if (type == "account.AddressV1") return address;
  return none;
}

// Masks in place through reflection, so it must be given a copy and never the message that is sent
// or read. It usually starts at a wrapper with no personal fields of its own and reaches the cards
// and addresses by recursion, looking up the set again for each nested type.
void MaskPersonal(Message* m) {
  const auto* d = m->GetDescriptor();
  const auto* r = m->GetReflection();
  const auto& personal = PersonalFields(d->full_name());
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    // Nested messages are entered whatever their field name is. A singular one is entered only
    // when present, because MutableMessage would create it and the log would then show an empty
    // block that was never in the message.
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      if (f->is_repeated()) {
        for (int k = 0; k < r->FieldSize(*m, f); ++k)
          MaskPersonal(r->MutableRepeatedMessage(m, f, k));
      } else if (r->HasField(*m, f)) {
        MaskPersonal(r->MutableMessage(m, f));
      }
      continue;
    }
    // Absent fields are left absent: setting the marker would make them look filled in the log.
    if (!personal.count(f->name()) || f->is_repeated() || !r->HasField(*m, f)) continue;
    // A text takes the marker, so the log still tells that it was present. A number can't hold it
    // and is removed instead: with lastName and expiredMonth 12 set, the text shows lastName as
    // "***" and no expiredMonth.
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
      r->SetString(m, f, "***");
    } else {
      r->ClearField(m, f);
    }
  }
}

// The text form of a payment message for the log.
std::string PaymentText(const Message& message) {
  // New() makes an empty message of the same concrete type, so one function serves every payment
  // message. Masking must stay on this copy: callers log a request before sending it and a reply
  // before turning it into records, and both need the real values.
  std::unique_ptr<Message> copy(message.New());
  copy->CopyFrom(message);
  MaskSecretFields(copy.get());
  MaskPersonal(copy.get());
  return copy->DebugString();
}

// Turns a card of the reply into a record of texts under the keys FillCard reads back, so a record
// obtained here can be edited and given to UpdateCreditCard. The values are not masked; a record
// must not be logged as it stands.
PropertyMap CardRecord(const account::PaymentTypeV1& card) {
  PropertyMap r;
  r["firstName"] = card.firstname();
  r["lastName"] = card.lastname();
  r["company"] = card.company();
  r["cardNumber"] = card.cardnumber();
  r["cvs"] = card.cvs();
  Records::SetInt(r, "expiredMonth", card.expiredmonth());
  Records::SetInt(r, "expiredYear", card.expiredyear());
  r["type"] = card.type();
  Records::SetInt(r, "default", card.default_());
  r["paymentId"] = card.paymentid();
  return r;
}

// Without withCheckSum the record has no checkSum entry at all, rather than an empty one.
// GetAccountCreditCards leaves it out, GetBillingAddresses asks for it.
PropertyMap AddressRecord(const account::AddressV1& address, bool withCheckSum) {
  PropertyMap r;
  r["address1"] = address.address1();
  r["address2"] = address.address2();
  r["address3"] = address.address3();
  Records::SetInt(r, "addressId", address.addressid());
  r["city"] = address.city();
  r["state"] = address.state();
  r["zipCode"] = address.zipcode();
  r["countryCode"] = address.countrycode();
  r["phone"] = address.phone();
  r["firstName"] = address.firstname();
  r["lastName"] = address.lastname();
  r["nickName"] = address.nickname();
  if (withCheckSum) r["checkSum"] = address.checksum();
  return r;
}

// The counterpart of CardRecord. paymentId names an existing card, so only the update sends it;
// when a card is added, a paymentId in the caller's record is ignored.
void FillCard(const PropertyMap& r, account::PaymentTypeV1* card, bool withPaymentId) {
  card->set_firstname(r["firstName"]);
  card->set_lastname(r["lastName"]);
  card->set_company(r["company"]);
  card->set_cardnumber(r["cardNumber"]);
  card->set_cvs(r["cvs"]);
  card->set_expiredmonth(Records::CardInt(r, "expiredMonth"));
  card->set_expiredyear(Records::CardInt(r, "expiredYear"));
  card->set_type(r["type"]);
  card->set_default_(Records::CardInt(r, "default"));
  if (withPaymentId) card->set_paymentid(r["paymentId"]);
}

// The address fields of a card change; the update also names the address and its holder.
void FillCardAddress(const PropertyMap& r, account::AddressV1* a, bool update) {
  a->set_address1(r["address1"]);
  a->set_address2(r["address2"]);
  a->set_address3(r["address3"]);
  a->set_city(r["city"]);
  a->set_state(r["state"]);
  a->set_zipcode(r["zipCode"]);
  a->set_countrycode(r["countryCode"]);
  a->set_phone(r["phone"]);
  // When a card is added, an addressId or a holder name in the address record is dropped without
  // notice; the holder then travels only in the card part of the request.
  if (update) {
    a->set_addressid(Records::Int64(r, "addressId"));
    a->set_firstname(r["firstName"]);
    a->set_lastname(r["lastName"]);
    a->set_nickname(r["nickName"]);
  }
}

}  // namespace

// Appends to both lists without clearing them, so a caller that reuses its lists gets the old
// entries too. On an error neither list is touched.
ReturnCode Account::GetAccountCreditCards(PropertyMapList& cards, PropertyMapList& addresses,
                                          bool showAll) {
  account::PaymentMethodsRequestV1 request;
  request.set_showall(showAll);
  ACCOUNT_LOG(kLogDebug, "GetAccountCreditCards",
              "sending GetAccountCCs request to server, PaymentMethodsRequestV1:\n%s",
              PaymentText(request).c_str());
  std::string bytes;
  ReturnCode rc = Send("GetAccountCCs", request, bytes);
  if (rc.IsError()) {
    ACCOUNT_LOG(kLogError, "GetAccountCreditCards", "Failed to send GetAccountCCs to the server!");
    return rc;
  }
  // A successful exchange without a payload is still a failure. Protobuf encodes a message with no
  // field set as zero bytes, so such a reply ends here as well.
  if (bytes.empty()) {
    ACCOUNT_LOG(kLogError, "GetAccountCreditCards",
                "Did not receive a valid response from GetAccountCCs!");
    return Failure(kReturnCode_NotFoundException, TM_RC_HERE);
  }
  account::PaymentMethodsResponseV1 reply;
  ParseWireMessage(bytes, &reply);
  for (const auto& card : reply.paymenttype()) cards.push_back(CardRecord(card));
  for (const auto& address : reply.address()) addresses.push_back(AddressRecord(address, false));
  return ReturnCode(kReturnCode_OK);
}

namespace {

// The common path of adding and updating a card: fill the request, send it, parse the reply and
// judge its status. Request and Reply differ only in type, so both must offer paymenttype, address
// and status. The send function is passed in because Account::Send is private and this free
// function can't call it.
template <typename Request, typename Reply>
ReturnCode SendCardChange(
    const char* op, const char* command, const PropertyMap& card, const PropertyMap& address,
    bool update, const std::function<ReturnCode(const char*, const Message&, std::string&)>& send) {
  Request request;
  FillCard(card, request.mutable_paymenttype(), update);
  FillCardAddress(address, request.mutable_address(), update);
  std::string bytes;
  ReturnCode rc = send(command, request, bytes);
  // ACCOUNT_LOG joins its operation name at compile time and so needs a literal; here op is known
  // only at run time. The string must outlive the log calls below, which use its c_str().
  const std::string function = std::string("TMClient::Account::") + op;
  if (rc.IsError()) {
    TMUtil::Log("Client", kLogError, __FILE__, __LINE__, function.c_str(),
                "Failed to send %s to the server!", command);
    return rc;
  }
  if (bytes.empty()) {
    TMUtil::Log("Client", kLogError, __FILE__, __LINE__, function.c_str(),
                "Did not receive a valid response from %s!", command);
    return Failure(kReturnCode_NotFoundException, TM_RC_HERE);
  }
  Reply reply;
  ParseWireMessage(bytes, &reply);
  TMUtil::Log("Client", kLogDebug, __FILE__, __LINE__, function.c_str(), "received %s:\n%s",
              reply.GetDescriptor()->name().c_str(), PaymentText(reply).c_str());
  // Only a status above 0 is success: 1 gives OK, while 0, a negative value or a missing status
  // gives the generic error, although the exchange itself went through.
  if (reply.has_status() && reply.status() > 0) return ReturnCode(kReturnCode_OK);
  return Failure(kReturnCode_GenericErrorException, TM_RC_HERE);
}

}  // namespace

// The lambda is written inside a member function, which gives it access to the private Send. It
// leaves quiet at its default, so the command table decides about the envelope log.
ReturnCode Account::AddCreditCard(const PropertyMap& card, const PropertyMap& address) {
  return SendCardChange<account::AddCreditCardRequestV1, account::AddCreditCardResponseV1>(
      "AddCreditCard", "AddCreditCard", card, address, false,
      [](const char* c, const Message& m, std::string& r) { return Send(c, m, r); });
}

// Unlike adding, this passes update as true, so the records must carry the paymentId and addressId
// of the entries to change, as GetAccountCreditCards returned them.
ReturnCode Account::UpdateCreditCard(const PropertyMap& card, const PropertyMap& address) {
  return SendCardChange<account::UpdateCreditCardRequestV1, account::UpdateCreditCardResponseV1>(
      "UpdateCreditCard", "UpdateCreditCard", card, address, true,
      [](const char* c, const Message& m, std::string& r) { return Send(c, m, r); });
}

// Appends to the caller's list and leaves it untouched on an error. The reply is logged in masked
// form first; the records are then built from the unmasked original.
ReturnCode Account::GetBillingAddresses(PropertyMapList& addresses) {
  account::GetBillingAddressRequestV1 request;
  ACCOUNT_LOG(kLogDebug, "GetBillingAddresses",
              "sending GetBillingAddress request to server, GetBillingAddressRequestV1:\n%s",
              PaymentText(request).c_str());
  std::string bytes;
  // The envelope's text form would show the addresses in the payload bytes.
  ReturnCode rc = Send("GetBillingAddress", request, bytes, true);
  if (rc.IsError()) {
    ACCOUNT_LOG(kLogError, "GetBillingAddresses",
                "Failed to send GetBillingAddress to the server!");
    return rc;
  }
  if (bytes.empty()) {
    ACCOUNT_LOG(kLogError, "GetBillingAddresses",
                "Did not receive a valid response from GetBillingAddress!");
    return Failure(kReturnCode_NotFoundException, TM_RC_HERE);
  }
  account::GetBillingAddressResponseV1 reply;
  ParseWireMessage(bytes, &reply);
  ACCOUNT_LOG(kLogDebug, "GetBillingAddresses", "received GetBillingAddressResponseV1:\n%s",
              PaymentText(reply).c_str());
  for (const auto& address : reply.addressv1()) addresses.push_back(AddressRecord(address, true));
  return ReturnCode(kReturnCode_OK);
}

// Sends the whole address, not just changed fields, so the caller should pass a complete record,
// such as an edited one from GetBillingAddresses. Its checkSum entry is not sent.
ReturnCode Account::UpdateBillingAddress(const PropertyMap& address, bool& status) {
  account::UpdateBillingAddressRequestV1 request;
  account::AddressV1* a = request.mutable_addressv1();
  a->set_address1(address["address1"]);
  a->set_address2(address["address2"]);
  a->set_address3(address["address3"]);
  a->set_addressid(Records::Int64(address, "addressId"));
  a->set_city(address["city"]);
  a->set_state(address["state"]);
  a->set_zipcode(address["zipCode"]);
  a->set_countrycode(address["countryCode"]);
  a->set_phone(address["phone"]);
  a->set_firstname(address["firstName"]);
  a->set_lastname(address["lastName"]);
  a->set_nickname(address["nickName"]);
  ACCOUNT_LOG(kLogDebug, "UpdateBillingAddress",
              "sending UpdateBillingAddress request to server, UpdateBillingAddressRequestV1:\n%s",
              PaymentText(request).c_str());
  std::string bytes;
  // Quiet, since here it is the outgoing payload that carries the address.
  ReturnCode rc = Send("UpdateBillingAddress", request, bytes, true);
  if (rc.IsError()) {
    ACCOUNT_LOG(kLogError, "UpdateBillingAddress",
                "Failed to send UpdateBillingAddress to the server!");
    return rc;
  }
  if (bytes.empty()) {
    ACCOUNT_LOG(kLogError, "UpdateBillingAddress",
                "Did not receive a valid response from UpdateBillingAddress!");
    return Failure(kReturnCode_NotFoundException, TM_RC_HERE);
  }
  account::UpdateBillingAddressResponseV1 reply;
  ParseWireMessage(bytes, &reply);
  ACCOUNT_LOG(kLogDebug, "UpdateBillingAddress", "received UpdateBillingAddressResponseV1:\n%s",
              PaymentText(reply).c_str());
  // OK means only that the service answered; whether it accepted the change is told by status,
  // which the caller must check. On an error status keeps its former value.
  status = reply.status();
  return ReturnCode(kReturnCode_OK);
}

// Fills three separate lists from one reply, appending to each. Nothing is written to them before
// the reply has arrived, so an error leaves all three as they were.
ReturnCode Account::GetCCMasterData(PropertyMapList& cardTypes, PropertyMapList& states,
                                    PropertyMapList& countries) {
  account::CCMasterDataRequestV1 request;
  ACCOUNT_LOG(kLogDebug, "GetCCMasterData",
              "sending CCMasterData request to server, CCMasterDataRequestV1:\n%s",
              PaymentText(request).c_str());
  std::string bytes;
  ReturnCode rc = Send("CCMasterData", request, bytes);
  if (rc.IsError()) {
    ACCOUNT_LOG(kLogError, "GetCCMasterData", "Failed to send CCMasterData to the server!");
    return rc;
  }
  if (bytes.empty()) {
    ACCOUNT_LOG(kLogError, "GetCCMasterData",
                "Did not receive a valid response from CCMasterData!");
    return Failure(kReturnCode_NotFoundException, TM_RC_HERE);
  }
  account::CCMasterDataResponseV1 reply;
  ParseWireMessage(bytes, &reply);
  for (const auto& t : reply.cctypes()) {
    PropertyMap r;
    r["ccType"] = t.cctype();
    r["ccName"] = t.ccname();
    cardTypes.push_back(std::move(r));
  }
  for (const auto& c : reply.countries()) {
    PropertyMap r;
    r["countryCode"] = c.countrycode();
    r["countryName"] = c.countryname();
    countries.push_back(std::move(r));
  }
  // States of all countries come in one flat list; countryCode links each to its entry in
  // countries, so a caller filters by it to offer the states of one country.
  for (const auto& s : reply.states()) {
    PropertyMap r;
    r["countryCode"] = s.countrycode();
    r["stateCode"] = s.statecode();
    r["stateName"] = s.statename();
    states.push_back(std::move(r));
  }
  return ReturnCode(kReturnCode_OK);
}

}  // namespace TMClient
