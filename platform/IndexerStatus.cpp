#include "platform/IndexerStatus.h"

#include <map>
#include <mutex>

#include "platform/AppDataLayout.h"
#include "platform/ClientServices.h"

namespace {

std::mutex g_lock;
std::string g_currentEan;
// The indexer works on several books at once, so the one remembered EAN names only the last
// book begun; a deletion must also know the others still in hand: steps begun less steps ended.
std::map<std::string, int> g_inHand;
std::map<std::string, std::string> g_problems;

// The EAN up to its terminator, and only when it is one: a longer or stranger text is dropped.
std::string EanOf(const std::string& bytes) {
  std::string ean = bytes.substr(0, bytes.find('\0'));
  return TMRVU_IsValidEan(ean) ? ean : std::string();
}

}  // namespace

void TMRVU_ProcessIndexerStatus(uint32_t code, const std::string& bytes) {
  std::string ean = EanOf(bytes);
  switch (code) {
    case 1:
    case 2: {
      // A new indexer has begun, or the run is over: no book is in hand.
      std::lock_guard<std::mutex> g(g_lock);
      g_inHand.clear();
      break;
    }
    case 3:
    case 7:
    case 9: {
      std::lock_guard<std::mutex> g(g_lock);
      g_currentEan = ean;
      if (!ean.empty()) ++g_inHand[ean];
      break;
    }
    case 4:
    case 8:
    case 10: {
      std::lock_guard<std::mutex> g(g_lock);
      g_currentEan.clear();
      if (code == 4 && !ean.empty()) g_problems.erase(ean);
      auto it = g_inHand.find(ean);
      if (it != g_inHand.end() && --it->second <= 0) g_inHand.erase(it);
      break;
    }
    case 5:
    case 6: {
      // After a memory stop the process is gone; after a hang the given-up book's worker may
      // still be at it, so it stays in hand.
      if (code == 5) {
        std::lock_guard<std::mutex> g(g_lock);
        g_inHand.clear();
      }
      const char* reason = code == 5 ? "excessive memory use" : "hang";
      std::string message =
          "Indexer was hard-terminated while processing EAN " + ean + " (" + reason + ")";
      TMRVU_Client().LogAndReportError("INDEXER", "", ".\\Utils", __LINE__,
                                       "TMRVU_ProcessIndexerStatus", message);
      break;
    }
    case 11: {
      // The words follow the EAN's terminator; only printable text is kept, and not much of it.
      std::string text;
      size_t zero = bytes.find('\0');
      if (zero != std::string::npos) text = bytes.substr(zero + 1, 2048);
      text = text.substr(0, text.find('\0'));
      for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
      if (ean.empty() || text.empty()) break;
      {
        std::lock_guard<std::mutex> g(g_lock);
        g_problems[ean] = text;
      }
      TMRVU_Client().LogAndReportError("INDEXER", "", ".\\Utils", __LINE__,
                                       "TMRVU_ProcessIndexerStatus",
                                       "The indexer could not write EAN " + ean + ": " + text);
      break;
    }
    default: break;
  }
  TMRVU_Client().DispatchIndexerStatus(static_cast<int>(code), ean);
}

std::string TMRVU_IndexerCurrentEan() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_currentEan;
}

bool TMRVU_IndexerIsWorkingOn(const std::string& ean) {
  if (ean.empty()) return false;
  std::lock_guard<std::mutex> g(g_lock);
  return ean == g_currentEan || g_inHand.count(ean) != 0;
}

void TMRVU_ResetIndexerCurrentEan() {
  std::lock_guard<std::mutex> g(g_lock);
  g_currentEan.clear();
  g_inHand.clear();
  g_problems.clear();
}

std::string TMRVU_IndexerProblem(const std::string& ean) {
  std::lock_guard<std::mutex> g(g_lock);
  auto it = g_problems.find(ean);
  return it == g_problems.end() ? std::string() : it->second;
}

void TMRVU_ReportIndexerDatabaseProblem(const std::string& words) {
  {
    std::lock_guard<std::mutex> g(g_lock);
    auto it = g_problems.find(std::string());
    if (words.empty()) {
      if (it == g_problems.end()) return;
      g_problems.erase(it);
    } else {
      g_problems[std::string()] = words;
    }
  }
  TMRVU_Client().DispatchIndexerStatus(static_cast<int>(kIndexerDatabaseProblem), std::string());
}
