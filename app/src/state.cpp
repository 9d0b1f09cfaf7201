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

}  // namespace sorvane
