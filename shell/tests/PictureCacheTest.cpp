/*
 * Checks which picture URLs get a place in the cache folder, when a downloaded copy is kept and
 * served, and which pages may use the private schemes. The tests follow the order of a page load:
 * InitialRequest ties a request number to its page and URL, ReplacementUrl says whether something
 * local is served instead, and FinishedLoading stores the bytes. A new PictureCache over the same
 * folder plays the next run of the program, and the last test takes the host lists from the
 * settings.
 */
#include "shell/core/PictureCache.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>

#include "platform/SettingsFile.h"
#include "testsupport/PrivateHome.h"
#include "testsupport/TempDir.h"

namespace lumo::shell {
namespace {

PictureCacheHosts Hosts() { return {{"img.content.test", "img2.content.test"}, "covers.test"}; }

// Gives the bytes out in pieces of at most n and returns 0 once they are used up. The position is
// shared, so copies of the returned function continue from the same place.
std::function<size_t(char*, size_t)> Reader(const std::string& bytes) {
  auto pos = std::make_shared<size_t>(0);
  return [bytes, pos](char* buf, size_t n) {
    size_t k = std::min(n, bytes.size() - *pos);
    std::memcpy(buf, bytes.data() + *pos, k);
    *pos += k;
    return k;
  };
}

TEST(PictureCacheTest, CachePathTable) {
  // The callback names a picture for one URL only; for the others it returns an empty string and
  // the name comes from the URL.
  PictureCache cache("/c/", Hosts(), [](const std::string& url) {
    return url == "http://img.content.test/lib/cover.png" ? std::string("My Book") : "";
  });
  struct Case {
    const char* url;
    bool cached;
    // Only the end of the path is compared. Pic.PNG ends in .png, a cover without an extension
    // gets .jpg, and size=big.gif shows that the query can supply the extension. An upper-case
    // host still matches.
    const char* ending;
  } cases[] = {
      {"http://IMG.content.test/a/Pic.PNG", true, ".png"},
      {"http://covers.test/b/12345", true, ".jpg"},
      {"http://covers.test/b/x?size=big.gif", true, ".gif"},
      {"http://img2.content.test/z", true, ""},
      {"http://elsewhere.test/a/pic.png", false, ""},
      {"not a url", false, ""},
      {"http://img.content.test/lib/cover.png", true, "My Book.png"},
  };
  for (const Case& c : cases) {
    auto p = cache.CachePath(c.url);
    ASSERT_EQ(p.has_value(), c.cached) << c.url;
    if (!p) continue;
    EXPECT_EQ(p->rfind("/c/", 0), 0u) << *p;
    EXPECT_TRUE(p->size() >= strlen(c.ending) &&
                p->compare(p->size() - strlen(c.ending), std::string::npos, c.ending) == 0)
        << *p;
  }
  // Names that differ only by characters the safe name drops, or by the query, stay apart.
  EXPECT_NE(cache.CachePath("http://img.content.test/a/b:c.png"),
            cache.CachePath("http://img.content.test/a/bc.png"));
  EXPECT_NE(cache.CachePath("http://img.content.test/a.png?v=1"),
            cache.CachePath("http://img.content.test/a.png?v=2"));
}

TEST(PictureCacheTest, CopiesFromLocalPagesAndThe128ByteRule) {
  lumo::test::TempDir dir;
  const std::string page = "file:///app/HTML/index.htm";
  const std::string url = "http://img.content.test/p/pic.png";
  {
    PictureCache cache(dir.path(), Hosts());
    cache.InitialRequest(1, "http://web.test/page.htm", url);  // remote page: never cached
    EXPECT_EQ(cache.Entry(1), nullptr);
    cache.InitialRequest(2, page, url);
    ASSERT_NE(cache.Entry(2), nullptr);
    EXPECT_FALSE(cache.ReplacementUrl(2, url));  // first load goes to the network
    // 127 bytes are one too few: the file is gone after loading, though the entry still knows its
    // path.
    cache.FinishedLoading(2, Reader(std::string(127, 'x')));
    EXPECT_FALSE(PictureCopyUsable(cache.Entry(2)->localPath));
    EXPECT_FALSE(std::filesystem::exists(cache.Entry(2)->localPath));
    cache.InitialRequest(3, page, url);
    cache.FinishedLoading(3, Reader(std::string(128, 'x')));
    EXPECT_TRUE(cache.Entry(3)->cached);  // kept and served in this run
    EXPECT_EQ(*cache.ReplacementUrl(3, url), "file://" + cache.Entry(3)->localPath);
  }
  {
    // Next run: 128 bytes are not enough to count as cached; the new copy is.
    PictureCache cache(dir.path(), Hosts());
    cache.InitialRequest(1, page, url);
    EXPECT_FALSE(cache.Entry(1)->cached);
    cache.FinishedLoading(1, Reader(std::string(5000, 'y')));
    // A third cache has only the folder to go by, so finding the 5000 bytes shows that the copy
    // was recognised from disk.
    PictureCache again(dir.path(), Hosts());
    again.InitialRequest(7, page, url);
    EXPECT_TRUE(again.Entry(7)->cached);
    EXPECT_EQ(lumo::test::TempDir::Read(again.Entry(7)->localPath), std::string(5000, 'y'));
  }
}

TEST(PictureCacheTest, PrivateSchemesOnlyForLocalPages) {
  std::string seen;
  // The first callback answers for thumb and records what it was asked; the second answers for
  // snap with an empty string, which must give no replacement.
  PictureCache cache(
      "/c/", Hosts(), {},
      [&](const std::string& u) {
        seen = u;
        return std::string("file:///t/1.png");
      },
      [](const std::string&) { return std::string(); });
  const std::string page = "file:///app/HTML/index.htm";
  cache.InitialRequest(9, page, "THUMB://Book/3");
  // A private URL gets no cache entry, yet it is replaced. The scheme matches in upper case too,
  // and the callback receives the URL as the page wrote it.
  EXPECT_EQ(cache.Entry(9), nullptr);
  EXPECT_EQ(cache.ReplacementUrl(9, "THUMB://Book/3"), "file:///t/1.png");
  EXPECT_EQ(seen, "THUMB://Book/3");
  cache.InitialRequest(10, page, "snap://unknown?page=1");
  EXPECT_FALSE(cache.ReplacementUrl(10, "snap://unknown?page=1"));
  cache.InitialRequest(11, page, "http://x.test/");
  EXPECT_FALSE(cache.ReplacementUrl(11, "http://x.test/"));
  // A page from the web must not reach the user's files through the private schemes.
  seen.clear();
  cache.InitialRequest(12, "http://web.test/page.htm", "thumb://Book/3");
  EXPECT_FALSE(cache.ReplacementUrl(12, "thumb://Book/3"));
  EXPECT_FALSE(cache.ReplacementUrl(13, "thumb://Book/3"));  // no page known
  EXPECT_EQ(seen, "");
}

TEST(PictureCacheTest, CopyUrlsAreEscaped) {
  lumo::test::TempDir dir;
  // The folder holds a blank, a # and a %. Left bare in a file URL, the # would start a fragment
  // and the % an escape, and the URL would lead to another path.
  std::string folder = dir.path() + "Cached #1 %/";
  const std::string url = "http://img.content.test/lib/cover.png";
  PictureCache cache(folder, Hosts(), [](const std::string&) { return std::string("My Book"); });
  cache.InitialRequest(1, "file:///app/HTML/index.htm", url);
  cache.FinishedLoading(1, Reader(std::string(500, 'z')));
  ASSERT_TRUE(cache.Entry(1)->cached);
  EXPECT_EQ(cache.Entry(1)->localPath, folder + "My Book.png");
  auto replacement = cache.ReplacementUrl(1, url);
  ASSERT_TRUE(replacement);
  EXPECT_EQ(replacement->find_first_of(" #"), std::string::npos) << *replacement;
  // Decoding the URL must give back the very path of the copy, which also catches a % that was not
  // escaped.
  gchar* back = g_filename_from_uri(replacement->c_str(), nullptr, nullptr);
  ASSERT_NE(back, nullptr) << *replacement;
  EXPECT_EQ(std::string(back), cache.Entry(1)->localPath);
  g_free(back);
}

TEST(PictureCacheTest, HostsComeFromTheSettingsFile) {
  lumo::test::TempDir root;
  lumo::test::PrivateHome home(root);
  // The defaults are read before anything is written, as the values written below take their
  // place.
  PictureCacheHosts defaults = PictureCacheHostsFromSettings();
  EXPECT_EQ(defaults.contentHosts.size(), 5u);
  EXPECT_FALSE(defaults.coverHost.empty());
  const char* key = "Software/Tallmark/Pictures";
  ASSERT_TRUE(TMRVP::AddToSettingListFile(key, "ContentHost", "127.0.0.1"));
  ASSERT_TRUE(TMRVP::AddToSettingListFile(key, "ContentHost", "img.test"));
  ASSERT_TRUE(TMRVP::WriteSetting(key, "CoverHost", "covers.test"));
  PictureCacheHosts hosts = PictureCacheHostsFromSettings();
  // The two written hosts replace the five defaults instead of joining them.
  EXPECT_EQ(hosts.contentHosts, (std::vector<std::string>{"127.0.0.1", "img.test"}));
  EXPECT_EQ(hosts.coverHost, "covers.test");
  PictureCache cache("/c/", hosts);
  EXPECT_TRUE(cache.CachePath("http://127.0.0.1:8080/a.png"));
  std::string cover = cache.CachePath("http://covers.test/b/1").value_or("");
  EXPECT_EQ(cover.substr(cover.size() - 4), ".jpg") << cover;
  EXPECT_FALSE(cache.CachePath("http://images.lumostudy.com/a.png"));
}

}  // namespace
}  // namespace lumo::shell
