// The fixed statement text that creates the Librarian's internal tables and pre-created object
// tables when they are missing.
#pragma once

#include <string>

namespace TMInternal {

std::string LibrarianStartupScript();
// The columns every object table starts with, as written in CREATE TABLE.
std::string LibrarianFixedColumns();

// A column the store looks rows up by, indexed by a schema step; with a second column, the
// pair (for lookups that name both and would otherwise pick the less selective one alone).
struct LookupIndex {
  const char* table;
  const char* column;
  const char* second = nullptr;
};
// The steps a store runs once each, in order; a store's PRAGMA user_version is the last step it
// has run. Step 1 indexes the lookup columns of the sync and the Librarian; step 2 the link
// table's parent and child together, and the EAN of library item states.
struct SchemaStep {
  int version;
  const LookupIndex* indexes;
  size_t indexCount;
};
const SchemaStep* LibrarianSchemaSteps(size_t* count);
std::string LookupIndexName(const LookupIndex& index);

}  // namespace TMInternal
