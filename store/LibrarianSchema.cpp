/*
 * Supplies the SQL text and index lists from which a store's schema is built; it runs no statement
 * itself. The startup script creates tables and basic indexes with IF NOT EXISTS, so it can be run
 * again on a store that already has them. The schema steps list further indexes, each tied to a
 * version number. They name tables and columns that the script creates, so on a new store the
 * script has to come first. One fixed column list is shared by the script and by callers that
 * create object tables themselves.
 */
#include "store/LibrarianSchema.h"

#include <iterator>

namespace TMInternal {

namespace {

// Both strings are pasted into statements unquoted, so they must hold plain identifiers, with no
// spaces around the commas.
struct PrecreatedTable {
  const char* name;
  const char* fields;  // comma-separated, all TEXT
};

// These names are the stored table names, odd spellings included: changing one would create a
// second, empty table beside the old one. A field added here does not reach a store that already
// has the table, because IF NOT EXISTS skips the whole statement. An empty field list gives a
// table with just the fixed columns.
constexpr PrecreatedTable kTables[] = {
    {"ReadPositionV1",
     "tm_id_field,tm_server_modtime,chapter,ean,guid,lastUpdated,offset,offsetRmsdk,pageNum"},
    {"AnnotationPostitionV1", "endAbsOffset,startAbsOffset"},
    {"AnnotationV1",
     "author,tm_id_field,tm_server_modtime,color,created,ean,guid,tm_highlightedText,highlightedText,"
     "highlightedTextAvailable,modified,note,noteAvailable,pageNumber,style,tags,url"},
    {"ContributorV1", "tm_id_field,firstName,lastName,role"},
    {"ImageV1", "height,imageType,url,width"},
    {"ImagePairV1", ""},
    {"tmr_titles", "titles"},
    {"LibraryProductV2",
     "avgRating,dateOfCurrentIssue,deliveryFrequency,ean,fileSize,formatCode,isMatureFlag,pageCount,"
     "productCode,productSubTypeCode,productType,publishedDate,publisher,ratingCount,sampleEan,"
     "shortSynopsis,soldBy,subscriptionTitle,category,isbn,seriesTitle"},
    {"LibraryItemV2",
     "tm_ean,dateAdded,deliveryId,guid,isSampleEan,isSubscription,productEan,purchaseStatus,"
     "subscriptionEAN,subscriptionId"},
    {"LibraryItemStateV2",
     "tm_server_modtime,tm_ean,deliveryId,ean,guid,isDownloadable,lastReadPositionModTime,"
     "tm_archivingState,lendable,lendStatus,purchaseStatus,status,versionCode"},
    {"LendPartyInfo", "expires,lendId,message,started,type,user"},
    {"BookMarkV1",
     "tm_id_field,tm_server_modtime,color,created,ean,guid,modified,pageNumber,snippet,startAbs,"
     "startAbsRmsdk,style"},
    {"LinkV1", "description,imageURL,name,title,url"},
    {"ListSyncV1",
     "tm_id_field,tm_server_modtime,category,description,guid,modified_time,name,position"},
    {"ListItemSyncV1",
     "tm_id_field,tm_server_modtime,ean,description,listpos,modified_time,sideLoaded"},
    {"SupportContactInfoV1", "email,phone,url"},
    {"tmr_supportedDeviceVersions", "supportedDeviceVersions"},
    {"ExtrasInfoV1", "footprint,requiresConnectivity,versionCode,versionDate,versionName"},
};

// Has no comma at either end, so users can append further columns or close the bracket directly.
// As INTEGER PRIMARY KEY, id is filled in by SQLite when an insert leaves it out.
constexpr const char* kFixedColumns =
    "id INTEGER PRIMARY KEY, tm_created INTEGER, tm_modified INTEGER, tm_uid TEXT, tm_temp INTEGER, "
    "tm_sideloaded INTEGER, tm_deleted INTEGER";

}  // namespace

namespace {

// Received objects are found by guid, items and states by their EAN, parents by their child.
constexpr LookupIndex kLookupIndexes[] = {
    {"LibraryItemV2", "guid"},
    {"LibraryItemV2", "tm_ean"},
    {"LibraryItemStateV2", "guid"},
    {"LibraryItemStateV2", "tm_ean"},
    {"ReadPositionV1", "guid"},
    {"AnnotationV1", "guid"},
    {"BookMarkV1", "guid"},
    {"ListSyncV1", "guid"},
    {"tm_internal_link_table", "c_id"},
};

// A link is looked up by its parent and its child: by the child alone, a contributor or a
// product shared by many items makes every new link read all the others. A received reading
// position finds its book's state by the EAN it names.
constexpr LookupIndex kSecondIndexes[] = {
    {"tm_internal_link_table", "p_id", "c_id"},
    {"LibraryItemStateV2", "ean"},
};

// Versions must rise in this order. A new index needs a new step, since a store that has run a
// step does not run it again: a store at version 1 would only run step 2.
constexpr SchemaStep kSchemaSteps[] = {
    {1, kLookupIndexes, std::size(kLookupIndexes)},
    {2, kSecondIndexes, std::size(kSecondIndexes)},
};

}  // namespace

// Returns a static array that the caller must not free, and writes its length to count, which must
// not be null.
const SchemaStep* LibrarianSchemaSteps(size_t* count) {
  *count = std::size(kSchemaSteps);
  return kSchemaSteps;
}

// Builds names such as LibraryItemV2__index_guid for one column and
// tm_internal_link_table__index_p_id_c_id for a pair. The pair's name therefore differs from that
// of the p_id index in the startup script.
std::string LookupIndexName(const LookupIndex& index) {
  std::string name = std::string(index.table) + "__index_" + index.column;
  if (index.second) name += std::string("_") + index.second;
  return name;
}

std::string LibrarianFixedColumns() { return kFixedColumns; }

// Returns many statements in one string, each ended by a semicolon, so the caller must execute all
// of them and not just the first.
std::string LibrarianStartupScript() {
  std::string script =
      "CREATE TABLE IF NOT EXISTS tm_internal_link_table (id INTEGER PRIMARY KEY, c_id TEXT, c_name TEXT, "
      "p_id TEXT, p_name TEXT, p_fieldname TEXT);\n"
      "CREATE INDEX IF NOT EXISTS tm_internal_link_table__index_p_id ON tm_internal_link_table (p_id ASC);\n"
      "CREATE TABLE IF NOT EXISTS tm_internal_key_value_table (id INTEGER PRIMARY KEY, key TEXT, value TEXT);\n"
      "CREATE TABLE IF NOT EXISTS tm_internal_remove_table (id INTEGER PRIMARY KEY, name TEXT, tm_uid TEXT);\n"
      "CREATE TABLE IF NOT EXISTS tm_analytics_value_table (id INTEGER PRIMARY KEY, value TEXT, tm_uid TEXT);\n"
      "CREATE TABLE IF NOT EXISTS tm_internal (";
  script += kFixedColumns;
  script += ", value FLOAT);\n";
  script +=
      "CREATE TABLE IF NOT EXISTS tm_value_types_table (id INTEGER PRIMARY KEY AUTOINCREMENT, class TEXT, "
      "field TEXT, value TEXT);\n";
  for (const PrecreatedTable& table : kTables) {
    script += "CREATE TABLE IF NOT EXISTS ";
    script += table.name;
    script += " (";
    script += kFixedColumns;
    std::string fields = table.fields;
    size_t start = 0;
    // Turns the field list into TEXT columns. For "endAbsOffset,startAbsOffset" the first comma is
    // at 12, giving the first name, and start moves to 13; the second search finds none, so the
    // end, 27, is used and start becomes 28, which ends the loop.
    while (start < fields.size()) {
      size_t comma = fields.find(',', start);
      if (comma == std::string::npos) comma = fields.size();
      script += ", " + fields.substr(start, comma - start) + " TEXT";
      start = comma + 1;
    }
    script += ");\n";
    // Every pre-created table gets an index on tm_uid, the column by which the Librarian updates
    // and deletes single rows.
    script += std::string("CREATE INDEX IF NOT EXISTS ") + table.name + "__index_tm_uid ON " +
              table.name + " (tm_uid ASC);\n";
  }
  return script;
}

}  // namespace TMInternal
