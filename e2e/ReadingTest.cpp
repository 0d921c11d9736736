// A person's first day: sign in, the demo books arrive and download, one opens and reads, the
// place is kept across a font change and a restart; books imported from the disk open too; the
// screen shows the book's text.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <regex>

#include "e2e/E2eWorld.h"
#include "e2e/Scenarios.h"
#include "testsupport/BookFixtures.h"

namespace lumo::e2e {
namespace {

// A book no library holds: a link for it ends the reopened scenario once the test has looked.
constexpr const char kElsewhere[] = "9780000000002";

// Inked and light pixels inside a rectangle of a screenshot: a page of text has both.
struct Ink {
  // Counts cover sampled pixels only, and total is the number of samples taken, not the area. A
  // pixel of middling brightness adds to total alone, so ink and light need not sum to total.
  int ink = 0, light = 0, total = 0;
};
// Coordinates are in pixels of the screenshot. A file that cannot be loaded gives an Ink of zeros,
// which fails the strict comparisons made by the caller (0 > 0 is false) and so reads as a page
// not yet drawn.
Ink InkIn(const std::string& png, int x, int y, int width, int height) {
  Ink ink;
  GdkPixbuf* shot = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
  if (!shot) return ink;
  // Rows can be padded, so the step from one row to the next is the stride and not width times
  // channels. The channel count is read from the image because a screenshot may or may not carry
  // alpha.
  int channels = gdk_pixbuf_get_n_channels(shot), stride = gdk_pixbuf_get_rowstride(shot);
  const guchar* pixels = gdk_pixbuf_get_pixels(shot);
  // The rectangle is clipped to the image, so a window partly off the screen never leads to a read
  // outside the pixel buffer. Every second row and column is enough for a ratio: a 400 by 600 area
  // wholly inside the image gives 200 * 300 = 60000 samples.
  for (int row = std::max(0, y); row < std::min(y + height, gdk_pixbuf_get_height(shot));
       row += 2) {
    for (int column = std::max(0, x); column < std::min(x + width, gdk_pixbuf_get_width(shot));
         column += 2) {
      const guchar* p = pixels + row * stride + column * channels;
      // A plain average of red, green and blue; a fourth channel, if there is one, is left out.
      int level = (p[0] + p[1] + p[2]) / 3;
      ++ink.total;
      // The two limits leave a gap, so that the soft edges of letters count as neither: a level of
      // 190 raises total only, 179 is ink and 201 is light.
      if (level < 180) ++ink.ink;
      if (level > 200) ++ink.light;
    }
  }
  // The pixel pointer belongs to the pixbuf, so the reference is dropped only once the loops are
  // done.
  g_object_unref(shot);
  return ink;
}

// The program is started twice on the same device. The place the first run returns is written into
// the script of the second, which is how the test knows that it survived the restart and not
// merely the session.
TEST(Reading, FirstStartSignInDownloadReadAndComeBackToThePlace) {
  World world;
  // ASSERT leaves the test at once, so no device is asked of a world that failed to come up.
  ASSERT_EQ(world.error(), "");
  Device& device = world.device(0);
  // Each name appears in the script between two @ signs, and its value is put there before the
  // script runs.
  const std::vector<std::pair<std::string, std::string>> values = {
      {"EMAIL", world.service().demoEmail()},
      {"PASSWORD", world.service().demoPassword()},
      {"EPUB", kDemoEpub},
      {"PDF", kDemoPdf},
      {"SAMPLER", kDemoSampler}};

  // The observer is set up before signing in, since downloads may begin as soon as the books
  // arrive and an early bar would be missed. Three steps forward leave four places in seen, the
  // middle step by PageDown and the others by ArrowRight. ArrowLeft then goes from seen[3] back to
  // seen[2], and that place has to outlast the larger font. Each step waits for a position not
  // seen before, so a key that moves nothing fails by timeout.
  ScenarioResult first = world.RunScenario(device, Fill(std::string(kPrelude) + R"JS(
const progress = [];
new MutationObserver(() => {
  const bar = $('#library li[data-ean="@EPUB@"] progress');
  if (bar || /Downloading/.test(stateOf('@EPUB@'))) progress.push(bar ? +bar.value : 0);
}).observe($('#library'), {subtree: true, childList: true, characterData: true});
await signIn('@EMAIL@', '@PASSWORD@');
await waitFor(() => item('@EPUB@') && item('@PDF@') && item('@SAMPLER@'), 120000, 'the three demo books');
expect(/Debian Live Manual/.test(text('#library')), 'the titles: ' + text('#library'));
await openBook('@EPUB@');
const seen = [position()];
for (let i = 0; i < 3; ++i) {
  key(i === 1 ? 'PageDown' : 'ArrowRight');
  await waitFor(() => seen.indexOf(position()) < 0, 10000, 'the next screen after ' + seen);
  seen.push(position());
}
key('ArrowLeft');
await waitFor(() => position() === seen[2], 10000, 'the screen before, ' + seen[2]);
const size = text('#font-size');
key('+', {ctrlKey: true});
await waitFor(() => text('#font-size') !== size, 10000, 'a larger font');
expect(position() === seen[2], 'the place after the font change: ' + position() + ', was ' + seen[2]);
await toLibrary();
return JSON.stringify({place: seen[2], progress: progress.length, font: text('#font-size')});
)JS",
                                                        values));
  // The rest of the test needs the place from this run, so a failure ends it here, with the logs
  // in the message.
  ASSERT_TRUE(first.passed) << first.text << "\n" << first.output << "\n" << device.Logs();
  std::smatch m;
  // The match results point into this string, so it has to stay alive and unchanged while m is in
  // use.
  std::string answer = first.text;
  // The class of backslash, quote and colon accepts the JSON both plain and escaped: place":"X"
  // and place\":\"X\" both yield X. The capture stops at the next quote or backslash.
  ASSERT_TRUE(std::regex_search(answer, m, std::regex("place[\\\\\":]+([^\\\\\"]+)"))) << answer;
  const std::string place = m[1];
  // The number is how many times the observer saw a download under way, not a percentage. Only a
  // count of exactly 0 matches, because a comma or brace must follow the digit.
  EXPECT_FALSE(std::regex_search(answer, std::regex("progress[\\\\\":]+0[,}]")))
      << "the download showed no progress: " << answer;

  // A new start of the program: still signed in, and the book opens where the reader left it;
  // the screen then shows the book's text.
  Process second = world.StartScenario(
      device, Fill(std::string(kPrelude) + R"JS(
await ready();
expect(document.body.getAttribute('data-signed-in') === 'true', 'the account is remembered');
await openBook('@EPUB@');
expect(position() === '@PLACE@', 'the place after a restart: ' + position());
const area = $('#book-area').getBoundingClientRect();
Lumo.log('scenario: book area ' + [window.screenX + area.left, window.screenY + area.top, area.width,
                                   area.height].map(Math.round).join(' '));
// The test looks at the screen, then sends a link for a book the library lacks.
const where = position();
await waitFor(() => $('#reading-view').getAttribute('data-ean') === '@ELSEWHERE@', 120000,
              'the test\'s link after its look at the screen');
return 'reopened at ' + where;
)JS",
                   {{"EPUB", kDemoEpub}, {"PLACE", place}, {"ELSEWHERE", kElsewhere}}));
  // This run is started without waiting for its end, because the test has to look at the screen
  // while the book is still open.
  ASSERT_TRUE(second.started());
  std::smatch area;
  // Declared outside the lambda because the matches in area point into it. It must not be changed
  // after the wait, as the rectangle is read from those matches further down.
  std::string logs;
  // The script logs the rectangle only after its own checks of account and place have passed, so
  // this line appearing also means that the book is open. The four numbers are left, top, width
  // and height, in screen coordinates.
  ASSERT_TRUE(WaitFor(
      [&] {
        logs = device.Logs();
        return std::regex_search(logs, area,
                                 std::regex("scenario: book area (\\d+) (\\d+) (\\d+) (\\d+)"));
      },
      Seconds(240)))
      << "waited for the reopened book\n"
      << second.Output() << logs;
  // The page is drawn after the scenario has seen the book open: look until it shows.
  std::string png;
  // Starts at zero, so that if no screenshot ever succeeds the two expectations below fail instead
  // of reading stray values.
  Ink ink{};
  // The result of the wait is not used: the expectations after it repeat both conditions on the
  // last picture taken, and so tell a page without text from an area that is no page.
  WaitFor(
      [&] {
        // A screenshot that fails counts as not ready, and the next round tries again.
        if (!world.Screenshot("reading-page", &png)) return false;
        ink = InkIn(png, std::stoi(area[1]), std::stoi(area[2]), std::stoi(area[3]),
                    std::stoi(area[4]));
        // Text covers little of a page and paper most of it. With 60000 samples this asks for more
        // than 120 inked and more than 30000 light ones; a blank page fails the first condition, a
        // dark window the second.
        return ink.ink > ink.total / 500 && ink.light > ink.total / 2;
      },
      Seconds(30));
  // EXPECT and not ASSERT: the test must go on to send the link below, or the running script would
  // sit waiting for it until its own time is up.
  EXPECT_GT(ink.ink, ink.total / 500) << "no text in the book area of " << png;
  EXPECT_GT(ink.light, ink.total / 2) << "the book area of " << png << " is not a page";
  // The handler is a second process that must end by itself with code 0, while the reader started
  // earlier keeps running. The reader's script waits for this very number on its reading view, so
  // the link also proves that it reached the running program.
  Process link =
      world.StartProgram(device, LUMO_URL_HANDLER, {std::string("tmbook:open?ean=") + kElsewhere});
  EXPECT_EQ(link.Wait(Seconds(60)), 0) << link.Output();
  // The output is taken after the wait, so that it includes what the script returned at its end.
  std::optional<int> code = second.Wait(Seconds(120));
  ScenarioResult result = ParseScenarioOutput(second.Output(), code);
  EXPECT_TRUE(result.passed) << result.text << "\n" << result.output;
}

// Unpacks one file and returns the path written, or an empty string if the source cannot be opened
// or breaks off in a read error. zlib passes a file that is not gzipped through unchanged.
std::string Gunzip(const std::string& from, const std::string& to) {
  gzFile in = gzopen(from.c_str(), "rb");
  if (!in) return {};
  std::ofstream out(to, std::ios::binary);
  char buffer[65536];
  // Lives outside the loop because its last value tells how the loop ended: gzread gives 0 at the
  // end of the data and a negative number on an error.
  int n = 0;
  while ((n = gzread(in, buffer, sizeof buffer)) > 0) out.write(buffer, n);
  gzclose(in);
  // The output stream closes as the function returns, so its buffer has been written out by the
  // time the caller uses the path.
  return n == 0 ? to : std::string();
}

// Uses documents that a Debian package installs, so the import meets books not made by the test's
// own fixtures. One run signs in, and a second gets both files in a single link at its start.
TEST(Reading, RealBooksImportedFromTheDiskAreListedWithCoversAndOpen) {
  const std::string epub = "/usr/share/doc/live-manual/epub/live-manual.en.epub";
  const std::string pdfGz = "/usr/share/doc/live-manual/pdf/live-manual.portrait.en.a4.pdf.gz";
  // Opening the files is the test for their presence. The skip returns before a World is built, so
  // a machine without the packages pays nothing for it.
  if (!std::ifstream(epub) || !std::ifstream(pdfGz))
    GTEST_SKIP() << "live-manual-epub and live-manual-pdf are not installed";
  World world;
  ASSERT_EQ(world.error(), "");
  Device& device = world.device(0);
  // The space in the name is deliberate: it has to be written as %20 in the link and come back as
  // a space when the file is opened.
  std::string pdf = Gunzip(pdfGz, world.File("live manual.pdf"));
  ASSERT_FALSE(pdf.empty());

  // Signing in is a run of its own, so the importing run starts with an account already there and
  // only has to wait until it is ready.
  ScenarioResult signedIn = world.RunScenario(
      device,
      Fill(std::string(kPrelude) + R"JS(
await signIn('@EMAIL@', '@PASSWORD@');
return 'signed in';
)JS",
           {{"EMAIL", world.service().demoEmail()}, {"PASSWORD", world.service().demoPassword()}}));
  ASSERT_TRUE(signedIn.passed) << signedIn.text << "\n" << signedIn.output << device.Logs();

  // The files arrive as a link, the way the desktop hands them over.
  std::string link =
      "tmbook:import?file=" + epub + "&file=" + std::regex_replace(pdf, std::regex(" "), "%20");
  // Results are counted first and checked for errors after, so a refused file fails with its
  // message and not by timeout. A cover counts once naturalWidth is above 0, as a broken image
  // also reports itself complete. The page number is taken before the last contents entry is
  // clicked and must grow. Each round ends in the library, where the next book is opened from.
  ScenarioResult imported = world.RunScenario(device, std::string(kPrelude) + R"JS(
await ready();
const results = await waitFor(() => $('#import-results').children.length === 2 && $('#import-results'),
                              120000, 'both import results');
expect(!$('#import-results .error'), 'an import failed: ' + text('#import-results'));
const eans = Array.from(results.children).map((li) => li.getAttribute('data-ean'));
for (const ean of eans) {
  const cover = await waitFor(() => { const img = item(ean) && item(ean).querySelector('img.cover');
                                      return img && img.complete && img.naturalWidth > 0 && img; },
                              120000, 'the cover of ' + ean);
  log(ean + ' cover ' + cover.naturalWidth + 'x' + cover.naturalHeight);
  await openBook(ean);
  expect($('#book-message').hidden, 'the book says: ' + text('#book-message'));
  // The last contents entry lies far into the book: the page and its number follow it.
  const entries = $('#toc').querySelectorAll('button');
  expect(entries.length > 3, ean + ' lists ' + entries.length + ' contents entries');
  const first = pageIndex();
  entries[entries.length - 1].click();
  await waitFor(() => pageIndex() > first, 30000, 'the last contents entry of ' + ean + ' to show its page');
  log(ean + ' contents end at page ' + (pageIndex() + 1));
  await toLibrary();
}
return steps.join('; ');
)JS",
                                              {link});
  EXPECT_TRUE(imported.passed) << imported.text << "\n" << imported.output << device.Logs();
}

// A guide in which one word stands 250 times over many pages, with contents entries that name
// sections inside its chapters; each section begins a screen.
std::string GuideWithManyHits(const std::string& path) {
  // Returns the path, or an empty string if the book could not be written.
  lumo::test::EpubSpec spec;
  spec.version = 2;
  spec.title = "Paketleitfaden";
  // With each section heading at the top of a new screen, a contents entry that only opens the
  // chapter would leave its heading out of view, and the test can tell the difference.
  spec.css += " h2 { page-break-before: always; }";
  // 5 chapters of 10 sections of 5 paragraphs, each with the word "Paket" once, make the 250 hits
  // the test counts. Changing a limit here, or using the word in a heading, means changing the
  // numbers in the script too.
  for (int chapter = 1; chapter <= 5; ++chapter) {
    std::string body = "<h1>Kapitel " + std::to_string(chapter) + "</h1>";
    for (int section = 1; section <= 10; ++section) {
      // The anchor the contents entries point at: section 3 of chapter 2 becomes "s2-3".
      std::string id = "s" + std::to_string(chapter) + "-" + std::to_string(section);
      // One word of its own names each heading: "Zielad" is section 1.4.
      std::string mark = std::string("Ziel") + static_cast<char>('a' + chapter - 1) +
                         static_cast<char>('a' + section - 1);
      body += "<h2 id=\"" + id + "\">Abschnitt " + mark + "</h2>";
      for (int paragraph = 0; paragraph < 5; ++paragraph) {
        // A hit beside a word too long for a line of the side panel.
        std::string after =
            chapter == 1 && section == 1 && paragraph == 0
                ? "Donaudampfschifffahrtselektrizitaetenhauptbetriebswerkbauunterbeamtengesellschaft"
                : lumo::test::Words(25, paragraph);
        // The second argument differs for every paragraph: it runs from 50 + 5 + 0 = 55 in the
        // first to 250 + 50 + 4 = 304 in the last. The spaces around "Paket" keep it a word by
        // itself.
        body += "<p>" + lumo::test::Words(40, chapter * 50 + section * 5 + paragraph) + " Paket " +
                after + "</p>";
      }
    }
    spec.chapters.push_back({"Kapitel " + std::to_string(chapter), body});
  }
  // File, anchor and mark must agree. Section 7 of chapter 4 has the letters 'a' + 3 and 'a' + 6,
  // so its heading is "Zieldg" and its target is s4-7 in ch4.xhtml. The last entry takes the final
  // section of the book.
  spec.extraNavPoints = {{"Abschnitt Zielbc", "ch2.xhtml#s2-3"},
                         {"Abschnitt Zieldg", "ch4.xhtml#s4-7"},
                         {"Abschnitt Zielej", "ch5.xhtml#s5-10"}};
  return lumo::test::WriteEpub(path, spec) ? path : std::string();
}

// Find in the book lists every hit and steps through them from the reader's place: the search
// leaves the place alone, Enter and F3 go on to the next hit, round the end to the first,
// Shift+F3 goes back, and the place kept is the hit gone to. A contents entry naming a section
// shows that section's heading. The book's path holds a '+', as a link brings it.
TEST(Reading, FindReachesEveryHitFromThePlaceAndContentsLandOnTheirSections) {
  World world;
  ASSERT_EQ(world.error(), "");
  Device& device = world.device(0);
  // The path goes into the link as it is, so the '+' has to be taken as a plus sign and not as a
  // space for the file to be found.
  const std::string epub = GuideWithManyHits(world.File("Pakete+Ziele.epub"));
  ASSERT_FALSE(epub.empty());
  ScenarioResult signedIn = world.RunScenario(
      device,
      Fill(std::string(kPrelude) + R"JS(
await signIn('@EMAIL@', '@PASSWORD@');
return 'signed in';
)JS",
           {{"EMAIL", world.service().demoEmail()}, {"PASSWORD", world.service().demoPassword()}}));
  ASSERT_TRUE(signedIn.passed) << signedIn.text << "\n" << signedIn.output << device.Logs();

  // First each contents entry is tried from page one, so that the heading is not already on screen
  // from the search. Then "Paket" is searched from the middle of the book, where the first hit
  // must have a number above 0: this gives it a hit before it and makes the stepping pass the end.
  // From hit 120, 130 steps lead to 0 and all 249 to 119; Shift+F3 then adds 249 modulo 250 and
  // lands on 118. Enter takes the place of F3 at every fiftieth step.
  ScenarioResult read = world.RunScenario(device, std::string(kPrelude) + R"JS(
await ready();
const result = await waitFor(() => $('#import-results li'), 120000, 'the import result');
expect(!result.classList.contains('error'), 'the book was not imported: ' + result.textContent);
const ean = result.getAttribute('data-ean');
await openBook(ean);
// Bookmark texts "LK1:C<unit>:<offset>" in the book's order.
const place = (text) => { const m = /C(\d+):(\d+)/.exec(text || ''); return m ? [+m[1], +m[2]] : null; };
const before = (a, b) => a[0] < b[0] || (a[0] === b[0] && a[1] < b[1]);
const onScreen = (text) => {
  const at = place(text), start = place($('#page-state').getAttribute('data-screen-start')),
        end = place($('#page-state').getAttribute('data-screen-end'));
  return at && start && end && !before(at, start) && before(at, end);
};
const findWord = async (word) => {
  key('f', {ctrlKey: true});
  expect(document.activeElement === $('#find-text'), 'Ctrl+F did not reach the find field');
  type('#find-text', word);
  const said = text('#status');
  $('#find-form').requestSubmit();
  await waitFor(() => text('#status') !== said && /places found|not in this book/.test(text('#status')), 60000,
                'the search for ' + word);
};
const current = () => { const li = $('#find-results li[aria-current]');
                        return li ? Array.prototype.indexOf.call($('#find-results').children, li) : -1; };

// Where the toolbar's buttons stand: they stay there whatever the counter and the size say.
const tools = () => ['#page-forward', '#goto-form button', '#font-smaller', '#font-larger']
                      .map((s) => s + ' ' + Math.round($(s).getBoundingClientRect().left)).join(', ');
const toolsAtOpen = tools(), counterAtOpen = text('#page-state');
// Each contents entry that names a section shows its heading.
for (const mark of ['Zielbc', 'Zieldg', 'Zielej']) {
  await findWord(mark);
  const heading = $('#find-results li').getAttribute('data-location');
  const entry = Array.from($('#toc').querySelectorAll('button')).find((b) => b.textContent === 'Abschnitt ' + mark);
  expect(entry, 'no contents entry for ' + mark + ': ' + text('#toc'));
  // From the book's first page, away from the heading the search showed.
  type('#goto-page', '1');
  $('#goto-form').requestSubmit();
  await waitFor(() => pageIndex() === 0 && !onScreen(heading), 10000, 'the first page');
  click(entry);
  await waitFor(() => onScreen(heading), 10000,
                'the heading ' + mark + ' at ' + heading + ' on the screen ' + $('#page-state').getAttribute('data-screen-start') +
                ' .. ' + $('#page-state').getAttribute('data-screen-end'));
}

// From a screen in the book's middle with hits on it, the search stays on that screen.
type('#goto-page', String(Math.round(+/of (\d+)/.exec(text('#page-state'))[1] / 2)));
$('#goto-form').requestSubmit();
await waitFor(() => pageIndex() > 5, 10000, 'the middle of the book');
const screen = $('#page-state').getAttribute('data-screen-start');
await findWord('Paket');
expect(/^250 places found for \u201cPaket\u201d/.test(text('#status')), 'the count: ' + text('#status'));
expect($('#find-results').children.length === 250, 'the list holds ' + $('#find-results').children.length);
// Every line of the list stays inside the side panel.
const panel = $('#side').getBoundingClientRect().left + $('#side').clientWidth;
const wide = Array.from($('#find-results').querySelectorAll('li, li button, li button span'))
                  .filter((n) => n.getBoundingClientRect().right > panel + 1 || n.scrollWidth > n.clientWidth + 1);
expect(!wide.length, wide.length + ' lines run past the side panel, the first ' + (wide[0] && wide[0].textContent));
const first = current();
expect(first > 0, 'the first hit shown is number ' + first);
expect(onScreen($('#find-results').children[first].getAttribute('data-location')),
       'the hit shown is not on the screen the reader was on');
expect($('#page-state').getAttribute('data-screen-start') === screen,
       'the search moved the screen from ' + screen + ' to ' + $('#page-state').getAttribute('data-screen-start'));
const hitBefore = $('#find-results').children[first - 1].getAttribute('data-location');
expect(before(place(hitBefore), place(screen)), 'hit ' + first + ' is not the first from the screen: ' + hitBefore);

// F3 (and Enter in the field) reach every hit once, in order, round the end.
const seen = [first];
for (let n = 1; n < 250; ++n) {
  const was = current();
  if (n % 50 === 0) { $('#find-text').focus(); key('Enter'); } else { $('#book-area').focus(); key('F3'); }
  await waitFor(() => current() !== was, 10000, 'hit ' + (n + 1) + ' after ' + was);
  expect(current() === (seen[seen.length - 1] + 1) % 250, 'F3 went from ' + was + ' to ' + current());
  if (current() === 0) expect(/from the start of the book again/.test(text('#status')), 'round the end: ' + text('#status'));
  expect(onScreen($('#find-results li[aria-current]').getAttribute('data-location')), 'hit ' + current() + ' is not on the screen');
  seen.push(current());
}
expect(new Set(seen).size === 250, 'F3 reached ' + new Set(seen).size + ' hits');
const size = text('#font-size');
click('#font-larger');
await waitFor(() => text('#font-size') !== size, 10000, 'a larger font');
expect(tools() === toolsAtOpen, 'the buttons moved from ' + toolsAtOpen + ' (' + counterAtOpen + ') to ' + tools() +
       ' (' + text('#page-state') + ', ' + text('#font-size') + ')');
// Shift+F3 goes back one.
const last = current();
key('F3', {shiftKey: true});
await waitFor(() => current() !== last, 10000, 'the hit before ' + last);
expect(current() === (last + 249) % 250, 'Shift+F3 went from ' + last + ' to ' + current());
const kept = position();
const hitPage = pageIndex();
await toLibrary();
return JSON.stringify({ean: ean, kept: kept, page: hitPage, status: text('#status')});
)JS",
                                          {"tmbook:import?file=" + epub});
  ASSERT_TRUE(read.passed) << read.text << "\n" << read.output << device.Logs();
  std::smatch m;
  // Takes the book's number and the kept place from the returned JSON, escaped or not; [^}]* keeps
  // both within the same object. They then select the row in the device's store, where exactly one
  // must hold this book at this place: none would mean it was not saved.
  ASSERT_TRUE(std::regex_search(
      read.text, m, std::regex("ean[\\\\\":]+([0-9a-f]+)[^}]*kept[\\\\\":]+([^\\\\\"]+)")))
      << read.text;
  // The place kept is the hit the reader went to last.
  EXPECT_EQ(
      LiveRows(StoreFile(device), "ReadPositionV1",
               "ean = '" + std::string(m[1]) + "' AND offsetRmsdk = '" + std::string(m[2]) + "'"),
      1)
      << read.text;
}

// One guide in two languages: the same title by the same author. Each row says which file it is,
// so that the two can be told apart; a file the link names that is missing is refused by its path.
TEST(Library, BooksThatReadAlikeSayWhichFileEachIs) {
  World world;
  ASSERT_EQ(world.error(), "");
  Device& device = world.device(0);
  std::vector<std::string> files;
  // Title and author are the same in both books, which leaves the file name as the thing to tell
  // the rows apart.
  for (const char* language : {"de", "ru"}) {
    lumo::test::EpubSpec spec;
    spec.title = "Handbuch";
    // The language code and the second argument of Words, here the code's first letter, make the
    // two texts differ although the title does not.
    spec.chapters = {{"Eins", std::string("<p>") + language + " " +
                                  lumo::test::Words(200, language[0]) + "</p>"}};
    // The path is kept in the order of the languages, for the link built below; its last part is
    // what the row has to show.
    files.push_back(world.File(std::string("handbuch.") + language + ".epub"));
    ASSERT_TRUE(lumo::test::WriteEpub(files.back(), spec));
  }
  // A file the link names that is not there: the refusal names the path looked for.
  const std::string missing = world.File("kein+handbuch.epub");
  ScenarioResult signedIn = world.RunScenario(
      device,
      Fill(std::string(kPrelude) + R"JS(
await signIn('@EMAIL@', '@PASSWORD@');
return 'signed in';
)JS",
           {{"EMAIL", world.service().demoEmail()}, {"PASSWORD", world.service().demoPassword()}}));
  ASSERT_TRUE(signedIn.passed) << signedIn.text << "\n" << signedIn.output << device.Logs();
  // The link names three files, so three results are awaited and exactly one may be an error. Its
  // text is logged for the check after the run. The rows of the other two are looked up by their
  // numbers, and title, authors and file note are joined with slashes, so that the comparison
  // covers everything a reader sees of them here.
  ScenarioResult listed = world.RunScenario(
      device, std::string(kPrelude) + R"JS(
await ready();
const results = await waitFor(() => $('#import-results').children.length === 3 && $('#import-results'), 120000,
                              'the three import results');
const refused = Array.from(results.children).filter((li) => li.classList.contains('error'));
expect(refused.length === 1, 'refused: ' + text('#import-results'));
log('refused: ' + refused[0].textContent);
const rows = await waitFor(() => { const r = Array.from(results.children).filter((li) => !li.classList.contains('error'))
                                                 .map((li) => item(li.getAttribute('data-ean')));
                                   return r.every(Boolean) && r; }, 30000, 'both rows');
const shown = rows.map((row) => row.querySelector('.title').textContent + ' / ' + row.querySelector('.authors').textContent +
                                ' / ' + (row.querySelector('.which') ? row.querySelector('.which').textContent : ''));
expect(shown[0] !== shown[1], 'the two rows read alike: ' + shown.join(' | '));
return shown.join(' | ');
)JS",
      {"tmbook:import?file=" + files[0] + "&file=" + files[1] + "&file=" + missing});
  ASSERT_TRUE(listed.passed) << listed.text << "\n" << listed.output << device.Logs();
  // The whole row is compared, so the test also fails if the file note is there but title or
  // author has changed. The author is not set above and comes from the fixture.
  EXPECT_NE(listed.text.find("Handbuch / Test Author / File: handbuch.de.epub"), std::string::npos)
      << listed.text;
  EXPECT_NE(listed.text.find("Handbuch / Test Author / File: handbuch.ru.epub"), std::string::npos)
      << listed.text;
  // "refused: " is put in front by the script's own log line, so the result itself has to begin
  // with the full path, its '+' unchanged.
  EXPECT_NE(listed.text.find("refused: " + missing + ": not imported."), std::string::npos)
      << listed.text;
}

}  // namespace
}  // namespace lumo::e2e
