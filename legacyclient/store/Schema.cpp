/*
 * Brings an older database up to the current schema by running a table of steps, where the index
 * of a step is the version it starts from. RunSchemaUpgrades loops over the versions and RunStep
 * does one of them in a transaction: it writes the new version number, runs the step's SQL, then
 * does any data move that SQL alone does not cover. Versions 16 and 21 are those special cases.
 * After a commit the step may also change the database object's slowSyncRequired flag, which later
 * steps can overwrite.
 */
#include "legacyclient/store/Schema.h"

#include <utility>
#include <vector>

#include "legacyclient/services/Logger.h"
#include "legacyclient/services/SecureDataStore.h"
#include "legacyclient/services/TextHelpers.h"
#include "legacyclient/store/DataStore.h"
#include "legacyclient/store/SqliteDatabase.h"

namespace TMClient_1_0 {

namespace {
// Log source name, so messages from the upgrade appear under the database class.
constexpr const char kSource[] = "SqliteDatabase";

struct Statement {
  std::string sql;
  // When true, a failed statement neither stops nor rolls back the step. Leave it false unless the
  // statement may already have taken effect.
  bool ignoreFailure = false;
};

// What a step does to slowSyncRequired once it has committed; kUnchanged keeps whatever an earlier
// step or the caller left there.
enum class SlowSync { kSet, kClear, kUnchanged };

// The work of one version increase. An empty statement list is valid and is used where RunStep
// calls a function instead.
struct Step {
  std::vector<Statement> statements;
  SlowSync slowSync;
};

// Builds one statement per column, because SQLite's ALTER TABLE adds a single column at a time.
// Each entry carries the name and the type, so "large_image TEXT" for tm_client_products becomes
// "ALTER TABLE tm_client_products add large_image TEXT".
std::vector<Statement> AddColumns(const std::string& table,
                                  std::initializer_list<const char*> columns) {
  std::vector<Statement> out;
  for (const char* column : columns) out.push_back({"ALTER TABLE " + table + " add " + column});
  return out;
}

// Concatenates the lists in the order given, which is also the order of execution, so a table has
// to be created in an earlier part than its indexes.
std::vector<Statement> Join(std::initializer_list<std::vector<Statement>> parts) {
  std::vector<Statement> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

const char kTagsTable[] =
    "CREATE TABLE tm_client_tags (id INTEGER PRIMARY KEY, server_id TEXT, name TEXT, object_id TEXT, "
    "object_type_id TEXT, created DATE, modified DATE)";
const char kFoldersTable[] =
    "CREATE TABLE tm_client_folders (id INTEGER PRIMARY KEY, folder_id TEXT, parent_id TEXT, details TEXT, created "
    "DATE, modified DATE)";
// The table as step 14 creates it, linking by row ids, with the pair as primary key so that a link
// occurs once. Step 21 reads these two columns, so this text has to stay as it is even though the
// table is later replaced.
const char kFirstFolderProductTable[] =
    "CREATE TABLE tm_client_folder_product (folder_id INTEGER, product_id INTEGER, PRIMARY KEY (folder_id, "
    "product_id))";
// The replacement built by step 21. Links are held as text, a folder id and a product EAN, so they
// no longer depend on row ids. Each link has its own id, and a repeated pair is not rejected.
const char kFolderProductTable[] =
    "CREATE TABLE tm_client_folder_product ( id INTEGER PRIMARY KEY, folder_id TEXT SECONDARY KEY, product_ean TEXT "
    "TERTIARY KEY, created DATE, modified DATE )";
const char kAnalyticsTable[] =
    "CREATE TABLE tm_client_analytics (id INTEGER PRIMARY KEY, category TEXT, action TEXT, label TEXT, data TEXT, "
    "type TEXT, created DATE, modified DATE)";

// The position in this list is the version a step upgrades from; the numbers in the comments are
// only labels. Append new steps at the end, since inserting or reordering would run the wrong SQL
// on existing databases. A new step also needs kCurrentSchemaVersion and the limit of 28 in
// RunSchemaUpgrades raised. Step 11 adds lend_message again after step 10 and ignores the failure,
// so a database that already has the column passes.
const std::vector<Step>& Steps() {
  static const std::vector<Step> steps = {
      /* 0 */ {Join({AddColumns("tm_client_bookmarks", {"server_id TEXT"}),
                     AddColumns("tm_client_text_annotations", {"server_id TEXT"})}),
               SlowSync::kSet},
      /* 1 */
      {AddColumns("tm_client_products", {"locker_item_white_label_partner_id TEXT"}),
       SlowSync::kSet},
      /* 2 */ {AddColumns("tm_client_products", {"is_3gwl INTEGER"}), SlowSync::kSet},
      /* 3 */
      {AddColumns("tm_client_product_states", {"local_reading_position TEXT"}), SlowSync::kSet},
      /* 4 */
      {Join({AddColumns("tm_client_bookmarks", {"position_rmsdk TEXT"}),
             AddColumns("tm_client_text_annotations",
                        {"position_rmsdk TEXT", "position_rmsdk_end TEXT"}),
             AddColumns("tm_client_product_states", {"rmsdk_reading_position TEXT"})}),
       SlowSync::kSet},
      /* 5 */
      {AddColumns("tm_client_device", {"first_name TEXT", "last_name TEXT", "school_code TEXT",
                                       "school_name TEXT", "country_code TEXT", "link_id TEXT"}),
       SlowSync::kSet},
      /* 6 */
      {{{"CREATE INDEX index_sideloaded ON tm_client_products (sideloaded)"},
        {"CREATE INDEX index_subscription ON tm_client_products (subscription)"},
        {"CREATE INDEX index_subscription_ean ON tm_client_products (subscription_ean)"},
        {"CREATE INDEX index_ean ON tm_client_products (ean)"},
        {"CREATE INDEX index_type ON tm_client_products (type)"},
        {"CREATE INDEX index_lending_state ON tm_client_product_states (lending_state)"},
        {"CREATE INDEX index_product_ean ON tm_client_product_states (product_ean)"},
        {"CREATE INDEX index_locker_status ON tm_client_product_states (locker_status)"}},
       SlowSync::kSet},
      /* 7 */ {AddColumns("tm_client_products", {"is_web_pub TEXT"}), SlowSync::kSet},
      /* 8 */
      {Join(
           {AddColumns("tm_client_product_states", {"page_position TEXT", "chapter_position TEXT"}),
            AddColumns("tm_client_text_annotations", {"style TEXT"})}),
       SlowSync::kSet},
      /* 9 */ {AddColumns("tm_client_products", {"large_image TEXT"}), SlowSync::kSet},
      /* 10 */
      {Join(
           {{{kTagsTable},
             {"CREATE INDEX index_tm_client_tags_name ON tm_client_tags (name)"},
             {"CREATE INDEX index_tm_client_tags_object_type_id ON tm_client_tags (object_type_id)"},
             {"CREATE INDEX index_tm_client_tags_server_id ON tm_client_tags (server_id)"},
             {"CREATE INDEX index_tm_client_tags_object_id ON tm_client_tags (object_id)"},
             {"CREATE INDEX index_tm_client_products_locker_item_delivery_id ON tm_client_products "
              "(locker_item_delivery_id)"},
             {"CREATE INDEX index_tm_client_product_states_delivery_id ON tm_client_product_states (delivery_id)"},
             {"CREATE INDEX index_tm_client_text_annotations_server_id ON tm_client_text_annotations (server_id)"}},
            AddColumns(
                "tm_client_device",
                {"last_products_sync DATE", "last_product_states_sync DATE",
                 "last_bookmarks_sync DATE", "last_annotations_sync DATE", "last_tags_sync DATE"}),
            AddColumns("tm_client_product_states", {"lend_message TEXT"})}),
       SlowSync::kSet},
      /* 11 */
      {Join({{{"ALTER TABLE tm_client_product_states add lend_message TEXT", true}},
             AddColumns("tm_client_text_annotations",
                        {"tags TEXT", "link_name TEXT", "link_url TEXT"})}),
       SlowSync::kSet},
      /* 12 */
      {AddColumns("tm_client_text_annotations",
                  {"link_image_url TEXT", "link_page_title TEXT", "link_description TEXT"}),
       SlowSync::kSet},
      /* 13 */
      {AddColumns("tm_client_products",
                  {"is_presell INTEGER", "delivery_code TEXT", "expected_ship_date DATE"}),
       SlowSync::kSet},
      /* 14 */
      {Join({{{kFoldersTable}, {kFirstFolderProductTable}},
             AddColumns("tm_client_device", {"last_folders_sync DATE"})}),
       SlowSync::kSet},
      /* 15 */
      {AddColumns("tm_client_product_states",
                  {"rental_start DATE", "rental_expires DATE", "rental_return DATE",
                   "rental_type INTEGER", "rental_status INTEGER", "rental_offer_expires DATE"}),
       SlowSync::kSet},
      /* 16 */ {{}, SlowSync::kUnchanged},  // device row to the secure data store, then the drop
      /* 17 */ {AddColumns("tm_client_products", {"product_ean TEXT"}), SlowSync::kSet},
      /* 18 */ {AddColumns("tm_client_products", {"device_limit INTEGER"}), SlowSync::kSet},
      /* 19 */
      {AddColumns("tm_client_products", {"copypaste_limit INTEGER", "print_limit INTEGER"}),
       SlowSync::kSet},
      /* 20 */ {{{kAnalyticsTable}}, SlowSync::kClear},
      /* 21 */ {{}, SlowSync::kClear},  // folder-product rebuild
      /* 22 */ {AddColumns("tm_client_contributor", {"middlename TEXT"}), SlowSync::kSet},
      /* 23 */ {AddColumns("tm_client_product_states", {"lend_ended INTEGER"}), SlowSync::kSet},
      /* 24 */ {AddColumns("tm_client_products", {"delivery_frequency TEXT"}), SlowSync::kSet},
      /* 25 */
      {AddColumns("tm_client_text_annotations",
                  {"start_page_sort_value TEXT", "end_page_sort_value TEXT", "page_name TEXT",
                   "chapter_name TEXT", "chapter_index INTEGER"}),
       SlowSync::kSet},
      /* 26 */
      {{{"DROP INDEX tm_client_product_states_i1"}, {"DROP INDEX index_locker_status"}},
       SlowSync::kClear},
      /* 27 */ {AddColumns("tm_client_text_annotations", {"author TEXT"}), SlowSync::kClear},
      /* 28 */
      {AddColumns("tm_client_bookmarks", {"style TEXT", "color INTEGER"}), SlowSync::kClear},
  };
  return steps;
}

// Splits on spaces and opening brackets, so a table name is a word of its own even when a column
// list follows it.
std::vector<std::string> Words(const std::string& sql) {
  std::vector<std::string> words;
  Tokenize(sql, words, " (");
  return words;
}

// "Failed to add large_image to tm_client_products table", "Failed to add index_ean index
// tm_client_products table", "Failed to create tm_client_tags table", ...
std::string FailureText(const std::string& sql) {
  // The words are picked by position: in "ALTER TABLE tm_client_products add large_image TEXT",
  // word 2 is the table and word 4 the column. The size checks keep short statements from being
  // indexed past their end.
  const auto w = Words(sql);
  if (w.size() >= 5 && w[0] == "ALTER") return "Failed to add " + w[4] + " to " + w[2] + " table";
  // Has to come before the general CREATE case, which would otherwise report an index as a table;
  // the DROP cases below follow the same order.
  if (w.size() >= 5 && w[0] == "CREATE" && w[1] == "INDEX")
    return "Failed to add " + w[2] + " index " + w[4] + " table";
  if (w.size() >= 3 && w[0] == "CREATE") return "Failed to create " + w[2] + " table";
  if (w.size() >= 3 && w[0] == "DROP" && w[1] == "INDEX")
    return "Failed to drop " + w[2] + " index";
  if (w.size() >= 3 && w[0] == "DROP") return "Failed to drop " + w[2];
  return "Failed: " + sql;
}

// Records from + 1 as the stored version. It runs inside RunStep's transaction and before the
// step's own SQL, so a later failure takes the new number back along with the schema changes.
bool WriteVersion(SqliteDatabase& db, int64_t from) {
  // Version 0 has no version table yet, so the first step creates it; for later versions the exec
  // is not reached.
  if (from == 0 &&
      db.exec(
          "CREATE TABLE tm_schema_version (id INTEGER PRIMARY KEY, schema_version UNSIGNED INTEGER)") !=
          1000) {
    Log(kLogError, kSource, __LINE__, "%s", "Failed to create schema version table");
    return false;
  }
  std::unique_ptr<SqliteStatement> stmt;
  // The table holds a single row with id 0: the first step inserts it and later steps update it.
  // Both texts have one placeholder, so the same bind serves either.
  const char* sql = from == 0 ? "insert into tm_schema_version values (0,?)"
                              : "update tm_schema_version set schema_version = ? where id = 0";
  if (db.prepare(sql, stmt) != 1000) return true;
  if (!stmt->bindInt64(from + 1, 1) || !stmt->execute()) {
    Log(kLogError, kSource, __LINE__, "%s", "Failed to insert schema version");
    return false;
  }
  return true;
}

// Every column of the device row goes to the secure data store; the step fails (and the table
// stays) when a value cannot be stored there.
bool MoveDeviceRow(SqliteDatabase& db) {
  // The filter stays empty, so the first device row is read without a condition.
  ColumnMap row, filter;
  // Skipped only when the read returns 0 and leaves the map empty. There is then nothing to move,
  // and the table is still dropped.
  if (DataStore::getInstance().readFirst(kTableDevice, row, filter) != 0 || !row.empty()) {
    SecureDataStoreBase* store = SecureDataStoreHolder::GetStore();
    for (const auto& [column, value] : row) {
      if (!store->setString(column, value)) {
        Log(kLogError, kSource, __LINE__,
            "Failed to move %s of tm_client_device to the secure data store", column.c_str());
        return false;
      }
    }
    // Reached only after the store has taken every column; a refused value returns earlier, before
    // both this commit and the drop.
    store->commit();
  }
  // The freed pages of the dropped table would otherwise keep the old password in the file.
  db.exec("PRAGMA secure_delete = ON");
  // The result is kept rather than acted on at once, so that secure_delete is switched off again
  // whether or not the drop worked.
  const bool dropped = db.exec("DROP TABLE tm_client_device") == 1000;
  db.exec("PRAGMA secure_delete = OFF");
  if (!dropped) Log(kLogError, kSource, __LINE__, "%s", "Failed to drop tm_client_device");
  return dropped;
}

// Takes the database from one version to the next, or leaves its tables as they were. The argument
// must be a valid index into Steps(), which RunSchemaUpgrades ensures.
bool RunStep(SqliteDatabase& db, int64_t from) {
  Log(kLogInfo, kSource, __LINE__, "Upgrading schema version from: %lld to: %lld",
      static_cast<long long>(from), static_cast<long long>(from + 1));
  if (db.beginTransaction() != 1000) return false;
  // Every failure after the transaction has begun must leave through this helper; a plain return
  // would keep the transaction open.
  auto fail = [&] {
    db.rollbackTransaction();
    return false;
  };
  if (!WriteVersion(db, from)) return fail();
  const Step& step = Steps()[static_cast<size_t>(from)];
  for (const auto& statement : step.statements) {
    // A failure marked as ignorable goes on to the next statement without being logged, as with
    // the repeated lend_message column in step 11.
    if (db.exec(statement.sql) != 1000 && !statement.ignoreFailure) {
      Log(kLogError, kSource, __LINE__, "%s", FailureText(statement.sql).c_str());
      return fail();
    }
  }
  // Steps 16 and 21 have no SQL in the table; their work is done here, still before the commit, so
  // it is undone together with the version number.
  if (from == 16 && !MoveDeviceRow(db)) return fail();
  if (from == 21 && OneTimeUpdateFolderProductsV21toV22(db) != 1000) {
    Log(kLogError, kSource, __LINE__, "%s",
        "Failed in FolderProduct::oneTimeUpdateFromSchemaFromV21toV22");
    return fail();
  }
  if (db.commitTransaction() != 1000) return fail();
  // Set only after the commit, so a rolled-back step leaves the flag alone. The latest step that
  // sets or clears it wins: step 25 makes it true and step 26 makes it false again.
  if (step.slowSync == SlowSync::kSet) db.slowSyncRequired = true;
  if (step.slowSync == SlowSync::kClear) db.slowSyncRequired = false;
  return true;
}

}  // namespace

// Reads the old links into memory, replaces the table, then inserts them in the new form. It
// returns a code other than 1000 on failure without restoring anything, so the caller has to roll
// back.
ReturnCode OneTimeUpdateFolderProductsV21toV22(SqliteDatabase& db) {
  ScopedLock lock;
  // Holds the converted links, since the old table has to be dropped before one of the same name
  // can be created.
  std::vector<std::pair<std::string, std::string>> links;
  {
    // The inner scope destroys this statement before the DROP below; SQLite refuses to drop a
    // table while a select on it is still open.
    std::unique_ptr<SqliteStatement> rows;
    const ReturnCode rc = db.prepare("select * from tm_client_folder_product", rows);
    if (rc != 1000) return rc;
    while (rows->step()) {
      const int64_t folderRow = rows->getInt64(std::string("folder_id"));
      const int64_t productRow = rows->getInt64(std::string("product_id"));
      std::unique_ptr<SqliteStatement> folder, product;
      if (db.prepare("select folder_id from tm_client_folders where rowid = ?", folder) != 1000 ||
          db.prepare("select locker_item_ean, ean from tm_client_products where rowid = ?",
                     product) != 1000) {
        return 1008;
      }
      folder->bindInt64(folderRow);
      product->bindInt64(productRow);
      // Row ids that no longer match a folder or a product give no row, and that link is left out.
      if (!folder->step() || !product->step()) continue;
      // The locker EAN comes first and the product's own EAN is used only if that is empty. With
      // locker_item_ean empty and ean "123", the link stores "123". The column numbers follow the
      // order in the select above.
      std::string ean = product->getText(0);
      if (ean.empty()) ean = product->getText(1);
      links.emplace_back(folder->getText(0), ean);
    }
  }
  ReturnCode rc = db.exec("DROP TABLE tm_client_folder_product");
  if (rc != 1000) return rc;
  rc = db.exec(kFolderProductTable);
  if (rc != 1000) return rc;
  // The old table has no dates, so all carried-over links share this one time as both created and
  // modified.
  const std::string now = Int64ToString(CurrentTime());
  for (const auto& [folderId, ean] : links) {
    ColumnMap row{
        {"folder_id", folderId}, {"product_ean", ean}, {"created", now}, {"modified", now}};
    // A link that cannot be carried over fails the whole step rather than vanish.
    if (DataStore::getInstance().insert(kTableFolderProduct, row) == 0) return 1008;
  }
  return 1000;
}

// Each step commits on its own, so after a failure the stored version is that of the last step
// that worked, and another run can continue from there.
bool RunSchemaUpgrades(SqliteDatabase& db, int64_t fromVersion) {
  Log(kLogInfo, kSource, __LINE__, "Need to upgrade schema version from: %llu to: %llu",
      static_cast<unsigned long long>(fromVersion),
      static_cast<unsigned long long>(SqliteDatabase::kCurrentSchemaVersion));
  // Negative versions are also accepted without running anything. The check keeps the index within
  // the 29 entries of Steps().
  if (fromVersion > 28 || fromVersion < 0) return true;
  // Starting at 27, this runs steps 27 and 28 and ends at version 29. No version can be skipped,
  // since later steps build on tables and columns from earlier ones.
  for (int64_t v = fromVersion; v < SqliteDatabase::kCurrentSchemaVersion; ++v) {
    if (!RunStep(db, v)) return false;
  }
  return true;
}

}  // namespace TMClient_1_0
