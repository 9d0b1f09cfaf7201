// Writes the starting corpora of the Ogg Opus and file-conversion fuzz targets from our own
// encoders, so every Ogg page in them carries a valid checksum: proxies of several rates, channel
// counts and lengths, streams of 40 and 60 ms packets as other encoders write them, FLAC masters
// and WAV files. Usage: make_fuzz_corpus <corpus folder>.
#include <ogg/ogg.h>
#include <opus.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "codecs/flac.hpp"
#include "codecs/ogg_opus.hpp"
#include "codecs/wav.hpp"

namespace fs = std::filesystem;
using namespace sorvane;

namespace {

std::vector<std::uint8_t> read_all(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// The file-conversion target reads its first byte as the choice of conversion and rate, so its
// corpus files need the prefix. The Ogg Opus target decodes its input from byte 0 and must get
// none.
void write_all(const fs::path& p, std::uint8_t prefix, bool with_prefix,
               const std::vector<std::uint8_t>& b) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  if (with_prefix) f.put(static_cast<char>(prefix));
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Channel c carries a sine at c + 1 times the base frequency, so no two channels are alike.
// Integer samples are scaled by the range of their depth: at 16 bits the 0.4 peak becomes 0.4 x
// 32768, cut to 13107.
void write_tone_wav(const fs::path& p, std::uint32_t rate, std::uint16_t channels,
                    std::size_t frames, std::uint16_t bits, WavSampleFormat fmt) {
  auto w = WavWriter::create(p.string(), {channels, rate, bits, fmt});
  for (std::size_t i = 0; i < frames; ++i)
    for (std::uint16_t c = 0; c < channels; ++c) {
      const double x = 0.4 * std::sin(0.05 * static_cast<double>(i) * (c + 1));
      if (fmt == WavSampleFormat::Float)
        w.write_f32(static_cast<float>(x));
      else
        w.write_i32(static_cast<std::int32_t>(x * std::ldexp(1.0, bits - 1)));
    }
  w.finalize();
}

// A stereo stream of `frame`-sample packets (40 or 60 ms), pre-skip 312.
std::vector<std::uint8_t> long_frame_stream(int frame, int packets) {
  int err = 0;
  ::OpusEncoder* enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err);
  ogg_stream_state os;
  ogg_stream_init(&os, 1);
  std::vector<std::uint8_t> out;
  // Moves finished pages into `out`. Without `flush`, libogg holds packets back until it has a
  // page worth sending; with it, a page is closed around whatever is waiting.
  auto drain = [&](bool flush) {
    ogg_page og;
    while (flush ? ogg_stream_flush(&os, &og) : ogg_stream_pageout(&os, &og)) {
      out.insert(out.end(), og.header, og.header + og.header_len);
      out.insert(out.end(), og.body, og.body + og.body_len);
    }
  };
  // ogg_stream_packetin copies the bytes into the stream, so `b` only has to live for this call.
  auto put = [&](std::vector<unsigned char> b, std::int64_t granule, bool bos, bool eos,
                 std::int64_t no) {
    ogg_packet op{b.data(), static_cast<long>(b.size()), bos, eos, granule, no};
    ogg_stream_packetin(&os, &op);
  };
  // The 19-byte identification header: version 1, 2 channels, then in little-endian order the
  // pre-skip 0x0138 = 312 and the input rate 0xBB80 = 48000, followed by zero gain and mapping
  // family 0.
  put({'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 2, 0x38, 0x01, 0x80, 0xBB, 0, 0, 0, 0, 0}, 0,
      true, false, 0);
  // Ogg Opus keeps the identification header on a page of its own and starts the audio on a fresh
  // page, so both headers are flushed.
  drain(true);
  put({'O', 'p', 'u', 's', 'T', 'a', 'g', 's', 0, 0, 0, 0, 0, 0, 0, 0}, 0, false, false, 1);
  drain(true);
  std::vector<float> pcm(static_cast<std::size_t>(frame) * 2);
  for (int k = 0; k < packets; ++k) {
    for (int i = 0; i < frame; ++i)
      pcm[i * 2] = pcm[i * 2 + 1] = static_cast<float>(0.3 * std::sin(0.06 * (k * frame + i)));
    std::vector<unsigned char> packet(4000);
    const int n = opus_encode_float(enc, pcm.data(), frame, packet.data(), 4000);
    packet.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    // The granule is the end position in 48 kHz samples, pre-skip included: six packets of 1920
    // end at 11520, of which 11520 - 312 = 11208 are to be played. Numbering goes on from 2 after
    // the two headers, and the last packet marks the end of the stream.
    put(packet, static_cast<std::int64_t>(k + 1) * frame, false, k + 1 == packets, k + 2);
    drain(false);
  }
  drain(true);
  ogg_stream_clear(&os);
  opus_encoder_destroy(enc);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_fuzz_corpus <corpus folder>\n");
    return 2;
  }
  const fs::path root = argv[1];
  const fs::path ogg_dir = root / "fuzz_ogg_opus_decode";
  const fs::path conv_dir = root / "fuzz_file_conversions";
  fs::create_directories(ogg_dir);
  fs::create_directories(conv_dir);
  const fs::path tmp = root / ".make_corpus";
  fs::create_directories(tmp);
  const fs::path wav = tmp / "in.wav", enc = tmp / "out";

  struct Source {
    std::uint32_t rate;
    std::uint16_t channels;
    std::size_t frames;
    std::uint16_t bits;
    WavSampleFormat fmt;
  };
  const Source sources[] = {{48000, 1, 4800, 16, WavSampleFormat::Int},
                            {48000, 2, 7000, 24, WavSampleFormat::Int},
                            {44100, 2, 2205, 32, WavSampleFormat::Float},
                            {8000, 1, 160, 8, WavSampleFormat::Int},
                            {96000, 3, 1000, 16, WavSampleFormat::Int}};
  // The conversion target's first byte: the conversion (0 FLAC decode, 1 Ogg decode, 2 FLAC
  // encode, 3 Opus encode, 4 rate conversion, 5 probe) plus 6 x a rate choice.
  int n = 0;
  for (const Source& s : sources) {
    write_tone_wav(wav, s.rate, s.channels, s.frames, s.bits, s.fmt);
    const std::string id = std::to_string(n++);
    const auto wav_bytes = read_all(wav);
    // 4 + 6 = 10 gives conversion 10 % 6 = 4 and rate index 10 / 6 = 1, which is 44100 Hz. The
    // other three conversions ignore the rate.
    for (std::uint8_t op : {2, 3, 4 + 6, 5})
      write_all(conv_dir / ("wav" + id + "_" + std::to_string(op)), op, true, wav_bytes);
    encode_wav_to_ogg_opus(wav.string(), enc.string(), 128000);
    // Read back now, because the FLAC encode below writes to the same scratch path.
    const auto ogg = read_all(enc);
    write_all(ogg_dir / ("proxy" + id + ".opus"), 0, false, ogg);
    // Prefix 7 means 7 % 6 = 1, Ogg decode, with rate index 7 / 6 = 1, 44100 Hz.
    write_all(conv_dir / ("ogg" + id), 1 + 6 * 1, true, ogg);
    encode_wav_to_flac(wav.string(), enc.string());
    write_all(conv_dir / ("flac" + id), 0, true, read_all(enc));
  }
  // At 48 kHz, 1920 samples last 40 ms and 2880 last 60 ms.
  for (const int frame : {1920, 2880}) {
    const auto ogg = long_frame_stream(frame, 6);
    write_all(ogg_dir / ("frames" + std::to_string(frame) + ".opus"), 0, false, ogg);
    // Prefix 13 is Ogg decode again (13 % 6 = 1), but with rate index 13 / 6 = 2, 48000 Hz.
    write_all(conv_dir / ("frames" + std::to_string(frame)), 1 + 6 * 2, true, ogg);
  }
  fs::remove_all(tmp);
  return 0;
}
