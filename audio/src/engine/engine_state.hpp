#pragma once
// The blocks the engine shares with its real-time side: the lock-free transport, the mix block and
// the meter block (each behind one lock), the per-track seek cells of disk-streamed tracks, and the
// records of one track in the engine's table and in the output callback's copy of it.
//
// The real-time callbacks never touch the AudioEngine object itself; everything they need is here.
// They only try the mix and meter locks, and every buffer they use is preallocated on the control
// side (rebuild_mix_tracks, load_track_file, the stream attachments).
#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <variant>
#include <vector>

#include "engine/click.hpp"
#include "engine/input_assignment.hpp"
#include "engine/jitter_buffer.hpp"
#include "engine/monitor_feed.hpp"
#include "engine/spsc_ring.hpp"
#include "engine/stream_tap.hpp"
#include "util/poison_mutex.hpp"
#include "util/uuid.hpp"

namespace sorvane {

using TrackId = Uuid;

// Transport: independent atomic cells, loaded and stored one at a time.
struct TransportState {
  std::atomic<std::uint64_t> position{0};
  std::atomic<std::uint64_t> loop_start{0};
  std::atomic<std::uint64_t> loop_end{0};
  std::atomic<std::uint64_t> count_in_remaining{0};
  std::atomic<std::uint64_t> punch_in{0};
  std::atomic<std::uint64_t> punch_out{0};
  std::atomic<bool> playing{false};
  std::atomic<bool> recording{false};
  std::atomic<bool> loop_enabled{false};
  std::atomic<bool> punch_enabled{false};
  std::atomic<bool> stream_only{false};
  std::atomic<bool> monitor_active{false};
};

// The cells a disk-streamed track shares between the engine (seek requests), the output callback
// (consumer of the slot's ring; seek requests at a loop wrap) and the disk I/O thread (producer).
//
// A seek is pending while the disk thread has not served the newest request; requests are counted
// so that one made while the thread serves an older one is not lost. After a seek the thread
// publishes the file frame it positioned the file at and raises a flush; while the flush stands it
// pushes nothing, so the consumer can empty the ring and know that the next sample it reads is
// that file frame.
struct DiskTrackCells {
  std::atomic<std::uint64_t> seek_target{0};
  std::atomic<std::uint32_t> seek_requested{0};
  std::atomic<std::uint32_t> seek_served{0};
  std::atomic<std::uint64_t> flushed_frame{0};
  std::atomic<std::uint32_t> flush_raised{0};
  std::atomic<std::uint32_t> flush_taken{0};

  // Requester side (engine under the engine lock, output callback at a loop wrap): the target
  // first, then the request.
  void request_seek(std::uint64_t timeline_frame) noexcept {
    seek_target.store(timeline_frame, std::memory_order_relaxed);
    seek_requested.fetch_add(1, std::memory_order_release);
  }
  bool seek_pending() const noexcept {
    return seek_requested.load(std::memory_order_acquire) !=
           seek_served.load(std::memory_order_acquire);
  }
  bool flush_pending() const noexcept {
    return flush_raised.load(std::memory_order_acquire) !=
           flush_taken.load(std::memory_order_acquire);
  }
};

// Monitored input, interleaved with MixState::input_channels samples per frame. A fixed ring of
// the newest kCap samples: appending past the cap drops the oldest. Used under the mix lock;
// never allocates after construction.
class MonitorBuffer {
 public:
  static constexpr std::size_t kCap = 48000;
  MonitorBuffer() : data_(kCap) {}

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  // Sample i counted from the front.
  float operator[](std::size_t i) const noexcept { return data_[(start_ + i) % kCap]; }
  void consume(std::size_t n) noexcept {
    n = std::min(n, size_);
    start_ = (start_ + n) % kCap;
    size_ -= n;
  }
  void clear() noexcept { start_ = size_ = 0; }
  void append(const float* p, std::size_t n) noexcept {
    if (n >= kCap) {
      p += n - kCap;
      n = kCap;
    }
    const std::size_t over = size_ + n > kCap ? size_ + n - kCap : 0;
    consume(over);
    for (std::size_t i = 0; i < n; ++i) data_[(start_ + size_ + i) % kCap] = p[i];
    size_ += n;
  }

 private:
  std::vector<float> data_;
  std::size_t start_ = 0;
  std::size_t size_ = 0;
};

struct TrackMeter {
  TrackId track_id;
  float peak_l = 0.0f;
  float peak_r = 0.0f;
};

// Gains applied at the end of the last buffer in which a track was audible.
struct PrevGain {
  float left = 0.0f;
  float right = 0.0f;
  bool stored = false;
};

// Output callback's copy of a track's source.
struct MemoryMixSource {
  std::shared_ptr<const std::vector<float>> samples;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
};

struct DiskMixSource {
  SpscConsumer consumer;
  std::shared_ptr<DiskTrackCells> cells;
  std::uint64_t length_frames = 0;
  std::uint16_t ring_channels = 0;  // channels carried by the ring: the played ones, at most 2
  std::uint64_t head_frame = 0;     // file frame of the sample at the ring's head
};

using MixSource = std::variant<MemoryMixSource, DiskMixSource>;

struct TrackMix {
  MixSource source;
  TrackId track_id;
  std::uint64_t start_frame = 0;
  float volume = 1.0f;
  float pan = 0.0f;
  float input_trim_db = 0.0f;
  std::uint16_t channels = 1;
  bool mute = false;
  bool solo = false;
  bool recording = false;
  bool monitor = false;
  PrevGain* prev = nullptr;  // this track's entry of MixState::prev_gains (stable node)
};

struct MixState {
  std::vector<TrackMix> tracks;
  std::shared_ptr<std::atomic<bool>> capture = std::make_shared<std::atomic<bool>>(false);
  // Frames the recording captured before its start frame: the output callback opens the gate at
  // buffer granularity (the last count-in buffer, the buffer that crosses punch_in) and that
  // period's input block is captured whole. Set as the gate opens; stop_recording trims them.
  // A cell of its own, so the recording's drain thread reads it without the mix lock: were it
  // to take the lock, the output callback's period would be silence while it held it.
  std::shared_ptr<std::atomic<std::uint64_t>> capture_lead =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  MonitorBuffer monitor_buffer;
  // Monitored input on its way from the open input stream (monitoring.cpp, take_capture.cpp). The
  // output callback, once it holds the mix lock, moves it into monitor_buffer with
  // monitor_feed.drain_into(monitor_buffer, monitor_backlog_samples(frames, input_channels)).
  MonitorFeedReader monitor_feed;
  std::shared_ptr<SenderTap> sender_tap;
  std::shared_ptr<ReceiverJitter> receiver;
  std::vector<float> rx_staging;
  std::vector<float> send_scratch;
  std::unordered_map<TrackId, PrevGain> prev_gains;
  // Read by the playhead poller without the mix lock (take_stream_stats): a reader holding that
  // lock once a second would make the output callback's period silent whenever the two met.
  std::atomic<std::uint64_t> rx_samples_played{0};
  ClickGenerator click;
  std::atomic<float> stream_peak{0.0f};
  float master_volume = 1.0f;
  std::uint16_t input_channels = 2;

  // The callback's meter list, swapped with MeterSnapshot::tracks when it publishes.
  std::vector<TrackMeter> meter_scratch;
};

struct SharedMix {
  PoisonMutex mutex;
  MixState state;
};

struct MeterSnapshot {
  std::vector<TrackMeter> tracks;
};

struct SharedMeters {
  PoisonMutex mutex;
  MeterSnapshot state;
};

// The live recording peaks list behind its lock.
struct SharedPeaks {
  PoisonMutex mutex;
  std::vector<float> peaks;
};

// A track's source in the engine's table.
struct MemoryTrackSource {
  std::shared_ptr<const std::vector<float>> samples;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 1;
};

struct DiskTrackSource {
  std::uint16_t channels = 0;
  std::uint32_t slot = 0;
  std::uint64_t length_frames = 0;
  std::shared_ptr<DiskTrackCells> cells;
};

using TrackSource = std::variant<MemoryTrackSource, DiskTrackSource>;

struct TrackState {
  TrackSource source;
  std::uint64_t start_frame = 0;
  float volume = 1.0f;  // 0..2
  float pan = 0.0f;
  float input_trim_db = 0.0f;
  InputAssignment input = InputAssignment::mono(0);
  std::uint16_t channels = 1;
  bool mute = false;
  bool solo = false;
  bool recording = false;
  bool monitor = false;
};

// Clamping used by every engine setter.
inline float clamp_unit(float v) noexcept {
  return std::clamp(v, 0.0f, 1.0f);
}
// A track's fader reaches +6 dB: gain 2. Master and click stay at most 1.
inline constexpr float kMaxTrackVolume = 2.0f;
inline float clamp_track_volume(float v) noexcept {
  return std::clamp(v, 0.0f, kMaxTrackVolume);
}
inline float clamp_pan(float v) noexcept {
  return std::clamp(v, -1.0f, 1.0f);
}
inline float clamp_trim_db(float v) noexcept {
  return std::clamp(v, -6.0f, 12.0f);
}

}  // namespace sorvane
