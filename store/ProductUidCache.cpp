#include "store/ProductUidCache.h"

#include <map>
#include <mutex>

namespace TMClient {

namespace {

// The uid-cache lock is a leaf: it is never held while the Librarian is called, and code that
// holds the Librarian lock may take it.
std::mutex& UidCacheLock() {
  static std::mutex lock;
  return lock;
}
std::map<std::string, ProductUids>& UidCache() {
  static auto* cache = new std::map<std::string, ProductUids>();
  return *cache;
}

}  // namespace

ProductUids CachedProductUids(const std::string& ean) {
  std::lock_guard<std::mutex> guard(UidCacheLock());
  return UidCache()[ean];
}

std::string CachedProductUid(const std::string& ean, ProductUidSlot slot) {
  std::lock_guard<std::mutex> guard(UidCacheLock());
  return UidCache()[ean][slot];
}

void CacheProductUid(const std::string& ean, ProductUidSlot slot, const std::string& uid) {
  if (ean.empty()) return;
  std::lock_guard<std::mutex> guard(UidCacheLock());
  UidCache()[ean][slot] = uid;
}

void ForgetCachedProductUids(const std::string& ean) {
  if (ean.empty()) return;
  std::lock_guard<std::mutex> guard(UidCacheLock());
  UidCache().erase(ean);
}

}  // namespace TMClient
