// The study tools of the reading view as a reader uses them on an imported book: copy with its
// citation lands on the desktop's clipboard naming the page on show; printing to a PDF file asks
// where to save it and writes it there.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

#include "e2e/E2eWorld.h"
#include "e2e/Scenarios.h"
#include "testsupport/BookFixtures.h"
#include "testsupport/PdfPictures.h"

namespace lumo::e2e {
namespace {

// A flowing book of several screens; the word "wombat", in blue, stands on a later one.
std::string WriteBurrowBook(World& world) {
  lumo::test::EpubSpec spec;
  spec.title = "Burrow Book";
  spec.author = "Ada Digger";
  spec.css += " .animal { color: #0000ff; }";
  for (int i = 0; i < 4; ++i) {
    std::string body = "<p>" + lumo::test::Words(350, i) + "</p>";
    if (i == 3) body += "<p>The <span class=\"animal\">wombat</span> digs a burrow.</p>";
    spec.chapters.push_back({"Chapter " + std::to_string(i + 1), body, ""});
  }
  const std::string path = world.File("burrow.epub");
  EXPECT_TRUE(lumo::test::WriteEpub(path, spec));
  chmod(path.c_str(), 0644);
  return path;
}

// Signs the device in; the program then ends.
void SignIn(World& world, Device& device) {
  ScenarioResult signedIn = world.RunScenario(
      device,
      Fill(std::string(kPrelude) + R"JS(
await signIn('@EMAIL@', '@PASSWORD@');
return 'signed in';
)JS",
           {{"EMAIL", world.service().demoEmail()}, {"PASSWORD", world.service().demoPassword()}}));
  ASSERT_TRUE(signedIn.passed) << signedIn.text << "\n" << signedIn.output << device.Logs();
}

// Opens the book the program was started to import; the scenario's own steps follow.
constexpr char kOpenImported[] = R"JS(
await ready();
const imported = await waitFor(() => $('#import-results li'), 120000, 'the import');
expect(!imported.classList.contains('error'), 'the import: ' + imported.textContent);
await openBook(imported.getAttribute('data-ean'));
)JS";

TEST(StudyTools, CopyWithCitationNamesThePageOnShow) {
  World world;
  ASSERT_EQ(world.error(), "");
  Device& device = world.device(0);
  const std::string book = WriteBurrowBook(world);
  SignIn(world, device);

  Process program = world.StartScenario(device,
                                        Fill(std::string(kPrelude) + kOpenImported + R"JS(
type('#find-text', 'wombat');
$('#find-form').requestSubmit();
const hit = await waitFor(() => $('#find-results li'), 20000, 'the find hit');
await waitFor(() => pageIndex() === +hit.getAttribute('data-page-index'), 10000, 'the hit\'s page');
click('#copy-citation');
await waitFor(() => /Copied with its citation/.test(text('#status')), 10000, 'the copy');
Lumo.log('scenario: copied on ' + text('#page-state'));
// The test reads the clipboard while the program holds it, then sends a link to end this.
await waitFor(() => $('#book-message').hidden === false, 120000, 'the test\'s link after it read the clipboard');
return 'copied';
)JS",
                                             {}),
                                        {"tmbook:import?file=" + book});
  ASSERT_TRUE(program.started());
  std::smatch shown;
  std::string logs;
  ASSERT_TRUE(WaitFor(
      [&] {
        logs = device.Logs();
        return std::regex_search(logs, shown,
                                 std::regex("scenario: copied on Page (\\d+) of \\d+")) ||
               !program.Running();
      },
      Seconds(240)))
      << "waited for the copy\n"
      << program.Output() << logs;
  ASSERT_TRUE(shown.size() > 1) << program.Output() << logs;
  const std::string page = shown[1];
  ASSERT_NE(page, "1") << "the hit should lie past the first page";
  const std::string clipboard = world.ClipboardText();
  // The words, two line breaks, and the short citation exactly as the program writes it.
  EXPECT_EQ(clipboard, "wombat\r\n\r\nPage(s): " + page +
                           ", Burrow Book by Ada Digger\r\n"
                           "LUMO Study (Demo Reader, " +
                           world.service().demoEmail() +
                           "). This material is protected by copyright.");

  Process link =
      world.StartProgram(device, World::MainProgram(), {"tmbook:open?ean=9780000000002"});
  EXPECT_EQ(link.Wait(Seconds(60)), 0) << link.Output();
  ScenarioResult result = ParseScenarioOutput(program.Output(), program.Wait(Seconds(120)));
  EXPECT_TRUE(result.passed) << result.text << "\n" << result.output;
}

// A book whose title holds a byte that is no UTF-8 (a Latin-1 "é" in a file that says it is
// UTF-8): the citation's text cannot cross to the UI process, whose answer is then that the
// clipboard took nothing, so copy with citation answers its error.
TEST(StudyTools, ACopyTheClipboardDoesNotTakeAnswersItsError) {
  World world;
  ASSERT_EQ(world.error(), "");
  Device& device = world.device(0);
  lumo::test::EpubSpec spec;
  spec.title = "Caf\xE9 Book";
  spec.author = "Ada Digger";
  spec.chapters.push_back({"Chapter 1", "<p>The wombat digs a burrow.</p>", ""});
  const std::string book = world.File("cafe.epub");
  ASSERT_TRUE(lumo::test::WriteEpub(book, spec));
  chmod(book.c_str(), 0644);
  SignIn(world, device);

  ScenarioResult result = world.RunScenario(device,
                                            Fill(std::string(kPrelude) + kOpenImported + R"JS(
type('#find-text', 'wombat');
$('#find-form').requestSubmit();
await waitFor(() => $('#find-results li'), 20000, 'the find hit');
click('#copy-citation');
await waitFor(() => /^Copy with citation: /.test(text('#status')) || /Copied/.test(text('#status')), 10000,
              'the copy\'s answer');
return text('#status');
)JS",
                                                 {}),
                                            {"tmbook:import?file=" + book});
  ASSERT_TRUE(result.passed) << result.text << "\n" << result.output << device.Logs();
  EXPECT_NE(result.text.find("Copy with citation: Something went wrong. [CL1009]"),
            std::string::npos)
      << result.text;
}

// pdftotext's text of a PDF, pages apart by form feeds.
std::string PdfText(const std::string& pdf) {
  std::string text;
  if (FILE* pipe = popen(("pdftotext -layout '" + pdf + "' - 2>/dev/null").c_str(), "r")) {
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
    pclose(pipe);
  }
  return text;
}

// With no setting at all, "PDF file" asks where to save (the chooser's answer is the name it
// offers in the documents folder), and the page says where the file went and on how many sheets.
// The screen on show is printed with its highlight in the highlight's colour over its words.
TEST(StudyTools, PrintingToAPdfFileAsksWhereAndWritesThere) {
  World world;
  ASSERT_EQ(world.error(), "");
  Device& device = world.device(0);
  const std::string book = WriteBurrowBook(world);
  SignIn(world, device);

  ScenarioResult printed = world.RunScenario(device, std::string(kPrelude) + kOpenImported + R"JS(
$('#printer').value = 'PDF file';
expect($('#printer').value === 'PDF file', 'the printers: ' + text('#printer'));
await selectWord('wombat');
click('#highlight');
await waitFor(() => /Highlight added/.test(text('#status')), 10000, 'the highlight');
const page = pageIndex() + 1;
click('#print');
await waitFor(() => /^Printed|^Printing: /.test(text('#status')), 120000, 'the print');
return JSON.stringify({page: page, shown: text('#page-state'), status: text('#status')});
)JS",
                                             {"tmbook:import?file=" + book});
  ASSERT_TRUE(printed.passed) << printed.text << "\n" << printed.output << device.Logs();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      printed.text, m,
      std::regex(
          "Printed 1 page\\(s\\) on (\\d+) sheet\\(s\\) to the PDF file (/[^\\\"]*\\.pdf)\\.")))
      << printed.text;
  const std::string file = m[2];
  const int sheets = std::stoi(m[1]);
  EXPECT_EQ(file, device.folder() + "Documents/Burrow Book.pdf");
  std::ifstream in(file, std::ios::binary);
  std::string head(5, '\0');
  in.read(head.data(), 5);
  EXPECT_EQ(head, "%PDF-") << file;
  // The message counts the sheets the file holds, and each one's footer names the book.
  const std::string text = PdfText(file);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\f'), sheets) << text;
  EXPECT_NE(text.find("Burrow Book by Ada Digger"), std::string::npos) << text;
  // The footer names the pages the page state named, as the copied citation does.
  std::smatch shown;
  ASSERT_TRUE(
      std::regex_search(printed.text, shown, std::regex("Pages? (\\d+)(?:\u2013(\\d+))? of")))
      << printed.text;
  const std::string pages =
      shown[2].matched ? shown[1].str() + "-" + shown[2].str() : shown[1].str();
  EXPECT_NE(text.find("Page(s): " + pages + ", Burrow Book by Ada Digger"), std::string::npos)
      << text;

  // The highlighted word is the book's only blue text; the highlight's yellow lies around it.
  const auto pictures = lumo::test::DrawPdfPages(file, 2);
  ASSERT_EQ(static_cast<int>(pictures.size()), sheets);
  bool seen = false;
  for (const auto& picture : pictures) {
    auto word = lumo::test::FindPixels(
        picture, [](const uint8_t* p) { return p[2] - p[0] > 80 && p[2] - p[1] > 80; });
    auto tint = lumo::test::FindPixels(picture, [](const uint8_t* p) {
      return p[0] > 235 && p[1] > 220 && p[0] - p[2] > 35 && p[1] - p[2] > 25;
    });
    if (word.count == 0) {
      EXPECT_EQ(tint.count, 0) << "a highlight away from its words";
      continue;
    }
    seen = true;
    ASSERT_GT(tint.count, 0) << "the printed screen has no highlight";
    const int line = word.bottom - word.top + 1;
    EXPECT_LE(tint.left, word.left);
    EXPECT_GE(tint.right, word.right);
    EXPECT_LE(tint.top, word.top);
    EXPECT_GE(tint.bottom, word.bottom);
    EXPECT_LT(tint.right - tint.left, word.right - word.left + 2 * line);
    EXPECT_LT(tint.bottom - tint.top, 3 * line);
  }
  EXPECT_TRUE(seen) << "the highlighted word is not on the printed screen";
}

// A manual whose front matter is numbered i-iii and its body 1, 2, ...; the page at place k of
// the file holds k + 1 lines, so a printed sheet, a picture, tells its page by its lines.
std::string WriteLabelledManual(World& world) {
  lumo::test::PdfSpec spec;
  spec.title = "Labelled Manual";
  spec.author = "Ada Digger";
  spec.pageLabels = {{0, "r", "", 1}, {3, "D", "", 1}};
  for (int i = 0; i < 14; ++i) {
    lumo::test::PdfPage page;
    for (int l = 0; l <= i; ++l)
      page.lines.push_back("Line " + std::to_string(l + 1) + " of this page");
    spec.pages.push_back(page);
  }
  const std::string path = world.File("manual.pdf");
  std::ofstream(path, std::ios::binary) << lumo::test::MakePdf(spec);
  chmod(path.c_str(), 0644);
  return path;
}

// Pages are named one way: a range to print names the pages the counter names (a PDF's labels),
// the footer names the pages on the sheets, the Pages field starts empty in the next book, and a
// selection at the top of a flowing book's screen is cited by the page the counter shows.
TEST(StudyTools, PrintRangesAndCitationsNameThePagesAsTheCounterDoes) {
  World world;
  ASSERT_EQ(world.error(), "");
  Device& device = world.device(0);
  const std::string manual = WriteLabelledManual(world);
  const std::string burrow = WriteBurrowBook(world);
  SignIn(world, device);

  Process program = world.StartScenario(device,
                                        Fill(std::string(kPrelude) + R"JS(
await ready();
const results = await waitFor(() => $('#import-results').children.length === 2 && $('#import-results'),
                              120000, 'both import results');
expect(!$('#import-results .error'), 'an import failed: ' + text('#import-results'));
const eanOf = (name) => Array.from(results.children).find((li) => li.textContent.startsWith(name)).getAttribute('data-ean');
await openBook(eanOf('manual.pdf'));
type('#goto-page', '8');
$('#goto-form').requestSubmit();
await waitFor(() => /^Page 8 \(/.test(text('#page-state')), 10000, 'Go 8 to show the page labelled 8');
$('#printer').value = 'PDF file';
// A range past the book's end ends with the book: pages 10 and 11.
for (const range of ['10-99', '8-10']) {
  type('#print-pages', range);
  Lumo.status('');
  click('#print');
  await waitFor(() => /^Printed|^Printing: /.test(text('#status')), 120000, 'the print of ' + range);
  log('printed ' + range + ': ' + text('#status'));
}
await openBook(eanOf('burrow.epub'));
expect($('#print-pages').value === '', 'the next book\'s Pages field holds "' + $('#print-pages').value + '"');
// A page whose screen begins on the page before: the counter starts at the page gone to.
const count = +/ of (\d+)$/.exec(text('#page-state'))[1];
let went = 0;
for (let n = 2; n <= count && !went; ++n) {
  type('#goto-page', String(n));
  $('#goto-form').requestSubmit();
  const state = $('#page-state');
  if (state.getAttribute('data-location') !== state.getAttribute('data-screen-start')) went = n;
}
expect(went, 'no screen begins before the page gone to');
// The first words on the screen, selected with the mouse.
const canvas = $('#book-host canvas');
const box = canvas.getBoundingClientRect();
const mouse = (kind, x, y) => canvas.dispatchEvent(new MouseEvent(kind, {
  bubbles: true, cancelable: true, clientX: box.left + x, clientY: box.top + y, button: 0, buttons: kind === 'mouseup' ? 0 : 1}));
mouse('mousedown', 2, 2);
mouse('mousemove', box.width / 3, 6);
mouse('mouseup', box.width / 3, 6);
await waitFor(() => /^Selected: /.test(text('#status')), 10000, 'the selection');
click('#copy-citation');
await waitFor(() => /Copied with its citation/.test(text('#status')), 10000, 'the copy');
Lumo.log('scenario: went to ' + went + ', copied on ' + text('#page-state'));
await waitFor(() => $('#book-message').hidden === false, 120000, 'the test\'s link after it read the clipboard');
return steps.join('; ');
)JS",
                                             {}),
                                        {"tmbook:import?file=" + manual + "&file=" + burrow});
  ASSERT_TRUE(program.started());
  std::smatch shown;
  std::string logs;
  ASSERT_TRUE(WaitFor(
      [&] {
        logs = device.Logs();
        return std::regex_search(
                   logs, shown,
                   std::regex(
                       "scenario: went to (\\d+), copied on Pages? (\\d+)(?:\u2013\\d+)? of \\d+")) ||
               !program.Running();
      },
      Seconds(300)))
      << "waited for the copy\n"
      << program.Output() << logs;
  ASSERT_TRUE(shown.size() > 2) << program.Output() << logs;
  EXPECT_EQ(shown[1], shown[2]) << "the counter after Go " << shown[1];
  const std::string clipboard = world.ClipboardText();
  EXPECT_NE(
      clipboard.find("\r\n\r\nPage(s): " + shown[2].str() + ", Burrow Book by Ada Digger\r\n"),
      std::string::npos)
      << clipboard;

  Process link =
      world.StartProgram(device, World::MainProgram(), {"tmbook:open?ean=9780000000002"});
  EXPECT_EQ(link.Wait(Seconds(60)), 0) << link.Output();
  ScenarioResult result = ParseScenarioOutput(program.Output(), program.Wait(Seconds(120)));
  ASSERT_TRUE(result.passed) << result.text << "\n" << result.output;
  // Three pages, those labelled 8 to 10 (the file's 11th to 13th), and the footer says so.
  const std::string where =
      " to the PDF file " + device.folder() + "Documents/Labelled Manual.pdf.";
  EXPECT_NE(result.text.find("printed 10-99: Printed 2 page(s) on 2 sheet(s)" + where),
            std::string::npos)
      << result.text;
  EXPECT_NE(result.text.find("printed 8-10: Printed 3 page(s) on 3 sheet(s)" + where),
            std::string::npos)
      << result.text;
  const std::string file = device.folder() + "Documents/Labelled Manual.pdf";
  const std::string text = PdfText(file);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\f'), 3) << text;
  EXPECT_NE(text.find("Page(s): 8-10, "), std::string::npos) << text;
  const auto sheets = lumo::test::DrawPdfPages(file, 2);
  ASSERT_EQ(sheets.size(), 3u);
  for (size_t i = 0; i < sheets.size(); ++i) {
    const int foot = lumo::test::FrameFoot(sheets[i]);
    ASSERT_GT(foot, sheets[i].height / 2) << "sheet " << i;
    const auto ink = lumo::test::FindInkLines(sheets[i], 6, 6, sheets[i].width - 6, foot - 4);
    EXPECT_EQ(ink.rows.size(), 11 + i) << "sheet " << i << " shows another page";
  }
}

}  // namespace
}  // namespace lumo::e2e
