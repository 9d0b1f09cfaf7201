#pragma once
// Shared pieces of the streaming tests: an event sink that keeps what it is given, signals, and
// an engine on a manual virtual host.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/events.hpp"
#include "engine/device_backend.hpp"
#include "engine/engine.hpp"
#include "engine/virtual_host.hpp"
#include "state.hpp"

namespace sorvane::test {

class RecordingSink final : public EventSink {
 public:
  void emit(std::string_view event, std::string payload) override {
    {
      std::lock_guard lock(mu_);
      names_.emplace_back(event);
      payloads_.push_back(std::move(payload));
    }
    cv_.notify_all();
  }
  std::size_t count() {
    std::lock_guard lock(mu_);
    return payloads_.size();
  }
  // Waits until at least n events have come, however long that takes on this machine (a sink
  // that never gets them hangs the test until CTest's own limit ends it). Returns true, so that
  // callers can assert on it.
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return payloads_.size() >= n; });
    return true;
  }
  std::vector<std::string> names() {
    std::lock_guard lock(mu_);
    return names_;
  }
  // Every payload read back as the live-audio packet it carries.
  std::vector<std::vector<std::uint8_t>> packets() {
    std::lock_guard lock(mu_);
    std::vector<std::vector<std::uint8_t>> out;
    for (const auto& p : payloads_)
      out.push_back(nlohmann::json::parse(p).get<std::vector<std::uint8_t>>());
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> names_;
  std::vector<std::string> payloads_;
};

inline std::uint32_t packet_seq(const std::vector<std::uint8_t>& p) {
  return std::uint32_t{p.at(0)} << 24 | std::uint32_t{p.at(1)} << 16 | std::uint32_t{p.at(2)} << 8 |
         std::uint32_t{p.at(3)};
}

// Interleaved stereo sine, `frames` long, starting at frame `from`.
inline std::vector<float> stereo_sine(std::size_t frames, double hz, double rate,
                                      std::size_t from = 0, float amp = 0.5f) {
  std::vector<float> v(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    const float x =
        amp * static_cast<float>(std::sin(2 * M_PI * hz * static_cast<double>(from + i) / rate));
    v[2 * i] = x;
    v[2 * i + 1] = x;
  }
  return v;
}

// An engine on a manual virtual host, installed in an AudioState's engine slot.
struct EngineOnHost {
  std::shared_ptr<VirtualHost> host = std::make_shared<VirtualHost>(VirtualHost::Mode::Manual);
  void install(AudioState& state, std::uint32_t rate = 48000, std::uint32_t buffer = 512) {
    EngineConfig cfg;
    cfg.sample_rate = rate;
    cfg.buffer_size = buffer;
    state.engine = std::make_unique<AudioEngine>(std::make_unique<DeviceBackend>(host), cfg);
  }
};

}  // namespace sorvane::test
