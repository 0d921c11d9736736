// The other three programs with the main one: the indexer makes every book searchable and is
// collected when done, a tmbook: link reaches a running program and starts one that is not, and
// a print job becomes a PDF in the library or, with no program to take it, waits for its start.
#include <dirent.h>
#include <sqlite3.h>
#include <pwd.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "e2e/E2eWorld.h"
#include "e2e/Scenarios.h"
#include "testsupport/BookFixtures.h"

namespace lumo::e2e {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Processes of the device (by their HOME) whose command is `name`, with their state letters.
std::vector<std::pair<pid_t, char>> ProcessesOf(const Device& device, const std::string& name) {
  std::vector<std::pair<pid_t, char>> found;
  for (auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = ReadFile("/proc/" + pid + "/stat");
    size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size())
      continue;
    if (stat.substr(open + 1, close - open - 1) != name.substr(0, 15)) continue;
    char state = stat[close + 2];
    // A zombie has no environment left to read: it is counted when its parent is the device's.
    std::string environment = ReadFile("/proc/" + pid + "/environ");
    std::string parentEnvironment;
    if (state == 'Z') {
      std::istringstream fields(stat.substr(close + 2));
      std::string s, ppid;
      fields >> s >> ppid;
      parentEnvironment = ReadFile("/proc/" + ppid + "/environ");
    }
    std::string home = std::string("HOME=") + device.folder();
    home.push_back('\0');
    if (environment.find(home) != std::string::npos ||
        parentEnvironment.find(home) != std::string::npos)
      found.push_back({static_cast<pid_t>(std::stoi(pid)), state});
  }
  return found;
}

void EndMainProgramsOf(const Device& device) {
  for (auto [pid, state] : ProcessesOf(device, "LumoStudy")) kill(pid, SIGTERM);
  WaitFor([&] { return ProcessesOf(device, "LumoStudy").empty(); }, Seconds(30));
  for (auto [pid, state] : ProcessesOf(device, "LumoStudy")) kill(pid, SIGKILL);
}

std::vector<std::pair<std::string, std::string>> Values(World& world) {
  return {{"EMAIL", world.service().demoEmail()},
          {"PASSWORD", world.service().demoPassword()},
          {"EPUB", kDemoEpub},
          {"SAMPLER", kDemoSampler}};
}

TEST(Programs, TheIndexerMakesTheBooksSearchableAndIsCollected) {
  World world;
  ASSERT_EQ(world.error(), "");
  Device& device = world.device(0);
  Process program = world.StartScenario(device, Fill(std::string(kPrelude) + R"JS(
await signIn('@EMAIL@', '@PASSWORD@');
for (const ean of ['@EPUB@', '@SAMPLER@'])
  await waitFor(() => /searchable/.test(stateOf(ean)), 180000, 'the indexer to index ' + ean);
const find = async (word, ean) => {
  type('#search-terms', word);
  $('#search-form').requestSubmit();
  const hit = await waitFor(() => $('#search-results li[data-ean="' + ean + '"]'), 60000,
                            'a library hit of ' + word + ' in ' + ean);
  expect(new RegExp(word, 'i').test(hit.querySelector('.excerpt').textContent),
         'the excerpt of ' + word + ': ' + hit.textContent);
  click('#search-close');
  return hit.getAttribute('data-page-index');
};
// Each book's first page picture is the cover the library shows.
for (const ean of ['@EPUB@', '@SAMPLER@']) {
  await waitFor(() => { const img = item(ean) && item(ean).querySelector('img.cover');
                        // A picture asked for before it was made was dropped: ask again.
                        if (img && !img.getAttribute('src')) img.src = 'thumb://' + ean + '/0';
                        return img && img.complete && img.naturalWidth > 0; }, 120000, 'the page picture of ' + ean);
}
await waitFor(() => /searchable/.test(stateOf('@SAMPLER@')), 10000, 'the sampler');
const epubPage = await find('debootstrap', '@EPUB@');
const samplerPage = await find('Highlighting', '@SAMPLER@');
Lumo.log('scenario: searched');
await sleep(4000);
return 'hits on ' + epubPage + ' and ' + samplerPage;
)JS",
                                                     Values(world)));
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(WaitFor(
      [&] {
        return device.Logs().find("scenario: searched") != std::string::npos || !program.Running();
      },
      Seconds(270)))
      << "waited for the library search";
  // The indexer has finished its run by now; none of its processes is left a zombie.
  for (auto [pid, state] : ProcessesOf(device, "TmIndexerApp"))
    EXPECT_NE(state, 'Z') << "the ended indexer " << pid << " was not collected";
  ScenarioResult result = ParseScenarioOutput(program.Output(), program.Wait(Seconds(120)));
  ASSERT_TRUE(result.passed) << result.text << "\n" << result.output << device.Logs();

  // Index, thumbnails and extras of every downloaded book.
  std::string files;
  for (auto& entry : std::filesystem::recursive_directory_iterator(device.folder() + "data"))
    files += entry.path().string() + "\n";
  // (The 300-page PDF takes minutes more on a sanitizer build; the indexer's own tests cover PDFs.)
  for (const std::string ean : {kDemoEpub, kDemoSampler}) {
    for (const std::string& made :
         {"indices/" + ean + "-11.tmx", "thumbs/" + ean + "/0.jpg", "extras/" + ean + ".xml"})
      EXPECT_NE(files.find("/" + made + "\n"), std::string::npos) << "no " << made << " among\n"
                                                                  << files;
  }
  // The short book has every page's picture by now.
  EXPECT_NE(files.find(std::string("/thumbs/") + kDemoSampler + "/done.txt\n"), std::string::npos)
      << files;
}

// A book that arrives while the indexer works on another is indexed in the same session: the
// main program closes the running indexer and starts it again over the new copy of its
// database. The library shows the book "searchable", and its cover, drawn again by the
// indexer's reports alone (the scenario clicks nothing after the import).
TEST(Programs, ABookImportedWhileTheIndexerRunsBecomesSearchableOnTheIndexersReport) {
  World world;
  ASSERT_EQ(world.error(), "");
  Device& device = world.device(0);
  lumo::test::PdfSpec spec;
  spec.title = "Burrows";
  for (int i = 0; i < 3; ++i)
    spec.pages.push_back({{"Burrow " + std::to_string(i + 1), "The wombat digs"}, {}});
  const std::string book = world.File("burrows.pdf");
  std::ofstream(book, std::ios::binary) << lumo::test::MakePdf(spec);
  chmod(book.c_str(), 0644);

  Process program = world.StartScenario(device, Fill(std::string(kPrelude) + R"JS(
await signIn('@EMAIL@', '@PASSWORD@');
await waitFor(() => ['@EPUB@', '@SAMPLER@'].every((ean) => item(ean) && item(ean).querySelector('button[data-action="open"]')),
              240000, 'the downloads');
// What drew the list: the page's indexer and sync listeners ask whether a book is open first.
const calls = {indexer: 0, sync: 0};
const isOpen = Reading.isOpen, changed = Reading.changed;
Reading.isOpen = function () { ++calls.indexer; return isOpen.apply(this, arguments); };
Reading.changed = function () { ++calls.sync; --calls.indexer; return changed.apply(this, arguments); };
Lumo.log('scenario: waiting for the book');
const result = await waitFor(() => $('#import-results li'), 120000, 'the imported book');
expect(!result.classList.contains('error'), 'the import failed: ' + result.textContent);
const ean = result.getAttribute('data-ean');
let seen = {indexer: calls.indexer, sync: calls.sync}, drawnBy = '';
new MutationObserver(() => {
  const byIndexer = calls.indexer > seen.indexer && calls.sync === seen.sync;
  seen = {indexer: calls.indexer, sync: calls.sync};
  if (!drawnBy && item(ean) && /searchable/.test(stateOf(ean))) drawnBy = byIndexer ? 'indexer' : 'other';
}).observe($('#library'), {childList: true});
expect(!/searchable/.test(stateOf(ean)), 'searchable at once: ' + stateOf(ean));
await waitFor(() => drawnBy, 180000, 'the indexer to index the imported book');
expect(drawnBy === 'indexer', 'the list showed it searchable when drawn by ' + drawnBy);
await waitFor(() => { const img = item(ean).querySelector('img.cover');
                      return img && img.complete && img.naturalWidth > 0; }, 60000, 'the cover of ' + ean);
return 'searchable: ' + ean;
)JS",
                                                     Values(world)));
  ASSERT_TRUE(program.started());
  const std::string indexerLog = device.folder() + "data/Tallmark/Pagewell/indices/TMClientLog.txt";
  ASSERT_TRUE(WaitFor(
      [&] {
        return device.Logs().find("scenario: waiting for the book") != std::string::npos ||
               !program.Running();
      },
      Seconds(270)))
      << "waited for the page to wait for the book\n"
      << device.Logs();
  // The indexer is at work on the long EPUB when the book arrives.
  ASSERT_TRUE(WaitFor(
      [&] {
        return ReadFile(indexerLog).find(std::string("thumbnails for EAN ") + kDemoEpub) !=
                   std::string::npos ||
               !program.Running();
      },
      Seconds(120)))
      << "the indexer did not start on the EPUB\n"
      << ReadFile(indexerLog);
  const size_t indexers = ProcessesOf(device, "TmIndexerApp").size();
  Process link = world.StartProgram(device, World::MainProgram(), {"tmbook:import?file=" + book});
  EXPECT_EQ(link.Wait(Seconds(60)), 0) << link.Output();
  ScenarioResult result = ParseScenarioOutput(program.Output(), program.Wait(Seconds(300)));
  EXPECT_TRUE(result.passed) << result.text << "\n"
                             << result.output << "\n(indexers running at the import: " << indexers
                             << ")\n"
                             << ReadFile(indexerLog) << device.Logs();
}

TEST(Programs, ALinkReachesARunningProgramAndStartsOneThatIsNot) {
  World world;
  ASSERT_EQ(world.error(), "");
  Device& device = world.device(0);
  Process running = world.StartScenario(device, Fill(std::string(kPrelude) + R"JS(
await signIn('@EMAIL@', '@PASSWORD@');
await waitFor(() => $('#library li[data-ean="@EPUB@"] button[data-action="open"]'), 240000, 'the EPUB download');
Lumo.log('scenario: waiting for the link');
await opened('@EPUB@');
return 'opened by the link';
)JS",
                                                     Values(world)));
  ASSERT_TRUE(WaitFor(
      [&] {
        return device.Logs().find("scenario: waiting for the link") != std::string::npos ||
               !running.Running();
      },
      Seconds(300)))
      << "waited for the page to wait for the link";
  const std::string link = std::string("tmbook:open?ean=") + kDemoEpub;
  Process handler = world.StartProgram(device, LUMO_URL_HANDLER, {link});
  EXPECT_EQ(handler.Wait(Seconds(60)), 0) << handler.Output();
  ScenarioResult result = ParseScenarioOutput(running.Output(), running.Wait(Seconds(120)));
  ASSERT_TRUE(result.passed) << result.text << "\n" << result.output << device.Logs();

  // Nothing runs now: the handler starts the program, which opens the book.
  ASSERT_TRUE(WaitFor([&] { return ProcessesOf(device, "LumoStudy").empty(); }, Seconds(30)));
  std::string before = device.Logs();
  Process cold = world.StartProgram(device, LUMO_URL_HANDLER, {link});
  EXPECT_EQ(cold.Wait(Seconds(60)), 0) << cold.Output();
  EXPECT_TRUE(WaitFor(
      [&] {
        std::string logs = device.Logs();
        return logs.size() > before.size() && logs.find("page: opened " + std::string(kDemoEpub),
                                                        before.size()) != std::string::npos;
      },
      Seconds(120)))
      << "waited for the started program to open the book\n"
      << device.Logs().substr(before.size());
  EndMainProgramsOf(device);
}

// A two-page PostScript job, as a printer driver spools it.
constexpr const char kJob[] = "%!PS-Adobe-3.0\n/Helvetica findfont 24 scalefont setfont\n"
                              "72 700 moveto (Printed into the library) show showpage\n"
                              "72 700 moveto (Second page) show showpage\n";

TEST(Programs, APrintJobReachesTheRunningProgramOrWaitsForItsNextStart) {
  World world;
  ASSERT_EQ(world.error(), "");
  Device& device = world.device(0);
  std::ofstream(world.File("job.ps")) << kJob;
  std::filesystem::create_directories(world.File("spool"));
  // The backend runs as the printing user here (CUPS runs it as root or as its own user).
  const passwd* account = getpwuid(geteuid());
  ASSERT_NE(account, nullptr);
  const std::string user = account->pw_name;

  Process running = world.StartScenario(device, Fill(std::string(kPrelude) + R"JS(
await signIn('@EMAIL@', '@PASSWORD@');
Lumo.log('scenario: waiting for the print');
const result = await waitFor(() => $('#import-results li'), 120000, 'the printed PDF');
expect(!result.classList.contains('error'), 'the printed PDF was not imported: ' + result.textContent);
const ean = result.getAttribute('data-ean');
await openBook(ean);
return 'printed into ' + ean;
)JS",
                                                     Values(world)));
  ASSERT_TRUE(WaitFor(
      [&] {
        return device.Logs().find("scenario: waiting for the print") != std::string::npos ||
               !running.Running();
      },
      Seconds(240)))
      << "waited for the page to wait for the print";

  // The capture queue's backend, as CUPS runs it for the printing user.
  auto backend = [&](bool withDisplay) {
    std::vector<std::string> environment = device.Environment();
    if (!withDisplay) {
      environment.erase(
          std::remove_if(environment.begin(), environment.end(),
                         [](const std::string& e) { return e.rfind("DISPLAY=", 0) == 0; }),
          environment.end());
    }
    environment.push_back(std::string("LUMOSTUDY_PRINT=") + LUMO_PRINT_PROGRAM);
    environment.push_back("TMPDIR=" + world.File("spool"));
    std::string output = world.File(withDisplay ? "backend-1.txt" : "backend-2.txt");
    return Process("/bin/sh", {LUMO_CUPS_BACKEND, "7", user, "job", "1", "", world.File("job.ps")},
                   environment, output);
  };
  Process printed = backend(true);
  EXPECT_EQ(printed.Wait(Seconds(120)), 0) << printed.Output();
  ScenarioResult result = ParseScenarioOutput(running.Output(), running.Wait(Seconds(120)));
  ASSERT_TRUE(result.passed) << result.text << "\n" << result.output << device.Logs();

  // No program runs and none can be shown: its PDF waits in the user's folder until the
  // program's next start takes it into the library, and the job is done with a warning that
  // says so (held, a release would print it a second time).
  ASSERT_TRUE(WaitFor([&] { return ProcessesOf(device, "LumoStudy").empty(); }, Seconds(30)));
  Process held = backend(false);
  std::optional<int> code = held.Wait(Seconds(120));
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0) << held.Output();
  const std::string waiting = device.folder() + "data/Tallmark/Pagewell/printed/";
  EXPECT_NE(held.Output().find("WARNING: LumoStudy does not run: " + waiting + "job-7.pdf waits"),
            std::string::npos)
      << held.Output();
  EXPECT_TRUE(std::filesystem::exists(waiting + "job-7.pdf"));
  ScenarioResult next = world.RunScenario(device, std::string(kPrelude) + kImportsTheWaitingPdf);
  EXPECT_TRUE(next.passed) << next.text << "\n" << next.output << device.Logs();
  EXPECT_FALSE(std::filesystem::exists(waiting + "job-7.pdf")) << "the imported PDF still waits";

  // The store and the logs the programs left are the user's alone.
  std::map<std::string, unsigned> modes;
  for (auto& entry : std::filesystem::recursive_directory_iterator(device.folder())) {
    const std::string name = entry.path().filename();
    struct stat st {};
    if ((name == "Cirrolink.db" || name == "Cirrolink_ForIndexing.db" ||
         name == "TMClientLog.txt" || name.rfind("NonClientApiLog", 0) == 0) &&
        stat(entry.path().c_str(), &st) == 0)
      modes[entry.path().string()] = st.st_mode & 0777;
  }
  for (const char* name : {"Cirrolink.db", "Cirrolink_ForIndexing.db", "TMClientLog.txt"})
    EXPECT_TRUE(std::any_of(modes.begin(), modes.end(),
                            [&](auto& m) { return m.first.find(name) != std::string::npos; }))
        << name << " was not made";
  for (auto& [path, mode] : modes) EXPECT_EQ(mode, 0600u) << path;
}

}  // namespace
}  // namespace lumo::e2e

namespace lumo::e2e {
namespace {

// Another program holds the store: the start ends with its reason in words and a failure code,
// instead of a silent success.
TEST(Programs, AStoreHeldByAnotherProgramEndsTheStartWithTheReason) {
  World world;
  ASSERT_EQ(world.error(), "");
  Device& device = world.device(0);
  const std::string folder = device.folder() + "data/Tallmark/Pagewell/";
  std::filesystem::create_directories(folder);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((folder + "Cirrolink.db").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(other, "CREATE TABLE held(a); BEGIN EXCLUSIVE; INSERT INTO held VALUES (1);",
                   nullptr, nullptr, nullptr),
      SQLITE_OK);
  Process program = world.StartProgram(device, World::MainProgram(), {});
  std::optional<int> code = program.Wait(Seconds(120));
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  ASSERT_TRUE(code.has_value()) << "LumoStudy still ran";
  EXPECT_NE(*code, 0);
  const std::string logs = device.Logs();
  EXPECT_NE(logs.find("Start failed: The library cannot be opened: its database " + folder +
                      "Cirrolink.db is in use by another program."),
            std::string::npos)
      << logs;
}

}  // namespace
}  // namespace lumo::e2e

namespace lumo::e2e {
namespace {

// What a link may hold arrives as it was opened: blanks and quotes as such, a long list, and a
// relative file named from the folder it was opened in.
TEST(Programs, LinksWithBlanksQuotesOrGreatLengthArriveAndARelativeFileIsTheOpenersOwn) {
  World world;
  ASSERT_EQ(world.error(), "");
  Device& device = world.device(0);
  const std::string words = "live manual \"quoted\"";
  const std::string many(100000, 'k');
  Process running = world.StartScenario(device, Fill(std::string(kPrelude) + R"JS(
await signIn('@EMAIL@', '@PASSWORD@');
// Every status line is kept: the first sync's downloads may say theirs right after a refusal.
const said = [];
new MutationObserver(() => said.push(text('#status')))
    .observe($('#status'), {childList: true, characterData: true, subtree: true});
Lumo.log('scenario: waiting for the links');
await waitFor(() => $('#search-terms').value === '@WORDS@', 60000, 'the search link with blanks and quotes');
Lumo.log('scenario: the words arrived');
await waitFor(() => $('#search-terms').value.length === @MANY@, 60000, 'the long search link');
Lumo.log('scenario: the long link arrived');
await waitFor(() => said.concat(text('#status')).some((line) => line.includes('A link was refused')), 60000,
              'the refusal of a link with a control character');
expect($('#search-terms').value.length === @MANY@, 'the refused link was followed');
Lumo.log('scenario: the bad link was refused');
const result = await waitFor(() => $('#import-results li'), 120000, 'the relative import');
expect(!result.classList.contains('error'), 'the relative file was not imported: ' + result.textContent);
return 'all arrived: ' + result.textContent;
)JS",
                                                     {{"EMAIL", world.service().demoEmail()},
                                                      {"PASSWORD", world.service().demoPassword()},
                                                      {"WORDS", "live manual \\\"quoted\\\""},
                                                      {"MANY", std::to_string(many.size())}}));
  auto waitLog = [&](const std::string& line) {
    return WaitFor(
        [&] { return device.Logs().find(line) != std::string::npos || !running.Running(); },
        Seconds(240));
  };
  ASSERT_TRUE(waitLog("scenario: waiting for the links"))
      << "waited for the page to wait for the links";
  Process spaced = world.StartProgram(device, LUMO_URL_HANDLER, {"tmbook:search?q=" + words});
  EXPECT_EQ(spaced.Wait(Seconds(60)), 0) << spaced.Output();
  ASSERT_TRUE(waitLog("scenario: the words arrived")) << device.Logs();
  Process longLink = world.StartProgram(device, LUMO_URL_HANDLER, {"tmbook:search?q=" + many});
  EXPECT_EQ(longLink.Wait(Seconds(60)), 0) << longLink.Output();
  ASSERT_TRUE(waitLog("scenario: the long link arrived")) << device.Logs().substr(0, 20000);
  // What a link may not hold: it is refused, with a line in the log and a word on the page.
  Process bad = world.StartProgram(device, LUMO_URL_HANDLER, {"tmbook:search?q=one\x01two"});
  EXPECT_EQ(bad.Wait(Seconds(60)), 0) << bad.Output();
  ASSERT_TRUE(waitLog("scenario: the bad link was refused")) << device.Logs().substr(0, 20000);
  EXPECT_NE(device.Logs().find("page: link refused: it holds control characters"),
            std::string::npos);

  // Opened from a folder of the user's: the file is the one there.
  const std::string folder = world.File("my books/");
  std::filesystem::create_directories(folder);
  lumo::test::PdfSpec spec;
  spec.pages = {{{"A book opened by a relative name"}}};
  std::ofstream(folder + "notes.pdf", std::ios::binary) << lumo::test::MakePdf(spec);
  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(chdir(folder.c_str()), 0);
  Process relative = world.StartProgram(device, LUMO_URL_HANDLER, {"tmbook:import?file=notes.pdf"});
  EXPECT_EQ(chdir(previous), 0);
  EXPECT_EQ(relative.Wait(Seconds(60)), 0) << relative.Output();
  ScenarioResult result = ParseScenarioOutput(running.Output(), running.Wait(Seconds(180)));
  ASSERT_TRUE(result.passed) << result.text << "\n"
                             << result.output << device.Logs().substr(0, 20000);

  // Cold: the handler starts the program, whose page gets the link as it was. The logs of the
  // run before go first (the long link may have rolled them over).
  ASSERT_TRUE(WaitFor([&] { return ProcessesOf(device, "LumoStudy").empty(); }, Seconds(30)));
  for (auto& entry : std::filesystem::recursive_directory_iterator(device.folder())) {
    const std::string name = entry.path().filename();
    if (name.rfind("TMClientLog.txt", 0) == 0 || name.rfind("NonClientApiLog", 0) == 0)
      std::filesystem::remove(entry.path());
  }
  Process cold = world.StartProgram(device, LUMO_URL_HANDLER, {"tmbook:search?q=" + words});
  EXPECT_EQ(cold.Wait(Seconds(60)), 0) << cold.Output();
  EXPECT_TRUE(WaitFor(
      [&] {
        return device.Logs().find("page: link tmbook:search?q=" + words) != std::string::npos;
      },
      Seconds(120)))
      << "waited for the started program's page to take the link\n"
      << device.Logs().substr(0, 20000);
  EndMainProgramsOf(device);
}

}  // namespace
}  // namespace lumo::e2e
