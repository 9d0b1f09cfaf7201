#pragma once
// Ogg Opus take proxies (RFC 3533 pages, RFC 7845 headers): a take WAV becomes a proxy file of
// 20 ms packets at 48 kHz, and a proxy becomes a 24-bit integer WAV at a chosen rate. Both run on
// a blocking-pool thread; each call owns its files, codec and converter. Failures are AudioError
// (the WAV reader's faults as "invalid WAV file: {}", everything else as a free message naming the
// step). A partly written output file is left where it is.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace sorvane {

// Logical stream serial number and vendor string of every proxy we write.
inline constexpr std::uint32_t kOggOpusSerial = 1;
inline constexpr const char* kOggOpusVendor = "Sorvane";

// WAV file -> Ogg Opus file at `bitrate` bit/s, streaming in blocks and written under a temporary
// name renamed into place (a failed encode leaves no file). Mono files stay mono; files of two or more
// channels become stereo from their first two channels. The audio is converted to 48 kHz first
// when needed, and the last packet is zero-padded to a full 20 ms.
void encode_wav_to_ogg_opus(const std::string& wav_path, const std::string& ogg_path,
                            std::int32_t bitrate);

// Ogg Opus file -> 24-bit integer WAV at `target_rate` (converted from 48 kHz when it differs).
// Every packet after the two headers is decoded (960 frames each); damaged data (a page with a
// bad checksum, a hole in the page sequence) fails the decode rather than shortening the take.
void decode_ogg_opus_to_wav(const std::string& ogg_path, const std::string& wav_path,
                            std::uint32_t target_rate);

// The decoded audio of an Ogg Opus image at 48 kHz, before any rate conversion.
struct OggOpusAudio {
  std::vector<float> samples;  // interleaved
  std::uint8_t channels = 0;
};

// The decode of decode_ogg_opus_to_wav over bytes in memory, same checks and texts after the
// file is opened.
OggOpusAudio decode_ogg_opus_bytes(std::span<const std::uint8_t> bytes);

}  // namespace sorvane
