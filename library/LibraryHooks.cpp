/*
 * Routes calls to outside services through replaceable functions: a hook that is set gets the
 * call, otherwise it goes to the program's own part or, for migrated values, yields an empty
 * string. The hook is looked up at each call, so a change takes effect with the next one.
 */
#include "library/LibraryHooks.h"

#include "cloudops/SyncWrappers.h"
#include "foundation/Config.h"
#include "platform/Platform.h"
#include "reader/DocumentManager.h"

// Created at the first call and shared from then on. The members have no lock, so set them before
// other threads use the wrappers.
TMRVU_LibraryHooks& TMRVU_GetLibraryHooks() {
  static TMRVU_LibraryHooks hooks;
  return hooks;
}

namespace lumo::utils {

std::string HtmlFolder() {
  auto& h = TMRVU_GetLibraryHooks();
  return h.htmlFolder ? h.htmlFolder() : TMRVP_GetHtmlFolder();
}

std::string TakeMigratedValue(const std::string& path) {
  auto& h = TMRVU_GetLibraryHooks();
  // Without a migration of an older installation there is nothing recorded.
  return h.takeMigratedValue ? h.takeMigratedValue(path) : std::string();
}

void ReleaseDocument(const std::string& ean) {
  auto& h = TMRVU_GetLibraryHooks();
  if (h.releaseDocument) {
    h.releaseDocument(ean);
  } else {
    TMRVU_DocumentManager::ReleaseDocument(ean);
  }
}

void RefreshIndexer() {
  auto& h = TMRVU_GetLibraryHooks();
  if (h.refreshIndexer) {
    h.refreshIndexer();
  } else {
    RefreshIndexerDatabase();
  }
}

std::string UserGuideFileName() {
  auto& h = TMRVU_GetLibraryHooks();
  return h.userGuideFileName ? h.userGuideFileName() : TMRVU_Config().userGuideFileName;
}

int64_t AdjustedTime() {
  auto& h = TMRVU_GetLibraryHooks();
  return h.adjustedTime ? h.adjustedTime() : TMRVCL_GetAdjustedTime();
}

}  // namespace lumo::utils
