// The study tools of the reading page as a reader meets them: the dictionary answers from the
// program's own folder; a service that does not answer, or whose certificate is not trusted,
// is named in words with the code for support after them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <regex>

#include "platform/SettingsFile.h"
#include "testsupport/CloudSimProcess.h"

#include "e2e/E2eWorld.h"
#include "e2e/Scenarios.h"

namespace lumo::e2e {
namespace {

// Each key is the name between the @ signs in a scenario script, so '@EMAIL@' takes the value
// listed under EMAIL. BOOK is not among them: a book's ean is known only once it is imported, so
// the scenarios that need it pass their own list.
std::vector<std::pair<std::string, std::string>> Values(World& world) {
  return {{"EMAIL", world.service().demoEmail()},
          {"PASSWORD", world.service().demoPassword()},
          {"EPUB", kDemoEpub}};
}

// The look-up runs in the web process, whose executable is WebKit's: the dictionary must still
// be the one beside the program.
TEST(StudyTools, TheDictionaryFindsWordsOfTheBook) {
  World world;
  // A failed ASSERT returns from the test at once, so the device is not asked for after a set-up
  // that reported an error.
  ASSERT_EQ(world.error(), "");
  Device& device = world.device(0);
  // The script looks up each word in turn and returns the number of senses found per word as JSON.
  // The numbers of a list are drawn to the left of its items' boxes, so their room is the gap
  // between the panel's left edge and the item's. A temporary "10." is measured in the list's own
  // font and taken out again: if it is 18 pixels wide, the gap must be at least 18.
  ScenarioResult looked = world.RunScenario(device, Fill(std::string(kPrelude) + R"JS(
await signIn('@EMAIL@', '@PASSWORD@');
await openBook('@EPUB@');
const found = {};
for (const word of ['kernel', 'medium']) {
  await selectWord(word);
  click('#define');
  await waitFor(() => $('#dictionary strong') && /\S/.test(text('#dictionary p, #dictionary ol')),
                10000, 'the answer for ' + word);
  expect(!$('#dictionary p'), word + ': ' + text('#dictionary'));
  // The entry reads as words, not as the XML it is stored in.
  expect(!/<\/?(entry|def|sense)>|&quot;/.test(text('#dictionary')), word + ' shows markup: ' + text('#dictionary'));
  expect($('#dictionary ol li em'), word + ': no part of speech shown');
  // The answer stands below the contents and the notes: the side panel brings it into view.
  const side = $('#side').getBoundingClientRect(), head = $('#dictionary strong').getBoundingClientRect();
  const sense = $('#dictionary ol li em').getBoundingClientRect();
  expect(head.top >= side.top - 1 && sense.bottom <= side.bottom,
         word + ' is answered from ' + head.top + ' to ' + sense.bottom + ', the side panel shows ' + side.top + ' to ' + side.bottom);
  // The senses' numbers stand inside the panel, not cut at its edge.
  const probe = document.createElement('span');
  probe.textContent = '10.';
  $('#dictionary ol li').appendChild(probe);
  const number = probe.getBoundingClientRect().width;
  probe.remove();
  const li = $('#dictionary ol li').getBoundingClientRect();
  expect(li.left - side.left >= number, word + ': its numbers have ' + (li.left - side.left) + ' of ' + number + ' pixels');
  found[word] = $('#dictionary ol').children.length;
}
return JSON.stringify(found);
)JS",
                                                         Values(world)));
  ASSERT_TRUE(looked.passed) << looked.text << "\n" << looked.output << device.Logs();
  EXPECT_NE(looked.text.find("kernel"), std::string::npos) << looked.text;
}

// Without a sound device the engine makes no audio: the reader says it is not reading, and the
// page says so instead of "Reading aloud." for ever.
TEST(StudyTools, ReadAloudWithoutASoundDeviceSaysItDidNotStart) {
  // With an error code passed, exists() does not throw; a path that cannot be checked counts as
  // absent and the test goes on.
  std::error_code ec;
  // The skip returns from the test, so on a machine with sound no world is built.
  if (std::filesystem::exists("/dev/snd", ec))
    GTEST_SKIP() << "this machine has a sound device (/dev/snd)";
  World world;
  ASSERT_EQ(world.error(), "");
  Device& device = world.device(0);
  // The position is noted before the click and compared after two seconds of waiting, so a page
  // turned without sound shows as a difference. The waiting starts only once the button carries
  // its state attribute, which marks the check of the speech as over.
  ScenarioResult spoken = world.RunScenario(device, Fill(std::string(kPrelude) + R"JS(
await signIn('@EMAIL@', '@PASSWORD@');
// The downloads' own words on the status line are over before the book is read aloud.
await waitFor(() => !/Downloading|Not downloaded/.test(text('#library')), 120000, 'the downloads');
await openBook('@EPUB@');
const place = position();
click('#speak');
await waitFor(() => $('#speak').hasAttribute('data-speaking-state'), 10000, 'the check of the speech');
expect(/Reading aloud did not start/.test(text('#status')), 'no word that reading aloud did not start (state ' + $('#speak').getAttribute('data-speaking-state') + ')');
expect($('#speech-mark').hidden, 'a word is marked');
await sleep(2000);
// Nothing heard, nothing read on: the screen stays where the reader asked for it to be read.
expect(position() === place, 'the book moved on in silence to ' + position() + ' from ' + place);
return $('#speak').getAttribute('data-speaking-state');
)JS",
                                                         Values(world)));
  ASSERT_TRUE(spoken.passed) << spoken.text << "\n" << spoken.output << device.Logs();
  // The script returns the button's state attribute, a string, so the digit is looked for in
  // quotes.
  EXPECT_NE(spoken.text.find("\"result\":\"2\""), std::string::npos)
      << "not NOT_READING: " << spoken.text;
}

// An imported book whose file was deleted while the program was closed keeps its row, its
// place and its notes; the library says the file is missing and offers to remove the book.
TEST(Library, ABookWhoseFileWentMissingStaysSaysSoAndCanBeRemoved) {
  const std::string epub = "/usr/share/doc/live-manual/epub/live-manual.en.epub";
  if (!std::filesystem::exists(epub)) GTEST_SKIP() << "live-manual-epub is not installed";
  World world;
  ASSERT_EQ(world.error(), "");
  Device& device = world.device(0);
  // The runs after this one begin with ready() and do not sign in themselves, so this one has to
  // come first.
  ScenarioResult signedIn = world.RunScenario(device, Fill(std::string(kPrelude) + R"JS(
await signIn('@EMAIL@', '@PASSWORD@');
)JS",
                                                           Values(world)));
  ASSERT_TRUE(signedIn.passed) << signedIn.text << "\n" << signedIn.output << device.Logs();
  // The import link is passed as a program argument, and the script finds the new book through the
  // ean on its result row. It leaves one note behind and returns the ean, by which the later runs
  // and the store's rows are matched.
  ScenarioResult made = world.RunScenario(device, std::string(kPrelude) + R"JS(
await ready();
const result = await waitFor(() => $('#import-results li'), 120000, 'the import result');
expect(!$('#import-results .error'), 'the import failed: ' + text('#import-results'));
const ean = result.getAttribute('data-ean');
await openBook(ean);
await selectWord('debootstrap');
type('#note-text', 'Kept with the book');
click('#add-note');
await waitFor(() => $('#annotations').children.length === 1, 10000, 'the note');
await toLibrary();
return ean;
)JS",
                                          {"tmbook:import?file=" + epub});
  ASSERT_TRUE(made.passed) << made.text << "\n" << made.output << device.Logs();
  std::smatch m;
  // The match points into made.text, which must stay unchanged until the ean is copied out. Only
  // hexadecimal digits are accepted, so the ean can be put between quotes in the row condition
  // further down.
  ASSERT_TRUE(std::regex_search(made.text, m, std::regex("\"result\":\"([0-9a-f]+)\"")))
      << made.text;
  const std::string ean = m[1];

  // The library's copy of the book goes while the program is closed.
  std::vector<std::filesystem::path> copies;
  // The copy is searched for by file name through the whole device folder, so the test does not
  // depend on where the library keeps it. Paths are gathered first and the file removed
  // afterwards, so the folder does not change under the iterator.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(device.folder())) {
    // The synced books may download beside it.
    if (entry.path().filename() == std::filesystem::path(epub).filename())
      copies.push_back(entry.path());
  }
  std::string named;
  for (const auto& copy : copies) named += " " + copy.string();
  // With no copy found there would be nothing to delete, and with two the book might still open
  // from the other one. The check also guards the use of copies[0].
  ASSERT_EQ(copies.size(), 1u) << "the library's copy of the book:" << named;
  std::filesystem::remove(copies[0]);

  // A wait that runs out is thrown again with the library's text added, so the failure shows what
  // the row said instead. The result joins the row's state and the label of its delete button with
  // " / ", and the checks below look for each part.
  ScenarioResult missing = world.RunScenario(device, Fill(std::string(kPrelude) + R"JS(
await ready();
try {
  await waitFor(() => /file is missing/.test(stateOf('@BOOK@')), 60000, 'the book to say its file is missing');
} catch (e) {
  throw new Error(e.message + '; the library: ' + text('#library'));
}
expect(!item('@BOOK@').querySelector('button[data-action="open"]'), 'the book offers to open');
expect(!item('@BOOK@').querySelector('button[data-action="download"]'), 'the book offers a download');
return stateOf('@BOOK@') + ' / ' + text('#library li[data-ean="@BOOK@"] button[data-action="delete"]');
)JS",
                                                          {{"BOOK", ean}}));
  ASSERT_TRUE(missing.passed) << missing.text << "\n" << missing.output << device.Logs();
  EXPECT_NE(missing.text.find("Imported \u00b7 the book\u2019s file is missing"), std::string::npos)
      << missing.text;
  EXPECT_NE(missing.text.find("/ Remove from the library"), std::string::npos) << missing.text;
  // The row keeps what the reader made in the book.
  EXPECT_EQ(LiveRows(StoreFile(device), "AnnotationV1"), 1);
  // Positions are counted for this ean alone, so rows of other books cannot satisfy the check.
  EXPECT_GE(LiveRows(StoreFile(device), "ReadPositionV1", "ean = '" + ean + "'"), 1);

  // The row has to be there before its button can be looked up, hence the wait ahead of the click.
  // The status text returned is not compared; it only shows up if the run fails.
  ScenarioResult removed = world.RunScenario(device, Fill(std::string(kPrelude) + R"JS(
await ready();
await waitFor(() => item('@BOOK@'), 30000, 'the book');
click(item('@BOOK@').querySelector('button[data-action="delete"]'));
await waitFor(() => !item('@BOOK@'), 10000, 'the book to be removed');
return text('#status');
)JS",
                                                          {{"BOOK", ean}}));
  ASSERT_TRUE(removed.passed) << removed.text << "\n" << removed.output << device.Logs();
}

// What the status line says after "Sync now" fails.
constexpr const char kFailedSync[] = R"JS(
await ready();
click('#sync-now');
await waitFor(() => /^Synchronising: /.test(text('#status')) && !$('#sync-now').disabled, 120000,
              'the sync to fail');
// The whole message shows, the code for support at its end too.
const line = $('#status');
expect(line.scrollWidth <= line.clientWidth, 'the message is cut: ' + line.scrollWidth + ' of ' + line.clientWidth + ' shown');
return text('#status');
)JS";

TEST(ServiceErrors, ASyncTheServiceDoesNotAnswerNamesTheServiceAndKeepsTheChanges) {
  World world;
  ASSERT_EQ(world.error(), "");
  Device& device = world.device(0);
  // The first sync is waited for, so the failure seen later comes from the stopped service and not
  // from a first sync cut short.
  ScenarioResult signedIn = world.RunScenario(device, Fill(std::string(kPrelude) + R"JS(
await signIn('@EMAIL@', '@PASSWORD@');
await waitFor(() => document.body.getAttribute('data-synced'), 120000, 'the first sync');
)JS",
                                                           Values(world)));
  ASSERT_TRUE(signedIn.passed) << signedIn.text << "\n" << signedIn.output << device.Logs();

  // The service goes down between two runs of the program: sign-in needed it, and the next run
  // finds it gone from the start.
  world.service().Kill();
  ScenarioResult failed = world.RunScenario(device, std::string(kPrelude) + kFailedSync);
  ASSERT_TRUE(failed.passed) << failed.text << "\n" << failed.output << device.Logs();
  // The pattern starts at the result's opening quote, so nothing may stand before "Synchronising".
  // It stops after the error's name without the closing bracket, so further text there is
  // accepted.
  EXPECT_TRUE(std::regex_search(
      failed.text,
      std::regex(
          "\"result\":\"Synchronising: The cloud service did not answer\\. Your changes are kept on "
          "this computer and go with the next sync\\. \\(12029 ERROR_INTERNET_CANNOT_CONNECT")))
      << failed.text;
}

TEST(ServiceErrors, AServiceWhoseCertificateComesFromAnotherCaIsRefusedAsNotTrusted) {
  World world;
  ASSERT_EQ(world.error(), "");
  Device& device = world.device(0);
  // Another service's CA is the only one the device trusts for its service.
  lumo::test::CloudSimProcess other(LUMO_TM_CLOUDSIM, world.File("other-service"), {"--tls"});
  // The second service is started only for its CA file; the device still signs in to the world's
  // own service.
  ASSERT_TRUE(other.Start()) << other.error();
  ASSERT_NE(other.caFile(), "");
  // WriteSetting runs in the test's own process, so the variable points it at the device's
  // settings for this one call. It is unset before the result is asserted: a failed ASSERT returns
  // at once and would leave later tests writing into this device's folder. The setting is in place
  // before the program first runs.
  setenv("XDG_CONFIG_HOME", (device.folder() + "config").c_str(), 1);
  const bool written = TMRVP::WriteSetting("Software/Tallmark/Cloud", "CaFile", other.caFile());
  unsetenv("XDG_CONFIG_HOME");
  ASSERT_TRUE(written);

  // The form is filled in and sent by the script itself because this sign-in is meant to fail. The
  // page must both give the reason and not count as signed in.
  ScenarioResult refused = world.RunScenario(device, Fill(std::string(kPrelude) + R"JS(
await ready();
type('#email', '@EMAIL@');
type('#password', '@PASSWORD@');
$('#sign-in').requestSubmit();
await waitFor(() => /^Signing in: /.test(text('#status')), 120000, 'the sign-in to fail');
expect(document.body.getAttribute('data-signed-in') !== 'true', 'signed in through an untrusted service');
return text('#status');
)JS",
                                                          Values(world)));
  ASSERT_TRUE(refused.passed) << refused.text << "\n" << refused.output << device.Logs();
  // Both the sentence for the reader and the code with its name must appear, so a refusal for
  // another reason, such as a service that cannot be reached, does not pass.
  EXPECT_TRUE(std::regex_search(
      refused.text,
      std::regex("\"result\":\"Signing in: The cloud service’s certificate is not trusted\\. "
                 "\\(12045 ERROR_INTERNET_INVALID_CA")))
      << refused.text;
}

}  // namespace
}  // namespace lumo::e2e
