/*
 * Checks the reduction of audio to a fixed number of absolute peaks, in two stages. The in-memory
 * functions are compared with a plain reference loop, then the peaks probed from a file are
 * compared with the in-memory ones. Equality is exact even for floats, because each peak is the
 * magnitude of one input sample, or zero, and is never a computed average.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "codec_fixtures.hpp"
#include "codecs/wav.hpp"

using namespace sorvane;

namespace {

// Does not check that the samples fill whole frames or that channels is nonzero; the degenerate
// cases rely on that.
WavData make(std::uint16_t channels, std::vector<float> samples) {
  WavData d;
  d.channels = channels;
  d.sample_rate = 48000;
  d.samples = std::move(samples);
  return d;
}

// The reduction written out the slow, obvious way.
std::vector<float> reference_peaks(const WavData& d, std::size_t n, int only_channel) {
  // Rounds down, so a trailing partial frame is ignored. The channel count must not be zero here,
  // which is why that case is tested against literal zeros instead.
  const std::size_t F = d.samples.size() / d.channels;
  // At least one frame per bin. With 1000 frames and 4000 bins the width is 1, so the first 1000
  // bins hold one frame each and the rest stay zero.
  const double w = std::max(static_cast<double>(F) / static_cast<double>(n), 1.0);
  std::vector<float> out(n, 0.0f);
  for (std::size_t i = 0; i < n; ++i) {
    // A bin ends where the next one starts, so no frame is counted twice. For 10007 frames in 4000
    // bins the width is 2.50175: bin 0 covers frames 0 and 1, bin 1 covers 2 to 4.
    const auto start = static_cast<std::size_t>(std::floor(static_cast<double>(i) * w));
    const auto end =
        std::min(F, static_cast<std::size_t>(std::floor(static_cast<double>(i + 1) * w)));
    for (std::size_t j = start; j < end; ++j)
      for (std::size_t c = 0; c < d.channels; ++c) {
        // A negative only_channel takes the maximum over all channels.
        if (only_channel >= 0 && static_cast<int>(c) != only_channel) continue;
        const float x = std::fabs(d.samples[j * d.channels + c]);
        // False for NaN, which therefore never replaces a peak.
        if (x > out[i]) out[i] = x;
      }
  }
  return out;
}

}  // namespace

TEST(Peaks, BinBoundsAndChannels) {
  // Frames whose peaks differ per channel so that a wrong channel or a shifted bin shows.
  struct Case {
    std::uint16_t channels;
    std::size_t frames, n;
  };
  for (const Case c : {Case{1, 1000, 4000}, Case{2, 1000, 7}, Case{2, 10007, 4000},
                       Case{4, 3001, 13}, Case{2, 5, 5}, Case{3, 12345, 1}}) {
    std::vector<float> s(c.frames * c.channels);
    for (std::size_t i = 0; i < s.size(); ++i)
      s[i] = static_cast<float>(std::sin(static_cast<double>(i) * 0.37) * (1.0 + (i % 7) * 0.1));
    const WavData d = make(c.channels, s);
    const auto peaks = compute_peaks(d, c.n);
    const auto [l, r] = compute_channel_peaks(d, c.n);
    ASSERT_EQ(peaks.size(), c.n);
    EXPECT_EQ(peaks, reference_peaks(d, c.n, -1)) << c.channels << "x" << c.frames;
    EXPECT_EQ(l, reference_peaks(d, c.n, 0));
    // Mono repeats its single channel on the right. Beyond two channels, the extra ones count only
    // in the combined peaks.
    EXPECT_EQ(r, reference_peaks(d, c.n, c.channels >= 2 ? 1 : 0));
    if (c.channels == 1) {
      EXPECT_EQ(l, peaks);
      EXPECT_EQ(r, peaks);
    }
  }
}

TEST(Peaks, ShortFilesAndDegenerateInput) {
  std::vector<float> s(1000);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<float>(i) / 1000.0f;
  const auto p = compute_peaks(make(1, s), 4000);
  ASSERT_EQ(p.size(), 4000u);
  EXPECT_EQ(p[999], 0.999f);
  for (std::size_t i = 1000; i < 4000; ++i) ASSERT_EQ(p[i], 0.0f);

  // No bins or no samples give an empty list. Samples that form no whole frame, as with two
  // samples for four channels, give the requested number of zeros instead.
  EXPECT_TRUE(compute_peaks(make(2, s), 0).empty());
  EXPECT_TRUE(compute_peaks(make(2, {}), 10).empty());
  EXPECT_TRUE(compute_channel_peaks(make(2, {}), 10).first.empty());
  EXPECT_EQ(compute_peaks(make(0, s), 3), std::vector<float>(3, 0.0f));
  EXPECT_EQ(compute_peaks(make(4, {0.5f, 0.5f}), 3), std::vector<float>(3, 0.0f));
  EXPECT_EQ(compute_channel_peaks(make(4, {0.5f}), 2).second, std::vector<float>(2, 0.0f));
}

TEST(Peaks, NanNeverWinsAndValuesAreNotClamped) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Two samples per bin, with NaN placed both before and after the number, so the result must not
  // depend on order. The -2.0 counts by magnitude and stays above 1.
  const auto p = compute_peaks(make(1, {nan, 0.25f, nan, 1.5f, -2.0f, nan}), 3);
  EXPECT_EQ(p, (std::vector<float>{0.25f, 1.5f, 2.0f}));
  const auto only_nan = compute_peaks(make(2, {nan, nan}), 1);
  EXPECT_EQ(only_nan, std::vector<float>{0.0f});
}

TEST(Probe, StreamingMatchesTheWholeFileReduction) {
  codec_test::TempDir dir;
  const std::string path = dir.file("p.wav");
  std::vector<float> s(3 * 50001);
  for (std::size_t i = 0; i < s.size(); ++i)
    s[i] = static_cast<float>(std::cos(static_cast<double>(i) * 0.001) * ((i % 3) + 1) * 0.3);
  // Index 77 is frame 25, third channel (25 * 3 + 2), so the NaN can affect only the combined
  // peaks, not left or right.
  s[77] = std::numeric_limits<float>::quiet_NaN();
  {
    // Float samples, because an integer format could not store the NaN.
    auto w = WavWriter::create(path, {3, 44100, 32, WavSampleFormat::Float});
    w.write_f32(s);
    w.finalize();
  }
  const WavData d = read_wav_samples(path);
  // Zero bins must still report the frame count and format; 100000 bins exceed the 50001 frames
  // and leave a tail of zeros.
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{4000}, std::size_t{100000}}) {
    const WavInfo info = probe_wav_info(path, n);
    EXPECT_EQ(info.frames, 50001u);
    EXPECT_EQ(info.channels, 3);
    EXPECT_EQ(info.sample_rate, 44100u);
    EXPECT_EQ(info.peaks, compute_peaks(d, n)) << n;
    const auto [l, r] = compute_channel_peaks(d, n);
    EXPECT_EQ(info.peaks_l, l);
    EXPECT_EQ(info.peaks_r, r);
  }

  // An empty data chunk: no frames, three empty lists.
  {
    auto w = WavWriter::create(path, {2, 48000, 16, WavSampleFormat::Int});
    w.finalize();
  }
  const WavInfo empty = probe_wav_info(path, 4000);
  EXPECT_EQ(empty.frames, 0u);
  EXPECT_TRUE(empty.peaks.empty() && empty.peaks_l.empty() && empty.peaks_r.empty());
}
