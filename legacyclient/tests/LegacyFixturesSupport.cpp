/*
 * Builds databases in the layout of an older installation and gives tests a way to look into them
 * without the store. WriteDatabaseAtVersion joins the first layout, the changes up to the wanted
 * version and a version row into one script, which Exec then runs. Query reads a single value
 * back, and the two Has functions are built on it. Each call opens and closes its own connection,
 * so nothing is shared between calls except the file itself, and no connection is left behind to
 * hold a lock on it.
 */
#include "LegacyFixtures.h"

#include <gtest/gtest.h>

namespace legacy_fixtures {

// Creates the file if it isn't there yet, since sqlite3_open does so by default. It has to return
// void because ASSERT_EQ leaves by a plain return; that ends this function only, and the calling
// test carries on after a failed open.
void Exec(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  // Runs all statements of the text in turn and stops at the first that fails. Those before it
  // stay in effect unless the text opened a transaction itself, so a failed script can leave a
  // half-built database.
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  // The message is null on success, hence the test before it is printed. Scripts can be very long,
  // so only their first 200 characters are shown.
  EXPECT_EQ(rc, SQLITE_OK) << (error ? error : "") << " in " << sql.substr(0, 200);
  // SQLite allocated the message, so SQLite has to free it, and only after it has been printed
  // above. Freeing null does nothing.
  sqlite3_free(error);
  sqlite3_close(db);
}

std::string Query(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  std::string out = "<none>";
  // Only the first statement of the text is prepared and only one step is made, so further rows
  // are never read. A query that should check several rows has to fold them into one, as the tests
  // do with count or group_concat.
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW) {
    // The text belongs to the statement and is gone once that is finalized, so it is copied into
    // out first. SQLite turns numbers into text here, which is why a count arrives as "2".
    const unsigned char* t = sqlite3_column_text(st, 0);
    out = t ? reinterpret_cast<const char*>(t) : "";
  }
  // The statement has to go before the connection, because sqlite3_close refuses to close while
  // one is still open. Finalizing null, after a failed prepare, does nothing.
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

bool HasObject(const std::string& path, const std::string& name) {
  return Query(path, "SELECT name FROM sqlite_master WHERE name = '" + name + "'") == name;
}

bool HasColumn(const std::string& path, const std::string& table, const std::string& column) {
  return Query(path, "SELECT name FROM pragma_table_info('" + table + "') WHERE name = '" + column +
                         "'") == column;
}

namespace {

// The tables an installation created at its first run.
const char kVersion0[] = R"SQL(
CREATE TABLE tm_client_products(id INTEGER PRIMARY KEY, type TEXT, ean TEXT, isbn TEXT, product_code TEXT,
  titles TEXT COLLATE NOCASE, synopsis TEXT, contributors TEXT, categories TEXT, editorial_reviews TEXT,
  customer_review_count INTEGER, age_range TEXT, file_size INTEGER, free BOOLEAN, display BOOLEAN, available BOOLEAN,
  format_code TEXT, format TEXT, page_count INTEGER, publisher TEXT, published DATE, cover_image TEXT,
  subscription INTEGER, subscription_ean TEXT, current_issue_ean TEXT, current_issue_date DATE, thumb_image TEXT,
  locker_item_ean TEXT, locker_item_date_added DATE, locker_item_download_status INTEGER,
  locker_item_order_number TEXT, locker_item_sample INTEGER, is_loanable INTEGER, is_free_product INTEGER,
  locker_item_delivery_id TEXT, locker_item_category_name TEXT, locker_item_purchase_status TEXT,
  contributor_sort TEXT COLLATE NOCASE, sideloaded INTEGER, local_filename TEXT, created DATE, modified DATE);
CREATE INDEX tm_client_products_i1 ON tm_client_products(type, modified, id, locker_item_ean);
CREATE INDEX tm_client_products_i2 ON tm_client_products(subscription, modified, id, locker_item_ean);
CREATE INDEX tm_client_products_i3 ON tm_client_products(type, titles, id, locker_item_ean);
CREATE INDEX tm_client_products_i4 ON tm_client_products(subscription, titles, id, locker_item_ean);
CREATE INDEX tm_client_products_i5 ON tm_client_products(type, contributor_sort, id, locker_item_ean);
CREATE INDEX tm_client_products_i6 ON tm_client_products(subscription, contributor_sort, id, locker_item_ean);
CREATE TABLE tm_client_product_states(id INTEGER PRIMARY KEY, product_ean TEXT, delivery_id TEXT,
  reading_position TEXT, reading_position_timestamp INTEGER, rating INTEGER, locker_status TEXT, lend_id TEXT,
  lendable INTEGER, lending_state TEXT, lendee TEXT, lender TEXT, offer_expires INTEGER, lend_started INTEGER,
  lend_expires INTEGER, application_data TEXT, created INTEGER, modified INTEGER);
CREATE INDEX tm_client_product_states_i1 ON tm_client_product_states(locker_status, product_ean);
CREATE UNIQUE INDEX tm_client_product_states_i2 ON tm_client_product_states(product_ean);
CREATE TABLE tm_client_text_annotations(id INTEGER PRIMARY KEY, product_ean TEXT, content TEXT, position TEXT,
  position_end TEXT, color INTEGER, created DATE, modified DATE);
CREATE TABLE tm_client_bookmarks(id INTEGER PRIMARY KEY, product_ean TEXT, position TEXT, created DATE,
  modified DATE);
CREATE TABLE tm_client_sync_items(id INTEGER PRIMARY KEY, data_type TEXT, data_id INTEGER, server_id TEXT,
  sync_operation_source TEXT, sync_operation TEXT, acked BOOLEAN, mapped BOOLEAN, sync_anchor DATE, data TEXT,
  created DATE, modified DATE);
CREATE TABLE tm_client_device(id INTEGER PRIMARY KEY, email TEXT, password TEXT, last_sync DATE, device_id TEXT,
  device_name TEXT, created DATE, modified DATE);
CREATE TABLE tm_client_contributor (id INTEGER PRIMARY KEY, firstname TEXT, lastname TEXT, job TEXT, created DATE,
  modified DATE);
CREATE TABLE tm_client_product_contributor (product_id INTEGER, contributor_id INTEGER,
  PRIMARY KEY (product_id, contributor_id));
CREATE TABLE tm_local_key_value (id INTEGER PRIMARY KEY, keyname TEXT, value_1 TEXT, value_2 TEXT, value_3 TEXT,
  created DATE, modified DATE);
)SQL";

// What each version added, written out by hand from the older installations' layouts.
const std::vector<std::string>& VersionChanges() {
  // The position in the list is the version: entry 0 leads from version 0 to 1, entry 28 from 28
  // to 29. Adjacent string literals join into one, so only a comma ends a version, and a lost
  // comma would shift all later ones. Entries rely on earlier ones: 17 drops the device table that
  // 6, 11 and 15 extended, 22 replaces the folder table made by 15, and 27 drops one index of the
  // first layout and one made by 7.
  static const std::vector<std::string> changes = {
      /* ->1 */
      "ALTER TABLE tm_client_bookmarks add server_id TEXT; ALTER TABLE tm_client_text_annotations add server_id TEXT;",
      /* ->2 */ "ALTER TABLE tm_client_products add locker_item_white_label_partner_id TEXT;",
      /* ->3 */ "ALTER TABLE tm_client_products add is_3gwl INTEGER;",
      /* ->4 */ "ALTER TABLE tm_client_product_states add local_reading_position TEXT;",
      /* ->5 */
      "ALTER TABLE tm_client_bookmarks add position_rmsdk TEXT; ALTER TABLE tm_client_text_annotations add position_rmsdk "
      "TEXT; ALTER TABLE tm_client_text_annotations add position_rmsdk_end TEXT; ALTER TABLE tm_client_product_states "
      "add rmsdk_reading_position TEXT;",
      /* ->6 */
      "ALTER TABLE tm_client_device add first_name TEXT; ALTER TABLE tm_client_device add last_name TEXT; ALTER TABLE "
      "tm_client_device add school_code TEXT; ALTER TABLE tm_client_device add school_name TEXT; ALTER TABLE "
      "tm_client_device add country_code TEXT; ALTER TABLE tm_client_device add link_id TEXT;",
      /* ->7 */
      "CREATE INDEX index_sideloaded ON tm_client_products (sideloaded); CREATE INDEX index_subscription ON "
      "tm_client_products (subscription); CREATE INDEX index_subscription_ean ON tm_client_products (subscription_ean); "
      "CREATE INDEX index_ean ON tm_client_products (ean); CREATE INDEX index_type ON tm_client_products (type); CREATE "
      "INDEX index_lending_state ON tm_client_product_states (lending_state); CREATE INDEX index_product_ean ON "
      "tm_client_product_states (product_ean); CREATE INDEX index_locker_status ON tm_client_product_states "
      "(locker_status);",
      /* ->8 */ "ALTER TABLE tm_client_products add is_web_pub TEXT;",
      /* ->9 */
      "ALTER TABLE tm_client_product_states add page_position TEXT; ALTER TABLE tm_client_product_states add "
      "chapter_position TEXT; ALTER TABLE tm_client_text_annotations add style TEXT;",
      /* ->10 */ "ALTER TABLE tm_client_products add large_image TEXT;",
      /* ->11 */
      "CREATE TABLE tm_client_tags (id INTEGER PRIMARY KEY, server_id TEXT, name TEXT, object_id TEXT, object_type_id "
      "TEXT, created DATE, modified DATE); CREATE INDEX index_tm_client_tags_name ON tm_client_tags (name); CREATE "
      "INDEX index_tm_client_tags_object_type_id ON tm_client_tags (object_type_id); CREATE INDEX "
      "index_tm_client_tags_server_id ON tm_client_tags (server_id); CREATE INDEX index_tm_client_tags_object_id ON "
      "tm_client_tags (object_id); CREATE INDEX index_tm_client_products_locker_item_delivery_id ON tm_client_products "
      "(locker_item_delivery_id); CREATE INDEX index_tm_client_product_states_delivery_id ON tm_client_product_states "
      "(delivery_id); CREATE INDEX index_tm_client_text_annotations_server_id ON tm_client_text_annotations "
      "(server_id); ALTER TABLE tm_client_device add last_products_sync DATE; ALTER TABLE "
      "tm_client_device add last_product_states_sync DATE; ALTER TABLE tm_client_device add last_bookmarks_sync DATE; "
      "ALTER TABLE tm_client_device add last_annotations_sync DATE; ALTER TABLE tm_client_device add last_tags_sync "
      "DATE; ALTER TABLE tm_client_product_states add lend_message TEXT;",
      /* ->12 */
      "ALTER TABLE tm_client_text_annotations add tags TEXT; ALTER TABLE tm_client_text_annotations add link_name TEXT; "
      "ALTER TABLE tm_client_text_annotations add link_url TEXT;",
      /* ->13 */
      "ALTER TABLE tm_client_text_annotations add link_image_url TEXT; ALTER TABLE tm_client_text_annotations add "
      "link_page_title TEXT; ALTER TABLE tm_client_text_annotations add link_description TEXT;",
      /* ->14 */
      "ALTER TABLE tm_client_products add is_presell INTEGER; ALTER TABLE tm_client_products add delivery_code TEXT; "
      "ALTER TABLE tm_client_products add expected_ship_date DATE;",
      /* ->15 */
      "CREATE TABLE tm_client_folders (id INTEGER PRIMARY KEY, folder_id TEXT, parent_id TEXT, details TEXT, created "
      "DATE, modified DATE); CREATE TABLE tm_client_folder_product (folder_id INTEGER, product_id INTEGER, PRIMARY KEY "
      "(folder_id, product_id)); ALTER TABLE tm_client_device add last_folders_sync DATE;",
      /* ->16 */
      "ALTER TABLE tm_client_product_states add rental_start DATE; ALTER TABLE tm_client_product_states add "
      "rental_expires DATE; ALTER TABLE tm_client_product_states add rental_return DATE; ALTER TABLE "
      "tm_client_product_states add rental_type INTEGER; ALTER TABLE tm_client_product_states add rental_status "
      "INTEGER; ALTER TABLE tm_client_product_states add rental_offer_expires DATE;",
      /* ->17 */ "DROP TABLE tm_client_device;",
      /* ->18 */ "ALTER TABLE tm_client_products add product_ean TEXT;",
      /* ->19 */ "ALTER TABLE tm_client_products add device_limit INTEGER;",
      /* ->20 */
      "ALTER TABLE tm_client_products add copypaste_limit INTEGER; ALTER TABLE tm_client_products add print_limit INTEGER;",
      /* ->21 */
      "CREATE TABLE tm_client_analytics (id INTEGER PRIMARY KEY, category TEXT, action TEXT, label TEXT, data TEXT, "
      "type TEXT, created DATE, modified DATE);",
      /* ->22 */
      "DROP TABLE tm_client_folder_product; CREATE TABLE tm_client_folder_product ( id INTEGER PRIMARY KEY, folder_id "
      "TEXT, product_ean TEXT, created DATE, modified DATE );",
      /* ->23 */ "ALTER TABLE tm_client_contributor add middlename TEXT;",
      /* ->24 */ "ALTER TABLE tm_client_product_states add lend_ended INTEGER;",
      /* ->25 */ "ALTER TABLE tm_client_products add delivery_frequency TEXT;",
      /* ->26 */
      "ALTER TABLE tm_client_text_annotations add start_page_sort_value TEXT; ALTER TABLE tm_client_text_annotations "
      "add end_page_sort_value TEXT; ALTER TABLE tm_client_text_annotations add page_name TEXT; ALTER TABLE "
      "tm_client_text_annotations add chapter_name TEXT; ALTER TABLE tm_client_text_annotations add chapter_index "
      "INTEGER;",
      /* ->27 */ "DROP INDEX tm_client_product_states_i1; DROP INDEX index_locker_status;",
      /* ->28 */ "ALTER TABLE tm_client_text_annotations add author TEXT;",
      /* ->29 */
      "ALTER TABLE tm_client_bookmarks add style TEXT; ALTER TABLE tm_client_bookmarks add color INTEGER;",
  };
  // The list is static, so it is built on the first call and the returned reference stays valid
  // for later ones.
  return changes;
}

}  // namespace

// The version must not exceed 29, the length of the change list, because the list is indexed
// without a bounds check. The file should be new: the CREATE statements have no IF NOT EXISTS and
// would fail on tables already there.
void WriteDatabaseAtVersion(const std::string& path, int version) {
  std::string sql = kVersion0;
  // Applies the changes in order, as an installation updated step by step would have them. For
  // version 3 the loop takes entries 0, 1 and 2, which are the changes to 1, 2 and 3; for version
  // 0 it takes none.
  for (int v = 0; v < version; ++v) sql += VersionChanges()[static_cast<size_t>(v)] + "\n";
  // A database at version 0 gets no version table at all, so code that opens it has to take the
  // missing table as version 0. From 1 on there is a single row with id 0; version 21, for
  // example, is stored as (0, 21).
  if (version > 0) {
    sql +=
        "CREATE TABLE tm_schema_version (id INTEGER PRIMARY KEY, schema_version UNSIGNED INTEGER);";
    sql += "INSERT INTO tm_schema_version VALUES (0, " + std::to_string(version) + ");";
  }
  // The whole script goes to one Exec call, so an error in any change is reported as a test
  // failure along with SQLite's own message.
  Exec(path, sql);
}

}  // namespace legacy_fixtures
