/*
 * Translates card codes to indexes and back through one shared table, and compares cards and
 * addresses field by field.
 */
#include "legacyclient/sync/PaymentRecords.h"

namespace TMClient_1_0 {

namespace {
// The position is the card type, so "VI" is 3. Reordering changes the meaning of types already
// held; both loops below assume six entries.
constexpr const char* kCardCodes[] = {"MC", "AX", "DI", "VI", "DC", "JB"};
}

int32_t CreditCardTypeFromCode(const std::string& code) {
  for (int32_t i = 0; i < 6; ++i) {
    if (code == kCardCodes[i]) return i;
  }
  return -1;
}

std::string CreditCardTypeCode(int32_t index) {
  return (index >= 0 && index < 6) ? kCardCodes[index] : "";
}

bool CreditCard::isSameCard(const CreditCard& other) const {
  // Two unknown types share -1, so it is excluded before comparing.
  return type_ != -1 && other.type_ != -1 && type_ == other.type_ && !number_.empty() &&
         !other.number_.empty() && number_ == other.number_ && expiryMonth_ == other.expiryMonth_ &&
         expiryYear_ == other.expiryYear_;
}

bool BillingAddress::isEmpty() const {
  // Country is left out: an address with only a country counts as empty.
  return firstName_.empty() && lastName_.empty() && companyName_.empty() && address1_.empty() &&
         address2_.empty() && city_.empty() && state_.empty() && phone_.empty() &&
         postalCode_.empty();
}

bool BillingAddress::isSameAddress(const BillingAddress& o) const {
  return firstName_ == o.firstName_ && lastName_ == o.lastName_ && companyName_ == o.companyName_ &&
         address1_ == o.address1_ && address2_ == o.address2_ && city_ == o.city_ &&
         state_ == o.state_ && country_ == o.country_ && phone_ == o.phone_ &&
         postalCode_ == o.postalCode_;
}

}  // namespace TMClient_1_0
