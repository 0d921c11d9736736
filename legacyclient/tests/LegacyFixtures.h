// Older-installation databases for tests, written with their own SQL (not the library's).
#pragma once

#include <sqlite3.h>

#include <string>
#include <vector>

namespace legacy_fixtures {

// Runs SQL on a file with a connection of its own; fails the test on an error.
void Exec(const std::string& path, const std::string& sql);
// One text column of the first row of a query, or "<none>".
std::string Query(const std::string& path, const std::string& sql);
// Whether a table or index of that name exists.
bool HasObject(const std::string& path, const std::string& name);
bool HasColumn(const std::string& path, const std::string& table, const std::string& column);

// A database as an older installation left it at `version` (0 to 21, or 29).
void WriteDatabaseAtVersion(const std::string& path, int version);

}  // namespace legacy_fixtures
