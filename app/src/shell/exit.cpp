#include "shell/exit.hpp"

#include <chrono>
#include <thread>

#include "bridge/dispatcher.hpp"
#include "engine/engine.hpp"
#include "shell/shell.hpp"
#include "state.hpp"
#include "streaming/stream_session.hpp"

namespace sorvane::shell {

void shutdown_in_order(Shell& shell, Dispatcher& dispatcher, AudioState& state) {
  shell.close_page();
  dispatcher.shutdown();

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

}  // namespace sorvane::shell
