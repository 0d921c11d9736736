/*
 * Looks words up in a read-only SQLite dictionary and appends the stored descriptions to the
 * caller's list. The first lookup opens one connection, which later lookups share until it is
 * closed or the path is changed; the next lookup then opens it again. If the database cannot be
 * opened or the query prepared, the list stays as it was.
 */
#include "scriptservices/Dictionary.h"

#include <sqlite3.h>

#include "platform/Platform.h"

namespace {

struct DictionaryDatabase {
  sqlite3* handle = nullptr;
  std::string path;  // empty: the dictionaries folder's file
  ~DictionaryDatabase() { Close(); }
  void Close() {
    if (handle) sqlite3_close(handle);
    handle = nullptr;
  }
};

DictionaryDatabase& Database() {
  static DictionaryDatabase database;
  return database;
}

std::string DatabasePath() {
  const DictionaryDatabase& db = Database();
  if (!db.path.empty()) return db.path;
  std::string folder = TMRVP_GetDictionariesFolder();
  if (folder.empty()) return {};
  return TMRVP_JoinPath(folder, "xmllookup.sqlite", true);
}

bool Open() {
  DictionaryDatabase& db = Database();
  if (db.handle) return true;
  std::string path = DatabasePath();
  if (path.empty()) return false;
  if (sqlite3_open_v2(path.c_str(), &db.handle, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails. It has to be closed, and
    // resetting it to null lets the next lookup try again.
    db.Close();
    return false;
  }
  return true;
}

// The word as a LIKE pattern that matches only itself: a page word "%" must not list the
// whole dictionary.
std::string EscapeLike(const std::string& word) {
  std::string out;
  out.reserve(word.size());
  for (char c : word) {
    // The backslash is the query's ESCAPE character, so it needs escaping too: a_b becomes a\_b.
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

void DictionaryLookup(const std::string& word, std::list<std::string>& out) {
  if (!Open()) return;
  static const char kQuery[] =
      "SELECT xmldesc FROM xmldictionary WHERE id LIKE ?1 ESCAPE '\\' OR id LIKE ?2 ESCAPE '\\'";
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(Database().handle, kQuery, -1, &statement, nullptr) != SQLITE_OK) {
    sqlite3_finalize(statement);
    return;
  }
  const std::string exact = EscapeLike(word);
  // Added after the escaping so that this % stays a wildcard: "run" also finds "run(2)" but not
  // "runner".
  const std::string bracketed = exact + "(%)";
  sqlite3_bind_text(statement, 1, exact.c_str(), static_cast<int>(exact.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(statement, 2, bracketed.c_str(), static_cast<int>(bracketed.size()),
                    SQLITE_TRANSIENT);
  while (sqlite3_step(statement) == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    int length = sqlite3_column_bytes(statement, 0);
    // Copied at once, because the next step invalidates the column's text pointer.
    if (text && length > 0) out.emplace_back(text, static_cast<size_t>(length));
  }
  sqlite3_finalize(statement);
}

void DictionarySetPath(const std::string& path) {
  DictionaryDatabase& db = Database();
  // Open returns early while a handle exists, so without this the old file would stay in use.
  db.Close();
  db.path = path;
}

void DictionaryClose() { Database().Close(); }
