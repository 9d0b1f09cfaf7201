#pragma once
// The disk I/O thread: one per engine. It owns the open take files, one playback slot per loaded
// track, and keeps each slot's sample ring topped up for the output callback, which never touches
// the disk. The engine talks to it through an unbounded command channel and one reply channel.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "codecs/wav.hpp"
#include "engine/engine_state.hpp"
#include "engine/spsc_ring.hpp"

namespace sorvane {

// Samples per channel in a playback ring: two seconds at 48 kHz, whatever the file's rate.
inline constexpr std::uint64_t kPlaybackRingFrames = 96000;
// Most samples one slot gets per refill cycle.
inline constexpr std::uint64_t kRefillChunk = 4096;
// Channels of a file that reach the ring: the mixer plays the first two and skips the rest.
inline constexpr std::uint16_t kMaxPlayedChannels = 2;

// An unbounded multi-producer channel. Sending fails once the receiving end is gone; receiving
// reports an empty channel whose senders are all gone as disconnected.
template <typename T>
class Channel {
 public:
  enum class Recv { Ok, Empty, Timeout, Disconnected };

  bool send(T v) {
    std::lock_guard<std::mutex> g(mu_);
    if (!receiver_alive_) return false;
    q_.push_back(std::move(v));
    cv_.notify_one();
    return true;
  }
  Recv try_recv(T& out) {
    std::lock_guard<std::mutex> g(mu_);
    if (q_.empty()) return senders_ == 0 ? Recv::Disconnected : Recv::Empty;
    out = std::move(q_.front());
    q_.pop_front();
    return Recv::Ok;
  }
  Recv recv_until(T& out, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait_until(g, deadline, [&] { return !q_.empty() || senders_ == 0; });
    if (q_.empty()) return senders_ == 0 ? Recv::Disconnected : Recv::Timeout;
    out = std::move(q_.front());
    q_.pop_front();
    return Recv::Ok;
  }
  // Waits until an item is queued, wake() was called, every sender is gone or the deadline
  // passes; takes nothing. A wake that came while nobody waited is kept for the next wait.
  // Without a deadline it waits as long as that takes.
  void wait_until(std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock<std::mutex> g(mu_);
    auto ready = [&] { return !q_.empty() || senders_ == 0 || woken_; };
    if (deadline) {
      cv_.wait_until(g, *deadline, ready);
    } else {
      cv_.wait(g, ready);
    }
    woken_ = false;
  }
  void wake() {
    std::lock_guard<std::mutex> g(mu_);
    woken_ = true;
    cv_.notify_one();
  }
  void close_receiver() {
    std::lock_guard<std::mutex> g(mu_);
    receiver_alive_ = false;
    q_.clear();
  }
  void drop_sender() {
    std::lock_guard<std::mutex> g(mu_);
    if (senders_ > 0) --senders_;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
  int senders_ = 1;
  bool receiver_alive_ = true;
  bool woken_ = false;
};

struct DiskCommand {
  struct OpenPlayback {
    std::string path;
    std::uint64_t length_frames = 0;
    std::uint64_t start_frame = 0;
    std::uint32_t slot = 0;
    std::uint16_t channels = 0;
  };
  struct CloseSlot {
    std::uint32_t slot = 0;
  };
  struct UpdateSlotPath {
    std::string path;
    std::uint32_t slot = 0;
  };
  struct Shutdown {};
  std::variant<OpenPlayback, CloseSlot, UpdateSlotPath, Shutdown> v;
};

struct DiskResponse {
  struct PlaybackOpened {
    std::uint16_t channels = 0;
    std::uint32_t slot = 0;
    std::uint64_t length_frames = 0;
    std::uint64_t start_frame = 0;
    SpscConsumer consumer;
    std::shared_ptr<DiskTrackCells> cells;
  };
  struct Error {
    std::uint32_t slot = 0;  // the slot the failed OpenPlayback asked for
    std::string text;
  };
  std::variant<PlaybackOpened, Error> v;
};

using DiskCommandChannel = Channel<DiskCommand>;
using DiskResponseChannel = Channel<DiskResponse>;

// One open take file, owned by the disk I/O thread alone.
struct PlaybackSlot {
  std::uint32_t slot = 0;
  std::string path;
  std::optional<WavReader> reader;
  SpscProducer producer;
  std::shared_ptr<DiskTrackCells> cells;
  std::uint64_t length_frames = 0;
  std::uint64_t start_frame = 0;
  std::uint64_t read_frame = 0;     // file frame the next refill reads
  std::uint16_t channels = 0;       // channels per file frame
  std::uint16_t ring_channels = 0;  // channels pushed into the ring (the played ones)
  bool read_failed = false;         // the data ran out or failed: the rest is silence until a seek
};

// The thread's state and steps, apart from its loop so that tests can drive it one step at a time.
class DiskWorker {
 public:
  explicit DiskWorker(std::shared_ptr<DiskResponseChannel> replies)
      : replies_(std::move(replies)) {}

  // Handles one command; false after Shutdown.
  bool handle(DiskCommand cmd);
  // What one refill cycle found: work done (a seek served, samples pushed), or nothing to do but a
  // flush the consumer has yet to take, or nothing at all.
  enum class Cycle { Idle, AwaitingFlush, Worked };
  // One refill cycle over every slot.
  Cycle refill_cycle();

  std::size_t slot_count() const noexcept { return slots_.size(); }
  const PlaybackSlot* slot(std::uint32_t n) const {
    auto it = slots_.find(n);
    return it == slots_.end() ? nullptr : &it->second;
  }

 private:
  void open_playback(DiskCommand::OpenPlayback& cmd);
  void seek(PlaybackSlot& s);
  bool refill(PlaybackSlot& s);

  std::shared_ptr<DiskResponseChannel> replies_;
  std::map<std::uint32_t, PlaybackSlot> slots_;
  std::vector<float> frame_buf_;
  std::vector<float> push_buf_;
};

// The engine's handle on its disk I/O thread. Destroying it sends Shutdown and joins the thread.
class DiskIoHandle {
 public:
  DiskIoHandle() = default;
  DiskIoHandle(const DiskIoHandle&) = delete;
  DiskIoHandle& operator=(const DiskIoHandle&) = delete;
  ~DiskIoHandle() { shutdown(); }

  bool send(DiskCommand cmd) { return commands_ && commands_->send(std::move(cmd)); }
  DiskResponseChannel& replies() { return *replies_; }
  // Wakes a thread that sleeps because it had nothing to do (after a seek request or a start).
  void wake() {
    if (commands_) commands_->wake();
  }
  // Sends Shutdown and waits for the thread; idempotent.
  void shutdown() noexcept;

 private:
  friend void spawn_disk_io_thread(DiskIoHandle& out,
                                   std::shared_ptr<const TransportState> transport);
  std::shared_ptr<DiskCommandChannel> commands_;
  std::shared_ptr<DiskResponseChannel> replies_;
  std::optional<std::thread> thread_;
};

// Creates both channels and starts the thread "disk-io" into `out`. The process stops with "failed
// to spawn disk I/O thread" if the thread cannot be started. `transport` tells the thread whether
// the output is playing (its rings then drain); absent, it counts as playing.
void spawn_disk_io_thread(DiskIoHandle& out,
                          std::shared_ptr<const TransportState> transport = nullptr);

// The thread's body: handles every queued command, then one refill cycle, then sleeps 5 ms (a
// command wakes it sooner). When a cycle had nothing to do and the transport stands still, nothing
// can empty a ring, so it sleeps until a command or a wake instead of polling; while a flush waits
// for its consumer it looks again every 50 ms.
void disk_io_thread_main(std::shared_ptr<DiskCommandChannel> commands,
                         std::shared_ptr<DiskResponseChannel> replies,
                         std::shared_ptr<const TransportState> transport = nullptr);

}  // namespace sorvane
