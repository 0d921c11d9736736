/*
 * Sends lending offers, answers to them and product recommendations to the service, and records
 * the lending outcome on the product's state. Each operation checks readiness and arguments, posts
 * a form, and maps the answer to a code. The lending state is changed and saved only after that
 * code is 1000, so a refused request leaves it as it was. Offer carries the shared sequence for
 * accepting, rejecting, returning and viewing, while lendProduct and tellAFriend build a mail form
 * instead.
 */
#include "legacyclient/services/LendingService.h"

#include "legacyclient/services/ClientApi.h"
#include "legacyclient/services/DeviceService.h"
#include "legacyclient/services/LibraryEditing.h"
#include "legacyclient/services/Logger.h"

namespace TMClient_1_0 {
namespace LockerService {

namespace {
constexpr const char kSource[] = "LockerService";

// Must pass before Post is called, since Post uses the transport pointer without testing it.
ReturnCode Ready() {
  if (!IsRegistered() || !GetProxy()) return 1004;
  return 1000;
}

// Looks the state up by EAN on first use and attaches it to the product, so later calls reuse it.
// The result can still be null, which callers report as 1010.
ProductState* StateOf(Product& product) {
  if (!product.getProductState())
    product.setProductState(ProductState::findByProductEan(product.getEan()));
  return product.getProductState();
}

ParameterMap MailForm(const Product& product, const char* contentType, const std::string& sender,
                      const std::string& recipients, const std::string& note) {
  ParameterMap form{{"inputType", "EAN"},
                    {"contentValue", product.getEan()},
                    {"contentType", contentType},
                    {"uiaction", "SendEmail"},
                    {"RecipientEmails", recipients},
                    {"SenderEmail", sender},
                    {"TMOutput", "2"},
                    {"Schema", "1"}};
  if (!note.empty()) form["personalnote"] = note;
  return form;
}

ReturnCode Post(const std::string& url, const std::string& host, const ParameterMap& form,
                std::string& answer) {
  return GetProxy()->post(url, host, form, answer);
}

// Hands the code back unchanged so that a caller can log and return in one statement.
ReturnCode Failed(const char* action, ReturnCode code, const std::string& answer) {
  LogEvent(kLogError, "CLIENTAPI", action, kSource, __LINE__, "error: %s - %s",
           ReturnCodeName(code).c_str(), answer.c_str());
  return code;
}

// The offer's address; the lend id comes from the service and is escaped as one path segment.
std::string OfferUrl(const ProductState& state, const char* action) {
  std::string url, host;
  GetServiceEndpoint(3, url, host);
  // No separator is added after the endpoint's address, so it has to end where the id begins; id
  // 42 with action accept appends 42/accept.xml.
  return url + UrlEscapeValue(state.lendId()) + "/" + action + ".xml";
}

// The address comes from endpoint 3 whatever the caller passes; endpointHost selects only the host
// argument. The map function turns the service's answer into a code, and lendingState is what gets
// recorded on success.
ReturnCode Offer(Product* product, const char* action, const char* name, int endpointHost,
                 int lendingState, ReturnCode (*map)(const std::string&)) {
  if (const ReturnCode rc = Ready(); rc != 1000) return rc;
  if (!product) return 1007;
  ProductState* state = StateOf(*product);
  if (!state) return 1010;
  std::string url, host, answer;
  GetServiceEndpoint(endpointHost, url, host);
  const ReturnCode sent = Post(OfferUrl(*state, action), host, {{"schema", "1"}}, answer);
  if (sent != 1000) return sent;
  const ReturnCode mapped = map(answer);
  if (mapped != 1000) return Failed(name, mapped, answer);
  state->setLendingState(lendingState);
  // The save result is the caller's result: a code other than 1000 from here can mean that the
  // service took the request but the local save failed.
  return SaveProductState(*state, false);
}
}  // namespace

ReturnCode lendProduct(Product* product, const std::string& sender, const std::string& recipients,
                       const std::string& note) {
  if (const ReturnCode rc = Ready(); rc != 1000) return rc;
  if (!product || recipients.empty()) return 1007;
  ProductState* state = StateOf(*product);
  if (!state) return 1010;
  ParameterMap form = MailForm(*product, "lendebook", sender, recipients, note);
  // The delivery id is sent only for a product that has a locker item.
  if (const LockerItem* locker = product->getLockerItem())
    form["LendDeliveryId"] = locker->deliveryId();
  std::string url, host, answer;
  GetServiceEndpoint(2, url, host);
  const ReturnCode sent = Post(url, host, form, answer);
  if (sent != 1000) return sent;
  const ReturnCode mapped = MapLendProductError(answer);
  if (mapped != 1000) return Failed("lendProduct", mapped, answer);
  // Set only once the service has accepted the loan; the lendee is the whole recipients string as
  // passed in.
  state->setLendingState(2);
  state->setLendee(recipients);
  return SaveProductState(*state, false);
}

ReturnCode decideLend(Product* product, bool accept) {
  // Accepting records state 7 and rejecting records 8, the same value that returnLend stores.
  return Offer(product, accept ? "accept" : "reject", "decideLend", 3, accept ? 7 : 8,
               &MapDecideLendError);
}

ReturnCode returnLend(Product* product) {
  return Offer(product, "return", "returnLend", 3, 8, &MapReturnLendError);
}

ReturnCode viewLend(Product* product) {
  return Offer(product, "view", "viewLend", 0, 6, &MapViewLendError);
}

ReturnCode tellAFriend(Product* product, const std::string& sender, const std::string& recipients,
                       const std::string& note) {
  if (const ReturnCode rc = Ready(); rc != 1000) return rc;
  if (!product || recipients.empty()) return 1007;
  const LockerItem* locker = product->getLockerItem();
  // A sample needs only an EAN, while other products must have a stored state. That state is
  // looked up merely to prove it exists and is not changed by a recommendation.
  if (locker && locker->isSample()) {
    if (product->getEan().empty()) return 1010;
  } else if (!ProductState::findByProductEan(product->getEan())) {
    return 1010;
  }
  ParameterMap form = MailForm(*product, "tmproduct", sender, recipients, note);
  form["productcode"] = product->productCode();
  std::string url, host, answer;
  GetServiceEndpoint(2, url, host);
  const ReturnCode sent = Post(url, host, form, answer);
  // Transport failures are logged here as well, whereas lendProduct and Offer return them without
  // a log entry.
  if (sent != 1000) return Failed("tellAFriend", sent, answer);
  const ReturnCode mapped = MapTellAFriendError(answer);
  if (mapped != 1000) return Failed("tellAFriend", mapped, answer);
  return 1000;
}

}  // namespace LockerService
}  // namespace TMClient_1_0
