/*
 * Turns a reader's current location into a page number under the reader kit lock, and passes
 * account saving on to the account wrappers.
 */
#include "library/ReaderUtils.h"


#include "cloudops/AccountWrappers.h"
#include "platform/Speech.h"
#include "port/Locks.h"
#include "reader/PagePosition.h"
#include "reader/Reader.h"

int32_t TMRVU_GetCurrentPageNumber(TMRVU_Reader* reader) {
  dpdoc::Renderer* renderer = reader ? reader->GetRenderer() : nullptr;
  if (!renderer) return 0;
  // Held until the return, so fetching the location and converting it to a page happen under one
  // lock.
  TMUtil::MutexLock lock(TMRVU_ReaderKitLock);
  dp::ref<dpdoc::Location> current = renderer->getCurrentLocation();
  // Before the view has a location it stands on the first page.
  return current ? TMRVU_PageNumberOfLocation(current.get()) : 1;
}

void TMRVU_DoNothing() {}

ReturnCode TMRVU_UpdateLocalUserInfo() {
  PropertyMap info;
  return TMRVCL_SaveAccountInfo(info);
}
