#include <gtest/gtest.h>

#include <memory>

#include "codec_fixtures.hpp"
#include "codecs/blocking_pool.hpp"
#include "util/audio_error.hpp"

using namespace sorvane;

TEST(BlockingPool, ResultsAndFailuresComeBackThroughTheFuture) {
  BlockingPool pool(4);
  EXPECT_EQ(pool.spawn([] { return 42; }).get(), 42);

  auto audio = pool.spawn([]() -> int { throw AudioError::invalid_wav("bad"); });
  try {
    audio.get();
    FAIL();
  } catch (const AudioError& e) {  // the error itself, not a copy of its text
    EXPECT_EQ(e.kind(), AudioError::Kind::InvalidWav);
    EXPECT_STREQ(e.what(), "invalid WAV file: bad");
  }
  auto plain = pool.spawn([] { throw std::runtime_error("disk full"); });
  EXPECT_THROW(
      {
        try {
          plain.get();
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "disk full");
          throw;
        }
      },
      std::runtime_error);
  auto odd = pool.spawn([] { throw 7; });
  try {
    odd.get();
    FAIL();
  } catch (const BlockingTaskFailed& e) {
    EXPECT_STREQ(e.what(), "background task failed");
  }

  // The task's arguments are released before its result is handed over.
  auto held = std::make_shared<int>(5);
  auto f = pool.spawn([h = held] { return *h; });
  EXPECT_EQ(f.get(), 5);
  EXPECT_EQ(held.use_count(), 1);
}

TEST(BlockingPool, GrowsSoThatWaitingTasksCannotStarveIt) {
  // Five tasks wait for a sixth that is submitted last: with a fixed pool of five threads this
  // would hang.
  BlockingPool pool(8);
  std::promise<void> go;
  std::shared_future<void> gate = go.get_future().share();
  std::vector<std::future<int>> waiting;
  for (int i = 0; i < 5; ++i)
    waiting.push_back(pool.spawn([gate, i] {
      gate.wait();
      return i;
    }));
  pool.spawn([&go] { go.set_value(); }).get();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(waiting[static_cast<std::size_t>(i)].get(), i);
  EXPECT_LE(pool.thread_count(), 8u);
  EXPECT_GE(pool.thread_count(), 6u);
}

TEST(BlockingPool, ConversionTasksReportTheirTexts) {
  codec_test::TempDir dir;
  const std::string missing = dir.file("missing");
  try {
    blocking_encode_flac(missing + ".wav", dir.file("o.flac")).get();
    FAIL();
  } catch (const AudioError& e) {
    EXPECT_EQ(e.kind(), AudioError::Kind::InvalidWav);
    EXPECT_STREQ(e.what(), "invalid WAV file: open WAV: No such file or directory (os error 2)");
  }
  try {
    blocking_decode_flac(missing + ".flac", dir.file("o.wav")).get();
    FAIL();
  } catch (const AudioError&) {
    FAIL() << "expected the text form";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "FLAC decode: open FLAC: No such file or directory (os error 2)");
  }
  try {
    blocking_decode_opus_msg(missing + ".opus", dir.file("o.wav"), 48000).get();
    FAIL();
  } catch (const AudioError&) {
    FAIL() << "expected the text form";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Opus decode: ", 0), 0u) << e.what();
  }
  EXPECT_THROW(blocking_decode_opus(missing + ".opus", dir.file("o.wav"), 48000).get(), AudioError);

  // A real probe round trip.
  const std::string wav = dir.file("p.wav");
  {
    auto w = WavWriter::create(wav, {1, 48000, 16, WavSampleFormat::Int});
    w.write_i32(std::vector<std::int32_t>{100, -16384, 200});
    w.finalize();
  }
  const WavInfo info = blocking_probe_wav(wav, 3).get();
  EXPECT_EQ(info.frames, 3u);
  EXPECT_EQ(info.peaks, (std::vector<float>{100 / 32768.0f, 0.5f, 200 / 32768.0f}));
  EXPECT_THROW(blocking_probe_wav(missing + ".wav", 3).get(), AudioError);
}
