// What the link handler and the main program make of links and of the user's files, seen from
// outside: links with control characters, raw or escaped, are refused; a long link is logged by
// its start and its length; what the programs write for the user is the user's alone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "e2e/E2eWorld.h"
#include "e2e/Scenarios.h"
#include "testsupport/BookFixtures.h"

namespace lumo::e2e {
namespace {

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> LinesWith(const std::string& text, const std::string& part) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.find(part) != std::string::npos) lines.push_back(line);
  return lines;
}

TEST(Links, ControlCharactersRawOrEscapedAreRefusedAndALongLinkIsLoggedByItsStart) {
  World world;
  ASSERT_EQ(world.error(), "");
  Device& device = world.device(0);
  // Each is refused with the same words, and none is followed.
  const std::vector<std::string> refused = {
      "tmbook:search?q=one\x01two",        // as it is
      "tmbook:search?q=bell%07",           // escaped, in a value
      "tmbook:search?q=line%0Abreak",      // a line break
      "tmbook:search?q=del%7f",            // the delete character, lower-case escape
      "tmbook:search?q%1B=x&terms=y",      // in a name
      "tmbook:search%09?q=x",              // in the action
      "tmbook:open?ean=9790000000019%00",  // a zero
  };
  const std::string many(120000, 'k');
  Process running = world.StartScenario(device, Fill(std::string(kPrelude) + R"JS(
await ready();
Lumo.log('scenario: waiting for the links');
for (let i = 0; i < @COUNT@; ++i) {
  await waitFor(() => text('#status') === 'A link was refused: it holds characters a link may not hold.', 60000,
                'the refusal of link ' + i);
  Lumo.status('');
  Lumo.log('scenario: refused ' + i);
}
expect($('#search-terms').value === '' && $('#reading-view').hidden, 'a refused link was followed');
await waitFor(() => $('#search-terms').value === 'heron notes', 60000, 'the escaped blank');
await waitFor(() => $('#search-terms').value.length === @MANY@, 60000, 'the long link');
return 'followed';
)JS",
                                                     {{"COUNT", std::to_string(refused.size())},
                                                      {"MANY", std::to_string(many.size())}}));
  auto waitLog = [&](const std::string& line) {
    return WaitFor(
        [&] { return device.Logs().find(line) != std::string::npos || !running.Running(); },
        Seconds(120));
  };
  ASSERT_TRUE(waitLog("scenario: waiting for the links"))
      << "waited for the page to wait for the links";
  for (size_t i = 0; i < refused.size(); ++i) {
    SCOPED_TRACE(refused[i]);
    Process handler = world.StartProgram(device, LUMO_URL_HANDLER, {refused[i]});
    EXPECT_EQ(handler.Wait(Seconds(60)), 0) << handler.Output();
    ASSERT_TRUE(waitLog("scenario: refused " + std::to_string(i))) << "waited for the refusal";
  }
  for (const std::string& link :
       {std::string("tmbook:search?q=heron%20notes"), "tmbook:search?q=" + many}) {
    Process handler = world.StartProgram(device, LUMO_URL_HANDLER, {link});
    EXPECT_EQ(handler.Wait(Seconds(60)), 0) << handler.Output();
  }
  ScenarioResult result = ParseScenarioOutput(running.Output(), running.Wait(Seconds(180)));
  ASSERT_TRUE(result.passed) << result.text << "\n" << result.output;
  const std::string logs = device.Logs();
  EXPECT_EQ(LinesWith(logs, "page: link refused: it holds control characters").size(),
            refused.size());

  // The handler and the main program each log the long link by its start and its length.
  const std::string length = "\u2026 (" + std::to_string(many.size() + 16) + " bytes)";
  const std::string handlerLog =
      ReadWhole(device.folder() + "cache/Tallmark/TmUrlProtocolHandlerLog.txt");
  const std::vector<std::string> handled = LinesWith(handlerLog, "tmbook:search?q=kkk");
  EXPECT_EQ(handled.size(), 2u) << "the handler's lines of the long link";
  const std::vector<std::string> received =
      LinesWith(logs, "TMRVWKG_OnProtocol command-line: tmbook:search?q=kkk");
  EXPECT_EQ(received.size(), 1u) << "the main program's lines of the long link";
  for (const auto& lines : {handled, received}) {
    for (const std::string& line : lines) {
      EXPECT_LT(line.size(), 2300u) << line.substr(0, 300);
      EXPECT_NE(line.find(length), std::string::npos)
          << line.substr(0, 300) << " ... " << line.substr(line.size() - 100);
    }
  }
  EXPECT_NE(handlerLog.find("Command line: tmbook:search?q=heron%20notes\n"), std::string::npos)
      << "a short link whole";
}

// Files the user's alone (0600) and folders too (0700): the store, logs, downloads, indexes,
// thumbnails and the folders that hold them, and the link handler's log.
TEST(UserData, WhatTheProgramsWriteForTheUserIsTheUsersAlone) {
  World world;
  ASSERT_EQ(world.error(), "");
  Device& device = world.device(0);
  Process running = world.StartScenario(device, Fill(std::string(kPrelude) + R"JS(
await signIn('@EMAIL@', '@PASSWORD@');
await waitFor(() => /searchable/.test(stateOf('@EPUB@')), 240000, 'the book downloaded and indexed');
Lumo.log('scenario: indexed');
const imported = await waitFor(() => $('#import-results li'), 60000, 'the import of the link');
expect(!imported.classList.contains('error'), 'the import: ' + imported.textContent);
return stateOf('@EPUB@');
)JS",
                                                     {{"EMAIL", world.service().demoEmail()},
                                                      {"PASSWORD", world.service().demoPassword()},
                                                      {"EPUB", kDemoEpub}}));
  ASSERT_TRUE(WaitFor(
      [&] {
        return device.Logs().find("scenario: indexed") != std::string::npos || !running.Running();
      },
      Seconds(300)));
  // A book that others may read, imported: the library's copy is the user's alone all the same.
  lumo::test::PdfSpec spec;
  spec.pages = {{{"The otter's own page"}}};
  const std::string book = world.File("otters.pdf");
  std::ofstream(book, std::ios::binary) << lumo::test::MakePdf(spec);
  chmod(book.c_str(), 0644);
  Process handler = world.StartProgram(device, LUMO_URL_HANDLER, {"tmbook:import?file=" + book});
  EXPECT_EQ(handler.Wait(Seconds(60)), 0) << handler.Output();
  ScenarioResult result = ParseScenarioOutput(running.Output(), running.Wait(Seconds(180)));
  ASSERT_TRUE(result.passed) << result.text << "\n" << result.output << device.Logs();

  // Every file and folder below the programs' own folders, and the library in the documents.
  std::vector<std::string> wide;
  int books = 0;
  bool index = false;
  for (const std::string& root :
       {device.DataFolder() + "Tallmark", device.folder() + "Documents/My Tallmark eBooks",
        device.folder() + "cache/Tallmark"}) {
    struct stat st {};
    ASSERT_EQ(stat(root.c_str(), &st), 0) << root << " was not made";
    EXPECT_EQ(st.st_mode & 0777, 0700u) << root;
    for (auto& entry : std::filesystem::recursive_directory_iterator(root)) {
      if (lstat(entry.path().c_str(), &st) != 0 || S_ISSOCK(st.st_mode) || S_ISLNK(st.st_mode))
        continue;
      const unsigned want = S_ISDIR(st.st_mode) ? 0700u : 0600u;
      if ((st.st_mode & 0777) != want) {
        std::ostringstream line;
        line << entry.path().string() << " " << std::oct << (st.st_mode & 0777);
        wide.push_back(line.str());
      }
      books += entry.path().extension() == ".epub" || entry.path().extension() == ".pdf";
      index = index || entry.path().extension() == ".tmx";
    }
  }
  EXPECT_GE(books, 2) << "the downloaded and the imported books were not found";
  EXPECT_TRUE(index) << "no index was found";
  EXPECT_TRUE(
      std::filesystem::exists(device.folder() + "cache/Tallmark/TmUrlProtocolHandlerLog.txt"));
  std::string all;
  for (const std::string& line : wide) all += line + "\n";
  EXPECT_TRUE(wide.empty()) << "open to others:\n" << all;
}

}  // namespace
}  // namespace lumo::e2e
