// One row of the key-value table "tm_local_key_value".
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace TMClient_1_0 {

class LocalKeyValue {
 public:
  static constexpr int kTableId = 10;
  static constexpr const char* kTableName = "tm_local_key_value";

  // The first row whose keyname equals the key; null when there is none.
  static std::unique_ptr<LocalKeyValue> find(const std::string& key);
  // As find, inserting a row holding only the keyname when none matches; null when that fails.
  static std::unique_ptr<LocalKeyValue> findOrCreate(const std::string& key);
  // False when there is no row (or its keyname is empty) or the delete failed.
  static bool removeByKey(const std::string& key);
  // Copies value_1; false without a row.
  static bool readValue(const std::string& key, std::string& value);

  // Inserts (id 0) or updates the row; false when the write failed.
  bool save();

  int getTableId() const { return kTableId; }
  int64_t id = 0;
  std::string keyname;
  std::string value_1;
  std::string value_2;
  std::string value_3;
};

}  // namespace TMClient_1_0
