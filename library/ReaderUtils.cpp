#include "library/ReaderUtils.h"


#include "cloudops/AccountWrappers.h"
#include "platform/Speech.h"
#include "port/Locks.h"
#include "reader/Reader.h"

int32_t TMRVU_GetCurrentPageNumber(TMRVU_Reader* reader) {
  dpdoc::Renderer* renderer = reader ? reader->GetRenderer() : nullptr;
  if (!renderer) return 0;
  double p = 0;
  {
    TMUtil::MutexLock lock(TMRVU_ReaderKitLock);
    dp::ref<dpdoc::Location> current = renderer->getCurrentLocation();
    if (current) p = current->getExactPosition().position;
  }
  return static_cast<int32_t>(p) + 1;
}

void TMRVU_DoNothing() {}

ReturnCode TMRVU_UpdateLocalUserInfo() {
  PropertyMap info;
  return TMRVCL_SaveAccountInfo(info);
}
