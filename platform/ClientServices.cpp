/*
 * Keeps one process-wide pointer to the installed services and supplies the bodies used without
 * them: store and e-mail calls fail with kReturnCode_NotInitialized and leave their output
 * arguments untouched, while error reports still reach the log.
 */
#include "platform/ClientServices.h"

#include <atomic>

#include "foundation/Log.h"

namespace {

std::atomic<TMRVU_ClientServices*> g_services{nullptr};

ReturnCode NotAvailable() { return ReturnCode(kReturnCode_NotInitialized); }

}  // namespace

ReturnCode TMRVU_ClientServices::GetValue(const std::string&, std::string&, bool) {
  return NotAvailable();
}
ReturnCode TMRVU_ClientServices::SetValue(const std::string&, const std::string&, bool) {
  return NotAvailable();
}
ReturnCode TMRVU_ClientServices::GetValues(const std::string&, std::vector<std::string>&, bool) {
  return NotAvailable();
}
ReturnCode TMRVU_ClientServices::SetValueWithExtra(const std::string&, const std::string&, bool) {
  return NotAvailable();
}
ReturnCode TMRVU_ClientServices::DeleteValueField(const std::string&, const std::string&) {
  return NotAvailable();
}
ReturnCode TMRVU_ClientServices::ReadLocalUserEmail(std::string&) { return NotAvailable(); }

void TMRVU_ClientServices::LogAndReportError(const std::string& category, const std::string& action,
                                             const char* file, int line, const char* function,
                                             const std::string& message) {
  TMUtil::Log("GLUE", TMUtil::kLogError, file, line, function, "Category:%s, Action:%s, Message:%s",
              category.c_str(), action.c_str(), message.c_str());
}

TMRVU_ClientServices& TMRVU_Client() {
  static TMRVU_ClientServices neutral;
  // Loaded once, so that the test and the dereference see the same pointer even when another
  // thread installs services in between.
  TMRVU_ClientServices* s = g_services.load();
  return s ? *s : neutral;
}

// Takes no ownership, so the object must outlive its last caller; null brings the neutral answers
// back.
void TMRVU_SetClientServices(TMRVU_ClientServices* services) { g_services.store(services); }
