// The fixed statement text that creates the Librarian's internal tables and pre-created object
// tables when they are missing.
#pragma once

#include <string>

namespace TMInternal {

std::string LibrarianStartupScript();

}  // namespace TMInternal
