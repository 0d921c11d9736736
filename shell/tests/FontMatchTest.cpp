/*
 * Checks the lookup by full name against a font the machine really has, taken from fontconfig with
 * its family. The exact name must give that family; the name with its case swapped, with a word
 * added, or empty must give an empty string. Where no font has a full name, the test is skipped.
 */
#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>

#include <string>

#include "shell/core/FontMatch.h"

namespace lumo::shell {
namespace {

// Some installed font's first full name and family, as fontconfig lists them.
bool AnInstalledFont(std::string& fullName, std::string& family) {
  FcPattern* all = FcPatternCreate();
  FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, FC_FULLNAME, nullptr);
  FcFontSet* fonts = FcFontList(nullptr, all, objects);
  for (int i = 0; fonts && i < fonts->nfont && fullName.empty(); ++i) {
    FcChar8* name = nullptr;
    FcChar8* fam = nullptr;
    if (FcPatternGetString(fonts->fonts[i], FC_FULLNAME, 0, &name) == FcResultMatch &&
        FcPatternGetString(fonts->fonts[i], FC_FAMILY, 0, &fam) == FcResultMatch) {
      // Both strings belong to the font set, so they are copied before it is destroyed.
      fullName = reinterpret_cast<const char*>(name);
      family = reinterpret_cast<const char*>(fam);
    }
  }
  if (fonts) FcFontSetDestroy(fonts);
  FcObjectSetDestroy(objects);
  FcPatternDestroy(all);
  return !fullName.empty();
}

TEST(FontMatch, FindsAnInstalledFontByItsExactFullNameOnly) {
  std::string fullName, family;
  if (!AnInstalledFont(fullName, family)) GTEST_SKIP() << "no font with a full name is installed";
  EXPECT_EQ(MatchFontByFullName(fullName), family) << fullName;
  std::string otherCase = fullName;
  for (char& c : otherCase)
    c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c >= 'A' && c <= 'Z' ? c + 32 : c);
  // A name without ASCII letters comes out of the swap unchanged and would rightly match.
  if (otherCase != fullName) {
    EXPECT_EQ(MatchFontByFullName(otherCase), "") << otherCase;
  }
  EXPECT_EQ(MatchFontByFullName(fullName + " Nonexistent"), "");
  EXPECT_EQ(MatchFontByFullName(""), "");
}

}  // namespace
}  // namespace lumo::shell
