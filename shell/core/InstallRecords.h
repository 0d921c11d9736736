// What the main program records about its installation for the other programs: the folder it
// runs from and that it takes tmbook: links (read by the print capture and the URL handler),
// and the desktop's handler of the tmbook: scheme for this user.
#pragma once

#include <string>

namespace lumo::shell {

inline constexpr const char* kInstallKey = "Software/Tallmark/LUMOstudy";
inline constexpr const char* kLinkHandlerDesktopFile = "lumostudy-tmbook.desktop";

// The folder where the print capture leaves this user's printed PDFs.
inline constexpr const char* kPrintedFolderRecord = "Printed_Dir";

// Writes "Install_Dir" (programFolder, ending in "/"), "SupportsTmbook" (1) and, when given,
// the printed folder to the user's settings file when they differ from what is there; false
// when the file cannot be written.
bool WriteInstallRecords(const std::string& programFolder, const std::string& printedFolder = {});

// The link that hands the PDFs waiting in folder to the page ("tmbook:print?file=...", one
// "file" for each, in name order), empty when none waits.
std::string WaitingPrintsLink(const std::string& folder);

// Removes what print jobs that ended half-way left in the printed folder (their hidden copies of
// the spooled job, ".job-*.ps", and their private work folders, ".lumoprint-*"), unless a print
// job runs there now (it holds a shared lock on the folder). The number of entries removed.
int ClearPrintLeftovers(const std::string& folder);

// Writes the user's desktop entry for tmbook: links, running the URL handler of programFolder,
// and makes it the scheme's default with xdg-mime when that is installed (no shell is used).
// False when the entry cannot be written or programFolder has no URL handler.
bool RegisterLinkHandler(const std::string& programFolder);

// The user's applications folder ($XDG_DATA_HOME, else ~/.local/share, then "applications/").
std::string UserApplicationsFolder();

}  // namespace lumo::shell
