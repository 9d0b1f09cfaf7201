#include "streaming/stream_receiver.hpp"

#include <gtest/gtest.h>
#include <opus.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "codecs/opus.hpp"
#include "stream_test_util.hpp"

namespace sorvane {
namespace {

using test::stereo_sine;

// One 20 ms stereo packet of a 440 Hz sine, as the sender makes them.
std::vector<std::uint8_t> opus_packet(std::size_t from_frame = 0) {
  OpusEncoder enc(48000, 2, 128000);
  std::vector<std::uint8_t> buf(kOpusMaxPacket);
  buf.resize(enc.encode(stereo_sine(960, 440, 48000, from_frame), buf));
  return buf;
}

// A 10 ms packet, which our sender never makes but a peer could.
std::vector<std::uint8_t> short_packet() {
  int err = 0;
  ::OpusEncoder* e = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err);
  auto pcm = stereo_sine(480, 440, 48000);
  std::vector<std::uint8_t> buf(4000);
  const int n = opus_encode_float(e, pcm.data(), 480, buf.data(), 4000);
  opus_encoder_destroy(e);
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

std::size_t stored_size(StreamReceiver& rx, std::uint32_t seq) {
  PoisonGuard g(rx.jitter()->mutex);
  if (!rx.jitter()->buffer.contains(seq)) return 0;
  return 1;
}

// Pops every packet the buffer holds (not the concealment that would follow them).
std::vector<std::vector<float>> drain(StreamReceiver& rx) {
  std::vector<std::vector<float>> out;
  PoisonGuard g(rx.jitter()->mutex);
  while (rx.jitter()->buffer.size() > 0) {
    auto p = rx.jitter()->buffer.pop();
    if (!p) break;
    out.push_back(std::move(*p));
  }
  return out;
}

double energy(const std::vector<float>& v) {
  double e = 0;
  for (float x : v) e += static_cast<double>(x) * x;
  return e / static_cast<double>(std::max<std::size_t>(1, v.size()));
}

// All arrivals at one instant, so the depth settles at 3 once 8 intervals are measured.
JitterBuffer::Clock frozen_clock() {
  return [] { return JitterBuffer::TimePoint{}; };
}

TEST(StreamReceiver, DecodesIntoTheJitterBufferAtTheProjectRate) {
  struct Case {
    std::uint32_t rate;
    std::size_t min_samples, max_samples;  // per 20 ms packet
  };
  for (const auto& c : {Case{48000, 1920, 1920}, Case{44100, 2 * 870, 2 * 895}}) {
    SCOPED_TRACE(c.rate);
    StreamReceiver rx(c.rate, frozen_clock());
    for (std::uint32_t s = 0; s < 12; ++s) rx.push_packet(100 + s, opus_packet(960 * s));
    const auto played = drain(rx);
    ASSERT_EQ(played.size(), 12u);
    std::size_t total = 0;
    for (const auto& p : played) {
      EXPECT_GE(p.size(), c.min_samples);
      EXPECT_LE(p.size(), c.max_samples);
      EXPECT_EQ(p.size() % 2, 0u);
      total += p.size();
    }
    // Over the run the counts average out to the rate ratio (882 frames at 44.1 kHz).
    EXPECT_NEAR(static_cast<double>(total) / 12.0, 1920.0 * c.rate / 48000.0, 2.0 * 10);
  }
}

// A loss is concealed by the decoder, not played as silence: a few packets missing before one
// that arrives (dropped on the way) come in concealed, more are left to the jitter buffer to skip;
// and once the packets run out, the buffer plays the decoder's continuation of the last one.
TEST(StreamReceiver, LossesAreConcealedByTheDecoder) {
  for (const std::uint32_t rate : {48000u, 44100u}) {
    SCOPED_TRACE(rate);
    JitterBuffer::TimePoint now{};
    StreamReceiver rx(rate, [&now] { return now; });
    std::uint32_t seq = 0;
    auto send = [&](std::uint32_t s) { rx.push_packet(s, opus_packet(960 * s)); };
    for (; seq < 10; ++seq) send(seq);
    send(13);  // 10, 11, 12 lost: concealed
    send(18);  // 14..17 lost: too many to conceal, left as a gap
    {
      PoisonGuard g(rx.jitter()->mutex);
      const JitterBuffer& b = rx.jitter()->buffer;
      for (std::uint32_t s : {10u, 11u, 12u}) EXPECT_TRUE(b.contains(s)) << s;
      for (std::uint32_t s : {14u, 15u, 16u, 17u}) EXPECT_FALSE(b.contains(s)) << s;
    }
    const auto played = drain(rx);
    ASSERT_EQ(played.size(), 14u);  // 0..13, then the gap before 18
    for (std::size_t i = 10; i < 13; ++i) EXPECT_GT(energy(played[i]), 1e-4) << "concealed " << i;
    PoisonGuard g(rx.jitter()->mutex);
    JitterBuffer& b = rx.jitter()->buffer;
    now += std::chrono::milliseconds(20);
    ASSERT_TRUE(b.pop());  // 18, once the gap is a packet time overdue
    // Dry now: the next three are the decoder's concealment after 18, then nothing.
    for (int k = 0; k < 3; ++k) {
      auto p = b.pop();
      ASSERT_TRUE(p) << k;
      if (k == 0) {
        EXPECT_GT(energy(*p), 1e-4);
      }
    }
    EXPECT_FALSE(b.pop());
    EXPECT_EQ(b.concealed(), 3u);
  }
}

TEST(StreamReceiver, BadPacketsAreLoggedAndDropped) {
  struct Case {
    std::string name;
    std::uint32_t rate;
    std::vector<std::uint8_t> packet;
    std::string log;  // empty: no line
    bool stored;
  };
  const std::vector<Case> cases = {
      {"empty",
       48000,
       {},
       "[stream-receiver] decode error: invalid Opus packet: Passed packet contained no elements\n",
       false},
      {"damaged",
       48000,
       {0x03, 0x00},
       "[stream-receiver] decode error: Opus decode error: Opus received a packet violating "
       "requirements\n",
       false},
      {"too long for 20 ms", 48000,
       [] {
         int err = 0;
         ::OpusEncoder* e = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err);
         auto pcm = stereo_sine(1920, 440, 48000);
         std::vector<std::uint8_t> buf(4000);
         const int n = opus_encode_float(e, pcm.data(), 1920, buf.data(), 4000);
         opus_encoder_destroy(e);
         buf.resize(static_cast<std::size_t>(n));
         return buf;
       }(),
       "[stream-receiver] decode error: Opus decode error: Passed buffer was too small\n", false},
      // 10 ms is fewer frames than one converter chunk: no line, nothing stored.
      {"10 ms at 44.1 kHz", 44100, short_packet(), "", false},
      {"10 ms at 48 kHz", 48000, short_packet(), "", true},
  };
  for (const auto& c : cases) {
    StreamReceiver rx(c.rate);
    ::testing::internal::CaptureStderr();
    rx.push_packet(5, c.packet);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.log) << c.name;
    EXPECT_EQ(stored_size(rx, 5), c.stored ? 1u : 0u) << c.name;
  }
}

TEST(StreamReceiver, RefusesARateTheConverterCannotTake) {
  try {
    StreamReceiver rx(0);
    FAIL() << "no error";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "failed to create resampler");
  }
}

// Packets arrive on one thread while a stand-in for the output callback pops on another, both
// under the jitter buffer's lock (run under TSan in the sanitizer build).
TEST(StreamReceiver, ConcurrentPushAndPop) {
  StreamReceiver rx(44100);
  std::atomic<bool> done{false};
  std::vector<std::uint32_t> got_sizes;
  std::thread callback([&] {
    auto jb = rx.jitter();
    std::vector<float> staging;
    staging.reserve(1 << 16);
    while (!done.load()) {
      jb->mutex.lock();
      auto p = jb->buffer.pop();
      jb->mutex.unlock();
      if (p) {
        staging.insert(staging.end(), p->begin(), p->end());
        got_sizes.push_back(static_cast<std::uint32_t>(p->size()));
      } else {
        std::this_thread::yield();
      }
    }
  });
  const auto packet = opus_packet();
  for (std::uint32_t s = 0; s < 200; ++s) rx.push_packet(s, packet);
  // Wait until the popper has taken or the buffer has dropped every packet: how many end up played
  // depends on the machine's speed, but every packet is accounted for exactly once (a packet the
  // popper found missing plays as the decoder's concealment and is dropped when it comes).
  for (;;) {
    {
      PoisonGuard g(rx.jitter()->mutex);
      if (rx.jitter()->buffer.size() == 0) break;
    }
    std::this_thread::yield();
  }
  done.store(true);
  callback.join();
  PoisonGuard g(rx.jitter()->mutex);
  const JitterBuffer& b = rx.jitter()->buffer;
  EXPECT_GE(got_sizes.size(), 1u);
  EXPECT_EQ(got_sizes.size() - b.concealed() + b.dropped(), 200u);
  for (auto size : got_sizes) {
    EXPECT_GE(size, 2u * 870);
    EXPECT_LE(size, 2u * 895);
  }
}

}  // namespace
}  // namespace sorvane
