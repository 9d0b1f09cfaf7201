#pragma once
// AudioState: the application's one managed state, three slots in this order: the engine slot,
// the poller flag, the stream slot. Created at start-up, alive for the whole run.
#include <atomic>
#include <memory>

#include "util/poison_mutex.hpp"

namespace sorvane {

class AudioEngine;    // engine/engine.hpp
class StreamSession;  // streaming/stream_session.hpp

struct AudioState {
  AudioState();
  ~AudioState();
  AudioState(const AudioState&) = delete;
  AudioState& operator=(const AudioState&) = delete;

  // Engine slot: empty until init_audio_engine. Only touched with engine_lock held.
  PoisonMutex engine_lock;
  std::unique_ptr<AudioEngine> engine;

  // Poller flag.
  std::atomic<bool> playhead_running{false};

  // Stream slot: only the streaming commands use it, never while the engine slot is held.
  PoisonMutex stream_lock;
  std::unique_ptr<StreamSession> stream;
};

}  // namespace sorvane
