/*
 * Asks for one descriptor from each generated protocol file and discards the answers, because the
 * reference itself is what pulls the file into the program.
 */
#include "cloud/WireSchema.h"

#include "cloud/external/accounts/Account.pb.h"
#include "cloud/external/accounts/Device.pb.h"
#include "cloud/external/accounts/Lending.pb.h"
#include "cloud/external/accounts/LumoStudy.pb.h"
#include "cloud/external/accounts/Purchase.pb.h"
#include "cloud/external/common/Common.pb.h"
#include "cloud/external/community/CommunityList.pb.h"
#include "cloud/external/community/TMTinyUrl.pb.h"
#include "cloud/external/envelope/envelope.pb.h"
#include "cloud/external/extras/extras.pb.h"
#include "cloud/external/notification/notification.pb.h"
#include "cloud/external/product/ProductInfo.pb.h"
#include "cloud/external/product/ProductInfoV2.pb.h"
#include "cloud/external/sync/sync.pb.h"
#include "cloud/external/sync/sync2.pb.h"

namespace TMClient {

// The fifteen calls match the fifteen generated headers included above. A new schema file needs
// its header and one call here, and any message of that file will do. Calling this again is
// harmless, as descriptors already built are simply returned; InstallProtobufLogHandler runs it
// once per process.
void EnsureWireSchemaRegistered() {
  // One message of each file; asking for its descriptor builds the whole file.
  (void)commons::Error::descriptor();
  (void)notification::notificationV1::descriptor();
  (void)envelope::EnvelopeRequestV1::descriptor();
  (void)account::SecurityQuestionRequestV1::descriptor();
  (void)device::DeviceAuthRequestV1::descriptor();
  (void)account::GetSchoolsRequestV1::descriptor();
  (void)account::PurchaseRequestV1::descriptor();
  (void)account::LendOfferRequestV1::descriptor();
  (void)productinfo::ProductV1::descriptor();
  (void)productinfo::ProductV2::descriptor();
  (void)extras::ExtrasInfoV1::descriptor();
  (void)tmsync::SyncItem::descriptor();
  (void)tmsync::LibraryV2::descriptor();
  (void)community::ListSyncV1::descriptor();
  (void)community::CreateTMTinyUrlRequestV1::descriptor();
}

}  // namespace TMClient
