// Handles of stored library objects: a class (table) name and a uid, with typed handles that fix
// the class, the navigation to child records, and the query map for uid lookups.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "foundation/ReturnCode.h"
#include "store/DBRow.h"
#include "store/Librarian.h"

namespace TMClient {

// The reserved uid that names no object.
extern const char kNoneUid[];

class UniqueObject {
 public:
  // The class name starts empty; an empty uid gets a fresh one.
  explicit UniqueObject(const std::string& uid = "");
  UniqueObject(std::string className, const std::string& uid);

  std::string GetUid() const { return uid_; }
  std::string GetClassName() const { return className_; }
  void SetUid(const std::string& uid) { uid_ = uid; }
  bool IsValid() const { return !uid_.empty() && uid_ != kNoneUid; }

  // The row's own fields (no bookkeeping columns); empty when the row does not exist. Reads only.
  void GetAllFields(std::map<std::string, std::string>& out) const;
  DBFieldRef GetField(const std::string& name) const;

  bool operator==(const UniqueObject& other) const = default;

 protected:
  std::string className_;
  std::string uid_;
};

// Field references of a handle; they touch no row until used.
struct ObjectRef {
  static DBFieldRef GetFieldRef(const UniqueObject& handle, const std::string& field);
  static DBFieldRef MakeFieldRef(const UniqueObject& handle, const std::string& field) {
    return GetFieldRef(handle, field);
  }
};

// Typed handles: the class is fixed, an empty uid gets a fresh one. FieldRef is ObjectRef's with
// the field name first.
class ImageV1Ref : public UniqueObject {
 public:
  static constexpr const char* kClassName = "ImageV1";
  explicit ImageV1Ref(const std::string& uid = "") : UniqueObject(kClassName, uid) {}
  static DBFieldRef FieldRef(const std::string& field, const UniqueObject& handle) {
    return ObjectRef::GetFieldRef(handle, field);
  }
};
class ContributorV1Ref : public UniqueObject {
 public:
  static constexpr const char* kClassName = "ContributorV1";
  explicit ContributorV1Ref(const std::string& uid = "") : UniqueObject(kClassName, uid) {}
  static DBFieldRef FieldRef(const std::string& field, const UniqueObject& handle) {
    return ObjectRef::GetFieldRef(handle, field);
  }
};
// Annotation handles are the annotations themselves; this names their field handles alike.
struct AnnotationV1Ref {
  static constexpr const char* kClassName = "AnnotationV1";
  static DBFieldRef FieldRef(const std::string& field, const UniqueObject& handle) {
    return ObjectRef::GetFieldRef(handle, field);
  }
};
std::string GetContributorFirstName(const UniqueObject& contributor);
std::string GetContributorLastName(const UniqueObject& contributor);
std::string GetContributorRole(const UniqueObject& contributor);

// class → (field → required value). A second Add of one class and field replaces the value.
class FieldMatchMap : public TMInternal::FieldMatchMap {
 public:
  FieldMatchMap() = default;
  FieldMatchMap(const std::string& className, const std::string& field, const std::string& value) {
    Add(className, field, value);
  }
  void Add(const std::string& className, const std::string& field, const std::string& value) {
    (*this)[className][field] = value;
  }
  void Clear() { clear(); }
};

// The uid of the lowest-uid child linked under (parent, field); empty when none. With create,
// a missing child is made (row and link written at once) under the Librarian lock, so two
// threads asking together make one.
std::string FindChildUid(const UniqueObject& parent, const std::string& field,
                         const std::string& childClass, bool create);

#define TM_TYPED_HANDLE(Type, Name)                                             \
  static constexpr const char* kClassName = Name;                               \
  explicit Type(const std::string& uid = "") : UniqueObject(kClassName, uid) {} \
  DBFieldRef GetField(const std::string& name) const { return UniqueObject::GetField(name); }

class ImagePair;
class ExtrasInfo;
class LendParty;
class RentalInfo;
class Link;
class AnnotationPosition;

class LibraryProduct : public UniqueObject {
 public:
  TM_TYPED_HANDLE(LibraryProduct, "LibraryProductV2")

  ImagePair image() const;
  ExtrasInfo extrasInfo() const;

  // Titles are rows of "tmr_titles" under the field "titles"; setting only adds.
  ReturnCode SetTitles(const std::vector<std::string>& titles) const;
  // In uid order.
  ReturnCode GetTitles(std::vector<std::string>& titles) const;
  ReturnCode SetContributors(const std::vector<UniqueObject>& contributors) const;
  // Every "ContributorV1" anywhere below the record.
  ReturnCode GetContributorRecords(std::vector<UniqueObject>& contributors) const;
  // Side-loaded records lose the rows; others mark them deleted for the next sync.
  ReturnCode RemoveContributors(const std::vector<UniqueObject>& contributors) const;
  ReturnCode RemoveAllContributors() const;
};

class LibraryItem : public UniqueObject {
 public:
  TM_TYPED_HANDLE(LibraryItem, "LibraryItemV2")
  // The "item" child, created when missing.
  LibraryProduct item() const;
  // The "item" child's uid; empty when there is none (nothing is created).
  std::string GetProductUid() const;
};

class LibraryItemState : public UniqueObject {
 public:
  TM_TYPED_HANDLE(LibraryItemState, "LibraryItemStateV2")
  LendParty info() const;
  // Never created: without a link the handle has a fresh uid that names no row.
  RentalInfo rentalInfo() const;
  bool HasRentalInfo() const;
};

class ReadPosition : public UniqueObject {
 public:
  TM_TYPED_HANDLE(ReadPosition, "ReadPositionV1")
};

class ImagePair : public UniqueObject {
 public:
  TM_TYPED_HANDLE(ImagePair, "ImagePairV1")
  UniqueObject smallImage() const;
  UniqueObject largeImage() const;
  std::string GetImageUid(bool small) const;
  bool HasSmallImage() const { return !GetImageUid(true).empty(); }
  bool HasLargeImage() const { return !GetImageUid(false).empty(); }
};

class AnnotationPosition : public UniqueObject {
 public:
  TM_TYPED_HANDLE(AnnotationPosition, "AnnotationPostitionV1")
};
class Link : public UniqueObject {
 public:
  TM_TYPED_HANDLE(Link, "LinkV1")
};
class ExtrasInfo : public UniqueObject {
 public:
  TM_TYPED_HANDLE(ExtrasInfo, "ExtrasInfoV1")
};
class LendParty : public UniqueObject {
 public:
  TM_TYPED_HANDLE(LendParty, "LendPartyInfo")
};
class RentalInfo : public UniqueObject {
 public:
  TM_TYPED_HANDLE(RentalInfo, "RentalStateInfoV1")
};
class Category : public UniqueObject {
 public:
  TM_TYPED_HANDLE(Category, "CategoryV1")
};
class EditorialReview : public UniqueObject {
 public:
  TM_TYPED_HANDLE(EditorialReview, "EditorialReviewV1")
};

class Annotation : public UniqueObject {
 public:
  TM_TYPED_HANDLE(Annotation, "AnnotationV1")
  // Re-types any handle: same uid, this class.
  explicit Annotation(const UniqueObject& other) : UniqueObject(kClassName, other.GetUid()) {}
  DBFieldRef GetFieldRef(const std::string& name) const { return GetField(name); }

  Link link() const;
  AnnotationPosition rmsdkPostion() const;

  // Every stored annotation, deleted ones too; 1005 when there are none.
  static ReturnCode GetAllAnnotations(std::vector<Annotation>& out);
  static std::vector<Annotation>& FindAnnotations(const TMClient::SearchCriteria& criteria,
                                                  const TMClient::SortCriteria& order,
                                                  std::vector<Annotation>& out);
};

class Bookmark : public UniqueObject {
 public:
  TM_TYPED_HANDLE(Bookmark, "BookMarkV1")
  explicit Bookmark(const UniqueObject& other) : UniqueObject(kClassName, other.GetUid()) {}
  // A reference whose setters cannot be called.
  const DBFieldRef GetReadOnlyField(const std::string& name) const { return GetField(name); }

  int64_t id() const;
  int64_t created() const;
  int64_t modified() const;
  std::string ean() const;
  std::string startAbs() const;
  std::string GetStartAbsRmsdk() const;
  std::string style() const;
  std::string color() const;
  std::string GetSnippet() const;
  std::string name() const;
  std::string pageNumber() const;
  void SetSnippet(const std::string& text) const;
  void SetName(const std::string& text) const;
};

#undef TM_TYPED_HANDLE

}  // namespace TMClient
