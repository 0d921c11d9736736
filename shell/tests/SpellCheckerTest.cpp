/*
 * Tests spelling from two sides: the program's own SpellChecker, and the Enchant library that
 * serves the page's text fields. The two share their learned words through a store, in memory for
 * the first tests and in the settings list "dic" for the later ones. SyncLearnedWordsWithEnchant
 * carries words both ways between that list and Enchant's own file, after PrepareEnchant has set
 * up Enchant's folder. Restarts are imitated by destroying a checker or Enchant session and making
 * a new one over the same store.
 */
#include "shell/core/SpellChecker.h"

#include <gmodule.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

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
    // Lets a test see what the checker does when a word cannot be stored; nothing is added.
    if (failWrites) return false;
    // A word already present is not added again but still counts as success.
    if (std::find(words.begin(), words.end(), w) == words.end()) words.push_back(w);
    return true;
  }
  std::vector<std::string> words;
  bool failWrites = false;
};

// The tests need the en_US dictionary files in this system folder; without them the checker is not
// usable.
const char* kDictionaries = "/usr/share/hunspell";

TEST(SpellCheckerTest, CandidatesAndRanges) {
  MemoryStore store;
  SpellChecker checker(kDictionaries, store);
  ASSERT_TRUE(checker.Usable());
  struct Case {
    std::u16string text;
    bool misspelt;
    // Both count UTF-16 units of the text as passed in, delimiters included. In " [hello wrld
    // now]. " the blank and the bracket take 0 and 1, so the candidate starts at 2 and is
    // 5+1+4+1+3 = 14 long.
    size_t location, length;
  } cases[] = {
      {u"  ,.!? \u00A0\t", false, 0, 0},
      {u"(helo),", true, 1, 4},
      {u"\u00A0\"hello\"\t", false, 0, 0},
      // One candidate from the first to the last non-delimiter, the space inside it included.
      {u"hello world", true, 0, 11},
      {u" [hello wrld now]. ", true, 2, 14},
      {u"don't", false, 0, 0},
      {u"abc123", true, 0, 6},  // digits belong to the word
  };
  for (const Case& c : cases) {
    auto m = checker.Check(c.text);
    ASSERT_EQ(m.has_value(), c.misspelt);
    if (!m) continue;
    EXPECT_EQ(m->location, c.location);
    EXPECT_EQ(m->length, c.length);
  }
  auto guesses = checker.Suggestions("helo");
  // The place of a suggestion in the list is left open; it only has to be there.
  EXPECT_NE(std::find(guesses.begin(), guesses.end(), "hello"), guesses.end());
}

TEST(SpellCheckerTest, LearnedWordsSurviveARestartIgnoredOnesDoNot) {
  MemoryStore store;
  {
    SpellChecker checker(kDictionaries, store);
    // Shows that the word is unknown beforehand; otherwise its acceptance after Learn would prove
    // nothing.
    EXPECT_TRUE(checker.Check(u"zorblax").has_value());
    EXPECT_TRUE(checker.Learn("zorblax"));
    EXPECT_TRUE(checker.Ignore("quuxword"));
    EXPECT_FALSE(checker.Check(u"zorblax").has_value());
    EXPECT_FALSE(checker.Check(u"quuxword").has_value());
  }
  SpellChecker next(kDictionaries, store);
  EXPECT_FALSE(next.Check(u"zorblax").has_value());
  EXPECT_TRUE(next.Check(u"quuxword").has_value());
  store.failWrites = true;
  EXPECT_FALSE(next.Learn("blorptag"));  // accepted this run, but reported as not stored
  EXPECT_FALSE(next.Check(u"blorptag").has_value());
}

// Without a dictionary Check reports no error rather than flagging every word, so an empty result
// does not mean a word is right; Usable tells the two apart.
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
    // Learning a known word succeeds again, so callers need not check first.
    EXPECT_TRUE(checker.Learn("zorblax"));  // listed once
  }
  EXPECT_EQ(client_.List("dic"), std::vector<std::string>{"zorblax"});
  SpellChecker next(kDictionaries, store);
  EXPECT_FALSE(next.Check(u"zorblax").has_value());
}

// The page's text fields as WebKit checks them: through Enchant, called as WebKit calls it.
class Enchant {
 public:
  // Loads the library at run time and looks up each function by name. Any step that fails ends the
  // work with dict_ still null, so Usable() must be checked before the other methods, which call
  // through the pointers unchecked.
  Enchant() {
    module_ = g_module_open("libenchant-2.so.2", G_MODULE_BIND_LOCAL);
    if (!module_) return;
    bool ok = Symbol("enchant_broker_init", init_) && Symbol("enchant_broker_free", free_) &&
              Symbol("enchant_broker_request_dict", request_) &&
              Symbol("enchant_broker_free_dict", freeDict_) &&
              Symbol("enchant_dict_check", check_) && Symbol("enchant_dict_suggest", suggest_) &&
              Symbol("enchant_dict_free_string_list", freeList_) &&
              Symbol("enchant_dict_add", add_);
    if (!ok) return;
    broker_ = init_();
    dict_ = broker_ ? request_(broker_, "en_US") : nullptr;
  }
  ~Enchant() {
    // The dictionary goes back to its broker before the broker is freed, and the module is closed
    // last because the functions called here live in it. The null checks cover a constructor that
    // stopped halfway.
    if (dict_) freeDict_(broker_, dict_);
    if (broker_) free_(broker_);
    if (module_) g_module_close(module_);
  }
  bool Usable() const { return dict_ != nullptr; }
  // The length -1 means the word ends at its NUL. Enchant returns 0 for a correct word, a positive
  // number for an unknown one and a negative one for an error, so an error reads as misspelt.
  bool Correct(const std::string& word) { return check_(dict_, word.c_str(), -1) == 0; }
  std::vector<std::string> Suggestions(const std::string& word) {
    size_t n = 0;
    char** list = suggest_(dict_, word.c_str(), -1, &n);
    // The strings are copied before Enchant frees its list. For a null list n stays 0 and the
    // result is empty.
    std::vector<std::string> out(list, list + n);
    if (list) freeList_(dict_, list);
    return out;
  }
  // What the context menu's "Learn Spelling" does.
  void Learn(const std::string& word) { add_(dict_, word.c_str(), -1); }

 private:
  template <typename F>
  bool Symbol(const char* name, F& f) {
    gpointer p = nullptr;
    if (!g_module_symbol(module_, name, &p)) return false;
    // F is deduced from the member passed in, so the cast takes whatever signature is declared
    // below. Nothing checks it against the library: a wrong declaration there compiles and fails
    // only when called.
    f = reinterpret_cast<F>(p);
    return true;
  }
  GModule* module_ = nullptr;
  void* broker_ = nullptr;
  void* dict_ = nullptr;
  void* (*init_)() = nullptr;
  void (*free_)(void*) = nullptr;
  void* (*request_)(void*, const char*) = nullptr;
  void (*freeDict_)(void*, void*) = nullptr;
  int (*check_)(void*, const char*, ssize_t) = nullptr;
  char** (*suggest_)(void*, const char*, ssize_t, size_t*) = nullptr;
  void (*freeList_)(void*, char**) = nullptr;
  void (*add_)(void*, const char*, ssize_t) = nullptr;
};

class EnchantSpellingTest : public lumo::test::PlatformFixture {
 protected:
  void SetUp() override {
    PlatformFixture::SetUp();
    // The program's dictionary, with a word of its own so that the test sees which one is used.
    std::ifstream aff(std::string(kDictionaries) + "/en_US.aff", std::ios::binary);
    std::ifstream dic(std::string(kDictionaries) + "/en_US.dic", std::ios::binary);
    std::stringstream affText, dicText;
    affText << aff.rdbuf();
    dicText << dic.rdbuf();
    std::string words = dicText.str();
    size_t firstLine = words.find('\n');
    // The first line of a .dic file holds the number of words, so it is raised along with the
    // insertion: "100\nabc" becomes "101\nqwxlumo\nabc". The remainder starts at the old line end,
    // which closes the new word's line.
    words = std::to_string(std::stoi(words.substr(0, firstLine)) + 1) + "\nqwxlumo" +
            words.substr(firstLine);
    dir_.Write("Dictionaries/en_US.aff", affText.str());
    dir_.Write("Dictionaries/en_US.dic", words);
  }
  void TearDown() override {
    // The variable belongs to the process and would otherwise point later tests to this one's
    // folder.
    g_unsetenv("ENCHANT_CONFIG_DIR");
    PlatformFixture::TearDown();
  }
  lumo::test::TempDir dir_;
};

TEST_F(EnchantSpellingTest, PageFieldsUseTheProgramDictionaryAndLearnedWordsSurviveARestart) {
  const std::string folder = EnchantConfigFolder();
  EXPECT_EQ(folder, AppData() + "Enchant/");
  client_.values["dic"].push_back("zorblax");  // learned in an earlier run
  SettingsLearnedWords store;
  ASSERT_TRUE(PrepareEnchant(dir_.File("Dictionaries"), folder));
  EXPECT_STREQ(g_getenv("ENCHANT_CONFIG_DIR"), folder.c_str());
  // Has to run before the session below opens, as that is how zorblax gets from the settings into
  // Enchant's list.
  SyncLearnedWordsWithEnchant(folder, store);
  {
    Enchant page;
    ASSERT_TRUE(page.Usable());
    EXPECT_TRUE(page.Correct("qwxlumo"));  // only in the program's dictionary
    EXPECT_TRUE(page.Correct("zorblax"));
    EXPECT_FALSE(page.Correct("recieve"));
    auto guesses = page.Suggestions("recieve");
    EXPECT_NE(std::find(guesses.begin(), guesses.end(), "receive"), guesses.end());
    // Goes only to Enchant's own list; the settings learn of it in the sync after this block, once
    // the session is closed.
    page.Learn("blorptex");
    EXPECT_TRUE(page.Correct("blorptex"));
  }
  SyncLearnedWordsWithEnchant(folder, store);
  EXPECT_EQ(client_.List("dic"), (std::vector<std::string>{"zorblax", "blorptex"}));
  SyncLearnedWordsWithEnchant(folder, store);  // nothing twice
  EXPECT_EQ(client_.List("dic"), (std::vector<std::string>{"zorblax", "blorptex"}));

  // A newer dictionary in the program folder replaces the copy.
  {
    std::ofstream extra(dir_.File("Dictionaries/en_US.dic"), std::ios::binary | std::ios::app);
    // Adds nine bytes, so a stale copy would show as a difference in file size.
    extra << "qwxnewer\n";
  }
  ASSERT_TRUE(PrepareEnchant(dir_.File("Dictionaries"), folder));
  EXPECT_EQ(std::filesystem::file_size(folder + "hunspell/en_US.dic"),
            std::filesystem::file_size(dir_.File("Dictionaries/en_US.dic")));

  // Next start with Enchant's own list gone: the settings bring both words back, and the
  // program's checker knows them too.
  std::filesystem::remove_all(folder);
  ASSERT_TRUE(PrepareEnchant(dir_.File("Dictionaries"), folder));
  SyncLearnedWordsWithEnchant(folder, store);
  {
    Enchant page;
    ASSERT_TRUE(page.Usable());
    EXPECT_TRUE(page.Correct("blorptex"));
    EXPECT_TRUE(page.Correct("zorblax"));
    // A word nobody learned is still refused, so the two successes above are not just a dictionary
    // that accepts everything.
    EXPECT_FALSE(page.Correct("quuxword"));
  }
  SpellChecker checker(dir_.File("Dictionaries"), store);
  for (const char16_t* word : {u"blorptex", u"zorblax", u"qwxlumo"}) {
    EXPECT_FALSE(checker.Check(word).has_value());
  }
}

TEST_F(EnchantSpellingTest, ListsStayOneWordALine) {
  const std::string folder = EnchantConfigFolder();
  std::filesystem::create_directories(folder);
  // Enchant's list without its last line end, and a stored word that would break the file.
  { std::ofstream(folder + "en_US.dic", std::ios::binary) << "# words\nfirstword"; }
  client_.values["dic"].push_back("two\nlines");
  client_.values["dic"].push_back("secondword");
  SettingsLearnedWords store;
  SyncLearnedWordsWithEnchant(folder, store);
  std::ifstream in(folder + "en_US.dic", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // The word with a line break is left out, since it would turn into two entries, and the missing
  // line end is supplied before secondword.
  EXPECT_EQ(text.str(), "# words\nfirstword\nsecondword\n");
  // The stored words keep their order, the unwritable one included, and firstword from Enchant's
  // file comes after them. The "# words" line is not taken for a word.
  EXPECT_EQ(client_.List("dic"),
            (std::vector<std::string>{"two\nlines", "secondword", "firstword"}));
  // A source folder without dictionaries is reported as a failure.
  EXPECT_FALSE(PrepareEnchant(dir_.File("NoDictionaries"), folder));
}

}  // namespace
}  // namespace lumo::shell
