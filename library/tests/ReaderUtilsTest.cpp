// The current page number of a real book view, and the shared voice.
#include "library/ReaderUtils.h"

#include <gtest/gtest.h>

#include "platform/Speech.h"
#include "port/SpeechEngine.h"
#include "reader/tests/ReaderViewSupport.h"

namespace reader_test {
namespace {

using ReaderUtilsTest = ReaderViewFixture;

// Zero stands for no page: it is returned for a null reader, before a document is open and again
// after closing.
TEST_F(ReaderUtilsTest, CurrentPageNumberCountsFromOne) {
  EXPECT_EQ(TMRVU_GetCurrentPageNumber(nullptr), 0);
  auto reader = Window(kViewPdfEan);
  EXPECT_EQ(TMRVU_GetCurrentPageNumber(reader.get()), 0);  // no document yet
  ASSERT_EQ(reader->OpenForBookWindow().GetCode(), 1000);
  EXPECT_EQ(TMRVU_GetCurrentPageNumber(reader.get()), 1);
  // Navigation takes an index from zero, so index 4 is page number 5.
  reader->NavigateToPage(4);
  EXPECT_EQ(TMRVU_GetCurrentPageNumber(reader.get()), 5);
  reader->Close();
  EXPECT_EQ(TMRVU_GetCurrentPageNumber(reader.get()), 0);
}

TEST(SharedVoice, OneVoiceForTheWholeProcess) {
  lumo::port::SpeechEngine::Configure(lumo::port::SpeechEngine::Output::kRetrieval);
  // Skipped where the speech engine can't start, since the checks below need a real voice.
  if (!TMRVP_IsSpeechAvailable()) GTEST_SKIP() << "espeak-ng cannot start here";
  TMRVP_Voice* voice = TMRVP_GetSharedVoice();
  ASSERT_NE(voice, nullptr);
  // A second request returns the same object, not a new voice.
  EXPECT_EQ(TMRVP_GetSharedVoice(), voice);
  EXPECT_EQ(TMRVP_GetSpeakingState(voice), 3);
}

}  // namespace
}  // namespace reader_test
