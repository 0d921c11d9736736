// Field handles made from stored-object handles, getters for the fields the application reads
// often, a contributor's display name, property-map lookups and the order of page positions.
//
// Object handles are any type with GetClassName() and GetUid() (the stored-object handles of the
// cloud operations), so this layer does not depend on how they are made.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "foundation/ReturnCode.h"
#include "store/DBRow.h"

namespace ObjectRef {

template <typename Handle>
DBFieldRef GetFieldRef(const Handle& object, const std::string& field) {
  return DBFieldRef(object.GetClassName(), object.GetUid(), field);
}
template <typename Handle>
DBFieldRef MakeFieldRef(const Handle& object, const std::string& field) {
  return GetFieldRef(object, field);
}
template <typename Handle>
DBFieldRef FieldRefOf(const Handle& object, const std::string& field) {
  return GetFieldRef(object, field);
}

}  // namespace ObjectRef

// The typed handles of the cloud operations (TMClient::Annotation, the contributor and image
// handles, ListSyncV1Ref) reach their fields through their own GetField, which is this.

namespace field_accessors_detail {
template <typename Handle>
std::string Text(const Handle& object, const char* field) {
  std::string out;
  ObjectRef::GetFieldRef(object, field).asString(out);
  return out;
}
}  // namespace field_accessors_detail

#define LUMO_TEXT_GETTER(name, field)                   \
  template <typename Handle>                            \
  std::string name(const Handle& object) {              \
    return field_accessors_detail::Text(object, field); \
  }

LUMO_TEXT_GETTER(GetListSyncEan, "ean")
LUMO_TEXT_GETTER(GetAnnotationStartAbsOffset, "startAbsOffset")
LUMO_TEXT_GETTER(GetAnnotationEndAbsOffset, "endAbsOffset")
LUMO_TEXT_GETTER(GetAnnotationName, "name")
LUMO_TEXT_GETTER(GetAnnotationUrl, "url")
LUMO_TEXT_GETTER(GetAnnotationEan, "ean")
LUMO_TEXT_GETTER(GetAnnotationStyle, "style")
LUMO_TEXT_GETTER(GetAnnotationTags, "tags")
LUMO_TEXT_GETTER(GetAnnotationNote, "note")
LUMO_TEXT_GETTER(GetRecordUrl, "url")
LUMO_TEXT_GETTER(GetContributorFirstName, "firstName")
LUMO_TEXT_GETTER(GetContributorMiddleName, "middleName")
LUMO_TEXT_GETTER(GetContributorLastName, "lastName")

#undef LUMO_TEXT_GETTER

template <typename Handle>
int64_t GetProductExpires(const Handle& product) {
  return ObjectRef::GetFieldRef(product, "expires").getTime();
}
template <typename Handle>
bool GetProductIsFreeTrial(const Handle& product) {
  return ObjectRef::GetFieldRef(product, "isFreeTrial").getBool();
}

// The product record's repeated fields, reached from a product handle (anything with
// libraryProduct(); the reads go through the product so that reading makes no record for a book
// that has none). The names are odd, and kept: ...Titles stores titles, ...Contributors adds
// contributors, ...SideloadedContributors removes contributor records (deleted outright for a
// side-loaded book, marked deleted for the next sync otherwise; stops at the first failure).
template <typename Product, typename ContributorList>
ReturnCode GetProductContributorRecords(const Product& product, ContributorList& out) {
  return product.GetContributorRecords(out);
}
template <typename Product, typename ContributorList>
ReturnCode GetProductContributors(const Product& product, const ContributorList& contributors) {
  return product.libraryProduct().SetContributors(contributors);
}
template <typename Product, typename ContributorList>
ReturnCode GetProductSideloadedContributors(const Product& product,
                                            const ContributorList& records) {
  return product.libraryProduct().RemoveContributors(records);
}
template <typename Product, typename TextList>
ReturnCode GetProductTitleRecords(const Product& product, TextList& out) {
  return product.GetTitles(out);
}
template <typename Product, typename TextList>
ReturnCode GetProductTitles(const Product& product, const TextList& titles) {
  return product.libraryProduct().SetTitles(titles);
}

// First, middle and last name with single blanks between them; "Anonymous" when all are empty.
std::string ContributorDisplayName(const std::string& first, const std::string& middle,
                                   const std::string& last);

template <typename Handle>
std::string GetContributorDisplayName(const Handle& contributor) {
  return ContributorDisplayName(GetContributorFirstName(contributor),
                                GetContributorMiddleName(contributor),
                                GetContributorLastName(contributor));
}

// Property name → text; a missing name reads as the empty text and is not added, assigning
// through a name creates it. The account's properties and payment records travel in one.
class PropertyMap {
 public:
  using Map = std::map<std::string, std::string>;

  PropertyMap() = default;
  explicit PropertyMap(Map values) : values_(std::move(values)) {}
  const std::string& Get(const std::string& name) const;
  void Set(const std::string& name, const std::string& value) { values_[name] = value; }
  bool Has(const std::string& name) const { return values_.count(name) != 0; }
  const std::string& operator[](const std::string& name) const { return Get(name); }
  std::string& operator[](const std::string& name) { return values_[name]; }
  const Map& items() const { return values_; }
  Map& items() { return values_; }

 private:
  Map values_;
  static inline const std::string empty_;
};

inline std::string GetAccountEmail(const PropertyMap& account) { return account.Get("email"); }
inline std::string GetAccountFirstName(const PropertyMap& account) {
  return account.Get("firstName");
}
inline std::string GetAccountLastName(const PropertyMap& account) {
  return account.Get("lastName");
}

// The first three fields of a page position. sp1 and sp2 are unsigned 64-bit everywhere.
struct PositionKey {
  double p = 0.0;
  uint64_t sp1 = 0;
  uint64_t sp2 = 0;
};

// 1 when a lies before b, -1 when after, 0 when equal (p, then sp1, then sp2).
int ComparePositionKeys(const PositionKey& a, const PositionKey& b);
inline bool PositionsEqual(const PositionKey& a, const PositionKey& b) {
  return ComparePositionKeys(a, b) == 0;
}
inline bool PositionBefore(const PositionKey& a, const PositionKey& b) {
  return ComparePositionKeys(a, b) > 0;
}
inline bool PositionAfter(const PositionKey& a, const PositionKey& b) {
  return ComparePositionKeys(a, b) < 0;
}
inline bool PositionAtOrAfter(const PositionKey& a, const PositionKey& b) {
  return ComparePositionKeys(a, b) < 1;
}
