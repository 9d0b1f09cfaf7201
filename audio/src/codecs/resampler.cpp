#include "codecs/resampler.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

#include "util/audio_error.hpp"

namespace sorvane {

namespace {

constexpr std::size_t kOversampling = 128;
constexpr double kCutoff = 0.95;
constexpr std::size_t kStreamingSinc = 128, kStreamingChunk = 960;
constexpr std::size_t kFileSinc = 64, kFileChunk = 8192;

typedef float v4f __attribute__((vector_size(16)));

inline v4f load4(const float* p) {
  v4f v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Dot product of two runs of n floats, n a multiple of 16.
inline float dot(const float* __restrict a, const float* __restrict b, std::size_t n) {
  v4f acc0 = {}, acc1 = {}, acc2 = {}, acc3 = {};
  for (std::size_t i = 0; i < n; i += 16) {
    acc0 += load4(a + i) * load4(b + i);
    acc1 += load4(a + i + 4) * load4(b + i + 4);
    acc2 += load4(a + i + 8) * load4(b + i + 8);
    acc3 += load4(a + i + 12) * load4(b + i + 12);
  }
  const v4f acc = (acc0 + acc1) + (acc2 + acc3);
  return (acc[0] + acc[2]) + (acc[1] + acc[3]);
}

double blackman_harris(double u) {
  constexpr double a0 = 0.35875, a1 = 0.48829, a2 = 0.14128, a3 = 0.01168;
  constexpr double tau = 2.0 * M_PI;
  return a0 - a1 * std::cos(tau * u) + a2 * std::cos(2.0 * tau * u) - a3 * std::cos(3.0 * tau * u);
}

}  // namespace

Resampler Resampler::new_streaming(std::uint32_t from_rate, std::uint32_t to_rate,
                                   std::uint16_t channels) {
  return Resampler(from_rate, to_rate, channels, kStreamingSinc, kStreamingChunk);
}

Resampler Resampler::new_file(std::uint32_t from_rate, std::uint32_t to_rate,
                              std::uint16_t channels) {
  return Resampler(from_rate, to_rate, channels, kFileSinc, kFileChunk);
}

Resampler::Resampler(std::uint32_t from, std::uint32_t to, std::uint16_t channels,
                     std::size_t sinc_len, std::size_t chunk)
    : channels_(channels), sinc_len_(sinc_len), chunk_(chunk) {
  if (from == 0 || to == 0 || channels == 0) throw AudioError::other("failed to create resampler");
  const std::uint32_t g = std::gcd(from, to);
  from_ = from / g;
  to_ = to / g;

  // Output frame k sits at input position k * from / to - sinc_len / 2; the kernel around a
  // position n + f (n whole, 0 <= f < 1) covers input frames n - L/2 + 1 .. n + L/2, and tap m of
  // that run is weighted by h(f + L/2 - 1 - m). The table holds h at f = phase / 128 for the
  // phases 0..128 (one past the last so that interpolation needs no wrap).
  const double ratio = static_cast<double>(to) / static_cast<double>(from);
  const double fc = ratio >= 1.0 ? kCutoff : kCutoff * ratio;  // of the input Nyquist frequency
  const std::size_t L = sinc_len_;
  const double half = static_cast<double>(L) / 2.0;
  table_.assign((kOversampling + 1) * L, 0.0f);
  std::vector<double> h((kOversampling + 1) * L);
  double sum = 0.0;
  for (std::size_t ph = 0; ph <= kOversampling; ++ph) {
    const double f = static_cast<double>(ph) / kOversampling;
    for (std::size_t m = 0; m < L; ++m) {
      const double t = f + half - 1.0 - static_cast<double>(m);
      const double x = M_PI * fc * t;
      const double s = t == 0.0 ? fc : fc * std::sin(x) / x;
      const double w = blackman_harris((t + half) / static_cast<double>(L));
      h[ph * L + m] = s * w * w;
      if (ph < kOversampling) sum += h[ph * L + m];
    }
  }
  // Unity gain at DC, averaged over the phases.
  const double norm = sum / kOversampling;
  for (std::size_t i = 0; i < h.size(); ++i) table_[i] = static_cast<float>(h[i] / norm);

  buf_.assign(channels_, std::vector<float>(L + chunk_, 0.0f));
}

void Resampler::convert_chunk(const float* const* in, std::vector<std::vector<float>>& out) {
  const std::size_t L = sinc_len_, C = chunk_;
  for (std::size_t c = 0; c < channels_; ++c) {
    auto& b = buf_[c];
    // Keep the last L frames as history, then append the new chunk.
    std::memmove(b.data(), b.data() + C, L * sizeof(float));
    std::memcpy(b.data() + L, in[c], C * sizeof(float));
  }
  // rel_ = k * from - (frames converted before this chunk) * to for the next output k: the
  // output's input position, in units of 1/to frame, counted from this chunk's first frame.
  const std::uint64_t limit = static_cast<std::uint64_t>(C) * to_;
  std::vector<float> kern(L);
  std::uint64_t k = next_out_;
  for (; rel_ < limit; ++k, rel_ += from_) {
    const std::size_t idx = static_cast<std::size_t>(rel_ / to_) + 1;
    const std::uint64_t scaled = (rel_ % to_) * kOversampling;
    const std::size_t ph = static_cast<std::size_t>(scaled / to_);
    const float fr = static_cast<float>(static_cast<double>(scaled % to_) / to_);
    const float* t0 = &table_[ph * L];
    const float* t1 = t0 + L;
    for (std::size_t m = 0; m < L; ++m) kern[m] = t0[m] + fr * (t1[m] - t0[m]);
    for (std::size_t c = 0; c < channels_; ++c)
      out[c].push_back(dot(kern.data(), &buf_[c][idx], L));
  }
  rel_ -= limit;
  next_out_ = k;
}

std::pair<std::vector<float>, std::size_t> Resampler::process(std::span<const float> input) {
  if (input.empty()) return {{}, 0};
  const std::size_t frames = input.size() / channels_;
  const std::size_t chunks = frames / chunk_;
  if (chunks == 0) return {{}, 0};
  std::vector<std::vector<float>> in(channels_, std::vector<float>(chunk_));
  std::vector<const float*> ptrs(channels_);
  std::vector<std::vector<float>> out(channels_);
  const std::size_t expect =
      static_cast<std::size_t>(static_cast<double>(chunks * chunk_) * to_ / from_) + 2;
  for (auto& o : out) o.reserve(expect);
  for (std::size_t c = 0; c < channels_; ++c) ptrs[c] = in[c].data();
  for (std::size_t n = 0; n < chunks; ++n) {
    const float* src = input.data() + n * chunk_ * channels_;
    for (std::size_t i = 0; i < chunk_; ++i)
      for (std::size_t c = 0; c < channels_; ++c) in[c][i] = src[i * channels_ + c];
    convert_chunk(ptrs.data(), out);
  }
  const std::size_t nout = out[0].size();
  std::vector<float> result(nout * channels_);
  for (std::size_t i = 0; i < nout; ++i)
    for (std::size_t c = 0; c < channels_; ++c) result[i * channels_ + c] = out[c][i];
  return {std::move(result), chunks * chunk_ * channels_};
}

std::vector<float> Resampler::flush() {
  std::vector<float> silence(chunk_ * channels_, 0.0f);
  return process(silence).first;
}

std::vector<float> Resampler::convert_all(std::span<const float> input) {
  const std::size_t whole = input.size() / channels_ * channels_;
  auto [out, used] = process(input.first(whole));
  if (used < whole) {
    std::vector<float> last(chunk_ * channels_, 0.0f);
    std::copy(input.begin() + static_cast<std::ptrdiff_t>(used),
              input.begin() + static_cast<std::ptrdiff_t>(whole), last.begin());
    auto tail = process(last).first;
    out.insert(out.end(), tail.begin(), tail.end());
  }
  auto fl = flush();
  out.insert(out.end(), fl.begin(), fl.end());
  return out;
}

}  // namespace sorvane
