// Books made to break readers: each is refused with an error naming the limit, or opens, and the
// process goes on.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KIT_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KIT_TEST_ASAN 1
#endif
#ifdef KIT_TEST_ASAN
// The sanitizer runtime's own call (gcc ships no header for it).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*onMalloc)(const volatile void*,
                                                                          size_t),
                                                         void (*onFree)(const volatile void*));
#endif

#include "reader/kit/tests/KitHost.h"
#include "testsupport/BookFixtures.h"
#include "testsupport/HostileFiles.h"
#include "testsupport/TempDir.h"

using namespace kittest;
using lumo::test::RawZipMember;
using lumo::test::TempDir;

namespace {

std::string FirstError(const Client& client) {
  return client.errors.empty() ? "" : client.errors[0];
}

// The largest single allocation made while one is alive, seen through the address sanitizer's
// hooks; without the sanitizer nothing is seen and watching() is false.
class LargestAllocation {
 public:
  LargestAllocation() {
#ifdef KIT_TEST_ASAN
    static const bool installed =
        __sanitizer_install_malloc_and_free_hooks(&OnMalloc, &OnFree) != 0;
    watching_ = installed;
#endif
    largest_ = 0;
    active_ = true;
  }
  ~LargestAllocation() { active_ = false; }
  bool watching() const { return watching_; }
  size_t bytes() const { return largest_; }

 private:
  static void OnMalloc(const volatile void*, size_t size) {
    if (!active_) return;
    size_t seen = largest_;
    while (size > seen && !largest_.compare_exchange_weak(seen, size)) {
    }
  }
  static void OnFree(const volatile void*) {}
  static inline std::atomic<bool> active_{false};
  static inline std::atomic<size_t> largest_{0};
  bool watching_ = false;
};

}  // namespace

TEST(KitHostile, PdfPageCountIsBoundByTheFile) {
  TempDir dir;
  for (long long claim : {2147483647LL, 1000000LL, 0LL, -5LL}) {
    SCOPED_TRACE(claim);
    std::string path = dir.Write("claim.pdf", lumo::test::PdfClaimingPages(claim));
    Client client;
    auto doc = Open(client, path, "application/pdf");
    ASSERT_TRUE(doc);
    if (!client.loaded()) {
      EXPECT_EQ(FirstError(client).rfind("E_", 0), 0u) << FirstError(client);
      continue;
    }
    // The file holds five objects: it cannot hold more pages than that.
    EXPECT_GE(doc->getPageCount(), 1.0);
    EXPECT_LE(doc->getPageCount(), 5.0);
    auto end = doc->getEnd();
    ASSERT_TRUE(end);
    EXPECT_FALSE(doc->getText(doc->getBeginning().get(), end.get()).isNull());
  }
}

// MuPDF sizes its page map by the claimed count when it reads the outline and its links: the
// claim must not become an allocation of that size (two billion pages would be 16 GB).
TEST(KitHostile, PdfPageCountClaimSizesNoAllocation) {
  TempDir dir;
  for (long long claim : {2147483647LL, 100000000LL}) {
    SCOPED_TRACE(claim);
    std::string path = dir.Write("claim.pdf", lumo::test::PdfClaimingPages(claim, true));
    LargestAllocation largest;
    Client client;
    auto doc = Open(client, path, "application/pdf");
    ASSERT_TRUE(doc);
    ASSERT_TRUE(client.loaded()) << FirstError(client);
    auto toc = doc->getTOCRoot();
    ASSERT_TRUE(toc);
    ASSERT_EQ(toc->getChildCount(), 1);
    auto entry = toc->getChild(0)->getLocation();
    ASSERT_TRUE(entry);
    EXPECT_LT(entry->getPositionValue(), 1.0);  // on the one page
    if (largest.watching()) {
      EXPECT_LT(largest.bytes(), size_t{64} << 20);
    }
  }
}

// A PDF's outline gives a table of contents cut at the depth limit (256 levels) and the entry
// limit (16,384 entries), and one whose /Next or /First leads back ends where it would repeat.
// The book opens either way and the entries read are the outline's own, in order.
TEST(KitHostile, PdfOutlineIsCutAtTheLimitsAndLoopsEnd) {
  using lumo::test::OutlineShape;
  struct Case {
    const char* name;
    OutlineShape shape;
    int count;
    int depth, entries;  // of the table of contents
  } cases[] = {
      {"deep", OutlineShape::kDeep, 3, 3, 3},
      {"deeper than the limit", OutlineShape::kDeep, 4000, 256, 256},
      {"far deeper than the limit", OutlineShape::kDeep, 20000, 256, 256},
      {"wide", OutlineShape::kWide, 40, 1, 40},
      {"more entries than the limit", OutlineShape::kWide, 20000, 1, 16384},
      {"next loop", OutlineShape::kNextLoop, 40, 1, 40},
      {"first loop", OutlineShape::kFirstLoop, 40, 40, 40},
      {"first loop below the limit", OutlineShape::kFirstLoop, 2000, 256, 256},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.Write("outline.pdf", lumo::test::PdfWithOutline(c.shape, c.count));
    Client client;
    auto doc = Open(client, path, "application/pdf");
    ASSERT_TRUE(doc);
    ASSERT_TRUE(client.loaded()) << FirstError(client);
    auto root = doc->getTOCRoot();
    ASSERT_TRUE(root);
    int depth = 0;
    for (auto item = root; item->getChildCount() > 0; item = item->getChild(0)) ++depth;
    EXPECT_EQ(depth, c.depth);
    // Every entry, in reading order, without recursion.
    std::vector<dp::ref<dpdoc::TOCItem>> pending{root};
    int entries = 0;
    bool inOrder = true, targeted = true;
    while (!pending.empty()) {
      auto item = pending.back();
      pending.pop_back();
      for (int i = item->getChildCount() - 1; i >= 0; --i) pending.push_back(item->getChild(i));
      if (item.get() == root.get()) continue;
      ++entries;
      inOrder = inOrder && item->getTitle().str() == std::to_string(entries);
      targeted = targeted && item->getLocation();
    }
    EXPECT_EQ(entries, c.entries);
    EXPECT_TRUE(inOrder);
    EXPECT_TRUE(targeted);
  }
}

// A file without a cross-reference table whose outline entry fails to parse: MuPDF repairs the
// file again while the kit reads the outline; the entry stays, and the leak checker sees no page
// object lost on the way.
TEST(KitHostile, OutlineOfARepairedFileWithABrokenEntry) {
  const std::string pdf =
      "1 0 obj\n<< /Type /Catalog /Pages 2 0 R /Outlines 4 0 R >>\n"
      "2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\n"
      "3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>\n"
      "4 0 obj\n<< /Title (33) /Parent 36 0 R /First 38 0 R /Last 38 0 R /Dest [3 0 R /Fit] >>\n"
      "38 0 obj\n<< /Title (34) /Parent 37 0 R /First 39 0 R /Last 39 0 R /Dest [000 n \n03 0 R /Fit] >>";
  TempDir dir;
  Client client;
  auto doc = Open(client, dir.Write("repaired.pdf", pdf), "application/pdf");
  ASSERT_TRUE(doc);
  ASSERT_TRUE(client.loaded()) << FirstError(client);
  auto root = doc->getTOCRoot();
  ASSERT_TRUE(root);
  ASSERT_GE(root->getChildCount(), 1);
  EXPECT_EQ(root->getChild(0)->getTitle().str(), "34");
}

// Outline entries that alternate between more pages than the kit keeps the text of still lead to
// the line they name (each page's text is read once, not once per entry).
TEST(KitHostile, OutlineAlternatingBetweenManyPagesLeadsToItsLines) {
  constexpr int kPages = 60, kEntries = 600;
  lumo::test::PdfSpec spec;
  for (int p = 0; p < kPages; ++p)
    spec.pages.push_back({{"top " + std::to_string(p), "second line", "third"}, {}});
  for (int i = 0; i < kEntries; ++i)
    spec.outline.push_back({std::to_string(i), i % kPages, {}, 1 + i / kPages % 2});
  TempDir dir;
  Client client;
  auto doc =
      Open(client, dir.Write("alternating.pdf", lumo::test::MakePdf(spec)), "application/pdf");
  ASSERT_TRUE(doc);
  ASSERT_TRUE(client.loaded()) << FirstError(client);
  auto root = doc->getTOCRoot();
  ASSERT_EQ(root->getChildCount(), kEntries);
  for (int i = 0; i < kEntries; ++i) {
    SCOPED_TRACE(i);
    auto location = root->getChild(i)->getLocation();
    ASSERT_TRUE(location);
    int page = i % kPages;
    std::string top = "top " + std::to_string(page);
    // From the page's start to the target: the lines above the one the entry names.
    auto start = doc->getLocationFromBookmark(dp::String("LK1:P" + std::to_string(page) + ":0"));
    ASSERT_TRUE(start);
    EXPECT_EQ(doc->getText(start.get(), location.get()).str(),
              i / kPages % 2 ? top + " second line" : top);
  }
}

TEST(KitHostile, EpubPastTheLimitsIsRefusedWithTheLimitNamed) {
  struct Case {
    const char* name;
    RawZipMember chapter;
    std::vector<RawZipMember> extra;
    const char* error;  // empty: the book opens
  } cases[] = {
      {"deep chapter",
       {"", lumo::test::NestedChapter(200000)},
       {},
       "E_DOC_LIMIT OEBPS/c1.xhtml nests"},
      {"deep spans in a chapter named as a picture",
       {"", lumo::test::NestedChapter(20)},
       {{"OEBPS/x.png", "<svg>" + lumo::test::NestedMarkup(100000, "g") + "</svg>"}},
       "E_DOC_LIMIT OEBPS/x.png nests"},
      {"deep package file",
       {"", lumo::test::NestedChapter(3)},
       {{"OEBPS/extra.opf", lumo::test::NestedMarkup(100000, "metadata")}},
       "E_DOC_LIMIT OEBPS/extra.opf"},
      {"unclosed paragraphs are not nesting",
       {"", "<html><body>" +
                [] {
                  std::string s;
                  for (int i = 0; i < 3000; ++i) s += "<p>para " + std::to_string(i);
                  return s;
                }() +
                "</body></html>"},
       {},
       ""},
      {"chapter that inflates to 1 GiB",
       {"", "", true, -1, 1ull << 30, 'a'},
       {},
       "E_DOC_LIMIT OEBPS/c1.xhtml unpacks to more than 256 MiB"},
      {"chapter of 20 MiB text",
       {"", "", true, -1, 20ull << 20, 'a'},
       {},
       "E_DOC_LIMIT OEBPS/c1.xhtml holds more than 16 MiB of text"},
      {"a font above the text limit is no text",
       {"", lumo::test::NestedChapter(2)},
       {{"OEBPS/big.ttf", std::string("\0\1\0\0", 4), true, -1, 20ull << 20, '\0'}},
       ""},
      {"a book of many big pictures",
       {"", lumo::test::NestedChapter(2)},
       [] {
         std::vector<RawZipMember> pictures;
         for (int i = 0; i < 9; ++i)
           pictures.push_back(
               {"OEBPS/p" + std::to_string(i) + ".png", "\x89PNG", true, 250ll << 20});
         return pictures;
       }(),
       "E_DOC_LIMIT the book unpacks to more than 2048 MiB"},
  };
  TempDir dir;
  {
    std::string path = dir.Write("spine.epub", lumo::test::MakeRepeatedSpineEpub(200000));
    Client client;
    auto doc = Open(client, path, "application/epub+zip");
    ASSERT_TRUE(doc);
    EXPECT_FALSE(client.loaded());
    EXPECT_EQ(FirstError(client), "E_DOC_LIMIT the book has more than 5000 chapters");
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.Write("hostile.epub", lumo::test::MakeRawEpub(c.chapter, c.extra));
    Client client;
    auto doc = Open(client, path, "application/epub+zip");
    ASSERT_TRUE(doc);
    if (!*c.error) {
      EXPECT_TRUE(client.loaded()) << FirstError(client);
      continue;
    }
    EXPECT_FALSE(client.loaded());
    EXPECT_EQ(FirstError(client).rfind(c.error, 0), 0u) << FirstError(client);
    EXPECT_EQ(client.states.back(), dpdoc::kLoadingFailed);
  }
}

// A chapter that is not well-formed, with an end tag without a name right before an element of
// a name MuPDF's HTML5 parser does not know (which crashes that parser), reads as HTML reads it:
// the nameless end tags are dropped. The same text inside a comment stays as it was.
TEST(KitHostile, NamelessEndTagBeforeUnknownElementReadsAsHtml) {
  struct Case {
    const char* chapter;
    const char* text;
  } cases[] = {
      {"</><e>", ""},
      {"<html><body><p>before</><e>after</e></></><x>end</x></p></body></html>", "beforeafterend"},
      {"<html><body><p>one <!-- </><e> --> two</p></body></html>", "one two"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chapter);
    std::string path = dir.Write("nameless.epub", lumo::test::MakeRawEpub({"", c.chapter}));
    Client client;
    auto doc = Open(client, path, "application/epub+zip");
    ASSERT_TRUE(doc);
    ASSERT_TRUE(client.loaded()) << FirstError(client);
    EXPECT_EQ(doc->getText(doc->getBeginning().get(), doc->getEnd().get()).str(), c.text);
  }
}

// A chapter just inside the depth limit is laid out (the guard must leave room for real books),
// and one whose directory claims less than it holds fails inside MuPDF without reading it all.
TEST(KitHostile, EpubJustInsideTheLimitsOpens) {
  TempDir dir;
  std::string path =
      dir.Write("deep.epub", lumo::test::MakeRawEpub({"", lumo::test::NestedChapter(250)}));
  Client client;
  auto doc = Open(client, path, "application/epub+zip");
  ASSERT_TRUE(doc);
  ASSERT_TRUE(client.loaded()) << FirstError(client);
  EXPECT_EQ(doc->getText(doc->getBeginning().get(), doc->getEnd().get()).str(), "deep");

  std::string lying =
      dir.Write("lying.epub", lumo::test::MakeRawEpub({"", "", true, 4000, 1ull << 30, 'a'}));
  Client second;
  auto other = Open(second, lying, "application/epub+zip");
  ASSERT_TRUE(other);
  if (second.loaded()) {
    EXPECT_LE(other->getPageCount(), 4.0);
  } else {
    EXPECT_EQ(FirstError(second).rfind("E_DOC_CORRUPT", 0), 0u) << FirstError(second);
  }
}

// A chapter whose member holds more than the zip directory claims cannot be laid out; its screen
// paints blank, and (under the leak checker) no page of the failed layout stays behind.
TEST(KitHostile, ChapterThatCannotBeLaidOutPaintsBlank) {
  TempDir dir;
  std::string path = dir.Write(
      "short.epub", lumo::test::MakeRawEpub({"", "<html><body>text</body></html>", true, 3}));
  Client client;
  auto doc = Open(client, path, "application/epub+zip");
  ASSERT_TRUE(doc);
  if (!client.loaded()) {
    EXPECT_EQ(FirstError(client).rfind("E_DOC_CORRUPT", 0), 0u) << FirstError(client);
    return;
  }
  View view;
  auto renderer = doc->createRenderer(&view);
  ASSERT_TRUE(renderer);
  Surface surface(100, 100);
  for (int i = 0; i < 3; ++i) renderer->paint(0, 0, 100, 100, &surface);
  EXPECT_EQ(std::count(surface.pixels.begin(), surface.pixels.end(), 255), 100 * 100 * 3);
}

TEST(KitHostile, ShippedBooksKeepTheLimits) {
  for (const char* path : {"/usr/share/doc/live-manual/epub/live-manual.en.epub",
                           "/usr/share/doc/live-manual/epub/live-manual.ja.epub"}) {
    SCOPED_TRACE(path);
    if (TempDir::Read(path).empty()) GTEST_SKIP() << "not installed";
    Client client;
    auto doc = Open(client, path, "application/epub+zip");
    ASSERT_TRUE(doc);
    EXPECT_TRUE(client.loaded()) << FirstError(client);
  }
}

// What MuPDF meets in a damaged book reaches the host under the names it maps: while the book
// loads in its error list, and while a page is read or painted through onDocumentError.
TEST(KitHostile, DamageIsReportedUnderItsKitName) {
  TempDir dir;
  struct Case {
    const char* file;
    std::string bytes;
    const char* mime;
    const char* name;
  };
  const Case cases[] = {
      {"short.epub", lumo::test::MakeRawEpub({"", "<html><body>text</body></html>", true, 3}),
       "application/epub+zip", "E_STREAM_ERROR"},
      {"kids.pdf", lumo::test::PdfWithDamagedPageTree(false), "application/pdf",
       "W_PKG_PAGEMAP_UNREADABLE"},
      {"tree.pdf", lumo::test::PdfWithDamagedPageTree(true), "application/pdf",
       "W_PKG_PAGEMAP_UNREADABLE"},
      {"type3.pdf", lumo::test::PdfWithFailingType3Font(), "application/pdf",
       "F_PDF_T3_DOC_EXCEPTION"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Client client;
    auto doc = Open(client, dir.Write(c.file, c.bytes), c.mime);
    ASSERT_TRUE(doc);
    std::vector<std::string> seen;
    for (const dp::String& e : doc->getErrorList()) seen.push_back(e.str());
    if (client.loaded()) {
      View view;
      auto renderer = doc->createRenderer(&view);
      ASSERT_TRUE(renderer);
      Surface surface(100, 100);
      for (int page = 0; page < doc->getPageCount(); ++page) {
        renderer->navigateToLocation(
            doc->getLocationFromBookmark(dp::String("LK1:P" + std::to_string(page) + ":0")).get());
        renderer->paint(0, 0, 100, 100, &surface);
        doc->getText(doc->getBeginning().get(), doc->getEnd().get());
      }
    }
    seen.insert(seen.end(), client.errors.begin(), client.errors.end());
    std::string all;
    for (const std::string& e : seen) all += e + "\n";
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [&](const std::string& e) {
      return e.rfind(c.name, 0) == 0;
    })) << all;
  }
}
