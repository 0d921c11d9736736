// Signing out in the middle of reading: what the reader did just before (a note in each book,
// the place read to in a book from the service and in an imported one) reaches the service
// first and comes back after signing in again; a service that does not answer at that moment
// is said in words, the reader keeps the account and the work, and the work goes later. A book
// left open when the program closes keeps its place, which the next start's sync sends.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <regex>

#include "cloud/WireMessage.h"
#include "cloud/external/sync/sync.pb.h"
#include "e2e/E2eWorld.h"
#include "e2e/Scenarios.h"

namespace lumo::e2e {
namespace {

// A book of the machine, imported from the disk (not the demo catalogue's edition of it).
constexpr const char kImportedEpub[] = "/usr/share/doc/live-manual/epub/live-manual.de.epub";

// Reads the open library's store book and the imported book a few screens on, with a note in
// each, and logs where each one stands; the imported book stays open.
constexpr const char kRead[] = R"JS(
const places = {};
const readTo = async (ean, note, screens) => {
  await openBook(ean);
  await selectWord('debootstrap');
  type('#note-text', note);
  click('#add-note');
  await waitFor(() => $('#annotations').children.length === 1, 10000, 'the note "' + note + '"');
  const seen = [position()];
  for (let i = 0; i < screens; ++i) {
    key('PageDown');
    await waitFor(() => seen.indexOf(position()) < 0, 10000, 'the next screen after ' + seen);
    seen.push(position());
  }
  places[ean] = {place: position(), page: pageIndex(), notes: text('#annotations')};
};
await ready();
const imported = await waitFor(() => $('#import-results li'), 120000, 'the import result');
expect(!imported.classList.contains('error'), 'the import failed: ' + imported.textContent);
const mine = imported.getAttribute('data-ean');
// The start's own sync is over before the work begins.
await waitFor(() => document.body.getAttribute('data-synced') && !$('#sync-now').disabled, 120000, 'the start sync');
await readTo('@EPUB@', 'Noted in the store book', 3);
await readTo(mine, 'Noted in the imported book', 5);
)JS";

// After signing in again: where each book opens and what notes it shows. The imported book's
// file stayed in the library's folder, so the book comes back by itself.
constexpr const char kBack[] = R"JS(
await signIn('@EMAIL@', '@PASSWORD@');
await waitFor(() => document.body.getAttribute('data-synced'), 120000, 'the first sync');
const places = {};
for (const ean of @EANS@) {
  await openBook(ean);
  await waitFor(() => position() && $('#annotations').children.length, 30000,
                'the place and the note of ' + ean + ' (at ' + position() + ')');
  places[ean] = {place: position(), page: pageIndex(), notes: text('#annotations')};
}
return JSON.stringify(places);
)JS";

std::vector<std::pair<std::string, std::string>> Values(World& world) {
  return {{"EMAIL", world.service().demoEmail()},
          {"PASSWORD", world.service().demoPassword()},
          {"EPUB", kDemoEpub}};
}

// The EANs of the places, as a script array.
std::string EansOf(const std::string& places) {
  std::string eans;
  static const std::regex key("\"([0-9a-f]+)\":\\{");
  for (std::sregex_iterator it(places.begin(), places.end(), key), end; it != end; ++it)
    eans += (eans.empty() ? "" : ", ") + std::string("'") + (*it)[1].str() + "'";
  return "[" + eans + "]";
}

// EAN -> the kit location of each live place record the service holds for the account.
std::multimap<std::string, std::string> ServicePlaces(World& world) {
  std::multimap<std::string, std::string> places;
  sqlite3* db = nullptr;
  const std::string file = world.service().dataFolder() + "/cloudsim.db3";
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* rows = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT data FROM sync_records WHERE category = 2 AND deleted = 0",
                           -1, &rows, nullptr) == SQLITE_OK) {
      while (sqlite3_step(rows) == SQLITE_ROW) {
        const auto* bytes = static_cast<const char*>(sqlite3_column_blob(rows, 0));
        tmsync::ReadPositionV1 place;
        if (TMClient::ParseWireMessage(
                std::string(bytes ? bytes : "", sqlite3_column_bytes(rows, 0)), &place))
          places.emplace(place.ean(), place.offsetrmsdk());
      }
    }
    sqlite3_finalize(rows);
  }
  sqlite3_close(db);
  return places;
}

// What a scenario answered, as the text it returned.
std::string ResultOf(const std::string& text) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex("\"result\":\"((?:[^\"\\\\]|\\\\.)*)\""))) return "";
  return std::regex_replace(m[1].str(), std::regex("\\\\(.)"), "$1");
}

// The notes in the JSON of one book's entry.
std::string NotesOf(const std::string& places, const std::string& ean) {
  std::smatch m;
  if (!std::regex_search(places, m, std::regex("\"" + ean + "\":\\{[^}]*\"notes\":\"([^\"]*)\"")))
    return "";
  return m[1];
}

// The place in the JSON of one book's entry.
std::string PlaceOf(const std::string& places, const std::string& ean) {
  std::smatch m;
  if (!std::regex_search(places, m,
                         std::regex("\"" + ean + "\":\\{\"place\":\"((?:[^\"\\\\]|\\\\.)*)\"")))
    return "";
  return std::regex_replace(m[1].str(), std::regex("\\\\(.)"), "$1");
}

void ExpectTheServiceHolds(World& world, const std::string& places) {
  const auto held = ServicePlaces(world);
  static const std::regex key("\"([0-9a-f]+)\":\\{");
  for (std::sregex_iterator it(places.begin(), places.end(), key), end; it != end; ++it) {
    const std::string ean = (*it)[1];
    EXPECT_EQ(held.count(ean), 1u) << "place records of " << ean;
    auto found = held.find(ean);
    ASSERT_NE(found, held.end()) << "the service holds no place of " << ean;
    EXPECT_EQ(found->second, PlaceOf(places, ean)) << "the service's place of " << ean;
  }
}

// Each book opens where it was read to, with its note.
void ExpectTheSameWork(const std::string& read, const std::string& back) {
  static const std::regex key("\"([0-9a-f]+)\":\\{");
  int books = 0;
  for (std::sregex_iterator it(read.begin(), read.end(), key), end; it != end; ++it, ++books) {
    const std::string ean = (*it)[1];
    EXPECT_NE(PlaceOf(read, ean), "") << read;
    EXPECT_EQ(PlaceOf(back, ean), PlaceOf(read, ean)) << "where " << ean << " opens\n" << back;
    EXPECT_EQ(NotesOf(back, ean), NotesOf(read, ean)) << "the notes of " << ean << "\n" << back;
  }
  EXPECT_EQ(books, 2) << read;
}

ScenarioResult SignInAgain(World& world, Device& device, const std::string& read) {
  auto values = Values(world);
  values.emplace_back("EANS", EansOf(read));
  return world.RunScenario(device, Fill(std::string(kPrelude) + kBack, values));
}

// Signed in with the demo books downloaded.
void SignIn(World& world, Device& device) {
  ScenarioResult in = world.RunScenario(device, Fill(std::string(kPrelude) + R"JS(
await signIn('@EMAIL@', '@PASSWORD@');
await waitFor(() => document.body.getAttribute('data-synced'), 120000, 'the first sync');
await waitFor(() => $('#library li[data-ean="@EPUB@"] button[data-action="open"]'), 240000, 'the demo EPUB');
)JS",
                                                     Values(world)));
  ASSERT_TRUE(in.passed) << in.text << "\n" << in.output << device.Logs();
}

// Where the two books stand after the reading, as the page showed it (JSON by EAN). The
// reading goes the same way on every device of this machine, so a world of its own finds it.
std::string ReadTo() {
  static std::string places;
  if (!places.empty()) return places;
  World world;
  if (!world.error().empty()) return "";
  Device& device = world.device(0);
  SignIn(world, device);
  ScenarioResult read = world.RunScenario(device,
                                          Fill(std::string(kPrelude) + kRead + R"JS(
return JSON.stringify(places);
)JS",
                                               Values(world)),
                                          {std::string("tmbook:import?file=") + kImportedEpub});
  EXPECT_TRUE(read.passed) << read.text << "\n" << read.output << device.Logs();
  if (read.passed) places = ResultOf(read.text);
  return places;
}

// Keeps the questions the page asks (answered as the program answers them) in `asked`.
constexpr const char kKeepQuestions[] = R"JS(
const asked = [];
const ui = Lumo.apis.scaffold.ui;
const answer = ui.confirm.bind(ui);
ui.confirm = (question) => { asked.push(question); return answer(question); };
)JS";

TEST(SignOut, WhatWasReadAndNotedJustBeforeComesBackAfterSigningInAgain) {
  if (!std::filesystem::exists(kImportedEpub)) GTEST_SKIP() << "live-manual-epub is not installed";
  const std::string read = ReadTo();
  ASSERT_NE(read, "");
  World world;
  ASSERT_EQ(world.error(), "");
  Device& device = world.device(0);
  ASSERT_NO_FATAL_FAILURE(SignIn(world, device));

  // The same reading, and the sign-out at once, with the imported book still open; it closes
  // the program.
  Process out = world.StartScenario(device,
                                    Fill(std::string(kPrelude) + kRead + R"JS(
click('#sign-out');
await waitFor(() => false, 240000, 'the program to close after the sign-out');
)JS",
                                         Values(world)),
                                    {std::string("tmbook:import?file=") + kImportedEpub});
  std::optional<int> code = out.Wait(Seconds(400));
  ASSERT_TRUE(code.has_value()) << "the program did not end after the sign-out\n"
                                << out.Output() << device.Logs();
  ASSERT_EQ(out.Output().find("SCENARIO FAIL"), std::string::npos) << out.Output() << device.Logs();
  EXPECT_EQ(*code, 0) << out.Output();
  ASSERT_EQ(StoreFile(device), "") << "the sign-out left the store";
  ExpectTheServiceHolds(world, read);

  // Signed in again, both books open where they were read to, with their notes.
  ScenarioResult back = SignInAgain(world, device, read);
  ASSERT_TRUE(back.passed) << back.text << "\n" << back.output << device.Logs();
  ExpectTheSameWork(read, ResultOf(back.text));
}

// The program closed with a book open keeps the place read to, and its next start's sync
// takes it to the service.
TEST(Places, APlaceLeftOpenWhenTheProgramClosesReachesTheServiceWithTheNextStart) {
  if (!std::filesystem::exists(kImportedEpub)) GTEST_SKIP() << "live-manual-epub is not installed";
  const std::string read = ReadTo();
  ASSERT_NE(read, "");
  World world;
  ASSERT_EQ(world.error(), "");
  Device& device = world.device(0);
  ASSERT_NO_FATAL_FAILURE(SignIn(world, device));
  world.service().Kill();
  ScenarioResult closed =
      world.RunScenario(device, Fill(std::string(kPrelude) + kRead, Values(world)),
                        {std::string("tmbook:import?file=") + kImportedEpub});
  ASSERT_TRUE(closed.passed) << closed.text << "\n" << closed.output << device.Logs();
  static const std::regex key("\"([0-9a-f]+)\":\\{");
  for (std::sregex_iterator it(read.begin(), read.end(), key), end; it != end; ++it) {
    const std::string ean = (*it)[1];
    EXPECT_EQ(LiveRows(StoreFile(device), "ReadPositionV1",
                       "ean = '" + ean + "' AND offsetRmsdk = '" + PlaceOf(read, ean) + "'"),
              1)
        << "the place of " << ean << " kept on this computer";
  }

  ASSERT_TRUE(world.service().Start()) << world.service().error();
  ScenarioResult started = world.RunScenario(device, std::string(kPrelude) + R"JS(
await ready();
await waitFor(() => document.body.getAttribute('data-synced') && !$('#sync-now').disabled, 120000, 'the start sync');
expect(!/Synchronising: /.test(text('#status')), 'the sync failed');
)JS");
  ASSERT_TRUE(started.passed) << started.text << "\n" << started.output << device.Logs();
  ExpectTheServiceHolds(world, read);
}

// The service does not answer when the reader signs out: the page says so and what would be
// lost; the reader keeps the account, and once the service is back the work reaches it.
TEST(SignOut, AServiceThatDoesNotAnswerIsSaidAndTheReaderWhoCancelsLosesNothing) {
  if (!std::filesystem::exists(kImportedEpub)) GTEST_SKIP() << "live-manual-epub is not installed";
  const std::string read = ReadTo();
  ASSERT_NE(read, "");
  World world;
  ASSERT_EQ(world.error(), "");
  Device& device = world.device(0);
  ASSERT_NO_FATAL_FAILURE(SignIn(world, device));

  world.service().Kill();
  ScenarioResult kept =
      world.RunScenario(device,
                        Fill(std::string(kPrelude) + kKeepQuestions + kRead + R"JS(
click('#sign-out');
await waitFor(() => /^You are still signed in/.test(text('#status')), 120000, 'the reader to cancel');
expect(document.body.getAttribute('data-signed-in') === 'true', 'signed out');
return JSON.stringify({status: text('#status'), asked: asked});
)JS",
                             Values(world)),
                        {std::string("tmbook:import?file=") + kImportedEpub}, Seconds(300),
                        {"LUMO_DIALOG_AUTOANSWER=no"});
  ASSERT_TRUE(kept.passed) << kept.text << "\n" << kept.output << device.Logs();
  const std::string said = ResultOf(kept.text);
  // Why, what would be lost, and the choice; after No, why again and that nothing is lost.
  EXPECT_TRUE(std::regex_search(
      said,
      std::regex(
          R"("asked":\["Your changes could not be sent: The cloud service did not answer\. \(12029 )"
          R"(ERROR_INTERNET_CANNOT_CONNECT.*\) \[CL1017\] If you sign out now, the notes, highlights, bookmarks )"
          R"(and places not yet sent from this computer are lost\. Sign out anyway\?"\])")))
      << said;
  EXPECT_TRUE(std::regex_search(
      said,
      std::regex(
          R"("status":"You are still signed in\. Your changes could not be sent: The cloud service did not )"
          R"(answer\. .* Your changes are kept on this computer and go with the next sync\.")")))
      << said;
  // The store keeps the work: both notes and both places.
  const std::string store = StoreFile(device);
  ASSERT_NE(store, "");
  EXPECT_EQ(LiveRows(store, "AnnotationV1"), 2) << store;
  static const std::regex key("\"([0-9a-f]+)\":\\{");
  for (std::sregex_iterator it(read.begin(), read.end(), key), end; it != end; ++it) {
    const std::string ean = (*it)[1];
    EXPECT_EQ(LiveRows(store, "ReadPositionV1",
                       "ean = '" + ean + "' AND offsetRmsdk = '" + PlaceOf(read, ean) + "'"),
              1)
        << "the place of " << ean << " in " << store;
  }

  // Back: the sign-out now sends the work first and goes through.
  ASSERT_TRUE(world.service().Start()) << world.service().error();
  Process out = world.StartScenario(device, std::string(kPrelude) + R"JS(
await ready();
await waitFor(() => document.body.getAttribute('data-synced') && !$('#sync-now').disabled, 120000, 'the start sync');
click('#sign-out');
await waitFor(() => false, 240000, 'the program to close after the sign-out');
)JS");
  std::optional<int> code = out.Wait(Seconds(300));
  ASSERT_TRUE(code.has_value()) << "the program did not end after the sign-out\n"
                                << out.Output() << device.Logs();
  EXPECT_EQ(*code, 0) << out.Output();
  ASSERT_EQ(StoreFile(device), "") << "the sign-out left the store";
  ExpectTheServiceHolds(world, read);

  ScenarioResult back = SignInAgain(world, device, read);
  ASSERT_TRUE(back.passed) << back.text << "\n" << back.output << device.Logs();
  ExpectTheSameWork(read, ResultOf(back.text));
}

// A reader who, told that the service does not answer, signs out anyway is signed out: the
// note made just before is lost, as the question said.
TEST(SignOut, AReaderWhoSignsOutAnywayIsSignedOutWithoutTheService) {
  World world;
  ASSERT_EQ(world.error(), "");
  Device& device = world.device(0);
  ASSERT_NO_FATAL_FAILURE(SignIn(world, device));
  world.service().Kill();
  Process out = world.StartScenario(device, Fill(std::string(kPrelude) + kKeepQuestions + R"JS(
await ready();
await waitFor(() => document.body.getAttribute('data-synced') && !$('#sync-now').disabled, 120000, 'the start sync');
await openBook('@EPUB@');
await selectWord('debootstrap');
type('#note-text', 'Lost by choice');
click('#add-note');
await waitFor(() => $('#annotations').children.length === 1, 10000, 'the note');
click('#sign-out');
await waitFor(() => false, 240000, 'the program to close after the sign-out');
)JS",
                                                 Values(world)));
  std::optional<int> code = out.Wait(Seconds(300));
  ASSERT_TRUE(code.has_value()) << "the program did not end after the sign-out\n"
                                << out.Output() << device.Logs();
  EXPECT_EQ(out.Output().find("SCENARIO FAIL"), std::string::npos) << out.Output() << device.Logs();
  EXPECT_EQ(*code, 0) << out.Output();
  EXPECT_EQ(StoreFile(device), "") << "the reader chose to sign out, and the store is still there";
}

}  // namespace
}  // namespace lumo::e2e
