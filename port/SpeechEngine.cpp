#include "port/SpeechEngine.h"

#include <espeak-ng/speak_lib.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace lumo::port {

namespace {

std::mutex gConfigLock;
SpeechEngine::Output gOutput = SpeechEngine::Output::kPlayback;

}  // namespace

std::vector<uint32_t> Utf16OffsetsOfCharacters(const std::string& utf8) {
  std::vector<uint32_t> offsets;
  uint32_t units = 0;
  for (size_t i = 0; i < utf8.size();) {
    size_t len = Utf8SequenceLength(static_cast<unsigned char>(utf8[i]));
    if (i + len > utf8.size()) len = 1;
    offsets.push_back(units);
    units += len == 4 ? 2 : 1;
    i += len;
  }
  offsets.push_back(units);
  return offsets;
}

// espeak-ng is not thread-safe: every call into it is made on the engine's own thread.
struct SpeechEngine::Impl {
  struct Job {
    uint64_t id;
    std::string text;
    bool ssml;
    WordFn onWord;
    EndFn onEnd;
    std::vector<uint32_t> offsets;
  };

  std::mutex lock;
  std::condition_variable wake;
  std::deque<Job> queue;
  uint64_t nextId = 0;
  uint64_t current = 0;              // job being spoken, 0 when none
  uint64_t cutOff = 0;               // jobs up to this id are cut off
  std::recursive_mutex deliverLock;  // held while an event is delivered, so a purge can wait it out
  bool stopping = false;
  std::thread thread;
  Job* speaking = nullptr;  // engine thread only

  static Impl* instance;

  static int OnSynth(short*, int, espeak_EVENT* events) {
    Impl* self = instance;
    Job* job = self->speaking;
    for (espeak_EVENT* e = events; e && e->type != espeakEVENT_LIST_TERMINATED; ++e) {
      std::lock_guard<std::recursive_mutex> deliver(self->deliverLock);
      if (self->IsCutOff(job->id)) return 1;  // aborts the synthesis
      // An aborted text can leave events behind that surface in the next one's synthesis.
      if (reinterpret_cast<uintptr_t>(e->user_data) != job->id) continue;
      // Positions count characters from 1; an aborted text can leave an empty word at 0 behind.
      if (e->type != espeakEVENT_WORD || !job->onWord || e->text_position < 1 || e->length < 1)
        continue;
      size_t first = static_cast<size_t>(e->text_position - 1);
      size_t last = first + static_cast<size_t>(e->length);
      if (first >= job->offsets.size()) continue;
      if (last >= job->offsets.size()) last = job->offsets.size() - 1;
      job->onWord(job->id, job->offsets[first], job->offsets[last] - job->offsets[first]);
    }
    std::lock_guard<std::mutex> hold(self->lock);
    return self->cutOff >= job->id ? 1 : 0;
  }

  bool IsCutOff(uint64_t id) {
    std::lock_guard<std::mutex> hold(lock);
    return cutOff >= id;
  }

  void Run() {
    for (;;) {
      Job job;
      {
        std::unique_lock<std::mutex> hold(lock);
        wake.wait(hold, [&] { return stopping || !queue.empty(); });
        if (stopping) return;
        job = std::move(queue.front());
        queue.pop_front();
        current = job.id;
      }
      job.offsets = Utf16OffsetsOfCharacters(job.text);
      speaking = &job;
      unsigned int flags = espeakCHARS_UTF8 | (job.ssml ? espeakSSML : 0);
      // Playback without a sound device fails here, before any audio or word event.
      const espeak_ERROR synthesis =
          espeak_Synth(job.text.c_str(), job.text.size() + 1, 0, POS_CHARACTER, 0, flags, nullptr,
                       reinterpret_cast<void*>(static_cast<uintptr_t>(job.id)));
      speaking = nullptr;
      if (IsCutOff(job.id)) espeak_Cancel();
      {
        std::lock_guard<std::recursive_mutex> deliver(deliverLock);
        bool completed;
        {
          std::lock_guard<std::mutex> hold(lock);
          completed = cutOff < job.id;
          if (current == job.id) current = 0;
        }
        if (completed && job.onEnd) job.onEnd(job.id, synthesis == EE_OK);
      }
    }
  }

  // Marks every job so far as cut off, drops the waiting ones and waits out a delivery under way.
  void CutOff() {
    {
      std::lock_guard<std::mutex> hold(lock);
      cutOff = nextId;
      queue.clear();
    }
    std::lock_guard<std::recursive_mutex> deliver(deliverLock);
  }
};

SpeechEngine::Impl* SpeechEngine::Impl::instance = nullptr;

void SpeechEngine::Configure(Output output) {
  std::lock_guard<std::mutex> hold(gConfigLock);
  gOutput = output;
}

SpeechEngine* SpeechEngine::Get() {
  static SpeechEngine* engine = []() -> SpeechEngine* {
    Output output;
    {
      std::lock_guard<std::mutex> hold(gConfigLock);
      output = gOutput;
    }
    auto mode =
        output == Output::kPlayback ? AUDIO_OUTPUT_SYNCH_PLAYBACK : AUDIO_OUTPUT_SYNCHRONOUS;
    if (espeak_Initialize(mode, 0, nullptr, 0) <= 0) return nullptr;
    if (espeak_SetVoiceByName("en") != EE_OK) {
      espeak_Terminate();
      return nullptr;
    }
    espeak_SetSynthCallback(&Impl::OnSynth);
    auto* impl = new Impl;
    Impl::instance = impl;
    impl->thread = std::thread([impl] { impl->Run(); });
    // Lives until the process ends: its thread may be inside espeak-ng at exit.
    impl->thread.detach();
    return new SpeechEngine(impl);
  }();
  return engine;
}

SpeechEngine::~SpeechEngine() = default;

uint64_t SpeechEngine::Speak(const std::string& text, bool ssml, WordFn onWord, EndFn onEnd) {
  impl_->CutOff();
  std::lock_guard<std::mutex> hold(impl_->lock);
  uint64_t id = ++impl_->nextId;
  impl_->queue.push_back({id, text, ssml, std::move(onWord), std::move(onEnd), {}});
  impl_->wake.notify_one();
  return id;
}

void SpeechEngine::Purge() { impl_->CutOff(); }

uint64_t SpeechEngine::CurrentJob() {
  std::lock_guard<std::mutex> hold(impl_->lock);
  if (!impl_->queue.empty()) return impl_->queue.back().id;
  return impl_->current > impl_->cutOff ? impl_->current : 0;
}

}  // namespace lumo::port
