// The fixed statement text that creates the Librarian's internal tables and pre-created object
// tables when they are missing.
#pragma once

#include <string>

namespace TMInternal {

std::string LibrarianStartupScript();
// The columns every object table starts with, as written in CREATE TABLE.
std::string LibrarianFixedColumns();

}  // namespace TMInternal
