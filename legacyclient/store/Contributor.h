// Contributors of products (shared through tm_client_product_contributor) and tags of objects.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "legacyclient/store/DataStore.h"

namespace TMClient_1_0 {

// A person credited on products. One stored row can serve several products, so an update through
// one object changes what all of them show.
class Contributor : public ActiveRecord {
 public:
  // The default id of 0 marks a contributor not yet stored, for which save() inserts; any other id
  // makes save() update that row.
  Contributor(std::string first, std::string middle, std::string last, std::string job,
              int64_t id = 0);
  Contributor(std::string first, std::string last, std::string job, int64_t id = 0)
      : Contributor(std::move(first), "", std::move(last), std::move(job), id) {}

  void toMap(ColumnMap& map) const override;
  // Reuses a stored row with the same four names, else inserts one.
  ReturnCode insert() override;
  int getTableId() const override { return kTableContributor; }

  std::string getFirstName() const { return first_; }
  std::string getMiddleName() const { return middle_; }
  std::string getLastName() const { return last_; }
  std::string getJob() const { return job_; }
  std::string displayName() const;
  std::string sortName() const;

  static std::vector<std::unique_ptr<Contributor>> findLibraryContributors(int lockerStatus,
                                                                           int sortCode);
  // Status 0 adds no locker filter, and sort code 11 orders by the products' contributor_sort,
  // ascending.
  static std::vector<std::unique_ptr<Contributor>> findAllLibraryContributors() {
    return findLibraryContributors(0, 11);
  }
  static int64_t countLibraryContributors(int lockerStatus);

 private:
  std::string first_;
  std::string middle_;
  std::string last_;
  std::string job_;
};

// A name attached to an object, which is identified by its id and type together. Loading through
// fromMap leaves the row id alone, so a caller that means to update must also call setId.
class Tag : public ActiveRecord {
 public:
  Tag() = default;
  explicit Tag(SqliteStatement& row);
  void toMap(ColumnMap& map) const override;
  void fromMap(const ColumnMap& map) override;
  int getTableId() const override { return kTableTags; }

  const std::string& name() const { return name_; }
  const std::string& objectId() const { return objectId_; }
  int getObjectTypeId() const { return objectTypeId_; }
  void setName(std::string v) { name_ = std::move(v); }
  void setObjectId(std::string v) { objectId_ = std::move(v); }
  void setObjectTypeId(int v) { objectTypeId_ = v; }

  // Returns 1007 for an empty id, empty name or zero type, before the database is touched. Pass
  // null for out when only the result code matters.
  static ReturnCode createTag(const std::string& objectId, int objectTypeId,
                              const std::string& name, std::unique_ptr<Tag>* out = nullptr);
  static ReturnCode findMatching(const std::string& objectId, int objectTypeId,
                                 const std::string& name, int unused,
                                 std::vector<std::unique_ptr<Tag>>& tags);

 private:
  std::string name_;
  std::string objectId_;
  // 0 means no type: createTag refuses it and findMatching takes it as no condition.
  int objectTypeId_ = 0;
};

}  // namespace TMClient_1_0
