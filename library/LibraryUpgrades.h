// The care the library of side-loaded books needs after sign-in, after each synchronisation and
// on the page's request: vanished files and other accounts' files leave the library, stray
// files in the library folders come in, older layouts are moved, covers are drawn, page notes
// get page ranges, and the user guide is imported once per program version.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/ReturnCode.h"

struct TMRVU_UpgradeProgress {
  int32_t step = 0;  // 4 cover art, 3 page notes
  ReturnCode result;
  int32_t total = 0;
  int32_t index = 0;
  void* context = nullptr;
};
using TMRVU_UpgradeProgressCallback = void (*)(const TMRVU_UpgradeProgress& progress);

void TMRVU_RunLibraryUpgrades(void* context, TMRVU_UpgradeProgressCallback callback,
                              bool withNotes);
void TMRVU_MigrateUserLibraryFolders(const std::string& previousUserName);
void TMRVU_RelinkSideloadedFiles();

// Marks side-loaded products whose file is gone ("tm_fileMissing" true) and clears the mark
// when the file is back; the products, their places and notes stay.
void TMRVU_RemoveMissingSideloadedProducts();
void TMRVU_UpdateSideloadedCoverArt(void* context, TMRVU_UpgradeProgressCallback callback);
void TMRVU_ImportStrayLibraryFiles();
void TMRVU_LoadUserGuide();
void TMRVU_MoveSideloadedFilesIntoFolder();
void TMRVU_RemoveOtherUsersProducts();
void TMRVU_UpgradeNotePositions(TMRVU_UpgradeProgressCallback callback, void* context);

// True when path lies strictly inside folder (ASCII case ignored); a folder is not in itself.
bool TMRVU_IsPathInFolder(const std::string& path, const std::string& folder);
