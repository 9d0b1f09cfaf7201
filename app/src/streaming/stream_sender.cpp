/*
 * Carries interleaved stereo floats from a shared tap to numbered Opus packets sent out as events.
 * Samples pass from the tap into pending_, through the converter if there is one into queue_, and
 * leave in whole packets. The tap's lock covers just the first step; the other buffers belong to
 * whichever thread calls pass. StreamSender::start builds the pipeline and hands it to its thread,
 * which repeats passes until stop. The event sink is held by reference, so it must outlive that
 * thread.
 */
#include "streaming/stream_sender.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <span>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "bridge/events.hpp"
#include "json/writer.hpp"
#include "util/audio_error.hpp"
#include "util/log.hpp"

namespace sorvane {

namespace {
constexpr auto kPassInterval = std::chrono::milliseconds(5);
constexpr auto kStatsInterval = std::chrono::seconds(2);

OpusEncoder make_sender_encoder() {
  try {
    return OpusEncoder(kOpusRate, 2, kOpusBitrate);
  } catch (const AudioError& e) {
    log_line(fmt::format("[stream-sender] failed to create encoder: {}", e.what()));
    throw;
  }
}
}  // namespace

// 44100 gives 882 and 48000 gives 960; 11025 leaves a remainder of 25, so it gives 0.
std::size_t sender_chunk_frames(std::uint32_t project_rate) noexcept {
  return project_rate % 50 == 0 ? project_rate / 50 : 0;
}

std::vector<std::uint8_t> make_live_packet(std::uint32_t seq, const std::uint8_t* opus,
                                           std::size_t len) {
  std::vector<std::uint8_t> p;
  p.reserve(4 + len);
  // Sequence 258 becomes the bytes 0, 0, 1, 2.
  p.push_back(static_cast<std::uint8_t>(seq >> 24));
  p.push_back(static_cast<std::uint8_t>(seq >> 16));
  p.push_back(static_cast<std::uint8_t>(seq >> 8));
  p.push_back(static_cast<std::uint8_t>(seq));
  p.insert(p.end(), opus, opus + len);
  return p;
}

std::string live_packet_json(const std::vector<std::uint8_t>& packet) {
  json::Writer w;
  w.begin_array();
  for (std::uint8_t b : packet) w.value(b);
  w.end_array();
  return w.take();
}

SenderPipeline::SenderPipeline(EventSink& events, std::uint32_t project_rate, StreamTap tap)
    : events_(events),
      rate_(project_rate),
      tap_(std::move(tap)),
      encoder_(make_sender_encoder()),
      packet_buf_(kOpusMaxPacket),
      stats_since_(std::chrono::steady_clock::now()) {
  if (rate_ != kOpusRate) {
    resampler_.emplace(Resampler::new_streaming(rate_, kOpusRate, 2, sender_chunk_frames(rate_)));
  }
  // Room for a full backlog plus as many new samples before the vector has to reallocate.
  pending_.reserve(kSenderPendingLimit * 2);
}

std::size_t SenderPipeline::pass() {
  {
    // Held for the copy alone, so conversion and encoding never keep the callback waiting.
    PoisonGuard guard(tap_->mutex);
    if (!tap_->samples.empty()) {
      pending_.insert(pending_.end(), tap_->samples.begin(), tap_->samples.end());
      tap_->samples.clear();  // keeps its storage for the callback's next appends
    }
  }
  // The oldest samples go first: with 50000 pending, the first 2000 are dropped. This happens
  // before numbering, so it leaves no gap in the sequence.
  if (pending_.size() > kSenderPendingLimit) {
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(
                                                            pending_.size() - kSenderPendingLimit));
  }

  if (!pending_.empty()) {
    if (!resampler_) {
      queue_.insert(queue_.end(), pending_.begin(), pending_.end());
      pending_.clear();
    } else {
      // The converter may leave a tail unconsumed; it stays in pending_ for the next pass.
      auto [out, consumed] = resampler_->process(pending_);
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(consumed));
      queue_.insert(queue_.end(), out.begin(), out.end());
    }
  }

  std::size_t emitted = 0;
  // Advancing an offset allows one erase after the loop instead of one per packet. With 4000
  // samples queued, two packets take 3840 and 160 remain.
  std::size_t offset = 0;
  while (queue_.size() - offset >= kSenderPacketSamples) {
    std::span<const float> frame(queue_.data() + offset, kSenderPacketSamples);
    offset += kSenderPacketSamples;
    for (float x : frame) {
      const float a = std::fabs(x);
      if (a > peak_) peak_ = a;  // NaN never compares greater
    }
    std::size_t n = 0;
    try {
      n = encoder_.encode(frame, packet_buf_);
    } catch (const AudioError& e) {
      log_line(fmt::format("[stream-sender] encode error: {}", e.what()));
      continue;  // the frame is lost; its sequence number goes to the next packet
    }
    auto packet = make_live_packet(seq_, packet_buf_.data(), n);
    try {
      events_.emit(kStreamAudioOutEvent, live_packet_json(packet));
    } catch (const std::exception&) {
      // A failed emit is not the sender's concern.
    }
    // Reached even when emit threw, so the receiver sees a gap in the numbers for that packet.
    ++seq_;
    ++packets_;
    ++emitted;
  }
  queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(offset));
  return emitted;
}

void SenderPipeline::maybe_log_stats(std::chrono::steady_clock::time_point now) {
  if (now - stats_since_ < kStatsInterval) return;
  log_line(fmt::format("[stream-sender] packets={} project_buf={} opus_buf={} peak={:.4f}",
                       packets_, pending_.size(), queue_.size(), peak_));
  // The peak covers one interval, while packets_ keeps the running total.
  peak_ = 0.0f;
  stats_since_ = now;
}

std::unique_ptr<StreamSender> StreamSender::start(EventSink& events, std::uint32_t project_rate) {
  std::unique_ptr<StreamSender> s(new StreamSender());
  s->tap_ = make_stream_tap();
  auto pipeline = std::make_unique<SenderPipeline>(events, project_rate, s->tap_);
  try {
    // Started last, since run needs the tap and pipeline ready. The raw pointer stays valid when
    // the unique_ptr moves, and the destructor joins before the object goes.
    s->thread_ =
        std::thread([raw = s.get(), p = std::move(pipeline)]() mutable { raw->run(std::move(p)); });
  } catch (const std::system_error&) {
    throw std::runtime_error("failed to spawn thread");
  }
  return s;
}

void StreamSender::run(std::unique_ptr<SenderPipeline> pipeline) {
  try {
    log_line(fmt::format("[stream-sender] thread started, project_rate={} needs_resample={}",
                         pipeline->project_rate(), pipeline->needs_resample()));
    while (running_.load()) {
      pipeline->pass();
      pipeline->maybe_log_stats(std::chrono::steady_clock::now());
      // The lock is taken after the pass, so stop can set the flag while one is running.
      std::unique_lock lock(wake_mu_);
      wake_.wait_for(lock, kPassInterval, [this] { return !running_.load(); });
    }
    log_line(fmt::format("[stream-sender] thread stopped, total packets={}", pipeline->packets()));
  } catch (...) {
    // A failure inside the thread ends it; the stopper's join must not see it.
  }
}

void StreamSender::stop() {
  {
    // Changing the flag under the mutex keeps it from falling between the waiter's check and its
    // sleep, where the notification would be missed.
    std::lock_guard lock(wake_mu_);
    running_.store(false);
  }
  wake_.notify_all();
  // The check lets the destructor call stop again after an explicit stop, or after a thread that
  // failed to start.
  if (thread_.joinable()) thread_.join();
}

StreamSender::~StreamSender() {
  stop();
}

}  // namespace sorvane
