/*
 * Reads and writes single rows of a key-value table through prepared statements with bound values.
 * find is the base of the other lookups, and save chooses between insert and update by whether id
 * is zero. Callers hold ScopedLock while calling methods that take it again, so the lock must stay
 * re-entrant.
 */
#include "legacyclient/store/LocalKeyValue.h"

#include "legacyclient/services/TextHelpers.h"
#include "legacyclient/store/DataStore.h"
#include "legacyclient/store/SqliteDatabase.h"

namespace TMClient_1_0 {

std::unique_ptr<LocalKeyValue> LocalKeyValue::find(const std::string& key) {
  ScopedLock lock;
  std::unique_ptr<SqliteStatement> stmt;
  // If a key is stored more than once, the row with the lowest id wins each time.
  if (SqliteDatabase::getInstance().prepare(
          "SELECT id, keyname, value_1, value_2, value_3 FROM tm_local_key_value WHERE keyname = ? "
          "ORDER BY id LIMIT 1",
          stmt) != 1000) {
    return nullptr;
  }
  stmt->bindText(key);
  if (!stmt->step()) return nullptr;
  auto row = std::make_unique<LocalKeyValue>();
  // The getters name no column, so their order must match the SELECT list.
  row->id = stmt->getInt64();
  row->keyname = stmt->getText();
  row->value_1 = stmt->getText();
  row->value_2 = stmt->getText();
  row->value_3 = stmt->getText();
  // save treats id 0 as not yet stored and would insert such a row again.
  if (row->id == 0) return nullptr;
  return row;
}

std::unique_ptr<LocalKeyValue> LocalKeyValue::findOrCreate(const std::string& key) {
  // Held across lookup and insert, so no other holder of the lock can add the same key in between.
  ScopedLock lock;
  if (auto row = find(key)) return row;
  auto row = std::make_unique<LocalKeyValue>();
  row->keyname = key;
  if (!row->save()) return nullptr;
  return row;
}

bool LocalKeyValue::removeByKey(const std::string& key) {
  ScopedLock lock;
  auto row = find(key);
  if (!row || row->keyname.empty()) return false;
  std::unique_ptr<SqliteStatement> stmt;
  if (SqliteDatabase::getInstance().prepare("DELETE FROM tm_local_key_value WHERE id = ?", stmt) !=
      1000) {
    return false;
  }
  stmt->bindInt64(row->id);
  return stmt->execute();
}

// On false the caller's value keeps its old content, so a default can be set beforehand.
bool LocalKeyValue::readValue(const std::string& key, std::string& value) {
  ScopedLock lock;
  auto row = find(key);
  if (!row || row->keyname.empty()) return false;
  value = row->value_1;
  return true;
}

bool LocalKeyValue::save() {
  ScopedLock lock;
  SqliteDatabase& db = SqliteDatabase::getInstance();
  const int64_t now = CurrentTime();
  std::unique_ptr<SqliteStatement> stmt;
  if (id == 0) {
    if (db.prepare(
            "INSERT INTO tm_local_key_value (keyname, value_1, value_2, value_3, created, modified) "
            "VALUES (?, ?, ?, ?, ?, ?)",
            stmt) != 1000) {
      return false;
    }
  } else if (
      db.prepare(
          "UPDATE tm_local_key_value SET keyname = ?, value_1 = ?, value_2 = ?, value_3 = ?, "
          "modified = ? WHERE id = ?",
          stmt) != 1000) {
    return false;
  }
  bool bound = stmt->bindText(keyname) && stmt->bindText(value_1) && stmt->bindText(value_2) &&
               stmt->bindText(value_3);
  // The last two placeholders differ: created and modified for an insert, modified and id for an
  // update, which leaves created unchanged.
  if (id == 0) {
    bound = bound && stmt->bindInt64(now) && stmt->bindInt64(now);
  } else {
    bound = bound && stmt->bindInt64(now) && stmt->bindInt64(id);
  }
  if (!bound || !stmt->execute()) return false;
  // Read under the lock, before another insert can change it; the next save then updates.
  if (id == 0) id = db.lastInsertRowid();
  return true;
}

}  // namespace TMClient_1_0
