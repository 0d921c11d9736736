// The running result of an operation that owes its callback exactly one completion: whichever
// path ends the operation, the destructor reports the final result to DownloadingComplete.
#pragma once

#include "cloud/Proxy.h"
#include "foundation/ReturnCode.h"

namespace TMClient {

class ReturnCodeAutoCallback : public ReturnCode {
 public:
  explicit ReturnCodeAutoCallback(CallbackBase* callback)
      : ReturnCode(kReturnCode_OK), callback_(callback) {}
  ~ReturnCodeAutoCallback() override {
    if (callback_) callback_->DownloadingComplete(*this);
  }
  ReturnCodeAutoCallback(const ReturnCodeAutoCallback&) = delete;
  ReturnCodeAutoCallback& operator=(const ReturnCodeAutoCallback&) = delete;

  // Copies a result (a failure, mostly) into the running one.
  ReturnCodeAutoCallback& operator=(const ReturnCode& other) {
    ReturnCode::operator=(other);
    return *this;
  }

 private:
  CallbackBase* callback_;
};

}  // namespace TMClient
