#include <gtest/gtest.h>
#include <soxr.h>

#include <cmath>
#include <complex>
#include <filesystem>
#include <numeric>

#include "codec_fixtures.hpp"
#include "codecs/resampler.hpp"
#include "codecs/wav.hpp"
#include "codecs/wav_resample.hpp"
#include "util/audio_error.hpp"

using namespace sorvane;

namespace {

std::vector<float> tone(std::size_t frames, std::size_t channels, double freq, double rate,
                        double amp = 0.5) {
  std::vector<float> s(frames * channels);
  for (std::size_t i = 0; i < frames; ++i)
    for (std::size_t c = 0; c < channels; ++c)
      s[i * channels + c] = static_cast<float>(amp * std::sin(2 * M_PI * freq * i / rate + c));
  return s;
}

// Amplitude of the component at `freq` in channel 0 of `s` over frames [from, to), by a least
// squares fit of a sine and a cosine.
double amplitude(const std::vector<float>& s, std::size_t channels, double freq, double rate,
                 std::size_t from, std::size_t to) {
  double ss = 0, sc = 0, cc = 0, ys = 0, yc = 0;
  for (std::size_t i = from; i < to; ++i) {
    const double a = 2 * M_PI * freq * i / rate, sn = std::sin(a), cs = std::cos(a);
    const double y = s[i * channels];
    ss += sn * sn, sc += sn * cs, cc += cs * cs, ys += y * sn, yc += y * cs;
  }
  const double det = ss * cc - sc * sc;
  const double bs = (ys * cc - yc * sc) / det, bc = (yc * ss - ys * sc) / det;
  return std::hypot(bs, bc);
}

double db(double x) {
  return 20 * std::log10(x);
}

// The gain the preset's kernel has at `freq`, written from its definition (windowed sinc, cutoff
// at 0.95 of the lower Nyquist frequency, squared Blackman-Harris window, unity DC gain), averaged
// over the fractional positions.
double preset_gain(std::size_t L, double from, double to, double freq) {
  const double fc = 0.95 * std::min(1.0, to / from);
  const double w = 2 * M_PI * freq / from;
  double total = 0;
  const int phases = 64;
  for (int p = 0; p < phases; ++p) {
    const double f = (p + 0.5) / phases;
    std::complex<double> h = 0;
    double dc = 0;
    for (std::size_t m = 0; m < L; ++m) {
      const double t = f + L / 2.0 - 1 - m;
      const double u = (t + L / 2.0) / L;
      const double bh = 0.35875 - 0.48829 * std::cos(2 * M_PI * u) +
                        0.14128 * std::cos(4 * M_PI * u) - 0.01168 * std::cos(6 * M_PI * u);
      const double x = M_PI * fc * t;
      const double v = (t == 0 ? fc : fc * std::sin(x) / x) * bh * bh;
      h += v * std::exp(std::complex<double>(0, -w * t));
      dc += v;
    }
    total += std::abs(h) / dc;
  }
  return total / phases;
}

}  // namespace

TEST(Resampler, OutputCountsPerCall) {
  // File preset, 44.1 kHz -> 48 kHz: 8192 frames give 8916 or 8917 frames, never drifting.
  Resampler up = Resampler::new_file(44100, 48000, 2);
  auto [first, used] = up.process(tone(10000, 2, 440, 44100));
  EXPECT_EQ(used, 16384u);
  EXPECT_EQ(first.size() / 2, 8917u);
  std::uint64_t total = first.size() / 2;
  const auto chunk = tone(8192, 2, 440, 44100);
  for (int call = 2; call <= 50; ++call) {
    auto [out, n] = up.process(chunk);
    EXPECT_EQ(n, 16384u);
    const std::size_t frames = out.size() / 2;
    EXPECT_TRUE(frames == 8916 || frames == 8917) << frames;
    total += frames;
    // After c calls the converter has given ceil(c * 8192 * 48000 / 44100) frames.
    EXPECT_EQ(total, (static_cast<std::uint64_t>(call) * 8192 * 160 + 146) / 147);
  }

  // Streaming preset, 48 kHz -> 44.1 kHz: one 20 ms packet is one chunk of exactly 882 frames.
  Resampler down = Resampler::new_streaming(48000, 44100, 2);
  for (int i = 0; i < 5; ++i) {
    auto [out, n] = down.process(tone(960, 2, 1000, 48000));
    EXPECT_EQ(n, 1920u);
    EXPECT_EQ(out.size(), 882u * 2);
  }

  // Less than a chunk (or a partial frame only) is left to the caller.
  Resampler r = Resampler::new_file(44100, 48000, 2);
  EXPECT_EQ(r.process(tone(8191, 2, 440, 44100)).second, 0u);
  EXPECT_EQ(r.process(std::vector<float>(1, 0.0f)).second, 0u);
  EXPECT_TRUE(r.process({}).first.empty());
  // A flush of a converter never fed: one chunk of converted silence.
  const auto silence = r.flush();
  EXPECT_EQ(silence.size() / 2, 8917u);
  EXPECT_TRUE(std::all_of(silence.begin(), silence.end(), [](float x) { return x == 0.0f; }));
  EXPECT_EQ(Resampler::new_streaming(48000, 44100, 2).flush().size(), 882u * 2);
  // Equal rates: the output is the input through the kernel, delayed by half the sinc length
  // (the 0.95 cutoff makes the kernel's centre tap 0.95, not 1).
  Resampler same = Resampler::new_file(48000, 48000, 1);
  std::vector<float> impulse(8192, 0.0f);
  impulse[100] = 1.0f;
  auto out = same.process(impulse).first;
  ASSERT_EQ(out.size(), 8192u);
  EXPECT_EQ(std::max_element(out.begin(), out.end()) - out.begin(), 132);
  EXPECT_NEAR(out[132], 0.95f, 1e-3);
  EXPECT_NEAR(std::accumulate(out.begin(), out.end(), 0.0), 1.0, 1e-3);
}

TEST(Resampler, AStreamingChunkOfOnePacketGivesOnePacketAndTheSameSignal) {
  // The stream sender's converter takes 20 ms of its own rate per chunk: each chunk then gives
  // exactly one 960-frame packet at 48 kHz, and the converted signal is the one the default
  // 960-frame chunk gives, to the bit (the chunk only decides when output comes out).
  for (const std::uint32_t rate : {44100u, 88200u, 96000u}) {
    SCOPED_TRACE(rate);
    const std::size_t chunk = rate / 50;
    const auto in = tone(chunk * 12, 2, 997.0, rate);
    Resampler packet = Resampler::new_streaming(rate, 48000, 2, chunk);
    Resampler plain = Resampler::new_streaming(rate, 48000, 2);
    ASSERT_EQ(packet.chunk_frames(), chunk);
    ASSERT_EQ(plain.chunk_frames(), 960u);
    std::vector<float> by_packet;
    for (std::size_t at = 0; at < in.size(); at += 2 * chunk) {
      auto [out, used] = packet.process(std::span<const float>(in).subspan(at, 2 * chunk));
      EXPECT_EQ(used, 2 * chunk);
      EXPECT_EQ(out.size(), 960u * 2);
      by_packet.insert(by_packet.end(), out.begin(), out.end());
    }
    const auto by_960 = plain.process(in).first;
    const std::size_t common = std::min(by_packet.size(), by_960.size());
    ASSERT_GT(common, 960u * 2 * 8);
    EXPECT_TRUE(
        std::equal(by_960.begin(), by_960.begin() + static_cast<long>(common), by_packet.begin()));
  }
  EXPECT_EQ(Resampler::new_streaming(44100, 48000, 2, 0).chunk_frames(), 960u);
}

TEST(Resampler, RateZeroCannotBeCreated) {
  for (auto [from, to, ch] :
       {std::tuple{0u, 48000u, 2}, std::tuple{44100u, 0u, 2}, std::tuple{44100u, 48000u, 0}}) {
    try {
      Resampler::new_file(from, to, static_cast<std::uint16_t>(ch));
      FAIL();
    } catch (const AudioError& e) {
      EXPECT_STREQ(e.what(), "failed to create resampler");
    }
    EXPECT_THROW(Resampler::new_streaming(from, to, static_cast<std::uint16_t>(ch)), AudioError);
  }
}

TEST(Resampler, PassbandAndStopbandOfBothPresets) {
  struct Case {
    bool streaming;
    std::uint32_t from, to;
    std::size_t L;
  };
  for (const Case c : {Case{false, 44100, 48000, 64}, Case{false, 48000, 44100, 64},
                       Case{true, 48000, 44100, 128}, Case{true, 44100, 48000, 128}}) {
    const double lower = std::min(c.from, c.to);
    for (double freq : {100.0, 1000.0, 8000.0, 0.7 * lower / 2, 0.85 * lower / 2}) {
      Resampler r = c.streaming ? Resampler::new_streaming(c.from, c.to, 2)
                                : Resampler::new_file(c.from, c.to, 2);
      const auto in = tone(8192 * 6, 2, freq, c.from);
      const auto out = r.process(in).first;
      const std::size_t frames = out.size() / 2;
      const double gain = amplitude(out, 2, freq, c.to, 4000, frames - 200) / 0.5;
      EXPECT_NEAR(db(gain), db(preset_gain(c.L, c.from, c.to, freq)), 0.01)
          << c.from << "->" << c.to << " L=" << c.L << " at " << freq;
      if (freq <= 8000) {
        EXPECT_NEAR(db(gain), 0.0, 0.01) << freq;  // flat where music lives
      }
    }
  }

  // Stopband: a tone above the output's Nyquist frequency (downsampling) or the image of a tone
  // (upsampling) must be gone. Both kernels' sidelobes sit far below the float noise floor.
  {
    Resampler r = Resampler::new_streaming(48000, 44100, 1);
    const auto out = r.process(tone(960 * 60, 1, 23800, 48000)).first;
    // 23.8 kHz aliases to 44.1 - 23.8 = 20.3 kHz.
    const double alias = amplitude(out, 1, 44100 - 23800, 44100, 2000, out.size() - 100) / 0.5;
    EXPECT_LT(db(alias), db(preset_gain(128, 48000, 44100, 23800)) + 1);
    EXPECT_LT(db(alias), -60);
  }
  {
    Resampler r = Resampler::new_file(44100, 48000, 1);
    const auto out = r.process(tone(8192 * 6, 1, 5000, 44100)).first;
    // The image of 5 kHz at 39.1 kHz folds to 48 - 39.1 = 8.9 kHz. The window's sidelobes are far
    // lower; what remains is the error of interpolating linearly between table points 1/128 of a
    // frame apart, about (pi * 0.95 / 128)^2 / 8, i.e. -83 dB.
    const double image = amplitude(out, 1, 48000 - (44100 - 5000), 48000, 2000, out.size() - 100);
    EXPECT_LT(db(image / 0.5), -80);
  }
}

TEST(Resampler, ReconstructsBandLimitedAudioLikeAnIndependentConverter) {
  // Both converters are measured against the exact signal at each output instant: ours at input
  // position k * from / to - 32 (its fixed delay), the reference at its own best alignment. The
  // reference passing shows that the measurement is sound; ours must stay within the floor its
  // table interpolation sets.
  const std::uint32_t from = 44100, to = 48000;
  const auto signal = [](double t) {
    return 0.3 * std::sin(2 * M_PI * 440.0 * t / 44100) +
           0.2 * std::sin(2 * M_PI * 3100.0 * t / 44100 + 1) +
           0.1 * std::sin(2 * M_PI * 9000.0 * t / 44100 + 2);
  };
  std::vector<float> in(8192 * 8);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(signal(i));
  const auto snr = [&](const std::vector<float>& out, double offset) {
    double err = 0, sig = 0;
    for (std::size_t k = 4000; k < 60000; ++k) {
      const double want = signal(static_cast<double>(k) * from / to - offset);
      err += (out[k] - want) * (out[k] - want);
      sig += want * want;
    }
    return 10 * std::log10(sig / err);
  };

  Resampler r = Resampler::new_file(from, to, 1);
  const auto ours = r.process(in).first;
  EXPECT_GT(snr(ours, 32.0), 100.0);

  std::vector<float> ref(static_cast<std::size_t>(in.size() * 1.1 + 100));
  std::size_t odone = 0;
  const soxr_quality_spec_t q = soxr_quality_spec(SOXR_VHQ, 0);
  ASSERT_EQ(soxr_oneshot(from, to, 1, in.data(), in.size(), nullptr, ref.data(), ref.size(), &odone,
                         nullptr, &q, nullptr),
            nullptr);
  double best = -1e9;
  for (int lag = -2; lag <= 2; ++lag) best = std::max(best, snr(ref, lag));
  EXPECT_GT(best, 90.0);
}

TEST(Resampler, WholeFileConversionKeepsTheTail) {
  // The last partial chunk must reach the converter: an impulse at the very last input frame
  // shows up at its delayed position in the output of convert_all.
  const std::size_t frames = 8192 * 2 + 5000;
  std::vector<float> in(frames * 2, 0.0f);
  in[(frames - 1) * 2] = 1.0f;
  in[(frames - 1) * 2 + 1] = -1.0f;
  Resampler r = Resampler::new_file(44100, 48000, 2);
  const auto out = r.convert_all(in);
  const std::size_t out_frames = out.size() / 2;
  // Four chunks (three of input, the padded one included, plus the flush) of about 8916.6.
  EXPECT_EQ(out_frames, (4ull * 8192 * 160 + 146) / 147);
  const double pos = (static_cast<double>(frames - 1) + 32) * 48000 / 44100;
  std::size_t peak_at = 0;
  for (std::size_t k = 0; k < out_frames; ++k)
    if (std::fabs(out[k * 2]) > std::fabs(out[peak_at * 2])) peak_at = k;
  EXPECT_NEAR(static_cast<double>(peak_at), pos, 1.0);
  EXPECT_GT(out[peak_at * 2], 0.5f);
  EXPECT_LT(out[peak_at * 2 + 1], -0.5f);

  // process + flush alone would have lost it.
  Resampler plain = Resampler::new_file(44100, 48000, 2);
  auto [body, used] = plain.process(in);
  EXPECT_EQ(used, 2u * 8192 * 2);
  const auto tail = plain.flush();
  body.insert(body.end(), tail.begin(), tail.end());
  EXPECT_TRUE(std::all_of(body.begin(), body.end(), [](float x) { return std::fabs(x) < 1e-6f; }));
}

TEST(Resampler, StreamingFormsGiveTheWholeFileConversion) {
  // Blocks of any size through process_into, then finish_into, are convert_all to the bit.
  const auto in = tone(8192 * 3 + 777, 2, 997.0, 44100);
  Resampler whole = Resampler::new_file(44100, 48000, 2);
  const auto expected = whole.convert_all(in);
  for (const std::size_t block : {std::size_t{1000}, std::size_t{8192}, std::size_t{20000}}) {
    SCOPED_TRACE(block);
    Resampler r = Resampler::new_file(44100, 48000, 2);
    std::vector<float> out, held;
    for (std::size_t at = 0; at < in.size(); at += 2 * block) {
      const std::size_t n = std::min(2 * block, in.size() - at);
      held.insert(held.end(), in.begin() + static_cast<long>(at),
                  in.begin() + static_cast<long>(at + n));
      const std::size_t used = r.process_into(held, out);
      held.erase(held.begin(), held.begin() + static_cast<long>(used));
    }
    r.finish_into(held, out);
    EXPECT_EQ(out, expected);
  }
}

TEST(Resampler, FileToFileConversionFailuresLeaveNoFile) {
  codec_test::TempDir dir;
  const std::string src = dir.file("in.wav"), dst = dir.file("out.wav");
  {
    auto w = WavWriter::create(src, {2, 44100, 16, WavSampleFormat::Int});
    w.write_i32(std::vector<std::int32_t>(2 * 20000, 1000));
    w.finalize();
  }
  auto error_of = [&](std::uint32_t rate) -> std::string {
    try {
      resample_wav_file_to_f32(src, dst, rate);
    } catch (const ResamplerSetupError& e) {
      return std::string("setup: ") + e.what();
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "<no error>";
  };
  const auto r = resample_wav_file_to_f32(src, dst, 48000);
  EXPECT_EQ(r.frames_in, 20000u);
  EXPECT_EQ(r.frames_out * 2, read_wav_samples(dst).samples.size());
  EXPECT_EQ(error_of(0), "setup: failed to create resampler");

  // The header still promises all 20000 frames: the 19750 that are there are converted.
  auto bytes = codec_test::read_file(src);
  bytes.resize(bytes.size() - 1000);
  codec_test::write_file(src, bytes);
  EXPECT_EQ(resample_wav_file_to_f32(src, dst, 48000).frames_in, 19750u);
  // A source at a rate the engine cannot play is refused before anything is written.
  std::filesystem::remove(dst);
  codec_test::write_sparse_wav(src, 1, 1, 16, 80000);
  EXPECT_EQ(error_of(48000),
            "failed to read WAV: invalid WAV file: sample rate 1 Hz is outside 8000 to 384000 Hz");
  EXPECT_FALSE(std::filesystem::exists(dst));
  std::filesystem::remove(src);
  EXPECT_EQ(error_of(48000),
            "failed to read WAV: invalid WAV file: cannot read file: No such file or directory (os "
            "error 2)");
}

TEST(Resampler, WithoutDelayAnImpulseStaysInPlaceAndTheDurationIsKept) {
  // The proxy's conversion: output frame k is the input at k * from / to, and the output has the
  // input's duration at the new rate, however the input's end falls on the chunks.
  for (const std::size_t frames : {std::size_t{8192 * 2 + 5000}, std::size_t{8192 * 3}}) {
    SCOPED_TRACE(frames);
    const std::size_t at = 10000;
    std::vector<float> in(frames * 2, 0.0f);
    in[at * 2] = 1.0f;
    in[at * 2 + 1] = -1.0f;
    Resampler r = Resampler::new_file(44100, 48000, 2);
    r.remove_delay();
    std::vector<float> out;
    const std::size_t used = r.process_into(in, out);
    const std::uint64_t total = r.output_frames_for(frames);
    EXPECT_EQ(total, (frames * 160 + 146) / 147);
    r.finish_exact_into(std::span<const float>(in).subspan(used), total, out);
    ASSERT_EQ(out.size(), total * 2);
    std::size_t peak_at = 0;
    for (std::size_t k = 0; k < total; ++k)
      if (std::fabs(out[k * 2]) > std::fabs(out[peak_at * 2])) peak_at = k;
    EXPECT_NEAR(static_cast<double>(peak_at), at * 48000.0 / 44100.0, 1.0);
    EXPECT_LT(out[peak_at * 2 + 1], -0.5f);
  }
}
