#include "platform/IndexerStatus.h"

#include <mutex>

#include "platform/AppDataLayout.h"
#include "platform/ClientServices.h"

namespace {

std::mutex g_lock;
std::string g_currentEan;

// The EAN up to its terminator, and only when it is one: a longer or stranger text is dropped.
std::string EanOf(const std::string& bytes) {
  std::string ean = bytes.substr(0, bytes.find('\0'));
  return TMRVU_IsValidEan(ean) ? ean : std::string();
}

}  // namespace

void TMRVU_ProcessIndexerStatus(uint32_t code, const std::string& bytes) {
  std::string ean = EanOf(bytes);
  switch (code) {
    case 3:
    case 7:
    case 9: {
      std::lock_guard<std::mutex> g(g_lock);
      g_currentEan = ean;
      break;
    }
    case 4:
    case 8:
    case 10: {
      std::lock_guard<std::mutex> g(g_lock);
      g_currentEan.clear();
      break;
    }
    case 5:
    case 6: {
      const char* reason = code == 5 ? "excessive memory use" : "hang";
      std::string message =
          "Indexer was hard-terminated while processing EAN " + ean + " (" + reason + ")";
      TMRVU_Client().LogAndReportError("INDEXER", "", ".\\Utils", __LINE__,
                                       "TMRVU_ProcessIndexerStatus", message);
      break;
    }
    default:
      break;
  }
  TMRVU_Client().DispatchIndexerStatus(static_cast<int>(code), ean);
}

std::string TMRVU_IndexerCurrentEan() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_currentEan;
}

void TMRVU_ResetIndexerCurrentEan() {
  std::lock_guard<std::mutex> g(g_lock);
  g_currentEan.clear();
}
