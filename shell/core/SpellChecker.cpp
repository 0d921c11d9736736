#include "shell/core/SpellChecker.h"

#include <glib.h>
#include <hunspell/hunspell.hxx>

#include <filesystem>
#include <fstream>
#include <set>
#include <string_view>

#include "platform/AppDataLayout.h"
#include "platform/Platform.h"
#include "platform/Settings.h"
#include "port/File.h"

namespace lumo::shell {
namespace {

constexpr std::u16string_view kSpaces = u" \t\f\v\n\r\u00A0";
constexpr std::u16string_view kPunctuation = u"!@#$%^&*()_-+=[]{}|\\:;\"'<>,.?/";

bool IsSpace(char16_t c) { return kSpaces.find(c) != std::u16string_view::npos; }
bool IsDelimiter(char16_t c) {
  return IsSpace(c) || kPunctuation.find(c) != std::u16string_view::npos;
}

std::string ToUtf8(std::u16string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t cp = s[i];
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
        s[i + 1] < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp < 0xE000) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out += char(cp);
    } else if (cp < 0x800) {
      out += char(0xC0 | (cp >> 6));
      out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += char(0xE0 | (cp >> 12));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    } else {
      out += char(0xF0 | (cp >> 18));
      out += char(0x80 | ((cp >> 12) & 0x3F));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

}  // namespace

bool SettingsLearnedWords::Load(std::vector<std::string>& words) {
  return TMRVU_GetStringListSetting("dic", words, false);
}

bool SettingsLearnedWords::Add(const std::string& word) {
  return TMRVU_AddToSettingList("dic", word, false);
}

SpellChecker::SpellChecker(const std::string& dictionaries, LearnedWordStore& store)
    : store_(store) {
  namespace fs = std::filesystem;
  fs::path aff = fs::path(dictionaries) / "en_US.aff";
  fs::path dic = fs::path(dictionaries) / "en_US.dic";
  std::error_code ec;
  // Hunspell quietly makes an empty checker from missing files; treat that as none.
  if (!fs::is_regular_file(aff, ec) || !fs::is_regular_file(dic, ec)) return;
  checker_ = std::make_unique<Hunspell>(aff.c_str(), dic.c_str());
  std::vector<std::string> words;
  if (store_.Load(words)) {
    for (const std::string& w : words) checker_->add(w);
  }
}

SpellChecker::~SpellChecker() = default;

bool SpellChecker::Spell(const std::string& word) const {
  return checker_ && checker_->spell(word);
}

std::optional<Misspelling> SpellChecker::Check(const std::u16string& text) const {
  if (!checker_) return std::nullopt;
  // The caller hands one word at a time: the candidate is the text trimmed of delimiters at both
  // ends, with every delimiter inside it (an apostrophe, a space) kept.
  size_t first = 0, last = text.size();
  while (first < last && IsDelimiter(text[first])) ++first;
  while (last > first && IsDelimiter(text[last - 1])) --last;
  if (first == last) return std::nullopt;
  std::string word = ToUtf8(std::u16string_view(text).substr(first, last - first));
  if (checker_->spell(word)) return std::nullopt;
  return Misspelling{first, last - first};
}

std::vector<std::string> SpellChecker::Suggestions(const std::string& word) const {
  if (!checker_ || word.empty()) return {};
  return checker_->suggest(word);
}

bool SpellChecker::Ignore(const std::string& word) {
  if (!checker_ || word.empty()) return false;
  checker_->add(word);
  return true;
}

bool SpellChecker::Learn(const std::string& word) {
  if (!checker_ || word.empty()) return false;
  checker_->add(word);
  return store_.Add(word);
}

namespace {

constexpr const char* kPersonalList = "en_US.dic";

// Enchant's personal list: one word a line; it skips empty lines and "#" comments itself.
std::vector<std::string> ReadPersonalList(const std::filesystem::path& file) {
  std::vector<std::string> words;
  std::ifstream in(file, std::ios::binary);
  std::string line;
  bool first = true;
  while (std::getline(in, line)) {
    if (first && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
    first = false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    words.push_back(line);
  }
  return words;
}

// A word that would break the one-word-a-line file stays out of it.
bool FitsPersonalList(const std::string& word) {
  return !word.empty() && word[0] != '#' && word.find_first_of("\r\n") == std::string::npos;
}

// A copy rather than a link: nothing that walks the data folder can reach the program folder.
bool CopyWhenChanged(const std::filesystem::path& from, const std::filesystem::path& to) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (fs::is_regular_file(fs::symlink_status(to, ec)) &&
      fs::file_size(to, ec) == fs::file_size(from, ec) && !ec &&
      fs::last_write_time(to, ec) >= fs::last_write_time(from, ec) && !ec) {
    return true;
  }
  fs::remove(to, ec);
  return fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec) && !ec;
}

}  // namespace

std::string EnchantConfigFolder() {
  // In the data folder, so that a sign-out takes the page's learned words with the settings.
  std::string appData = TMRVU_GetAppDataFolder();
  return appData.empty() ? std::string() : TMRVP_JoinPath(appData, "Enchant", false);
}

bool PrepareEnchant(const std::string& dictionaries, const std::string& folder) {
  namespace fs = std::filesystem;
  if (folder.empty()) return false;
  std::error_code ec;
  fs::path aff = fs::absolute(fs::path(dictionaries) / "en_US.aff", ec);
  fs::path dic = fs::absolute(fs::path(dictionaries) / "en_US.dic", ec);
  if (!fs::is_regular_file(aff, ec) || !fs::is_regular_file(dic, ec)) return false;
  fs::path hunspell = fs::path(folder) / "hunspell";
  // The learned words are the user's: the folders are the user's alone.
  if (!lumo::port::MakePrivateFolders(hunspell.string())) return false;
  // Enchant looks in its configuration folder's "hunspell" folder before the system's.
  if (!CopyWhenChanged(aff, hunspell / "en_US.aff") ||
      !CopyWhenChanged(dic, hunspell / "en_US.dic")) {
    return false;
  }
  lumo::port::KeepFileToOwner((hunspell / "en_US.aff").string(), false);
  lumo::port::KeepFileToOwner((hunspell / "en_US.dic").string(), false);
  const std::string ordering = (fs::path(folder) / "enchant.ordering").string();
  lumo::port::KeepFileToOwner(ordering, true);
  {
    std::ofstream out(ordering, std::ios::trunc);
    out << "en_US:hunspell\n";
  }
  // Enchant makes its word lists with the umask's mode; those of an earlier run are narrowed.
  for (const char* list : {"en_US.dic", "en_US.exc"})
    lumo::port::KeepFileToOwner((fs::path(folder) / list).string(), true);
  g_setenv("ENCHANT_CONFIG_DIR", folder.c_str(), TRUE);
  return true;
}

void SyncLearnedWordsWithEnchant(const std::string& folder, LearnedWordStore& store) {
  namespace fs = std::filesystem;
  if (folder.empty()) return;
  std::error_code ec;
  lumo::port::MakePrivateFolders(folder);
  fs::path file = fs::path(folder) / kPersonalList;
  std::vector<std::string> personal = ReadPersonalList(file);
  std::set<std::string> inPersonal(personal.begin(), personal.end());
  std::vector<std::string> learned;
  if (!store.Load(learned)) learned.clear();
  std::set<std::string> inStore(learned.begin(), learned.end());
  for (const std::string& word : personal) {
    if (!inStore.count(word) && store.Add(word)) inStore.insert(word);
  }
  std::string missing;
  for (const std::string& word : learned) {
    if (FitsPersonalList(word) && inPersonal.insert(word).second) missing += word + "\n";
  }
  if (missing.empty()) return;
  // The list may lack its last line end; Enchant appends the same way and rereads the file
  // when it changes, so the running checker sees the words too.
  bool needsNewline = false;
  if (fs::file_size(file, ec) > 0 && !ec) {
    std::ifstream in(file, std::ios::binary | std::ios::ate);
    in.seekg(-1, std::ios::end);
    needsNewline = in.get() != '\n';
  }
  lumo::port::KeepFileToOwner(file.string(), true);
  std::ofstream out(file, std::ios::binary | std::ios::app);
  if (needsNewline) out << '\n';
  out << missing;
}

}  // namespace lumo::shell
