// The kinds of synchronised data: one bit of a datastore mask each, with the local table (and
// wire message) it lives in.
#pragma once

#include <cstdint>

namespace TMClient {

enum DatastoreFlag : uint32_t {
  DS_ANNOTATION = 1,
  DS_BOOKMARK = 2,
  DS_READPOSITION = 4,
  DS_ABC = 8,
  DS_RECOMMENDFROMFRIEND = 16,
  DS_DISPLAYTABLES = 32,
  DS_USERPROFILES = 64,
  DS_LIBRARYOBJECT = 128,
  DS_LENDREQUEST = 256,
  DS_LIST = 512,
};

constexpr uint32_t kAllDatastores = 1023;
constexpr uint32_t kDatastoreBits[] = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512};

// The table of a datastore bit; null for anything else.
inline const char* DatastoreTableName(uint32_t bit) {
  switch (bit) {
    case DS_ANNOTATION: return "AnnotationV1";
    case DS_BOOKMARK: return "BookMarkV1";
    case DS_READPOSITION: return "ReadPositionV1";
    case DS_ABC: return "Addressbook";
    case DS_RECOMMENDFROMFRIEND: return "RecommendFromFriend";
    case DS_DISPLAYTABLES: return "DisplayTables";
    case DS_USERPROFILES: return "UserProfiles";
    case DS_LIBRARYOBJECT: return "LibraryItemStateV2";
    case DS_LENDREQUEST: return "LendRequest";
    case DS_LIST: return "ListSyncV1";
  }
  return nullptr;
}

}  // namespace TMClient
