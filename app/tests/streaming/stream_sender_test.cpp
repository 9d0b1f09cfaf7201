#include "streaming/stream_sender.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "codecs/opus.hpp"
#include "stream_test_util.hpp"
#include "util/audio_error.hpp"

namespace sorvane {
namespace {

using test::packet_seq;
using test::RecordingSink;
using test::stereo_sine;

void feed(const StreamTap& tap, const std::vector<float>& samples) {
  PoisonGuard g(tap->mutex);
  tap->samples.insert(tap->samples.end(), samples.begin(), samples.end());
}

// Decodes the Opus part of live packets 0..n in order (one decoder, as a receiver does) and
// returns the last one.
std::vector<float> decode_upto(const std::vector<std::vector<std::uint8_t>>& packets,
                               std::size_t n) {
  OpusDecoder dec(48000, 2);
  std::vector<float> out(1920);
  for (std::size_t i = 0; i <= n; ++i) {
    out.assign(1920, 0.0f);
    out.resize(dec.decode(std::span(packets.at(i)).subspan(4), out));
  }
  return out;
}

double rms(const std::vector<float>& v) {
  double s = 0;
  for (float x : v) s += double{x} * x;
  return v.empty() ? 0.0 : std::sqrt(s / static_cast<double>(v.size()));
}

TEST(SenderPipeline, CutsTheTapIntoNumberedPackets) {
  RecordingSink sink;
  auto tap = make_stream_tap();
  SenderPipeline p(sink, 48000, tap);
  EXPECT_FALSE(p.needs_resample());

  // 1919 samples are not a packet yet; one more sample completes it.
  feed(tap, stereo_sine(959, 1000, 48000));
  feed(tap, {0.1f});
  EXPECT_EQ(p.pass(), 0u);
  EXPECT_EQ(p.queued_samples(), 1919u);
  feed(tap, {0.1f});
  EXPECT_EQ(p.pass(), 1u);
  EXPECT_EQ(p.queued_samples(), 0u);
  EXPECT_EQ(p.pending_samples(), 0u);

  // 256 more packets in passes of 20: the tap is emptied each time and the numbers run on.
  for (int i = 0; i < 13; ++i) {
    feed(tap, stereo_sine(960 * 20, 1000, 48000));
    p.pass();
    PoisonGuard g(tap->mutex);
    EXPECT_TRUE(tap->samples.empty());
  }
  const auto packets = sink.packets();
  ASSERT_EQ(packets.size(), 261u);
  for (std::size_t i = 0; i < packets.size(); ++i) ASSERT_EQ(packet_seq(packets[i]), i);
  EXPECT_EQ((std::vector<std::uint8_t>(packets[0].begin(), packets[0].begin() + 4)),
            (std::vector<std::uint8_t>{0, 0, 0, 0}));
  EXPECT_EQ((std::vector<std::uint8_t>(packets[256].begin(), packets[256].begin() + 4)),
            (std::vector<std::uint8_t>{0, 0, 1, 0}));
  for (const auto& name : sink.names()) EXPECT_EQ(name, "stream-audio-out");
  for (const auto& pk : packets) {
    EXPECT_GT(pk.size(), 4u);
    EXPECT_LE(pk.size(), 4u + kOpusMaxPacket);
  }
  // The packets carry the sine (0.5 amplitude: rms 0.354) once the codec has settled.
  EXPECT_NEAR(rms(decode_upto(packets, 100)), 0.354, 0.05);
}

TEST(SenderPipeline, ConvertsOtherProjectRatesAndKeepsTheLeftovers) {
  RecordingSink sink;
  auto tap = make_stream_tap();
  SenderPipeline p(sink, 44100, tap);
  EXPECT_TRUE(p.needs_resample());

  // Less than one chunk (20 ms at the project rate, 882 frames) stays pending, untouched.
  feed(tap, stereo_sine(500, 1000, 44100));
  EXPECT_EQ(p.pass(), 0u);
  EXPECT_EQ(p.pending_samples(), 1000u);
  EXPECT_EQ(p.queued_samples(), 0u);

  // Completing the chunk converts it into exactly one packet, which leaves at once: nothing
  // waits in the 48 kHz queue; what is beyond the chunk waits in pending.
  feed(tap, stereo_sine(500, 1000, 44100, 500));
  EXPECT_EQ(p.pass(), 1u);
  EXPECT_EQ(p.pending_samples(), 2u * (1000 - 882));
  EXPECT_EQ(p.queued_samples(), 0u);

  // Over a second of audio, fed in device-sized pieces, nothing is lost to the carry-over and
  // nothing is held back: every whole chunk fed has left as its packet by the end of its pass.
  std::size_t fed = 1000;
  for (int i = 0; i < 100; ++i) {
    feed(tap, stereo_sine(441, 1000, 44100, fed));
    fed += 441;
    p.pass();
    ASSERT_EQ(p.packets(), fed / 882) << "pass " << i;
    ASSERT_EQ(p.queued_samples(), 0u);
    ASSERT_EQ(p.pending_samples(), 2 * (fed % 882));
  }
  const auto packets = sink.packets();
  for (std::size_t i = 0; i < packets.size(); ++i) ASSERT_EQ(packet_seq(packets[i]), i);

  // Rates that 20 ms do not divide keep the converter's 960-frame chunk.
  EXPECT_EQ(sender_chunk_frames(44100), 882u);
  EXPECT_EQ(sender_chunk_frames(96000), 1920u);
  EXPECT_EQ(sender_chunk_frames(11025), 0u);
}

TEST(SenderPipeline, KeepsOnlyTheNewestHalfSecondWhenBehind) {
  RecordingSink sink;
  auto tap = make_stream_tap();
  SenderPipeline p(sink, 48000, tap);
  // 52000 samples of silence, then 48000 of sine: only the sine may be sent.
  std::vector<float> burst(52000, 0.0f);
  const auto tone = stereo_sine(24000, 1000, 48000);
  burst.insert(burst.end(), tone.begin(), tone.end());
  ASSERT_EQ(burst.size(), 100000u);
  feed(tap, burst);
  EXPECT_EQ(p.pass(), 25u);
  const auto packets = sink.packets();
  ASSERT_EQ(packets.size(), 25u);
  EXPECT_GT(rms(decode_upto(packets, 2)), 0.2)
      << "old silence was sent instead of the newest audio";
}

TEST(SenderPipeline, StatisticsLineEveryTwoSeconds) {
  RecordingSink sink;
  auto tap = make_stream_tap();
  SenderPipeline p(sink, 48000, tap);
  auto frame = stereo_sine(1000, 1000, 48000, 0, 0.25f);
  frame[7] = std::nanf("");  // NaN never becomes the peak
  frame[9] = -0.75f;
  feed(tap, frame);
  p.pass();
  const auto t0 = std::chrono::steady_clock::now();
  ::testing::internal::CaptureStderr();
  p.maybe_log_stats(t0);  // less than 2 s since creation: nothing
  p.maybe_log_stats(t0 + std::chrono::milliseconds(2100));
  p.maybe_log_stats(t0 + std::chrono::milliseconds(2200));  // 0.1 s after the last line
  p.maybe_log_stats(t0 + std::chrono::milliseconds(4200));  // the peak was reset
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[stream-sender] packets=1 project_buf=0 opus_buf=80 peak=0.7500\n"
            "[stream-sender] packets=1 project_buf=0 opus_buf=80 peak=0.0000\n");
}

TEST(SenderPipeline, RefusesARateTheConverterCannotTake) {
  RecordingSink sink;
  try {
    SenderPipeline p(sink, 0, make_stream_tap());
    FAIL() << "no error";
  } catch (const AudioError& e) {
    EXPECT_STREQ(e.what(), "failed to create resampler");
  }
}

TEST(StreamSender, ThreadSendsUntilStoppedAndLogsItsLife) {
  ::testing::internal::CaptureStderr();
  RecordingSink sink;
  {
    auto sender = StreamSender::start(sink, 48000);
    feed(sender->tap(), stereo_sine(960 * 3, 1000, 48000));
    ASSERT_TRUE(sink.wait_for(3));
    sender->stop();
    // Queued audio is not sent after the stop, nor is anything the engine still appends.
    feed(sender->tap(), stereo_sine(960 * 2 + 100, 1000, 48000));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(sink.count(), 3u);
  }
  {
    // A new sender numbers from 0 again.
    auto sender = StreamSender::start(sink, 44100);
    feed(sender->tap(), stereo_sine(1000, 1000, 44100));  // one chunk: one packet
    ASSERT_TRUE(sink.wait_for(4));
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  const auto packets = sink.packets();
  ASSERT_EQ(packets.size(), 4u);
  EXPECT_EQ(packet_seq(packets[3]), 0u);
  EXPECT_NE(err.find("[stream-sender] thread started, project_rate=48000 needs_resample=false\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[stream-sender] thread started, project_rate=44100 needs_resample=true\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[stream-sender] thread stopped, total packets=3\n"), std::string::npos)
      << err;
  EXPECT_NE(err.find("[stream-sender] thread stopped, total packets=1\n"), std::string::npos)
      << err;
}

TEST(StreamSender, PacketAndPayloadForms) {
  const std::uint8_t opus[] = {0xFC, 0x01};
  const auto p = make_live_packet(0x01020307u, opus, 2);
  EXPECT_EQ(p, (std::vector<std::uint8_t>{1, 2, 3, 7, 0xFC, 0x01}));
  EXPECT_EQ(live_packet_json(make_live_packet(7, opus, 2)), "[0,0,0,7,252,1]");
}

}  // namespace
}  // namespace sorvane
