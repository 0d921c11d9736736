/*
 * Holds the fixed list of cloud commands and finds a row by its command name. Each row ties a name
 * to a version, the names of the request and reply messages, and a flag. CloudCommands builds the
 * list on its first call and hands out the same one from then on; FindCloudCommand searches that
 * list and returns a pointer into it. The message types appear only as text, so the compiler does
 * not check them against the generated classes.
 */
#include "cloud/CloudCommands.h"

namespace TMClient {

// The function-local static is built on first use, so code running during static initialization
// can call this too, and C++ guarantees a single construction when threads race for the first
// call. Callers get a reference to the shared table, not a copy.
const std::vector<CloudCommand>& CloudCommands() {
  // The version belongs to the command and cannot be derived from the message names: sync is
  // version 3 with V1 messages, and LendOffer is version 2 with a V2 request and a V1 reply. Keep
  // names unique, since a lookup stops at the first match.
  static const std::vector<CloudCommand> table = {
      {"EndpointRegister", 1, "device.DeviceAuthRequestV1", "device.DeviceAuthResponseV1", true},
      {"EndpointRegisterAccount", 1, "account.RegisterAccountDeviceRequestV1",
       "account.RegisterAccountDeviceResponseV1", true},
      {"EndpointCreateAccount", 1, "account.CreateAccountRequestV1",
       "account.CreateAccountResponseV1", true},
      {"UnRegisterAccountDevice", 1, "account.UnRegisterAccountDeviceRequestV1",
       "account.UnRegisterAccountDeviceResponseV1", false},
      {"EndpointGetPassPhrase", 1, "device.EndpointGetPassPhraseRequestV1",
       "device.EndpointGetPassPhraseResponseV1", true},
      {"GetSchools", 1, "account.GetSchoolsRequestV1", "account.GetSchoolsResponseV1", false},
      {"SetSchool", 1, "account.SetSchoolRequestV1", "account.SetSchoolResponseV1", false},
      {"IsEmailAvailable", 1, "account.IsEmailAvailableRequestV1",
       "account.IsEmailAvailableResponseV1", false},
      {"VerifyAccount", 1, "account.VerifyAccountRequestV1", "account.VerifyAccountResponseV1",
       true},
      {"UpdatePassword", 1, "account.UpdatePasswordRequestV1", "account.UpdatePasswordResponseV1",
       true},
      {"UpdateEmail", 1, "account.UpdateEmailRequestV1", "account.UpdateEmailResponseV1", false},
      {"GetSecurityQuestion", 1, "account.SecurityQuestionRequestV1",
       "account.SecurityQuestionResponseV1", false},
      {"RedeemAccessCode", 1, "account.RedeemAccessCodeRequestV1",
       "account.RedeemAccessCodeResponseV1", true},
      {"GetAccountCCs", 1, "account.PaymentMethodsRequestV1", "account.PaymentMethodsResponseV1",
       true},
      {"AddCreditCard", 1, "account.AddCreditCardRequestV1", "account.AddCreditCardResponseV1",
       true},
      {"UpdateCreditCard", 1, "account.UpdateCreditCardRequestV1",
       "account.UpdateCreditCardResponseV1", true},
      {"GetBillingAddress", 1, "account.GetBillingAddressRequestV1",
       "account.GetBillingAddressResponseV1", false},
      {"UpdateBillingAddress", 1, "account.UpdateBillingAddressRequestV1",
       "account.UpdateBillingAddressResponseV1", false},
      {"CCMasterData", 1, "account.CCMasterDataRequestV1", "account.CCMasterDataResponseV1", false},
      {"Purchase", 1, "account.PurchaseRequestV1", "account.PurchaseResponseV1", false},
      {"ProductDetails", 2, "productinfo.ProductDetailsRequestV2",
       "productinfo.ProductDetailsResponseV2", false},
      {"ProductSynopsis", 1, "productinfo.ProductSynopsisRequestV1",
       "productinfo.ProductSynopsisResponseV1", false},
      {"LendOffer", 2, "account.LendOfferRequestV2", "account.LendOfferResponseV1", false},
      {"LendOfferAccepted", 1, "account.LendOfferAcceptedRequestV1",
       "account.LendOfferAcceptedResponseV1", false},
      {"LendOfferRejected", 1, "account.LendOfferRejectedRequestV1",
       "account.LendOfferRejectedResponseV1", false},
      {"LendOfferReturned", 1, "account.LendOfferReturnedRequestV1",
       "account.LendOfferReturnedResponseV1", false},
      {"GetUrlsAndLicense", 1, "account.UrlsAndLicenseRequestV1",
       "account.UrlsAndLicenseResponseV1", false},
      {"CreateTMTinyUrl", 1, "community.CreateTMTinyUrlRequestV1",
       "community.CreateTMTinyUrlResponseV1", false},
      {"GetUTCTime", 1, "account.GetUTCTimeRequestV1", "account.GetUTCTimeResponseV1", false},
      {"sync", 3, "tmsync.SyncRequestV1", "tmsync.SyncResponseV1", false},
  };
  return table;
}

// The match is exact and case-sensitive: "sync" finds its row, "Sync" gives null, so test the
// result before use. The row belongs to the static table and must not be deleted.
const CloudCommand* FindCloudCommand(std::string_view name) {
  // Iterating by reference is required, because the address of a by-value copy would dangle after
  // the return.
  for (const auto& c : CloudCommands())
    if (c.name == name) return &c;
  return nullptr;
}

}  // namespace TMClient
