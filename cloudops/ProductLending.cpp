/*
 * Runs the lending commands and the synopsis request as single exchanges with the cloud. Each
 * method fills a request message and passes it to Send with a static description of its command,
 * then reads the answer only if Send succeeded. Lending answers carry sync items, which Apply puts
 * into the store; the synopsis is instead written to a field of the library product and committed.
 * The messages are locals of each method, and the item lists only point into them.
 */
#include "cloud/Client.h"
#include "cloud/WireMessage.h"
#include "cloud/external/accounts/Lending.pb.h"
#include "cloud/external/product/ProductInfo.pb.h"
#include "cloud/external/sync/sync.pb.h"
#include "cloudops/Product.h"
#include "cloudops/ProductSyncHooks.h"
#include "foundation/Log.h"

using TMInternal::LibrarianLock;

namespace TMClient {

namespace {

constexpr const char* kChannel = "Client";

// What differs between commands, so that Send can serve them all. The sending and received texts
// are format strings that must hold exactly one %s, for the message text; failure and empty are
// logged as plain text. emptyCode is returned when the reply is empty or cannot be parsed.
struct Exchange {
  const char* command;
  int32_t version;
  const char* sending;
  const char* failure;
  const char* empty;
  int32_t emptyCode;
  const char* received;
};

// Sends the request and parses the answer; an error result ends the operation.
ReturnCode Send(const Exchange& e, const google::protobuf::Message& request,
                google::protobuf::Message* answer) {
  TM_LOG(kChannel, TMUtil::kLogDebug, e.sending, MaskedTextForm(request).c_str());
  std::string reply;
  CallbackBase plain;
  ReturnCode rc = Client::GetInstance()->SendToCloud(
      e.command, e.version, SerializeWireMessage(request), reply, false, false, plain);
  // The transport's error goes back unchanged; the command's failure text reaches only the log.
  if (rc.IsError()) {
    TM_LOG(kChannel, TMUtil::kLogError, "%s", e.failure);
    return rc;
  }
  // The empty test is needed because Protocol Buffers can parse zero bytes as a message with no
  // fields set, which would pass for a real answer.
  if (reply.empty() || !ParseWireMessage(reply, answer)) {
    TM_LOG(kChannel, TMUtil::kLogError, "%s", e.empty);
    return ReturnCode(e.emptyCode, TM_RC_HERE);
  }
  TM_LOG(kChannel, TMUtil::kLogDebug, e.received, MaskedTextForm(*answer).c_str());
  return ReturnCode(kReturnCode_OK);
}

// Applies received items under the Librarian lock and one transaction.
ReturnCode Apply(const std::vector<const tmsync::SyncItem*>& items) {
  // Held until return, so handling, flush and cache clearing happen under the same lock.
  LibrarianLock lock(LibrarianLock::Mode::LockedTransaction);
  ReturnCode rc = HandleSyncItemList(items);
  // Flushing and clearing the cache also run when handling the items failed. The first error wins:
  // a flush error is reported only if handling succeeded.
  ReturnCode flushed = lock->flushServerTables();
  lock->clearCache();
  if (!rc.IsError() && flushed.IsError()) rc = flushed;
  return rc;
}

// Collects pointers without copying, so the message must outlive the list. The callers pass fields
// of a local answer that lives until Apply has returned.
template <typename Repeated>
std::vector<const tmsync::SyncItem*> ItemsOf(const Repeated& repeated) {
  std::vector<const tmsync::SyncItem*> items;
  for (const tmsync::SyncItem& item : repeated) items.push_back(&item);
  return items;
}


}  // namespace

ReturnCode Product::Lend(const std::string& recipientEmail, const std::string& message) const {
  // Refused before anything is sent. The message, in contrast, may be empty and is sent as it is.
  if (recipientEmail.empty()) {
    ReturnCode rc(kReturnCode_IllegalArgumentException, TM_RC_HERE);
    rc.SetInfoText("Missing recipient email.");
    rc.Log(kChannel, TMUtil::kLogError);
    return rc;
  }
  account::LendOfferRequestV2 request;
  request.set_deliveryid(item().GetField("deliveryId").getInt64());
  request.set_recipientemail(recipientEmail);
  request.set_lendmessage(message);
  account::LendOfferResponseV1 answer;
  // Built once, on the first call; it holds only literals and constants, so nothing from one call
  // carries over to the next. The version passed here belongs with the V2 request type above.
  static const Exchange e{"LendOffer",
                          2,
                          "sending LendOfferRequest request to server, LendOfferRequestV2:\n%s",
                          "problems sending LendOfferRequest to the server",
                          "didn't get a usable LendOfferRequest response from the Cloud",
                          kReturnCode_IllegalArgumentException,
                          "received LendOfferResponseV1:\n%s"};
  ReturnCode rc = Send(e, request, &answer);
  if (rc.IsError()) return rc;
  // The item is optional: without it the store is left alone and the success of the exchange is
  // returned.
  if (answer.has_item()) rc = Apply({&answer.item()});
  return rc;
}

ReturnCode Product::AcceptLendOffer(std::string& ean) const {
  account::LendOfferAcceptedRequestV1 request;
  // An offer is identified by the lendId in the item state's info, whereas Lend names the book by
  // the item's deliveryId.
  request.set_lenditemid(itemState().info().GetField("lendId").getInt64());
  account::LendOfferAcceptedResponseV1 answer;
  static const Exchange e{
      "LendOfferAccepted",
      1,
      "sending LendOfferAcceptedRequest to server, LendOfferAcceptedRequestV1:\n%s",
      "problems sending LendOfferAcceptedRequest to the server",
      "didn't get a usable LendOfferAcceptedResponse the Cloud",
      kReturnCode_IllegalArgumentException,
      "received LendOfferAcceptedResponseV1:\n%s"};
  ReturnCode rc = Send(e, request, &answer);
  if (rc.IsError()) return rc;
  rc = Apply(ItemsOf(answer.items()));
  // The caller's string is changed only after the items were applied; on an error it keeps its old
  // value. An answer without an EAN falls back to this book's own.
  if (!rc.IsError()) ean = answer.has_ean() ? answer.ean() : GetEan();
  return rc;
}

ReturnCode Product::RejectLendOffer() const {
  account::LendOfferRejectedRequestV1 request;
  request.set_lenditemid(itemState().info().GetField("lendId").getInt64());
  account::LendOfferRejectedResponseV1 answer;
  static const Exchange e{
      "LendOfferRejected",
      1,
      "sending LendOfferRejected request to server, LendOfferRejectedRequestV1:\n%s",
      "problems sending LendOfferRejectedRequest to the server",
      "didn't get a usable LendOfferRejectedResponse from the Cloud",
      kReturnCode_IllegalArgumentException,
      "received LendOfferResponseV1:\n%s"};
  ReturnCode rc = Send(e, request, &answer);
  if (rc.IsError()) return rc;
  // An answer without items is not an error; Apply then handles an empty list but still flushes
  // the server tables and clears the cache.
  return Apply(ItemsOf(answer.items()));
}

ReturnCode Product::ReturnLend() const {
  account::LendOfferReturnedRequestV1 request;
  request.set_lenditemid(itemState().info().GetField("lendId").getInt64());
  account::LendOfferReturnedResponseV1 answer;
  static const Exchange e{
      "LendOfferReturned",
      1,
      "sending LendOfferReturnedRequest to server, LendOfferReturnedRequestV1:\n%s",
      "problems sending LendOfferReturnedRequest to the server",
      "didn't get a usable LendOfferReturnedResponse from the Cloud",
      kReturnCode_IllegalArgumentException,
      "received LendOfferResponseV1:\n%s"};
  ReturnCode rc = Send(e, request, &answer);
  if (rc.IsError()) return rc;
  // Despite its plural name this field is a single message, so its presence is tested and its
  // address makes a list of one, unlike the repeated items of accepting and rejecting.
  if (answer.has_items()) rc = Apply({&answer.items()});
  return rc;
}

ReturnCode Product::GetFullSynopsis() const {
  // The item's productEan is what is asked for and later compared with the answer; GetEan() serves
  // only the error text.
  const std::string productEan = item().GetField("productEan").getString();
  productinfo::ProductSynopsisRequestV1 request;
  request.set_ean(productEan);
  productinfo::ProductSynopsisResponseV1 answer;
  static const Exchange e{
      "ProductSynopsis",
      1,
      "sending ProductSynopsis request to server, ProductSynopsisRequestV1:\n%s",
      "Failed to send ProductSynopsis to the server",
      "Didn't receive a valid response from ProductSynopsis.",
      kReturnCode_NotFoundException,
      "received ProductSynopsisResponseV1:\n%s"};
  ReturnCode rc = Send(e, request, &answer);
  if (rc.IsError()) return rc;
  // An answer for another EAN, or one with an empty synopsis, leaves the stored text as it was,
  // and the method still returns success.
  if (answer.ean() == productEan && !answer.synopsis().empty()) {
    libraryProduct().GetField("synopsis").setString(answer.synopsis());
    LibrarianLock lock(LibrarianLock::Mode::Locked);
    // The field was set just above; a failed commit replaces the successful result of the
    // exchange, so success with a new synopsis means it was committed.
    ReturnCode stored = lock->commitAll(true);
    if (stored.IsError()) {
      stored.SetInfoText("could not store the synopsis of " + GetEan());
      stored.Log(kChannel, TMUtil::kLogError);
      return stored;
    }
  }
  return rc;
}

}  // namespace TMClient
