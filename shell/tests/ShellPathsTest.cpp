/*
 * Covers the text handling around a start of the shell: choosing the start page and making its
 * URL, deciding which URIs count as that page, splitting and joining command lines, and turning
 * their content into tmbook links. Most tests run a table of inputs and expected outputs through
 * one function. Two need real files: the start page check, which has to see through a symbolic
 * link, and the expansion of dropped folders.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "shell/core/CommandLine.h"
#include "shell/core/ShellPaths.h"
#include "testsupport/TempDir.h"

namespace lumo::shell {
namespace {

// A relative page is placed under the program folder, an absolute path is not, and in both a blank
// becomes %20. The query is kept behind the path. Text that already is a URL, or has no path
// before its "?", comes back unchanged.
TEST(StartPageUrl, PathsBecomeFileUrlsWithTheirQuery) {
  const std::string program = "/opt/lumo/";
  struct Case {
    const char* page;
    const char* url;
  } cases[] = {
      {"HTML/index.htm?a=1", "file:///opt/lumo/HTML/index.htm?a=1"},
      {"HTML/testing/autotest.htm", "file:///opt/lumo/HTML/testing/autotest.htm"},
      {"/srv/x y.htm", "file:///srv/x%20y.htm"},
      {"http://127.0.0.1:8/x.htm", "http://127.0.0.1:8/x.htm"},
      {"?only=query", "?only=query"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MakeStartPageUrl(c.page, program), c.url) << c.page;
}

TEST(StartPageUrl, SwitchesChooseTheTestPagesAndTheLastWins) {
  EXPECT_EQ(StartPageFromArguments({}), "index.htm");
  EXPECT_EQ(StartPageFromArguments({"/test"}), "test.htm");
  EXPECT_EQ(StartPageFromArguments({"/autotest"}), "testing/autotest.htm");
  EXPECT_EQ(StartPageFromArguments({"/autotest", "/test"}), "test.htm");
  // Switches need the slash and the exact case, so neither of these counts and the normal page
  // stays.
  EXPECT_EQ(StartPageFromArguments({"/TEST", "test"}), "index.htm");
}

// The argument after the switch is its path, and both are removed while the others keep their
// order: from /autotest, /scenario, "a b.js", /test the rest is /autotest, /test.
TEST(StartPageUrl, TheScenarioSwitchTakesItsPathOutOfTheCommandLine) {
  struct Case {
    std::vector<std::string> arguments;
    std::string path;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, "", {}},
      {{"/scenario", "/tmp/s.js"}, "/tmp/s.js", {}},
      {{"/scenario", "/tmp/s.js", "tmbook:open?ean=1"}, "/tmp/s.js", {"tmbook:open?ean=1"}},
      {{"/autotest", "/scenario", "a b.js", "/test"}, "a b.js", {"/autotest", "/test"}},
      {{"/scenario"}, "", {}},  // no path: nothing to run, and no switch left as a link
      {{"tmbook:import?file=/x.epub"}, "", {"tmbook:import?file=/x.epub"}},
  };
  for (const auto& c : cases) {
    ScenarioSwitch got = ScenarioFromArguments(c.arguments);
    EXPECT_EQ(got.path, c.path) << testing::PrintToString(c.arguments);
    EXPECT_EQ(got.rest, c.rest) << testing::PrintToString(c.arguments);
  }
  // The scenario is the body of an async function whose value is the result.
  std::string body = ScenarioFunctionBody("return 42;");
  // These look only for the presence of the helper, the script and the result wrapper, not for
  // their order.
  EXPECT_NE(body.find("async function waitFor"), std::string::npos);
  EXPECT_NE(body.find("return 42;"), std::string::npos);
  EXPECT_NE(body.find("return JSON.stringify({result"), std::string::npos);
}

// Which paths lie inside the folder is the rule of port/PathInside, tested there; here the
// start page's own part: a local file URI, its query and fragment set aside.
TEST(TrustedStartPage, OnlyFilesInsideTheHtmlFolder) {
  lumo::test::TempDir dir;
  std::string html = dir.path() + "HTML/";
  dir.Write("HTML/index.htm", "x");
  dir.Write("outside.htm", "x");
  // By its name link.htm lies inside the HTML folder, but it resolves to the file outside, so a
  // comparison of path text alone would accept it.
  ASSERT_EQ(symlink((dir.path() + "outside.htm").c_str(), (html + "link.htm").c_str()), 0);
  // The path begins with a slash, which gives the three slashes of a file URI with an empty host.
  // Such a host or localhost is accepted, otherhost is not.
  std::string base = "file://" + dir.path();
  struct Case {
    std::string uri;
    bool trusted;
  } cases[] = {
      {base + "HTML/index.htm", true},
      {base + "HTML/index.htm?x=1#top", true},
      {"file://localhost" + dir.path() + "HTML/index.htm", true},
      {base + "HTML/../outside.htm", false},
      {base + "HTML/link.htm", false},
      {base + "HTML/", false},
      {base + "HTML/missing.htm", false},
      {base + "HTML/index.htm%2F..%2F..%2Foutside.htm", false},
      {base + "HTML/%2E%2E/outside.htm", false},
      {"file://otherhost" + dir.path() + "HTML/index.htm", false},
      {"http://127.0.0.1" + dir.path() + "HTML/index.htm", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsTrustedStartPageUri(c.uri, html), c.trusted) << c.uri;
  // Without an HTML folder no page is accepted, not even one that exists.
  EXPECT_FALSE(IsTrustedStartPageUri(base + "HTML/index.htm", ""));
}

// Backslashes matter only in front of a quote: two of them give one backslash and the quote still
// opens a quoted part, one makes the quote literal, and in a\b it stays as it is. A doubled quote
// inside quotes gives one quote.
TEST(CommandLine, SplitFollowsTheQuotingRulesAndJoinRoundTrips) {
  struct Case {
    const char* text;
    std::vector<std::string> args;
  } cases[] = {
      {"a b\tc", {"a", "b", "c"}},
      {"\"a b\" c", {"a b", "c"}},
      {"a\\\\\"b c\"", {"a\\b c"}},
      {"a\\\"b", {"a\"b"}},
      {"a\\b", {"a\\b"}},
      {"\"say \"\"hi\"\"\"", {"say \"hi\""}},
      {"  ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitCommandLine(c.text), c.args) << c.text;
  // Each entry is a trap for joining: the empty argument, for one, would vanish if it were written
  // without quotes.
  std::vector<std::string> tricky{"plain",         "with blank", "quote\"inside",
                                  "back\\slash\\", "",           "sendto:"};
  EXPECT_EQ(SplitCommandLine(JoinCommandLine(tricky)), tricky);
}

// Only library files with absolute paths are kept, and the extension is matched without regard to
// case, so x.PDF stays and notes.txt goes. If none is left the link is still made, with no file in
// it. The blank after "sendto:" is part of the form: "sendto:x" passes through untouched.
TEST(CommandLine, SendToBecomesAnImportLinkOfTheLibraryFiles) {
  EXPECT_EQ(ProtocolTextFromCommandLine("sendto: \"/b/My Book.epub\" /b/notes.txt /b/x.PDF"),
            "tmbook:import?file=/b/My%20Book.epub&file=/b/x.PDF");
  EXPECT_EQ(ProtocolTextFromCommandLine("sendto: relative.epub /b/notes.txt"), "tmbook:import?");
  EXPECT_EQ(ProtocolTextFromCommandLine("tmbook:open?ean=1"), "tmbook:open?ean=1");
  EXPECT_EQ(ProtocolTextFromCommandLine("sendto:x"), "sendto:x");
}

// A link comes as one argument; the command line quotes it when it holds a blank or a quote.
TEST(CommandLine, ALinkWithBlanksOrQuotesReachesThePageAsItWasOpened) {
  for (const std::string link : {"tmbook:search?q=live manual", "tmbook:search?q=say \"hi\"",
                                 "TMBOOK:sync", "tmbook:import?file=/a\\b c.pdf"}) {
    EXPECT_EQ(ProtocolTextFromCommandLine(JoinCommandLine({link})), link);
  }
  // Anything else stays as the command line had it.
  EXPECT_EQ(ProtocolTextFromCommandLine(JoinCommandLine({"tmbook:a", "b"})), "tmbook:a b");
  EXPECT_EQ(ProtocolTextFromCommandLine("\"not a link\""), "\"not a link\"");
}

// The opener's folder is put in front of relative file values and encoded along with them: "my
// books" becomes my%20books and the plus sign %2B. An existing %20 is not encoded twice, "../" is
// kept rather than folded, and empty values and other parameters stay.
TEST(CommandLine, RelativeFilesOfALinkAreTheOpenersFolders) {
  struct Case {
    const char* link;
    const char* made;
  } cases[] = {
      {"tmbook:import?file=book.epub", "tmbook:import?file=/home/u/my%20books/book.epub"},
      {"tmbook:import?file=../a%20b.pdf&file=/abs/c.pdf",
       "tmbook:import?file=/home/u/my%20books/../a%20b.pdf&file=/abs/c.pdf"},
      {"tmbook:print?file=x+y.pdf", "tmbook:print?file=/home/u/my%20books/x%2By.pdf"},
      {"tmbook:open?ean=9790000000019", "tmbook:open?ean=9790000000019"},
      {"tmbook:import?file=", "tmbook:import?file="},
      {"sendto: a.epub", "sendto: a.epub"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(WithAbsoluteFiles(c.link, "/home/u/my books"), c.made) << c.link;
  // With no folder to start from, the link is left alone.
  EXPECT_EQ(WithAbsoluteFiles("tmbook:import?file=a.pdf", ""), "tmbook:import?file=a.pdf");
}

}  // namespace
}  // namespace lumo::shell

namespace lumo::shell {
namespace {

TEST(DroppedFiles, FoldersGiveEveryFileBeneathThemInTheirPlace) {
  lumo::test::TempDir dir;
  std::string a = dir.Write("a.epub", "x");
  dir.Write("folder/one.pdf", "x");
  dir.Write("folder/sub/two.txt", "x");
  std::string b = dir.Write("b.txt", "x");
  std::vector<std::string> out = ExpandDroppedPaths({a, dir.path() + "folder", b});
  // The two files named directly plus the two beneath the folder; an entry for folder or sub
  // itself would raise the count.
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out.front(), a);
  EXPECT_EQ(out.back(), b);
  for (size_t i = 1; i < 3; ++i) {
    // The 7 is the length of "folder/". Only this prefix is checked, so the two files may come in
    // either order.
    EXPECT_EQ(out[i].compare(0, dir.path().size() + 7, dir.path() + "folder/"), 0) << out[i];
    EXPECT_NE(out[i].back(), '/');
  }
}

}  // namespace
}  // namespace lumo::shell
