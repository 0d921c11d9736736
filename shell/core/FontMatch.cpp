/*
 * Asks fontconfig for the installed fonts with a given full name and returns the family of the
 * first one that matches byte for byte.
 */
#include "shell/core/FontMatch.h"

#include <fontconfig/fontconfig.h>

namespace lumo::shell {

std::string MatchFontByFullName(const std::string& fullName) {
  if (fullName.empty() || !FcInit()) return {};
  FcPattern* pattern = FcPatternCreate();
  if (!pattern) return {};
  FcPatternAddString(pattern, FC_FULLNAME, reinterpret_cast<const FcChar8*>(fullName.c_str()));
  FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, FC_FULLNAME, nullptr);
  FcFontSet* fonts = objects ? FcFontList(nullptr, pattern, objects) : nullptr;
  std::string family;
  // The list compares names without regard to case; the match itself does not.
  for (int i = 0; fonts && i < fonts->nfont && family.empty(); ++i) {
    FcChar8* name = nullptr;
    // A font can carry several full names, for instance in different languages; they are tried in
    // turn until one matches.
    for (int n = 0; FcPatternGetString(fonts->fonts[i], FC_FULLNAME, n, &name) == FcResultMatch;
         ++n) {
      if (fullName != reinterpret_cast<const char*>(name)) continue;
      FcChar8* found = nullptr;
      if (FcPatternGetString(fonts->fonts[i], FC_FAMILY, 0, &found) == FcResultMatch)
        family = reinterpret_cast<const char*>(found);
      break;
    }
  }
  // The strings read above belong to the font set, so family had to take its own copy before the
  // set is freed.
  if (fonts) FcFontSetDestroy(fonts);
  if (objects) FcObjectSetDestroy(objects);
  FcPatternDestroy(pattern);
  return family;
}

}  // namespace lumo::shell
