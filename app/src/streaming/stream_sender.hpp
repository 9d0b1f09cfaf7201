#pragma once
// StreamSender: while this participant records, its engine's output callback appends the send mix
// (interleaved stereo at the project rate) to the sender's tap; a thread of the sender drains the
// tap every 5 ms, converts it to 48 kHz when the project runs at another rate, cuts it into 20 ms
// stereo frames, encodes each as one Opus packet and emits "stream-audio-out" with the packet
// behind its 4-byte big-endian sequence number (0 for the first packet of a sender).
//
// The encoder and the converter are made by start(), on the caller's thread, so a sender that
// could not run is never returned: start() fails with their text instead.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "codecs/opus.hpp"
#include "codecs/resampler.hpp"
#include "engine/stream_tap.hpp"

namespace sorvane {

class EventSink;

inline constexpr const char* kStreamAudioOutEvent = "stream-audio-out";
// Pending project-rate samples kept when the thread falls behind (0.5 s of stereo at 48 kHz).
inline constexpr std::size_t kSenderPendingLimit = 48000;
// Samples per packet: 960 stereo frames.
inline constexpr std::size_t kSenderPacketSamples = 1920;

// The converter's input chunk at a project rate: 20 ms of it (882 frames at 44.1 kHz), so that
// each chunk converts into exactly one 960-frame packet and a packet leaves as soon as its audio
// is in. A chunk that does not line up with the packets would hold the audio back until the
// chunk is full and then again until the packet is (about 10 ms more on average at 44.1 kHz).
// 0 (the converter's own 960 frames) for a rate that 20 ms do not divide.
std::size_t sender_chunk_frames(std::uint32_t project_rate) noexcept;

// The live-audio packet: big-endian sequence number, then the Opus packet.
std::vector<std::uint8_t> make_live_packet(std::uint32_t seq, const std::uint8_t* opus,
                                           std::size_t len);
// Its event payload: one JSON number per byte.
std::string live_packet_json(const std::vector<std::uint8_t>& packet);

// One sender pass after another, without the thread: what the sender thread runs every 5 ms.
// Tests drive it directly.
class SenderPipeline {
 public:
  // Throws AudioError with the encoder's text, or "failed to create resampler" for a rate the
  // converter cannot take.
  SenderPipeline(EventSink& events, std::uint32_t project_rate, StreamTap tap);

  // Moves the tap's samples into pending (keeping the newest 48000), converts, encodes and emits
  // every whole packet. Returns the number of packets emitted.
  std::size_t pass();
  // Writes the statistics line when 2 s have passed since the last one (or since creation).
  void maybe_log_stats(std::chrono::steady_clock::time_point now);

  std::uint32_t project_rate() const noexcept { return rate_; }
  bool needs_resample() const noexcept { return resampler_.has_value(); }
  std::uint32_t next_sequence() const noexcept { return seq_; }
  std::uint64_t packets() const noexcept { return packets_; }
  std::size_t pending_samples() const noexcept { return pending_.size(); }
  std::size_t queued_samples() const noexcept { return queue_.size(); }

 private:
  EventSink& events_;
  std::uint32_t rate_;
  StreamTap tap_;
  OpusEncoder encoder_;
  std::optional<Resampler> resampler_;
  std::vector<float> pending_;  // project-rate samples
  std::vector<float> queue_;    // 48 kHz samples waiting for a whole packet
  std::vector<std::uint8_t> packet_buf_;
  std::uint32_t seq_ = 0;
  std::uint64_t packets_ = 0;
  float peak_ = 0.0f;
  std::chrono::steady_clock::time_point stats_since_;
};

class StreamSender {
 public:
  // Makes the tap, the encoder and the converter, then starts the sender thread. Fails with the
  // encoder's or the converter's text, or "failed to spawn thread".
  static std::unique_ptr<StreamSender> start(EventSink& events, std::uint32_t project_rate);
  // Stops the thread and waits for it (at most one pass).
  ~StreamSender();
  StreamSender(const StreamSender&) = delete;
  StreamSender& operator=(const StreamSender&) = delete;

  // The tap the engine appends to (shared with it by engine_attach_stream_sender).
  const StreamTap& tap() const noexcept { return tap_; }
  // Clears the running flag and joins the thread; nothing is emitted after it returns.
  void stop();

 private:
  StreamSender() = default;
  void run(std::unique_ptr<SenderPipeline> pipeline);

  StreamTap tap_;
  std::atomic<bool> running_{true};
  std::mutex wake_mu_;
  std::condition_variable wake_;
  std::thread thread_;
};

}  // namespace sorvane
