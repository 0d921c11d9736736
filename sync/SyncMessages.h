// The sync service with the wire messages its exchange methods take and give: for the code that
// builds or reads sync messages (the service itself, the lending operations, tests).
#pragma once

#include "cloud/external/sync/sync.pb.h"
#include "cloud/external/sync/sync2.pb.h"
#include "sync/SyncService.h"
