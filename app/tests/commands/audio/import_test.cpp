/*
 * Checks how audio files enter a project, through the import, load and file info commands and the
 * base64 decoder that takes in file bytes sent by the page. Most tests write a WAV under the
 * fixture's root, run a command, and compare the reply, the stored file, the log and the engine's
 * track count. An import whose rate matches the project is stored byte for byte, and one at
 * another rate is converted to 32-bit float. Failures are checked for their exact stage and for
 * leaving nothing in the recordings folder. The engine is created only by tests that call
 * make_engine(), so some errors are seen without one.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "bridge/engine_access.hpp"
#include "commands/audio/take_import.hpp"
#include "engine/device_backend.hpp"
#include "engine/engine.hpp"
#include "engine/virtual_host.hpp"
#include "small_tmpfs.hpp"
#include "store_fixture.hpp"

namespace sorvane::test {
namespace {

using nlohmann::json;

// Standard alphabet with padding. It is written apart from decode_base64, so the round trip below
// compares two separate pieces of code.
std::string encode_base64(const std::string& bytes) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size and not i < size - 2, because size is unsigned and the subtraction
  // would wrap on input shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts keep bytes of 0x80 and above from being sign-extended into the other bits.
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    // Takes the 24 bits six at a time from the top: "Man" is 4D 61 6E, which gives 19, 22, 5, 46
    // and so "TWFu".
    for (int s = 18; s >= 0; s -= 6) out.push_back(abc[(v >> s) & 63]);
  }
  // One byte left over fills two symbols, with the low four bits of the second zero: "M" gives 19,
  // 16 and so "TQ==".
  if (i + 1 == bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += {abc[(v >> 18) & 63], abc[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    // Two bytes left over fill three symbols, with the low two bits of the third zero: "Ma" gives
    // 19, 22, 4 and so "TWE=".
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += {abc[(v >> 18) & 63], abc[(v >> 12) & 63], abc[(v >> 6) & 63], '='};
  }
  return out;
}

// The decoder accepts just one spelling for each byte string. Missing padding, foreign characters
// and stray bits are all errors, each with its own message.
TEST(Base64, StrictDecoding) {
  auto text = [](const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); };
  EXPECT_EQ(text(decode_base64("")), "");
  EXPECT_EQ(text(decode_base64("TWFu")), "Man");
  EXPECT_EQ(text(decode_base64("TWE=")), "Ma");
  EXPECT_EQ(text(decode_base64("TQ==")), "M");
  // '+' is 62 and '/' is 63. The bits 111110 111111 111110 111111 regroup into FB FF BF.
  EXPECT_EQ(text(decode_base64("+/+/")), "\xfb\xff\xbf");
  // Bytes in the messages are decimal character codes and offsets count from 0, so '=' is 61. In
  // "TR==" the R is 17, or 010001, and its low four bits do not fit in the single decoded byte, so
  // they must be zero as they are in Q, 16. In "TWF=" the same holds for the low two bits of F, 5.
  const std::pair<const char*, const char*> bad[] = {
      {"TWE", "Invalid padding"},  // padding left out
      {"TQ", "Invalid padding"},
      {"TQ=", "Invalid padding"},
      {"TWFu====", "Invalid byte 61, offset 4."},
      {"TW=u", "Invalid byte 61, offset 2."},
      {"TWF u", "Invalid byte 32, offset 3."},
      {"TWF-", "Invalid byte 45, offset 3."},  // the URL-safe alphabet is not ours
      {"T===", "Invalid byte 61, offset 1."},
      {"TWFuT", "Encoded text cannot have a 6-bit remainder."},
      {"TR==", "Invalid last symbol 82, offset 1."},  // not canonical: stray low bits
      {"TWF=", "Invalid last symbol 70, offset 2."},
  };
  for (const auto& [in, msg] : bad) {
    try {
      // Only std::invalid_argument is caught, so any other exception type fails the test as well.
      decode_base64(in);
      ADD_FAILURE() << in;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), msg) << in;
    }
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // Lengths 250 to 255 leave remainders of 1, 2 and 0 when divided by 3, twice over, so each form
  // of padding is met. The data includes zero bytes and bytes above 127.
  for (std::size_t n = 0; n < 6; ++n)
    EXPECT_EQ(text(decode_base64(encode_base64(all.substr(0, 250 + n)))), all.substr(0, 250 + n));
}

// Adds an optional engine and a track id to the store fixture. Tests that want an engine call
// make_engine() themselves, which lets others see what happens without one.
class ImportTest : public StoreTest {
 protected:
  // The engine is destroyed before the base class tears down its own part.
  void TearDown() override {
    state_.engine.reset();
    StoreTest::TearDown();
  }
  // In manual mode the host runs no audio unless it is told to, so nothing happens behind the
  // test's back. The slot is filled under the lock that the commands use.
  void make_engine() {
    host_ = std::make_shared<VirtualHost>(VirtualHost::Mode::Manual);
    PoisonGuard g(state_.engine_lock);
    state_.engine =
        std::make_unique<AudioEngine>(std::make_unique<DeviceBackend>(host_), EngineConfig{});
  }
  // Fields in extra are copied over the defaults, so a test can replace the track id or the rate
  // as well as add a source. Passing {} leaves just the defaults, with no source at all.
  json import_args(json extra) const {
    json a = {{"trackId", track_.to_string()}, {"projectSampleRate", 48000}};
    for (auto& [k, v] : extra.items()) a[k] = v;
    return a;
  }
  std::size_t engine_tracks() {
    return with_engine(state_, [](AudioEngine& e) { return e.track_count(); });
  }

  // gtest builds a new fixture object for each test, so each test has its own id.
  const Uuid track_ = Uuid::new_v4();
  std::shared_ptr<VirtualHost> host_;
};

// With the file and the project both at 48000 Hz, the import has nothing to convert and must not
// decode and rewrite the audio.
TEST_F(ImportTest, SameRateIsAByteCopy) {
  make_engine();
  const fs::path src = root() / "in" / "same.wav";
  write_test_wav(src, 4800, 2, 48000, 16);
  ::testing::internal::CaptureStderr();
  json reply = call_ok("import_audio_file", import_args({{"filePath", src.string()}}));
  const std::string err = ::testing::internal::GetCapturedStderr();
  const fs::path stored = reply["wav_path"].get<std::string>();
  // The stored file is named after the take id and goes to the temporary folder, since this engine
  // has not been given one.
  EXPECT_EQ(stored, temp_recordings() / (reply["take_id"].get<std::string>() + ".wav"));
  EXPECT_EQ(read_file(stored), read_file(src));
  // The [import] lines belong to resampling, so there must be none here.
  EXPECT_EQ(err.find("[import]"), std::string::npos);
  EXPECT_NE(err.find(fmt::format("[audio] imported {} into track {}: 2ch, 48000Hz, 4800 frames, "
                                 "saved to {}\n",
                                 reply["take_id"].get<std::string>(), track_.to_string(),
                                 stored.string())),
            std::string::npos);
  EXPECT_EQ(reply["duration_frames"], 4800);
  // 4800 frames / 48000 Hz = 100 ms.
  EXPECT_EQ(reply["duration_ms"], 100);
  EXPECT_EQ(reply["sample_rate"], 48000);
  EXPECT_EQ(reply["channels"], 2);
  EXPECT_EQ(reply["peaks"].size(), 4000u);
  EXPECT_EQ(reply["peaks_l"].size(), 4000u);
  // The import also loaded the take into the engine.
  EXPECT_EQ(engine_tracks(), 1u);

  // The page's bytes: written as they came. Both given: the path wins.
  const std::string b64 = encode_base64(read_file(src));
  reply = call_ok("import_audio_file", import_args({{"fileBytes", b64}, {"peakBins", 10}}));
  EXPECT_EQ(read_file(reply["wav_path"].get<std::string>()), read_file(src));
  EXPECT_EQ(reply["peaks"].size(), 10u);
  // Has 480 frames against the 4800 in the bytes, so the reply's duration shows which source was
  // used.
  const fs::path other = root() / "in" / "other.wav";
  write_test_wav(other, 480, 1, 48000, 16);
  reply =
      call_ok("import_audio_file", import_args({{"filePath", other.string()}, {"fileBytes", b64}}));
  EXPECT_EQ(reply["duration_frames"], 480);
}

// A conversion must not drop the end of the source, where a resampler may still hold frames back.
// The stored header is read byte by byte to confirm the format.
TEST_F(ImportTest, OtherRatesAreResampledToFloatKeepingTheTail) {
  make_engine();
  // A constant level, so that every stretch of the stored take (its end included) must carry it.
  const fs::path src = root() / "in" / "cd.wav";
  fs::create_directories(src.parent_path());
  {
    // 16384 / 32768 = 0.5, with opposite signs in the two channels so that a swap would show. The
    // extra 1000 frames make the length something other than a whole second.
    auto w = WavWriter::create(src.string(), WavSpec{2, 44100, 16, WavSampleFormat::Int});
    for (int i = 0; i < 44100 + 1000; ++i)
      w.write_i32(std::span<const std::int32_t>({16384, -16384}));
    w.finalize();
  }
  ::testing::internal::CaptureStderr();
  json reply = call_ok("import_audio_file", import_args({{"filePath", src.string()}}));
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The three escaped bytes are the UTF-8 form of the right arrow in the log line.
  EXPECT_NE(
      err.find("[import] resampling 44100Hz \xE2\x86\x92 48000Hz (2 channels, 45100 frames)\n"),
      std::string::npos);
  const std::string bytes = read_file(reply["wav_path"].get<std::string>());
  // 12 bytes of RIFF header, 48 of fmt chunk and 8 of data header make 68. The size is asserted
  // first because the reads below use fixed offsets.
  ASSERT_GT(bytes.size(), 68u);
  std::uint16_t format = 0, bits = 0, channels = 0;
  std::uint32_t rate = 0;
  // WAV fields are little-endian and memcpy takes them in the host's order, so these reads expect
  // a little-endian machine.
  std::memcpy(&format, bytes.data() + 20, 2);
  std::memcpy(&channels, bytes.data() + 22, 2);
  std::memcpy(&rate, bytes.data() + 24, 4);
  std::memcpy(&bits, bytes.data() + 34, 2);
  // 0xFFFE is the extensible WAV format, whose longer fmt chunk puts the data chunk at byte 60.
  EXPECT_EQ(format, 0xFFFE);
  EXPECT_EQ(channels, 2);
  EXPECT_EQ(rate, 48000u);
  EXPECT_EQ(bits, 32);
  EXPECT_EQ(bytes.substr(60, 4), "data");
  EXPECT_EQ(reply["sample_rate"], 48000);

  WavData out = read_wav_samples(reply["wav_path"].get<std::string>());
  // 45100 * 48000 / 44100 is 49088.4, cut to 49088 by the integer division, hence the + 1 below.
  const std::uint64_t expected = 45100ull * 48000 / 44100;  // 49088
  const std::uint64_t frames = out.samples.size() / 2;
  EXPECT_EQ(frames, expected + 1);  // rounded up: the source's last frame is kept
  EXPECT_NE(err.find(fmt::format("[import] resampled to {} frames\n", frames)), std::string::npos);
  // The last stretch of the source: still at its level.
  for (std::uint64_t f : {expected / 2, expected - 200, expected - 40}) {
    // Samples are interleaved, left at f * 2 and right just after it. Silence or a fade at the end
    // would fall outside the tolerance.
    EXPECT_NEAR(out.samples[f * 2], 0.5f, 0.02f) << f;
    EXPECT_NEAR(out.samples[f * 2 + 1], -0.5f, 0.02f) << f;
  }
}

TEST_F(ImportTest, OtherRatesKeepTheSourcesDurationAndTiming) {
  // A take imported at another rate lasts as long as its source and its audio sits where it sat:
  // 1 s stays 1 s (44.1 kHz -> 48,000 frames, not the converter's padded chunks and tail), and
  // a click at source frame n is heard at n * to / from, within one frame. Both ways in (a path
  // and the page's bytes) convert alike.
  make_engine();
  struct Case {
    std::uint32_t from, to;
    std::size_t frames, click;
  };
  // The cases go up, down and by exactly half, with a length that is a multiple of 8192 and
  // lengths that do not convert to whole frames: 96007 frames become 48003.5, so 48004, and 4801
  // become 4410.9, so 4411.
  for (const Case& c : {Case{44100, 48000, 44100, 30000}, Case{44100, 48000, 8192 * 3, 24000},
                        Case{96000, 48000, 96000 + 7, 95000}, Case{48000, 44100, 4801, 4000}}) {
    const fs::path src = root() / "in" / fmt::format("click_{}_{}.wav", c.from, c.frames);
    fs::create_directories(src.parent_path());
    {
      auto w = WavWriter::create(src.string(), WavSpec{2, c.from, 16, WavSampleFormat::Int});
      // Silence everywhere but one frame, so the loudest sample in the result marks where the
      // click went.
      std::vector<std::int32_t> v(c.frames * 2, 0);
      v[c.click * 2] = 30000;
      v[c.click * 2 + 1] = -30000;
      w.write_i32(v);
      w.finalize();
    }
    // Adding from - 1 before dividing rounds up. The 64-bit product is needed, as 96007 * 48000 is
    // more than 32 bits hold.
    const std::uint64_t want = (std::uint64_t{c.frames} * c.to + c.from - 1) / c.from;
    // Left as a fraction, since the click rarely lands on a whole frame: 30000 * 48000 / 44100 is
    // about 32653.06.
    const double click_at = static_cast<double>(c.click) * c.to / c.from;
    for (const bool by_path : {true, false}) {
      SCOPED_TRACE(fmt::format("{} -> {}, {} frames, {}", c.from, c.to, c.frames,
                               by_path ? "path" : "bytes"));
      json args = by_path ? import_args({{"filePath", src.string()}})
                          : import_args({{"fileBytes", encode_base64(read_file(src))}});
      // Replaces the 48000 that import_args fills in, which the last case needs.
      args["projectSampleRate"] = c.to;
      const json reply = call_ok("import_audio_file", args);
      EXPECT_EQ(reply["duration_frames"], want);
      const WavData out = read_wav_samples(reply["wav_path"].get<std::string>());
      // Asserted, because the search below indexes want frames.
      ASSERT_EQ(out.samples.size(), want * 2);
      // Finds the loudest frame by its left sample; on a tie the earlier one stays.
      std::size_t peak = 0;
      for (std::size_t k = 0; k < want; ++k)
        if (std::fabs(out.samples[k * 2]) > std::fabs(out.samples[peak * 2])) peak = k;
      EXPECT_NEAR(static_cast<double>(peak), click_at, 1.0);
      // The click itself (halved by the low-pass when the rate halves), right in both channels.
      EXPECT_GT(out.samples[peak * 2], 0.3f);
      // The source peak is 30000 / 32768, about 0.92. Halved it is about 0.46, so 0.3 leaves room
      // in both channels, and the sign shows they were not swapped.
      EXPECT_LT(out.samples[peak * 2 + 1], -0.3f);
    }
  }
}

// No engine is made in this test, so an error other than the missing engine comes from a step that
// runs before the engine is needed.
TEST_F(ImportTest, ErrorsInStepOrder) {
  // No engine: the file work still happens in the temporary folder, then the load fails, and the
  // failed import leaves no file there.
  const fs::path src = root() / "in" / "a.wav";
  write_test_wav(src, 100, 1, 48000, 16);
  // directory_iterator throws if the folder does not exist, so a count of 0 also shows that the
  // folder is there.
  const auto stored_files = [&] {
    return std::distance(fs::directory_iterator(temp_recordings()), fs::directory_iterator());
  };
  EXPECT_EQ(call_err("import_audio_file", import_args({{"filePath", src.string()}})),
            "Audio engine not initialized");
  EXPECT_EQ(stored_files(), 0);

  EXPECT_EQ(call_err("import_audio_file", import_args({})),
            "either file_path or file_bytes must be provided");
  // Six characters are not a multiple of four, and the padding is missing.
  EXPECT_EQ(call_err("import_audio_file", import_args({{"fileBytes", "UklGRg"}})),
            "invalid base64: Invalid padding");
  // rfind with position 0 looks at the start of the text alone, so this checks the prefix and
  // leaves the rest of the message open.
  EXPECT_EQ(call_err("import_audio_file",
                     import_args({{"fileBytes", encode_base64("RIFF....not a wave file")}}))
                .rfind("invalid WAV file: ", 0),
            0u);
  std::string e = call_err("import_audio_file", import_args({{"filePath", "/nowhere.wav"}}));
  EXPECT_EQ(e, "invalid WAV file: No such file or directory (os error 2)");
  // The file is good and there is no engine, so this answer shows that the id is parsed before the
  // engine is asked for.
  json bad_track = import_args({{"filePath", src.string()}});
  bad_track["trackId"] = "not-a-uuid";
  EXPECT_EQ(call_err("import_audio_file", bad_track).rfind("invalid track_id: ", 0), 0u);
  // The trackId given here overrides the one from import_args. The bytes road must refuse it in
  // the same way.
  EXPECT_EQ(call_err("import_audio_file", import_args({{"fileBytes", encode_base64(read_file(src))},
                                                       {"trackId", "not-a-uuid"}}))
                .rfind("invalid track_id: ", 0),
            0u);
  // Counted once for all the failures above, so a file left by one of them would show.
  EXPECT_EQ(stored_files(), 0);
  // A converter cannot be made for a rate of 0: the conversion task ends without a result.
  json zero = import_args({{"filePath", src.string()}});
  // 0 differs from the file's 48000, so the import takes the conversion road, where the failure
  // happens.
  zero["projectSampleRate"] = 0;
  EXPECT_EQ(call_err("import_audio_file", zero).rfind("import task failed: ", 0), 0u);
  // The folder for the take cannot be made.
  fs::remove_all(temp_recordings());
  // A plain file in the folder's place makes creating the folder fail. This comes last because the
  // recordings folder is gone from here on.
  write_file(temp_recordings(), "in the way");
  EXPECT_EQ(call_err("import_audio_file", import_args({{"filePath", src.string()}}))
                .rfind("failed to create recording dir: ", 0),
            0u);
}

// All three commands must check the kind of file before they open it for reading. No engine is
// needed, since the refusal comes first.
TEST_F(ImportTest, OnlyARegularFileIsOpened) {
  fs::create_directories(root() / "in");
  // A folder, and a device.
  std::vector<std::string> paths{platform::path_to_utf8(root() / "in"), kDevicePath};
#ifndef _WIN32  // Windows' file system has no FIFOs
  // A named pipe with no writer would block the reader (and every command after it) forever.
  const fs::path fifo = root() / "in" / "pipe.wav";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // If a command did open the pipe, the test would hang here instead of failing.
  paths.push_back(fifo.string());
#endif
  // Info and import answer with this text, while load puts "cannot read file" in front of the
  // reason.
  const std::string refused = "invalid WAV file: not a regular file";
  for (const std::string& path : paths) {
    EXPECT_EQ(call_err("get_audio_file_info", {{"filePath", path}}), refused) << path;
    EXPECT_EQ(call_err("load_audio_file", {{"trackId", track_.to_string()}, {"filePath", path}}),
              "invalid WAV file: cannot read file: not a regular file")
        << path;
    EXPECT_EQ(call_err("import_audio_file", import_args({{"filePath", path}})), refused) << path;
  }
}

// Runs out of space in the middle of a write, by path and by bytes, and checks that the partly
// written file is removed.
TEST_F(ImportTest, ACopyThatDoesNotFitLeavesNothing) {
  // Mounted over the temporary recordings folder for the rest of the test. 48000 stereo 16-bit
  // frames take 192,000 bytes, well over its 65,536.
  SmallTmpfs recordings(temp_recordings(), 64 * 1024);
  // Mounting may not be possible where the test runs, so it is skipped with the reason and not
  // failed.
  if (!recordings.mounted()) GTEST_SKIP() << recordings.why_not();
  make_engine();
  const fs::path src = root() / "in" / "long.wav";
  write_test_wav(src, 48000, 2, 48000, 16);  // 192 KB
  const std::string err = call_err("import_audio_file", import_args({{"filePath", src.string()}}));
  EXPECT_EQ(err.rfind("failed to copy WAV: ", 0), 0u) << err;
  EXPECT_TRUE(fs::is_empty(temp_recordings()));
  // The bytes road writes the file itself instead of copying one, so its message differs. The
  // source lies outside the small file system and can still be read.
  EXPECT_EQ(
      call_err("import_audio_file", import_args({{"fileBytes", encode_base64(read_file(src))}})),
      "failed to save imported WAV: No space left on device (os error 28)");
  EXPECT_TRUE(fs::is_empty(temp_recordings()));
}

// What the file's info answers for a layout is what loading and importing it answer.
TEST_F(ImportTest, InfoRefusesWhatLoadAndImportRefuse) {
  make_engine();
  const fs::path src = root() / "in" / "wide.wav";
  // 1200 bytes also divide evenly into blocks of 12 and of 5, so the data length is not what gets
  // the patched files refused.
  write_test_wav(src, 300, 2, 48000, 16);  // 1200 data bytes: whole 6-byte samples too
  std::string bytes = read_file(src);
  struct Case {
    const char* what;
    std::uint16_t block_align, bits;
    const char* text;
  };
  const Case cases[] = {
      {"48-bit PCM", 12, 48,
       "invalid WAV file: The sample has more bits than the destination type."},
      {"a block align of 5 for 2 channels", 5, 16,
       "invalid WAV file: Ill-formed WAVE file: block align is not a whole sample per channel"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Patches a fresh copy each time, so one case's fields do not carry over into the next.
    std::string b = bytes;
    // Kept in step with the block align, 576000 for 12 and 240000 for 5, so that the header is
    // wrong just in the way the case names. The fields at 28, 32 and 34 are the byte rate, block
    // align and bits per sample.
    const std::uint32_t byte_rate = 48000u * c.block_align;
    std::memcpy(b.data() + 28, &byte_rate, 4);
    std::memcpy(b.data() + 32, &c.block_align, 2);
    std::memcpy(b.data() + 34, &c.bits, 2);
    write_file(src, b);
    EXPECT_EQ(call_err("get_audio_file_info", {{"filePath", src.string()}}), c.text);
    // Load must fail too, but its wording is not fixed here, unlike the other two.
    EXPECT_NE(
        call_err("load_audio_file", {{"trackId", track_.to_string()}, {"filePath", src.string()}}),
        "");
    EXPECT_EQ(call_err("import_audio_file", import_args({{"filePath", src.string()}})), c.text);
  }
  // None of the refused loads and imports left a track in the engine.
  EXPECT_EQ(engine_tracks(), 0u);
}

TEST_F(ImportTest, RatesTheEngineCannotPlayAreRefusedBeforeAnyWork) {
  make_engine();
  // 7999 and 384001 lie one step outside the two ends of the accepted range; 1 lies far below it.
  for (const std::uint32_t rate : {1u, 7999u, 384001u}) {
    SCOPED_TRACE(rate);
    const fs::path src = root() / "in" / "odd.wav";
    write_test_wav(src, 100, 1, rate, 16);
    // One text for info, load and both import roads, so the user reads the same reason whichever
    // way the file came in.
    const std::string text =
        fmt::format("invalid WAV file: sample rate {} Hz is outside 8000 to 384000 Hz", rate);
    EXPECT_EQ(call_err("get_audio_file_info", {{"filePath", src.string()}}), text);
    EXPECT_EQ(
        call_err("load_audio_file", {{"trackId", track_.to_string()}, {"filePath", src.string()}}),
        text);
    EXPECT_EQ(call_err("import_audio_file", import_args({{"filePath", src.string()}})), text);
    EXPECT_EQ(
        call_err("import_audio_file", import_args({{"fileBytes", encode_base64(read_file(src))}})),
        text);
  }
  // The folder may never have been made. exists() is tested first because is_empty() throws on a
  // missing path.
  EXPECT_TRUE(!fs::exists(temp_recordings()) || fs::is_empty(temp_recordings()));
  EXPECT_EQ(engine_tracks(), 0u);
}

TEST_F(ImportTest, AConversionThatCouldNotBeWrittenFailsBeforeItStarts) {
  // 50 M frames at 8 kHz (a sparse file) would be 9.6 GB at 384 kHz: refused at once, and
  // nothing is left in the recordings folder.
  make_engine();
  const fs::path src = root() / "in" / "long.wav";
  // Written with no frames, so the file is just the 44-byte header that is patched below.
  write_test_wav(src, 0, 1, 8000, 16);
  // 50 million mono 16-bit frames. At 384 kHz they become 48 times as many, 2.4 billion, and at 4
  // bytes each that is 9.6 GB.
  const std::uint32_t data = 100'000'000;
  {
    auto bytes = read_file(src);
    // The layout is asserted before it is patched, since the offsets 4 and 40 hold just for a
    // plain 44-byte header.
    ASSERT_EQ(bytes.size(), 44u);
    ASSERT_EQ(bytes.substr(36, 4), "data");
    // Writes the value low byte first, as WAV needs, whatever the host's byte order.
    auto put32 = [&](std::size_t at, std::uint32_t v) {
      for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(v >> (8 * i));
    };
    // The RIFF size counts what follows its own 8 bytes: 36 more header bytes plus the data.
    put32(4, 36 + data);
    put32(40, data);
    write_file(src, bytes);
    // Must come after write_file, which sets the contents. The added length reads as zeros and
    // matches the size in the header.
    fs::resize_file(src, 44 + data);
  }
  json args = import_args({{"filePath", src.string()}});
  args["projectSampleRate"] = 384000;
  EXPECT_EQ(call_err("import_audio_file", args),
            "failed to create WAV: WAV data would exceed 4 GiB");
  EXPECT_TRUE(!fs::exists(temp_recordings()) || fs::is_empty(temp_recordings()));
}

TEST_F(ImportTest, AFileShorterThanItsHeaderGivesOneAnswerEverywhere) {
  // What a recorder that crashed leaves: a header stating 20,011 frames over 10,000 whole ones
  // and part of the next. Its info, its load and both import roads (at the file's rate and
  // converted) take the frames that are there, and each says so in the log.
  make_engine();
  const fs::path src = root() / "in" / "cut.wav";
  write_test_wav(src, 20011, 2, 48000, 16);
  std::string bytes = read_file(src);
  // 44 header bytes, 10000 stereo 16-bit frames of 4 bytes, then 2 bytes that hold one sample of
  // the next frame.
  bytes.resize(44 + 10000 * 4 + 2);
  write_file(src, bytes);
  // The same source with a different project rate, so that the conversion road meets the short
  // file as well.
  json converted = import_args({{"filePath", src.string()}});
  converted["projectSampleRate"] = 44100;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(call_ok("get_audio_file_info", {{"filePath", src.string()}})["duration_frames"], 10000);
  EXPECT_EQ(call_ok("load_audio_file", {{"trackId", track_.to_string()},
                                        {"filePath", src.string()}})["duration_frames"],
            10000);
  EXPECT_EQ(
      call_ok("import_audio_file", import_args({{"filePath", src.string()}}))["duration_frames"],
      10000);
  EXPECT_EQ(call_ok("import_audio_file",
                    import_args({{"fileBytes", encode_base64(bytes)}}))["duration_frames"],
            10000);
  // 10,000 frames at 48 kHz are 9,187.5 at 44.1 kHz.
  EXPECT_EQ(call_ok("import_audio_file", converted)["duration_frames"], 9188);
  const std::string log = ::testing::internal::GetCapturedStderr();
  const std::string line = "the file is shorter than its header: 10000 of 20011 frames are there";
  std::size_t lines = 0;
  // Counts how often the line occurs, searching on from one past each match.
  for (std::size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
    ++lines;
  // One line for each of the five commands: info, load and three imports. A command that reads the
  // file more than once must still say it once.
  EXPECT_EQ(lines, 5u) << log;
  EXPECT_NE(log.find("[audio] " + src.string() + ": " + line), std::string::npos) << log;
}

// Once the engine has a recording folder, imported takes go there and not to the temporary one.
TEST_F(ImportTest, TheEnginesFolderIsUsedOnceItHasOne) {
  make_engine();
  // The test does not create this folder itself, so it has to be made along the way for the import
  // to succeed.
  with_engine(state_, [&](AudioEngine& e) { e.set_recording_dir(root() / "music" / "proj"); });
  const fs::path src = root() / "in" / "a.wav";
  write_test_wav(src, 100, 1, 48000, 16);
  json reply = call_ok("import_audio_file", import_args({{"filePath", src.string()}}));
  EXPECT_EQ(fs::path(reply["wav_path"].get<std::string>()).parent_path(),
            root() / "music" / "proj");
}

}  // namespace
}  // namespace sorvane::test
