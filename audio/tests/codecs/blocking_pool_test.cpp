/*
 * Checks that work handed to background threads comes back through a future, either as a value or
 * as an exception that get() throws in the waiting thread. The first test throws different kinds
 * of failure inside tasks and sorts what arrives by type and text. The second blocks several tasks
 * until a later one frees them, so it finishes only if the pool adds threads. The last calls the
 * WAV, FLAC and Opus conversions on paths that do not exist, then probes a small WAV it has just
 * written.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "codec_fixtures.hpp"
#include "codecs/blocking_pool.hpp"
#include "util/audio_error.hpp"

using namespace sorvane;

TEST(BlockingPool, ResultsAndFailuresComeBackThroughTheFuture) {
  BlockingPool pool(4);
  EXPECT_EQ(pool.spawn([] { return 42; }).get(), 42);

  // An audio error comes back with its kind, detail and text.
  auto audio = pool.spawn([]() -> int { throw AudioError::invalid_wav("bad"); });
  try {
    audio.get();
    FAIL();
  } catch (const AudioError& e) {
    EXPECT_EQ(e.kind(), AudioError::Kind::InvalidWav);
    EXPECT_EQ(e.detail(), "bad");
    EXPECT_STREQ(e.what(), "invalid WAV file: bad");
  }

  // Every other failure keeps its text and the family the waiting code tells apart.
  enum class Family { Runtime, Incomplete, Other };
  struct Case {
    const char* name;
    std::function<void()> task;
    Family family;
    const char* text;
  };
  // A subtype, so that case shows a failure derived from BlockingTaskFailed still lands in its
  // family.
  struct Marked : BlockingTaskFailed {
    using BlockingTaskFailed::BlockingTaskFailed;
  };
  const Case cases[] = {
      {"runtime error", [] { throw std::runtime_error("disk full"); }, Family::Runtime,
       "disk full"},
      {"filesystem error",
       [] {
         throw std::filesystem::filesystem_error("copy",
                                                 std::error_code(28, std::generic_category()));
       },
       Family::Runtime, nullptr},
      {"task without a result", [] { throw Marked("converter setup failed"); }, Family::Incomplete,
       "converter setup failed"},
      {"not an exception", [] { throw 7; }, Family::Incomplete, "background task failed"},
      {"logic error", [] { throw std::out_of_range("index 9"); }, Family::Other, "index 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string expected = c.text ? c.text : "";
    // The library chooses the wording of filesystem_error::what(), so the task is run here first
    // and its own text becomes the expected one.
    if (!c.text) {
      try {
        c.task();
      } catch (const std::exception& e) {
        expected = e.what();
      }
    }
    auto fut = pool.spawn(c.task);
    // The first matching handler wins, so the narrow types stand before std::runtime_error and
    // std::exception. out_of_range is a logic_error and falls through to the last one.
    try {
      fut.get();
      FAIL() << "no failure";
    } catch (const AudioError&) {
      FAIL() << "an audio error";
    } catch (const BlockingTaskFailed& e) {
      EXPECT_EQ(c.family, Family::Incomplete);
      EXPECT_EQ(e.what(), expected);
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(c.family, Family::Runtime);
      EXPECT_EQ(e.what(), expected);
    } catch (const std::exception& e) {
      EXPECT_EQ(c.family, Family::Other);
      EXPECT_EQ(e.what(), expected);
    }
  }

  // The task's arguments are released before its result is handed over.
  auto held = std::make_shared<int>(5);
  // The closure owns the second reference, so the count is back at 1 after get() only if the
  // closure is already destroyed.
  auto f = pool.spawn([h = held] { return *h; });
  EXPECT_EQ(f.get(), 5);
  EXPECT_EQ(held.use_count(), 1);
}

TEST(BlockingPool, GrowsSoThatWaitingTasksCannotStarveIt) {
  // Five tasks wait for a sixth that is submitted last: with a fixed pool of five threads this
  // would hang.
  BlockingPool pool(8);
  std::promise<void> go;
  // Shared, because five tasks wait on the same event, each through its own copy.
  std::shared_future<void> gate = go.get_future().share();
  std::vector<TaskFuture<int>> waiting;
  for (int i = 0; i < 5; ++i)
    waiting.push_back(pool.spawn([gate, i] {
      gate.wait();
      return i;
    }));
  // get() also keeps this test from going on before the gate is open.
  pool.spawn([&go] { go.set_value(); }).get();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(waiting[static_cast<std::size_t>(i)].get(), i);
  EXPECT_LE(pool.thread_count(), 8u);
  // Five blocked threads and the one that opened the gate make 6.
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
    // rfind with position 0 matches only at the start, so the rest of the text is left open.
    EXPECT_EQ(std::string(e.what()).rfind("Opus decode: ", 0), 0u) << e.what();
  }
  EXPECT_THROW(blocking_decode_opus(missing + ".opus", dir.file("o.wav"), 48000).get(), AudioError);

  // A real probe round trip.
  const std::string wav = dir.file("p.wav");
  {
    // The inner scope destroys the writer before the probe opens the same path.
    auto w = WavWriter::create(wav, {1, 48000, 16, WavSampleFormat::Int});
    w.write_i32(std::vector<std::int32_t>{100, -16384, 200});
    w.finalize();
  }
  const WavInfo info = blocking_probe_wav(wav, 3).get();
  EXPECT_EQ(info.frames, 3u);
  // Three peaks over three frames give one sample each, as a magnitude: -16384 / 32768 becomes
  // 0.5.
  EXPECT_EQ(info.peaks, (std::vector<float>{100 / 32768.0f, 0.5f, 200 / 32768.0f}));
  EXPECT_THROW(blocking_probe_wav(missing + ".wav", 3).get(), AudioError);
}
