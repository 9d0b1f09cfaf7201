/*
 * Builds WAV files in memory or on disk, damages or alters some of them, and checks what the WAV
 * reader, prober and writer make of them. Header rules are tested by editing a small image,
 * turning it into bytes and comparing the decoded samples or the full error text. Files that go
 * through a temporary directory are also read with libsndfile, and one with sox when the reference
 * tools run, so that reader and writer are not judged only against each other. A writer or
 * libsndfile handle has to be finalized or closed before its file is read back, which is why
 * writing mostly sits in its own inner scope.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <limits>

#include "codec_fixtures.hpp"
#include "codecs/wav.hpp"
#include "reference_tools.hpp"
#include "test_platform.hpp"
#include "util/audio_error.hpp"

using namespace sorvane;
using codec_test::TempDir;
using codec_test::WavImage;

namespace {

// Returns the text of the decoding error so that callers can compare it in one line. The kind is
// checked with EXPECT, so a wrong kind is reported and the text is still returned and compared.
// Bytes that decode without error give "<decoded>", which matches none of the expected texts and
// so fails the caller's comparison. Exceptions other than AudioError pass through to the test.
std::string decode_error(const std::vector<std::uint8_t>& bytes) {
  try {
    decode_wav_bytes(bytes);
  } catch (const AudioError& e) {
    EXPECT_EQ(e.kind(), AudioError::Kind::InvalidWav);
    return e.what();
  }
  return "<decoded>";
}

// Packs integers as little-endian samples of the given byte width, lowest byte first. Higher bits
// are simply dropped, so negative values come out in two's complement: -1000 at width 2 is 0xFC18
// and gives the bytes 0x18, 0xFC.
std::vector<std::uint8_t> le_bytes(std::initializer_list<std::int64_t> values, int width) {
  std::vector<std::uint8_t> out;
  for (std::int64_t v : values)
    for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return out;
}

}  // namespace

// Each table row breaks a valid image in one place and names the text that must result. The fields
// are often set together so that the check under test is the one that fires, and not another one.
TEST(WavHeader, EveryRuleHasItsText) {
  struct Case {
    const char* name;
    // Receives a fresh image whose data is already filled in, and changes just what the case
    // needs.
    std::function<void(WavImage&)> edit;
    const char* text;
  };
  const std::string ill = "Ill-formed WAVE file: ";
  const std::vector<Case> cases = {
      {"no RIFF", [](WavImage& w) { w.riff = "RIFX"; }, "no RIFF tag found"},
      {"no WAVE", [](WavImage& w) { w.wave = "AVI "; }, "no WAVE tag found"},
      {"data before fmt", [](WavImage& w) { w.fmt_first = false; }, "missing fmt chunk"},
      {"zero channels", [](WavImage& w) { w.channels = 0, w.block_align = 4; },
       "file contains zero channels"},
      {"bits 0", [](WavImage& w) { w.bits = 0, w.block_align = 4; }, "bits per sample is 0"},
      {"bits 12", [](WavImage& w) { w.bits = 12, w.block_align = 4; },
       "bits per sample is not a multiple of 8"},
      {"byte rate", [](WavImage& w) { w.byte_rate = 1234; }, "inconsistent fmt chunk"},
      {"bits exceed container", [](WavImage& w) { w.bits = 24, w.block_align = 4; },
       "sample bits exceeds size of sample"},
      {"fmt too short", [](WavImage& w) { w.fmt_len = 14; }, "invalid fmt chunk size"},
      {"block align of 5 bytes for 2 channels", [](WavImage& w) { w.block_align = 5; },
       "block align is not a whole sample per channel"},
      {"16-bit mono in blocks of 6 bytes", [](WavImage& w) { w.channels = 1, w.block_align = 6; },
       "block align does not match bits per sample"},
      {"32-bit WAVEFORMATEX PCM",
       [](WavImage& w) {
         // The 18 bytes are the 16 basic ones plus a two-byte extension size, here 0.
         w.bits = 32, w.fmt_len = 18, w.fmt_extra = {0, 0};
       },
       "bits per sample is not 8 or 16"},
      {"PCM fmt of 20 bytes",
       [](WavImage& w) {
         w.fmt_len = 20, w.fmt_extra = {0, 0, 0, 0};
       },
       "unexpected fmt chunk size"},
      {"extensible cbSize",
       [](WavImage& w) {
         w.tag = 0xFFFE, w.fmt_len = 40, w.fmt_extra = codec_test::extensible(16, 1, 20);
       },
       "unexpected WAVEFORMATEXTENSIBLE size"},
      {"extensible too short",
       [](WavImage& w) {
         // The extension size claims 22 more bytes, but an 18-byte chunk ends right after that
         // size field.
         w.tag = 0xFFFE, w.fmt_len = 18, w.fmt_extra = {22, 0};
       },
       "unexpected fmt chunk size"},
      {"float cbSize",
       [](WavImage& w) {
         w.tag = 3, w.bits = 32, w.fmt_len = 18, w.fmt_extra = {2, 0};
       },
       "unexpected WAVEFORMATEX size"},
      {"16-bit float", [](WavImage& w) { w.tag = 3; }, "bits per sample is not 32"},
      {"odd data length",
       [](WavImage& w) {
         // Three bytes are one and a half 16-bit samples.
         w.data = {0, 0, 0};
       },
       "data chunk length is not a multiple of sample size"},
      {"partial frame",
       [](WavImage& w) {
         // Two bytes are one whole 16-bit sample but only half of a 4-byte stereo frame, so this
         // gets past the sample-size rule and meets the frame rule.
         w.data = {0, 0};
       },
       "invalid data chunk length"},
  };
  for (const auto& c : cases) {
    WavImage w;
    // Eight bytes are two whole stereo frames, so the data length is no reason for an error unless
    // a case changes it. The edit has to come after this line, or the two cases that set their own
    // data would be overwritten.
    w.data = std::vector<std::uint8_t>(8, 0);
    c.edit(w);
    EXPECT_EQ(decode_error(w.bytes()), "invalid WAV file: " + ill + c.text) << c.name;
  }

  // A compressed format is named as such before its fields are held to PCM's rules (ADPCM's
  // byte rate is not block align x rate), also inside the extensible form.
  WavImage adpcm;
  adpcm.tag = 2;
  // Four bits would also break the rule that bits are a multiple of 8, so the expected text shows
  // that the format tag is judged first.
  adpcm.bits = 4, adpcm.block_align = 1024, adpcm.byte_rate = 24576;
  EXPECT_EQ(decode_error(adpcm.bytes()),
            "invalid WAV file: The wave format of the file is not supported.");
  // The copy keeps the ADPCM field values and moves the format number 2 from the tag into the
  // extension, with 0xFFFE as the tag.
  WavImage ext_adpcm = adpcm;
  ext_adpcm.tag = 0xFFFE, ext_adpcm.fmt_len = 40,
  ext_adpcm.fmt_extra = codec_test::extensible(4, 2);
  EXPECT_EQ(decode_error(ext_adpcm.bytes()),
            "invalid WAV file: The wave format of the file is not supported.");
  WavImage rf64;
  rf64.riff = "RF64";
  EXPECT_EQ(decode_error(rf64.bytes()),
            "invalid WAV file: RF64 files (WAV with 64-bit lengths) are not supported");
  // 32-bit floats in a wider container (this once sent the bulk reader into an endless loop).
  WavImage wide_float;
  wide_float.tag = 3;
  wide_float.bits = 32;
  wide_float.channels = 1;
  wide_float.block_align = 0xFFFF;
  // Exactly one block of data, so the length is a whole number of frames and cannot be what is
  // refused.
  wide_float.data = std::vector<std::uint8_t>(0xFFFF, 0);
  EXPECT_EQ(decode_error(wide_float.bytes()),
            "invalid WAV file: The wave format of the file is not supported.");
  // Integers wider than 32 bits parse, but no sample of them can be read.
  WavImage wide_int;
  wide_int.bits = 48;
  wide_int.channels = 1;
  // Twelve bytes make two 6-byte samples. The header is accepted, and the error comes from reading
  // the samples.
  wide_int.data = std::vector<std::uint8_t>(12, 0);
  EXPECT_EQ(decode_error(wide_int.bytes()),
            "invalid WAV file: The sample has more bits than the destination type.");
  WavImage other_subformat;
  other_subformat.tag = 0xFFFE;
  other_subformat.fmt_len = 40;
  other_subformat.fmt_extra = codec_test::extensible(16, 2);
  EXPECT_EQ(decode_error(other_subformat.bytes()),
            "invalid WAV file: The wave format of the file is not supported.");

  // A header cut short fails with the I/O text (a data chunk that the file ends inside reads
  // what is there: WavRead.AFileShorterThanItsHeaderReadsWhatIsThere).
  auto whole = WavImage{}.bytes();
  // Thirty bytes take in the 12-byte RIFF header, the 8-byte fmt chunk header and 10 of the 16 fmt
  // bytes, so the cut falls inside the fmt fields.
  EXPECT_EQ(decode_error({whole.begin(), whole.begin() + 30}),
            "invalid WAV file: failed to fill whole buffer");
  // No data chunk at all.
  auto no_data = WavImage{}.bytes();
  // The last eight bytes of this image are the tag and length of its data chunk. Without them the
  // reader runs out of bytes while looking for the next chunk, hence the same text as for a cut
  // header.
  no_data.resize(no_data.size() - 8);
  EXPECT_EQ(decode_error(no_data), "invalid WAV file: failed to fill whole buffer");
}

TEST(WavHeader, PlaceholderDataLengthsReadToTheEndOfTheFile) {
  // Writers that stream to a pipe leave the data length at 0 or 0xFFFFFFFF (and the RIFF length
  // unfilled too): the frames run to the end of the file, a trailing partial frame left out. A
  // length of 0 in a file whose RIFF length covers it exactly is a real empty data chunk.
  std::vector<std::uint8_t> frames;
  // 1000 stereo frames. The largest value is 1999 * 7 = 13993, which fits a signed 16-bit sample,
  // so a sample's value tells its position.
  for (int i = 0; i < 1000 * 2; ++i) codec_test::put16(frames, static_cast<std::uint16_t>(i * 7));
  struct Case {
    const char* name;
    std::uint32_t data_len;
    std::int64_t riff_len;  // -1: the true length
    bool list_after;        // a LIST chunk follows the data
    std::uint64_t frames;
  };
  // The RIFF length of 36 is what a file without any data would state: 4 bytes for "WAVE", 24 for
  // the fmt chunk and 8 for the data header. The unsigned 0xFFFFFFFF becomes 4294967295 in the
  // 64-bit field, so it is not mistaken for the -1 that asks for the true length.
  const Case cases[] = {
      {"zero, RIFF unfilled", 0, 0, false, 1000},
      {"zero, RIFF of the header alone", 0, 36, false, 1000},
      {"all ones", 0xFFFFFFFFu, 0xFFFFFFFFu, false, 1000},
      {"all ones, RIFF filled", 0xFFFFFFFFu, -1, false, 1000},
      {"a real empty chunk with a LIST after it", 0, -1, true, 0},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WavImage img;
    img.data = frames;
    img.data.push_back(0x55);  // half a sample
    if (c.list_after) img.data.clear();
    auto b = img.bytes();
    const std::size_t data_at = 12 + 8 + 16 + 8;  // RIFF header, fmt chunk, "data" tag
    // The patch below relies on fixed offsets, so the test stops here if the layout of the image
    // ever changes.
    ASSERT_EQ(std::memcmp(b.data() + data_at - 8, "data", 4), 0);
    // Overwrites the length that the image builder filled in, leaving the frames themselves
    // untouched.
    std::memcpy(b.data() + data_at - 4, &c.data_len, 4);
    if (c.list_after) {
      codec_test::put_tag(b, "LIST");
      codec_test::put32(b, 4);
      codec_test::put_tag(b, "INFO");
    }
    // Has to be worked out after the LIST chunk is appended, since the true RIFF length covers it.
    // The 8 bytes left out are the RIFF tag and the length field itself.
    const std::uint32_t riff = c.riff_len < 0 ? static_cast<std::uint32_t>(b.size() - 8)
                                              : static_cast<std::uint32_t>(c.riff_len);
    std::memcpy(b.data() + 4, &riff, 4);
    const WavData d = decode_wav_bytes(b);
    EXPECT_EQ(d.samples.size(), c.frames * 2);
    if (c.frames > 0) {
      // The fourth sample is 3 * 7 = 21, which shows that reading began at the first data byte.
      // The last sample, checked next, shows that the stray byte after the frames was dropped.
      EXPECT_EQ(d.samples[3], wav_int_to_f32(21, 16));
      EXPECT_EQ(d.samples.back(), wav_int_to_f32(1999 * 7, 16));
    }
    codec_test::write_file(dir.file("p.wav"), b);
    // The prober must reach the same frame count from the file as the decoder did from memory.
    EXPECT_EQ(probe_wav_info(dir.file("p.wav"), 10).frames, c.frames);
  }
}

// A reader that skipped only the 3 stated bytes would look for the next tag one byte early, at the
// pad, and miss the data chunk.
TEST(WavHeader, SkipsUnknownChunksWithTheirPadByte) {
  WavImage w;
  codec_test::put_tag(w.chunks_before, "LIST");
  codec_test::put32(w.chunks_before, 3);
  w.chunks_before.insert(w.chunks_before.end(), {'a', 'b', 'c', 0});  // odd length + pad
  w.data = le_bytes({1000, -1000}, 2);
  const WavData d = decode_wav_bytes(w.bytes());
  ASSERT_EQ(d.samples.size(), 2u);
  EXPECT_EQ(d.samples[0], 1000.0f / 32768.0f);

  // The reader exposes what the engine needs to stream the file.
  const auto bytes = w.bytes();
  WavReader r = WavReader::from_bytes(bytes);
  // RIFF header, fmt chunk, LIST chunk with its pad byte, and data chunk header: the samples start
  // at byte 56.
  EXPECT_EQ(r.header().data_offset, 12u + 24u + 12u + 8u);
  EXPECT_EQ(r.header().num_frames(), 1u);
  EXPECT_EQ(r.header().block_align, 4u);
}

TEST(WavRead, EverySampleFormatDecodesExactly) {
  struct Case {
    const char* name;
    std::uint16_t tag, bits, block;
    std::vector<std::uint8_t> ext;
    std::vector<std::uint8_t> data;
    std::vector<float> expect;
  };
  const float f15 = 1.5f, fnan = std::numeric_limits<float>::quiet_NaN();
  std::vector<std::uint8_t> fdata(8);
  std::memcpy(fdata.data(), &f15, 4);
  std::memcpy(fdata.data() + 4, &fnan, 4);
  // Integers are divided by 2^(bits - 1). 8-bit samples are unsigned with 128 as silence, so 255
  // gives 127/128. With 24 valid bits in a 32-bit container the value sits in the upper bits: a
  // stored 256 is one 24-bit step, 1/8388608. INT32_MAX rounds up to 2^31 as a float, so that
  // sample is expected to be exactly 1.0.
  const std::vector<Case> cases = {
      {"8-bit", 1, 8, 1, {}, {0, 128, 255}, {-1.0f, 0.0f, 127.0f / 128.0f}},
      {"16-bit",
       1,
       16,
       2,
       {},
       le_bytes({-32768, 32767, 1}, 2),
       {-1.0f, 32767.0f / 32768.0f, 1.0f / 32768.0f}},
      {"24-bit",
       1,
       24,
       3,
       {},
       le_bytes({-8388608, 8388607, -1}, 3),
       {-1.0f, 8388607.0f / 8388608.0f, -1.0f / 8388608.0f}},
      {"32-bit",
       1,
       32,
       4,
       {},
       le_bytes({INT32_MIN, INT32_MAX, 256}, 4),
       {-1.0f, static_cast<float>(INT32_MAX) / 2147483648.0f, 256.0f / 2147483648.0f}},
      {"24-bit extensible",
       0xFFFE,
       24,
       3,
       codec_test::extensible(24, 1),
       le_bytes({-8388608, 4194304, 0}, 3),
       {-1.0f, 0.5f, 0.0f}},
      {"24 valid bits in 32",
       0xFFFE,
       32,
       4,
       codec_test::extensible(24, 1),
       le_bytes({-8388608LL * 256, 4194304LL * 256, 256}, 4),
       {-1.0f, 0.5f, 1.0f / 8388608.0f}},
  };
  for (const auto& c : cases) {
    WavImage w;
    w.channels = 1;
    w.tag = c.tag;
    w.bits = c.bits;
    w.block_align = c.block;
    // An empty extension means the plain fmt chunk; otherwise the chunk grows to the 40 bytes of
    // the extensible form.
    if (!c.ext.empty()) w.fmt_len = 40, w.fmt_extra = c.ext;
    w.data = c.data;
    const WavData d = decode_wav_bytes(w.bytes());
    EXPECT_EQ(d.samples, c.expect) << c.name;
    EXPECT_EQ(d.channels, 1) << c.name;
  }

  // Float files are taken as stored: no clamping, NaN kept.
  for (auto [tag, ext] : {std::pair{std::uint16_t{3}, std::vector<std::uint8_t>{}},
                          std::pair{std::uint16_t{0xFFFE}, codec_test::extensible(32, 3)}}) {
    WavImage w;
    w.channels = 2;
    w.tag = tag;
    w.bits = 32;
    if (!ext.empty()) w.fmt_len = 40, w.fmt_extra = ext;
    // The 1.5 and the NaN make one stereo frame.
    w.data = fdata;
    const WavData d = decode_wav_bytes(w.bytes());
    ASSERT_EQ(d.samples.size(), 2u);
    EXPECT_EQ(d.samples[0], 1.5f);
    // NaN is unequal even to itself, so this sample cannot go through the vector comparison used
    // for the integer formats.
    EXPECT_TRUE(std::isnan(d.samples[1]));
  }
}

// Files written by another tool at test time, each read by it and by us.
namespace {

// Holds a libsndfile handle and closes it at the end of the scope. A failed open leaves the handle
// null, which the users check before going on. For reading, the format stays 0 as libsndfile asks,
// and the library fills in the info.
struct SndFile {
  SF_INFO info{};
  SNDFILE* sf = nullptr;
  SndFile(const std::string& path, int mode, int format = 0, int channels = 0, int rate = 0) {
    info.format = format, info.channels = channels, info.samplerate = rate;
    sf = sf_open(path.c_str(), mode, &info);
  }
  ~SndFile() {
    // For a written file, closing also completes the header, so a writing handle must go out of
    // scope before anything reads the file.
    if (sf) sf_close(sf);
  }
};

// Reads a whole file through libsndfile as interleaved floats. A file that cannot be opened gives
// an empty vector, which then fails the caller's comparison.
std::vector<float> sndfile_floats(const std::string& path) {
  SndFile f(path, SFM_READ);
  if (!f.sf) return {};
  std::vector<float> v(static_cast<std::size_t>(f.info.frames * f.info.channels));
  // Shrinks the result to the frames actually delivered, in case they are fewer than the header
  // led libsndfile to announce.
  v.resize(static_cast<std::size_t>(sf_readf_float(f.sf, v.data(), f.info.frames)) *
           static_cast<std::size_t>(f.info.channels));
  return v;
}

}  // namespace

TEST(WavRead, DoubleFloatFilesReadAsTheirToolsReadThem) {
  // 64-bit float files as libsndfile writes them (the plain float form with a fact chunk, and the
  // extensible form), values beyond full scale kept, rounded to 32-bit floats.
  TempDir dir;
  for (const auto& [major, channels] :
       {std::pair{SF_FORMAT_WAV, 1}, std::pair{SF_FORMAT_WAV, 2}, std::pair{SF_FORMAT_WAVEX, 2}}) {
    SCOPED_TRACE(fmt::format("{:x} {}ch", major, channels));
    const std::string path = dir.file("d.wav");
    std::vector<double> in(3001u * static_cast<std::size_t>(channels));
    // The peak of 1.25 is reached in both the mono and the stereo runs, so a reader that clamped
    // to full scale would be caught.
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = 1.25 * std::sin(0.001 * (i + 0.3));
    {
      SndFile out(path, SFM_WRITE, major | SF_FORMAT_DOUBLE, channels, 44100);
      ASSERT_NE(out.sf, nullptr) << sf_strerror(nullptr);
      ASSERT_EQ(sf_write_double(out.sf, in.data(), static_cast<sf_count_t>(in.size())),
                static_cast<sf_count_t>(in.size()));
    }
    const std::vector<float> theirs = sndfile_floats(path);
    // Stops here if libsndfile could not read the file back, before its first sample is used
    // below.
    ASSERT_EQ(theirs.size(), in.size());
    const WavData ours = read_wav_samples(path);
    EXPECT_EQ(ours.samples, theirs);
    EXPECT_EQ(ours.channels, channels);
    EXPECT_EQ(ours.sample_rate, 44100u);
    // Frames, not samples: the count stays 3001 for both mono and stereo.
    EXPECT_EQ(probe_wav_info(path, 100).frames, 3001u);
    // The sample-by-sample reader must convert 64-bit floats to the same values as the whole-file
    // read.
    WavReader r = WavReader::open(path);
    EXPECT_EQ(r.spec().bits_per_sample, 64);
    float x = 0;
    ASSERT_TRUE(r.next_f32(x));
    EXPECT_EQ(x, theirs[0]);
  }
}

TEST(WavRead, FormatsOfOtherToolsHaveOneTrueText) {
  // ADPCM and RF64 as libsndfile writes them.
  TempDir dir;
  struct Case {
    int format;
    const char* text;
  };
  const Case cases[] = {
      {SF_FORMAT_WAV | SF_FORMAT_MS_ADPCM,
       "invalid WAV file: The wave format of the file is not supported."},
      {SF_FORMAT_WAV | SF_FORMAT_IMA_ADPCM,
       "invalid WAV file: The wave format of the file is not supported."},
      {SF_FORMAT_RF64 | SF_FORMAT_PCM_16,
       "invalid WAV file: RF64 files (WAV with 64-bit lengths) are not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string path = dir.file("o.wav");
    {
      SndFile out(path, SFM_WRITE, c.format, 2, 48000);
      ASSERT_NE(out.sf, nullptr) << sf_strerror(nullptr);
      std::vector<short> s(2 * 5000, 1000);
      sf_write_short(out.sf, s.data(), static_cast<sf_count_t>(s.size()));
    }
    try {
      read_wav_samples(path);
      // Records the failure without leaving the test, so the remaining formats are still tried.
      ADD_FAILURE() << "decoded";
    } catch (const AudioError& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
}

TEST(WavRead, AFileShorterThanItsHeaderReadsWhatIsThere) {
  // What a recorder that crashed leaves: a header stating 20,011 frames over 10,000 whole ones
  // and part of the next. Every reader takes the whole frames that are there, as libsndfile and
  // sox do, from a file and from memory.
  TempDir dir;
  const std::string path = dir.file("cut.wav");
  {
    auto w = WavWriter::create(path, {2, 44100, 16, WavSampleFormat::Int});
    std::vector<std::int32_t> v(2 * 20011);
    // The values run from -9000 to 10999, inside the 16-bit range that write_i32 enforces.
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::int32_t>(i % 20000) - 9000;
    w.write_i32(v);
    w.finalize();
  }
  auto bytes = codec_test::read_file(path);
  // 44 header bytes, 10000 frames of 4 bytes, then 3 bytes of the next frame. Those 3 bytes hold
  // one whole sample and half of another, and both must be dropped, which leaves 20000 samples and
  // not 20001.
  bytes.resize(44 + 10000 * 4 + 3);
  codec_test::write_file(path, bytes);

  WavReader r = WavReader::open(path);
  EXPECT_EQ(r.header().num_frames(), 10000u);
  // The header keeps both numbers: the frames that are there and the frames that were promised.
  // The log line below is built from the two.
  EXPECT_EQ(r.header().stated_frames, 20011u);
  EXPECT_TRUE(r.header().shorter_than_stated());
  const WavData ours = read_wav_samples(path);
  EXPECT_EQ(ours.samples.size(), 20000u);
  EXPECT_EQ(ours.samples, sndfile_floats(path));
  EXPECT_EQ(decode_wav_bytes(bytes).samples, ours.samples);
  EXPECT_EQ(probe_wav_info(path, 100).frames, 10000u);
  // sox copies the same frames out of it.
  if (sorvane::test::reference_tools_run()) {
    const std::string copy = dir.file("sox.wav");
    const auto sox =
        sorvane::test::run_reference_tool("sox -q " + sorvane::test::reference_path(path) + " " +
                                          sorvane::test::reference_path(copy));
    ASSERT_EQ(sox.status, 0) << sox.output;
    EXPECT_EQ(read_wav_samples(copy).samples, ours.samples);
  }

  // The line the commands write, once each, and none for a whole file.
  ::testing::internal::CaptureStderr();
  log_if_shorter_than_header(path, r.header());
  log_if_shorter_than_header(path, WavReader::from_bytes(WavImage{}.bytes()).header());
  // The whole captured text is compared, so any output from the second call, on a complete file,
  // would fail the test as well.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[audio] " + path +
                ": the file is shorter than its header: 10000 of 20011 frames are there, reading "
                "those\n");
}

TEST(WavRead, MissingFileCarriesTheSystemText) {
  TempDir dir;
  try {
    read_wav_samples(dir.file("absent.wav"));
    // FAIL returns from the test and does not throw, so the catch below cannot swallow it.
    FAIL();
  } catch (const AudioError& e) {
    EXPECT_STREQ(e.what(),
                 "invalid WAV file: cannot read file: No such file or directory (os error 2)");
  }
  try {
    probe_wav_info(dir.file("absent.wav"), 10);
    FAIL();
  } catch (const AudioError& e) {
    EXPECT_STREQ(e.what(),
                 "invalid WAV file: cannot read file: No such file or directory (os error 2)");
  }
  // The streaming reader reports the bare text, for callers that add their own step.
  try {
    WavReader::open(dir.file("absent.wav"));
    FAIL();
  } catch (const WavError& e) {
    EXPECT_STREQ(e.what(), "No such file or directory (os error 2)");
  }
}

TEST(WavRead, SeekAndPartialReads) {
  TempDir dir;
  const std::string path = dir.file("ramp.wav");
  {
    auto w = WavWriter::create(path, {2, 44100, 16, WavSampleFormat::Int});
    std::vector<std::int32_t> ramp(2 * 20000);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<std::int32_t>(i % 30000);
    w.write_i32(ramp);
    w.finalize();
  }
  WavReader r = WavReader::open(path);
  EXPECT_EQ(r.header().num_frames(), 20000u);
  // Positions count frames while next_i32 hands out single samples, so the next value is sample
  // 12345 * 2 = 24690, the first channel of that frame.
  r.seek_frame(12345);
  std::int32_t v = 0;
  ASSERT_TRUE(r.next_i32(v));
  EXPECT_EQ(v, static_cast<std::int32_t>((12345 * 2) % 30000));
  r.seek_frame(1u << 30);  // clamped to the end
  EXPECT_EQ(r.remaining(), 0u);
  // A regular end of data is reported by returning false; an exception is kept for data that goes
  // missing.
  EXPECT_FALSE(r.next_i32(v));

  // Cut the file inside its data after it was opened: the "some" read keeps what was there and
  // names the fault, the other reads fail with it.
  const auto bytes = codec_test::read_file(path);
  // Room for 80000 samples, twice what the file holds, so the reads below are bound to reach the
  // cut.
  std::vector<float> buf(4 * 20000);
  float x;
  for (int form = 0; form < 3; ++form) {
    SCOPED_TRACE(form);
    // Restores the whole file, because the previous round cut it. The reader has to be opened
    // before the next cut: a file already short when opened just has its frame count lowered and
    // gives no error.
    codec_test::write_file(path, bytes);
    WavReader cut = WavReader::open(path);
    ::truncate(path.c_str(), 44 + 20001);  // 10000 whole samples and half of one
    std::string err;
    if (form == 0) {
      // 20001 bytes of data remain, so 10000 samples arrive and the odd byte is not delivered.
      EXPECT_EQ(cut.read_f32_some(buf, err), 10000u);
      EXPECT_EQ(err, "failed to fill whole buffer");
    } else if (form == 1) {
      EXPECT_THROW(cut.read_f32(buf), WavError);
    } else {
      std::int32_t i;
      // The loop ends either with the expected exception or with false, and false would fail the
      // check.
      EXPECT_THROW(
          {
            while (cut.next_i32(i)) {
            }
          },
          WavError);
    }
  }
  // Sample type mismatches.
  WavReader ints = WavReader::open(path);
  EXPECT_THROW(ints.next_raw_f32(x), WavError);
}

TEST(WavWrite, FloatToI24Table) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Values are clamped to full scale, multiplied by 8388607 and cut toward zero. Thus 0.5 gives
  // 4194303.5 and then 4194303, -1e-7 sized values vanish, and -1.2e-7 gives about -1.007 and then
  // -1. The scale is the same on both sides, so -1.0 becomes -8388607 and not -8388608.
  const std::vector<std::pair<float, std::int32_t>> table = {
      {1.5f, 8388607},   {1.0f, 8388607}, {-1.0f, -8388607}, {-3.0f, -8388607}, {0.5f, 4194303},
      {-0.5f, -4194303}, {nan, 0},        {0.0f, 0},         {1e-7f, 0},        {-1.2e-7f, -1}};
  for (auto [x, v] : table) EXPECT_EQ(f32_to_i24(x), v) << x;

  TempDir dir;
  const std::string path = dir.file("take.wav");
  std::vector<float> in;
  for (auto [x, v] : table) in.push_back(x);
  {
    auto w = WavWriter::create(path, {2, 48000, 24, WavSampleFormat::Int});
    w.write_f32_as_i24(in);
    w.finalize();
  }
  const auto b = codec_test::read_file(path);
  // The header is 12 bytes of RIFF, 8 + 40 of fmt and 8 of data header. Ten samples of 3 bytes
  // make an even 30, so no pad byte follows.
  ASSERT_EQ(b.size(), 68u + in.size() * 3);
  EXPECT_EQ(codec_test::get16(b, 20), 0xFFFE);
  EXPECT_EQ(codec_test::get32(b, 16), 40u);
  EXPECT_EQ(codec_test::get16(b, 32), 6u);  // block align
  // 48000 frames a second of 6 bytes each.
  EXPECT_EQ(codec_test::get32(b, 28), 288000u);
  EXPECT_EQ(codec_test::get16(b, 38), 24u);  // valid bits
  EXPECT_EQ(codec_test::get32(b, 40), 3u);   // channel mask
  EXPECT_EQ(b[44], 1);                       // integer PCM sub-format

  // An independent reader sees the same integers.
  SF_INFO info{};
  SNDFILE* sf = sf_open(path.c_str(), SFM_READ, &info);
  ASSERT_NE(sf, nullptr);
  EXPECT_EQ(info.format & SF_FORMAT_SUBMASK, SF_FORMAT_PCM_24);
  std::vector<int> got(in.size());
  ASSERT_EQ(sf_read_int(sf, got.data(), static_cast<sf_count_t>(got.size())),
            static_cast<sf_count_t>(got.size()));
  sf_close(sf);
  // sf_read_int places a 24-bit sample in the upper bits of a 32-bit int, so shifting right by 8
  // gives back the stored value with its sign.
  for (std::size_t i = 0; i < table.size(); ++i) EXPECT_EQ(got[i] >> 8, table[i].second) << i;
}

TEST(WavWrite, HeadersByFormatAndIndependentReadBack) {
  TempDir dir;
  struct Case {
    WavSpec spec;
    std::size_t header;
    std::uint16_t tag;
    int sf_subformat;
  };
  // Mono and stereo files of 8 or 16 bits get the plain 44-byte header. More than two channels,
  // 32-bit integers or floats lead to the extensible one of 68 bytes.
  const std::vector<Case> cases = {
      {{1, 44100, 8, WavSampleFormat::Int}, 44, 1, SF_FORMAT_PCM_U8},
      {{2, 44100, 16, WavSampleFormat::Int}, 44, 1, SF_FORMAT_PCM_16},
      {{3, 44100, 16, WavSampleFormat::Int}, 68, 0xFFFE, SF_FORMAT_PCM_16},
      {{2, 96000, 32, WavSampleFormat::Int}, 68, 0xFFFE, SF_FORMAT_PCM_32},
      {{2, 48000, 32, WavSampleFormat::Float}, 68, 0xFFFE, SF_FORMAT_FLOAT},
  };
  for (const auto& c : cases) {
    const std::string path = dir.file("h.wav");
    const std::size_t n = 1001u * c.spec.channels;  // odd byte count for 8-bit mono
    std::vector<float> ref(n);
    {
      auto w = WavWriter::create(path, c.spec);
      for (std::size_t i = 0; i < n; ++i) {
        const double s = std::sin(static_cast<double>(i) * 0.01) * 0.9;
        if (c.spec.sample_format == WavSampleFormat::Float) {
          ref[i] = static_cast<float>(s);
          w.write_f32(ref[i]);
        } else {
          const double scale = std::ldexp(1.0, c.spec.bits_per_sample - 1);
          const auto v = static_cast<std::int32_t>(s * (scale - 1));
          // The reference is taken from the rounded integer, not from the sine, so the loss from
          // rounding to the file's bit depth does not count as an error later.
          ref[i] = wav_int_to_f32(v, c.spec.bits_per_sample);
          w.write_i32(v);
        }
      }
      w.finalize();
    }
    const auto b = codec_test::read_file(path);
    const std::size_t bytes = n * (c.spec.bits_per_sample / 8);
    // The pad byte counts toward the file size and the RIFF length but not toward the data length.
    // For 8-bit mono the file has 44 + 1001 + 1 = 1046 bytes, the RIFF length is 1038 and the data
    // length 1001.
    EXPECT_EQ(b.size(), c.header + bytes + (bytes & 1)) << c.header;
    EXPECT_EQ(codec_test::get16(b, 20), c.tag);
    EXPECT_EQ(codec_test::get32(b, 4), b.size() - 8);
    EXPECT_EQ(codec_test::get32(b, c.header - 4), bytes);
    if (c.spec.sample_format == WavSampleFormat::Float) {
      // The pass and import layout, field by field.
      EXPECT_EQ(codec_test::get32(b, 16), 40u);
      EXPECT_EQ(codec_test::get16(b, 22), 2u);
      EXPECT_EQ(codec_test::get32(b, 24), 48000u);
      EXPECT_EQ(codec_test::get32(b, 28), 48000u * 8);
      EXPECT_EQ(codec_test::get16(b, 32), 8u);
      EXPECT_EQ(codec_test::get16(b, 34), 32u);
      EXPECT_EQ(codec_test::get16(b, 36), 22u);
      EXPECT_EQ(codec_test::get16(b, 38), 32u);
      EXPECT_EQ(codec_test::get32(b, 40), 3u);
      const std::vector<std::uint8_t> guid = {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                              0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
      // The sub-format takes up bytes 44 to 59 and ends the fmt chunk, so the data tag must follow
      // at byte 60.
      EXPECT_TRUE(std::equal(guid.begin(), guid.end(), b.begin() + 44));
      EXPECT_EQ(std::string(b.begin() + 60, b.begin() + 64), "data");
    }

    SF_INFO info{};
    SNDFILE* sf = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(sf, nullptr) << sf_strerror(nullptr);
    EXPECT_EQ(info.format & SF_FORMAT_SUBMASK, c.sf_subformat);
    EXPECT_EQ(info.channels, c.spec.channels);
    EXPECT_EQ(info.samplerate, static_cast<int>(c.spec.sample_rate));
    std::vector<float> got(n);
    // Asks libsndfile to scale integer samples to the range of -1 to 1, the scale the reference
    // values use.
    sf_command(sf, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
    ASSERT_EQ(sf_read_float(sf, got.data(), static_cast<sf_count_t>(n)),
              static_cast<sf_count_t>(n));
    sf_close(sf);
    for (std::size_t i = 0; i < n; ++i) ASSERT_NEAR(got[i], ref[i], 1e-6) << i;
    // And our own reader agrees bit for bit.
    EXPECT_EQ(read_wav_samples(path).samples, ref);
  }
}

// The mask has one bit set per channel, from the lowest up: 6 channels give 0x3F. From 18 channels
// on it stays at 0x3FFFF, so 24 channels are written with the same mask. Float files carry the
// mask at byte 40 even when mono, and no samples are needed to check it.
TEST(WavWrite, ChannelMaskStopsAtEighteenChannels) {
  TempDir dir;
  for (auto [channels, mask] : {std::pair{1, 0x1u}, std::pair{6, 0x3Fu}, std::pair{18, 0x3FFFFu},
                                std::pair{24, 0x3FFFFu}}) {
    const std::string path = dir.file("m.wav");
    WavWriter::create(path,
                      {static_cast<std::uint16_t>(channels), 48000, 32, WavSampleFormat::Float})
        .finalize();
    EXPECT_EQ(codec_test::get32(codec_test::read_file(path), 40), mask) << channels;
  }
}

TEST(WavWrite, RefusesValuesAndSizesItCannotStore) {
  TempDir dir;
  auto w = WavWriter::create(dir.file("x.wav"), {1, 48000, 16, WavSampleFormat::Int});
  // 40000 is above the 16-bit maximum of 32767; it is refused and not clamped.
  EXPECT_THROW(w.write_i32(40000), WavError);
  EXPECT_THROW(w.write_f32(0.5f), WavError);
  EXPECT_THROW(WavWriter::create(dir.file("y.wav"), {0, 48000, 16, WavSampleFormat::Int}),
               WavError);
  // The path names an existing directory, so the file cannot be created.
  EXPECT_THROW(WavWriter::create(dir.path().string(), {1, 48000, 16, WavSampleFormat::Int}),
               WavError);

  // Data that would pass 4 GiB is refused before anything is written (the pages of this mapping
  // are never touched).
  const std::size_t count = (std::size_t{1} << 30) + 1;  // 4 GiB + 4 bytes of floats
  const sorvane::test::UntouchedMemory untouched(count * 4);
  const void* p = untouched.data();
  ASSERT_NE(p, nullptr);
  auto f = WavWriter::create(dir.file("big.wav"), {1, 48000, 32, WavSampleFormat::Float});
  EXPECT_THROW(f.write_f32(std::span<const float>(static_cast<const float*>(p), count)), WavError);
  EXPECT_EQ(f.samples_written(), 0u);
  // A refused write leaves the writer usable: finalizing still gives a valid file made of the
  // 68-byte header alone.
  f.finalize();
  EXPECT_EQ(codec_test::read_file(dir.file("big.wav")).size(), 68u);
}
