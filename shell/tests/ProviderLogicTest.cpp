/*
 * Checks the small pieces of logic behind the shell: frame colours, dialog filters, the printer
 * list, colour and text helpers, and the undo stack. Most tests pass fixed values in and compare
 * the results. The printer cache is one shared instance, so its test empties it before and after
 * use, and the undo test depends on the order in which steps are registered and run.
 */
#include <gtest/gtest.h>

#include <thread>

#include "shell/core/ProviderLogic.h"
#include "shell/core/ShellHelpers.h"
#include "shell/core/UndoStack.h"

namespace lumo::shell {
namespace {

TEST(FrameColours, FourteenValuesInBgrOrderWithMissingOnesIgnored) {
  TMRVP_ColorMap active{{"outermostframecolor", 0x112233}, {"captiontextcolorshadow", 0xABCDEF}};
  TMRVP_ColorMap inactive{{"framelowlightcolor", 0xFF0000}};
  std::vector<uint32_t> values = FrameColourValues(active, inactive);
  ASSERT_EQ(values.size(), 14u);
  // Red and blue change places: 0x112233 becomes 0x332211. The two active colours land in slots 0
  // and 6, the inactive one in slot 9, and a slot without a colour holds kNoColour.
  EXPECT_EQ(values[0], 0x332211u);
  for (int i = 1; i < 6; ++i) EXPECT_EQ(values[i], kNoColour);
  EXPECT_EQ(values[6], 0xEFCDABu);
  EXPECT_EQ(values[9], 0x0000FFu);
  EXPECT_EQ(FrameColourValues({}, {}), std::vector<uint32_t>(14, kNoColour));
}

TEST(DialogFilter, PairsOfDescriptionAndPattern) {
  // The bar at the end adds no third pair, and a text without a bar gives no pair at all.
  auto pairs = ParseDialogFilter("Books|*.epub;*.pdf|All|*.*|");
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0], std::make_pair(std::string("Books"), std::string("*.epub;*.pdf")));
  EXPECT_EQ(pairs[1].second, "*.*");
  EXPECT_TRUE(ParseDialogFilter("*.epub").empty());
  EXPECT_TRUE(ParseDialogFilter("").empty());
}

TEST(PrinterCache, SkipsCaptureQueuesMarksTheExactDefaultAndFillsOnce) {
  PrinterCache& cache = PrinterCache::Instance();
  cache.Clear();
  int enumerations = 0;
  cache.SetEnumerator([&](std::vector<std::string>& names, std::string& defaultName) {
    ++enumerations;
    // The two names containing "lumo" in whatever case and the empty one are dropped. Office stays
    // at 0 and office at 1, and these are the positions FindPrinter returns. The default is
    // matched by exact case, so only office is marked.
    names = {"Office", "LumoStudy Printer", "my LUMO queue", "office", ""};
    defaultName = "office";
    return true;
  });
  std::vector<PrinterName> list;
  cache.GetPrinters(list);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "Office");
  EXPECT_FALSE(list[0].isDefault);
  EXPECT_TRUE(list[1].isDefault);
  list.clear();
  cache.GetPrinters(list);
  EXPECT_EQ(enumerations, 1);
  EXPECT_EQ(cache.FindPrinter("office"), 1);
  EXPECT_EQ(cache.FindPrinter("Offic"), -1);
  // The print worker looks printers up while the UI thread lists them.
  std::thread worker([&] {
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(cache.FindPrinter("Office"), 0);
  });
  for (int i = 0; i < 1000; ++i) {
    std::vector<PrinterName> more;
    cache.GetPrinters(more);
  }
  worker.join();
  // The enumerator refers to a local counter, so it must leave the shared cache before the test
  // returns.
  cache.SetEnumerator(nullptr);
  cache.Clear();
}

TEST(Helpers, BlendsPerChannelAndKeepsTheDefaultHighlight) {
  // The number is the first colour's share in percent, rounded down: 255 * 30 / 100 is 76, or
  // 0x4C, in each channel.
  EXPECT_EQ(BlendColour(0xFFFFFF, 0x000000, 30), 0x4C4C4Cu);
  EXPECT_EQ(BlendColour(0x0000FF, 0xFF0000, 50), 0x7F007Fu);
  EXPECT_EQ(BlendUnlessDefaultHighlight(0xCBF9CB, 0, 30), 0xCBF9CBu);
  EXPECT_EQ(BlendUnlessDefaultHighlight(0xFFFFFF, 0, 30), 0x4C4C4Cu);
  // The cut falls at byte 5 of 7, inside the third character, and leaves its first byte. A limit
  // of 0 means no cut.
  EXPECT_EQ(CutToBytes("\xC3\xA4\xC3\xB6\xC3\xBC\x21", 5), "\xC3\xA4\xC3\xB6\xC3");
  EXPECT_EQ(CutToBytes("abc", 0), "abc");
  EXPECT_GT(NowMilliseconds(), 1700000000000ull);
}

TEST(Helpers, LandscapeOnlyWhenStrictlyWider) {
  struct Case {
    int width, height;
    bool landscape;
  } cases[] = {{1280, 800, true}, {800, 800, false}, {800, 1280, false}, {801, 800, true}};
  for (const Case& c : cases)
    EXPECT_EQ(IsLandscapeScreen(c.width, c.height), c.landscape) << c.width << "x" << c.height;
}

TEST(Helpers, CodePageConversions) {
  // "café €": the euro sign is 0x80 in 1252 and missing from 437.
  const std::string utf8 = "caf\xC3\xA9 \xE2\x82\xAC";
  const std::u16string wide = u"caf\u00E9 \u20AC";
  struct Case {
    unsigned page;
    std::string narrow;
  } cases[] = {
      {kCodePageSystem, utf8}, {kCodePageUtf8, utf8}, {1252, "caf\xE9 \x80"}, {437, "caf\x82 ?"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    EXPECT_EQ(WideToCodePage(wide, c.page), c.narrow);
    // Page 437 turned the euro sign into a question mark, so the way back cannot restore the text.
    if (c.page != 437) {
      EXPECT_EQ(CodePageToWide(c.narrow, c.page), wide);
    }
    EXPECT_EQ(ConvertCodePage(c.narrow, c.page, kCodePageUtf8, 0),
              c.page == 437 ? std::string("caf\xC3\xA9 ?") : utf8);
  }
  // A byte that is no character of the page, and a page with no converter.
  EXPECT_EQ(CodePageToWide("a\x81", 1252), u"a\uFFFD");
  EXPECT_EQ(CodePageToWide("abc", 4711), u"");
  EXPECT_EQ(WideToCodePage(u"abc", 4711), "");
  EXPECT_EQ(CodePageToWide("", 1252), u"");
  // Cut to the byte, even inside a character.
  EXPECT_EQ(Utf8ToAnsi(utf8, 4), "caf\xC3");
  // A null pointer gives an empty string.
  EXPECT_EQ(Utf8ToAnsi(static_cast<const char*>(nullptr), 0), "");
  EXPECT_EQ(AnsiToUtf8(utf8, 0), utf8);
  EXPECT_EQ(AnsiToWide(utf8), wide);
}

TEST(UndoStack, UndoBecomesRedoAndANewEditClearsTheRedoSteps) {
  UndoStack stack;
  std::vector<std::string> done;
  int target = 0;
  int other = 0;
  std::function<void(std::string)> edit;
  edit = [&](std::string name) {
    // The step runs after edit has returned, so it keeps its own copy of the name. Running it
    // calls edit again, and what is registered during an undo goes to the redo side.
    stack.Register({&target, name, [&, name] {
                      done.push_back(name);
                      edit("re-" + name);  // what the undo registers becomes the redo step
                    }});
  };
  EXPECT_FALSE(stack.CanUndo());
  stack.Undo();  // nothing to undo
  edit("typing");
  stack.Undo();
  EXPECT_EQ(done, std::vector<std::string>{"typing"});
  EXPECT_TRUE(stack.CanRedo());
  edit("more typing");
  EXPECT_FALSE(stack.CanRedo());
  stack.Register({&other, "other", [&] { done.push_back("other"); }});
  stack.Register({&target, "last", [&] { done.push_back("last"); }});
  // This takes out "more typing" and "last" and leaves "other", which has another target. The
  // first Undo runs it; the second finds nothing and does nothing.
  stack.RemoveAllWithTarget(&target);
  stack.Undo();
  stack.Undo();
  EXPECT_EQ(done.back(), "other");
  EXPECT_FALSE(stack.CanUndo());
}

}  // namespace
}  // namespace lumo::shell
