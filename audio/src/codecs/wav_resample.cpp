#include "codecs/wav_resample.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <optional>
#include <vector>

#include "codecs/resampler.hpp"
#include "codecs/wav_internal.hpp"
#include "platform/file.hpp"
#include "util/audio_error.hpp"

namespace sorvane {

namespace {

// The texts of read_wav_samples, inside the import's step.
[[noreturn]] void read_failed(const WavError& e) {
  const bool os = dynamic_cast<const WavOsError*>(&e) != nullptr;
  const AudioError inner = AudioError::invalid_wav(
      os ? fmt::format("cannot read file: {}", e.what()) : std::string(e.what()));
  throw std::runtime_error(fmt::format("failed to read WAV: {}", inner.what()));
}

constexpr std::size_t kBlockFrames = 16384;
// The extensible header of a 32-bit float WAV.
constexpr std::uint64_t kFloatWavHeaderBytes = 68;

}  // namespace

WavResampleResult resample_wav_file_to_f32(
    const std::filesystem::path& src, const std::filesystem::path& dst, std::uint32_t target_rate,
    const std::function<void(const WavSpec&, std::uint64_t frames)>& on_start) {
  std::optional<WavReader> reader;
  try {
    reader.emplace(WavReader::open(src, 64 * 1024));
    // A source at a rate the engine cannot play is no source (a 1 Hz header would grow
    // 48,000-fold), whoever asks.
    require_playable_rate(reader->spec().sample_rate);
  } catch (const WavError& e) {
    read_failed(e);
  }
  const WavSpec spec = reader->spec();
  if (on_start) on_start(spec, reader->header().num_frames());
  std::optional<Resampler> rs;
  try {
    rs.emplace(Resampler::new_file(spec.sample_rate, target_rate, spec.channels));
  } catch (const std::runtime_error& e) {
    throw ResamplerSetupError(e.what());
  }
  // The output's size is known before anything is converted: refuse one that cannot be written.
  const std::uint64_t out_frames = rs->output_frames_for(reader->header().num_frames());
  try {
    require_wav_data_fits(out_frames > UINT64_MAX / 4 / std::max<std::uint16_t>(spec.channels, 1)
                              ? UINT64_MAX
                              : out_frames * spec.channels * 4,
                          kFloatWavHeaderBytes);
  } catch (const WavError& e) {
    throw std::runtime_error(fmt::format("failed to create WAV: {}", e.what()));
  }

  std::optional<WavWriter> writer;
  try {
    writer.emplace(
        WavWriter::create(dst, WavSpec{spec.channels, target_rate, 32, WavSampleFormat::Float}));
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(fmt::format("failed to create WAV: {}", e.what()));
  }
  // From here on a failure leaves no half-written output behind.
  struct RemoveOnFailure {
    std::optional<WavWriter>& w;
    const std::filesystem::path& path;
    bool done = false;
    ~RemoveOnFailure() {
      if (done) return;
      w.reset();
      platform::remove_file(path);
    }
  } guard{writer, dst};

  const std::size_t ch = spec.channels;
  const std::size_t chunk = rs->chunk_frames() * ch;
  std::vector<float> in(kBlockFrames * ch + chunk);
  std::vector<float> out;
  out.reserve(static_cast<std::size_t>(static_cast<double>(in.size()) * target_rate /
                                           std::max<std::uint32_t>(spec.sample_rate, 1) +
                                       4 * chunk));
  // Output frame k is the source at frame k * from / to (no converter delay in front), and the
  // output is as long as the source: ceil(frames * to / from) frames, no padding or tail after.
  rs->remove_delay();
  std::size_t held = 0;  // unconsumed samples at the front of `in`
  WavResampleResult result;
  auto write = [&] {
    try {
      writer->write_f32(std::span<const float>(out));
    } catch (const std::runtime_error& e) {
      throw std::runtime_error(fmt::format("failed to write sample: {}", e.what()));
    }
    result.frames_out += out.size() / ch;
    out.clear();
  };
  for (;;) {
    std::size_t got = 0;
    try {
      got = reader->read_f32(std::span<float>(in).subspan(held, in.size() - held));
    } catch (const WavError& e) {
      read_failed(e);
    }
    held += got;
    result.frames_in += got / ch;
    if (got == 0) break;
    const std::size_t used = rs->process_into(std::span<const float>(in).first(held), out);
    std::copy(in.begin() + static_cast<std::ptrdiff_t>(used),
              in.begin() + static_cast<std::ptrdiff_t>(held), in.begin());
    held -= used;
    write();
  }
  rs->finish_exact_into(std::span<const float>(in).first(held),
                        rs->output_frames_for(result.frames_in), out);
  write();
  try {
    writer->finalize();
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(fmt::format("failed to finalize WAV: {}", e.what()));
  }
  guard.done = true;
  return result;
}

}  // namespace sorvane
