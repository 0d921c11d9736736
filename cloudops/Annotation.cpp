/*
 * Looks annotations up in the local store and appends a handle for each to the caller's vector,
 * which is not emptied first.
 */
#include "cloudops/UniqueObject.h"
#include "foundation/Log.h"

using TMInternal::LibrarianLock;

namespace TMClient {

ReturnCode Annotation::GetAllAnnotations(std::vector<Annotation>& out) {
  LibrarianLock lock(LibrarianLock::Mode::Unlocked);
  // Only the uid column is read, since a handle needs no more than the uid.
  std::vector<std::string> uids = lock->selectRows(kClassName, {"tm_uid"});
  if (uids.empty()) {
    TM_LOG("Client", TMUtil::kLogError, "No Annotations");
    return ReturnCode(kReturnCode_NotFoundException, "Annotation", __LINE__);
  }
  for (const std::string& uid : uids) out.push_back(Annotation(uid));
  return ReturnCode(kReturnCode_OK);
}

std::vector<Annotation>& Annotation::FindAnnotations(const TMClient::SearchCriteria& criteria,
                                                     const TMClient::SortCriteria& order,
                                                     std::vector<Annotation>& out) {
  // Criteria that name no table end here, before the lock is taken. Finding nothing is not
  // reported: the caller sees it only by the vector not having grown.
  if (criteria.table().empty()) return out;
  LibrarianLock lock(LibrarianLock::Mode::Locked);
  TMInternal::TableUidList found = lock->search(criteria, order);
  // Objects of another class than annotations have no annotation to name.
  if (found.table != kClassName) return out;
  for (const std::string& uid : found.uids) {
    if (!uid.empty()) out.push_back(Annotation(uid));
  }
  return out;
}

}  // namespace TMClient
