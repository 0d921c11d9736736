// Finding an installed font by its full name ("Verdana", "DejaVu Sans Bold"), as the printed
// footer asks for its face.
#pragma once

#include <string>

namespace lumo::shell {

// The family of the first installed font one of whose full names is exactly fullName (bytes,
// case-sensitive); empty when none is, and the caller then leaves the face to the default.
std::string MatchFontByFullName(const std::string& fullName);

}  // namespace lumo::shell
