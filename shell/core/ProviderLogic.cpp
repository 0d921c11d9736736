/*
 * Converts frame colours and dialog filters into plain lists, and serves printer names from a
 * cache shared by the whole process. The cache asks its enumerator only while it is empty, so
 * clearing it makes the next listing enumerate again.
 */
#include "shell/core/ProviderLogic.h"

#include "port/Text.h"

namespace lumo::shell {

std::vector<uint32_t> FrameColourValues(const TMRVP_ColorMap& active,
                                        const TMRVP_ColorMap& inactive) {
  // The order of the keys fixes the positions in the result.
  static const char* const kKeys[] = {
      "outermostframecolor", "framehighlightcolor", "framelowlightcolor",    "captionfromgradient",
      "captiontogradient",   "captiontextcolor",    "captiontextcolorshadow"};
  std::vector<uint32_t> out;
  for (const TMRVP_ColorMap* map : {&active, &inactive}) {
    for (const char* key : kKeys) {
      auto it = map->find(key);
      if (it == map->end()) {
        // A placeholder keeps later colours at their positions. A real colour has a zero top byte
        // and cannot equal it.
        out.push_back(kNoColour);
        continue;
      }
      uint32_t rgb = it->second & 0xFFFFFF;
      // Swaps red and blue: 0x112233 becomes 0x332211.
      out.push_back(((rgb & 0xFF) << 16) | (rgb & 0xFF00) | ((rgb >> 16) & 0xFF));
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ParseDialogFilter(const std::string& filter) {
  std::vector<std::pair<std::string, std::string>> out;
  if (filter.find('|') == std::string::npos) return out;
  std::vector<std::string> parts;
  std::string part;
  for (char c : filter) {
    if (c == '|') {
      parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  if (!part.empty()) parts.push_back(part);
  // "Text|*.txt|All" gives one pair, since a description without a pattern is dropped.
  for (size_t i = 0; i + 1 < parts.size(); i += 2) out.emplace_back(parts[i], parts[i + 1]);
  return out;
}

bool IsCapturePrinterName(const std::string& name) {
  return TMRVU_ToLowerUtf8(name).find("lumo") != std::string::npos;
}

PrinterCache& PrinterCache::Instance() {
  static PrinterCache cache;
  return cache;
}

void PrinterCache::SetEnumerator(Enumerator enumerator) {
  std::lock_guard<std::mutex> g(lock_);
  enumerator_ = std::move(enumerator);
}

// Adds to out without clearing it. The enumerator runs under the lock, so it must not call back
// into this cache.
void PrinterCache::GetPrinters(std::vector<PrinterName>& out) {
  std::lock_guard<std::mutex> g(lock_);
  if (entries_.empty() && enumerator_) {
    std::vector<std::string> names;
    std::string defaultName;
    if (enumerator_(names, defaultName)) {
      for (const auto& name : names) {
        if (name.empty() || IsCapturePrinterName(name)) continue;
        entries_.push_back({name, name == defaultName});
      }
    }
  }
  for (const auto& entry : entries_) out.push_back({entry.name, entry.isDefault});
}

// Searches only what is already cached and gives -1 before the first listing. The index holds
// until the cache is cleared.
int PrinterCache::FindPrinter(const std::string& name) {
  std::lock_guard<std::mutex> g(lock_);
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

void PrinterCache::Clear() {
  std::lock_guard<std::mutex> g(lock_);
  entries_.clear();
}

}  // namespace lumo::shell
