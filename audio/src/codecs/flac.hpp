#pragma once
// FLAC take masters: a take WAV becomes a FLAC file (integer files keep their bit depth, float
// files become 24-bit), and a FLAC file becomes an integer PCM WAV at the stream's own rate and
// depth. Failures are AudioError: the WAV reader's faults as "invalid WAV file: {}", everything
// else as a free message naming the step ("open FLAC: {}", "read FLAC block: {}", ...).
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace sorvane {

// Streams the WAV through the encoder in blocks into a buffered file written under a temporary
// name and renamed into place (so a failed encode leaves no new file).
void encode_wav_to_flac(const std::filesystem::path& wav_path,
                        const std::filesystem::path& flac_path);

// Decodes every block; samples beyond the total STREAMINFO states are dropped. Damaged data (a
// lost sync, a bad frame checksum, a frame whose rate, channels or depth differ from STREAMINFO)
// fails the decode. A failed decode can leave a partial WAV. A depth that is not a whole number
// of bytes (12, 20) is written in the next container size with its valid bits stated.
void decode_flac_to_wav(const std::filesystem::path& flac_path,
                        const std::filesystem::path& wav_path);

// Decodes the whole file as decode_flac_to_wav does, writing nothing: a stream cut short before
// the total STREAMINFO states, damaged, or whose audio differs from its MD5 signature (where one
// is set) fails with that decode's texts.
void check_flac_file(const std::filesystem::path& flac_path);

// The FLAC stream of interleaved integer samples (values of `bits_per_sample` bits), built with
// the encoder settings of encode_wav_to_flac.
std::vector<std::uint8_t> encode_flac_bytes(std::span<const std::int32_t> samples,
                                            std::uint16_t channels, std::uint32_t sample_rate,
                                            std::uint16_t bits_per_sample);

// A decoded FLAC stream.
struct FlacAudio {
  std::vector<std::int32_t> samples;  // interleaved integer values
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t bits_per_sample = 0;
};

// The decode of decode_flac_to_wav over a FLAC image in memory, same checks and texts.
FlacAudio decode_flac_bytes(std::span<const std::uint8_t> bytes);

}  // namespace sorvane
