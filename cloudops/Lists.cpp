/*
 * Keeps the numbering of reading lists and their entries in step as they are added, moved and
 * removed. A method takes a LibrarianLock, changes fields through object handles and ends with
 * commitAll; NewList does neither the locking nor the commit. CreateList gives a list its place
 * and AppendItem gives an entry its place, while the remove methods renumber what is left.
 * MoveList and RemoveList call GetAllLists while holding a lock of their own, so these locks have
 * to nest.
 */
#include "cloudops/Lists.h"

#include <algorithm>

#include "store/UidGenerator.h"
#include "foundation/Log.h"

using TMInternal::LibrarianLock;

namespace TMClient {

namespace {

constexpr const char* kItemsField = "items";

int32_t PositionOf(const ListSyncV1Ref& list) { return list.GetField("position").getInt(); }

// Entries linked under the list as "items", deleted ones too, in the order they were linked.
std::vector<ListItemSync> LinkedItems(LibrarianLock& lock, const ListSyncV1Ref& list) {
  std::vector<ListItemSync> items;
  for (const auto& [uid, className] :
       lock->selectChildLinks(ListSyncV1Ref::kClassName, list.GetUid(), kItemsField)) {
    // Children of another class are skipped, as they have no listpos to count or renumber.
    if (className == ListItemSync::kClassName) items.push_back(ListItemSync(uid));
  }
  return items;
}

// Links the entry and gives it 1 + the largest listpos of the list; the link's code.
ReturnCode AppendItem(LibrarianLock& lock, const ListSyncV1Ref& list, const ListItemSync& item) {
  ReturnCode rc = lock->addLink(ListSyncV1Ref::kClassName, list.GetUid(), ListItemSync::kClassName,
                                item.GetUid(), kItemsField);
  // Reset first because the entry is already linked and is therefore among the entries read below;
  // an old listpos of its own would push the result up. Removed entries hold -1 and never raise
  // the maximum, which starts at 0: with 1, 2 and -1 the new entry gets 3.
  item.GetField("listpos").setInt(0);
  int32_t last = 0;
  for (const ListItemSync& entry : LinkedItems(lock, list))
    last = std::max(last, entry.GetField("listpos").getInt());
  item.GetField("listpos").setInt(last + 1);
  return rc;
}

}  // namespace

std::vector<ListSyncV1Ref> Lists::GetAllLists(int32_t category) {
  LibrarianLock lock(LibrarianLock::Mode::Unlocked);
  FieldMatchMap match(ListSyncV1Ref::kClassName, "tm_deleted", "0");
  // Without this condition the lists of all categories come back together, and since each category
  // counts from 1, several can share a position.
  if (category != -1) match.Add(ListSyncV1Ref::kClassName, "category", std::to_string(category));
  std::vector<std::string> uids = lock->findUidsMatching(match);
  std::vector<ListSyncV1Ref> lists;
  if (uids.empty()) {
    TM_LOG("Lists", TMUtil::kLogError, "Can't find Lists.");
    return lists;
  }
  std::vector<std::pair<int32_t, ListSyncV1Ref>> placed;
  for (const std::string& uid : uids) {
    ListSyncV1Ref list(uid);
    // The position is read once per list and sorted as a plain number. The stable sort leaves
    // lists with equal positions in the order the store returned them.
    placed.emplace_back(PositionOf(list), list);
  }
  std::stable_sort(placed.begin(), placed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [position, list] : placed) lists.push_back(list);
  return lists;
}

ReturnCode Lists::GetListById(const std::string& uid, ListSyncV1Ref& out) {
  if (uid.empty()) return ReturnCode(kReturnCode_NotFoundException, TM_RC_HERE);
  LibrarianLock lock(LibrarianLock::Mode::Unlocked);
  // The match does not mention tm_deleted, which is why deleted lists are found as well. The
  // caller's handle is replaced only on success.
  if (lock->findUidMatching(FieldMatchMap(ListSyncV1Ref::kClassName, "tm_uid", uid)).empty()) {
    return ReturnCode(kReturnCode_NotFoundException, TM_RC_HERE);
  }
  out = ListSyncV1Ref(uid);
  return ReturnCode(kReturnCode_OK);
}

ReturnCode Lists::CreateList(const ListSyncV1Ref& list) {
  LibrarianLock lock(LibrarianLock::Mode::LockedTransaction);
  if (PositionOf(list) != 0) return ReturnCode(kReturnCode_IllegalArgumentException, TM_RC_HERE);
  FieldMatchMap match(ListSyncV1Ref::kClassName, "tm_deleted", "0");
  match.Add(ListSyncV1Ref::kClassName, "category", list.GetField("category").getString());
  // The new place is one more than the largest in use, not the number of lists: positions 1, 2 and
  // 4 give 5, and an empty category gives 1.
  int32_t last = 0;
  for (const std::string& uid : lock->findUidsMatching(match)) {
    if (uid == list.GetUid()) continue;
    last = std::max(last, PositionOf(ListSyncV1Ref(uid)));
  }
  list.GetField("position").setInt(last + 1);
  return lock->commitAll(true);
}

ReturnCode Lists::MoveList(const ListSyncV1Ref& list, int32_t position) {
  LibrarianLock lock(LibrarianLock::Mode::Unlocked);
  std::vector<ListSyncV1Ref> lists = GetAllLists(list.GetField("category").getInt());
  // Valid targets run from 1 to the number of undeleted lists in the category, so with four lists
  // 0 and 5 are refused.
  if (position <= 0 || position > static_cast<int32_t>(lists.size())) {
    return ReturnCode(kReturnCode_IllegalArgumentException, TM_RC_HERE);
  }
  const int32_t old = PositionOf(list);
  if (position == old) return ReturnCode(kReturnCode_OK);
  list.GetField("position").setInt(position);
  // Only lists between the old and the new place shift, each by one towards the gap. Moving 1 to 3
  // among four lists turns 2 into 1 and 3 into 2, and 4 stays; moving 4 to 2 turns 2 into 3 and 3
  // into 4.
  const int32_t low = std::min(old, position), high = std::max(old, position);
  for (const ListSyncV1Ref& other : lists) {
    if (other.GetUid() == list.GetUid()) continue;
    const int32_t p = PositionOf(other);
    if (p < low || p > high) continue;
    other.GetField("position").setInt(old < position ? p - 1 : p + 1);
  }
  return lock->commitAll(true);
}

ReturnCode Lists::RemoveList(const ListSyncV1Ref& list) {
  LibrarianLock lock(LibrarianLock::Mode::Locked);
  // Read before the list is marked deleted, so the size still counts it and the last position
  // passes the range check.
  std::vector<ListSyncV1Ref> lists = GetAllLists(list.GetField("category").getInt());
  const int32_t position = PositionOf(list);
  // Position 0 means the list was never placed by CreateList; there is no gap to close for it.
  if (position == 0 || position > static_cast<int32_t>(lists.size())) {
    return ReturnCode(kReturnCode_IllegalArgumentException, TM_RC_HERE);
  }
  lock->markDeleted(ListSyncV1Ref::kClassName, list.GetUid(), true);
  for (const ListSyncV1Ref& other : lists) {
    if (other.GetUid() == list.GetUid()) continue;
    const int32_t p = PositionOf(other);
    // Lists behind the removed one move up by one: removing 2 from 1, 2, 3, 4 leaves 1, 2, 3.
    if (p > position) other.GetField("position").setInt(p - 1);
  }
  return lock->commitAll(true);
}

std::vector<ListItemSync> Lists::GetContents(const ListSyncV1Ref& list) {
  LibrarianLock lock(LibrarianLock::Mode::Locked);
  std::vector<ListItemSync> items;
  for (const auto& [uid, className] :
       lock->selectChildLinks(ListSyncV1Ref::kClassName, list.GetUid())) {
    // The deleted mark is read through the class named by the link, before the uid is wrapped as
    // an entry.
    if (UniqueObject(className, uid).GetField("tm_deleted").getInt() != 1)
      items.push_back(ListItemSync(uid));
  }
  return items;
}

ReturnCode Lists::AddItem(const ListSyncV1Ref& list, const ListItemSync& item) {
  LibrarianLock lock(LibrarianLock::Mode::Locked);
  ReturnCode rc = AppendItem(lock, list, item);
  // The record requires a description: an empty one is stored as an empty text.
  if (item.GetField("description").getString().empty()) item.GetField("description").setString("");
  // The commit runs even when linking failed, and the link's error then takes precedence over the
  // result of the write.
  ReturnCode written = lock->commitAll(true);
  return rc.IsError() ? rc : written;
}

ReturnCode Lists::RemoveItem(const ListSyncV1Ref& list, const ListItemSync& item) {
  LibrarianLock lock(LibrarianLock::Mode::LockedTransaction);
  lock->markDeleted(ListItemSync::kClassName, item.GetUid(), true);
  item.GetField("listpos").setInt(-1);
  // Renumbered in their current order: uids do not follow the order of the list.
  std::vector<std::pair<int32_t, ListItemSync>> remaining;
  for (const ListItemSync& entry : LinkedItems(lock, list)) {
    // LinkedItems also returns deleted entries. Without this test the one just removed, now at -1,
    // would sort first and take place 1.
    if (entry.GetField("tm_deleted").getInt() == 1) continue;
    remaining.emplace_back(entry.GetField("listpos").getInt(), entry);
  }
  std::stable_sort(remaining.begin(), remaining.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  int32_t next = 1;
  for (auto& [position, entry] : remaining) {
    // Only entries whose number changes are written: after removing the second of 1, 2, 3, the
    // first is left alone and 3 becomes 2.
    if (position != next) entry.GetField("listpos").setInt(next);
    ++next;
  }
  return lock->commitAll(true);
}

ReturnCode Lists::AddNewItem(const ListSyncV1Ref& list, const std::string& ean,
                             const std::string& description) {
  LibrarianLock lock(LibrarianLock::Mode::Locked);
  ListItemSync item(UidGenerator::Generate());
  item.GetField("ean").setString(ean);
  item.GetField("description").setString(description);
  ReturnCode rc = AppendItem(lock, list, item);
  ReturnCode written = lock->commitAll(true);
  return rc.IsError() ? rc : written;
}

ReturnCode Lists::NewList(const std::string& name, const std::string& description, int32_t category,
                          int32_t position) {
  ListSyncV1Ref list(UidGenerator::Generate());
  list.GetField("name").setString(name);
  list.GetField("description").setString(description);
  list.GetField("category").setString(std::to_string(category));
  // Stored as given, without looking at other lists. CreateList accepts a list only while this
  // value is 0.
  list.GetField("position").setInt(position);
  return ReturnCode(kReturnCode_OK);
}

}  // namespace TMClient
