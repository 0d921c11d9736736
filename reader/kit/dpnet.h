// The network provider the host installs: the kit opens remote URLs through it.
#pragma once

#include "reader/kit/dp.h"
#include "reader/kit/dpio.h"

namespace dpnet {

class NetProvider : public dp::Unknown {
 public:
  int queryInterfaceId() override { return dp::kNetProviderId; }
  // method "GET" or "POST"; postData is the body source of a POST (or null).
  virtual dpio::Stream* open(const dp::String& method, const dp::String& url,
                             dpio::StreamClient* client, unsigned caps, dpio::Stream* postData) = 0;

  static void setProvider(NetProvider* provider);
  static NetProvider* getProvider();
};

}  // namespace dpnet
