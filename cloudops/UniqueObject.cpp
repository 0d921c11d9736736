/*
 * Implements light handles, each a class name and a uid, whose fields are read and written through
 * DBFieldRef rather than held in the object. Child objects are reached over named links:
 * FindChildUid looks a link up and, when asked, creates the child and links it. The typed
 * accessors differ mainly in whether they ask for that creation. The list setters on
 * LibraryProduct write rows, commit them and then add links, all under the Librarian lock. The
 * handles share the Librarian's row cache, so reading rows directly requires that lock.
 */
#include "cloudops/UniqueObject.h"

#include "store/UidGenerator.h"
#include "foundation/Log.h"
#include "store/SqlBuilder.h"

using TMInternal::LibrarianLock;

namespace TMClient {

const char kNoneUid[] = "None";

namespace {

constexpr const char* kChannel = "Client";

// The existing row of (table, uid) without creating the table or the row.
DBRow* ExistingRow(LibrarianLock& lock, const std::string& table, const std::string& uid) {
  // Returns null for an empty uid, an invalid table name, a closed store, or a table or row that
  // does not exist. The caller must hold the Librarian lock, as the shared cache is read here.
  if (uid.empty() || !IsValidSqlIdentifier(table)) return nullptr;
  auto& cache = lock->tableCache();
  if (cache.find(table) == cache.end()) {
    // Reached when the table is not cached: the database is asked first because getTable would
    // otherwise create it. The store lock is released at the end of this block, before getTable
    // runs.
    TMInternal::DataStoreLock store;
    if (!store.store() || !store->tableExists(table)) return nullptr;
  }
  DBTable& rows = lock->getTable(table);
  // getRow makes a missing row, so its presence has to be tested first.
  if (!rows.hasRow(uid)) return nullptr;
  return &rows.getRow(uid);
}

}  // namespace

// An empty uid yields a handle with a newly generated one, so "no such object" must be checked
// before a handle is built.
UniqueObject::UniqueObject(const std::string& uid)
    : uid_(uid.empty() ? UidGenerator::Generate() : uid) {}

UniqueObject::UniqueObject(std::string className, const std::string& uid)
    : className_(std::move(className)), uid_(uid.empty() ? UidGenerator::Generate() : uid) {}

void UniqueObject::GetAllFields(std::map<std::string, std::string>& out) const {
  // The row cache is shared, so it is read under the Librarian lock.
  LibrarianLock lock(LibrarianLock::Mode::Locked);
  DBRow* row = ExistingRow(lock, className_, uid_);
  // Without a row, out stays as it was; otherwise the fields are merged into it, replacing entries
  // of the same name.
  if (!row) return;
  for (const std::string& name : row->getUserFields()) out[name] = row->getField(name).getString();
}

DBFieldRef UniqueObject::GetField(const std::string& name) const {
  return ObjectRef::GetFieldRef(*this, name);
}

DBFieldRef ObjectRef::GetFieldRef(const UniqueObject& handle, const std::string& field) {
  return DBFieldRef(handle.GetClassName(), handle.GetUid(), field);
}

std::string GetContributorFirstName(const UniqueObject& c) {
  return c.GetField("firstName").getString();
}
std::string GetContributorLastName(const UniqueObject& c) {
  return c.GetField("lastName").getString();
}
std::string GetContributorRole(const UniqueObject& c) { return c.GetField("role").getString(); }

// Looks without the lock first, so an existing child is found cheaply, and locks before creating
// one. With several links the lowest uid wins: of children "a1" and "b2" it returns "a1". With
// create false, a missing child gives an empty string.
std::string FindChildUid(const UniqueObject& parent, const std::string& field,
                         const std::string& childClass, bool create) {
  LibrarianLock lock(LibrarianLock::Mode::Unlocked);
  TMInternal::ChildMap links =
      lock->selectChildLinks(parent.GetClassName(), parent.GetUid(), field);
  if (!links.empty()) return links.begin()->first;
  if (!create) return "";
  lock.lock();
  // Another thread may have made it between the first look and the lock.
  links = lock->selectChildLinks(parent.GetClassName(), parent.GetUid(), field);
  if (!links.empty()) return links.begin()->first;
  std::string uid = UidGenerator::Generate();
  DBRow& row = lock->getTable(childClass).getRow(uid);
  // No field of the new row has been set, so it is marked changed to have commitAll write it.
  row.setChanged(true);
  // The row is committed before the link is added, so a failed commit leaves no link to a missing
  // child. Other pending changes in the cache are committed along with it.
  ReturnCode rc = lock->commitAll(true);
  if (!rc.IsError())
    rc = lock->addLink(parent.GetClassName(), parent.GetUid(), childClass, uid, field);
  if (rc.IsError()) {
    TM_LOG(kChannel, TMUtil::kLogError, "could not create %s %s of %s %s: %s", field.c_str(),
           childClass.c_str(), parent.GetClassName().c_str(), parent.GetUid().c_str(),
           rc.Describe().c_str());
  }
  // The uid is returned in either case; a failure shows in the log alone.
  return uid;
}

// ---------------------------------------------------------------------------------------------

LibraryProduct LibraryItem::item() const {
  return LibraryProduct(FindChildUid(*this, "item", LibraryProduct::kClassName, true));
}
// Unlike item(), creates nothing: a book without a product record gives an empty string.
std::string LibraryItem::GetProductUid() const {
  return FindChildUid(*this, "item", LibraryProduct::kClassName, false);
}

ImagePair LibraryProduct::image() const {
  return ImagePair(FindChildUid(*this, "image", ImagePair::kClassName, true));
}
ExtrasInfo LibraryProduct::extrasInfo() const {
  return ExtrasInfo(FindChildUid(*this, "extrasInfo", ExtrasInfo::kClassName, true));
}

LendParty LibraryItemState::info() const {
  return LendParty(FindChildUid(*this, "info", LendParty::kClassName, true));
}
// Asking does not create a rental record. When there is none, RentalInfo receives an empty uid, so
// call HasRentalInfo first to tell the cases apart.
RentalInfo LibraryItemState::rentalInfo() const {
  return RentalInfo(FindChildUid(*this, "rentalInfo", RentalInfo::kClassName, false));
}
bool LibraryItemState::HasRentalInfo() const {
  return !FindChildUid(*this, "rentalInfo", RentalInfo::kClassName, false).empty();
}

UniqueObject ImagePair::smallImage() const {
  return ImageV1Ref(FindChildUid(*this, "smallImage", "ImageV1", true));
}
UniqueObject ImagePair::largeImage() const {
  return ImageV1Ref(FindChildUid(*this, "largeImage", "ImageV1", true));
}
std::string ImagePair::GetImageUid(bool small) const {
  return FindChildUid(*this, small ? "smallImage" : "largeImage", "ImageV1", false);
}

Link Annotation::link() const { return Link(FindChildUid(*this, "link", Link::kClassName, true)); }
AnnotationPosition Annotation::rmsdkPostion() const {
  return AnnotationPosition(
      FindChildUid(*this, "rmsdkPostion", AnnotationPosition::kClassName, true));
}

// ---------------------------------------------------------------------------------------------

ReturnCode LibraryProduct::SetTitles(const std::vector<std::string>& titles) const {
  LibrarianLock lock(LibrarianLock::Mode::Locked);
  std::vector<std::string> uids;
  // Every title gets a new row, and links made earlier stay: {"A"} followed by {"B"} leaves both.
  // GetTitles returns them in uid order, which need not be the order given here.
  for (const std::string& title : titles) {
    std::string uid = UidGenerator::Generate();
    lock->getTable("tmr_titles").getRow(uid).getField("titles").assignString(title);
    uids.push_back(uid);
  }
  // Rows first, then links: a failed write leaves no link to a missing title.
  ReturnCode rc = lock->commitAll(true);
  for (size_t i = 0; i < uids.size() && !rc.IsError(); ++i) {
    rc = lock->addLink(className_, uid_, "tmr_titles", uids[i], "titles");
  }
  return rc;
}

ReturnCode LibraryProduct::GetTitles(std::vector<std::string>& titles) const {
  LibrarianLock lock(LibrarianLock::Mode::Locked);
  for (const auto& [uid, table] : lock->selectChildLinks(className_, uid_, "titles")) {
    // A link whose title row is missing is skipped, and ExistingRow keeps this read from creating
    // an empty row for it.
    DBRow* row = ExistingRow(lock, "tmr_titles", uid);
    if (row) titles.push_back(row->getField("titles").getString());
  }
  return ReturnCode(kReturnCode_OK);
}

ReturnCode LibraryProduct::SetContributors(const std::vector<UniqueObject>& contributors) const {
  LibrarianLock lock(LibrarianLock::Mode::Locked);
  for (const UniqueObject& contributor : contributors) {
    // The fields are read through the handle's own class and written to "ContributorV1" under the
    // same uid, so a contributor held under another class gets a row that the link below can point
    // to.
    for (const char* field : {"firstName", "lastName", "role"}) {
      std::string value = ObjectRef::GetFieldRef(contributor, field).getString();
      DBFieldRef("ContributorV1", contributor.GetUid(), field).setString(value);
    }
  }
  ReturnCode rc = lock->commitAll(true);
  for (size_t i = 0; i < contributors.size() && !rc.IsError(); ++i) {
    rc = lock->addLink(className_, uid_, "ContributorV1", contributors[i].GetUid(), "contributors");
  }
  return rc;
}

ReturnCode LibraryProduct::GetContributorRecords(std::vector<UniqueObject>& contributors) const {
  LibrarianLock lock(LibrarianLock::Mode::Unlocked);
  for (const std::string& uid : lock->getChildren(className_, uid_, "ContributorV1")) {
    // A removed contributor of a bought book waits, marked, for the next sync to report it.
    UniqueObject contributor = ContributorV1Ref(uid);
    if (contributor.GetField("tm_deleted").getInt() != 1) contributors.push_back(contributor);
  }
  return ReturnCode(kReturnCode_OK);
}

ReturnCode LibraryProduct::RemoveContributors(const std::vector<UniqueObject>& contributors) const {
  LibrarianLock lock(LibrarianLock::Mode::Unlocked);
  bool sideloaded = GetField("tm_sideloaded").getBool();
  ReturnCode rc(kReturnCode_OK);
  for (const UniqueObject& contributor : contributors) {
    // A side-loaded book's contributors are removed outright. Those of other books are marked, so
    // that the next sync can report them. The first failure ends the loop, and contributors
    // handled before it stay removed or marked.
    rc = sideloaded ? lock->remove("ContributorV1", contributor.GetUid())
                    : lock->markDeleted("ContributorV1", contributor.GetUid(), true);
    if (rc.IsError()) return rc;
  }
  return rc;
}

ReturnCode LibraryProduct::RemoveAllContributors() const {
  std::vector<UniqueObject> contributors;
  // Contributors already marked deleted are left out of this list, so they are not marked a second
  // time.
  ReturnCode rc = GetContributorRecords(contributors);
  if (rc.IsError()) return rc;
  return RemoveContributors(contributors);
}

// ---------------------------------------------------------------------------------------------

int64_t Bookmark::id() const { return GetField("tm_id_field").getInt64(); }
int64_t Bookmark::created() const { return GetField("created").getTime(); }
int64_t Bookmark::modified() const { return GetField("modified").getTime(); }
std::string Bookmark::ean() const { return GetField("ean").getString(); }
std::string Bookmark::startAbs() const { return GetField("startAbs").getString(); }
std::string Bookmark::GetStartAbsRmsdk() const { return GetField("startAbsRmsdk").getString(); }
std::string Bookmark::style() const { return GetField("style").getString(); }
std::string Bookmark::color() const { return GetField("color").getString(); }
std::string Bookmark::GetSnippet() const { return GetField("snippet").getString(); }
std::string Bookmark::name() const { return GetField("name").getString(); }
std::string Bookmark::pageNumber() const { return GetField("pageNumber").getString(); }
// Const because the handle itself does not change. Unlike SetTitles, it does not call commitAll
// itself.
void Bookmark::SetSnippet(const std::string& text) const { GetField("snippet").setString(text); }
void Bookmark::SetName(const std::string& text) const { GetField("name").setString(text); }

}  // namespace TMClient
