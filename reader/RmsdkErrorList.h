// The kit's load errors as result codes: each reported text is mapped by its symbolic name and
// kept in reporting order; the decisive code is the one a failed load reports.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "foundation/ReturnCode.h"

constexpr int32_t kWebserviceError_AdobePackagePagemapUnreadable = 2105;
constexpr int32_t kWebserviceError_AdobeBadDocument = 2114;

class TMRVU_RmsdkErrorList {
 public:
  // 1009 (source "RmsdkErrorList") unless the text begins with a known name. Null: 1009, no log.
  static ReturnCode MapErrorStringToId(const char* text);

  void AddErrorText(const char* text) { Add(MapErrorStringToId(text)); }
  void Add(const ReturnCode& code) { codes_.push_back(code); }
  void Clear() { codes_.clear(); }
  bool HasError(int32_t code) const;
  // 1000 when empty; else the first code that is not 1009; else a fresh 1009.
  ReturnCode GetDecisiveCode() const;
  size_t Count() const { return codes_.size(); }
  const std::vector<ReturnCode>& Codes() const { return codes_; }

 private:
  std::vector<ReturnCode> codes_;
};
