/*
 * Answers the platform layer's service calls on behalf of the client library. Settings calls, the
 * library commit and analytics go straight to the client library's own functions, and their codes
 * come back unchanged. Indexer status, library upgrades and component shutdown are handed to the
 * previously installed services, and do nothing when there are none.
 */
#include "cloudops/ClientServicesImpl.h"

#include "cloud/Analytics.h"
#include "cloudops/AccountWrappers.h"
#include "cloudops/AnalyticsWrappers.h"
#include "cloudops/SettingsWrappers.h"
#include "foundation/Log.h"
#include "sync/ClientSync.h"

namespace TMClient {

CloudClientServices& CloudClientServices::Shared() {
  // The local static is built on the first call, and C++ makes that construction happen once even
  // when several threads arrive together.
  static CloudClientServices services;
  return services;
}

ReturnCode CloudClientServices::GetValue(const std::string& key, std::string& value,
                                         bool encrypted) {
  return TMRVCL_GetValue(key, value, encrypted);
}

ReturnCode CloudClientServices::SetValue(const std::string& key, const std::string& value,
                                         bool encrypted) {
  return TMRVCL_SetValue(key, value, encrypted);
}

ReturnCode CloudClientServices::GetValues(const std::string& key, std::vector<std::string>& values,
                                          bool encrypted) {
  return TMRVCL_GetValues(key, values, encrypted);
}

ReturnCode CloudClientServices::SetValueWithExtra(const std::string& key, const std::string& value,
                                                  bool encrypted) {
  return TMRVCL_SetValueWithExtra(key, value, encrypted);
}

ReturnCode CloudClientServices::DeleteValueField(const std::string& key, const std::string& value) {
  return TMRVCL_DeleteValueField(key, value);
}

ReturnCode CloudClientServices::ReadLocalUserEmail(std::string& email) {
  PropertyMap info;
  ReturnCode rc = TMRVCL_ReadLocalUserInfo(info);
  if (rc.IsError()) return rc;
  // std::as_const selects the const operator[], so this is a plain read of the record. The
  // caller's string is assigned only after the check below and stays as it was on either error.
  const std::string& stored = std::as_const(info)["email"];
  if (stored.empty()) return ReturnCode(kReturnCode_NotRegisteredException, TM_RC_HERE);
  email = stored;
  return rc;
}

void CloudClientServices::CommitLibrary() { TMClient::ClientSync::Instance().CommitLibrarian(); }

void CloudClientServices::SetAnalyticsIdentity() { TMRVCL_SetAnalyticsIdentity(); }

void CloudClientServices::LogAndReportError(const std::string& category, const std::string& action,
                                            const char* file, int line, const char* function,
                                            const std::string& message) {
  // The qualified name is needed: inside this method the bare name would find the member itself.
  // The message goes through "%s" so that a percent sign in it is not taken for a format
  // directive.
  TMClient::LogAndReportError("GLUE", TMUtil::kLogError, category.c_str(), action.c_str(), file,
                              line, function, "%s", message.c_str());
}

void CloudClientServices::RunLibraryUpgrades() {
  // The pointer is loaded once, so the null test and the call see the same value even if
  // SetPrevious runs in between. SetPrevious ignores this object itself, which keeps the call from
  // coming straight back here.
  if (TMRVU_ClientServices* p = previous_.load()) p->RunLibraryUpgrades();
}

void CloudClientServices::ShutdownExternalComponents() {
  if (TMRVU_ClientServices* p = previous_.load()) p->ShutdownExternalComponents();
}

void CloudClientServices::DispatchIndexerStatus(int code, const std::string& ean) {
  if (TMRVU_ClientServices* p = previous_.load()) p->DispatchIndexerStatus(code, ean);
}

}  // namespace TMClient
