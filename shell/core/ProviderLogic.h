// The parts of the platform provider that need no window: frame colours, the printer cache
// and the file-dialog filter.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/PlatformProvider.h"

namespace lumo::shell {

// The ignored value of a colour that is not given.
constexpr uint32_t kNoColour = 0xFFFFFFFFu;

// The seven active colours then the seven inactive ones, each 0xRRGGBB turned into 0x00BBGGRR.
std::vector<uint32_t> FrameColourValues(const TMRVP_ColorMap& active,
                                        const TMRVP_ColorMap& inactive);

// "desc|pattern|desc|pattern|" -> pairs (description, pattern); a text without "|" gives none.
std::vector<std::pair<std::string, std::string>> ParseDialogFilter(const std::string& filter);

// The process-wide printer cache, filled once; every access holds its lock, since the print
// worker reads it while the UI thread lists printers.
class PrinterCache {
 public:
  struct Found {
    std::string name;
    bool isDefault = false;
  };
  using Enumerator = std::function<bool(std::vector<std::string>& names, std::string& defaultName)>;

  static PrinterCache& Instance();
  // Replaced by the printing back end and by tests; the default finds no printers.
  void SetEnumerator(Enumerator enumerator);
  // Fills the cache on first use (an enumeration error leaves it empty for a later try).
  void GetPrinters(std::vector<PrinterName>& out);
  // Index of the first entry with exactly this name, or -1.
  int FindPrinter(const std::string& name);
  void Clear();

 private:
  std::mutex lock_;
  Enumerator enumerator_;
  std::vector<Found> entries_;
};

// The print-capture queues of this product family are never listed.
bool IsCapturePrinterName(const std::string& name);

}  // namespace lumo::shell
