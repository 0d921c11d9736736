// The per-EAN cache of the uids of a book's stored objects. It sits below the object handles and
// the sync service so that both can fill it and the sync service can drop an EAN whose objects
// it removed. Nothing happens for an empty EAN.
#pragma once

#include <array>
#include <string>

namespace TMClient {

// Item, item state, library product, reading position, small image, large image.
using ProductUids = std::array<std::string, 6>;
enum ProductUidSlot {
  kProductUidItem = 0,
  kProductUidItemState = 1,
  kProductUidLibraryProduct = 2,
  kProductUidReadPosition = 3,
  kProductUidSmallImage = 4,
  kProductUidLargeImage = 5,
};

ProductUids CachedProductUids(const std::string& ean);
std::string CachedProductUid(const std::string& ean, ProductUidSlot slot);
void CacheProductUid(const std::string& ean, ProductUidSlot slot, const std::string& uid);
void ForgetCachedProductUids(const std::string& ean);

}  // namespace TMClient
