/*
 * Drives the speech functions with the real espeak-ng engine and checks which words are reported,
 * in what order and when they stop. The engine's events are posted to TestUi and wait there until
 * a test pumps them, so Reader is called on the test's own thread and nothing arrives between two
 * pumps. Each test creates a voice, speaks, pumps until a state or count is reached and releases
 * the voice.
 */
#include "platform/Speech.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "port/SpeechEngine.h"
#include "platform/tests/QueuedUiCalls.h"

namespace {

// The UI thread of the test: posted calls wait until the test pumps them.
class TestUi : public QueuedUiCalls<> {
 public:
  // Runs posted calls until done() holds; false when that takes longer than the bound.
  template <typename Done>
  bool PumpUntil(Done done) {
    // Real time, because the engine works outside the test's control. The bound is looked at only
    // when no call is waiting.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (!RunOne()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    return true;
  }
};

class Reader : public TMRVP_SpeechOwner {
 public:
  std::vector<std::string> chunks;
  size_t asked = 0;
  std::vector<uint32_t> words;
  // Hands out the chunks in order and then an empty text, which ends the reading. asked counts
  // that last request too.
  void SpeakNextChunk(std::string& text, bool forward) override {
    EXPECT_TRUE(forward);
    text = asked < chunks.size() ? chunks[asked] : "";
    ++asked;
  }
  void OnSpeechWordBoundary(uint32_t offset, uint32_t) override { words.push_back(offset); }
};

class SpeechTest : public ::testing::Test {
 protected:
  // Set once, before any test can start the engine. In retrieval mode espeak-ng hands the sound
  // back instead of playing it.
  static void SetUpTestSuite() {
    lumo::port::SpeechEngine::Configure(lumo::port::SpeechEngine::Output::kRetrieval);
  }
  void SetUp() override {
    TMRVP_SetPlatformProvider(&ui);
    if (!TMRVP_IsSpeechAvailable()) GTEST_SKIP() << "espeak-ng cannot start here";
  }
  void TearDown() override {
    // Runs the calls still waiting while the provider is in place, so none is left over.
    while (ui.RunOne()) {
    }
    TMRVP_SetPlatformProvider(nullptr);
  }
  TestUi ui;
};

TEST_F(SpeechTest, WordsArriveAsUtf16Offsets) {
  Reader reader;
  TMRVP_Voice* voice = TMRVP_CreateVoice(&reader);
  ASSERT_NE(voice, nullptr);
  EXPECT_EQ(TMRVP_GetSpeakingState(voice), 3);
  // U+1D538 takes two UTF-16 units, é one.
  TMRVP_SpeakText(voice, "Hello \xF0\x9D\x94\xB8 caf\xC3\xA9 world", 0);
  ASSERT_TRUE(ui.PumpUntil([&] { return TMRVP_GetSpeakingState(voice) == 2; }));
  // "Hello " takes units 0 to 5, the two-unit letter 6 and 7, and a space 8, so "café" starts at 9
  // and "world" at 14.
  EXPECT_EQ(reader.words, (std::vector<uint32_t>{0, 6, 9, 14}));
  TMRVP_ReleaseVoice(voice);
}

TEST_F(SpeechTest, ReadingAloudGoesChunkAfterChunkUntilTheBookEnds) {
  Reader reader;
  reader.chunks = {"one two", "three", "four five six"};
  TMRVP_Voice* voice = TMRVP_CreateVoice(&reader);
  TMRVP_SpeakNext(voice);
  EXPECT_TRUE(TMRVP_IsReadingAloud(voice));
  ASSERT_TRUE(ui.PumpUntil([&] { return !TMRVP_IsReadingAloud(voice); }));
  EXPECT_EQ(reader.asked, 4u);  // three chunks and the empty end
  // Offsets start again at 0 with each chunk: 0 and 4, then 0, then 0, 5 and 10.
  EXPECT_EQ(reader.words, (std::vector<uint32_t>{0, 4, 0, 0, 5, 10}));
  TMRVP_ReleaseVoice(voice);
}

TEST_F(SpeechTest, ANewTextCutsTheOldOneOffAndItsWordsNeverArrive) {
  Reader reader;
  TMRVP_Voice* voice = TMRVP_CreateVoice(&reader);
  std::string longText;
  // Long enough that the engine is still busy with it when the second text comes.
  for (int i = 0; i < 200; ++i) longText += "word ";
  TMRVP_SpeakText(voice, longText, 0);
  ASSERT_TRUE(ui.PumpUntil([&] { return !reader.words.empty(); }));
  TMRVP_SpeakText(voice, "alpha beta", 0);
  // Words of the first text that were already delivered are legitimate; only those arriving after
  // the change are checked.
  reader.words.clear();
  ASSERT_TRUE(ui.PumpUntil([&] { return TMRVP_GetSpeakingState(voice) == 2; }));
  // Events of the first text that were already on their way are dropped too.
  EXPECT_EQ(reader.words, (std::vector<uint32_t>{0, 6}));
  TMRVP_ReleaseVoice(voice);
}

TEST_F(SpeechTest, PauseAndResumeGoOnFromTheLastWord) {
  Reader reader;
  TMRVP_Voice* voice = TMRVP_CreateVoice(&reader);
  TMRVP_PauseSpeaking(voice);  // idle: nothing happens
  EXPECT_EQ(TMRVP_GetSpeakingState(voice), 3);
  EXPECT_EQ(TMRVP_GetReadingState(voice), 2);  // the page's scale: not reading, never "paused"
  std::string text;
  for (int i = 0; i < 100; ++i) text += "go ";
  TMRVP_SpeakText(voice, text, 0);
  ASSERT_TRUE(ui.PumpUntil([&] { return reader.words.size() >= 3; }));
  TMRVP_PauseSpeaking(voice);
  // The two scales differ: paused is 1 for the speaking state but 3 for the reading state, where 1
  // means reading and 2 not reading.
  EXPECT_EQ(TMRVP_GetSpeakingState(voice), 1);
  EXPECT_EQ(TMRVP_GetReadingState(voice), 3);
  uint32_t last = reader.words.back();
  // Empties the queue first, so that the words collected next come from the resumed speech alone.
  while (ui.RunOne()) {
  }
  reader.words.clear();
  TMRVP_ResumeSpeaking(voice);
  EXPECT_EQ(TMRVP_GetReadingState(voice), 1);
  ASSERT_TRUE(ui.PumpUntil([&] { return TMRVP_GetSpeakingState(voice) == 2; }));
  EXPECT_EQ(TMRVP_GetReadingState(voice), 2);
  ASSERT_FALSE(reader.words.empty());
  EXPECT_GE(reader.words.front(), last);
  // The last of 100 words of three units each starts at 99 x 3 = 297.
  EXPECT_EQ(reader.words.back(), 297u);  // offsets stay those of the whole text
  TMRVP_ReleaseVoice(voice);
}

TEST_F(SpeechTest, ThePagesVoiceCallsItsCallbackOnceAndAPromptDropsIt) {
  int spoken = 0, dropped = 0;
  TMRVP_SetPageSpeechHooks([&] { ++spoken; }, [&] { ++dropped; });
  TMRVP_Voice* voice = TMRVP_CreateVoice(nullptr);
  TMRVP_SpeakPlainText(voice, "done soon");
  ASSERT_TRUE(ui.PumpUntil([&] { return spoken == 1; }));
  TMRVP_SpeakPrompt(voice, "<speak>Are you <emphasis>sure</emphasis>?</speak>");
  // The callback is dropped within the call itself, before anything is pumped.
  EXPECT_EQ(dropped, 1);
  ASSERT_TRUE(ui.PumpUntil([&] { return TMRVP_GetSpeakingState(voice) == 2; }));
  TMRVP_ReleaseVoice(voice);
  // The hooks refer to local variables, so they are removed before those go out of scope.
  TMRVP_SetPageSpeechHooks(nullptr, nullptr);
}

TEST_F(SpeechTest, EventsForAReleasedVoiceAreDropped) {
  auto* reader = new Reader;
  TMRVP_Voice* voice = TMRVP_CreateVoice(reader);
  TMRVP_SpeakText(voice, "one two three four five", 0);
  // Stops with at least one event still in the queue, which is the case to be tested.
  ASSERT_TRUE(ui.PumpUntil([&] { return ui.Waiting() > 0; }));
  TMRVP_ReleaseVoice(voice);
  delete reader;  // the reader is gone before its events are pumped
  while (ui.RunOne()) {
  }
  // A null voice is accepted and has the state 0.
  EXPECT_EQ(TMRVP_GetSpeakingState(nullptr), 0);
}

}  // namespace
