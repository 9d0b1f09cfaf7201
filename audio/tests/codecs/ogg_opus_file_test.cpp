#include "build_paths.hpp"
#include "codecs/ogg_opus.hpp"
#include "reference_tools.hpp"
#include "test_platform.hpp"

#include <gtest/gtest.h>
#include <ogg/ogg.h>
#include <opus.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "codec_fixtures.hpp"
#include "codecs/wav.hpp"
#include "small_tmpfs.hpp"
#include "util/audio_error.hpp"

namespace sorvane {
namespace {

namespace fs = std::filesystem;

class OggOpusFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("sorvane_ogg_opus_" + std::to_string(sorvane::test::current_pid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // Writes a float WAV whose sample i of channel c is fn(i, c).
  std::string wav(const std::string& name, std::uint32_t rate, std::uint16_t channels,
                  std::size_t frames, const std::function<float(std::size_t, int)>& fn) {
    WavSpec spec{channels, rate, 32, WavSampleFormat::Float};
    auto w = WavWriter::create(path(name), spec);
    std::vector<float> v(frames * channels);
    for (std::size_t i = 0; i < frames; ++i)
      for (int c = 0; c < channels; ++c) v[i * channels + c] = fn(i, c);
    w.write_f32(v);
    w.finalize();
    return path(name);
  }

  fs::path dir_;
};

float tone(std::size_t i, double hz, double rate, double amp = 0.4) {
  return static_cast<float>(amp * std::sin(2 * M_PI * hz * static_cast<double>(i) / rate));
}

std::vector<std::uint8_t> read_bytes(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}
void write_bytes(const std::string& p, const std::vector<std::uint8_t>& b) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

struct PageInfo {
  std::size_t offset = 0, size = 0;  // byte range in the file
  bool bos = false, eos = false, continued = false;
  std::int64_t granule = 0;
  long serial = 0, seq = 0;
  int segments = 0;
  int packets_ending = 0;
  bool ends_in_open_packet = false;  // last lacing value is 255
};

// Splits an Ogg image into pages (checksums are checked by libogg's sync layer).
std::vector<PageInfo> pages_of(const std::vector<std::uint8_t>& bytes) {
  std::vector<PageInfo> out;
  ogg_sync_state oy;
  ogg_sync_init(&oy);
  char* buf = ogg_sync_buffer(&oy, static_cast<long>(bytes.size()));
  std::copy(bytes.begin(), bytes.end(), buf);
  ogg_sync_wrote(&oy, static_cast<long>(bytes.size()));
  ogg_page og;
  std::size_t offset = 0;
  int r;
  while ((r = ogg_sync_pageout(&oy, &og)) != 0) {
    EXPECT_EQ(r, 1) << "sync lost at byte " << offset;
    if (r != 1) break;
    PageInfo p;
    p.offset = offset;
    p.size = static_cast<std::size_t>(og.header_len + og.body_len);
    p.bos = ogg_page_bos(&og);
    p.eos = ogg_page_eos(&og);
    p.continued = ogg_page_continued(&og);
    p.granule = ogg_page_granulepos(&og);
    p.serial = ogg_page_serialno(&og);
    p.seq = ogg_page_pageno(&og);
    p.segments = og.header[26];
    for (int i = 0; i < p.segments; ++i) p.packets_ending += og.header[27 + i] < 255 ? 1 : 0;
    p.ends_in_open_packet = p.segments > 0 && og.header[27 + p.segments - 1] == 255;
    out.push_back(p);
    offset += p.size;
  }
  EXPECT_EQ(offset, bytes.size()) << "trailing bytes after the last page";
  ogg_sync_clear(&oy);
  return out;
}

std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const AudioError& e) {
    return e.what();
  }
  return "<no error>";
}

WavData read_wav(const std::string& p) {
  return read_wav_samples(p);
}

// Best alignment of `got` against `ref` (same channel count) over lags 0..max_lag, and the
// signal-to-noise ratio in dB at that lag over the reference's length minus the lag margin.
double best_snr_db(const std::vector<float>& ref, const std::vector<float>& got, int ch,
                   std::size_t max_lag) {
  const std::size_t frames = ref.size() / ch;
  double best = -1e9;
  for (std::size_t lag = 0; lag <= max_lag; ++lag) {
    double sig = 0, err = 0;
    for (std::size_t f = 1000; f + 1000 < frames; ++f) {
      for (int c = 0; c < ch; ++c) {
        const std::size_t gi = (f + lag) * ch + c;
        const double g = gi < got.size() ? got[gi] : 0.0;
        const double x = ref[f * ch + c];
        sig += x * x;
        err += (x - g) * (x - g);
      }
    }
    best = std::max(best, 10 * std::log10(sig / std::max(err, 1e-20)));
  }
  return best;
}

// See RoundTripKeepsTheSignal.
constexpr double kMinSnrDb = 25.0;

// The encoder's look-ahead at 48 kHz, written as the pre-skip.
constexpr std::size_t kPreSkip = 312;

TEST_F(OggOpusFiles, PagesGranulesAndFlags) {
  // The audio and the pre-skip after it fill whole packets, the last one zero-padded.
  struct Case {
    std::string name;
    std::uint16_t channels;
    std::size_t frames;
    std::size_t packets;
  };
  const std::vector<Case> cases = {
      {"exact packets with the pre-skip", 2, 960 * 4 - kPreSkip, 4},
      {"three packets and a padded remainder", 2, 960 * 3 + 5, 4},
      {"mono", 1, 960 * 2 + 1, 3},
      // Long enough for packets to span pages.
      {"several pages", 2, 960 * 400, 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto in = wav(c.name + ".wav", 48000, c.channels, c.frames,
                        [](std::size_t i, int ch) { return tone(i, 440.0 * (ch + 1), 48000); });
    const auto out = path(c.name + ".opus");
    encode_wav_to_ogg_opus(in, out, 128000);
    const auto bytes = read_bytes(out);
    const auto pages = pages_of(bytes);
    ASSERT_GE(pages.size(), 3u);

    // OpusHead alone on a BOS page, OpusTags alone on the next, both granule 0.
    const std::size_t head = pages[0].offset + 27 + pages[0].segments;
    EXPECT_EQ(std::string(bytes.begin() + head, bytes.begin() + head + 8), "OpusHead");
    EXPECT_EQ(bytes[head + 9], c.channels);
    EXPECT_EQ(bytes[head + 10] | bytes[head + 11] << 8, static_cast<int>(kPreSkip));
    EXPECT_EQ(bytes[head + 12] | bytes[head + 13] << 8 | bytes[head + 14] << 16, 48000);
    EXPECT_TRUE(pages[0].bos);
    EXPECT_EQ(pages[0].packets_ending, 1);
    EXPECT_EQ(pages[1].packets_ending, 1);
    EXPECT_FALSE(pages[1].bos || pages[1].eos);
    EXPECT_EQ(pages[0].granule, 0);
    EXPECT_EQ(pages[1].granule, 0);
    const std::size_t tags = pages[1].offset + 27 + pages[1].segments;
    EXPECT_EQ(std::string(bytes.begin() + tags, bytes.begin() + tags + 19),
              std::string("OpusTags\x07\0\0\0Sorvane", 19));

    std::size_t done = 0;
    for (std::size_t i = 0; i < pages.size(); ++i) {
      const auto& p = pages[i];
      EXPECT_EQ(p.serial, 1);
      EXPECT_EQ(p.seq, static_cast<long>(i));
      if (i < 2) continue;
      EXPECT_EQ(p.continued, pages[i - 1].ends_in_open_packet) << "page " << i;
      EXPECT_EQ(p.eos, i + 1 == pages.size()) << "page " << i;
      if (!p.eos) {
        EXPECT_EQ(p.segments, 255) << "page " << i;
      }
      done += static_cast<std::size_t>(p.packets_ending);
      // The last page ends the audio where the take ends, counting the pre-skip.
      const auto granule = p.eos ? static_cast<std::int64_t>(c.frames + kPreSkip)
                                 : static_cast<std::int64_t>(960 * done);
      EXPECT_EQ(p.granule, p.packets_ending ? granule : -1) << "page " << i;
    }
    EXPECT_EQ(done, c.packets);

    // Decoding at 48 kHz gives the take's own length back.
    const auto back = path(c.name + ".back.wav");
    decode_ogg_opus_to_wav(out, back, 48000);
    const auto d = read_wav(back);
    EXPECT_EQ(d.channels, c.channels);
    EXPECT_EQ(d.sample_rate, 48000u);
    EXPECT_EQ(d.samples.size(), c.frames * c.channels);
  }
}

// Offset (in frames, -max..max) at which `got` matches `ref` best, by cross-correlation over
// the first channel.
int best_lag(const std::vector<float>& ref, const std::vector<float>& got, int ch, int max) {
  const long frames = static_cast<long>(std::min(ref.size(), got.size()) / ch);
  int best = 0;
  double best_c = -1e300;
  for (int lag = -max; lag <= max; ++lag) {
    double c = 0;
    for (long f = max; f + max < frames; ++f) c += ref[f * ch] * got[(f + lag) * ch];
    if (c > best_c) best_c = c, best = lag;
  }
  return best;
}

TEST_F(OggOpusFiles, DownloadedProxyLinesUpWithItsTake) {
  // A proxy decoded at its take's rate (as a download does) starts where the take starts and has
  // its length: neither the encoder's look-ahead, nor the converters' delays, nor the padding of
  // the last packet and chunk remain.
  for (const std::uint32_t rate : {44100u, 48000u, 96000u}) {
    SCOPED_TRACE(rate);
    const std::size_t frames = rate / 2 + 1234;  // even: 96 kHz halves exactly
    const auto in = wav("take.wav", rate, 2, frames, [&](std::size_t i, int ch) {
      return tone(i, ch ? 523.0 : 440.0, rate, 0.3) + tone(i, 1733.0, rate, 0.1) +
             tone(i, 3100.0, rate, 0.05);
    });
    encode_wav_to_ogg_opus(in, path("take.opus"), 128000);
    decode_ogg_opus_to_wav(path("take.opus"), path("take.back.wav"), rate);
    const auto ref = read_wav(in);
    const auto got = read_wav(path("take.back.wav"));
    ASSERT_EQ(got.sample_rate, rate);
    EXPECT_EQ(got.samples.size(), frames * 2);
    EXPECT_LE(std::abs(best_lag(ref.samples, got.samples, 2, 400)), 1);
  }
}

// An Ogg Opus stream of packets of `frame` samples per channel (40 or 60 ms, as other encoders
// write), pre-skip 312, ended by the last page's granule at `frames` + pre-skip.
std::vector<std::uint8_t> ogg_opus_of_frames(const std::vector<float>& stereo, std::size_t frames,
                                             int frame) {
  int err = 0;
  ::OpusEncoder* enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err);
  EXPECT_EQ(err, OPUS_OK);
  ogg_stream_state os;
  ogg_stream_init(&os, 7);
  std::vector<std::uint8_t> out;
  auto flush = [&](bool all) {
    ogg_page og;
    while (all ? ogg_stream_flush(&os, &og) : ogg_stream_pageout(&os, &og)) {
      out.insert(out.end(), og.header, og.header + og.header_len);
      out.insert(out.end(), og.body, og.body + og.body_len);
    }
  };
  auto put = [&](std::vector<unsigned char> bytes, std::int64_t granule, bool bos, bool eos,
                 std::int64_t no) {
    ogg_packet op{bytes.data(), static_cast<long>(bytes.size()), bos, eos, granule, no};
    ogg_stream_packetin(&os, &op);
  };
  std::vector<unsigned char> head = {'O',        'p',      'u',  's',  'H', 'e', 'a', 'd', 1, 2,
                                     312 & 0xFF, 312 >> 8, 0x80, 0xBB, 0,   0,   0,   0,   0};
  put(head, 0, true, false, 0);
  flush(true);
  put({'O', 'p', 'u', 's', 'T', 'a', 'g', 's', 0, 0, 0, 0, 0, 0, 0, 0}, 0, false, false, 1);
  flush(true);
  const std::size_t total = frames + 312;
  std::vector<float> padded(stereo);
  padded.insert(padded.begin(), 312 * 2, 0.0f);
  const std::size_t packets = (total + frame - 1) / frame;
  padded.resize(packets * frame * 2, 0.0f);
  for (std::size_t k = 0; k < packets; ++k) {
    std::vector<unsigned char> packet(4000);
    const int n = opus_encode_float(enc, padded.data() + k * frame * 2, frame, packet.data(),
                                    static_cast<opus_int32>(packet.size()));
    EXPECT_GT(n, 0);
    packet.resize(static_cast<std::size_t>(n));
    const bool last = k + 1 == packets;
    put(packet,
        last ? static_cast<std::int64_t>(total) : static_cast<std::int64_t>((k + 1) * frame), false,
        last, static_cast<std::int64_t>(k + 2));
    flush(false);
  }
  flush(true);
  ogg_stream_clear(&os);
  opus_encoder_destroy(enc);
  return out;
}

TEST_F(OggOpusFiles, LongerFramesOfOtherEncodersDecode) {
  const std::size_t frames = 48000 / 2 + 777;
  std::vector<float> ref(frames * 2);
  for (std::size_t i = 0; i < frames; ++i)
    ref[i * 2] = tone(i, 440, 48000, 0.3), ref[i * 2 + 1] = tone(i, 660, 48000, 0.3);
  for (const int frame : {1920, 2880}) {
    SCOPED_TRACE(frame);
    const auto bytes = ogg_opus_of_frames(ref, frames, frame);
    const OggOpusAudio got = decode_ogg_opus_bytes(bytes);
    ASSERT_EQ(got.channels, 2);
    EXPECT_EQ(got.samples.size(), frames * 2);
    EXPECT_GT(best_snr_db(ref, got.samples, 2, 600), kMinSnrDb);
    // The file path gives the same samples, as 24-bit integers.
    write_bytes(path("long.opus"), bytes);
    decode_ogg_opus_to_wav(path("long.opus"), path("long.wav"), 48000);
    EXPECT_EQ(read_wav(path("long.wav")).samples.size(), frames * 2);
  }
}

TEST_F(OggOpusFiles, FirstProxiesWithoutPreSkipDecodeAsBefore) {
  // Proxies of the first encoder signal pre-skip 0 and end on whole packets: they decode to 960
  // frames per packet at 48 kHz, the encoder's delay included.
  const std::string legacy =
      sorvane::test::source_dir() + "/audio/tests/codecs/fixtures/legacy_proxy_44k.opus";
  const auto pages = pages_of(read_bytes(legacy));
  decode_ogg_opus_to_wav(legacy, path("legacy.wav"), 48000);
  const auto got = read_wav(path("legacy.wav"));
  EXPECT_EQ(static_cast<std::int64_t>(got.samples.size() / 2), pages.back().granule);
  EXPECT_EQ(got.samples.size() % (960 * 2), 0u);
}

TEST_F(OggOpusFiles, RoundTripKeepsTheSignal) {
  // 128 kbit/s is near-transparent for a two-tone signal: the waveform comes back about 40 dB
  // above the coding noise (the figures are printed). A channel swap, a wrong rate, a lost or
  // doubled packet or a gain fault brings it to a few dB at most, so 25 dB separates the two
  // with room for libopus version drift. Resampling both ways (44.1 kHz) costs little on top.
  struct Case {
    std::uint32_t rate;
    std::uint16_t channels;
  };
  for (const auto& c : {Case{48000, 2}, Case{48000, 1}, Case{44100, 2}}) {
    SCOPED_TRACE(std::to_string(c.rate) + "/" + std::to_string(c.channels));
    const std::size_t frames = c.rate;  // 1 s
    const auto in = wav("in.wav", c.rate, c.channels, frames, [&](std::size_t i, int ch) {
      return tone(i, ch ? 660.0 : 440.0, c.rate, 0.3) + tone(i, 1500.0, c.rate, 0.1);
    });
    encode_wav_to_ogg_opus(in, path("x.opus"), 128000);
    decode_ogg_opus_to_wav(path("x.opus"), path("back.wav"), c.rate);
    const auto ref = read_wav(in);
    const auto got = read_wav(path("back.wav"));
    ASSERT_EQ(got.channels, c.channels);
    ASSERT_EQ(got.sample_rate, c.rate);
    // Nothing of the input is lost at the end: the zero-padded last chunk and packet keep it.
    EXPECT_GE(got.samples.size(), ref.samples.size());
    const double snr = best_snr_db(ref.samples, got.samples, c.channels, 600);
    std::printf("round trip %u Hz, %u ch: SNR %.1f dB\n", c.rate, c.channels, snr);
    EXPECT_GT(snr, kMinSnrDb);
  }
}

TEST_F(OggOpusFiles, TailOfAConvertedTakeSurvives) {
  // 10000 frames at 44.1 kHz: the file converter works in 8192-frame chunks, so the last 1808
  // frames (here the only sound in the take) must be padded into a chunk rather than dropped, on
  // the way in (44.1 to 48 kHz) and on the way out (48 to 44.1 kHz).
  const auto in = wav("tail.wav", 44100, 1, 10000, [](std::size_t i, int) {
    return i >= 8500 ? tone(i, 500, 44100, 0.5) : 0.0f;
  });
  encode_wav_to_ogg_opus(in, path("tail.opus"), 128000);
  decode_ogg_opus_to_wav(path("tail.opus"), path("tail.back.wav"), 44100);
  const auto got = read_wav(path("tail.back.wav"));
  ASSERT_GE(got.samples.size(), 10000u);
  double energy = 0;
  for (std::size_t i = 8500; i < got.samples.size(); ++i) energy += got.samples[i] * got.samples[i];
  // 1500 frames of a 0.5 sine carry about 187; the converters' delays only shift it later.
  EXPECT_GT(energy, 100.0);
}

TEST_F(OggOpusFiles, MultichannelProxyCarriesTheFirstTwoChannels) {
  const auto in = wav("quad.wav", 48000, 4, 48000, [](std::size_t i, int ch) {
    switch (ch) {
      case 0:
        return tone(i, 440, 48000);
      case 1:
        return tone(i, 700, 48000);
      default:
        return tone(i, 3000, 48000, 0.9);  // must not leak into the proxy
    }
  });
  encode_wav_to_ogg_opus(in, path("quad.opus"), 128000);
  decode_ogg_opus_to_wav(path("quad.opus"), path("quad.back.wav"), 48000);
  const auto got = read_wav(path("quad.back.wav"));
  ASSERT_EQ(got.channels, 2);
  std::vector<float> ref(48000 * 2);
  for (std::size_t i = 0; i < 48000; ++i) {
    ref[2 * i] = tone(i, 440, 48000);
    ref[2 * i + 1] = tone(i, 700, 48000);
  }
  EXPECT_GT(best_snr_db(ref, got.samples, 2, 600), kMinSnrDb);
  // 48000 frames = 50 packets exactly.
  EXPECT_EQ(got.samples.size(), 50u * 1920);
}

TEST_F(OggOpusFiles, EncodeFailures) {
  EXPECT_EQ(error_of([&] { encode_wav_to_ogg_opus(path("none.wav"), path("x.opus"), 128000); }),
            "invalid WAV file: open WAV: No such file or directory (os error 2)");
  const auto in = wav("ok.wav", 48000, 1, 960, [](std::size_t, int) { return 0.0f; });
  EXPECT_EQ(error_of([&] { encode_wav_to_ogg_opus(in, path("no/such/dir/x.opus"), 128000); }),
            "create opus file: No such file or directory (os error 2)");
  EXPECT_EQ(error_of([&] { encode_wav_to_ogg_opus(in, path("x.opus"), 0); }),
            "failed to set bitrate: Passed argument violated Opus' specified requirements");

  // Refused before anything is written, in the words of every other road a file comes in by: a
  // rate the engine cannot play (a 1 Hz header once made a 5.5-hour proxy of 80 KB), an empty
  // take (a stream of no packets that players do not open), and a take whose proxy the others
  // could not decode into a WAV (4 GiB of 8-bit mono is 12 GiB at 24 bits; a sparse file).
  struct Refused {
    std::string wav, text;
  };
  const Refused refused[] = {
      {codec_test::write_sparse_wav(path("1hz.wav"), 1, 1, 16, 80000),
       "invalid WAV file: sample rate 1 Hz is outside 8000 to 384000 Hz"},
      {codec_test::write_sparse_wav(path("0hz.wav"), 2, 0, 16, 3840),
       "invalid WAV file: sample rate 0 Hz is outside 8000 to 384000 Hz"},
      {codec_test::write_sparse_wav(path("7999.wav"), 2, 7999, 16, 3840),
       "invalid WAV file: sample rate 7999 Hz is outside 8000 to 384000 Hz"},
      {codec_test::write_sparse_wav(path("384001.wav"), 2, 384001, 16, 3840),
       "invalid WAV file: sample rate 384001 Hz is outside 8000 to 384000 Hz"},
      {wav("empty.wav", 48000, 2, 0, [](std::size_t, int) { return 0.0f; }),
       "the take holds no audio: a WAV of 0 frames gets no proxy"},
      {codec_test::write_sparse_wav(path("huge.wav"), 1, 8000, 8, 0xFFFFFF00u),
       "create opus file: WAV data would exceed 4 GiB"},
  };
  const auto files = [&] {
    return std::distance(fs::directory_iterator(dir_), fs::directory_iterator());
  };
  const auto before = files();
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.wav);
    EXPECT_EQ(error_of([&] { encode_wav_to_ogg_opus(r.wav, path("r.opus"), 128000); }), r.text);
    EXPECT_EQ(files(), before) << "a file was left";
  }

  // A WAV whose file ends before its data chunk does encodes the frames that are there.
  const auto cut =
      wav("cut.wav", 44100, 2, 30000, [](std::size_t i, int) { return tone(i, 440, 44100); });
  auto cut_bytes = read_bytes(cut);
  cut_bytes.resize(cut_bytes.size() - 4000);  // 29500 frames left
  write_bytes(cut, cut_bytes);
  encode_wav_to_ogg_opus(cut, path("cut.opus"), 128000);
  decode_ogg_opus_to_wav(path("cut.opus"), path("cut.back.wav"), 44100);
  EXPECT_EQ(read_wav(path("cut.back.wav")).samples.size(), 29500u * 2);
}

TEST_F(OggOpusFiles, AProxyThatDoesNotFitLeavesNoFile) {
  const fs::path out = dir_ / "out";
  test::SmallTmpfs small(out, 64 * 1024);
  if (!small.mounted()) GTEST_SKIP() << small.why_not();
  // 10 s at 128 kbit/s is about 160 KB.
  const auto in =
      wav("long.wav", 48000, 2, 480000, [](std::size_t i, int) { return tone(i, 440, 48000); });
  // Which write meets the full disk depends on the file's buffer.
  const std::string e =
      error_of([&] { encode_wav_to_ogg_opus(in, (out / "p.opus").string(), 128000); });
  EXPECT_TRUE(e.starts_with("write ") &&
              e.ends_with("packet: No space left on device (os error 28)"))
      << e;
  EXPECT_TRUE(fs::is_empty(out));
}

// Rewrites the checksum of every page after an edit of the page at `page_offset`.
void fix_checksum(std::vector<std::uint8_t>& bytes, const PageInfo& p) {
  ogg_page og;
  og.header = bytes.data() + p.offset;
  og.header_len = 27 + p.segments;
  og.body = bytes.data() + p.offset + og.header_len;
  og.body_len = static_cast<long>(p.size) - og.header_len;
  ogg_page_checksum_set(&og);
}

TEST_F(OggOpusFiles, DecodeFailures) {
  const auto in =
      wav("in.wav", 48000, 2, 960 * 400, [](std::size_t i, int) { return tone(i, 440, 48000); });
  encode_wav_to_ogg_opus(in, path("good.opus"), 128000);
  const auto good = read_bytes(path("good.opus"));
  const auto pages = pages_of(good);
  ASSERT_GE(pages.size(), 5u);
  const PageInfo& mid = pages[3];

  struct Case {
    std::string name;
    std::function<std::vector<std::uint8_t>()> make;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"not an Ogg file", [] { return std::vector<std::uint8_t>(100, 'x'); },
       "missing OpusHead packet"},
      {"empty file", [] { return std::vector<std::uint8_t>(); }, "missing OpusHead packet"},
      {"wrong magic",
       [&] {
         auto b = good;
         b[pages[0].offset + 27 + pages[0].segments + 7] = 'X';
         fix_checksum(b, pages[0]);
         return b;
       },
       "invalid OpusHead packet"},
      {"three channels",
       [&] {
         auto b = good;
         b[pages[0].offset + 27 + pages[0].segments + 9] = 3;
         fix_checksum(b, pages[0]);
         return b;
       },
       "unsupported channel count in OpusHead: 3"},
      {"flipped byte in an audio page",
       [&] {
         auto b = good;
         b[mid.offset + mid.size / 2] ^= 0x55;
         return b;
       },
       "read ogg packet: corrupt Ogg data (bad page checksum or lost sync)"},
      {"audio page missing",
       [&] {
         auto b = good;
         b.erase(b.begin() + static_cast<std::ptrdiff_t>(mid.offset),
                 b.begin() + static_cast<std::ptrdiff_t>(mid.offset + mid.size));
         return b;
       },
       "read ogg packet: missing page in the Ogg stream (hole in the page sequence)"},
      {"cut inside the last page",
       [&] {
         auto b = good;
         b.resize(b.size() - 10);
         return b;
       },
       "read ogg packet: truncated Ogg page at the end of the data"},
      {"cut at a page boundary",
       [&] {
         // The last page that starts a packet of its own, and everything after it, is gone.
         std::size_t i = pages.size() - 1;
         while (i > 3 && pages[i - 1].ends_in_open_packet) --i;
         auto b = good;
         b.resize(pages[i].offset);
         return b;
       },
       "read ogg packet: the Ogg stream ends without its last page"},
      {"chained stream",
       [&] {
         auto b = good;
         b.insert(b.end(), good.begin(), good.end());
         return b;
       },
       "read ogg packet: the Ogg data goes on after the end of the stream"},
      {"cut after a page that ends inside a packet",
       [&] {
         // Drop every page after the first audio page that leaves a packet open.
         for (std::size_t i = 2; i < pages.size(); ++i) {
           if (pages[i].ends_in_open_packet) {
             auto b = good;
             b.resize(pages[i].offset + pages[i].size);
             return b;
           }
         }
         ADD_FAILURE() << "no page ends inside a packet";
         return good;
       },
       "read ogg packet: the Ogg stream ends inside a packet"},
  };
  for (const auto& c : cases) {
    write_bytes(path("bad.opus"), c.make());
    EXPECT_EQ(error_of([&] { decode_ogg_opus_to_wav(path("bad.opus"), path("bad.wav"), 48000); }),
              c.error)
        << c.name;
  }
  EXPECT_EQ(error_of([&] { decode_ogg_opus_to_wav(path("none.opus"), path("x.wav"), 48000); }),
            "open opus file: No such file or directory (os error 2)");
  EXPECT_EQ(error_of([&] { decode_ogg_opus_to_wav(path("good.opus"), path("x.wav"), 0); }),
            "failed to create resampler");
  EXPECT_EQ(error_of([&] {
              decode_ogg_opus_to_wav(path("good.opus"), path("no/dir/x.wav"), 48000);
            }).rfind("create WAV: No such file or directory (os error 2)", 0),
            0u);
}

// The reference command-line tools read our files without complaint, and we read theirs.
bool have_tool(const char* name) {
  return test::run_reference_tool("command -v " + std::string(name)).status == 0;
}
std::string run(const std::string& cmd, bool check_status = true) {
  const test::ShellRun r = test::run_reference_tool(cmd);
  if (check_status) {
    EXPECT_EQ(r.status, 0) << cmd << "\n" << r.output;
  }
  return r.output;
}
// A file's name for the tools.
std::string tool_path(const std::string& p) {
  return test::reference_path(p);
}

// opusinfo's warnings and errors.
std::vector<std::string> unexpected_warnings(const std::string& info) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while ((pos = info.find("WARNING", pos)) != std::string::npos) {
    const std::size_t end = info.find('\n', pos);
    out.push_back(info.substr(pos, end - pos));
    pos = end;
  }
  if (info.find("ERROR") != std::string::npos) out.push_back("ERROR in output");
  return out;
}

TEST_F(OggOpusFiles, ReferenceToolsAgree) {
  SORVANE_NEEDS_REFERENCE_TOOLS();
  if (!have_tool("opusinfo") || !have_tool("opusdec") || !have_tool("opusenc")) {
    GTEST_SKIP() << "opus-tools not installed";
  }
  for (std::size_t frames : {std::size_t{1}, std::size_t{960 * 3 + 7}, std::size_t{48000 * 3}}) {
    SCOPED_TRACE(frames);
    const auto in =
        wav("in.wav", 48000, 2, frames, [](std::size_t i, int) { return tone(i, 440, 48000); });
    encode_wav_to_ogg_opus(in, path("ours.opus"), 128000);
    const auto info = run("opusinfo " + tool_path(path("ours.opus")), /*check_status=*/false);
    EXPECT_TRUE(unexpected_warnings(info).empty()) << info;
    run("opusdec --quiet --rate 48000 " + tool_path(path("ours.opus")) + " " +
        tool_path(path("theirs.wav")));
    decode_ogg_opus_to_wav(path("ours.opus"), path("ours.wav"), 48000);
    EXPECT_EQ(read_wav(path("theirs.wav")).samples.size(),
              read_wav(path("ours.wav")).samples.size());
  }

  // A file written by opusenc (pre-skip, its own tags, its own paging) decodes.
  const auto in = wav("in44.wav", 44100, 2, 44100,
                      [](std::size_t i, int ch) { return tone(i, ch ? 660 : 440, 44100); });
  run("opusenc --quiet --bitrate 128 " + tool_path(in) + " " + tool_path(path("theirs.opus")));
  decode_ogg_opus_to_wav(path("theirs.opus"), path("theirs.back.wav"), 44100);
  const auto got = read_wav(path("theirs.back.wav"));
  EXPECT_EQ(got.channels, 2);
  EXPECT_EQ(got.sample_rate, 44100u);
  EXPECT_GT(best_snr_db(read_wav(in).samples, got.samples, 2, 1200), kMinSnrDb);
}

}  // namespace
}  // namespace sorvane
