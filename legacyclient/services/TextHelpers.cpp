/*
 * Converts between plain values and the texts the library stores or exchanges: numbers, dates,
 * XML, small JSON arrays, "key=value;" reading positions and page records held as JSON trees. The
 * number and date parsers answer unusable text with 0 instead of an error, so a caller that must
 * tell a missing value from a real zero has to check the text first. BuildPageInfo writes the
 * record that ParsePageInfo and HasStartPagePos read. Shared state is the replaceable clock and
 * the lock around the C time functions.
 */
#include "legacyclient/services/TextHelpers.h"

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>

#include "foundation/StringHelpers.h"
#include "legacyclient/services/ValueTree.h"
#include "port/Clock.h"

namespace TMClient_1_0 {

namespace {
std::atomic<lumo::Clock*> gClock{nullptr};
// std::localtime returns a pointer to shared storage, so LocalTime copies the result before the
// lock is released. Code that calls the C functions directly is not covered by this lock.
std::mutex gLocalTimeMutex;
}  // namespace

std::string Int64ToString(int64_t value) { return std::to_string(value); }
std::string DateToString(int64_t seconds) { return std::to_string(seconds); }

// Reads the leading number and stops at the first other character: "42abc" gives 42, "abc" gives
// 0. Values out of range are clamped to the nearest limit.
int64_t StringToInt64(const char* text) {
  if (!text) return 0;
  return static_cast<int64_t>(std::strtoll(text, nullptr, 10));
}

int64_t ParseInt64(const std::string& text) { return StringToInt64(text.c_str()); }

double ParseDouble(const char* text) { return text ? std::strtod(text, nullptr) : 0.0; }

// The stream's default of six significant digits applies: 0.12345678 becomes "0.123457", so a
// value may not read back exactly.
std::string DoubleToString(double value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

int64_t ParseDate(const char* text) {
  if (!text) return 0;
  int month = 0, day = 0, year = 0;
  // Month comes first: "7/4/2011" gives tm_mon 6, tm_mday 4 and tm_year 111, read as local time.
  // mktime carries over-large fields on, so "13/1/2010" becomes 1 January 2011 and is not
  // rejected.
  if (std::sscanf(text, "%d/%d/%04d", &month, &day, &year) != 3) return 0;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_isdst = 0;
  std::lock_guard<std::mutex> lock(gLocalTimeMutex);
  return static_cast<int64_t>(std::mktime(&tm));
}

int64_t CurrentTime() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::tm LocalTime(const int64_t* seconds) {
  const std::time_t t = seconds ? static_cast<std::time_t>(*seconds) : 0;
  std::lock_guard<std::mutex> lock(gLocalTimeMutex);
  const std::tm* tm = std::localtime(&t);
  return tm ? *tm : std::tm{};
}

int64_t CurrentTimeMillis() {
  // Counts from 1601 while CurrentTime counts from 1970, so the two cannot be compared by scaling
  // alone; the start of 1970 comes out as 11644473600000.
  constexpr int64_t kMillis1601To1970 = 11644473600000LL;
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
             .count() +
         kMillis1601To1970;
}

// The clock is borrowed, so it must stay alive while SleepSeconds may use it. Null brings back the
// system clock.
void SetLegacyClock(lumo::Clock* clock) { gClock.store(clock); }

void SleepSeconds(unsigned seconds) {
  lumo::Clock* clock = gClock.load();
  (clock ? *clock : lumo::SystemClock()).SleepFor(std::chrono::seconds(seconds));
}

std::string EscapeXml(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // Taking the bytes as unsigned keeps those from 0x80 up, such as UTF-8 sequences, above the 0x20
  // test; as negative values they would turn into blanks.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
      case '&':
      case '\'':
      case '/':
      case '<':
      case '>':
      case '\\': {
        char buf[8];
        // A slash becomes "&#x2f;", six characters plus the terminator, which fits the buffer.
        std::snprintf(buf, sizeof buf, "&#x%02x;", c);
        out += buf;
        break;
      }
      default:
        if (c == '\t' || c == '\n' || c == '\r' || c >= 0x20) {
          out += static_cast<char>(c);
        } else {
          out += ' ';
        }
    }
  }
  return out;
}

void Tokenize(const std::string& text, std::vector<std::string>& tokens,
              const std::string& delimiters) {
  // Runs of delimiters count as one, so "a;;b;" gives "a" and "b" with no empty token. Tokens are
  // added after those already in the vector.
  size_t pos = text.find_first_not_of(delimiters);
  while (pos != std::string::npos) {
    const size_t end = text.find_first_of(delimiters, pos);
    tokens.push_back(text.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
    if (end == std::string::npos) break;
    pos = text.find_first_not_of(delimiters, end);
  }
}

// Scans for separators and is no full JSON parser: it expects the compact form ["a","b"] without
// blanks between items, and escape sequences are copied as they stand.
void ParseJsonStringArray(const std::string& text, std::vector<std::string>& items) {
  size_t start = text.find_first_not_of("[\"");
  while (start != std::string::npos) {
    size_t end = text.find("\",", start);
    if (end == std::string::npos) end = text.find("\"]", start);
    if (end == std::string::npos || end == start) return;
    items.push_back(text.substr(start, end - start));
    start = text.find_first_not_of("\",", end);
  }
}

void ParseJsonIntArray(const std::string& text, std::vector<int>& items) {
  size_t start = text.find_first_not_of('[');
  while (start != std::string::npos) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.find(']', start);
    // After the last number start rests on the closing bracket, so end equals start and the scan
    // stops; "[]" ends here at once.
    if (end == std::string::npos || end == start) return;
    // Base 0 lets the prefix decide: "0x10" gives 16 and "010" gives 8.
    items.push_back(
        static_cast<int>(std::strtol(text.substr(start, end - start).c_str(), nullptr, 0)));
    start = text.find_first_not_of(',', end);
  }
}

std::map<std::string, std::string> ParseKeyValuePairs(const std::string& text) {
  std::vector<std::string> tokens;
  Tokenize(text, tokens, ";");
  std::map<std::string, std::string> pairs;
  for (const auto& token : tokens) {
    // Splits at the first equals sign, so "a=b=c" maps "a" to "b=c". A repeated key keeps its last
    // value.
    const size_t eq = token.find('=');
    if (eq == std::string::npos) continue;
    pairs[token.substr(0, eq)] = token.substr(eq + 1);
  }
  return pairs;
}

// One of the two keys is enough for success: "chapter=3;" gives chapter 3, offset -1 and true.
bool ParseReadingPosition(const std::string& text, int& chapter, int& offset) {
  chapter = -1;
  offset = -1;
  const auto pairs = ParseKeyValuePairs(text);
  bool found = false;
  if (auto it = pairs.find("offset"); it != pairs.end()) {
    offset = std::atoi(it->second.c_str());
    found = true;
  }
  if (auto it = pairs.find("chapter"); it != pairs.end()) {
    chapter = std::atoi(it->second.c_str());
    found = true;
  }
  return found;
}

std::string UpdateReadingPosition(const std::string& text, int chapter, int offset) {
  auto pairs = ParseKeyValuePairs(text);
  if (pairs.empty()) {
    return "file=.;dom=0;offset=" + std::to_string(offset) + ";chapter=" + std::to_string(chapter) +
           ";";
  }
  // The other pairs survive, but the map puts the keys in sorted order:
  // "offset=5;file=.;chapter=2;" updated to chapter 3 and offset 40 becomes
  // "chapter=3;file=.;offset=40;".
  pairs["offset"] = std::to_string(offset);
  pairs["chapter"] = std::to_string(chapter);
  std::string out;
  for (const auto& [key, value] : pairs) out += key + "=" + value + ";";
  return out;
}

namespace {

ValueTree ParseOrEmpty(const std::string& text) {
  ValueTree tree;
  if (!text.empty()) tree.Parse(text);
  return tree;
}

void ReadPagePos(const ValueTree& tree, const char* name, double& p, int64_t& sp1, int64_t& sp2) {
  const ValueTree pos = tree.GetChild(name);
  const std::string pText = pos.ChildText("p");
  // An empty text reads as -1, the value HasStartPagePos takes for no position, because 0 is a
  // position of its own.
  p = pText.empty() ? -1.0 : ParseDouble(pText.c_str());
  sp1 = ParseInt64(pos.ChildText("sp1"));
  sp2 = ParseInt64(pos.ChildText("sp2"));
}

// Removing the old members of that name first keeps repeated updates from piling up duplicates.
void ReplaceMember(ValueTree& tree, ValueTree member) {
  tree.RemoveChildren(member.name());
  tree.AddChild(std::move(member));
}

ValueTree PagePos(const char* name, double p, int64_t sp1, int64_t sp2) {
  ValueTree pos(name, ValueTree::kElement, "");
  pos.AddChild(ValueTree("p", ValueTree::kElement, DoubleToString(p)));
  pos.AddChild(ValueTree("sp1", ValueTree::kElement, Int64ToString(sp1)));
  pos.AddChild(ValueTree("sp2", ValueTree::kElement, Int64ToString(sp2)));
  return pos;
}

}  // namespace

void ParsePageInfo(const std::string& text, double& startP, int64_t& startSp1, int64_t& startSp2,
                   double& endP, int64_t& endSp1, int64_t& endSp2, std::string& pageName,
                   std::string& chapterName) {
  const ValueTree tree = ParseOrEmpty(text);
  ReadPagePos(tree, "startPagePos", startP, startSp1, startSp2);
  ReadPagePos(tree, "endPagePos", endP, endSp1, endSp2);
  pageName = tree.ChildText("pageName");
  chapterName = tree.ChildText("chapterName");
}

void ParseTitleAndDescription(const std::string& text, std::string& title,
                              std::string& description) {
  const ValueTree tree = ParseOrEmpty(text);
  title = tree.ChildText("title");
  description = tree.ChildText("description");
}

bool HasStartPagePos(const std::string& text) {
  const ValueTree tree = ParseOrEmpty(text);
  const ValueTree* start = tree.FindChild("startPagePos");
  if (!start) return false;
  const std::string p = start->ChildText("p");
  // Compares text, relying on DoubleToString writing -1.0 as "-1".
  return !p.empty() && p != "-1";
}

void BuildPageInfo(std::string& out, const std::string& existing, double startP, int64_t startSp1,
                   int64_t startSp2, double endP, int64_t endSp1, int64_t endSp2,
                   const std::string& pageName, const std::string& chapterName) {
  // Members other than the four replaced below are carried over. The existing text is read before
  // out is written, so both may be the same string.
  ValueTree tree = ParseOrEmpty(existing);
  ReplaceMember(tree, PagePos("startPagePos", startP, startSp1, startSp2));
  ReplaceMember(tree, PagePos("endPagePos", endP, endSp1, endSp2));
  ReplaceMember(tree, ValueTree("pageName", ValueTree::kElement, pageName));
  ReplaceMember(tree, ValueTree("chapterName", ValueTree::kElement, chapterName));
  out = tree.ToJson();
}

std::string RowGetString(RowMap& row, const std::string& key) { return row[key]; }
bool RowGetBool(RowMap& row, const std::string& key) { return StringToBool(row[key]); }
int RowGetInt(RowMap& row, const std::string& key) { return std::atoi(row[key].c_str()); }
long RowGetLong(RowMap& row, const std::string& key) { return std::atol(row[key].c_str()); }
int64_t RowGetInt64(RowMap& row, const std::string& key) { return StringToInt64(row[key].c_str()); }
// Tells an empty value from a stored "0", which RowGetInt cannot, since both give 0 there.
bool RowHasValue(RowMap& row, const std::string& key) { return !row[key].empty(); }

ReturnCode OpenFileForWrite(const std::string& path, int /*mode*/,
                            std::unique_ptr<FileHandle>& handle) {
  // Sharing modes have no meaning here; every mode creates the file afresh.
  auto file = std::make_unique<FileHandle>();
  if (!file->create(path)) return 1009;
  // Assigned after the create succeeded, so on failure the caller's handle stays as it was.
  handle = std::move(file);
  return 1000;
}

ReturnCode WriteFileBytes(FileHandle& handle, const void* bytes, size_t count, size_t& written) {
  written = 0;
  if (!handle.write(bytes, count)) return 1009;
  written = count;
  return 1000;
}

ReturnCode CloseFileHandle(std::unique_ptr<FileHandle>& handle) {
  if (!handle) return 1009;
  const bool ok = handle->close();
  // The handle is given up even when closing fails, so a second call returns 1009.
  handle.reset();
  return ok ? 1000 : 1009;
}

std::string StretchKey(const std::string& key, size_t length) {
  // An empty key would keep the loop below from ever ending. Otherwise "abc" stretched to 7 gives
  // "abcabca", and a key longer than length is cut.
  if (key.empty()) return {};
  std::string out;
  while (out.size() < length) out += key;
  out.resize(length);
  return out;
}

std::string ScrambleText(const std::string& text, const std::string& key) {
  // The leading :: reaches the global function; without it this wrapper would call itself.
  return ::ScrambleText(text, key);
}

std::string UnscrambleText(const std::string& text, const std::string& key) {
  return ::UnscrambleText(text, key);
}

// Texts outside the accepted four, such as "2" or "on", are false. BoolToString's "1" and "0" read
// back correctly.
bool StringToBool(const std::string& text) {
  if (text == "1") return true;
  return EqualsIgnoreCase(text, "true") || EqualsIgnoreCase(text, "y") ||
         EqualsIgnoreCase(text, "yes");
}

std::string BoolToString(bool value) { return value ? "1" : "0"; }

// Folds ASCII letters alone and ignores the locale, so accented letters must match byte for byte.
bool EqualsIgnoreCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace TMClient_1_0
