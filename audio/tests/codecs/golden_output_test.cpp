// The converters' outputs, byte for byte, on fixed material: any change to how the codecs read,
// convert, encode or write shows up here as a changed hash. The expected values are the outputs
// of the codecs as they were when each behaviour was settled; a deliberate format change updates
// its row and says why in its commit.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "build_paths.hpp"
#include "codec_fixtures.hpp"
#include "codecs/flac.hpp"
#include "codecs/ogg_opus.hpp"
#include "codecs/resampler.hpp"
#include "codecs/wav.hpp"
#include "codecs/wav_resample.hpp"
#include "util/audio_error.hpp"

namespace {

using codec_test::TempDir;

std::uint64_t fnv1a(const void* data, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (std::size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 0x100000001b3ull;
  }
  return h;
}

std::uint64_t file_hash(const std::string& path) {
  const std::vector<std::uint8_t> b = codec_test::read_file(path);
  return fnv1a(b.data(), b.size());
}

std::string hex(std::uint64_t h) {
  char b[24];
  std::snprintf(b, sizeof b, "0x%016llx", static_cast<unsigned long long>(h));
  return b;
}

std::uint64_t floats_hash(const std::vector<float>& v) {
  return fnv1a(v.data(), v.size() * sizeof(float));
}

// Integer-only material (no libm), so the fixture is the same everywhere: a triangle wave of a
// different period per channel, a square wave, and xorshift noise, at about -6 dBFS.
std::vector<std::int32_t> material(std::size_t frames, unsigned channels, unsigned bits,
                                   std::uint32_t seed) {
  std::vector<std::int32_t> out(frames * channels);
  const std::int64_t full = std::int64_t{1} << (bits - 1);
  std::uint32_t x = seed;
  for (std::size_t f = 0; f < frames; ++f) {
    for (unsigned c = 0; c < channels; ++c) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      const std::int64_t period = 97 + 31 * c;
      const std::int64_t ph = static_cast<std::int64_t>(f % period);
      const std::int64_t tri =
          (ph < period / 2 ? ph : period - ph) * 4 * (full / 4) / period - full / 4;  // +-full/4
      const std::int64_t sq = ((f / 1021) % 2 ? 1 : -1) * (full / 8);
      const std::int64_t noise =
          static_cast<std::int64_t>(x % 1024) * (full / 16) / 1024 - full / 32;
      out[f * channels + c] = static_cast<std::int32_t>(tri + sq + noise);
    }
  }
  return out;
}

struct Fixture {
  const char* name;
  std::uint32_t rate;
  std::uint16_t channels;
  std::uint16_t bits;  // 32 with is_float: 32-bit float
  bool is_float;
  std::size_t frames;
};

// Partial resampler chunks and partial packets, whole 8192-frame chunks, whole 20 ms packets,
// mono, float and more than two channels, and empty files at both kinds of rate.
const Fixture kFixtures[] = {
    {"s24_44k_stereo", 44100, 2, 24, false, 100000},
    {"s24_44k_chunks", 44100, 2, 24, false, 8192 * 3},
    {"s16_48k_mono", 48000, 1, 16, false, 960 * 50},
    {"f32_48k_3ch", 48000, 3, 32, true, 30001},
    {"s16_96k_stereo", 96000, 2, 16, false, 50000},
    {"empty_44k", 44100, 2, 24, false, 0},
    {"empty_48k", 48000, 2, 24, false, 0},
};

std::string write_fixture(const TempDir& dir, const Fixture& f) {
  const std::string path = dir.file(std::string(f.name) + ".wav");
  sorvane::WavSpec spec{
      f.channels, f.rate, f.bits,
      f.is_float ? sorvane::WavSampleFormat::Float : sorvane::WavSampleFormat::Int};
  auto w = sorvane::WavWriter::create(path, spec);
  const auto v = material(f.frames, f.channels, f.is_float ? 24 : f.bits, f.rate + f.channels);
  if (f.is_float) {
    std::vector<float> fl(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) fl[i] = static_cast<float>(v[i]) / 8388608.0f;
    w.write_f32(fl);
  } else {
    w.write_i32(v);
  }
  w.finalize();
  return path;
}

struct Expected {
  const char* fixture;
  std::uint64_t proxy;       // Ogg Opus proxy at 128 kbit/s
  std::uint64_t proxy_wav;   // the proxy decoded back to a WAV at the fixture's rate
  std::uint64_t master;      // FLAC master
  std::uint64_t master_wav;  // the master decoded back to WAV
  std::uint64_t import_f32;  // converted as an import does: to 48 kHz (44.1 kHz from 48 kHz),
                             // aligned and as long as the source
};

const Expected kExpected[] = {
    {"s24_44k_stereo", 0x3036abdf6cbc51aeull, 0xf8d8680bc18c877cull, 0x425269b3e8c2bcc0ull,
     0x8b5a414c59034f89ull, 0xe66e483c04b05c02ull},
    {"s24_44k_chunks", 0x5281f49bfd0ea99bull, 0x1b9c8fca4c8712ebull, 0xa104478984edcbc2ull,
     0x879fae159e52f72aull, 0x2b8f5193bf67e4b3ull},
    {"s16_48k_mono", 0x55274bbcac2c1d21ull, 0xa455ba9e86af51a5ull, 0x9fa1f5f80635243bull,
     0xec37b6c2bfb18c05ull, 0xe761f52d19dd25d9ull},
    {"f32_48k_3ch", 0x6485a421a785f43bull, 0x822c7fb25e67c1b9ull, 0x742bce3932a76b18ull,
     0xa86f3e7d03c86f67ull, 0x3f00f2ad0668b225ull},
    {"s16_96k_stereo", 0x121f89676fa2b448ull, 0x62349eb781ff1bf3ull, 0x7c9e0ecf4ff6715full,
     0xf7689499320c6c53ull, 0xc4caebff5ab1cb5dull},
    // An empty take has no proxy (its encode is refused).
    {"empty_44k", 0, 0, 0xa9eacc85d6062794ull, 0x5e18ef2a1686adfeull, 0x1dcc0e01fd2cc985ull},
    {"empty_48k", 0, 0, 0x3204c02c60a7f2c5ull, 0xe38c7f445f7cea2full, 0x452bd8f547785ddeull},
};

TEST(GoldenOutputs, EncodersAndConvertersKeepTheirBytes) {
  TempDir dir;
  for (const Fixture& f : kFixtures) {
    SCOPED_TRACE(f.name);
    const std::string wav = write_fixture(dir, f);
    const std::string proxy = dir.file(std::string(f.name) + ".opus");
    const std::string master = dir.file(std::string(f.name) + ".flac");
    const std::string master_wav = dir.file(std::string(f.name) + ".master.wav");
    const std::string import = dir.file(std::string(f.name) + ".import.wav");
    const std::string proxy_wav = dir.file(std::string(f.name) + ".proxy.wav");
    if (f.frames > 0) {
      sorvane::encode_wav_to_ogg_opus(wav, proxy, 128000);
      sorvane::decode_ogg_opus_to_wav(proxy, proxy_wav, f.rate);
    } else {
      EXPECT_THROW(sorvane::encode_wav_to_ogg_opus(wav, proxy, 128000), sorvane::AudioError);
    }
    sorvane::encode_wav_to_flac(wav, master);
    sorvane::decode_flac_to_wav(master, master_wav);
    sorvane::resample_wav_file_to_f32(wav, import, f.rate == 48000 ? 44100 : 48000);
    const Expected* e = nullptr;
    for (const Expected& x : kExpected)
      if (std::strcmp(x.fixture, f.name) == 0) e = &x;
    ASSERT_NE(e, nullptr);
    if (f.frames > 0) {
      EXPECT_EQ(hex(file_hash(proxy)), hex(e->proxy)) << "proxy";
      EXPECT_EQ(hex(file_hash(proxy_wav)), hex(e->proxy_wav)) << "proxy_wav";
    }
    EXPECT_EQ(hex(file_hash(master)), hex(e->master)) << "master";
    EXPECT_EQ(hex(file_hash(master_wav)), hex(e->master_wav)) << "master_wav";
    EXPECT_EQ(hex(file_hash(import)), hex(e->import_f32)) << "import_f32";
  }
}

// A proxy as the first version of the encoder wrote it (pre-skip 0, 960 frames per packet):
// such files are on the server and must keep decoding to the same takes.
std::string legacy_proxy() {
  return sorvane::test::source_dir() + "/audio/tests/codecs/fixtures/legacy_proxy_44k.opus";
}

TEST(GoldenOutputs, LegacyProxiesDecodeAsBefore) {
  TempDir dir;
  struct Row {
    std::uint32_t rate;
    std::uint64_t hash;
  };
  const Row rows[] = {{44100, 0xe5d81cc717328e99ull},
                      {48000, 0x637c59b939abe59eull},
                      {96000, 0xdf06642af008ab4full}};
  for (const Row& r : rows) {
    const std::string out = dir.file("d" + std::to_string(r.rate) + ".wav");
    sorvane::decode_ogg_opus_to_wav(legacy_proxy(), out, r.rate);
    EXPECT_EQ(hex(file_hash(out)), hex(r.hash)) << r.rate;
  }
}

TEST(GoldenOutputs, ResamplerPresetsKeepTheirSamples) {
  const auto v = material(30000, 2, 24, 7);
  std::vector<float> in(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) in[i] = static_cast<float>(v[i]) / 8388608.0f;
  struct Row {
    bool streaming;
    std::uint32_t from, to;
    std::uint64_t hash;
  };
  const Row rows[] = {{true, 44100, 48000, 0xdb03e34e69f69fdcull},
                      {true, 48000, 44100, 0x51b8fe819352bba0ull},
                      {false, 44100, 48000, 0xeec5574090f8785dull},
                      {false, 48000, 96000, 0xbc623b334db2d313ull},
                      {false, 96000, 44100, 0x0cd419c5b96b94f7ull}};
  for (const Row& r : rows) {
    sorvane::Resampler rs = r.streaming ? sorvane::Resampler::new_streaming(r.from, r.to, 2)
                                        : sorvane::Resampler::new_file(r.from, r.to, 2);
    std::vector<float> out;
    // The stream users' way: fed in pieces smaller and larger than a chunk, keeping the rest.
    std::vector<float> pending;
    std::size_t at = 0;
    const std::size_t piece = 2 * 700;
    while (at < in.size()) {
      const std::size_t n = std::min(piece * (1 + at % 3), in.size() - at);
      pending.insert(pending.end(), in.begin() + static_cast<std::ptrdiff_t>(at),
                     in.begin() + static_cast<std::ptrdiff_t>(at + n));
      at += n;
      auto [o, used] = rs.process(pending);
      out.insert(out.end(), o.begin(), o.end());
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));
    }
    const std::vector<float> tail = rs.flush();
    out.insert(out.end(), tail.begin(), tail.end());
    EXPECT_EQ(hex(floats_hash(out)), hex(r.hash)) << r.from << " -> " << r.to;
  }
}

}  // namespace
