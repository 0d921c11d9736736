// Plain value records of the account answers: payment cards, billing addresses, schools.
#pragma once

#include <cstdint>
#include <string>

#include "legacyclient/services/ReturnCodes.h"

namespace TMClient_1_0 {

// Index of a service card code ("MC", "AX", "DI", "VI", "DC", "JB"); -1 for any other text.
int32_t CreditCardTypeFromCode(const std::string& code);
// Code of an index 0 to 5; empty otherwise.
std::string CreditCardTypeCode(int32_t index);

// A copyable card record. A new card has no type, number or expiry, and the setters accept any
// value without checking it.
class CreditCard {
 public:
  int32_t getType() const { return type_; }
  int32_t getExpiryMonth() const { return expiryMonth_; }
  int32_t getExpiryYear() const { return expiryYear_; }
  // Returns a copy, so the result stays valid after the card changes or goes away; the
  // BillingAddress getters return references instead.
  std::string getNumber() const { return number_; }
  std::string getSecurityCode() const { return securityCode_; }
  void setType(int32_t v) { type_ = v; }
  void setExpiryMonth(int32_t v) { expiryMonth_ = v; }
  void setExpiryYear(int32_t v) { expiryYear_ = v; }
  void setNumber(std::string v) { number_ = std::move(v); }
  void setSecurityCode(std::string v) { securityCode_ = std::move(v); }
  // Same typed card with the same non-empty number and expiry; the security code does not count.
  bool isSameCard(const CreditCard& other) const;

 private:
  // The same -1 that CreditCardTypeFromCode gives for an unknown code, so a new card and an
  // unrecognised one look alike.
  int32_t type_ = -1;
  std::string number_;
  // Stays 0 when no full date was read. Otherwise the month counts from 1 and the year is written
  // in full, such as 4 and 2027.
  int32_t expiryMonth_ = 0;
  int32_t expiryYear_ = 0;
  std::string securityCode_;
};

// A copyable address record. Getters return references into the object, so they must not be kept
// beyond its life or across a set of the same field.
class BillingAddress {
 public:
  const std::string& getFirstName() const { return firstName_; }
  const std::string& getLastName() const { return lastName_; }
  const std::string& getCompanyName() const { return companyName_; }
  const std::string& getAddress1() const { return address1_; }
  const std::string& getAddress2() const { return address2_; }
  const std::string& getCity() const { return city_; }
  const std::string& getState() const { return state_; }
  const std::string& getCountry() const { return country_; }
  const std::string& getPhone() const { return phone_; }
  const std::string& getPostalCode() const { return postalCode_; }
  int32_t getId() const { return id_; }
  void setFirstName(std::string v) { firstName_ = std::move(v); }
  void setLastName(std::string v) { lastName_ = std::move(v); }
  void setCompanyName(std::string v) { companyName_ = std::move(v); }
  void setAddress1(std::string v) { address1_ = std::move(v); }
  void setAddress2(std::string v) { address2_ = std::move(v); }
  void setCity(std::string v) { city_ = std::move(v); }
  void setState(std::string v) { state_ = std::move(v); }
  void setCountry(std::string v) { country_ = std::move(v); }
  void setPhone(std::string v) { phone_ = std::move(v); }
  void setPostalCode(std::string v) { postalCode_ = std::move(v); }
  void setId(int32_t v) { id_ = v; }
  // Every text but the country is empty; the id does not count.
  bool isEmpty() const;
  // All ten texts equal byte for byte; the id does not count.
  bool isSameAddress(const BillingAddress& other) const;

 private:
  std::string firstName_;
  std::string lastName_;
  std::string companyName_;
  std::string address1_;
  std::string address2_;
  std::string city_;
  std::string state_;
  std::string country_;
  std::string phone_;
  std::string postalCode_;
  // Identifies the record, not the place, which is why both comparisons pass over it. It is 0
  // until set, and also when the answer gave no readable id.
  int32_t id_ = 0;
};

// Joins one card and one address under an id, holding both by value. Later changes to the caller's
// card or address do not reach the copies in here.
class PaymentMethod {
 public:
  PaymentMethod() = default;
  PaymentMethod(int32_t id, const CreditCard& card, const BillingAddress& address)
      : id_(id), card_(card), address_(address) {}
  int32_t getId() const { return id_; }
  void setId(int32_t v) { id_ = v; }
  // Copies the card into the caller's object, overwriting it entirely. This and the three
  // accessors below return the OK code in every case.
  ReturnCode getCreditCard(CreditCard& out) const {
    out = card_;
    return kReturnCode_1_0_OK;
  }
  // Replaces the whole card. To change one field, get the card, alter the copy and set it back.
  ReturnCode setCreditCard(const CreditCard& card) {
    card_ = card;
    return kReturnCode_1_0_OK;
  }
  ReturnCode getBillingAddress(BillingAddress& out) const {
    out = address_;
    return kReturnCode_1_0_OK;
  }
  // Works like setCreditCard and leaves the card and the payment id alone.
  ReturnCode setBillingAddress(const BillingAddress& address) {
    address_ = address;
    return kReturnCode_1_0_OK;
  }

 private:
  int32_t id_ = 0;
  CreditCard card_;
  BillingAddress address_;
};

// A copyable school record. Its id is text, unlike the integer ids of addresses and payment
// methods, so leading zeros or letters survive.
class School {
 public:
  School() = default;
  // Four strings in a row, so a wrong order still compiles: name, id, state, country, as the
  // school branch of ServiceResponseXMLParser passes them.
  School(std::string name, std::string id, std::string state, std::string country)
      : name_(std::move(name)),
        id_(std::move(id)),
        state_(std::move(state)),
        country_(std::move(country)) {}
  const std::string& getName() const { return name_; }
  const std::string& getId() const { return id_; }
  const std::string& getState() const { return state_; }
  const std::string& getCountry() const { return country_; }
  void setName(std::string v) { name_ = std::move(v); }
  void setId(std::string v) { id_ = std::move(v); }
  void setState(std::string v) { state_ = std::move(v); }
  void setCountry(std::string v) { country_ = std::move(v); }

 private:
  std::string name_;
  std::string id_;
  std::string state_;
  std::string country_;
};

}  // namespace TMClient_1_0
