#pragma once
// Ogg Opus take proxies (RFC 3533 pages, RFC 7845 headers): a take WAV becomes a proxy file of
// 20 ms packets at 48 kHz, and a proxy becomes a 24-bit integer WAV at a chosen rate. Both run on
// a blocking-pool thread; each call owns its files, codec and converter. Failures are AudioError
// (the WAV reader's faults as "invalid WAV file: {}", everything else as a free message naming the
// step). A partly written output file is left where it is.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace sorvane {

// Logical stream serial number and vendor string of every proxy we write.
inline constexpr std::uint32_t kOggOpusSerial = 1;
inline constexpr const char* kOggOpusVendor = "Sorvane";

// WAV file -> Ogg Opus file at `bitrate` bit/s, streaming in blocks. Mono files stay mono; files
// of two or more channels become stereo from their first two channels. The audio is converted to
// 48 kHz first when needed (without the converter's delay, to the take's duration); the header
// states the encoder's look-ahead as the pre-skip, and the last page's granule position ends the
// audio where the take ends (the last packet is zero-padded to a full 20 ms). The file is written
// under a temporary name and renamed into place, so a failed encode leaves no file.
// The checks encode_wav_to_ogg_opus makes before it writes anything (the file reads as a WAV, its
// rate is one the engine plays, it holds audio), with the same AudioError texts.
void check_encodable_to_ogg_opus(const std::filesystem::path& wav_path);
void encode_wav_to_ogg_opus(const std::filesystem::path& wav_path,
                            const std::filesystem::path& ogg_path, std::int32_t bitrate);

// Ogg Opus file -> 24-bit integer WAV at `target_rate` (converted from 48 kHz when it differs),
// streaming. Every packet after the two headers is decoded; the pre-skip is dropped and the audio
// ends at the last page's granule position. A proxy that states its pre-skip is converted without
// delay to its duration at the target rate; the first proxies (pre-skip 0) are converted as they
// always were. Damaged data (a page with a bad checksum, a hole in the page sequence, a stream
// cut at a page boundary, a second stream chained after the first) fails the decode rather than
// shortening the take; the WAV written so far stays.
void decode_ogg_opus_to_wav(const std::filesystem::path& ogg_path,
                            const std::filesystem::path& wav_path, std::uint32_t target_rate);

// The decoded audio of an Ogg Opus image at 48 kHz, before any rate conversion.
struct OggOpusAudio {
  std::vector<float> samples;  // interleaved
  std::uint8_t channels = 0;
};

// The decode of decode_ogg_opus_to_wav over bytes in memory (pre-skip and end trimmed), same
// checks and texts after the file is opened.
OggOpusAudio decode_ogg_opus_bytes(std::span<const std::uint8_t> bytes);

}  // namespace sorvane
