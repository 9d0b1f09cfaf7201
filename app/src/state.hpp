#pragma once
// AudioState: the application's one managed state, three slots in this order: the engine slot,
// the poller flag, the stream slot. Created at start-up, alive for the whole run.
#include <atomic>
#include <cstdint>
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

  // Poller flag: true while a playhead poller is meant to run. The generation says which poller
  // that is (each start takes a new one); live_pollers counts poller threads not yet finished,
  // which the destructor waits for.
  std::atomic<bool> playhead_running{false};
  std::atomic<std::uint64_t> playhead_generation{0};
  std::atomic<int> live_pollers{0};

  // Stream slot: only the streaming commands use it, never while the engine slot is held.
  PoisonMutex stream_lock;
  std::unique_ptr<StreamSession> stream;
};

// The end of a run, once no new command can start: the playhead poller stopped and awaited (at most
// 2 s, so that a wedged one cannot hold the exit), the stream session stopped, and the engine
// dropped (its streams closed, its threads joined), each outside its lock.
void release_native_state(AudioState& state);

}  // namespace sorvane
