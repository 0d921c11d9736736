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

namespace lumo::e2e {
namespace {

// A book no library holds: a link for it ends the reopened scenario once the test has looked.
constexpr const char kElsewhere[] = "9780000000002";

// Inked and light pixels inside a rectangle of a screenshot: a page of text has both.
struct Ink {
  int ink = 0, light = 0, total = 0;
};
Ink InkIn(const std::string& png, int x, int y, int width, int height) {
  Ink ink;
  GdkPixbuf* shot = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
  if (!shot) return ink;
  int channels = gdk_pixbuf_get_n_channels(shot), stride = gdk_pixbuf_get_rowstride(shot);
  const guchar* pixels = gdk_pixbuf_get_pixels(shot);
  for (int row = std::max(0, y); row < std::min(y + height, gdk_pixbuf_get_height(shot)); row += 2) {
    for (int column = std::max(0, x); column < std::min(x + width, gdk_pixbuf_get_width(shot)); column += 2) {
      const guchar* p = pixels + row * stride + column * channels;
      int level = (p[0] + p[1] + p[2]) / 3;
      ++ink.total;
      if (level < 180) ++ink.ink;
      if (level > 200) ++ink.light;
    }
  }
  g_object_unref(shot);
  return ink;
}

TEST(Reading, FirstStartSignInDownloadReadAndComeBackToThePlace) {
  World world;
  ASSERT_EQ(world.error(), "");
  Device& device = world.device(0);
  const std::vector<std::pair<std::string, std::string>> values = {
      {"EMAIL", world.service().demoEmail()}, {"PASSWORD", world.service().demoPassword()},
      {"EPUB", kDemoEpub}, {"PDF", kDemoPdf}, {"SAMPLER", kDemoSampler}};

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
)JS", values));
  ASSERT_TRUE(first.passed) << first.text << "\n" << first.output << "\n" << device.Logs();
  std::smatch m;
  std::string answer = first.text;
  ASSERT_TRUE(std::regex_search(answer, m, std::regex("place[\\\\\":]+([^\\\\\"]+)"))) << answer;
  const std::string place = m[1];
  EXPECT_FALSE(std::regex_search(answer, std::regex("progress[\\\\\":]+0[,}]"))) << "the download showed no progress: " << answer;

  // A new start of the program: still signed in, and the book opens where the reader left it;
  // the screen then shows the book's text.
  Process second = world.StartScenario(device, Fill(std::string(kPrelude) + R"JS(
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
)JS", {{"EPUB", kDemoEpub}, {"PLACE", place}, {"ELSEWHERE", kElsewhere}}));
  ASSERT_TRUE(second.started());
  std::smatch area;
  std::string logs;
  ASSERT_TRUE(WaitFor([&] {
    logs = device.Logs();
    return std::regex_search(logs, area, std::regex("scenario: book area (\\d+) (\\d+) (\\d+) (\\d+)"));
  }, Seconds(240))) << "waited for the reopened book\n" << second.Output() << logs;
  // The page is drawn after the scenario has seen the book open: look until it shows.
  std::string png;
  Ink ink{};
  WaitFor([&] {
    if (!world.Screenshot("reading-page", &png)) return false;
    ink = InkIn(png, std::stoi(area[1]), std::stoi(area[2]), std::stoi(area[3]), std::stoi(area[4]));
    return ink.ink > ink.total / 500 && ink.light > ink.total / 2;
  }, Seconds(30));
  EXPECT_GT(ink.ink, ink.total / 500) << "no text in the book area of " << png;
  EXPECT_GT(ink.light, ink.total / 2) << "the book area of " << png << " is not a page";
  Process link = world.StartProgram(device, LUMO_URL_HANDLER, {std::string("tmbook:open?ean=") + kElsewhere});
  EXPECT_EQ(link.Wait(Seconds(60)), 0) << link.Output();
  std::optional<int> code = second.Wait(Seconds(120));
  ScenarioResult result = ParseScenarioOutput(second.Output(), code);
  EXPECT_TRUE(result.passed) << result.text << "\n" << result.output;
}

std::string Gunzip(const std::string& from, const std::string& to) {
  gzFile in = gzopen(from.c_str(), "rb");
  if (!in) return {};
  std::ofstream out(to, std::ios::binary);
  char buffer[65536];
  int n = 0;
  while ((n = gzread(in, buffer, sizeof buffer)) > 0) out.write(buffer, n);
  gzclose(in);
  return n == 0 ? to : std::string();
}

TEST(Reading, RealBooksImportedFromTheDiskAreListedWithCoversAndOpen) {
  const std::string epub = "/usr/share/doc/live-manual/epub/live-manual.en.epub";
  const std::string pdfGz = "/usr/share/doc/live-manual/pdf/live-manual.portrait.en.a4.pdf.gz";
  if (!std::ifstream(epub) || !std::ifstream(pdfGz)) GTEST_SKIP() << "live-manual-epub and live-manual-pdf are not installed";
  World world;
  ASSERT_EQ(world.error(), "");
  Device& device = world.device(0);
  std::string pdf = Gunzip(pdfGz, world.File("live manual.pdf"));
  ASSERT_FALSE(pdf.empty());

  ScenarioResult signedIn = world.RunScenario(device, Fill(std::string(kPrelude) + R"JS(
await signIn('@EMAIL@', '@PASSWORD@');
return 'signed in';
)JS", {{"EMAIL", world.service().demoEmail()}, {"PASSWORD", world.service().demoPassword()}}));
  ASSERT_TRUE(signedIn.passed) << signedIn.text << "\n" << signedIn.output << device.Logs();

  // The files arrive as a link, the way the desktop hands them over.
  std::string link = "tmbook:import?file=" + epub + "&file=" + std::regex_replace(pdf, std::regex(" "), "%20");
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
)JS", {link});
  EXPECT_TRUE(imported.passed) << imported.text << "\n" << imported.output << device.Logs();
}

}  // namespace
}  // namespace lumo::e2e
