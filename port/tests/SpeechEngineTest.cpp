#include "port/SpeechEngine.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace {

// How a job of the engine ended: 1 spoken, 2 no audio, 3 no end within the bound, 4 no engine.
int EndOfOneJob(lumo::port::SpeechEngine::Output output) {
  lumo::port::SpeechEngine::Configure(output);
  lumo::port::SpeechEngine* engine = lumo::port::SpeechEngine::Get();
  if (!engine) return 4;
  std::mutex lock;
  std::condition_variable ended;
  int how = 0;
  engine->Speak("Nothing to hear here.", false, nullptr, [&](uint64_t, bool spoken) {
    std::lock_guard<std::mutex> hold(lock);
    how = spoken ? 1 : 2;
    ended.notify_all();
  });
  std::unique_lock<std::mutex> hold(lock);
  ended.wait_for(hold, std::chrono::seconds(20), [&] { return how != 0; });
  return how ? how : 3;
}

// The engine is one per process: each output is tried in a child of its own.
int EndInAChild(lumo::port::SpeechEngine::Output output) {
  pid_t child = fork();
  if (child == 0) {
    // No sound server either: playback has nowhere to go.
    setenv("PULSE_SERVER", "unix:/nonexistent/pulse", 1);
    _exit(EndOfOneJob(output));
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Playback without a sound device makes no audio: the job ends as not spoken, so a reader does
// not read on in silence; retrieval speaks without one.
TEST(SpeechEngineTest, PlaybackWithoutASoundDeviceEndsTheJobAsNotSpoken) {
  if (std::filesystem::exists("/dev/snd"))
    GTEST_SKIP() << "this machine has a sound device (/dev/snd)";
  const int retrieval = EndInAChild(lumo::port::SpeechEngine::Output::kRetrieval);
  if (retrieval == 4) GTEST_SKIP() << "espeak-ng cannot start here";
  EXPECT_EQ(retrieval, 1);
  const int playback = EndInAChild(lumo::port::SpeechEngine::Output::kPlayback);
  if (playback == 4) return;  // no engine at all for playback: the voice is never made
  EXPECT_EQ(playback, 2);
}

}  // namespace
