// Faults of real books on the way through the kit: spine items that name a place inside a file,
// missing files, spine items that are not XHTML, tables of contents pointing nowhere, and text
// that the layout broke inside a word. The last test pages through an EPUB that Debian ships.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <set>
#include <tuple>

#include "reader/kit/tests/KitHost.h"
#include "testsupport/BookFixtures.h"
#include "testsupport/TempDir.h"

using namespace kittest;
using lumo::test::TempDir;

namespace {

// Three chapter files read through a spine that names places inside them, a missing file, an
// image and a style sheet.
std::string FragmentBook(TempDir& dir) {
  lumo::test::EpubSpec spec;
  spec.version = 2;
  spec.chapters = {
      {"One", "<h2 id=\"a1\">First file</h2><p>" + lumo::test::Words(500, 1) +
                  " firstmarker.</p><h3 id=\"a2\">Second part</h3><p>" + lumo::test::Words(400, 2) +
                  "</p><h3 id=\"a3\">Third part</h3><p>" + lumo::test::Words(300, 3) + "</p>"},
      {"Two", "<h2 id=\"b1\">Second file</h2><p>" + lumo::test::Words(300, 4) +
                  " secondmarker.</p><h3 id=\"b2\">More</h3><p>" + lumo::test::Words(300, 5) +
                  "</p>"},
      {"Three", "<h2>Third file</h2><p>thirdmarker " + lumo::test::Words(200, 6) + "</p>"},
  };
  spec.spine = {
      {"ch1.xhtml"},    {"ch1.xhtml#a2"},  {"ch1.xhtml#a3"},         {"ch2.xhtml#b1"},
      {"ch2.xhtml#b2"}, {"missing.xhtml"}, {"pic.png", "image/png"}, {"style.css", "text/css"},
      {"ch3.xhtml"}};
  spec.extraNavPoints = {{"Inside one", "ch1.xhtml#a3"},
                         {"Lost id", "ch2.xhtml#nosuchid"},
                         {"Lost file", "gone.xhtml"},
                         {"Other folder", "Text/deeper/ch3.xhtml#nosuchid"},
                         {"Other folder, passed over", "Text/missing.xhtml"}};
  std::string path = dir.File("fragments.epub");
  EXPECT_TRUE(lumo::test::WriteEpub(path, spec));
  return path;
}

struct Screen {
  std::string begin, text;
  bool blank = false;
};

// Every screen from the first to the last, with its range text; a screen without characters is
// blank when it paints nothing.
std::vector<Screen> PageThrough(dpdoc::Document* doc, double width, double height, double font) {
  View view;
  auto r = doc->createRenderer(&view);
  r->setViewport(width, height, true);
  r->setFontSize(font);
  r->navigateToLocation(doc->getBeginning().get());
  std::vector<Screen> screens;
  for (int guard = 0; guard < 20000; ++guard) {
    auto b = r->getScreenBeginning();
    auto e = r->getScreenEnd();
    Screen s;
    s.begin = b->getBookmark().str();
    s.text = doc->getText(b.get(), e.get()).str();
    if (b->compare(e.get()) == 0) {
      Surface surface(static_cast<int>(width), static_cast<int>(height));
      r->paint(0, 0, surface.width, surface.height, &surface);
      s.blank = surface.allWhite();
    }
    screens.push_back(s);
    if (!r->nextPage()) break;
  }
  EXPECT_TRUE(r->isAtEnd());
  return screens;
}

int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++n;
  return n;
}

TEST(KitRealBook, FragmentSpineItemsReadTheirFileOnceWithoutBlankScreens) {
  TempDir dir;
  std::string path = FragmentBook(dir);
  Client client;
  auto doc = Open(client, path, "application/epub+zip");
  ASSERT_TRUE(client.loaded()) << (client.errors.empty() ? "" : client.errors[0]);
  EXPECT_EQ(doc->getMetadata("DC.title", 0).str(), "Generated Book");
  EXPECT_EQ(doc->getMetadata("DC.creator", 0).str(), "Test Author");
  for (double font : {12.0, 20.0}) {
    SCOPED_TRACE(font);
    auto screens = PageThrough(doc.get(), 320, 420, font);
    std::string all;
    std::set<std::string> units;
    for (const Screen& s : screens) {
      EXPECT_FALSE(s.blank) << s.begin;
      all += s.text + " ";
      units.insert(s.begin.substr(0, s.begin.rfind(':')));
    }
    // Each file once, in spine order, on screens of the units that start the files.
    EXPECT_EQ(Count(all, "firstmarker"), 1);
    EXPECT_EQ(Count(all, "secondmarker"), 1);
    EXPECT_EQ(Count(all, "thirdmarker"), 1);
    EXPECT_LT(all.find("firstmarker"), all.find("secondmarker"));
    EXPECT_LT(all.find("secondmarker"), all.find("thirdmarker"));
    EXPECT_EQ(units, (std::set<std::string>{"LK1:C0", "LK1:C3", "LK1:C8"}));
    // The same screens backwards.
    View view;
    auto r = doc->createRenderer(&view);
    r->setViewport(320, 420, true);
    r->setFontSize(font);
    r->navigateToLocation(doc->getEnd().get());
    size_t back = 1;
    while (r->previousPage()) ++back;
    EXPECT_EQ(back, screens.size());
    EXPECT_TRUE(r->isAtBeginning());
  }
  // The whole text holds each file once too.
  std::string text = doc->getText(doc->getBeginning().get(), doc->getEnd().get()).str();
  EXPECT_EQ(Count(text, "firstmarker"), 1);
  EXPECT_EQ(Count(text, "secondmarker"), 1);
  EXPECT_EQ(doc->getEnd()->getBookmark().str().rfind("LK1:C8:", 0), 0u);

  // Table entries: a place inside a file, a missing id (the file's start), a missing file (none).
  auto root = doc->getTOCRoot();
  ASSERT_TRUE(root);
  std::map<std::string, std::string> targets;
  for (int i = 0; i < root->getChildCount(); ++i) {
    auto item = root->getChild(i);
    auto at = item->getLocation();
    targets[item->getTitle().str()] = at ? at->getBookmark().str() : "";
  }
  EXPECT_EQ(targets["One"], "LK1:C0:0");
  EXPECT_EQ(targets["Two"], "LK1:C3:0");
  EXPECT_EQ(targets["Three"], "LK1:C8:0");
  EXPECT_EQ(targets["Lost id"], "LK1:C3:0");
  EXPECT_EQ(targets["Lost file"], "");
  // A file named at another path is the package's one file of that name; a file the package
  // lists but does not hold is none.
  EXPECT_EQ(targets["Other folder"], "LK1:C8:0");
  EXPECT_EQ(targets["Other folder, passed over"], "");
  ASSERT_EQ(targets["Inside one"].rfind("LK1:C0:", 0), 0u);
  // MuPDF places a target inside a file without the page's top margin: at most a line early.
  auto inside = doc->getLocationFromBookmark(targets["Inside one"]);
  std::string from = doc->getText(inside.get(), doc->getEnd().get()).str();
  EXPECT_LT(from.find("Third part"), 100u) << from.substr(0, 120);
}

// A place's page position leads back to the same place: the start of every screen of the book.
TEST(KitRealBook, PagePositionsLeadBackToTheirPlaces) {
  TempDir dir;
  std::string path = FragmentBook(dir);
  Client client;
  auto doc = Open(client, path, "application/epub+zip");
  ASSERT_TRUE(client.loaded());
  View view;
  auto r = doc->createRenderer(&view);
  r->setViewport(300, 260, true);
  r->setFontSize(15);
  r->navigateToLocation(doc->getBeginning().get());
  int screens = 0;
  do {
    auto start = r->getScreenBeginning();
    auto back = doc->getLocationFromPagePosition(start->getPositionValue());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->getBookmark().str(), start->getBookmark().str()) << start->getPositionValue();
    ++screens;
  } while (r->nextPage() && screens < 2000);
  EXPECT_GT(screens, 10);
}

// Locations written before the kit read these spine items: the units that now pass over kept
// their numbers and read as the place after them; later units are where they were.
TEST(KitRealBook, LocationsKeepTheirUnitsAndPassedOverOnesReadAsTheNextText) {
  TempDir dir;
  std::string path = FragmentBook(dir);
  Client client;
  auto doc = Open(client, path, "application/epub+zip");
  ASSERT_TRUE(client.loaded());
  struct Case {
    const char* stored;
    const char* now;
  } cases[] = {
      {"LK1:C1:0", "LK1:C3:0"}, {"LK1:C2:0", "LK1:C3:0"},   {"LK1:C4:0", "LK1:C8:0"},
      {"LK1:C5:0", "LK1:C8:0"}, {"LK1:C6:0", "LK1:C8:0"},   {"LK1:C7:4", "LK1:C8:0"},
      {"LK1:C0:0", "LK1:C0:0"}, {"LK1:C0:25", "LK1:C0:25"}, {"LK1:C8:3", "LK1:C8:3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    auto at = doc->getLocationFromBookmark(c.stored);
    ASSERT_TRUE(at);
    EXPECT_EQ(at->getBookmark().str(), c.now);
  }
  // The end of the first file and the passed-over units after it are one place.
  auto end1 = doc->getLocationFromBookmark("LK1:C3:0");
  EXPECT_EQ(doc->getLocationFromBookmark("LK1:C1:0")->compare(end1.get()), 0);
  auto third = doc->getContentIterator(dpdoc::kIteratorVarietyText,
                                       doc->getLocationFromBookmark("LK1:C8:0").get());
  EXPECT_EQ(third->next(23).str(), "Third");
  // Page positions keep one page for each passed-over unit, so stored page numbers stay put.
  double before = doc->getLocationFromBookmark("LK1:C3:0")->getPositionValue();
  double after = doc->getLocationFromBookmark("LK1:C8:0")->getPositionValue();
  int secondFilePages = static_cast<int>(after - before);
  EXPECT_GE(secondFilePages, 5);  // its own pages, one for C4 and one each for C5..C7
  EXPECT_EQ(doc->getLocationFromPagePosition(after - 1)->compare(
                doc->getLocationFromBookmark("LK1:C8:0").get()),
            0);
}

TEST(KitRealBook, BrokenTablesOfContentsAndMissingFilesStillOpenTheRest) {
  TempDir dir;
  lumo::test::EpubSpec spec;
  spec.version = 2;
  spec.ncxMissing = true;
  spec.chapters = {{"Only", "<p>lonelymarker " + lumo::test::Words(80) + "</p>"}};
  spec.spine = {{"gone.xhtml"}, {"ch1.xhtml#x"}, {"gone-too.xhtml"}};
  std::string path = dir.File("broken.epub");
  ASSERT_TRUE(lumo::test::WriteEpub(path, spec));
  Client client;
  auto doc = Open(client, path, "application/epub+zip");
  ASSERT_TRUE(client.loaded()) << (client.errors.empty() ? "" : client.errors[0]);
  EXPECT_EQ(doc->getBeginning()->getBookmark().str(), "LK1:C1:0");
  EXPECT_EQ(doc->getEnd()->getBookmark().str().rfind("LK1:C1:", 0), 0u);
  EXPECT_EQ(doc->getTOCRoot()->getChildCount(), 0);
  auto it = doc->getContentIterator(dpdoc::kIteratorVarietyText, doc->getBeginning().get());
  EXPECT_EQ(it->next(0).str(), "l");
  auto screens = PageThrough(doc.get(), 400, 500, 12);
  ASSERT_EQ(screens.size(), 1u);
  EXPECT_EQ(screens[0].text.rfind("lonelymarker", 0), 0u);
}

// Hyphenated words long enough that every layout breaks them at a hyphen somewhere.
TEST(KitRealBook, TextJoinsWordsTheLayoutBrokeAtAHyphen) {
  TempDir dir;
  lumo::test::EpubSpec spec;
  std::string compound = "alpha";
  for (const char* w : {"bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel", "india",
                        "juliett", "kilo", "lima", "mike", "november", "oscar", "papa"})
    compound += std::string("-") + w;
  std::string body = "<p>";
  for (int i = 0; i < 12; ++i)
    body += lumo::test::Words(5 + i % 4, i) + " Acquire::Check-Valid-Until=false " + compound + " ";
  body += "</p><p><code>Acquire::Check-Valid-Until=false</code> ends.</p>";
  spec.chapters = {{"Hyphens", body}};
  spec.withImage = false;
  std::string path = dir.File("hyphens.epub");
  ASSERT_TRUE(lumo::test::WriteEpub(path, spec));
  Client client;
  auto doc = Open(client, path, "application/epub+zip");
  ASSERT_TRUE(client.loaded());

  auto begin = doc->getBeginning(), end = doc->getEnd();
  std::string text = doc->getText(begin.get(), end.get()).str();
  EXPECT_EQ(text.find("- "), std::string::npos) << text;
  EXPECT_EQ(Count(text, "Acquire::Check-Valid-Until=false"), 13);
  EXPECT_EQ(Count(text, compound), 12);

  // Screens at the test's own width break elsewhere; their texts join the same way.
  int screensWithBreaks = 0;
  for (double font : {12.0, 17.0}) {
    for (const Screen& s : PageThrough(doc.get(), 260, 300, font)) {
      EXPECT_EQ(s.text.find("- "), std::string::npos) << s.text;
      if (!s.text.empty()) ++screensWithBreaks;
    }
  }
  EXPECT_GT(screensWithBreaks, 2);

  // Search finds every copy, also those broken across lines.
  int found = 0;
  auto from = doc->getBeginning();
  dpdoc::Range hit;
  while (doc->findText(from.get(), end.get(), 0, "Check-Valid-Until=false", &hit) && found < 50) {
    ++found;
    from = hit.end;
  }
  EXPECT_EQ(found, 13);

  // Read-aloud chunks and index units: no chunk ends a hyphen with a space.
  auto it = doc->getContentIterator(dpdoc::kIteratorVarietyText, begin.get());
  std::string spoken;
  int hyphens = 0;
  for (dp::String unit = it->next(19); !unit.isNull() && !unit.str().empty(); unit = it->next(19)) {
    EXPECT_NE(unit.str(), "- ");
    spoken += unit.str();
  }
  auto words = doc->getContentIterator(dpdoc::kIteratorVarietyText, begin.get());
  for (dp::String unit = words->next(23); !unit.isNull() && !unit.str().empty();
       unit = words->next(23))
    if (unit.str() == "-") ++hyphens;
  EXPECT_EQ(Count(spoken, compound), 12);
  EXPECT_EQ(hyphens, 12 * 15 + 13 * 2);
}

TEST(KitRealBook, TextDropsTheHyphensDrawnAtSoftHyphens) {
  TempDir dir;
  lumo::test::EpubSpec spec;
  spec.withImage = false;
  std::string body = "<p>";
  for (int i = 0; i < 40; ++i)
    body += lumo::test::Words(2 + i % 5, i) + " inter&#173;nation&#173;al&#173;iza&#173;tion " +
            "extra\xC2\xADordi\xC2\xADnari\xC2\xADly ";
  body += "</p>";
  spec.chapters = {{"Soft", body}};
  std::string path = dir.File("soft.epub");
  ASSERT_TRUE(lumo::test::WriteEpub(path, spec));
  Client client;
  auto doc = Open(client, path, "application/epub+zip");
  ASSERT_TRUE(client.loaded());
  auto begin = doc->getBeginning(), end = doc->getEnd();
  std::string text = doc->getText(begin.get(), end.get()).str();
  EXPECT_EQ(text.find('-'), std::string::npos) << text;
  EXPECT_EQ(Count(text, "internationalization"), 40);
  EXPECT_EQ(Count(text, "extraordinarily"), 40);
  // The drawn hyphens keep their places in the count, so offsets are those the layout gave.
  size_t visible = 0;
  for (char c : text) visible += c != ' ';
  auto counted = end->getExactPosition().sub2;  // the offset in the only chapter
  EXPECT_GT(counted, static_cast<int64_t>(visible));

  std::map<std::string, int> words;
  auto it = doc->getContentIterator(dpdoc::kIteratorVarietyText, begin.get());
  for (dp::String unit = it->next(23); !unit.isNull() && !unit.str().empty(); unit = it->next(23))
    ++words[unit.str()];
  EXPECT_EQ(words["internationalization"], 40);
  EXPECT_EQ(words["extraordinarily"], 40);
  EXPECT_EQ(words.count("-"), 0u);
  // Backwards over the same text.
  auto back = doc->getContentIterator(dpdoc::kIteratorVarietyText, end.get());
  int backWords = 0;
  for (dp::String unit = back->previous(17); !unit.isNull() && !unit.str().empty();
       unit = back->previous(17))
    backWords += unit.str() == "extraordinarily";
  EXPECT_EQ(backWords, 40);
  dpdoc::Range hit;
  EXPECT_TRUE(
      doc->findText(begin.get(), end.get(), dpdoc::kFindWholeWord, "internationalization", &hit));
}

// Each paragraph starts a page at every layout; the soft hyphens before it are drawn at other
// places at other widths, and the screen that starts with it must still begin at its first letter.
TEST(KitRealBook, ScreensBeginWhereTheyAreDrawnWhateverSoftHyphensTheLayoutBrokeAt) {
  TempDir dir;
  lumo::test::EpubSpec spec;
  spec.withImage = false;
  spec.css += " p.page { page-break-before: always; }";
  std::string body;
  for (int n = 0; n < 6; ++n) {
    body += "<p class=\"page\">marker" + std::to_string(n) + " ";
    for (int i = 0; i < 12; ++i)
      body += lumo::test::Words(1 + (i + n) % 4, i) +
              " extra&#173;ordi&#173;nari&#173;ly inter&#173;nation&#173;al ";
    body += "</p>";
  }
  spec.chapters = {{"Pages", body}};
  std::string path = dir.File("pages.epub");
  ASSERT_TRUE(lumo::test::WriteEpub(path, spec));
  Client client;
  auto doc = Open(client, path, "application/epub+zip");
  ASSERT_TRUE(client.loaded());
  for (auto [width, font] :
       {std::pair{260.0, 12.0}, std::pair{340.0, 15.0}, std::pair{600.0, 11.0}}) {
    SCOPED_TRACE(width);
    std::set<std::string> starts;
    for (const Screen& s : PageThrough(doc.get(), width, 2000, font)) {
      EXPECT_EQ(s.text.find('-'), std::string::npos) << s.text;
      if (s.text.rfind("marker", 0) == 0) starts.insert(s.text.substr(0, 7));
    }
    EXPECT_EQ(starts, (std::set<std::string>{"marker0", "marker1", "marker2", "marker3", "marker4",
                                             "marker5"}));
  }
  // The character under a point is the one drawn there: the last one of a paragraph's last screen.
  View view;
  auto r = doc->createRenderer(&view);
  r->setViewport(260, 2000, true);
  int checked = 0;
  do {
    auto b = r->getScreenBeginning(), e = r->getScreenEnd();
    std::string text = doc->getText(b.get(), e.get()).str();
    if (text.size() < 13 || text.compare(text.size() - 13, 13, "international") != 0) continue;
    auto info = r->getRangeInfo(b.get(), e.get());
    ASSERT_TRUE(info);
    ASSERT_GE(info->getBoxCount(), 1);
    dpdoc::Rectangle box;
    dpdoc::Matrix m;
    info->getBox(info->getBoxCount() - 1, 1, &box);
    info->getBoxTransform(info->getBoxCount() - 1, &m);
    double bx = box.xMax - 1, by = (box.yMin + box.yMax) / 2;
    auto under = r->hitTest(m.a * bx + m.c * by + m.e, m.b * bx + m.d * by + m.f, 0);
    ASSERT_TRUE(under);
    auto it = doc->getContentIterator(dpdoc::kIteratorVarietyText, under.get());
    EXPECT_EQ(it->next(0).str(), "l") << under->getBookmark().str();
    ++checked;
  } while (r->nextPage());
  EXPECT_GE(checked, 6);
}

// The book's own text with tags taken out: block elements as white space, entities decoded,
// white space folded.
std::string BookText(const std::string& epub) {
  std::string all;
  for (const std::string& name : lumo::test::ZipMemberNames(epub)) {
    if (name.size() < 6 || name.compare(name.size() - 6, 6, ".xhtml") != 0) continue;
    std::string x;
    if (!lumo::test::ReadZipMember(epub, name, &x)) continue;
    std::string out;
    for (size_t i = 0; i < x.size();) {
      if (x[i] == '<') {
        size_t close = x.find('>', i);
        if (close == std::string::npos) break;
        std::string tag = x.substr(i + 1, close - i - 1);
        size_t nameEnd = tag.find_first_of(" \t\n/>", tag[0] == '/' ? 1 : 0);
        std::string element = tag.substr(tag[0] == '/' ? 1 : 0, nameEnd - (tag[0] == '/' ? 1 : 0));
        static const std::set<std::string> kInline = {
            "a", "b", "i", "em", "strong", "code", "span", "tt", "sup", "sub", "small", "big", "u"};
        if (!kInline.count(element)) out += ' ';
        i = close + 1;
      } else if (x[i] == '&') {
        size_t semi = x.find(';', i);
        std::string entity = x.substr(i + 1, semi - i - 1);
        static const std::map<std::string, std::string> kNames = {
            {"lt", "<"}, {"gt", ">"}, {"amp", "&"}, {"quot", "\""}, {"apos", "'"}, {"nbsp", " "}};
        auto known = kNames.find(entity);
        out += known != kNames.end() ? known->second : std::string(" ");
        i = semi + 1;
      } else {
        out += x[i++];
      }
    }
    all += ' ' + out;
  }
  std::string folded;
  for (char c : all) {
    bool white = c == ' ' || c == '\n' || c == '\t' || c == '\r';
    if (white && (folded.empty() || folded.back() == ' ')) continue;
    folded += white ? ' ' : c;
  }
  return folded;
}

TEST(KitRealBook, DebianLiveManualPagesThroughWithoutBlankScreensOrBrokenWords) {
  const std::string path = "/usr/share/doc/live-manual/epub/live-manual.en.epub";
  struct stat st {};
  if (stat(path.c_str(), &st) != 0)
    GTEST_SKIP() << "live-manual-epub is not installed (" << path << ")";
  std::string book = BookText(path);
  ASSERT_NE(book.find("Acquire::Check-Valid-Until=false"), std::string::npos);
  Client client;
  auto doc = Open(client, path, "application/epub+zip");
  ASSERT_TRUE(client.loaded()) << (client.errors.empty() ? "" : client.errors[0]);
  for (double font : {12.0, 30.0}) {
    SCOPED_TRACE(font);
    auto screens = PageThrough(doc.get(), 600, 800, font);
    EXPECT_GT(screens.size(), 100u);
    int broken = 0;
    for (const Screen& s : screens) {
      EXPECT_FALSE(s.blank) << s.begin;
      // Every "x- y" of a screen is in the book as it stands.
      for (size_t at = s.text.find("- "); at != std::string::npos; at = s.text.find("- ", at + 2)) {
        if (at == 0 || s.text[at - 1] == ' ') continue;
        size_t from = s.text.rfind(' ', at);
        from = from == std::string::npos ? 0 : from + 1;
        size_t to = s.text.find(' ', at + 2);
        std::string part =
            s.text.substr(from, to == std::string::npos ? std::string::npos : to - from);
        if (book.find(part) == std::string::npos && ++broken < 10)
          ADD_FAILURE() << "\"" << part << "\" on " << s.begin;
      }
    }
    EXPECT_EQ(broken, 0);
  }
}

}  // namespace

// Contents entries naming a place inside a long chapter, by an id on a heading, on a block
// around it, on an anchor before it or inside it, on a span in a paragraph: each lands on that
// text, and the screen a reader shows there holds it, at any size.
TEST(KitRealBook, ContentsEntriesWithAFragmentLandOnTheirElement) {
  TempDir dir;
  lumo::test::EpubSpec spec;
  spec.version = 2;
  std::string words = lumo::test::Words(600, 1);
  spec.chapters = {
      {"One", "<h1>Chapter one</h1><p>" + words + "</p><h2 id=\"plain\">Plainhead</h2><p>" + words +
                  "</p><div id=\"block\"><h2>Blockhead</h2><p>" + words +
                  "</p></div><h2><a name=\"named\"></a>Namedhead</h2><p>" + words +
                  "</p><h2><a id=\"empty\"/>Emptyhead</h2><p>" + words +
                  "</p><p><span id=\"span\">Spanhead</span> " + words +
                  "</p><section id=\"sec\"><h2>Sec&amp;head</h2><p>" + words + "</p></section>"}};
  spec.extraNavPoints = {{"Plainhead", "ch1.xhtml#plain"}, {"Blockhead", "ch1.xhtml#block"},
                         {"Namedhead", "ch1.xhtml#named"}, {"Emptyhead", "ch1.xhtml#empty"},
                         {"Spanhead", "ch1.xhtml#span"},   {"Sec&head", "ch1.xhtml#sec"}};
  std::string path = dir.File("kinds.epub");
  ASSERT_TRUE(lumo::test::WriteEpub(path, spec));
  Client client;
  auto doc = Open(client, path, "application/epub+zip");
  ASSERT_TRUE(client.loaded());
  auto root = doc->getTOCRoot();
  ASSERT_EQ(root->getChildCount(), 7);
  for (int i = 1; i < root->getChildCount(); ++i) {
    auto item = root->getChild(i);
    std::string heading = item->getTitle().str();
    SCOPED_TRACE(heading);
    auto at = item->getLocation();
    ASSERT_TRUE(at);
    EXPECT_EQ(doc->getText(at.get(), doc->getEnd().get()).str().rfind(heading, 0), 0u);
    for (auto [width, height, font] :
         {std::tuple{320.0, 420.0, 12.0}, {500.0, 300.0, 18.0}, {600.0, 800.0, 9.0}}) {
      View view;
      auto r = doc->createRenderer(&view);
      r->setViewport(width, height, true);
      r->setFontSize(font);
      r->navigateToLocation(at.get());
      std::string screen =
          doc->getText(r->getScreenBeginning().get(), r->getScreenEnd().get()).str();
      EXPECT_NE(screen.find(heading), std::string::npos)
          << width << "x" << height << " at " << font << ": " << screen;
    }
  }
}
