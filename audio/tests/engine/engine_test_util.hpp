#pragma once
// Shared fixtures of the engine's own tests: a bare output-callback rig over the shared blocks, a
// lock held from another thread, WAV files in a scratch folder, and an engine on the virtual host.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "codecs/wav.hpp"
#include "engine/device_backend.hpp"
#include "engine/engine.hpp"
#include "engine/engine_internal.hpp"
#include "engine/recording_note.hpp"
#include "engine/render.hpp"
#include "engine/virtual_host.hpp"
#include "test_platform.hpp"
#include "util/audio_error.hpp"

namespace sorvane::test {

inline TrackId tid(std::uint8_t n) {
  TrackId t;
  t.bytes[15] = n;
  t.bytes[6] = 0x40;
  return t;
}

// The output callback alone, bound to fresh shared blocks.
struct Rig {
  OutputBinding b;
  explicit Rig(std::uint32_t rate = 48000) {
    b.transport = std::make_shared<TransportState>();
    b.mix = std::make_shared<SharedMix>();
    b.meters = std::make_shared<SharedMeters>();
    b.channels = 2;
    b.mix->state.click = ClickGenerator::for_rate(rate);
  }
  MixState& mix() { return b.mix->state; }
  TransportState& tr() { return *b.transport; }

  // A track held in memory (interleaved, `channels` per frame).
  TrackMix& add_memory(std::uint8_t id, std::vector<float> samples, std::uint16_t channels,
                       std::uint64_t start = 0) {
    TrackMix t;
    t.source = MemoryMixSource{std::make_shared<const std::vector<float>>(std::move(samples)),
                               48000, channels};
    t.track_id = tid(id);
    t.start_frame = start;
    t.channels = channels;
    t.prev = prev_gain_slot(mix(), t.track_id);
    mix().tracks.push_back(std::move(t));
    reserve_meter_room(mix(), *b.meters);
    return mix().tracks.back();
  }
  // A disk-streamed track whose ring the test fills itself.
  TrackMix& add_disk(std::uint8_t id, std::uint16_t channels, std::uint64_t length,
                     std::uint64_t start, SpscProducer& producer,
                     std::shared_ptr<DiskTrackCells>& cells) {
    auto [p, c] = SpscRing::create(std::uint64_t{std::min<std::uint16_t>(channels, 2)} * 96000);
    producer = std::move(p);
    cells = std::make_shared<DiskTrackCells>();
    DiskMixSource d;
    d.consumer = std::move(c);
    d.cells = cells;
    d.length_frames = length;
    d.ring_channels = std::min<std::uint16_t>(channels, 2);
    TrackMix t;
    t.source = std::move(d);
    t.track_id = tid(id);
    t.start_frame = start;
    t.channels = channels;
    t.prev = prev_gain_slot(mix(), t.track_id);
    mix().tracks.push_back(std::move(t));
    reserve_meter_room(mix(), *b.meters);
    return mix().tracks.back();
  }
  std::vector<float> render(std::size_t frames = 512) {
    std::vector<float> out(frames * 2, 123.0f);
    render_output(b, out.data(), out.size());
    return out;
  }
  void play(std::uint64_t pos = 0) {
    tr().position = pos;
    tr().playing = true;
  }
};

// Holds a lock from another thread until released (the callbacks only try it, and trying a mutex
// the same thread holds is undefined).
class HeldLock {
 public:
  explicit HeldLock(PoisonMutex& m) {
    std::promise<void> locked;
    auto ready = locked.get_future();
    thread_ = std::thread([&m, this, locked = std::move(locked)]() mutable {
      m.lock();
      locked.set_value();
      release_.get_future().wait();
      m.unlock();
    });
    ready.wait();
  }
  ~HeldLock() { release(); }
  void release() {
    if (thread_.joinable()) {
      release_.set_value();
      thread_.join();
    }
  }

 private:
  std::promise<void> release_;
  std::thread thread_;
};

// A scratch folder removed with the fixture.
class TempDir {
 public:
  TempDir() {
    path_ = std::filesystem::temp_directory_path() /
            ("sorvane_engine_test_" + std::to_string(sorvane::test::current_pid()) + "_" +
             std::to_string(counter()++));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    // A take this process recorded here keeps its note's lock for the process (its page would save
    // it): let those go first. Windows keeps the name of a removed file that is still open, so the
    // folder could not be removed while they are held.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      const std::string suffix = std::string(sorvane::kRecordingNoteExtension) + ".lock";
      if (name.size() > suffix.size() && name.ends_with(suffix))
        sorvane::release_recording_note_claim(name.substr(0, name.size() - suffix.size()));
    }
    ec.clear();
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::filesystem::path path_;
};

// A float WAV whose samples are given.
inline std::string write_f32_wav(const std::string& path, const std::vector<float>& samples,
                                 std::uint16_t channels, std::uint32_t rate = 48000) {
  auto w = WavWriter::create(path, WavSpec{channels, rate, 32, WavSampleFormat::Float});
  w.write_f32(samples);
  w.finalize();
  return path;
}

inline std::string write_int_wav(const std::string& path, const std::vector<std::int32_t>& samples,
                                 std::uint16_t channels, std::uint16_t bits,
                                 std::uint32_t rate = 48000) {
  auto w = WavWriter::create(path, WavSpec{channels, rate, bits, WavSampleFormat::Int});
  w.write_i32(samples);
  w.finalize();
  return path;
}

// A plain-PCM or float header written by hand (for files our writer refuses to make), followed by
// `data` bytes; the data chunk states `declared_len` bytes.
inline std::string write_raw_wav(const std::string& path, std::uint16_t format_tag,
                                 std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                                 std::uint16_t block_align, const std::vector<std::uint8_t>& data,
                                 std::uint32_t declared_len) {
  std::vector<std::uint8_t> b;
  auto put32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  auto put16 = [&](std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  auto tag = [&](const char* t) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(t[i]));
  };
  tag("RIFF");
  put32(36 + declared_len);
  tag("WAVE");
  tag("fmt ");
  put32(16);
  put16(format_tag);
  put16(channels);
  put32(rate);
  put32(rate * block_align);
  put16(block_align);
  put16(bits);
  tag("data");
  put32(declared_len);
  b.insert(b.end(), data.begin(), data.end());
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  return path;
}

// An engine on a virtual host in manual mode.
struct EngineRig {
  std::shared_ptr<VirtualHost> host = std::make_shared<VirtualHost>(VirtualHost::Mode::Manual);
  std::unique_ptr<AudioEngine> engine;
  explicit EngineRig(EngineConfig cfg = {48000, 512, 2})
      : engine(std::make_unique<AudioEngine>(std::make_unique<DeviceBackend>(host), cfg)) {}
  AudioEngine& operator*() { return *engine; }
  AudioEngine* operator->() { return engine.get(); }
};

}  // namespace sorvane::test
