// Waveform peaks: the largest absolute sample per bin, over all channels and per channel.
#include <algorithm>
#include <cmath>

#include "codecs/wav.hpp"
#include "codecs/wav_internal.hpp"
#include "util/audio_error.hpp"
#include "util/sat_cast.hpp"

namespace sorvane {

namespace {

// Bin i covers frames [start(i), end(i)) with width w = max(F / n, 1).
struct Bins {
  double w;
  std::uint64_t frames;
  std::uint64_t start(std::size_t i) const {
    return sat_cast<std::uint64_t>(std::floor(static_cast<double>(i) * w));
  }
  std::uint64_t end(std::size_t i) const {
    return std::min(frames, sat_cast<std::uint64_t>(std::floor(static_cast<double>(i + 1) * w)));
  }
};

Bins make_bins(std::uint64_t frames, std::size_t n) {
  return {std::max(static_cast<double>(frames) / static_cast<double>(n), 1.0), frames};
}

inline void raise(float& v, float s) {
  const float x = std::fabs(s);
  if (x > v) v = x;  // NaN compares false and never wins
}

// Feeds frames in order to the three running peak lists. Frames are numbered from 0; a frame
// that falls in no bin (beyond the last bin's end) is ignored.
class PeakAccumulator {
 public:
  PeakAccumulator(std::uint64_t frames, std::uint16_t channels, std::size_t n, bool all, bool split)
      : bins_(make_bins(frames, n)), channels_(channels), n_(n), all_(all), split_(split) {
    if (all_) peaks.assign(n, 0.0f);
    if (split_) {
      left.assign(n, 0.0f);
      right.assign(n, 0.0f);
    }
    if (n_ > 0) end_ = bins_.end(0), start_ = bins_.start(0);
  }

  // `count` whole frames, interleaved, starting at frame `first`.
  void feed(const float* s, std::uint64_t first, std::size_t count) {
    const std::size_t ch = channels_;
    const std::size_t r = ch >= 2 ? 1 : 0;
    std::size_t j = 0;
    while (j < count && bin_ < n_) {
      const std::uint64_t f = first + j;
      if (f >= end_) {
        ++bin_;
        if (bin_ < n_) start_ = bins_.start(bin_), end_ = bins_.end(bin_);
        continue;
      }
      if (f < start_) {
        ++j;
        continue;
      }
      // Frames [f, stop) all belong to this bin.
      const std::size_t stop =
          static_cast<std::size_t>(std::min<std::uint64_t>(end_ - first, count));
      const float* p = s + j * ch;
      if (all_) {
        float v = peaks[bin_];
        for (std::size_t k = 0; k < (stop - j) * ch; ++k) raise(v, p[k]);
        peaks[bin_] = v;
      }
      if (split_) {
        float lv = left[bin_], rv = right[bin_];
        for (std::size_t k = 0; k < stop - j; ++k) {
          raise(lv, p[k * ch]);
          raise(rv, p[k * ch + r]);
        }
        left[bin_] = lv;
        right[bin_] = rv;
      }
      j = stop;
    }
  }

  std::vector<float> peaks, left, right;

 private:
  Bins bins_;
  std::size_t channels_;
  std::size_t n_;
  bool all_, split_;
  std::size_t bin_ = 0;
  std::uint64_t start_ = 0, end_ = 0;
};

}  // namespace

std::vector<float> compute_peaks(const WavData& data, std::size_t n) {
  if (n == 0 || data.samples.empty()) return {};
  if (data.channels == 0 || data.samples.size() < data.channels) return std::vector<float>(n, 0.0f);
  const std::uint64_t frames = data.samples.size() / data.channels;
  PeakAccumulator acc(frames, data.channels, n, true, false);
  acc.feed(data.samples.data(), 0, static_cast<std::size_t>(frames));
  return std::move(acc.peaks);
}

std::pair<std::vector<float>, std::vector<float>> compute_channel_peaks(const WavData& data,
                                                                        std::size_t n) {
  if (n == 0 || data.samples.empty()) return {};
  if (data.channels == 0 || data.samples.size() < data.channels)
    return {std::vector<float>(n, 0.0f), std::vector<float>(n, 0.0f)};
  const std::uint64_t frames = data.samples.size() / data.channels;
  PeakAccumulator acc(frames, data.channels, n, false, true);
  acc.feed(data.samples.data(), 0, static_cast<std::size_t>(frames));
  return {std::move(acc.left), std::move(acc.right)};
}

WavInfo probe_wav_info(const std::filesystem::path& path, std::size_t n) {
  // Streams through the file: the result equals reading it whole and reducing the samples, while
  // memory stays at one block however long the file is.
  try {
    WavReader r = WavReader::open(path, 64 * 1024);
    WavInfo info;
    info.sample_rate = r.spec().sample_rate;
    info.channels = r.spec().channels;
    const std::uint16_t ch = info.channels;  // never 0: the header refuses it
    const std::uint64_t frames = r.header().num_frames();
    info.frames = frames;
    const bool any = n > 0 && r.len() > 0;
    PeakAccumulator acc(frames, ch, any ? n : 0, any, any);
    // About 64 Ki samples per read, always whole frames.
    const std::size_t per = std::max<std::size_t>(1, 65536 / ch);
    std::vector<float> block(per * ch);
    std::uint64_t frame = 0;
    for (;;) {
      const std::size_t got = r.read_f32(block);
      if (got == 0) break;
      acc.feed(block.data(), frame, got / ch);
      frame += got / ch;
    }
    info.peaks = std::move(acc.peaks);
    info.peaks_l = std::move(acc.left);
    info.peaks_r = std::move(acc.right);
    return info;
  } catch (const WavOsError& e) {
    throw AudioError::invalid_wav(fmt::format("cannot read file: {}", e.what()));
  } catch (const WavError& e) {
    throw AudioError::invalid_wav(e.what());
  }
}

}  // namespace sorvane
