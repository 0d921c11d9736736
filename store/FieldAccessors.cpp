/*
 * Joins name parts for display, looks properties up without adding them, and ranks page positions
 * field by field.
 */
#include "store/FieldAccessors.h"

std::string ContributorDisplayName(const std::string& first, const std::string& middle,
                                   const std::string& last) {
  std::string name = first;
  if (!first.empty() && name.back() != ' ') name += ' ';
  name += middle;
  if (!middle.empty()) name += ' ';
  name += last;
  return name.empty() ? "Anonymous" : name;
}

const std::string& PropertyMap::Get(const std::string& name) const {
  auto it = values_.find(name);
  return it == values_.end() ? empty_ : it->second;
}

// The sign is that of b minus a: p 2.0 against 3.0 gives 1, whatever sp1 and sp2 hold.
int ComparePositionKeys(const PositionKey& a, const PositionKey& b) {
  if (a.p != b.p) return a.p < b.p ? 1 : -1;
  if (a.sp1 != b.sp1) return a.sp1 < b.sp1 ? 1 : -1;
  if (a.sp2 != b.sp2) return a.sp2 < b.sp2 ? 1 : -1;
  return 0;
}
