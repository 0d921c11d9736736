// The study tools of the reading page as a reader meets them: the dictionary answers from the
// program's own folder.
#include <gtest/gtest.h>

#include "e2e/E2eWorld.h"
#include "e2e/Scenarios.h"

namespace lumo::e2e {
namespace {

std::vector<std::pair<std::string, std::string>> Values(World& world) {
  return {{"EMAIL", world.service().demoEmail()}, {"PASSWORD", world.service().demoPassword()},
          {"EPUB", kDemoEpub}};
}

// The look-up runs in the web process, whose executable is WebKit's: the dictionary must still
// be the one beside the program.
TEST(StudyTools, TheDictionaryFindsWordsOfTheBook) {
  World world;
  ASSERT_EQ(world.error(), "");
  Device& device = world.device(0);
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
  found[word] = $('#dictionary ol').children.length;
}
return JSON.stringify(found);
)JS", Values(world)));
  ASSERT_TRUE(looked.passed) << looked.text << "\n" << looked.output << device.Logs();
  EXPECT_NE(looked.text.find("kernel"), std::string::npos) << looked.text;
}

}  // namespace
}  // namespace lumo::e2e
