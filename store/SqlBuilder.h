// Statement texts of the store: a builder of fixed SQL words and operands, the identifier and
// literal quoting every caller uses, and search criteria over stored objects.
#pragma once

#include <cstdint>
#include <set>
#include <string>

// True for [A-Za-z_][A-Za-z0-9_]*: the only table and column names the store writes into SQL.
bool IsValidSqlIdentifier(const std::string& name);
// A double-quoted identifier (inner quotes doubled).
std::string QuoteSqlIdentifier(const std::string& name);
// A single-quoted string literal (inner quotes doubled).
std::string QuoteSqlLiteral(const std::string& value);
// Text made safe to embed in a LIKE pattern of the criteria (which escape with a backslash):
// percent, underscore and backslash then match themselves.
std::string EscapeLikePattern(const std::string& text);

class SqlBuilder {
 public:
  SqlBuilder& select() { return append("SELECT "); }
  SqlBuilder& all() { return append(" * "); }
  SqlBuilder& from() { return append(" FROM "); }
  SqlBuilder& where() { return append(" WHERE "); }
  SqlBuilder& operand(const std::string& text) { return append(" " + text + " "); }
  SqlBuilder& alter() { return append("ALTER "); }
  SqlBuilder& create() { return append("CREATE "); }
  SqlBuilder& drop() { return append("DROP "); }
  SqlBuilder& table() { return append(" TABLE "); }
  SqlBuilder& index() { return append(" INDEX "); }
  SqlBuilder& add() { return append(" ADD "); }
  SqlBuilder& insertInto() { return append("INSERT INTO "); }
  SqlBuilder& deleteFrom() { return append("DELETE FROM "); }
  SqlBuilder& update() { return append("UPDATE "); }
  SqlBuilder& set() { return append(" SET "); }
  SqlBuilder& ifNotExists() { return append(" IF ").append(" NOT ").append(" EXISTS "); }
  std::string end() {
    append(";");
    return text_;
  }
  SqlBuilder& clear() {
    text_.clear();
    return *this;
  }
  const std::string& text() const { return text_; }

 private:
  SqlBuilder& append(const std::string& text) {
    text_ += text;
    return *this;
  }
  std::string text_;
};

namespace TMClient {

enum SearchOperator : int32_t {
  kSearchEqual = 0,
  kSearchNotEqual = 1,
  kSearchGreater = 2,
  kSearchGreaterOrEqual = 3,
  kSearchLess = 4,
  kSearchLessOrEqual = 5,
  kSearchIsNull = 6,
  kSearchLike = 7,
  kSearchNotLike = 8,
};

// The operator text of a code; empty outside 0..8.
const char* SearchOperatorText(int32_t code);

struct SortCriteria {
  SortCriteria() = default;
  SortCriteria(std::string table, std::string field, int32_t direction)
      : table(std::move(table)), field(std::move(field)), direction(direction) {}
  bool isSet() const { return !field.empty(); }

  std::string table;
  std::string field;
  int32_t direction = 0;
};

class SearchCriteria {
 public:
  // A table or field name outside [A-Za-z_][A-Za-z0-9_]* makes criteria that build no query; an
  // operator code outside 0..8 has an empty operator text.
  SearchCriteria(const std::string& table, const std::string& field, int32_t op,
                 const std::string& value);
  SearchCriteria(const SearchCriteria& other) = default;
  SearchCriteria& operator=(const SearchCriteria& other) = default;

  static SearchCriteria combine(const SearchCriteria& a, const std::string& word,
                                const SearchCriteria& b);
  friend SearchCriteria operator&&(const SearchCriteria& a, const SearchCriteria& b) {
    return combine(a, "AND", b);
  }
  friend SearchCriteria operator||(const SearchCriteria& a, const SearchCriteria& b) {
    return combine(a, "OR", b);
  }

  // The query of the tm_uid values of the matching objects of table(); empty when none can be
  // built. No trailing ";".
  std::string GetSql(const SortCriteria& sort = SortCriteria()) const;

  const std::string& table() const { return table_; }
  const std::string& clause() const { return clause_; }
  const std::set<std::string>& tables() const { return tables_; }
  bool valid() const { return valid_; }

 private:
  SearchCriteria() = default;

  std::string table_;
  std::string clause_;
  std::set<std::string> tables_;
  bool valid_ = true;
};

}  // namespace TMClient
