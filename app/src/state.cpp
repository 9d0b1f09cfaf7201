#include "state.hpp"

#include <chrono>
#include <thread>

#include "engine/engine.hpp"
#include "streaming/stream_session.hpp"

namespace sorvane {

AudioState::AudioState() = default;

AudioState::~AudioState() {
  // The application's state lives until the process ends; a shorter-lived one (tests) must not
  // leave a poller reading freed slots, so stop them and wait for their threads to finish.
  playhead_generation.fetch_add(1);
  playhead_running.store(false);
  while (live_pollers.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void release_native_state(AudioState& state) {
  state.playhead_generation.fetch_add(1);
  state.playhead_running.store(false);
  // A poller ends within one cycle; bounded so that a wedged one cannot hold the exit forever.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (state.live_pollers.load() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

  {
    std::unique_ptr<StreamSession> stream;
    {
      PoisonGuard guard(state.stream_lock);
      stream = std::move(state.stream);
    }
    stream.reset();  // joins the sender outside the lock
  }
  {
    std::unique_ptr<AudioEngine> engine;
    {
      PoisonGuard guard(state.engine_lock);
      engine = std::move(state.engine);
    }
    engine.reset();  // closes the streams, joins the disk I/O thread
  }
}

}  // namespace sorvane
