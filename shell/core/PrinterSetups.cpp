/*
 * Keeps each printer's chosen paper in a mutex-guarded map and converts a choice to and from four
 * lines of text. The ask flow sends the kept choice out as text, parses the answer and stores it
 * only when it is complete. Nothing is written to disk.
 */
#include "shell/core/PrinterSetups.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include "shell/core/ProviderLogic.h"

namespace lumo::shell {
namespace {

std::mutex g_lock;
// Hold g_lock around each use. The map is deliberately not destroyed, so it stays usable while the
// process exits.
std::map<std::string, PageSetupChoice>& Choices() {
  static auto* choices = new std::map<std::string, PageSetupChoice>;
  return *choices;
}

// The number must take up the whole text; the range test also turns away NaN and infinity.
bool ParsePositive(const std::string& text, double& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  out = std::strtod(text.c_str(), &end);
  return end && *end == '\0' && out > 0 && out < 1e5;
}

}  // namespace

std::string PageSetupText(const PageSetupChoice& choice) {
  std::ostringstream text;
  text.precision(10);
  text << choice.paper << '\n'
       << choice.widthPt << '\n'
       << choice.heightPt << '\n'
       << (choice.landscape ? 1 : 0);
  return text.str();
}

// Upright A4 reads "A4", "595", "842", "0" on its four lines. out is written only on success, so a
// bad text leaves the caller's choice alone.
bool ParsePageSetupText(const std::string& text, PageSetupChoice& out) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) lines.push_back(line);
  if (lines.size() != 4 || (lines[3] != "0" && lines[3] != "1")) return false;
  PageSetupChoice choice;
  choice.paper = lines[0];
  if (!ParsePositive(lines[1], choice.widthPt) || !ParsePositive(lines[2], choice.heightPt))
    return false;
  choice.landscape = lines[3] == "1";
  out = choice;
  return true;
}

PrinterSetups& PrinterSetups::Instance() {
  static PrinterSetups setups;
  return setups;
}

void PrinterSetups::Keep(const std::string& printer, const PageSetupChoice& choice) {
  std::lock_guard<std::mutex> hold(g_lock);
  Choices()[printer] = choice;
}

std::optional<PageSetupChoice> PrinterSetups::Find(const std::string& printer) {
  std::lock_guard<std::mutex> hold(g_lock);
  auto found = Choices().find(printer);
  if (found == Choices().end()) return std::nullopt;
  return found->second;
}

void PrinterSetups::Clear() {
  std::lock_guard<std::mutex> hold(g_lock);
  Choices().clear();
}

std::string ShowPrinterSetupThrough(const std::string& printer, const PageSetupAsk& ask) {
  std::vector<PrinterName> listed;
  // FindPrinter does not fill the cache, so this call must come first.
  PrinterCache::Instance().GetPrinters(listed);  // filled on first use
  if (!ask || PrinterCache::Instance().FindPrinter(printer) < 0) return printer;
  std::string request = printer;
  if (std::optional<PageSetupChoice> kept = PrinterSetups::Instance().Find(printer)) {
    request += "\n" + PageSetupText(*kept);
  }
  // No lock is held while the user is being asked, so print jobs can still look up their set-ups.
  std::string answer = ask(request);
  PageSetupChoice chosen;
  if (answer.compare(0, 2, "1\n") == 0 && ParsePageSetupText(answer.substr(2), chosen)) {
    PrinterSetups::Instance().Keep(printer, chosen);
  }
  return printer;
}

}  // namespace lumo::shell
