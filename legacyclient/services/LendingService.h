// One-shot lending and recommendation requests about a library product.
#pragma once

#include <string>

#include "legacyclient/services/ReturnCodes.h"
#include "legacyclient/store/Product.h"

namespace TMClient_1_0 {
namespace LockerService {

// The product is a plain non-const pointer in these calls, so callers should not count on its
// fields staying unchanged.
ReturnCode lendProduct(Product* product, const std::string& senderEmail,
                       const std::string& recipientEmails, const std::string& personalNote);
ReturnCode decideLend(Product* product, bool accept);
ReturnCode returnLend(Product* product);
ReturnCode viewLend(Product* product);
// Takes the same three strings in the same order as lendProduct, so a swapped pair still compiles.
ReturnCode tellAFriend(Product* product, const std::string& senderEmail,
                       const std::string& recipientEmails, const std::string& personalNote);

}  // namespace LockerService
}  // namespace TMClient_1_0
