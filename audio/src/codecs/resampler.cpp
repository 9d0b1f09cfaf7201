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

typedef float v8f __attribute__((vector_size(32)));

// Outputs whose remainder table is at most this many coefficients get a kernel table of their
// own (1 MiB); rarer ratios interpolate between the sinc table's points for each output.
constexpr std::size_t kMaxKernelTable = std::size_t{1} << 18;

struct RunArgs {
  const float* table;    // phase p: L coefficients at table + p * L
  const float* diff;     // phase p: table[p + 1] - table[p]
  const float* kernels;  // remainder r: L coefficients at kernels + r * L; null: interpolate
  std::size_t L;
  std::size_t channels;
  const float* const* bufs;       // per channel: L history frames, then the chunk
  const std::uint32_t* phase_of;  // by remainder r (0 <= r < to): table phase
  const float* frac_of;           // by remainder r: position between phase and phase + 1
  std::uint64_t q, r;             // next output: frame q of the chunk plus r / to
  std::uint64_t step_q, step_r, to;
  std::size_t count;  // outputs to make
  float* out;         // count * channels, interleaved
  float* scratch;     // L floats
};

// Sum of the eight lanes in one fixed order, so that every build adds them the same way.
[[gnu::always_inline]] inline float lane_sum(const v8f& a) {
  return ((a[0] + a[4]) + (a[1] + a[5])) + ((a[2] + a[6]) + (a[3] + a[7]));
}

// The kernel of one output: the table's phase plus the fraction of the way to the next phase,
// one multiply and one add per coefficient (never fused, so that every path rounds alike).
[[gnu::always_inline]] inline void kernel_at(const float* t0, const float* d0, const v8f& fr,
                                             std::size_t m, v8f& k) {
  v8f t, d;
  std::memcpy(&t, t0 + m, sizeof t);
  std::memcpy(&d, d0 + m, sizeof d);
  k = t + fr * d;
}

// The inner loop, built for the baseline and for AVX2 (chosen once at run time). Both compute
// the same sums in the same order, with separate multiplies and adds, so their results agree to
// the bit; a precomputed kernel holds exactly the values the interpolation would produce.
template <bool kTable>
[[gnu::always_inline]] inline void run_outputs_body(RunArgs& a) {
  const std::size_t L = a.L, ch = a.channels;
  std::uint64_t q = a.q, r = a.r;
  for (std::size_t n = 0; n < a.count; ++n) {
    const float* k0 = kTable ? a.kernels + static_cast<std::size_t>(r) * L : nullptr;
    const float* t0 = a.table + static_cast<std::size_t>(a.phase_of[r]) * L;
    const float* d0 = a.diff + static_cast<std::size_t>(a.phase_of[r]) * L;
    v8f fr;
    for (int i = 0; i < 8; ++i) fr[i] = a.frac_of[r];
    const std::size_t idx = static_cast<std::size_t>(q) + 1;
    float* o = a.out + n * ch;
    if (ch == 2) {
      const float* x0 = a.bufs[0] + idx;
      const float* x1 = a.bufs[1] + idx;
      v8f acc0 = {}, acc1 = {};
      for (std::size_t m = 0; m < L; m += 8) {
        v8f k, u, w;
        if constexpr (kTable) {
          std::memcpy(&k, k0 + m, sizeof k);
        } else {
          kernel_at(t0, d0, fr, m, k);
        }
        std::memcpy(&u, x0 + m, sizeof u);
        std::memcpy(&w, x1 + m, sizeof w);
        acc0 += k * u;
        acc1 += k * w;
      }
      o[0] = lane_sum(acc0);
      o[1] = lane_sum(acc1);
    } else {
      const float* kern = k0;
      if constexpr (!kTable) {
        for (std::size_t m = 0; m < L; m += 8) {
          v8f k;
          kernel_at(t0, d0, fr, m, k);
          std::memcpy(a.scratch + m, &k, sizeof k);
        }
        kern = a.scratch;
      }
      for (std::size_t c = 0; c < ch; ++c) {
        const float* x = a.bufs[c] + idx;
        v8f acc = {};
        for (std::size_t m = 0; m < L; m += 8) {
          v8f k, u;
          std::memcpy(&k, kern + m, sizeof k);
          std::memcpy(&u, x + m, sizeof u);
          acc += k * u;
        }
        o[c] = lane_sum(acc);
      }
    }
    q += a.step_q;
    r += a.step_r;
    if (r >= a.to) r -= a.to, ++q;
  }
  a.q = q;
  a.r = r;
}

void run_outputs_baseline(RunArgs& a) {
  if (a.kernels) {
    run_outputs_body<true>(a);
  } else {
    run_outputs_body<false>(a);
  }
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define SORVANE_HAVE_AVX2_PATH 1
// AVX2 only, deliberately without FMA: a fused multiply-add would round differently.
__attribute__((target("avx2"))) void run_outputs_avx2(RunArgs& a) {
  if (a.kernels) {
    run_outputs_body<true>(a);
  } else {
    run_outputs_body<false>(a);
  }
}
#endif

using RunFn = void (*)(RunArgs&);

RunFn pick_run_outputs() {
#ifdef SORVANE_HAVE_AVX2_PATH
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return run_outputs_avx2;
#endif
  return run_outputs_baseline;
}

double blackman_harris(double u) {
  constexpr double a0 = 0.35875, a1 = 0.48829, a2 = 0.14128, a3 = 0.01168;
  constexpr double tau = 2.0 * M_PI;
  return a0 - a1 * std::cos(tau * u) + a2 * std::cos(2.0 * tau * u) - a3 * std::cos(3.0 * tau * u);
}

}  // namespace

Resampler Resampler::new_streaming(std::uint32_t from_rate, std::uint32_t to_rate,
                                   std::uint16_t channels, std::size_t chunk_frames) {
  return Resampler(from_rate, to_rate, channels, kStreamingSinc,
                   chunk_frames ? chunk_frames : kStreamingChunk);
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
  // The phase tables below have one entry per 1/to frame; a reduced target above 2^20 Hz is not
  // an audio rate.
  if (to_ > (1u << 20)) throw AudioError::other("failed to create resampler");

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
  diff_.assign(kOversampling * L, 0.0f);
  for (std::size_t i = 0; i < kOversampling * L; ++i) diff_[i] = table_[i + L] - table_[i];
  // Where between two table points each output lands depends only on the remainder of its
  // position in units of 1/to frame.
  phase_of_.resize(to_);
  frac_of_.resize(to_);
  for (std::uint64_t r = 0; r < to_; ++r) {
    const std::uint64_t scaled = r * kOversampling;
    phase_of_[r] = static_cast<std::uint32_t>(scaled / to_);
    frac_of_[r] = static_cast<float>(static_cast<double>(scaled % to_) / to_);
  }
  if (static_cast<std::size_t>(to_) * L <= kMaxKernelTable) {
    kernels_.resize(static_cast<std::size_t>(to_) * L);
    for (std::uint64_t r = 0; r < to_; ++r) {
      const float* t = table_.data() + static_cast<std::size_t>(phase_of_[r]) * L;
      const float* d = diff_.data() + static_cast<std::size_t>(phase_of_[r]) * L;
      const float fr = frac_of_[r];
      float* k = kernels_.data() + r * L;
      for (std::size_t m = 0; m < L; ++m) {
        const float step = fr * d[m];  // rounded on its own, as in the interpolating loop
        k[m] = t[m] + step;
      }
    }
  }

  buf_.assign(channels_, std::vector<float>(L + chunk_, 0.0f));
  buf_ptrs_.resize(channels_);
  for (std::size_t c = 0; c < channels_; ++c) buf_ptrs_[c] = buf_[c].data();
}

void Resampler::convert_chunk(const float* interleaved, std::size_t frames,
                              std::vector<float>& out) {
  const std::size_t L = sinc_len_, C = chunk_, ch = channels_;
  for (std::size_t c = 0; c < ch; ++c) {
    float* b = buf_[c].data();
    // Keep the last L frames as history, then the new chunk, silence after the given frames.
    std::memmove(b, b + C, L * sizeof(float));
    float* dst = b + L;
    if (ch == 1) {
      if (frames) std::memcpy(dst, interleaved, frames * sizeof(float));
    } else {
      for (std::size_t i = 0; i < frames; ++i) dst[i] = interleaved[i * ch + c];
    }
    std::fill(dst + frames, dst + C, 0.0f);
  }
  // The next output lies at frame q_ of this chunk plus r_ / to: it belongs to this chunk while
  // q_ < C, and outputs are 'from / to' frames apart.
  const std::uint64_t end = static_cast<std::uint64_t>(C) * to_;
  const std::uint64_t pos = q_ * to_ + r_;
  const std::size_t count =
      pos < end ? static_cast<std::size_t>((end - pos + from_ - 1) / from_) : 0;
  const std::size_t at = out.size();
  out.resize(at + count * ch);
  scratch_.resize(L);
  RunArgs args{table_.data(),
               diff_.data(),
               kernels_.empty() ? nullptr : kernels_.data(),
               L,
               ch,
               buf_ptrs_.data(),
               phase_of_.data(),
               frac_of_.data(),
               q_,
               r_,
               from_ / to_,
               from_ % to_,
               to_,
               count,
               out.data() + at,
               scratch_.data()};
  static const RunFn run = pick_run_outputs();
  run(args);
  q_ = args.q - C;
  r_ = args.r;
  next_out_ += count;
}

void Resampler::convert_chunks(std::span<const float> input, std::size_t chunks,
                               std::vector<float>& out) {
  // Whole chunks of `input`, then (when input holds less than `chunks` chunks) the rest
  // zero-padded and silence.
  const std::size_t frames = input.size() / channels_;
  for (std::size_t n = 0; n < chunks; ++n) {
    const std::size_t first = n * chunk_;
    const std::size_t avail = first < frames ? std::min(chunk_, frames - first) : 0;
    convert_chunk(avail ? input.data() + first * channels_ : nullptr, avail, out);
  }
}

std::size_t Resampler::frames_for(std::size_t chunks) const {
  // Output frames the next `chunks` chunks give.
  const std::uint64_t end = static_cast<std::uint64_t>(chunks) * chunk_ * to_;
  const std::uint64_t pos = q_ * to_ + r_;
  return pos < end ? static_cast<std::size_t>((end - pos + from_ - 1) / from_) : 0;
}

std::pair<std::vector<float>, std::size_t> Resampler::process(std::span<const float> input) {
  if (input.empty()) return {{}, 0};
  const std::size_t chunks = input.size() / channels_ / chunk_;
  if (chunks == 0) return {{}, 0};
  std::vector<float> result;
  result.reserve(frames_for(chunks) * channels_);
  convert_chunks(input.first(chunks * chunk_ * channels_), chunks, result);
  return {std::move(result), chunks * chunk_ * channels_};
}

std::vector<float> Resampler::flush() {
  std::vector<float> out;
  out.reserve(frames_for(1) * channels_);
  convert_chunks({}, 1, out);
  return out;
}

std::size_t Resampler::process_into(std::span<const float> input, std::vector<float>& out) {
  const std::size_t chunks = input.size() / channels_ / chunk_;
  if (chunks == 0) return 0;
  out.reserve(out.size() + frames_for(chunks) * channels_);
  convert_chunks(input.first(chunks * chunk_ * channels_), chunks, out);
  return chunks * chunk_ * channels_;
}

void Resampler::finish_into(std::span<const float> rest, std::vector<float>& out) {
  const std::size_t frames = std::min(rest.size() / channels_, chunk_);
  const std::size_t chunks = frames > 0 ? 2 : 1;
  out.reserve(out.size() + frames_for(chunks) * channels_);
  convert_chunks(rest.first(frames * channels_), chunks, out);
}

void Resampler::remove_delay() {
  // Half the sinc length ahead: the kernel around frame q of the chunk then centres on the
  // output's own position.
  if (next_out_ == 0) q_ = sinc_len_ / 2;
}

std::uint64_t Resampler::output_frames_for(std::uint64_t input_frames) const noexcept {
  return (input_frames * to_ + from_ - 1) / from_;
}

void Resampler::finish_exact_into(std::span<const float> rest, std::uint64_t total_frames,
                                  std::vector<float>& out) {
  const std::size_t frames = std::min(rest.size() / channels_, chunk_);
  if (frames > 0 && next_out_ < total_frames) {
    convert_chunk(rest.data(), frames, out);
  }
  while (next_out_ < total_frames) convert_chunk(nullptr, 0, out);
  // Drop what the last chunk gave beyond the wanted length.
  const std::uint64_t extra = next_out_ - total_frames;
  const std::size_t cut =
      static_cast<std::size_t>(std::min<std::uint64_t>(extra * channels_, out.size()));
  out.resize(out.size() - cut);
  next_out_ -= cut / channels_;
}

std::vector<float> Resampler::convert_all(std::span<const float> input) {
  const std::size_t frames = input.size() / channels_;
  // Every input chunk, the last one zero-padded, then the flush's chunk of silence.
  const std::size_t chunks = (frames + chunk_ - 1) / chunk_ + 1;
  std::vector<float> out;
  out.reserve(frames_for(chunks) * channels_);
  convert_chunks(input.first(frames * channels_), chunks, out);
  return out;
}

}  // namespace sorvane
