/*
 * Checks the texts and looks that dialogs derive from their messages, and the frame colours kept
 * in a key/value store. The text tests pass literals and mostly compare whole strings, so a change
 * of wording, spacing or pause markup shows here. The colour tests back a FrameColourStore with
 * lambdas over a local map. One loads missing and malformed values, the other saves from one
 * FrameColours and loads into a second to show the round trip.
 */
#include "shell/updates/DialogTexts.h"

#include <gtest/gtest.h>

#include <fstream>

#include "shell/updates/FrameColors.h"
#include "shell/updates/ShellStrings.h"
#include "testsupport/TempDir.h"

namespace lumo::shell {
namespace {

// The match is case-sensitive and finds the word inside the text: "An error occurred" gets the
// error icon, while "Error opening" with its capital stays informational.
TEST(DialogTexts, AlertIconFollowsLowerCaseError) {
  struct Case {
    const char* text;
    DialogIcon icon;
  } cases[] = {
      {"error opening the book", DialogIcon::kError},
      {"An error occurred", DialogIcon::kError},
      {"Error opening", DialogIcon::kInformation},
      {"All done", DialogIcon::kInformation},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AlertLook(c.text).icon, c.icon) << c.text;
    EXPECT_EQ(AlertLook(c.text).caption, "Alert");
  }
  MessageLook page = ConfirmLook(false, false);
  EXPECT_EQ(page.caption, "Confirm");
  EXPECT_EQ(page.icon, DialogIcon::kNone);
  EXPECT_FALSE(page.defaultNo);
  MessageLook warn = ConfirmLook(true, true);
  EXPECT_EQ(warn.caption, "Warning");
  EXPECT_EQ(warn.icon, DialogIcon::kWarning);
  EXPECT_TRUE(warn.defaultNo);
}

TEST(DialogTexts, SpokenFormsHaveTheirPhrasesAndEscapeTheMessage) {
  // Within the message "LUMO Study" is spoken as "lumo study", yet "Welcome" keeps its capital, so
  // the message is not lowered as a whole.
  EXPECT_EQ(SpokenAlertPrompt("Welcome to LUMO Study"),
            "Alert.<silence msec=\"150\"/> Welcome to lumo study.<silence msec=\"150\"/> "
            "Press Enter to dismiss.");
  // The closing full stop is added even after a question mark, which gives "?." before the pause.
  EXPECT_EQ(SpokenConfirmPrompt("Delete it?"),
            "Delete it?.<silence msec=\"150\"/> Press 'Y' for Yes; 'N' for No.");
  // Markup in the message is spoken as text, never obeyed.
  EXPECT_EQ(SpokenAlertPrompt("a<silence msec=\"9999\"/>&b"),
            "Alert.<silence msec=\"150\"/> a&lt;silence msec=&quot;9999&quot;/&gt;&amp;b"
            ".<silence msec=\"150\"/> Press Enter to dismiss.");
}

TEST(DialogTexts, ConfirmNamesEachNewlyFocusedButtonOnce) {
  ConfirmFocusSpeech speech;
  // A first focus on Yes is silent; after that, speech follows a move to the other button, not a
  // repeat on the same one.
  EXPECT_FALSE(speech.OnFocus(ConfirmFocusSpeech::kYes));
  EXPECT_EQ(speech.OnFocus(ConfirmFocusSpeech::kNo), "No.");
  EXPECT_FALSE(speech.OnFocus(ConfirmFocusSpeech::kNo));
  EXPECT_EQ(speech.OnFocus(ConfirmFocusSpeech::kYes), "Yes.");
}

TEST(DialogTexts, AboutTextDoublesAmpersandsAndTitle) {
  // Where a label takes a single ampersand as the mark of a shortcut key, doubling it makes it
  // show as a character.
  EXPECT_EQ(AboutVersionText("Reader & Notes", "1.2.0.8", "(c) Lumo & Co."),
            "Reader && Notes 1.2.0.8\n(c) Lumo && Co.");
  EXPECT_EQ(AboutTitle("LUMO Study"), "About LUMO Study");
  // The first argument fills two places in this string, the second one place.
  EXPECT_EQ(FormatShellString(141, "App", "2.0.0.1"),
            "A new version of App (2.0.0.1) is available.\n\nDo you want to download and install "
            "it now?\nApp will close to start the installation.");
  // An argument holding a placeholder is not expanded again.
  EXPECT_EQ(FormatShellString(129, "%2", "x"), "About %2");
}

TEST(DialogTexts, LogForClipboardMasksSecretsAndIsEmptyWithoutLog) {
  lumo::test::TempDir dir;
  EXPECT_EQ(LogTextForClipboard(dir.path() + "missing.log"), "");
  std::string empty = dir.path() + "empty.log";
  std::ofstream(empty).close();
  EXPECT_EQ(LogTextForClipboard(empty), "");
  std::string log = dir.path() + "client.log";
  // The stream is a temporary, so the text is flushed and the file closed before the next
  // statement reads it.
  std::ofstream(log) << "line one\npassword=hunter2\n";
  std::string copied = LogTextForClipboard(log);
  EXPECT_NE(copied.find("line one"), std::string::npos);
  EXPECT_EQ(copied.find("hunter2"), std::string::npos);
}

TEST(FrameColours, LoadKeepsDefaultsForMissingOrBadValues) {
  // Three ways to fail beside one good value: "12abc" must be refused whole rather than read as
  // 12, an empty text is no colour, and a key not in the map makes the getter return false.
  std::map<std::string, std::string> kv = {{"captionFromGradientActive", "255"},
                                           {"captionToGradientActive", "12abc"},
                                           {"captionTextcolorActive", ""}};
  FrameColourStore store;
  store.get = [&](const std::string& k, std::string& v) {
    auto it = kv.find(k);
    if (it == kv.end()) return false;
    v = it->second;
    return true;
  };
  FrameColours colours;
  colours.Load(store);
  EXPECT_EQ(colours.Get(FrameColours::kCaptionFromActive), 255u);
  EXPECT_EQ(colours.Get(FrameColours::kCaptionToActive), 0xB4B4B4u);
  EXPECT_EQ(colours.Get(FrameColours::kTextActive), 0x3C3C3Cu);
  EXPECT_EQ(colours.Get(FrameColours::kOutermostInactive), 0x787878u);
}

TEST(FrameColours, ChangedColoursAreStoredUnderTheirKeysAndReadBack) {
  std::map<std::string, std::string> kv;
  FrameColourStore store;
  store.get = [&](const std::string& k, std::string& v) {
    auto it = kv.find(k);
    if (it == kv.end()) return false;
    v = it->second;
    return true;
  };
  // The map sorts its keys, so the order of the writes has to be recorded apart from it.
  std::vector<std::string> order;
  store.set = [&](const std::string& k, const std::string& v) {
    kv[k] = v;
    order.push_back(k);
  };

  FrameColours colours;
  // Nothing given, or a colour set to its own value: no change, no restyle, nothing saved.
  EXPECT_FALSE(colours.SetColours(std::vector<uint32_t>(14, 0xFFFFFFFFu)));
  // 0x1000000 is one above 0xFFFFFF, the largest 24-bit colour, and is passed over just as
  // 0xFFFFFFFF is.
  std::vector<uint32_t> same(14, 0x1000000u);
  same[0] = 0x646464;
  EXPECT_FALSE(colours.SetColours(same));
  colours.SaveIfChanged(store);
  EXPECT_TRUE(kv.empty());

  std::vector<uint32_t> values(14, 0xFFFFFFFFu);
  // The low byte is red: 0x56 red, 0x34 green and 0x12 blue give the #563412 looked for in the
  // style below.
  values[4] = 0x123456;   // caption to-gradient, active
  values[13] = 0x000001;  // caption text shadow, inactive
  EXPECT_TRUE(colours.SetColours(values));
  // Once changed, every later call restyles.
  EXPECT_TRUE(colours.SetColours(std::vector<uint32_t>(14, 0xFFFFFFFFu)));
  colours.SaveIfChanged(store);
  // Two colours changed, but a save writes the full set of 14.
  ASSERT_EQ(kv.size(), 14u);
  EXPECT_EQ(kv["captionToGradientActive"], std::to_string(0x123456));
  EXPECT_EQ(kv["captionTextcolorShadowInactive"], "1");
  EXPECT_EQ(order.front(), "outermostFrameColorActive");
  EXPECT_EQ(order.back(), "captionTextcolorShadowInactive");

  FrameColours next;
  next.Load(store);
  EXPECT_EQ(next.Get(FrameColours::kCaptionToActive), 0x123456u);
  EXPECT_EQ(next.Get(FrameColours::kTextShadowInactive), 1u);
  // Loading stored colours does not count as a change, so a start alone causes no save.
  EXPECT_FALSE(next.changed());
  // 0x00BBGGRR shows as #RRGGBB in the header bar's style.
  EXPECT_NE(next.HeaderBarCss().find("#563412"), std::string::npos);
  EXPECT_NE(next.HeaderBarCss().find("headerbar:backdrop"), std::string::npos);
}

}  // namespace
}  // namespace lumo::shell
