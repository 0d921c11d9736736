// The resource provider the host installs: the kit asks it for "res:///" and other resources.
#pragma once

#include "reader/kit/dp.h"
#include "reader/kit/dpio.h"

namespace dpres {

class ResourceProvider : public dp::Unknown {
 public:
  int queryInterfaceId() override { return dp::kResourceProviderId; }
  virtual dpio::Stream* getResourceStream(const dp::String& url, unsigned caps) = 0;

  // The kit's provider slot; null removes the provider.
  static void setProvider(ResourceProvider* provider);
  static ResourceProvider* getProvider();
};

}  // namespace dpres
