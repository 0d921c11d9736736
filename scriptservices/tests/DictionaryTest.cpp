/*
 * Checks the dictionary lookup on small SQLite files that the tests write themselves, both
 * directly and through the utility object a page script uses. The database path is set with
 * DictionarySetPath and outlives the fixture, so it is pointed at a file before the lookups and
 * reset after them. The last test reads a dictionary made by the build and is compiled only when
 * there is one.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <list>
#include <string>
#include <vector>

#include "scriptbridge/tests/JSTestContext.h"
#include "scriptservices/Dictionary.h"
#include "scriptservices/JSUtility.h"
#include "testsupport/TempDir.h"

namespace {

using Rows = std::vector<std::pair<std::string, std::string>>;

// The ASSERT macros leave only this helper: a failure is recorded, but the calling test goes on.
// sqlite3_open creates a missing file.
void MakeDictionary(const std::string& path, const Rows& rows) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE xmldictionary (id TEXT, xmldesc TEXT)", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  sqlite3_stmt* insert = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO xmldictionary VALUES (?, ?)", -1, &insert, nullptr),
            SQLITE_OK);
  // The one prepared statement has to be reset after each step before new values can be bound.
  // Binding stores the quote in "o'clock" without escaping.
  for (const auto& [id, desc] : rows) {
    sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, desc.c_str(), -1, SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_close(db);
}

// Some rows are there to be missed: "banker" starts with "bank" but has no bracket after it, and
// "axb" would answer "a_b" if the underscore were a wildcard.
const Rows kFixture = {
    {"bank", "<entry>bank: land beside water</entry>"},
    {"bank(river)", "<entry>bank: the river's edge</entry>"},
    {"bank(money)", "<entry>bank: a financial institution</entry>"},
    {"banker", "<entry>banker</entry>"},
    {"o'clock", "<entry>o'clock: of the clock</entry>"},
    {"empty", ""},
    {"100%", "<entry>100 per cent</entry>"},
    {"a_b", "<entry>a_b</entry>"},
    {"axb", "<entry>axb</entry>"},
};

std::list<std::string> Lookup(const std::string& word) {
  std::list<std::string> out;
  DictionaryLookup(word, out);
  return out;
}

class DictionaryTest : public lumo::test::JSTestContext {
 protected:
  void SetUp() override {
    JSTestContext::SetUp();
    path_ = dir_.File("xmllookup.sqlite");
    MakeDictionary(path_, kFixture);
    DictionarySetPath(path_);
  }
  void TearDown() override {
    DictionarySetPath("");
    JSTestContext::TearDown();
  }
  lumo::test::TempDir dir_;
  std::string path_;
};

// The lists are compared in order, so the plain word comes before its bracketed forms. As LIKE
// patterns "ban%" would match four rows and "bank(%)" two, yet both must find none.
TEST_F(DictionaryTest, WordAndBracketedSuffixesAreFoundWildcardsAreLiteral) {
  struct Case {
    std::string word;
    std::list<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"bank",
       {"<entry>bank: land beside water</entry>", "<entry>bank: the river's edge</entry>",
        "<entry>bank: a financial institution</entry>"}},
      {"BANK",
       {"<entry>bank: land beside water</entry>", "<entry>bank: the river's edge</entry>",
        "<entry>bank: a financial institution</entry>"}},
      {"o'clock", {"<entry>o'clock: of the clock</entry>"}},
      {"%", {}},
      {"ban%", {}},
      {"a_b", {"<entry>a_b</entry>"}},  // not also "axb"
      {"100%", {"<entry>100 per cent</entry>"}},
      {"bank(%)", {}},
      {"empty", {}},  // empty entry texts are left out
      {"nothing", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Lookup(c.word), c.expected) << c.word;
}

TEST_F(DictionaryTest, MissingDatabaseGivesNothingAndIsRetriedLater) {
  const std::string later = dir_.File("later.sqlite");
  DictionarySetPath(later);
  EXPECT_TRUE(Lookup("bank").empty());
  EXPECT_TRUE(Lookup("bank").empty());
  // The path is not set again, so the next lookup succeeds only if the two failed ones were not
  // remembered.
  MakeDictionary(later, {{"bank", "found"}});
  EXPECT_EQ(Lookup("bank"), std::list<std::string>{"found"});
}

TEST_F(DictionaryTest, OpenedReadOnly) {
  EXPECT_FALSE(Lookup("bank").empty());
  // A page word never changes the file, and the connection could not write it anyway.
  std::ifstream before(path_, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::string bytes((std::istreambuf_iterator<char>(before)), std::istreambuf_iterator<char>());
  // Pasted into the SQL, the quote and bracket would end the literal and start a second statement;
  // the three "bank" rows and the equal bytes show that it stays a plain word.
  Lookup("x'); DELETE FROM xmldictionary; --");
  EXPECT_EQ(Lookup("bank").size(), 3u);
  std::ifstream after(path_, std::ios::binary);
  EXPECT_EQ(bytes,
            std::string((std::istreambuf_iterator<char>(after)), std::istreambuf_iterator<char>()));
}

TEST_F(DictionaryTest, PageLookupAnswersArraysOrNull) {
  SetGlobal("utility", JSObjectMake(ctx_, JSUtility::GetClass(), nullptr));
  EXPECT_EQ(EvalText("JSON.stringify(utility.lookupInDictionary('o\\'clock'))"),
            "[\"<entry>o'clock: of the clock</entry>\"]");
  EXPECT_EQ(EvalNumber("utility.lookupInDictionary('bank').length"), 3);
  // A word without entries gives an empty array, while a call without a word gives null, so a
  // script has to tell the two apart.
  EXPECT_EQ(EvalText("JSON.stringify(utility.lookupInDictionary('%'))"), "[]");
  EXPECT_TRUE(EvalBool("utility.lookupInDictionary('') === null"));
  EXPECT_TRUE(EvalBool("utility.lookupInDictionary() === null"));
  EXPECT_TRUE(EvalBool("utility.copyStringToClipboard('x') === null"));
  EXPECT_TRUE(EvalBool("utility.copyStringToClipboard() === null"));
}

#if LUMO_HAVE_DICTIONARY
TEST(BuiltDictionaryTest, WordNetEntriesUnderTheWordAndItsOtherPartsOfSpeech) {
  DictionarySetPath(LUMO_BUILT_DICTIONARY);
  std::list<std::string> bank = Lookup("bank");
  // An ASSERT, because front() and back() are undefined on an empty list.
  ASSERT_EQ(bank.size(), 2u);  // the noun and "bank(verb)"
  EXPECT_NE(bank.front().find("<pos>noun</pos>"), std::string::npos);
  EXPECT_NE(bank.front().find("sloping land"), std::string::npos);
  EXPECT_NE(bank.back().find("<pos>verb</pos>"), std::string::npos);
  EXPECT_FALSE(Lookup("o'clock").empty());
  EXPECT_TRUE(Lookup("%").empty());
  DictionarySetPath("");
}
#endif

}  // namespace
