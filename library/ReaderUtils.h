// Small helpers of the book window, the dialogs and the script services: the current page
// number of a book view, the process's shared voice (platform/Speech.h), and the refresh of
// the local user record.
#pragma once

#include <cstdint>

#include "foundation/ReturnCode.h"
#include "platform/Speech.h"

class TMRVU_Reader;

// 1-based page of the view's current position; 0 without a reader or renderer.
int32_t TMRVU_GetCurrentPageNumber(TMRVU_Reader* reader);
// The main frame's timer handling calls it; it does nothing.
void TMRVU_DoNothing();
// Writes the account's school, state, country and e-mail address into the local user record.
ReturnCode TMRVU_UpdateLocalUserInfo();
