#include "reader/RmsdkErrorList.h"

#include <cstring>

#include "foundation/Log.h"
#include "platform/ClientServices.h"

namespace {
struct Row {
  const char* prefix;
  int32_t code;
};
constexpr Row kRows[] = {
    {"W_PKG_PAGEMAP_UNREADABLE", kWebserviceError_AdobePackagePagemapUnreadable},
    {"F_PDF_T3_DOC_EXCEPTION", kWebserviceError_AdobeBadDocument},
    // The pages rely on 1017 for a stream failure, although a local file read fails this way
    // too; the log line carries the kit's whole text, so the real cause stays visible.
    {"E_STREAM_ERROR", kReturnCode_NetworkException},
};
constexpr const char* kFunction = "TMRVU_RmsdkErrorList::MapErrorStringToId";
}  // namespace

ReturnCode TMRVU_RmsdkErrorList::MapErrorStringToId(const char* text) {
  ReturnCode result(kReturnCode_GenericErrorException, "RmsdkErrorList", 0);
  if (!text) return result;
  bool mapped = false;
  for (const Row& row : kRows) {
    if (std::strncmp(text, row.prefix, std::strlen(row.prefix)) == 0) {
      result = ReturnCode(row.code);
      mapped = true;
      break;
    }
  }
  // The kit's text goes with the code, so that a caller can tell why a book did not open.
  result = ReturnCode(result.GetCode(), 0, true, text, "", result.GetFile(), result.GetLine());
  std::string line = std::string(mapped ? "RmsdkError: " : "RmsdkError is not mapped: ") + text;
  if (std::strncmp(text, "E_", 2) == 0) {
    TMRVU_Client().LogAndReportError("GLUE", kFunction, __FILE__, __LINE__, kFunction, line);
  } else {
    TMUtil::Log("GLUE", TMUtil::kLogError, __FILE__, __LINE__, kFunction, "%s", line.c_str());
  }
  return result;
}

bool TMRVU_RmsdkErrorList::HasError(int32_t code) const {
  for (const ReturnCode& c : codes_)
    if (c.GetCode() == code) return true;
  return false;
}

ReturnCode TMRVU_RmsdkErrorList::GetDecisiveCode() const {
  if (codes_.empty()) return ReturnCode(kReturnCode_OK);
  for (const ReturnCode& c : codes_)
    if (!c.IsCode(kReturnCode_GenericErrorException)) return c;
  // A fresh code with the first error's text, which says why.
  return ReturnCode(kReturnCode_GenericErrorException, 0, true, codes_.front().GetErrorText(), "",
                    "", -1);
}
