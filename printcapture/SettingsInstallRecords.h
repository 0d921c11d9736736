// The install records of the installed programs, as the programs read them at run time.
#pragma once

#include <memory>

#include "printcapture/InstallRecords.h"

namespace lumo::printcapture {

// The records of the user's settings file. Until the settings file is available to these
// programs, no product is recorded as installed.
std::unique_ptr<InstallRecords> OpenInstallRecords();

}  // namespace lumo::printcapture
