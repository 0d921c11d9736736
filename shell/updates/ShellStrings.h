// The program's one string table: the texts the dialogs show, by their resource number.
#pragma once

#include <string>

namespace lumo::shell {

// The text of string `id`; empty for an unknown number.
const char* ShellString(int id);
// The text with every "%1" replaced by a1 and every "%2" by a2.
std::string FormatShellString(int id, const std::string& a1, const std::string& a2 = {});

}  // namespace lumo::shell
