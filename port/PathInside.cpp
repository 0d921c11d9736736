#include "port/PathInside.h"

#include <filesystem>
#include <system_error>

namespace lumo::port {

namespace fs = std::filesystem;

namespace {

// The existing part resolved, the rest as written. A ".." after a part that does not exist is
// refused: taken away as written it would skip what the system resolves (a link, say).
fs::path ResolvedAsFarAsItExists(const fs::path& path, std::error_code& error) {
  fs::path head = fs::absolute(path, error);
  if (error) return {};
  fs::path tail;
  for (;;) {
    std::error_code missing;
    if (fs::exists(fs::symlink_status(head, missing))) break;
    if (!head.has_relative_path()) return {};
    if (fs::path name = head.filename(); !name.empty()) tail = tail.empty() ? name : name / tail;
    head = head.parent_path();
  }
  for (const auto& part : tail)
    if (part == "..") return {};
  fs::path real = fs::canonical(head, error);
  if (error) return {};
  return tail.empty() ? real : real / tail;
}

}  // namespace

std::string ResolvedPath(const std::string& path, bool mustExist) {
  if (path.empty() || path.find('\0') != std::string::npos) return {};
  std::error_code error;
  fs::path resolved = mustExist ? fs::canonical(path, error) : ResolvedAsFarAsItExists(path, error);
  if (error || resolved.empty()) return {};
  std::string out = resolved.lexically_normal().string();
  // "/a/b/" names the folder /a/b.
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string ResolvedPathInside(const std::string& path, const std::string& folder,
                               const InsideRule& rule) {
  if (folder.empty()) return {};
  const std::string base = ResolvedPath(folder, rule.mustExist);
  const std::string resolved = ResolvedPath(path, rule.mustExist);
  if (base.empty() || resolved.empty()) return {};
  if (resolved == base) return rule.folderItself ? resolved : std::string();
  const std::string prefix = base == "/" ? base : base + "/";
  return resolved.compare(0, prefix.size(), prefix) == 0 ? resolved : std::string();
}

}  // namespace lumo::port
