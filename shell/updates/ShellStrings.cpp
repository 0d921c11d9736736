/*
 * Keeps the dialog texts in one map keyed by number and fills in their placeholders.
 * FormatShellString fetches its template through ShellString, which looks the number up in Table,
 * so an unknown number comes out as empty text from both.
 */
#include "shell/updates/ShellStrings.h"

#include <map>

namespace lumo::shell {

namespace {

const std::map<int, const char*>& Table() {
  // Built on the first call, which C++ guards against concurrent callers, and not altered later.
  // The texts are literals, so a pointer from ShellString stays valid for the whole run.
  static const std::map<int, const char*> table = {
      {129, "About %1"},
      {141, "A new version of %1 (%2) is available.\n\nDo you want to download and install it "
            "now?\n%1 will close to start the installation."},
      {142, "A new version of %1 (%2) has been downloaded and it is ready to install.\n\nDo you "
            "want to install it now?\n%1 will close to start the installation."},
      {149, "No Updates were found. Please check again later."},
      {155, "A new version of the %1 (%2) is available.\n\nThis is a required update and it must "
            "be downloaded and installed before you can use this application.\nDo you want to "
            "download and install it now?"},
      {159, "There was an error downloading the software update.\nWould you like to retry?"},
      {160, "A new version of the %1 (%2) has been downloaded and it is ready to install.\n\nThis "
            "is a required update and it must be installed before you can use this "
            "application.\nDo you want to install it now?"},
      {161, "Waiting to install the update"},
      {162, "Waiting to close the application"},
      {163, "Download"},
      {164, "Install"},
      {165, "Quit"},
      {176, "Cancel"},
      {178, "The information contained in your Tallmark log file has been copied to the "
            "clipboard."},
      {179, "Your Tallmark log file is empty."},
  };
  return table;
}

}  // namespace

const char* ShellString(int id) {
  auto it = Table().find(id);
  return it == Table().end() ? "" : it->second;
}

std::string FormatShellString(int id, const std::string& a1, const std::string& a2) {
  // One pass, so an argument that itself holds "%2" is not expanded again.
  std::string in = ShellString(id), out;
  for (size_t i = 0; i < in.size(); ++i) {
    // Any other % is copied as it stands, and the length test keeps a % at the very end from being
    // read past. With a1 "Reader", "About %1" becomes "About Reader".
    if (in[i] == '%' && i + 1 < in.size() && (in[i + 1] == '1' || in[i + 1] == '2')) {
      out += in[i + 1] == '1' ? a1 : a2;
      ++i;
    } else {
      out += in[i];
    }
  }
  return out;
}

}  // namespace lumo::shell
