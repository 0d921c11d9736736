// The legacy library's account and payment web client.
#pragma once

#include <string>
#include <vector>

#include "legacyclient/services/DeviceService.h"
#include "legacyclient/services/LegacyAccountRecord.h"
#include "legacyclient/services/ReturnCodes.h"
#include "legacyclient/store/NumberedStringPair.h"
#include "legacyclient/sync/PaymentRecords.h"

namespace TMClient_1_0 {
namespace AccountService {

// For the functions that fill a reference, use its contents only when the result is 1000; an
// earlier failure leaves it unfilled.
ReturnCode getAccountInfo(LegacyAccountRecord& account);
ReturnCode getSchoolsInfo(std::vector<School>& schools);
ReturnCode getSecurityQuestions(std::vector<NumberedStringPair>& questions);
ReturnCode setSchoolCode(const std::string& schoolId);
// Needs a device that is not yet registered and gives 1003 otherwise. The password, e-mail, access
// code and payment calls below need the opposite and give 1004.
ReturnCode createAccount(const LegacyAccountRecord& account);
ReturnCode changePassword(const std::string& currentPassword, const std::string& newPassword);
ReturnCode changeEmail(const std::string& newEmail);
ReturnCode redeemAccessCode(const std::string& code, std::string& ean);
ReturnCode addNewCreditCard(const CreditCard& card);
ReturnCode addNewBillingAddress(const BillingAddress& address);
ReturnCode getPaymentInformation(PaymentMethod& payment);
ReturnCode setDefaultCreditCard(const PaymentMethod& payment);
ReturnCode updateCreditCardExpiry(const PaymentMethod& payment, int month, int year);
// Gives 1007 without contacting the server when the record doesn't ask for an account.
ReturnCode createAccountIfRequested(const LegacyAccountRecord& account);

}  // namespace AccountService
}  // namespace TMClient_1_0
