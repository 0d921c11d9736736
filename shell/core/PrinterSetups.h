// What the user chose in a printer's page set-up, kept per printer for the rest of the run and
// used by that printer's print jobs. The choice travels between the processes as text.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace lumo::shell {

struct PageSetupChoice {
  std::string paper;   // the paper's name as the dialog gave it
  double widthPt = 0;  // the paper upright, in points
  double heightPt = 0;
  bool landscape = false;
};

// "paper\nwidth\nheight\nlandscape" (widths in points, landscape 0 or 1).
std::string PageSetupText(const PageSetupChoice& choice);
// False for a text that is not of that form or has no positive size.
bool ParsePageSetupText(const std::string& text, PageSetupChoice& out);

class PrinterSetups {
 public:
  static PrinterSetups& Instance();
  void Keep(const std::string& printer, const PageSetupChoice& choice);
  std::optional<PageSetupChoice> Find(const std::string& printer);
  void Clear();
};

// The page's printer set-up: for a printer the cache lists, asks the user through ask (which
// gets "printer\n" + the kept choice's text, or just the printer, and answers "1\n" + the chosen
// text, or anything else for no choice) and keeps the choice. Answers the name given.
using PageSetupAsk = std::function<std::string(const std::string& request)>;
std::string ShowPrinterSetupThrough(const std::string& printer, const PageSetupAsk& ask);

}  // namespace lumo::shell
