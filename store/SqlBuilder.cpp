/*
 * Turns names, values and criteria into SQL text for SQLite. A criteria checks its table and field
 * names when it is built and keeps the verdict in valid_; combining two criteria passes the
 * verdict on, and GetSql answers an empty text when it is false. Both combining and joining ask
 * the Librarian how tables are related, because the SELECT reads one parent table and reaches the
 * others only through link rows. Names go in as quoted identifiers and values as quoted literals.
 */
#include "store/SqlBuilder.h"

#include <array>
#include <cstdint>
#include <vector>

#include "foundation/Log.h"
#include "store/Librarian.h"

namespace {
// Per byte: 1 for a letter or '_', 2 for a digit. Every column name of every row read is checked.
constexpr std::array<uint8_t, 256> kIdentifierBytes = [] {
  // Bytes not set below stay 0 and are refused, among them spaces, quotes and every byte above
  // 127.
  std::array<uint8_t, 256> bytes{};
  for (int c = 'A'; c <= 'Z'; ++c) bytes[c] = 1;
  for (int c = 'a'; c <= 'z'; ++c) bytes[c] = 1;
  bytes['_'] = 1;
  for (int c = '0'; c <= '9'; ++c) bytes[c] = 2;
  return bytes;
}();
}  // namespace

bool IsValidSqlIdentifier(const std::string& name) {
  // Only class 1 may come first, so "a1" passes and "1a" does not. The cast keeps a negative char
  // from becoming a negative index.
  if (name.empty() || kIdentifierBytes[static_cast<unsigned char>(name[0])] != 1) return false;
  for (size_t i = 1; i < name.size(); ++i) {
    if (!kIdentifierBytes[static_cast<unsigned char>(name[i])]) return false;
  }
  return true;
}

namespace {
std::string Quote(const std::string& text, char quote) {
  std::string out(1, quote);
  for (char c : text) {
    out += c;
    // The doubled quote stays part of the text instead of ending it: it's becomes 'it''s'.
    if (c == quote) out += quote;
  }
  out += quote;
  return out;
}
}  // namespace

std::string QuoteSqlIdentifier(const std::string& name) { return Quote(name, '"'); }

std::string QuoteSqlLiteral(const std::string& value) { return Quote(value, '\''); }

std::string EscapeLikePattern(const std::string& text) {
  std::string out;
  for (char c : text) {
    // The backslash is the escape character itself, so it needs escaping as well: 50%_a becomes
    // 50\%\_a.
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

namespace TMClient {

const char* SearchOperatorText(int32_t code) {
  static const char* const kTexts[] = {"=",  "<>",      ">",    ">=",      "<",
                                       "<=", "IS NULL", "LIKE", "NOT LIKE"};
  if (code < 0 || code > 8) return "";
  return kTexts[code];
}

SearchCriteria::SearchCriteria(const std::string& table, const std::string& field, int32_t op,
                               const std::string& value)
    : table_(table), tables_{table} {
  // An unknown operator code gets an empty operator text; the value literal then follows the
  // column directly, which SQLite refuses, so such a criteria finds nothing.
  valid_ = IsValidSqlIdentifier(table) && IsValidSqlIdentifier(field);
  clause_ =
      QuoteSqlIdentifier(table) + "." + QuoteSqlIdentifier(field) + " " + SearchOperatorText(op);
  // IS NULL takes no right-hand operand, so the value is ignored for that code.
  if (op != kSearchIsNull) clause_.append(" ").append(QuoteSqlLiteral(value));
  // Patterns built from outside text escape their wildcards with EscapeLikePattern.
  if (op == kSearchLike || op == kSearchNotLike) clause_ += " ESCAPE '\\'";
}

SearchCriteria SearchCriteria::combine(const SearchCriteria& a, const std::string& word,
                                       const SearchCriteria& b) {
  SearchCriteria out;
  // The parentheses keep each side whole: without them (x OR y) AND z would be read as x OR (y AND
  // z).
  out.clause_ = "(" + a.clause_ + ") " + word + " (" + b.clause_ + ")";
  out.tables_ = a.tables_;
  // The union carries every table the joined clause names, since GetSql has to join each of them.
  out.tables_.insert(b.tables_.begin(), b.tables_.end());
  out.valid_ = a.valid_ && b.valid_ && (word == "AND" || word == "OR");
  TMInternal::LibrarianLock lock(TMInternal::LibrarianLock::Mode::Locked);
  std::vector<std::string> firstPath;
  std::vector<std::string> secondPath;
  // The combined query selects from the common parent, which may be neither of the two tables.
  // Without one there is nothing to select from, so the result becomes invalid.
  out.table_ = lock.get()->findCommonParent(a.table_, b.table_, firstPath, secondPath);
  if (out.table_.empty()) out.valid_ = false;
  return out;
}

std::string SearchCriteria::GetSql(const SortCriteria& sort) const {
  if (!valid_) return "";
  const std::string from = QuoteSqlIdentifier(table_);
  std::string head = "SELECT " + from + ".tm_uid FROM " + from;
  std::set<std::string> list = tables_;
  // ORDER BY names a column of the sort table, so that table has to be joined too; the set absorbs
  // it if the criteria already use it.
  if (sort.isSet() && !sort.table.empty()) list.insert(sort.table);

  std::string joins;
  {
    TMInternal::LibrarianLock lock(TMInternal::LibrarianLock::Mode::Unlocked);
    lock.lock();
    for (const std::string& t : list) {
      if (t == table_) continue;
      if (!IsValidSqlIdentifier(t)) return "";
      std::vector<std::string> pathOfT;
      std::vector<std::string> pathOfF;
      std::string common = lock.get()->findCommonParent(t, table_, pathOfT, pathOfF);
      // Link rows are followed from parent to child only, so every other table must lie below
      // table_.
      if (common != table_) {
        TM_LOG("Search/Sort", TMUtil::kLogError, "m_from %s not common parent of child table %s",
               table_.c_str(), t.c_str());
        return "";
      }
      if (pathOfT.size() < 2) return "";
      // pathOfT runs from T up to F; walk it downward.
      std::string subquery;
      // For the path [T, M, F] the first round selects the M ids linked to the current F row, and
      // the second selects the T ids whose parent is among those. Only the first round names the
      // outer row; each later one wraps the subquery before it.
      for (size_t i = pathOfT.size() - 1; i > 0; --i) {
        const std::string& parent = pathOfT[i];
        const std::string& child = pathOfT[i - 1];
        std::string match = i == pathOfT.size() - 1
                                ? "p_id=" + QuoteSqlIdentifier(parent) + ".tm_uid"
                                : "p_id IN " + subquery;
        subquery =
            "(SELECT c_id FROM tm_internal_link_table WHERE p_name=" + QuoteSqlLiteral(parent) +
            " AND c_name=" + QuoteSqlLiteral(child) + " AND " + match + ")";
      }
      joins += " JOIN " + QuoteSqlIdentifier(t) + " ON " + QuoteSqlIdentifier(t) + ".tm_uid IN " +
               subquery;
    }
  }

  std::string order;
  if (sort.isSet()) {
    const std::string& sortTable = sort.table.empty() ? table_ : sort.table;
    if (!IsValidSqlIdentifier(sortTable) || !IsValidSqlIdentifier(sort.field)) return "";
    // Direction 1 sorts descending and every other value ascending.
    order = "ORDER BY " + QuoteSqlIdentifier(sortTable) + "." + QuoteSqlIdentifier(sort.field) +
            (sort.direction == 1 ? " DESC" : " ASC");
  }
  return head + " " + joins + " WHERE " + clause_ + " " + order;
}

}  // namespace TMClient
