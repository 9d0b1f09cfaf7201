// Arbitrary bytes as the file that one of the streamed conversions reads: the FLAC, Ogg Opus and
// WAV readers on their file paths, both encoders, the import's rate conversion and the probe.
// Every input must end in an output file or an error, never in a crash, a hang or an unbounded
// allocation. The first byte picks the conversion and its rate; Ogg pages get valid checksums.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "codecs/flac.hpp"
#include "codecs/ogg_opus.hpp"
#include "codecs/wav.hpp"
#include "codecs/wav_resample.hpp"
#include "ogg_reseal.hpp"

namespace {

namespace fs = std::filesystem;

fs::path g_dir;

void remove_work_dir() {
  std::error_code ec;
  fs::remove_all(g_dir, ec);
}

// One folder per fuzzing process, removed when it exits.
const fs::path& work_dir() {
  if (g_dir.empty()) {
    g_dir = fs::temp_directory_path() / ("sorvane_fuzz_conv_" + std::to_string(::getpid()));
    fs::create_directories(g_dir);
    std::atexit(remove_work_dir);
  }
  return g_dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr std::uint32_t kRates[] = {8000, 44100, 48000, 96000};
  const unsigned op = data[0] % 6;
  const std::uint32_t rate = kRates[(data[0] / 6) % 4];
  std::vector<std::uint8_t> bytes(data + 1, data + size);
  if (op == 1) sorvane::fuzz::reseal_ogg_pages(bytes);

  const std::string in = (work_dir() / "in").string();
  const std::string out = (work_dir() / "out").string();
  if (std::FILE* f = std::fopen(in.c_str(), "wb")) {
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  } else {
    return 0;
  }
  try {
    switch (op) {
      case 0:
        sorvane::decode_flac_to_wav(in, out);
        break;
      case 1:
        sorvane::decode_ogg_opus_to_wav(in, out, rate);
        break;
      case 2:
        sorvane::encode_wav_to_flac(in, out);
        break;
      case 3:
        sorvane::encode_wav_to_ogg_opus(in, out, 128000);
        break;
      case 4:
        sorvane::resample_wav_file_to_f32(in, out, rate);
        break;
      default:
        (void)sorvane::probe_wav_info(in, 64);
        break;
    }
  } catch (const std::runtime_error&) {
    // AudioError, WavError and the conversion's own texts: an error is a fine outcome.
  }
  std::error_code ec;
  fs::remove(out, ec);
  return 0;
}
