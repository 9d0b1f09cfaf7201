/*
 * Pins the exact error texts and sample counts of the Opus encoder and decoder wrappers against
 * the real libopus. Refusals go through one helper that turns a thrown AudioError into its
 * message, while the success cases feed 20 ms sine frames from the encoder to the decoder. Wrapper
 * calls count interleaved samples over all channels, whereas the raw libopus encode call counts
 * frames per channel. That raw call supplies the 40 ms packet, because the wrapper at 48 kHz
 * stereo takes exactly 1920 samples, or 20 ms.
 */
#include "codecs/opus.hpp"

#include <gtest/gtest.h>
#include <opus.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "util/audio_error.hpp"

namespace sorvane {
namespace {

// A call that does not throw yields "<no error>", so a missing refusal shows up as a text
// mismatch. Only AudioError is caught; another exception type escapes and fails the test.
std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const AudioError& e) {
    EXPECT_EQ(e.kind(), AudioError::Kind::Other);
    return e.what();
  }
  return "<no error>";
}

// Interleaved, with the same value in every channel and a peak of 0.5. The time base is fixed at
// 48 kHz, so 960 frames are 20 ms, and in stereo give 1920 floats.
std::vector<float> sine_frame(std::size_t frames, std::uint8_t channels, double hz = 1000.0) {
  std::vector<float> v(frames * channels);
  for (std::size_t i = 0; i < frames; ++i)
    for (std::uint8_t c = 0; c < channels; ++c)
      v[i * channels + c] = static_cast<float>(0.5 * std::sin(2 * M_PI * hz * i / 48000.0));
  return v;
}

TEST(OpusWrapper, ConstructionChecksInOrder) {
  struct Case {
    std::uint32_t rate;
    // Wider than the constructors' 8-bit parameter so that the failure message prints a number and
    // not a character.
    unsigned channels;
    std::int32_t bitrate;
    std::string encoder_error;
  };
  const std::vector<Case> cases = {
      {44100, 2, 128000, "unsupported sample rate for Opus: Invalid Sample Rate: 44100"},
      {48000, 3, 128000, "unsupported channel count: 3"},
      {44100, 3, 128000, "unsupported channel count: 3"},  // channels are checked first
      {48000, 0, 128000, "unsupported channel count: 0"},
      {0, 1, 128000, "unsupported sample rate for Opus: Invalid Sample Rate: 0"},
      {48000, 2, 0, "failed to set bitrate: Passed argument violated Opus' specified requirements"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        error_of([&] { OpusEncoder(c.rate, static_cast<std::uint8_t>(c.channels), c.bitrate); }),
        c.encoder_error)
        << c.rate << "/" << c.channels;
    // The zero-bitrate row has a valid rate and channel count, and the decoder takes no bitrate,
    // so it has nothing to refuse there.
    if (c.bitrate != 0) {
      EXPECT_EQ(error_of([&] { OpusDecoder(c.rate, static_cast<std::uint8_t>(c.channels)); }),
                c.encoder_error);
    }
  }
  for (std::uint32_t rate : {8000u, 12000u, 16000u, 24000u, 48000u}) {
    OpusEncoder enc(rate, 1, 64000);
    // A fiftieth of a second per channel: 160 frames at 8000 Hz, 960 at 48000 Hz.
    EXPECT_EQ(enc.frame_size(), rate / 50);
    OpusDecoder dec(rate, 2);
    EXPECT_EQ(dec.channels(), 2);
  }
}

TEST(OpusWrapper, EncodeDecodeOneFrame) {
  for (std::uint8_t ch : {1, 2}) {
    OpusEncoder enc(48000, ch, 128000);
    OpusDecoder dec(48000, ch);
    std::vector<std::uint8_t> packet(kOpusMaxPacket);
    const std::size_t n = enc.encode(sine_frame(960, ch), packet);
    // Fatal, because the decode below refuses an empty packet.
    ASSERT_GT(n, 0u);
    ASSERT_LE(n, kOpusMaxPacket);
    std::vector<float> out(960u * ch);
    // Only the n bytes written are passed on, not the whole buffer. The result counts both
    // channels: 960 for mono, 1920 for stereo.
    EXPECT_EQ(dec.decode(std::span(packet).first(n), out), 960u * ch);
  }
}

TEST(OpusWrapper, EncodeRefusals) {
  OpusEncoder enc(48000, 2, 128000);
  std::vector<std::uint8_t> packet(kOpusMaxPacket);
  // 1918 samples are one stereo frame short. 3840 would be a valid 40 ms Opus frame, yet the
  // wrapper insists on its own frame size.
  EXPECT_EQ(error_of([&] { enc.encode(std::vector<float>(1918), packet); }),
            "expected 1920 samples, got 1918");
  EXPECT_EQ(error_of([&] { enc.encode(std::vector<float>(3840), packet); }),
            "expected 1920 samples, got 3840");
  std::vector<std::uint8_t> none;
  EXPECT_EQ(error_of([&] { enc.encode(sine_frame(960, 2), none); }),
            "Opus encode error: Passed argument violated Opus' specified requirements");
}

TEST(OpusWrapper, DecodeRefusals) {
  OpusDecoder dec(48000, 2);
  std::vector<float> out(1920);
  // libopus treats a zero-length packet as a lost one and conceals it, so an empty packet needs a
  // refusal of its own with a different prefix.
  EXPECT_EQ(error_of([&] { dec.decode({}, out); }),
            "invalid Opus packet: Passed packet contained no elements");

  // A 40 ms packet does not fit a 20 ms buffer.
  int err = 0;
  ::OpusEncoder* raw = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err);
  ASSERT_EQ(err, OPUS_OK);
  std::vector<float> forty = sine_frame(1920, 2);
  std::vector<unsigned char> pkt(4000);
  const int n = opus_encode_float(raw, forty.data(), 1920, pkt.data(), 4000);
  // Destroyed before the next assertion, since a failing ASSERT returns from the test and would
  // leak the encoder.
  opus_encoder_destroy(raw);
  ASSERT_GT(n, 0);
  EXPECT_EQ(error_of([&] { dec.decode(std::span(pkt).first(static_cast<std::size_t>(n)), out); }),
            "Opus decode error: Passed buffer was too small");
  // ... but it does fit a 40 ms buffer.
  std::vector<float> big(3840);
  // The same decoder is used after its refusal, so a failed call must leave it usable. 1920 frames
  // in two channels give 3840 samples.
  EXPECT_EQ(dec.decode(std::span(pkt).first(static_cast<std::size_t>(n)), big), 3840u);

  // A code-3 packet announcing zero frames is malformed.
  const std::vector<std::uint8_t> bad = {0x03, 0x00};
  EXPECT_EQ(error_of([&] { dec.decode(bad, out); }),
            "Opus decode error: Opus received a packet violating requirements");
  // An empty output buffer is refused by libopus (and never reaches it as a null pointer).
  std::vector<float> no_room;
  EXPECT_EQ(
      error_of([&] { dec.decode(std::span(pkt).first(static_cast<std::size_t>(n)), no_room); }),
      "Opus decode error: Passed argument violated Opus' specified requirements");
}

TEST(OpusWrapper, StatusTexts) {
  // Compared letter for letter, spelling included; the refusal tests expect several of these texts
  // after their prefixes.
  const std::vector<std::pair<int, std::string>> table = {
      {OPUS_BAD_ARG, "Passed argument violated Opus' specified requirements"},
      {OPUS_BUFFER_TOO_SMALL, "Passed buffer was too small"},
      {OPUS_INTERNAL_ERROR, "Internal error inside Opus occured"},
      {OPUS_INVALID_PACKET, "Opus received a packet violating requirements"},
      {OPUS_UNIMPLEMENTED, "Unimplemented code branch was attempted to be executed"},
      {OPUS_INVALID_STATE, "Opus-type instance is in an invalid state"},
      {OPUS_ALLOC_FAIL, "Opus was unable to allocate memory"},
  };
  for (const auto& [code, text] : table) EXPECT_EQ(opus_status_text(code), text) << code;
}

}  // namespace
}  // namespace sorvane
