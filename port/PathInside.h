// Whether a path lies inside a folder: the one rule every check of a path that outside input
// names (a page, a link, a script, a file to import or delete) goes through.
#pragma once

#include <string>

namespace lumo::port {

struct InsideRule {
  // The folder itself counts as inside it (a path naming the folder, with or without "/").
  bool folderItself = false;
  // The path and the folder must exist. Otherwise the part of either that does not exist yet is
  // taken as written, its "." taken away; a ".." in that part is refused.
  bool mustExist = true;
};

// The path with every link followed and "." and ".." taken away, relative ones from the current
// folder; empty when it cannot be resolved (or, with mustExist, does not exist).
std::string ResolvedPath(const std::string& path, bool mustExist);

// The resolved path when it lies inside the resolved folder, else empty. Both are resolved
// before they are compared, component by component: "HTML/../x" and a link out of the folder
// lie outside it, and so does "HTML2" beside "HTML".
std::string ResolvedPathInside(const std::string& path, const std::string& folder,
                               const InsideRule& rule = {});

inline bool IsPathInside(const std::string& path, const std::string& folder,
                         const InsideRule& rule = {}) {
  return !ResolvedPathInside(path, folder, rule).empty();
}

}  // namespace lumo::port
