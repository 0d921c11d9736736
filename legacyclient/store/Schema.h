// The legacy schema's upgrade chain to version 29, one all-or-nothing step per version.
#pragma once

#include <cstdint>

#include "legacyclient/services/ReturnCodes.h"

namespace TMClient_1_0 {

class SqliteDatabase;

// Runs the steps from the stored version to 29; false at the first step that fails (that step
// is rolled back, earlier ones stay). A version above 28 runs nothing and succeeds.
bool RunSchemaUpgrades(SqliteDatabase& db, int64_t fromVersion);

// Rebuilds tm_client_folder_product from row-id links to (folder id, locker EAN) links, inside
// the caller's transaction; links whose folder or product is gone are dropped.
ReturnCode OneTimeUpdateFolderProductsV21toV22(SqliteDatabase& db);

}  // namespace TMClient_1_0
