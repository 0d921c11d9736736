// The library as a reader fills and searches it: files that are no book are refused with their
// reason and leave the library as it was; a search shows the book's text as the book has it,
// counts every place, and a hit opens its page with the word marked.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "e2e/E2eWorld.h"
#include "e2e/Scenarios.h"
#include "testsupport/BookFixtures.h"

namespace lumo::e2e {
namespace {

// Writes the bytes unchanged under the world's own folder and returns the full path, ready for a
// link. The stream is a temporary, so it is flushed and closed at the end of its statement, before
// the mode is set and before any program can read the file.
std::string WriteBook(World& world, const std::string& name, const std::string& bytes) {
  const std::string path = world.File(name);
  std::ofstream(path, std::ios::binary) << bytes;
  // Sets the mode outright, so the umask of the test run has no say in it.
  chmod(path.c_str(), 0644);
  return path;
}

// The first file follows a question mark and each later one an ampersand: a.epub and b.pdf give
// tmbook:import?file=a.epub&file=b.pdf. Paths go in unescaped, so they must hold no character that
// has a meaning in a link. An empty list gives the bare action.
std::string Link(const std::vector<std::string>& files) {
  std::string link = "tmbook:import";
  for (size_t i = 0; i < files.size(); ++i) link += (i ? "&file=" : "?file=") + files[i];
  return link;
}

// Two runs on one device: the first signs in and waits for the demo book, the second is started
// with one link naming all five files. The page's script counts the refusals and returns the
// result lines and library rows as JSON, which the checks below search as text.
TEST(Library, FilesThatAreNoBookAreRefusedWithTheirReasonAndAddNothing) {
  World world;
  // Fatal, so that no device is taken from a world that did not come up.
  ASSERT_EQ(world.error(), "");
  Device& device = world.device(0);
  lumo::test::PdfSpec spec;
  spec.title = "Otters";
  spec.pages.push_back({{"The otter swims"}, {}});
  // Made once and used twice: whole as the one good book, and its first 100 bytes as the cut one.
  const std::string whole = lumo::test::MakePdf(spec);
  // In this order: an empty EPUB first, so that the empty PDF would share its hash.
  const std::vector<std::string> files = {
      WriteBook(world, "empty.epub", ""),
      WriteBook(world, "notes.epub", "Shopping: bread, milk, tea.\n"),
      WriteBook(world, "cut.pdf", whole.substr(0, 100)), WriteBook(world, "empty.pdf", ""),
      WriteBook(world, "otters.pdf", whole)};

  ScenarioResult signedIn =
      world.RunScenario(device, Fill(std::string(kPrelude) + R"JS(
await signIn('@EMAIL@', '@PASSWORD@');
await waitFor(() => item('@EPUB@'), 120000, 'the library');
return 'signed in';
)JS",
                                     {{"EMAIL", world.service().demoEmail()},
                                      {"PASSWORD", world.service().demoPassword()},
                                      {"EPUB", kDemoEpub}}));
  ASSERT_TRUE(signedIn.passed) << signedIn.text << "\n" << signedIn.output << device.Logs();

  // The script waits for five result lines and for the status to say finished, since lines alone
  // could be read too early. It then waits for the good book's row, found by the data-ean of its
  // result line. The count called own takes only rows whose data-ean is 64 characters long, so
  // rows with other ids do not disturb the expected one.
  ScenarioResult imported = world.RunScenario(device, std::string(kPrelude) + R"JS(
await ready();
await waitFor(() => $('#import-results').children.length === 5 && /finished/.test(text('#status')), 120000,
              'the five import results');
const lines = Array.from($('#import-results').children).map((li) => li.textContent);
const refused = Array.from(document.querySelectorAll('#import-results li.error')).map((li) => li.textContent);
expect(refused.length === 4, 'refused: ' + lines.join(' | '));
const good = $('#import-results li:not(.error)');
expect(good && /^otters\.pdf: imported/.test(good.textContent), 'the book: ' + lines.join(' | '));
await waitFor(() => item(good.getAttribute('data-ean')), 30000, 'the imported book in the library');
const own = Array.from($('#library').children).filter((li) => li.getAttribute('data-ean').length === 64);
return JSON.stringify({lines: lines, own: own.length, titles: own.map((li) => li.textContent).join(' | ')});
)JS",
                                              {Link(files)});
  ASSERT_TRUE(imported.passed) << imported.text << "\n" << imported.output << device.Logs();
  const std::string& answer = imported.text;
  // Each refusal in words, none of them a duplicate.
  for (const char* line : {"empty.epub: not imported. The file is empty.",
                           "notes.epub: not imported. The file does not open as an EPUB book",
                           "cut.pdf: not imported. The file does not open as a PDF document",
                           "empty.pdf: not imported. The file is empty."}) {
    EXPECT_NE(answer.find(line), std::string::npos) << line << "\n" << answer;
  }
  // Searches the whole answer, titles included, so no fixture may carry this word.
  EXPECT_EQ(answer.find("already"), std::string::npos) << answer;
  // The library gained the one book, and nothing of the refused files lies in it.
  EXPECT_TRUE(std::regex_search(answer, std::regex("own[\\\\\":]+1[,}]"))) << answer;
  // The capital letter tells the title from the file name otters.pdf, which the result lines hold
  // too.
  EXPECT_NE(answer.find("Otters"), std::string::npos) << answer;
}

TEST(Library, SearchShowsTheBooksOwnTextCountsEveryPlaceAndMarksTheWordOnArrival) {
  World world;
  ASSERT_EQ(world.error(), "");
  Device& device = world.device(0);
  // A command line, and sixty places of one word far enough apart not to merge.
  lumo::test::EpubSpec spec;
  spec.title = "Persistence Notes";
  // The code element ends in the middle of a sentence, so the excerpt expected below also shows
  // that text is joined across inline tags without a gap or a break.
  spec.chapters.push_back(
      {"Setup",
       "<p>Run <code>mkfs.ext4 -L persistence /dev/sdb1</code> first. It is C++ with "
       "unique_lock, from launchpad.net today.</p>",
       ""});
  std::string many;
  // Each paragraph holds the word once, which makes sixty places, ten more than the page lists.
  // The chapter title Wombats adds none to the expected total.
  for (int i = 0; i < 60; ++i) many += "<p>The wombat " + lumo::test::Words(25, i) + ".</p>";
  spec.chapters.push_back({"Wombats", many, ""});
  const std::string book = world.File("persistence.epub");
  ASSERT_TRUE(lumo::test::WriteEpub(book, spec));
  chmod(book.c_str(), 0644);

  ScenarioResult signedIn = world.RunScenario(
      device,
      Fill(std::string(kPrelude) + R"JS(
await signIn('@EMAIL@', '@PASSWORD@');
return 'signed in';
)JS",
           {{"EMAIL", world.service().demoEmail()}, {"PASSWORD", world.service().demoPassword()}}));
  ASSERT_TRUE(signedIn.passed) << signedIn.text << "\n" << signedIn.output << device.Logs();

  // The search helper waits for a summary that differs from the one before, so two searches in a
  // row must give different summaries or the wait runs out. Indexing has to finish first, or the
  // words could not be found. The wombat search comes last because its first hit is then opened;
  // highlight is clicked without selecting anything, so the single annotation must come from the
  // word marked on arrival.
  ScenarioResult searched = world.RunScenario(device, std::string(kPrelude) + R"JS(
await ready();
const imported = await waitFor(() => $('#import-results li'), 120000, 'the import');
expect(!imported.classList.contains('error'), 'the import: ' + imported.textContent);
const ean = imported.getAttribute('data-ean');
await waitFor(() => item(ean) && /searchable/.test(stateOf(ean)), 180000, 'the indexer to index the book');
const search = async (words) => {
  const before = text('#search-summary');
  type('#search-terms', words);
  $('#search-form').requestSubmit();
  await waitFor(() => !/Searching/.test(text('#search-summary')) && text('#search-summary') !== before &&
                      $('#search-results li'), 30000, 'the results for ' + words);
  // The answer comes into view below the library, however long the library is.
  const box = $('#search-summary').getBoundingClientRect(), first = $('#search-results li').getBoundingClientRect();
  expect(box.top >= 0 && first.bottom <= innerHeight,
         'the summary of ' + words + ' lies at ' + box.top + ', its first place ends at ' + first.bottom + ' of ' + innerHeight);
  return Array.from(document.querySelectorAll('#search-results .excerpt')).map((e) => e.textContent);
};
const excerpts = {};
for (const word of ['persistence', 'unique', 'launchpad']) excerpts[word] = (await search(word))[0];
expect(!/Import finished/.test(text('#status')), 'the status line still says ' + text('#status'));
// Words with marks inside are found as the book writes them.
for (const word of ['mkfs.ext4', 'unique_lock', 'launchpad.net', 'C++']) {
  const found = (await search(word))[0];
  expect(found.includes(word), word + ' found as ' + found);
}
const shown = (await search('wombat')).length;
const summary = text('#search-summary');
click($('#search-results li button'));
await opened(ean);
click('#highlight');
await waitFor(() => $('#annotations').children.length === 1, 10000, 'the marked word to be highlighted');
return JSON.stringify({excerpts: excerpts, shown: shown, summary: summary, mark: text('#annotations')});
)JS",
                                              {"tmbook:import?file=" + book});
  // A pass already covers the expectations inside the script, such as C++ and unique_lock being
  // found with their marks. What follows checks only the returned values.
  ASSERT_TRUE(searched.passed) << searched.text << "\n" << searched.output << device.Logs();
  const std::string& answer = searched.text;
  // The search for persistence should give the first sentence, unique and launchpad the second.
  // Neither holds a quote or backslash, so JSON encoding leaves them as written.
  for (const char* book : {"mkfs.ext4 -L persistence /dev/sdb1 first.",
                           "It is C++ with unique_lock, from launchpad.net today."})
    EXPECT_NE(answer.find(book), std::string::npos) << book << "\n" << answer;
  EXPECT_NE(answer.find("The first 50 of 60 places found"), std::string::npos) << answer;
  // The character class accepts the quote after the name plain or escaped, as the script's JSON
  // text may be encoded once more inside the answer. The closing comma or brace keeps 500 from
  // passing as 50.
  EXPECT_TRUE(std::regex_search(answer, std::regex("shown[\\\\\":]+50[,}]"))) << answer;
  EXPECT_NE(answer.find("Highlight: \u201cwombat\u201d"), std::string::npos) << answer;
}

}  // namespace
}  // namespace lumo::e2e
