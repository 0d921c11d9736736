#include "shell/core/SpellChecker.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/tests/PlatformFixture.h"
#include "testsupport/TempDir.h"

namespace lumo::shell {
namespace {

// Survives the checker, as the settings survive a restart.
class MemoryStore : public LearnedWordStore {
 public:
  bool Load(std::vector<std::string>& w) override {
    w = words;
    return true;
  }
  bool Add(const std::string& w) override {
    if (failWrites) return false;
    if (std::find(words.begin(), words.end(), w) == words.end()) words.push_back(w);
    return true;
  }
  std::vector<std::string> words;
  bool failWrites = false;
};

const char* kDictionaries = "/usr/share/hunspell";

TEST(SpellCheckerTest, CandidatesAndRanges) {
  MemoryStore store;
  SpellChecker checker(kDictionaries, store);
  ASSERT_TRUE(checker.Usable());
  struct Case {
    std::u16string text;
    bool misspelt;
    size_t location, length;
  } cases[] = {
      {u"  ,.!? \u00A0\t", false, 0, 0},
      {u"(helo),", true, 1, 4},
      {u"hello world", false, 0, 0},   // two good words are not one bad candidate
      {u"hello wrld now", true, 6, 4},
      {u"don't", false, 0, 0},
      {u"abc123", true, 0, 6},         // digits belong to the word
  };
  for (const Case& c : cases) {
    auto m = checker.Check(c.text);
    ASSERT_EQ(m.has_value(), c.misspelt);
    if (!m) continue;
    EXPECT_EQ(m->location, c.location);
    EXPECT_EQ(m->length, c.length);
  }
  auto guesses = checker.Suggestions("helo");
  EXPECT_NE(std::find(guesses.begin(), guesses.end(), "hello"), guesses.end());
}

TEST(SpellCheckerTest, LearnedWordsSurviveARestartIgnoredOnesDoNot) {
  MemoryStore store;
  {
    SpellChecker checker(kDictionaries, store);
    EXPECT_TRUE(checker.Check(u"zorblax").has_value());
    EXPECT_TRUE(checker.Learn("zorblax"));
    EXPECT_TRUE(checker.Ignore("quuxword"));
    EXPECT_FALSE(checker.Check(u"zorblax quuxword").has_value());
  }
  SpellChecker next(kDictionaries, store);
  EXPECT_FALSE(next.Check(u"zorblax").has_value());
  EXPECT_TRUE(next.Check(u"quuxword").has_value());
  store.failWrites = true;
  EXPECT_FALSE(next.Learn("blorptag"));  // accepted this run, but reported as not stored
  EXPECT_FALSE(next.Check(u"blorptag").has_value());
}

TEST(SpellCheckerTest, MissingDictionaryMakesNoChecker) {
  lumo::test::TempDir empty;
  MemoryStore store;
  SpellChecker checker(empty.path(), store);
  EXPECT_FALSE(checker.Usable());
  EXPECT_FALSE(checker.Check(u"helo").has_value());
  EXPECT_FALSE(checker.Learn("x"));
}

class SpellSettingsTest : public lumo::test::PlatformFixture {};

TEST_F(SpellSettingsTest, LearnedWordsGoToThePlainSettingsList) {
  SettingsLearnedWords store;
  {
    SpellChecker checker(kDictionaries, store);
    EXPECT_TRUE(checker.Learn("zorblax"));
    EXPECT_TRUE(checker.Learn("zorblax"));  // listed once
  }
  EXPECT_EQ(client_.List("dic"), std::vector<std::string>{"zorblax"});
  SpellChecker next(kDictionaries, store);
  EXPECT_FALSE(next.Check(u"zorblax").has_value());
}

}  // namespace
}  // namespace lumo::shell
