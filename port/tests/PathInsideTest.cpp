#include "port/PathInside.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "testsupport/TempDir.h"

namespace lumo::port {
namespace {

// What outside input names (a page, a link, a script's path, a file to import or delete) is
// taken inside a folder only when it lies there once resolved: no "..", no link, no sibling
// whose name starts the same way leads out of it.
TEST(PathInside, OnlyWhatLiesInsideTheFolderOnceResolvedIsInside) {
  lumo::test::TempDir dir;
  const std::string html = dir.path() + "HTML/";
  dir.Write("HTML/index.htm", "x");
  dir.Write("HTML/testing/autotest.htm", "x");
  dir.Write("HTML2/evil.htm", "x");
  dir.Write("outside.htm", "x");
  ASSERT_EQ(symlink((dir.path() + "outside.htm").c_str(), (html + "link.htm").c_str()), 0);
  ASSERT_EQ(symlink(dir.path().c_str(), (html + "up").c_str()), 0);
  ASSERT_EQ(symlink((html + "index.htm").c_str(), (dir.path() + "in.htm").c_str()), 0);
  ASSERT_EQ(symlink((dir.path() + "nowhere").c_str(), (html + "dangling.htm").c_str()), 0);
  struct Case {
    std::string path;
    bool inside;           // a file that must exist
    bool insideIfMissing;  // one that may not exist yet
  };
  const Case cases[] = {
      {html + "index.htm", true, true},
      {html + "testing/autotest.htm", true, true},
      {html + "testing/../index.htm", true, true},
      {html + "./testing//autotest.htm", true, true},
      {dir.path() + "in.htm", true, true},  // a link from outside to a file inside
      {html + "missing.htm", false, true},
      {html + "new/folder/file.htm", false, true},
      {html + "../outside.htm", false, false},
      {html + "testing/../../outside.htm", false, false},
      {html + "link.htm", false, false},
      {html + "up/outside.htm", false, false},
      {html + "up/HTML/index.htm", true, true},
      {html + "dangling.htm", false, false},
      // Through a folder that does not exist the system resolves nothing: ".." there is refused.
      {html + "missing/../index.htm", false, false},
      {html + "missing/../link.htm", false, false},
      {dir.path() + "HTML2/evil.htm", false, false},
      {dir.path() + "HTML2", false, false},
      {html, false, false},
      {dir.path() + "HTML", false, false},
      {dir.path(), false, false},
      {"/", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(IsPathInside(c.path, html), c.inside);
    EXPECT_EQ(IsPathInside(c.path, html, {.folderItself = false, .mustExist = false}),
              c.insideIfMissing);
    // The folder's own name, given either way, names the same folder.
    EXPECT_EQ(IsPathInside(c.path, dir.path() + "HTML"), c.inside);
  }
  // Only where asked is the folder itself inside.
  for (const std::string& itself :
       {html, dir.path() + "HTML", html + "testing/..", html + "up/HTML"})
    EXPECT_TRUE(IsPathInside(itself, html, {.folderItself = true})) << itself;
  EXPECT_FALSE(IsPathInside(dir.path(), html, {.folderItself = true}));
  // No folder holds anything; one that does not exist holds only what may not exist yet.
  EXPECT_FALSE(IsPathInside(html + "index.htm", ""));
  EXPECT_FALSE(IsPathInside(html + "index.htm", dir.path() + "missing/"));
  const InsideRule mayBeMissing{.folderItself = false, .mustExist = false};
  EXPECT_TRUE(IsPathInside(dir.path() + "missing/a/b.epub", dir.path() + "missing/", mayBeMissing));
  EXPECT_FALSE(
      IsPathInside(dir.path() + "missing-other/b.epub", dir.path() + "missing/", mayBeMissing));
  EXPECT_FALSE(IsPathInside(dir.path() + "missing/../HTML/index.htm", dir.path() + "missing/",
                            mayBeMissing));
  EXPECT_FALSE(IsPathInside(dir.path() + "missing/", dir.path() + "missing/", mayBeMissing));
  // What it resolves to is the real file, the one a caller opens.
  EXPECT_EQ(ResolvedPathInside(dir.path() + "in.htm", html),
            ResolvedPath(html + "index.htm", true));
  EXPECT_EQ(ResolvedPath(html + "testing/../index.htm", true).find(".."), std::string::npos);
  // The root holds everything.
  EXPECT_TRUE(IsPathInside(html + "index.htm", "/"));
}

}  // namespace
}  // namespace lumo::port
