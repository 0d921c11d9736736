// The install records of the installed programs, as the programs read them at run time.
#pragma once

#include <memory>
#include <string>

#include "printcapture/InstallRecords.h"

namespace lumo::printcapture {

// The records of a settings file: values that are decimal numbers read as numbers (Dword),
// everything else as text. A key is there when any of the record names has a value under it.
std::unique_ptr<InstallRecords> OpenInstallRecords(const std::string& settingsFile);
// The running user's settings file.
std::unique_ptr<InstallRecords> OpenInstallRecords();

}  // namespace lumo::printcapture
