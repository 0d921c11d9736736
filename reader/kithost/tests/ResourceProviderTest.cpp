// Mapping of the kit's resource URLs onto the kit's folders, and the refusals.
#include <gtest/gtest.h>
#include <unistd.h>

#include "reader/kithost/ResourceProvider.h"
#include "reader/kit/dpio.h"
#include "testsupport/TempDir.h"

namespace {

using lumo::test::TempDir;

// Builds a small program folder with fonts, dictionaries and a style sheet, puts one file outside
// it, and reads URLs through the provider to see which of them resolve. Read turns a refusal into
// the text "<null>", so accepted and refused URLs can be compared the same way. The folders must
// exist before the provider is made, and the provider is declared after the directory so that it
// is destroyed first.
class KitResources : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.Write("program/Fonts/RMSDK/serif.ttf", "FONT");
    dir.Write("program/Dictionaries/en.dic", "DICT");
    dir.Write("program/style.css", "p{}");
    dir.Write("secret.txt", "SECRET");
    // The link lies inside the program folder but its target does not, so a check of the URL's
    // path text alone would accept it.
    ASSERT_EQ(::symlink(dir.File("secret.txt").c_str(), dir.File("program/link.css").c_str()), 0);
    provider = std::make_unique<ResourceProvider>(TMRVU_ResourceFolders{
        dir.File("program/Fonts/RMSDK/"), dir.File("program/Dictionaries/"), dir.File("program/")});
  }
  std::string Read(const std::string& url) {
    dpio::Stream* s = provider->getResourceStream(dp::String(url), 0);
    if (!s) return "<null>";
    dpio::CollectingClient c;
    c.readAll(s);
    s->release();
    return c.bytes();
  }
  TempDir dir;
  std::unique_ptr<ResourceProvider> provider;
};

TEST_F(KitResources, ResUrlsReadTheirFolders) {
  EXPECT_EQ(dpres::ResourceProvider::getProvider(), provider.get());
  EXPECT_EQ(provider->queryInterfaceId(), 51);
  EXPECT_EQ(Read("res:///fonts/serif.ttf"), "FONT");
  EXPECT_EQ(Read("res:///hyphenDicts/en.dic"), "DICT");
  EXPECT_EQ(Read("res:///style.css"), "p{}");
  EXPECT_EQ(TMRVU_MapResourceUrlText("res:///fonts/serif.ttf"),
            dpio::pathToFileURL(dir.File("program/Fonts/RMSDK/serif.ttf")).str());
  EXPECT_EQ(Read("data:text/plain,hello%20there"), "hello there");
  EXPECT_EQ(Read("data:;base64,aGk="), "hi");
  EXPECT_EQ(Read("file://" + dir.File("program/style.css")), "p{}");
  // Destroying the provider also withdraws it as the current one, so no dangling pointer stays
  // registered.
  provider.reset();
  EXPECT_EQ(dpres::ResourceProvider::getProvider(), nullptr);
}

// The climbing paths are sized to hit a real file: fonts maps to program/Fonts/RMSDK/, and three
// steps up from there reach the directory that holds secret.txt. A "<null>" therefore means
// refusal, not a missing file.
TEST_F(KitResources, UrlsOutsideTheFoldersAreRefused) {
  for (const std::string& url : {
           std::string("res:///../secret.txt"), std::string("res:///fonts/../../../secret.txt"),
           std::string("res:///fonts/..%2F..%2F..%2Fsecret.txt"),
           std::string("res:///link.css"),  // a link out of the folder
           std::string("res:///nothing.css"),
           std::string("RES:///style.css"),  // prefixes are case-sensitive
           "res:///" + std::string(1024, 'a'), "file://" + dir.File("secret.txt"),
           std::string("file:///etc/passwd"), std::string("res:///etc/passwd"),
           std::string("http://127.0.0.1/x.css"),
           std::string("res:///fonts/"),  // a folder, not a file
       }) {
    EXPECT_EQ(Read(url), "<null>") << url.substr(0, 60);
  }
  EXPECT_EQ(Read("data:nocomma"), "<null>");
}

TEST(KitResourceUrls, PrefixReplacement) {
  EXPECT_EQ(TMRVU_ReplaceUrlPrefix("res:///", "res:///a.css", "file:///").str(), "file:///a.css");
  EXPECT_EQ(TMRVU_ReplaceUrlPrefix("res:///", "x res:///a.css", "file:///").str(),
            "x res:///a.css");
  EXPECT_EQ(TMRVU_ReplaceUrlPrefix("C:\\a\\", "C:\\a\\b", "D:").str(), "D:\\b");
  EXPECT_EQ(TMRVU_ReplaceUrlPrefix("res:///", "other", "file:///").str(), "other");
}

}  // namespace
