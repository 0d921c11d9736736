// Text to speech over espeak-ng: one engine per process, one text at a time, on a thread of its
// own. Word positions come back as UTF-16 offsets into the text that was given.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace lumo::port {

class SpeechEngine {
 public:
  enum class Output { kPlayback, kRetrieval };  // retrieval: synthesise without a sound device

  // The word being spoken: UTF-16 offset and length in the job's text. Runs on the engine's thread.
  using WordFn = std::function<void(uint64_t job, uint32_t offset, uint32_t length)>;
  // The job has ended without being cut off: spoken is true when its text was spoken to its
  // end, false when the engine made no audio of it (no sound device, or a synthesis error).
  using EndFn = std::function<void(uint64_t job, bool spoken)>;

  // Before the first Get(); playback by default.
  static void Configure(Output output);
  // Null when espeak-ng cannot start (no voice data, or no sound device for playback).
  static SpeechEngine* Get();

  // Cuts off whatever is spoken or waiting and queues text (UTF-8; speech markup when ssml).
  // Returns the new job's id; no event of an older job is delivered once this returns.
  uint64_t Speak(const std::string& text, bool ssml, WordFn onWord, EndFn onEnd);
  // Cuts off whatever is spoken or waiting; no event of it is delivered once this returns.
  void Purge();
  // The job being spoken or waiting; 0 when idle.
  uint64_t CurrentJob();

  ~SpeechEngine();

 private:
  struct Impl;
  explicit SpeechEngine(Impl* impl) : impl_(impl) {}
  Impl* impl_;
};

// The length of the UTF-8 sequence a lead byte starts (a stray byte counts as one).
inline size_t Utf8SequenceLength(unsigned char lead) {
  return lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 1;
}

// The UTF-16 offset of each character of a UTF-8 text, and one more entry for its end.
std::vector<uint32_t> Utf16OffsetsOfCharacters(const std::string& utf8);

}  // namespace lumo::port
