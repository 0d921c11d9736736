// Spelling for the pages' text fields: Hunspell with the US English dictionary, and the words
// the user learned, kept in the settings list "dic" and added again at every start.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

class Hunspell;

namespace lumo::shell {

// Where learned words live; the default one is the plain settings list "dic".
class LearnedWordStore {
 public:
  virtual ~LearnedWordStore() = default;
  virtual bool Load(std::vector<std::string>& words) = 0;
  // True when the word is stored afterwards.
  virtual bool Add(const std::string& word) = 0;
};

class SettingsLearnedWords : public LearnedWordStore {
 public:
  bool Load(std::vector<std::string>& words) override;
  bool Add(const std::string& word) override;
};

struct Misspelling {
  size_t location = 0;  // UTF-16 units
  size_t length = 0;
};

class SpellChecker {
 public:
  // dictionaries: the folder holding en_US.aff and en_US.dic.
  SpellChecker(const std::string& dictionaries, LearnedWordStore& store);
  ~SpellChecker();
  SpellChecker(const SpellChecker&) = delete;
  SpellChecker& operator=(const SpellChecker&) = delete;

  bool Usable() const { return checker_ != nullptr; }
  // The text trimmed of word delimiters at both ends is one candidate (delimiters inside it
  // stay); its range when the checker rejects it, nothing when it passes, the text holds only
  // delimiters, or there is no checker.
  std::optional<Misspelling> Check(const std::u16string& text) const;
  std::vector<std::string> Suggestions(const std::string& word) const;
  // For the rest of this run only.
  bool Ignore(const std::string& word);
  // Accepted at once and stored for later runs; false when it could not be stored.
  bool Learn(const std::string& word);
  bool Spell(const std::string& word) const;

 private:
  std::unique_ptr<Hunspell> checker_;
  LearnedWordStore& store_;
};

// WebKit checks the page's fields through Enchant, which cannot call the checker above. Enchant
// is pointed at the same dictionary files instead, and its personal word list is kept in step
// with the learned words.

// Enchant's configuration folder: "Enchant/" in the application-data folder (both processes
// agree on it); empty when there is no data folder.
std::string EnchantConfigFolder();
// Copies the dictionaries folder's en_US.aff and .dic to <folder>/hunspell/, makes Hunspell
// Enchant's provider for en_US and sets ENCHANT_CONFIG_DIR to folder. Must run before WebKit
// starts. False when the dictionary files are missing or the folder cannot be made.
bool PrepareEnchant(const std::string& dictionaries, const std::string& folder);
// Learned words missing from Enchant's personal list (<folder>/en_US.dic) are appended to it;
// words learned through Enchant (the page's "Learn Spelling") go to the store.
void SyncLearnedWordsWithEnchant(const std::string& folder, LearnedWordStore& store);

}  // namespace lumo::shell
