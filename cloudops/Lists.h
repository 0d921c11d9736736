// Reading lists and their entries, kept only in the local store ("ListSyncV1" and
// "ListItemSyncV1"); the LIST sync category carries the changes to the service. Positions are
// numbers stored on the objects: lists count from 1 within their category, entries from 1
// within their list.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cloudops/UniqueObject.h"
#include "foundation/ReturnCode.h"

namespace TMClient {

class ListSyncV1Ref : public UniqueObject {
 public:
  static constexpr const char* kClassName = "ListSyncV1";
  explicit ListSyncV1Ref(const std::string& uid = "") : UniqueObject(kClassName, uid) {}
  DBFieldRef GetField(const std::string& name) const { return ObjectRef::GetFieldRef(*this, name); }
};

class ListItemSync : public UniqueObject {
 public:
  static constexpr const char* kClassName = "ListItemSyncV1";
  explicit ListItemSync(const std::string& uid = "") : UniqueObject(kClassName, uid) {}
  DBFieldRef GetField(const std::string& name) const { return ObjectRef::GetFieldRef(*this, name); }
};

class Lists {
 public:
  // The lists not marked deleted, of one category (-1: all), by ascending position.
  std::vector<ListSyncV1Ref> GetAllLists(int32_t category);
  // Deleted lists are found too; 1005 when there is no list of that uid.
  ReturnCode GetListById(const std::string& uid, ListSyncV1Ref& out);
  // Places a new list (position 0) at the end of its category; 1007 for a placed list.
  ReturnCode CreateList(const ListSyncV1Ref& list);
  ReturnCode MoveList(const ListSyncV1Ref& list, int32_t position);
  ReturnCode RemoveList(const ListSyncV1Ref& list);
  // The entries not marked deleted, in ascending uid (their order is their listpos).
  std::vector<ListItemSync> GetContents(const ListSyncV1Ref& list);
  ReturnCode AddItem(const ListSyncV1Ref& list, const ListItemSync& item);
  // Marks the entry deleted (listpos -1) and closes the gap: the others keep their order.
  ReturnCode RemoveItem(const ListSyncV1Ref& list, const ListItemSync& item);
  ReturnCode AddNewItem(const ListSyncV1Ref& list, const std::string& ean,
                        const std::string& description);
  // Fills a new list object in the cache (not written back, handle not returned); always 1000.
  ReturnCode NewList(const std::string& name, const std::string& description, int32_t category,
                     int32_t position);
};

}  // namespace TMClient
