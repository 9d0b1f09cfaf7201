/*
 * Turns an audio file, given as a path or as base64 text, into a take: a WAV with a fresh name in
 * the recordings folder, at the project's sample rate, loaded onto a track. import_audio_file
 * checks the source first, then copies it unchanged when the rates agree or resamples it to 32-bit
 * float when they differ. A path is streamed from file to file, while decoded bytes are converted
 * in memory. Copying and resampling from a path, converting bytes and probing run on the blocking
 * pool, and the caller waits for each. The finished file is probed before the engine gets it, and
 * a failure before the end removes it again.
 */
#include "commands/audio/take_import.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <stdexcept>

#include "bridge/command_table.hpp"
#include "bridge/engine_access.hpp"
#include "codecs/blocking_pool.hpp"
#include "codecs/resampler.hpp"
#include "codecs/wav_resample.hpp"
#include "commands/session_store/project_store.hpp"
#include "json/args.hpp"
#include "platform/file.hpp"
#include "platform/paths.hpp"
#include "util/audio_error.hpp"
#include "util/log.hpp"
#include "util/os_error.hpp"
#include "util/uuid.hpp"

namespace sorvane {
namespace fs = std::filesystem;

// Strict decoder for the standard alphabet: the first pass checks each symbol, then length and
// padding are checked, and only then are bytes produced. Empty text gives an empty result. Throws
// std::invalid_argument, which import_audio_file rewords.
std::vector<std::uint8_t> decode_base64(std::string_view text) {
  // Gives -1 for anything outside the alphabet, including spaces, line breaks and "=", so wrapped
  // text is refused.
  auto value = [](unsigned char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  const std::size_t n = text.size();
  // At most two "=" and only at the very end.
  std::size_t data_len = n;
  while (data_len > 0 && n - data_len < 2 && text[data_len - 1] == '=') --data_len;
  // After this pass the decoding loop can use value() unchecked. An "=" before the end is caught
  // here too: "A=BC" fails at offset 1, with the byte printed as the number 61.
  for (std::size_t i = 0; i < data_len; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (value(c) < 0) throw std::invalid_argument(fmt::format("Invalid byte {}, offset {}.", c, i));
  }
  // A lone symbol in the last group carries 6 bits, too few for a byte. Two symbols give one byte
  // and three give two.
  if (data_len % 4 == 1) throw std::invalid_argument("Encoded text cannot have a 6-bit remainder.");
  // Padding is required, and must fill exactly the last group.
  if (n % 4 != 0 || (data_len % 4 == 0 && data_len != n))
    throw std::invalid_argument("Invalid padding");

  std::vector<std::uint8_t> out;
  // The extra 2 covers a partial last group, which yields at most two bytes, so the vector does
  // not grow in the loop.
  out.reserve(data_len / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  // "TWE=" has the values 19, 22 and 4. After two symbols acc is 1238 with 12 bits, and 1238 >> 4
  // gives 77; the third leaves 10 bits and gives 97, with two zero bits over. Old bits shift out
  // of the top of acc harmlessly, as at most 12 are ever pending.
  for (std::size_t i = 0; i < data_len; ++i) {
    acc = (acc << 6) | static_cast<std::uint32_t>(value(static_cast<unsigned char>(text[i])));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  // Canonical form: the bits left over after the last byte are zero.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    // "TWF=" ends up here: F is 5, so its two spare bits are 01. Accepting it would let two texts
    // decode to the same bytes.
    const std::size_t last = data_len - 1;
    throw std::invalid_argument(fmt::format("Invalid last symbol {}, offset {}.",
                                            static_cast<unsigned char>(text[last]), last));
  }
  return out;
}

void resample_and_write_wav(const WavData& data, const std::filesystem::path& dest,
                            std::uint32_t target_rate) {
  // Samples are interleaved, so frames are samples per channel; an incomplete last frame is not
  // counted.
  const std::uint64_t frames = data.channels ? data.samples.size() / data.channels : 0;
  // The output's size is known before anything is converted: refuse one that cannot be written.
  try {
    // One second of stereo from 44100 to 48000 Hz is 48000 frames, times 2 channels and 4 bytes:
    // 384000 bytes. A product that would overflow is replaced by UINT64_MAX, so that it cannot
    // wrap round to a small size that fits.
    const std::uint64_t out_frames =
        data.sample_rate ? static_cast<std::uint64_t>(std::ceil(static_cast<double>(frames) *
                                                                target_rate / data.sample_rate))
                         : 0;
    require_wav_data_fits(out_frames > UINT64_MAX / 4 / std::max<std::uint16_t>(data.channels, 1)
                              ? UINT64_MAX
                              : out_frames * data.channels * 4,
                          68);
  } catch (const WavError& e) {
    throw std::runtime_error(fmt::format("failed to create WAV: {}", e.what()));
  }
  log_line(fmt::format("[import] resampling {}Hz \xE2\x86\x92 {}Hz ({} channels, {} frames)",
                       data.sample_rate, target_rate, data.channels, frames));
  std::optional<Resampler> resampler;
  try {
    resampler.emplace(Resampler::new_file(data.sample_rate, target_rate, data.channels));
  } catch (const std::runtime_error& e) {
    // This type makes wait_task put "import task failed" in front; the other errors here already
    // carry a text of their own.
    throw ImportTaskFailed(e.what());
  }
  // Aligned with the source and as long as it (as resample_wav_file_to_f32 converts): no
  // converter delay in front, the last partial chunk converted too, nothing after the end.
  const std::size_t whole = data.samples.size() - data.samples.size() % data.channels;
  const std::span<const float> input = std::span<const float>(data.samples).first(whole);
  std::vector<float> out;
  // Has to come before the first samples are processed, as it concerns the start of the output.
  resampler->remove_delay();
  // Returns how many input samples were consumed; the rest goes to finish_exact_into, which
  // appends to the same out and ends it at the length worked out from frames.
  const std::size_t used = resampler->process_into(input, out);
  resampler->finish_exact_into(input.subspan(used), resampler->output_frames_for(frames), out);

  std::optional<WavWriter> writer;
  try {
    // The file is created only after the whole conversion has succeeded, so a failure up to here
    // leaves dest untouched.
    writer.emplace(
        WavWriter::create(dest, WavSpec{data.channels, target_rate, 32, WavSampleFormat::Float}));
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(fmt::format("failed to create WAV: {}", e.what()));
  }
  // A failed import leaves no half-written take behind.
  auto fail = [&](const char* step, const std::runtime_error& e) {
    // The writer goes first so that the file is closed before it is removed; Windows refuses to
    // delete a file that is open. An error of the removal is dropped, so the caller sees the one
    // that caused it.
    writer.reset();
    std::error_code ec;
    fs::remove(dest, ec);
    throw std::runtime_error(fmt::format(fmt::runtime(step), e.what()));
  };
  try {
    writer->write_f32(std::span<const float>(out));
  } catch (const std::runtime_error& e) {
    fail("failed to write sample: {}", e);
  }
  try {
    writer->finalize();
  } catch (const std::runtime_error& e) {
    fail("failed to finalize WAV: {}", e);
  }
  log_line(fmt::format("[import] resampled to {} frames", out.size() / data.channels));
}

void resample_wav_file(const std::filesystem::path& src, const std::filesystem::path& dest,
                       std::uint32_t target_rate) {
  // The same conversion, texts and log lines as resample_and_write_wav, streamed from file to
  // file so that a long take never sits in memory whole.
  try {
    // The callback supplies the log line with the source's format, which this function does not
    // read itself.
    const WavResampleResult r = resample_wav_file_to_f32(
        src, dest, target_rate, [&](const WavSpec& spec, std::uint64_t frames) {
          log_line(
              fmt::format("[import] resampling {}Hz \xE2\x86\x92 {}Hz ({} channels, {} frames)",
                          spec.sample_rate, target_rate, spec.channels, frames));
        });
    log_line(fmt::format("[import] resampled to {} frames", r.frames_out));
  } catch (const ResamplerSetupError& e) {
    // Only a setup failure is converted; other errors pass through with their own text.
    throw ImportTaskFailed(e.what());
  }
}

namespace {

// Waits for a blocking-pool task; a task that ended without a result of its own (an
// ImportTaskFailed, or a throw that was no exception) becomes "{context}: {description}".
template <class T>
T wait_task(TaskFuture<T> fut, const char* context) {
  try {
    // Blocks the calling thread until the task ends, and rethrows what the task threw.
    return fut.get();
  } catch (const BlockingTaskFailed& e) {
    throw std::runtime_error(fmt::format("{}: {}", context, e.what()));
  }
}

// Does not remove a partly written file on failure; that is left to the guard in
// import_audio_file.
void write_bytes(const fs::path& path, std::span<const std::uint8_t> bytes) {
  int fd =
      platform::open_file(path, platform::kWriteOnly | platform::kCreate | platform::kTruncate);
  auto fail = [](int e) {
    throw std::runtime_error(fmt::format("failed to save imported WAV: {}", os_error_text(e)));
  };
  if (fd < 0) fail(errno);
  const std::uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    // A write may take fewer bytes than asked, so the loop advances by what was taken. A call
    // interrupted by a signal is simply repeated from the same place.
    ssize_t n = platform::write_file(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because closing the file may overwrite errno.
      int e = errno;
      platform::close_file(fd);
      fail(e);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // Closing can report a write error that was delayed until now, so it counts as a failed save.
  if (platform::close_file(fd) != 0) fail(errno);
}

}  // namespace

ImportedTake import_audio_file(AudioState& state, const ImportArgs& a) {
  const std::size_t bins = static_cast<std::size_t>(a.peak_bins.value_or(4000));
  // A new id for each import names the file too, so importing the same source twice gives two
  // separate takes.
  const std::string take_id = Uuid::new_v4().to_string();

  fs::path dir;
  try {
    // When the engine cannot name a recording folder, the take goes to one under the system's
    // temporary folder.
    dir = engine_recording_dir(state);
  } catch (const std::runtime_error&) {
    dir = fs::temp_directory_path() / "sorvane_recordings";
  }
  {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
      throw std::runtime_error(
          fmt::format("failed to create recording dir: {}", os_error_text(ec)));
  }
  const fs::path dest = dir / (take_id + ".wav");
  const std::uint32_t rate = a.project_sample_rate;
  // A failed import leaves nothing in the recordings folder: not a part of a copy, nor a whole
  // file that no take will ever name.
  struct RemoveUnlessKept {
    // Refers to dest, which is declared earlier and so outlives the guard. The destructor uses the
    // error_code form of remove because it may run during a throw, when a second exception would
    // end the program.
    const fs::path& path;
    bool keep = false;
    ~RemoveUnlessKept() {
      if (keep) return;
      std::error_code ec;
      fs::remove(path, ec);
    }
  } made{dest};

  if (a.file_path) {
    std::uint32_t source_rate = 0;
    try {
      const WavReader reader = WavReader::open(platform::path_from_utf8(*a.file_path));
      // Read before any work goes to the pool: a bad header or rate is refused without creating a
      // file, and the rate then decides between copying and converting.
      source_rate = reader.spec().sample_rate;
      require_playable_rate(source_rate);
      log_if_shorter_than_header(platform::path_from_utf8(*a.file_path), reader.header());
    } catch (const WavError& e) {
      throw AudioError::invalid_wav(e.what());
    }
    wait_task(BlockingPool::shared().spawn([src = platform::path_from_utf8(*a.file_path),
                                            dst = dest, source_rate, rate] {
      // With equal rates the file is copied byte for byte and keeps its sample format; only a
      // conversion produces 32-bit float.
      if (source_rate == rate) {
        std::error_code ec;
        fs::copy_file(src, dst, fs::copy_options::overwrite_existing, ec);
        if (ec) throw std::runtime_error(fmt::format("failed to copy WAV: {}", os_error_text(ec)));
      } else {
        resample_wav_file(src, dst, rate);
      }
    }),
              "import task failed");
  } else if (a.file_bytes) {
    std::vector<std::uint8_t> bytes;
    try {
      bytes = decode_base64(*a.file_bytes);
    } catch (const std::invalid_argument& e) {
      throw std::runtime_error(fmt::format("invalid base64: {}", e.what()));
    }
    // Decoded even when the rates agree and the samples are not needed, so bytes that cannot be
    // decoded are refused before anything is written.
    WavData data = decode_wav_bytes(bytes);
    try {
      require_playable_rate(data.sample_rate);
      log_if_shorter_than_header("the imported bytes", WavReader::from_bytes(bytes).header());
    } catch (const WavError& e) {
      throw AudioError::invalid_wav(e.what());
    }
    if (data.sample_rate == rate) {
      // Writes the received bytes themselves, not the decoded samples, so the take is identical to
      // the source.
      write_bytes(dest, bytes);
    } else {
      // The samples are moved into the task to avoid copying them; data must not be used after
      // this.
      wait_task(BlockingPool::shared().spawn([data = std::move(data), dst = dest, rate] {
        resample_and_write_wav(data, dst, rate);
      }),
                "import task failed");
    }
  } else {
    throw std::runtime_error("either file_path or file_bytes must be provided");
  }

  // Probes the finished take and not the source, so peaks, length and rate describe the audio
  // after resampling.
  WavInfo info = wait_task(blocking_probe_wav(dest, bins), "peak computation failed");
  ImportedTake take;
  take.take_id = take_id;
  take.duration_ms = duration_ms(info.frames, info.sample_rate);
  take.duration_frames = info.frames;
  take.sample_rate = info.sample_rate;
  take.channels = info.channels;
  take.wav_path = path_text(dest);
  // Parsed this late, a malformed id still leaves no file behind: the throw runs the guard.
  const Uuid track = json::parse_track_id(a.track_id);
  engine_load_imported_take(state, track, platform::path_to_utf8(dest));
  log_line(fmt::format("[audio] imported {} into track {}: {}ch, {}Hz, {} frames, saved to {}",
                       take_id, a.track_id, info.channels, info.sample_rate, info.frames,
                       take.wav_path));
  take.peaks = std::move(info.peaks);
  take.peaks_l = std::move(info.peaks_l);
  take.peaks_r = std::move(info.peaks_r);
  // Set only once the engine has loaded the take; set any earlier, a failed load would leave a
  // file that nothing names.
  made.keep = true;
  return take;
}

}  // namespace sorvane
