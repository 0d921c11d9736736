// Read aloud over real espeak-ng in retrieval mode: chunks of a sentence from a real book, the
// skip sequences, the word being spoken on the page, stale words after a purge, and one screen
// end per reading. Speech events reach the reader only when the test pumps the UI queue.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/Speech.h"
#include "port/SpeechEngine.h"
#include "platform/tests/QueuedUiCalls.h"
#include "reader/Document.h"
#include "reader/tests/ReaderViewSupport.h"

namespace reader_test {
namespace {

// Timers and posted calls, both run when the test pumps.
class SpeechUi : public QueuedUiCalls<PumpedTimers> {
 public:
  // Runs posted calls and timers until done() holds; false when the engine stays silent for
  // longer than the bound.
  template <typename Done>
  bool PumpUntil(Done done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      bool ran = RunOne();
      if (Live() > 0) {
        PumpOnce();
        ran = true;
      }
      if (!ran) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    return true;
  }
  void Drain() {
    while (RunOne() || Live() > 0) PumpOnce();
  }
};

struct SpeechLog {
  int screenEnds = 0;
  int balls = 0;
  size_t lastBallRects = 0;
};

class SpeakingProvider : public RecordingProvider {
 public:
  SpeakingProvider(PageLog* page, SpeechLog* log) : RecordingProvider(page), log_(log) {}
  void OnBouncingBallUpdate(const std::vector<OverlayRect>& rects) override {
    ++log_->balls;
    log_->lastBallRects = rects.size();
  }
  void OnScreenEnd() override { ++log_->screenEnds; }

 private:
  SpeechLog* log_;
};

// Records every chunk the voice is given.
class RecordingReader : public TMRVU_Reader {
 public:
  using TMRVU_Reader::TMRVU_Reader;
  using TMRVU_Reader::SpeakNextChunk;
  void SpeakNextChunk(std::string& text, bool forward) override {
    TMRVU_Reader::SpeakNextChunk(text, forward);
    spoken.push_back(text);
  }
  std::vector<std::string> spoken;
};

const char* kText = "One two. Three; four: five! Six? Seven, eight and nine.";

class ReadAloudTest : public ReaderViewFixture {
 protected:
  static void SetUpTestSuite() {
    lumo::port::SpeechEngine::Configure(lumo::port::SpeechEngine::Output::kRetrieval);
  }
  void SetUp() override {
    ReaderViewFixture::SetUp();
    if (HasFatalFailure()) return;
    if (!TMRVP_IsSpeechAvailable()) GTEST_SKIP() << "espeak-ng cannot start here";
    lumo::test::EpubSpec spec;
    spec.withImage = false;
    spec.chapters.push_back({"One", std::string("<p>") + kText + "</p>", ""});
    spec.chapters.push_back({"Two", "<p>Later text follows here.</p>", ""});
    ASSERT_TRUE(lumo::test::WriteEpub(epub_, spec));
    TMRVP_SetPlatformProvider(&ui_);
    TMRVU_SetReaderProviderFactory([this](TMRVU_Reader&) -> TMRVUI_IReaderProvider* {
      return new SpeakingProvider(&log_, &speech_);
    });
    reader_ = std::make_unique<RecordingReader>(&surface_, "r1", kViewEpubEan, false, "", false);
    reader_->SetClock(&clock_);
    ASSERT_EQ(reader_->OpenForBookWindow().GetCode(), 1000);
  }
  void TearDown() override {
    reader_.reset();
    ui_.Drain();
    ReaderViewFixture::TearDown();
  }
  // Lets the voice speak until the reader has handed out n chunks.
  bool UntilSpoken(size_t n) {
    return ui_.PumpUntil([&] { return reader_->spoken.size() >= n; });
  }
  dp::ref<dpdoc::Location> After(int characters) {
    TMRVU_Document* doc = reader_->GetDocument();
    dp::ref<dpdoc::Location> start;
    dp::ref<dpdoc::Location> end;
    reader_->GetCurrentScreenLocations(start, end);
    dp::ref<dpdoc::ContentIterator> it = doc->CreateTextIterator(start.get());
    for (int i = 0; i < characters; ++i) it->next(dpdoc::kIterSkipLeadingSpace);
    return it->currentPosition();
  }

  SpeechUi ui_;
  SpeechLog speech_;
  std::unique_ptr<RecordingReader> reader_;
};

TEST(SpeechTextTest, UnitsKeepTheirStartsAndBlankChunksAreBlank) {
  SpeechText t;
  EXPECT_TRUE(t.IsEmpty());
  EXPECT_TRUE(t.IsBlank());
  t.Append(" \t\r\n", nullptr);
  EXPECT_TRUE(t.IsBlank());
  EXPECT_FALSE(t.IsEmpty());
  t.Append("caf\xC3\xA9 ", nullptr);
  t.Append(".", nullptr);
  EXPECT_FALSE(t.IsBlank());
  EXPECT_EQ(t.offsets.size(), 3u);
  EXPECT_EQ(t.offsets.count(4), 1u);
  EXPECT_EQ(t.offsets.count(10), 1u);  // after five bytes of "café "
  t.Clear();
  EXPECT_TRUE(t.IsEmpty());
  EXPECT_TRUE(t.offsets.empty());
  for (const char* mark : {".", ";", ":", "!", "?", ". ", "? "})
    EXPECT_TRUE(TMRVU_Reader::IsSentenceEnd(mark)) << mark;
  for (const char* other : {",", ", ", "a", "..", ""})
    EXPECT_FALSE(TMRVU_Reader::IsSentenceEnd(other)) << other;
}

TEST_F(ReadAloudTest, TheScreenIsReadInSentencesAndItsEndIsToldOnce) {
  reader_->StartSpeakingCurrentPage();
  EXPECT_TRUE(reader_->IsSpeaking());
  ASSERT_TRUE(ui_.PumpUntil([&] { return speech_.screenEnds > 0; }));
  ui_.Drain();
  const std::vector<std::string> chunks = {
      "One two. ", "Three; ", "four: ", "five! ", "Six? ", "Seven, eight and nine."};
  ASSERT_GE(reader_->spoken.size(), chunks.size() + 1);
  for (size_t i = 0; i < chunks.size(); ++i) {
    std::string got = reader_->spoken[i];
    while (!got.empty() && got.back() == ' ') got.pop_back();
    std::string want = chunks[i];
    while (!want.empty() && want.back() == ' ') want.pop_back();
    EXPECT_EQ(got, want) << i;
  }
  EXPECT_EQ(reader_->spoken.back(), "");
  EXPECT_EQ(speech_.screenEnds, 1);
  // Asking again after the end tells the page nothing new.
  EXPECT_EQ(reader_->SpeakNextChunk(1), "");
  EXPECT_EQ(reader_->SpeakNextChunk(1), "");
  ui_.Drain();
  EXPECT_EQ(speech_.screenEnds, 1);
  // Words were shown while they were spoken.
  EXPECT_GT(speech_.balls, 0);
  EXPECT_GT(speech_.lastBallRects, 0u);
}

TEST_F(ReadAloudTest, SkipsGoBackAndForthBySentences) {
  reader_->StartSpeakingCurrentPage();
  ASSERT_EQ(reader_->spoken.size(), 1u);  // the first chunk at once
  EXPECT_EQ(reader_->spoken[0].rfind("One two.", 0), 0u);
  reader_->SkipSpeakingForward(0);   // the next sentence
  reader_->SkipSpeakingBackward(1);  // that sentence again from its start
  reader_->SkipSpeakingBackward(2);  // the one before it
  reader_->SkipSpeakingForward(0);   // replayed in order before new text is read
  reader_->SkipSpeakingForward(0);
  reader_->SkipSpeakingForward(1);  // passes over "five!" to "Six?"
  std::vector<std::string> starts;
  for (const std::string& s : reader_->spoken) starts.push_back(s.substr(0, s.find(' ')));
  EXPECT_EQ(starts, (std::vector<std::string>{"One", "Three;", "Three;", "One", "Three;",
                                              "four:", "Six?"}));
  // Paused, a skip does nothing.
  reader_->PauseSpeaking();
  reader_->SkipSpeakingForward(0);
  EXPECT_EQ(reader_->spoken.size(), 7u);
  reader_->ContinueSpeaking();
  ASSERT_TRUE(ui_.PumpUntil([&] { return speech_.screenEnds > 0; }));
  EXPECT_EQ(reader_->spoken[7].rfind("Seven,", 0), 0u);
}

TEST_F(ReadAloudTest, ASelectionEndingInsideAWordEndsThere) {
  dp::ref<dpdoc::Location> start, end;
  reader_->GetCurrentScreenLocations(start, end);
  dp::ref<dpdoc::Location> inWord = After(10);  // "One two. Thr|ee;"
  reader_->StartSpeaking(start.get(), inWord.get(), false);
  ASSERT_TRUE(UntilSpoken(3));
  ui_.Drain();
  ASSERT_EQ(reader_->spoken.size(), 3u);
  EXPECT_EQ(reader_->spoken[0].rfind("One two.", 0), 0u);
  EXPECT_EQ(reader_->spoken[1], "Thr");
  EXPECT_EQ(reader_->spoken[2], "");
  EXPECT_FALSE(reader_->IsSpeaking());
  EXPECT_EQ(speech_.screenEnds, 0);  // only a screen's reading ends with the page being told
}

TEST_F(ReadAloudTest, StopRemovesTheWordAtOnceAndLaterWordsOfThePurgedTextAreIgnored) {
  reader_->StartSpeakingCurrentPage();
  ASSERT_TRUE(ui_.PumpUntil([&] { return speech_.balls > 0; }));
  reader_->PauseSpeaking();
  EXPECT_FALSE(reader_->HighlightRects().empty());  // pausing keeps the word shown
  reader_->ContinueSpeaking();
  reader_->StopSpeaking();
  EXPECT_TRUE(reader_->HighlightRects().empty());
  const int balls = speech_.balls;
  const size_t spoken = reader_->spoken.size();
  ui_.Drain();
  EXPECT_EQ(speech_.balls, balls);
  EXPECT_EQ(reader_->spoken.size(), spoken);
  // Offsets from a text no longer spoken, beyond the chunk or with no chunk at all.
  reader_->OnSpeechWordBoundary(0, 3);
  reader_->StartSpeakingCurrentPage();
  reader_->OnSpeechWordBoundary(1000, 3);
  reader_->OnSpeechWordBoundary(4, 1000);
  EXPECT_EQ(speech_.balls, balls);
  EXPECT_TRUE(reader_->HighlightRects().empty());
  // The reader goes while its words are on their way: they find no one.
  reader_.reset();
  ui_.Drain();
  EXPECT_EQ(speech_.balls, balls);
}

TEST_F(ReadAloudTest, FromAPositionToTheScreensEnd) {
  PagePosition from = PagePosition_FromLocation(reader_->GetDocument(), After(7).get());
  reader_->StartSpeakingFromLocation(from);
  ASSERT_TRUE(ui_.PumpUntil([&] { return speech_.screenEnds > 0; }));
  ASSERT_GE(reader_->spoken.size(), 2u);
  EXPECT_EQ(reader_->spoken[0].rfind("Three;", 0), 0u);
  EXPECT_EQ(reader_->spoken.back(), "");
  EXPECT_EQ(speech_.screenEnds, 1);
}

}  // namespace
}  // namespace reader_test
