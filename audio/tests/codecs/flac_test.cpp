#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>

#include "codec_fixtures.hpp"
#include "codecs/flac.hpp"
#include "codecs/wav.hpp"
#include "reference_tools.hpp"
#include "small_tmpfs.hpp"
#include "util/audio_error.hpp"

using namespace sorvane;
using codec_test::TempDir;

namespace {

int run(const std::string& cmd) {
  return sorvane::test::run_reference_tool(cmd).status;
}

std::string q(const std::string& s) {
  return sorvane::test::reference_path(s);
}

// Noise plus a tone: compresses a little, exercises every predictor.
std::vector<std::int32_t> test_signal(std::size_t frames, std::uint16_t channels, unsigned bits,
                                      unsigned seed = 1) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> noise(-0.05, 0.05);
  const double full = std::ldexp(1.0, static_cast<int>(bits) - 1) - 1;
  std::vector<std::int32_t> s(frames * channels);
  for (std::size_t i = 0; i < frames; ++i)
    for (std::size_t c = 0; c < channels; ++c)
      s[i * channels + c] = static_cast<std::int32_t>(
          std::lround(full * (0.7 * std::sin(0.01 * i * (c + 1)) + noise(rng))));
  s[0] = static_cast<std::int32_t>(-full - 1);  // full-scale negative
  s[1] = static_cast<std::int32_t>(full);
  return s;
}

void write_int_wav(const std::string& path, const std::vector<std::int32_t>& s,
                   std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
  auto w = WavWriter::create(path, {channels, rate, bits, WavSampleFormat::Int});
  w.write_i32(s);
  w.finalize();
}

std::vector<std::int32_t> read_ints(const std::string& path, WavSpec* spec = nullptr) {
  WavReader r = WavReader::open(path);
  if (spec) *spec = r.spec();
  std::vector<std::int32_t> v(r.len());
  r.read_i32(v);
  return v;
}

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const AudioError& e) {
    return e.what();
  }
  return "<no error>";
}

}  // namespace

TEST(Flac, EncodesIntegerAndFloatWavsThatTheReferenceToolAccepts) {
  SORVANE_NEEDS_REFERENCE_TOOLS();
  TempDir dir;
  struct Case {
    std::uint16_t channels, bits;
    bool is_float;
    std::uint32_t rate;
  };
  for (const Case c :
       {Case{2, 16, false, 44100}, Case{2, 24, false, 48000}, Case{1, 32, false, 96000},
        Case{2, 32, true, 48000}, Case{1, 8, false, 22050}}) {
    SCOPED_TRACE(fmt::format("{}ch {}-bit{}", c.channels, c.bits, c.is_float ? " float" : ""));
    const std::string wav = dir.file("in.wav"), flac = dir.file("out.flac"),
                      back = dir.file("back.wav");
    std::vector<std::int32_t> expect;
    const std::size_t frames = 4096 * 3 + 1234;  // a short last block
    if (c.is_float) {
      std::vector<float> f(frames * c.channels);
      for (std::size_t i = 0; i < f.size(); ++i)
        f[i] = static_cast<float>(0.8 * std::sin(0.003 * static_cast<double>(i)));
      f[0] = 1.5f, f[1] = -0.5f, f[2] = -1.0f, f[3] = std::nanf("");
      auto w = WavWriter::create(wav, {c.channels, c.rate, 32, WavSampleFormat::Float});
      w.write_f32(f);
      w.finalize();
      for (float x : f) expect.push_back(f32_to_i24(x));
      EXPECT_EQ(expect[0], 8388607);
      EXPECT_EQ(expect[1], -4194303);
    } else {
      expect = test_signal(frames, c.channels, c.bits);
      write_int_wav(wav, expect, c.channels, c.rate, c.bits);
    }
    encode_wav_to_flac(wav, flac);
    // The reference decoder checks every frame CRC and the MD5 of the whole stream.
    EXPECT_EQ(run("flac -t -s " + q(flac)), 0);
    ASSERT_EQ(run("flac -d -f -s -o " + q(back) + " " + q(flac)), 0);
    WavSpec spec;
    EXPECT_EQ(read_ints(back, &spec), expect);
    EXPECT_EQ(spec.bits_per_sample, c.is_float ? 24 : c.bits);
    EXPECT_EQ(spec.sample_rate, c.rate);

    // And our own decoder gives the same integers at the stream's depth and rate.
    decode_flac_to_wav(flac, back);
    EXPECT_EQ(read_ints(back, &spec), expect);
    EXPECT_EQ(spec.bits_per_sample, c.is_float ? 24 : c.bits);
    EXPECT_EQ(spec.sample_rate, c.rate);
    EXPECT_EQ(spec.channels, c.channels);
  }
}

TEST(Flac, DecodesReferenceEncodedFilesBitExact) {
  SORVANE_NEEDS_REFERENCE_TOOLS();
  TempDir dir;
  for (std::uint16_t bits : {16, 24}) {
    const auto s = test_signal(50000, 2, bits, bits);
    const std::string wav = dir.file("ref.wav"), flac = dir.file("ref.flac"),
                      out = dir.file("out.wav");
    write_int_wav(wav, s, 2, 44100, bits);
    ASSERT_EQ(run("flac -5 -f -s -o " + q(flac) + " " + q(wav)), 0);
    decode_flac_to_wav(flac, out);
    WavSpec spec;
    EXPECT_EQ(read_ints(out, &spec), s) << bits;
    EXPECT_EQ(spec.bits_per_sample, bits);
  }
}

TEST(Flac, StatedTotalLimitsTheOutput) {
  // 12288 frames encoded, STREAMINFO patched to say 10000: exactly 10000 frames come out.
  const auto s = test_signal(12288, 2, 16);
  auto bytes = encode_flac_bytes(s, 2, 48000, 16);
  ASSERT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "fLaC");
  // rate(20) channels(3) bits(5) total(36), big-endian, at STREAMINFO offset 10.
  std::uint64_t packed = 0;
  for (int i = 0; i < 8; ++i) packed = packed << 8 | bytes[18 + i];
  ASSERT_EQ(packed & 0xFFFFFFFFFull, 12288u);
  packed = (packed & ~0xFFFFFFFFFull) | 10000u;
  for (int i = 7; i >= 0; --i, packed >>= 8) bytes[18 + i] = static_cast<std::uint8_t>(packed);
  const FlacAudio a = decode_flac_bytes(bytes);
  ASSERT_EQ(a.samples.size(), 20000u);
  EXPECT_TRUE(std::equal(a.samples.begin(), a.samples.end(), s.begin()));
}

TEST(Flac, AStatedLengthNoWavCanHoldIsRefusedBeforeWriting) {
  // STREAMINFO saying 2^34 stereo 16-bit frames (64 GiB of samples): no WAV is started.
  auto bytes = encode_flac_bytes(test_signal(4096, 2, 16), 2, 48000, 16);
  std::uint64_t packed = 0;
  for (int i = 0; i < 8; ++i) packed = packed << 8 | bytes[18 + i];
  packed = (packed & ~0xFFFFFFFFFull) | (std::uint64_t{1} << 34);
  for (int i = 7; i >= 0; --i, packed >>= 8) bytes[18 + i] = static_cast<std::uint8_t>(packed);
  TempDir dir;
  codec_test::write_file(dir.file("long.flac"), bytes);
  EXPECT_EQ(error_of([&] { decode_flac_to_wav(dir.file("long.flac"), dir.file("long.wav")); }),
            "create WAV: WAV data would exceed 4 GiB");
  EXPECT_FALSE(std::filesystem::exists(dir.file("long.wav")));
}

TEST(Flac, HeaderFaultsHaveTheirTexts) {
  const auto good = encode_flac_bytes(test_signal(5000, 1, 16), 1, 48000, 16);
  const std::vector<std::uint8_t> after_marker(good.begin() + 4, good.end());
  const std::vector<std::uint8_t> streaminfo(good.begin() + 4, good.begin() + 42);
  auto with_blocks = [&](std::vector<std::vector<std::uint8_t>> blocks) {
    // fLaC + the given metadata blocks (last flag set on the final one) + the original frames.
    std::vector<std::uint8_t> out = {'f', 'L', 'a', 'C'};
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      auto b = blocks[i];
      b[0] = static_cast<std::uint8_t>((b[0] & 0x7F) | (i + 1 == blocks.size() ? 0x80 : 0));
      out.insert(out.end(), b.begin(), b.end());
    }
    std::size_t frames_at = 4;
    for (;;) {
      const bool last = good[frames_at] & 0x80;
      frames_at += 4 + (good[frames_at + 1] << 16 | good[frames_at + 2] << 8 | good[frames_at + 3]);
      if (last) break;
    }
    out.insert(out.end(), good.begin() + static_cast<long>(frames_at), good.end());
    return out;
  };
  const std::vector<std::uint8_t> comment = {4, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0};
  const std::vector<std::uint8_t> padding = {1, 0, 0, 4, 0, 0, 0, 0};
  std::vector<std::uint8_t> id3 = {'I', 'D', '3', 4, 0, 0, 0, 0, 0, 0};
  id3.insert(id3.end(), good.begin(), good.end());

  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* text;
  };
  const std::vector<Case> cases = {
      {id3, "open FLAC: stream starts with ID3 header rather than FLAC header"},
      {{'R', 'I', 'F', 'F', 0, 0, 0, 0}, "open FLAC: invalid stream header"},
      {with_blocks({padding}), "open FLAC: streaminfo block missing"},
      {with_blocks({padding, streaminfo}),
       "open FLAC: streaminfo block is not the first metadata block"},
      {with_blocks({comment, padding, streaminfo, padding}),
       "open FLAC: streaminfo block is not the first metadata block"},
      {with_blocks({streaminfo, streaminfo}), "open FLAC: encountered second streaminfo block"},
      {with_blocks({streaminfo, comment, comment}),
       "open FLAC: encountered second Vorbis comment block"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of([&] { decode_flac_bytes(c.bytes); }), c.text);
  // The well-formed variants around them decode.
  EXPECT_EQ(decode_flac_bytes(with_blocks({streaminfo, comment, padding})).samples.size(), 5000u);

  TempDir dir;
  EXPECT_EQ(error_of([&] { decode_flac_to_wav(dir.file("none.flac"), dir.file("x.wav")); }),
            "open FLAC: No such file or directory (os error 2)");
}

TEST(Flac, AFileCutInsideItsMetadataHasOneTextOnBothPaths) {
  const auto good = encode_flac_bytes(test_signal(5000, 1, 16), 1, 48000, 16);
  TempDir dir;
  const std::string flac = dir.file("cut.flac");
  // Inside the marker, the first block header, STREAMINFO, and the blocks after it.
  for (std::size_t cut :
       {std::size_t{3}, std::size_t{6}, std::size_t{20}, std::size_t{41}, std::size_t{45}}) {
    SCOPED_TRACE(cut);
    const std::vector<std::uint8_t> bytes(good.begin(), good.begin() + static_cast<long>(cut));
    codec_test::write_file(flac, bytes);
    const std::string text = "open FLAC: stream ends inside its metadata";
    EXPECT_EQ(error_of([&] { decode_flac_bytes(bytes); }), text);
    EXPECT_EQ(error_of([&] { decode_flac_to_wav(flac, dir.file("x.wav")); }), text);
  }
}

TEST(Flac, FramesOfAnotherSizeThanStreaminfoStatesDecode) {
  // STREAMINFO saying every block holds 1152 samples while the frames hold 4096 (and the last
  // fewer), or sizes from 1152 to 4096 while the frames are numbered by frame: the frames still
  // follow each other by their numbers, so nothing is missing.
  const auto s = test_signal(4096 * 3 + 500, 2, 16, 3);
  TempDir dir;
  for (const std::uint16_t largest : {1152, 4096}) {
    SCOPED_TRACE(largest);
    auto bytes = encode_flac_bytes(s, 2, 44100, 16);
    bytes[8] = 1152 >> 8, bytes[9] = 1152 & 0xFF;
    bytes[10] = static_cast<std::uint8_t>(largest >> 8), bytes[11] = largest & 0xFF;
    EXPECT_EQ(decode_flac_bytes(bytes).samples, s);
    codec_test::write_file(dir.file("v.flac"), bytes);
    decode_flac_to_wav(dir.file("v.flac"), dir.file("v.wav"));
    EXPECT_EQ(read_ints(dir.file("v.wav")), s);
  }
}

// A mono 16-bit 48 kHz stream of variable block size (as encoders other than ours write it):
// one frame per entry, each a constant subframe of `value`, numbered by its first sample.
// The frame at `skip` (when given) is left out. Without `strategy_bit` the frames leave the
// blocking-strategy bit clear, as old encoders did: only STREAMINFO's differing smallest and
// largest block sizes say that the numbers count samples.
std::vector<std::uint8_t> variable_block_stream(
    const std::vector<std::pair<std::uint16_t, std::int16_t>>& blocks, std::size_t skip = SIZE_MAX,
    bool strategy_bit = true) {
  auto crc8 = [](const std::vector<std::uint8_t>& b, std::size_t from) {
    std::uint8_t c = 0;
    for (std::size_t i = from; i < b.size(); ++i) {
      c ^= b[i];
      for (int k = 0; k < 8; ++k)
        c = static_cast<std::uint8_t>(c & 0x80 ? (c << 1) ^ 0x07 : c << 1);
    }
    return c;
  };
  auto crc16 = [](const std::vector<std::uint8_t>& b, std::size_t from) {
    std::uint16_t c = 0;
    for (std::size_t i = from; i < b.size(); ++i) {
      c ^= static_cast<std::uint16_t>(b[i] << 8);
      for (int k = 0; k < 8; ++k)
        c = static_cast<std::uint16_t>(c & 0x8000 ? (c << 1) ^ 0x8005 : c << 1);
    }
    return c;
  };
  std::uint64_t total = 0;
  std::uint16_t lo = 65535, hi = 0;
  for (const auto& [n, v] : blocks) total += n, lo = std::min(lo, n), hi = std::max(hi, n);
  std::vector<std::uint8_t> out = {'f', 'L', 'a', 'C', 0x80, 0, 0, 34};
  // min/max block, min/max frame size (unknown), then rate(20) channels-1(3) bits-1(5) total(36).
  for (std::uint16_t x : {lo, hi}) out.push_back(x >> 8), out.push_back(x & 0xFF);
  for (int i = 0; i < 6; ++i) out.push_back(0);
  const std::uint64_t packed =
      std::uint64_t{48000} << 44 | std::uint64_t{0} << 41 | std::uint64_t{15} << 36 | total;
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(packed >> (8 * i)));
  for (int i = 0; i < 16; ++i) out.push_back(0);  // no MD5
  std::uint64_t first = 0;
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    const auto [n, v] = blocks[b];
    if (b == skip) {
      first += n;
      continue;
    }
    const std::size_t at = out.size();
    // Sync with the variable-block flag; 16-bit block size at the end, 48 kHz; mono, 16 bits.
    out.insert(out.end(),
               {0xFF, static_cast<std::uint8_t>(strategy_bit ? 0xF9 : 0xF8), 0x7A, 0x08});
    if (first < 0x80) {
      out.push_back(static_cast<std::uint8_t>(first));
    } else {  // the sample numbers here stay below 2^16: three bytes
      out.push_back(static_cast<std::uint8_t>(0xE0 | (first >> 12)));
      out.push_back(static_cast<std::uint8_t>(0x80 | ((first >> 6) & 0x3F)));
      out.push_back(static_cast<std::uint8_t>(0x80 | (first & 0x3F)));
    }
    out.push_back(static_cast<std::uint8_t>((n - 1) >> 8));
    out.push_back(static_cast<std::uint8_t>((n - 1) & 0xFF));
    out.push_back(crc8(out, at));
    out.push_back(0x00);  // constant subframe
    out.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(v) >> 8));
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    const std::uint16_t c = crc16(out, at);
    out.push_back(c >> 8);
    out.push_back(c & 0xFF);
    first += n;
  }
  return out;
}

TEST(Flac, AStreamOfVariableBlockSizeDecodes) {
  SORVANE_NEEDS_REFERENCE_TOOLS();
  const std::vector<std::pair<std::uint16_t, std::int16_t>> blocks = {
      {1152, 100}, {4096, -200}, {16, 300}, {4608, -32768}, {577, 32767}};
  std::vector<std::int32_t> expect;
  for (const auto& [n, v] : blocks) expect.insert(expect.end(), n, v);
  TempDir dir;
  // Both forms: the frames' bit set, and the old form with the bit clear.
  for (const bool bit : {true, false}) {
    SCOPED_TRACE(bit ? "strategy bit set" : "old form, bit clear");
    const auto bytes = variable_block_stream(blocks, SIZE_MAX, bit);
    EXPECT_EQ(decode_flac_bytes(bytes).samples, expect);
    codec_test::write_file(dir.file("v.flac"), bytes);
    decode_flac_to_wav(dir.file("v.flac"), dir.file("v.wav"));
    EXPECT_EQ(read_ints(dir.file("v.wav")), expect);
    // The reference decoder reads the same samples from it.
    ASSERT_EQ(run("flac -d -f -s -o " + q(dir.file("ref.wav")) + " " + q(dir.file("v.flac"))), 0);
    EXPECT_EQ(read_ints(dir.file("ref.wav")), expect);
    // A frame left out is found by the next one's sample number.
    EXPECT_EQ(error_of([&] { decode_flac_bytes(variable_block_stream(blocks, 2, bit)); }),
              "read FLAC block: frames missing before sample 5264");
  }
}

TEST(Flac, DamagedStreamsFailInsteadOfShortening) {
  const auto s = test_signal(4096 * 6, 2, 16, 7);
  const auto good = encode_flac_bytes(s, 2, 48000, 16);
  ASSERT_EQ(decode_flac_bytes(good).samples, s);
  // Frame starts: sync FF F8, block size code 4096 / 48 kHz (CA), then the UTF-8 frame number.
  auto frame_at = [&](std::uint8_t number) {
    for (std::size_t i = 42; i + 5 < good.size(); ++i)
      if (good[i] == 0xFF && good[i + 1] == 0xF8 && good[i + 2] == 0xCA && good[i + 4] == number)
        return i;
    return std::size_t{0};
  };
  const std::size_t f2 = frame_at(2), f3 = frame_at(3);
  ASSERT_GT(f2, 0u);
  ASSERT_GT(f3, f2);

  auto flipped = good;
  flipped[(f2 + f3) / 2] ^= 0x5A;
  auto hole = good;
  hole.erase(hole.begin() + static_cast<long>(f2), hole.begin() + static_cast<long>(f3));
  auto cut = good;
  cut.resize(f3 + 7);
  auto cut_at_frame = good;
  cut_at_frame.resize(f3);
  const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> damaged = {
      {"flipped byte", flipped},
      {"missing frame", hole},
      {"cut inside a frame", cut},
      {"cut at a frame", cut_at_frame}};
  // A stream whose frames change their sample rate (a 44.1 kHz stream's frames after the first
  // three of a 48 kHz one) would be written under the wrong rate.
  const auto other = encode_flac_bytes(s, 2, 44100, 16);
  auto other_frame = [&](std::uint8_t number) {
    for (std::size_t i = 42; i + 5 < other.size(); ++i)
      if (other[i] == 0xFF && other[i + 1] == 0xF8 && other[i + 2] == 0xC9 &&
          other[i + 4] == number)
        return i;
    return std::size_t{0};
  };
  ASSERT_GT(other_frame(3), 0u);
  auto rate_change = good;
  rate_change.resize(f3);
  rate_change.insert(rate_change.end(), other.begin() + static_cast<long>(other_frame(3)),
                     other.end());
  EXPECT_EQ(error_of([&] { decode_flac_bytes(rate_change); }),
            "read FLAC block: frame does not match STREAMINFO");
  for (const auto& [name, bytes] : damaged) {
    const auto& bad = bytes;  // clang before 16 cannot capture a structured binding
    const std::string e = error_of([&] { decode_flac_bytes(bad); });
    EXPECT_EQ(e.rfind("read FLAC block: ", 0), 0u) << name << ": " << e;
  }
  EXPECT_EQ(error_of([&] { decode_flac_bytes(flipped); }), "read FLAC block: frame CRC mismatch");
}

TEST(Flac, WavFaultsAndNoFileOnFailure) {
  TempDir dir;
  const std::string flac = dir.file("o.flac");
  EXPECT_EQ(error_of([&] { encode_wav_to_flac(dir.file("missing.wav"), flac); }),
            "invalid WAV file: open WAV: No such file or directory (os error 2)");
  // Refused before anything is written, in the words of every other road a file comes in by.
  for (const std::uint32_t rate : {0u, 1u, 7999u, 384001u}) {
    const std::string odd = codec_test::write_sparse_wav(dir.file("odd.wav"), 2, rate, 16, 4000);
    EXPECT_EQ(
        error_of([&] { encode_wav_to_flac(odd, flac); }),
        fmt::format("invalid WAV file: sample rate {} Hz is outside 8000 to 384000 Hz", rate));
    EXPECT_FALSE(std::filesystem::exists(flac));
  }
  // A file that ends before its data chunk does: the frames that are there become the master.
  const std::string wav = dir.file("cut.wav");
  const auto signal = test_signal(1000, 2, 16);
  write_int_wav(wav, signal, 2, 48000, 16);
  auto bytes = codec_test::read_file(wav);
  bytes.resize(bytes.size() - 10);  // 997 whole frames and half of one
  codec_test::write_file(wav, bytes);
  encode_wav_to_flac(wav, flac);
  EXPECT_EQ(decode_flac_bytes(codec_test::read_file(flac)).samples,
            std::vector<std::int32_t>(signal.begin(), signal.begin() + 2 * 997));
  write_int_wav(wav, signal, 2, 48000, 16);
  EXPECT_EQ(error_of([&] { encode_wav_to_flac(wav, dir.file("no/dir.flac")); }),
            "write FLAC file: No such file or directory (os error 2)");
  const std::string good_flac = dir.file("g.flac");
  encode_wav_to_flac(wav, good_flac);
  EXPECT_EQ(error_of([&] { decode_flac_to_wav(good_flac, dir.file("no/dir.wav")); }),
            "create WAV: No such file or directory (os error 2)");
}

TEST(Flac, AMasterThatDoesNotFitLeavesNoFile) {
  TempDir dir;
  const std::filesystem::path out = dir.path() / "out";
  sorvane::test::SmallTmpfs small(out, 64 * 1024);
  if (!small.mounted()) GTEST_SKIP() << small.why_not();
  const std::string wav = dir.file("noise.wav");
  write_int_wav(wav, test_signal(100000, 2, 16), 2, 48000, 16);  // noise does not compress
  EXPECT_EQ(error_of([&] { encode_wav_to_flac(wav, (out / "m.flac").string()); }),
            "write FLAC file: No space left on device (os error 28)");
  EXPECT_TRUE(std::filesystem::is_empty(out));
}

TEST(Flac, OddDepthMastersExportAtTheNextContainerBitExact) {
  // Tools write 12- and 20-bit audio in 16- and 24-bit containers (valid bits in the extensible
  // header, samples left-justified). The master keeps the valid bits, and its export is the
  // same container with the same valid bits and the very same data bytes.
  struct Case {
    std::uint16_t valid, container;
  };
  for (const Case c : {Case{12, 16}, Case{20, 24}}) {
    SCOPED_TRACE(c.valid);
    TempDir dir;
    const auto s = test_signal(3000, 2, c.valid, c.valid);
    codec_test::WavImage img;
    img.tag = 0xFFFE;
    img.bits = c.container;
    img.fmt_len = 40;
    img.fmt_extra = codec_test::extensible(c.valid, 1);
    const unsigned bytes = c.container / 8u, shift = c.container - c.valid;
    for (const std::int32_t v : s) {
      const auto u = static_cast<std::uint32_t>(v) << shift;
      for (unsigned b = 0; b < bytes; ++b)
        img.data.push_back(static_cast<std::uint8_t>(u >> (8 * b)));
    }
    const std::string wav = dir.file("in.wav"), flac = dir.file("m.flac"),
                      out = dir.file("out.wav");
    codec_test::write_file(wav, img.bytes());
    encode_wav_to_flac(wav, flac);
    EXPECT_EQ(decode_flac_bytes(codec_test::read_file(flac)).bits_per_sample, c.valid);
    decode_flac_to_wav(flac, out);

    const auto back = codec_test::read_file(out);
    ASSERT_GE(back.size(), 68u);
    EXPECT_EQ(codec_test::get16(back, 20), 0xFFFE);       // extensible
    EXPECT_EQ(codec_test::get16(back, 34), c.container);  // container bits
    EXPECT_EQ(codec_test::get16(back, 38), c.valid);      // valid bits
    EXPECT_EQ(std::vector<std::uint8_t>(back.begin() + 68, back.end()), img.data);
    WavSpec spec;
    EXPECT_EQ(read_ints(out, &spec), s);
    EXPECT_EQ(spec.bits_per_sample, c.valid);
  }
}
