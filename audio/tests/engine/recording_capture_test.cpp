// What a recording captures: count-in and punch gating, routing and trim, live peaks, the ring's
// whole-block rule, and the bytes of the take file.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>

#include "io_test_util.hpp"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace sorvane::test {
namespace {

struct RecRig : EngineRig {
  TempDir dir;
  TrackId t = tid(3);
  explicit RecRig(EngineConfig cfg = {48000, 512, 2}) : EngineRig(cfg) {
    engine->set_recording_dir(dir.file("takes"));
    engine->arm_track(t);
    engine->ensure_output_stream();
  }
  // The engine goes before its folder: a take still recording holds its files open, and Windows
  // keeps the names of open files, so the folder could not be removed under it.
  ~RecRig() { engine.reset(); }
  bool capturing() { return engine->mix()->state.capture->load(); }
  std::size_t live_peak_count() { return engine->take_meters().second.size(); }
  // Stops and returns the stop line and the take read back.
  std::pair<std::string, WavData> stop(RecordingResult* out = nullptr) {
    testing::internal::CaptureStderr();
    RecordingResult r = engine->stop_recording();
    std::string log = testing::internal::GetCapturedStderr();
    if (out) *out = r;
    return {log, read_wav_samples(r.wav_path.string())};
  }
};

TEST(RecordingCapture, CountInHoldsTheGateUntilItEnds) {
  RecRig r;
  r.host->set_input_source(0, InputSource::constant(0.5f));
  r->set_count_in(1);  // one bar of 4 at 120 bpm: 96,000 frames
  r->start_recording();
  EXPECT_EQ(r->transport()->count_in_remaining.load(), 96000u);
  EXPECT_TRUE(r->is_playing());
  EXPECT_TRUE(r->is_recording());
  r.host->run(187);  // 95,744 frames of count-in
  EXPECT_FALSE(r.capturing());
  EXPECT_EQ(r.live_peak_count(), 0u);
  EXPECT_EQ(r->position(), 0u);
  r.host->tick();  // the count-in ends inside this buffer
  EXPECT_TRUE(r.capturing());
  EXPECT_EQ(r.live_peak_count(), 2u);
  r.host->run(2);
  EXPECT_EQ(r->position(), 1024u);
  auto [log, take] = r.stop();
  // Three blocks, less the latency and the block captured with the last count-in buffer.
  EXPECT_EQ(take.samples.size(), 3u * 512 - 512 - 512);
  EXPECT_NEAR(take.samples.back(), 0.5f, 1e-6);
}

// The drain thread files the first samples (and tells the note what the gate let through ahead of
// the start) without the mix lock. Had it to wait for that lock, the output callback's period
// would be silence whenever the drain held it: a loaded machine lost the impulse played in the
// second period of a take. Here a command holds the lock all along; the drain must not mind.
TEST(RecordingCapture, TheDrainThreadNeverWaitsForTheMix) {
  RecRig r;
  r.host->set_input_source(0, InputSource::constant(0.5f));
  r->set_count_in(1);
  const std::string take_id = r->start_recording().to_string();
  r.host->run(188);  // the last count-in buffer opens the gate one buffer early
  ASSERT_TRUE(r.capturing());
  const auto note_path = recording_note_path(r.dir.file("takes"), take_id);
  HeldLock held(r->mix()->mutex);
  r.host->run(2);
  // Failsafe only: the drain thread files the lead within moments of the first samples.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::optional<RecordingNote> note;
  while ((note = read_recording_note(note_path), !note || note->capture_lead == 0) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(note);
  EXPECT_EQ(note->capture_lead, 512u);
}

TEST(RecordingCapture, NoCountInWithoutBarsOrTempo) {
  for (auto [bars, bpm] : {std::pair<int, int>{0, 120}, {2, 0}}) {
    RecRig r;
    r->set_count_in(static_cast<std::uint8_t>(bars));
    r->set_click_tempo(static_cast<std::uint32_t>(bpm), 4, 4);
    r->start_recording();
    EXPECT_EQ(r->transport()->count_in_remaining.load(), 0u);
    EXPECT_TRUE(r.capturing());
  }
}

TEST(RecordingCapture, GateAndStartFollowThePunchRegion) {
  struct Case {
    std::uint64_t pos, in, out;
    int bars;
    bool open;
    std::uint64_t rec_start;
  };
  const Case cases[] = {
      {0, 48000, 96000, 0, false, 48000},      // before the region
      {50000, 48000, 96000, 0, true, 50000},   // inside, no count-in
      {50000, 48000, 96000, 1, false, 48000},  // inside, with count-in
      {10, 96000, 48000, 0, true, 10},         // out <= in: no region
      {96000, 48000, 96000, 0, false, 48000},  // at the end: outside
  };
  for (const Case& c : cases) {
    RecRig r;
    r->set_punch_region(true, c.in, c.out);
    r->set_count_in(static_cast<std::uint8_t>(c.bars));
    r->set_position(c.pos);
    r->start_recording();
    SCOPED_TRACE(fmt::format("pos={} in={} out={} bars={}", c.pos, c.in, c.out, c.bars));
    EXPECT_EQ(r.capturing(), c.open);
    auto [log, take] = r.stop();
    EXPECT_NE(log.find(fmt::format("[engine] recording: rec_start={} ", c.rec_start)),
              std::string::npos)
        << log;
  }
}

TEST(RecordingCapture, PunchSwitchesCaptureAtTheRightBuffersOnce) {
  RecRig r;
  r.host->set_input_source(0, InputSource::constant(0.25f));
  r->set_punch_region(true, 48000, 96000);
  r->set_loop_region(true, 0, 192 * 512);
  r->start_recording();
  r.host->run(93);  // up to the buffer starting at 47,616
  EXPECT_FALSE(r.capturing());
  r.host->tick();
  EXPECT_TRUE(r.capturing());
  r.host->run(93);  // up to the buffer starting at 95,744
  EXPECT_TRUE(r.capturing());
  r.host->tick();
  EXPECT_FALSE(r.capturing());
  EXPECT_FALSE(r->is_recording());
  // The loop brings the playhead back before punch_in: nothing more is captured.
  r.host->run(5 + 192);
  EXPECT_FALSE(r.capturing());
  r.live_peak_count();  // drop what the punched pass left
  r.host->run(10);
  EXPECT_EQ(r.live_peak_count(), 0u);
  RecordingResult res;
  auto [log, take] = r.stop(&res);
  // Captured from the buffer at 47,616; the take starts at 48,000 with the latency trimmed.
  EXPECT_EQ(take.samples.size(), 94u * 512 - 384 - 512);
  EXPECT_EQ(res.start_frame, 48000u);
  EXPECT_TRUE(res.loop_active);
  EXPECT_EQ(res.loop_end, 192u * 512);
}

TEST(RecordingCapture, RoutingAndTrimShapeTheTake) {
  struct Case {
    InputAssignment input;
    float trim_db;
    std::uint16_t channels;
    std::size_t frames;   // in the take, after the 512-frame trim
    float first, second;  // the last frame's samples (second only for stereo)
  };
  const float g6 = std::pow(10.0f, 0.3f);
  const Case cases[] = {
      {InputAssignment::none(), 0, 1, 4 * 512 - 512, 0.0f, 0.0f},
      {InputAssignment::mono(3), 0, 1, 0, 0.0f, 0.0f},  // beyond the 3-channel device
      {InputAssignment::mono(1), 6, 1, 4 * 512 - 512, -0.5f * g6, 0.0f},
      {InputAssignment::stereo(2, 0), 0, 2, 4 * 512 - 512, 0.75f, 0.25f},
  };
  for (const Case& c : cases) {
    RecRig r;
    r.host->set_devices({{"Out", 0, 2}, {"In", 3, 0}}, 1, 0);
    r.host->set_input_source(0, InputSource::constant(0.25f));
    r.host->set_input_source(1, InputSource::constant(-0.5f));
    r.host->set_input_source(2, InputSource::constant(0.75f));
    r->set_track_input_assignment(r.t, c.input);
    r->set_track_input_trim(r.t, c.trim_db);
    testing::internal::CaptureStderr();
    r->start_recording();
    const std::string start_log = testing::internal::GetCapturedStderr();
    EXPECT_NE(start_log.find("[recording] native_channels=3, rec_channels=" +
                             std::to_string(c.channels) + ", assignment="),
              std::string::npos)
        << start_log;
    r.host->run(4);
    RecordingResult res;
    auto [log, take] = r.stop(&res);
    SCOPED_TRACE(start_log);
    EXPECT_EQ(res.channels, c.channels);
    ASSERT_EQ(take.channels, c.channels);
    ASSERT_EQ(take.samples.size(), c.frames * c.channels);
    EXPECT_EQ(res.final_frames, c.frames);
    if (c.frames == 0) continue;
    const float tol = 1.0f / 8388607.0f;
    EXPECT_NEAR(take.samples[take.samples.size() - c.channels], c.first, tol);
    if (c.channels == 2) {
      EXPECT_NEAR(take.samples.back(), c.second, tol);
    }
  }
}

TEST(RecordingCapture, AssignmentIsLoggedInItsTextForm) {
  EXPECT_EQ(assignment_text(InputAssignment::none()), "None");
  EXPECT_EQ(assignment_text(InputAssignment::mono(0)), "Mono { channel: 0 }");
  EXPECT_EQ(assignment_text(InputAssignment::stereo(0, 1)), "Stereo { left: 0, right: 1 }");
}

TEST(RecordingCapture, ArmedTrackWithoutAnEntryGetsADefaultOne) {
  RecRig r;
  EXPECT_EQ(r->track(r.t), nullptr);
  r->start_recording();
  ASSERT_NE(r->track(r.t), nullptr);
  EXPECT_TRUE(r->track(r.t)->recording);
  EXPECT_EQ(r->track(r.t)->input, InputAssignment::mono(0));
  r->stop_recording();
  EXPECT_FALSE(r->track(r.t)->recording);
}

// Turning another track's Trim during a take leaves the take's level alone; the recorded track's
// own Trim stays live.
TEST(RecordingCapture, OnlyTheRecordedTracksTrimChangesTheTake) {
  RecRig r;
  r.host->set_input_source(0, InputSource::constant(0.25f));
  r->start_recording();
  r.host->run(20);
  r->set_track_input_trim(tid(9), 12.0f);
  r.host->run(20);
  r->set_track_input_trim(r.t, 6.0f);
  r.host->run(20);
  auto [log, take] = r.stop();
  ASSERT_EQ(take.samples.size(), 60u * 512 - 512);  // less the latency made up
  const std::size_t own_trim_at = 40 * 512 - 512;
  for (std::size_t i = 0; i < take.samples.size(); ++i) {
    const float want = i < own_trim_at ? 0.25f : 0.25f * 1.99526f;
    ASSERT_NEAR(take.samples[i], want, 1e-4f) << i;
  }
}

// The capture callback on its own, with a ring small enough to fill.
struct CaptureRig {
  RecordingInput in;
  SpscConsumer consumer;
  MonitorFeedReader feed;
  explicit CaptureRig(std::uint64_t ring = 1 << 16) {
    auto [p, c] = SpscRing::create(ring);
    in.producer = std::move(p);
    consumer = std::move(c);
    auto [w, rd] = make_monitor_feed(1 << 16);
    in.monitor = std::move(w);
    feed = std::move(rd);
    in.capture = std::make_shared<std::atomic<bool>>(true);
    in.gain = std::make_shared<AtomicF32>(1.0f);
    in.live_peaks = std::make_shared<SharedPeaks>();
    in.native_channels = 2;
    in.input = InputAssignment::stereo(0, 1);
    in.rec_channels = 2;
  }
  void push(const std::vector<float>& block) {
    capture_recording_input(in, block.data(), block.size());
  }
};

TEST(RecordingCapture, LivePeaksComeOnePerRunOf256Frames) {
  CaptureRig c;
  std::vector<float> block(2 * 1000, 0.0f);
  block[2 * 10 + 1] = -0.5f;                                 // run 0, right channel
  block[2 * 300] = 0.25f;                                    // run 1
  block[2 * 600] = std::numeric_limits<float>::quiet_NaN();  // run 2: ignored
  block[2 * 999 + 1] = 0.75f;                                // run 3, 232 frames long
  c.push(block);
  c.push(std::vector<float>(2 * 100, 0.125f));
  EXPECT_EQ(c.in.live_peaks->peaks, (std::vector<float>{0.5f, 0.25f, 0.0f, 0.75f, 0.125f}));
  c.in.capture->store(false);
  c.push(block);  // gate closed: nothing pushed, monitored or measured
  EXPECT_EQ(c.in.live_peaks->peaks.size(), 5u);
  EXPECT_EQ(c.consumer.size(), 2u * 1100);
}

// A block the ring has no room for is lost, but not its time: silence of its length is owed, and
// goes in first once there is room, then the next block.
TEST(RecordingCapture, ABlockAFullRingCannotTakeIsSilenceOfItsLength) {
  CaptureRig c(3000);
  const std::vector<float> block(2 * 800, 0.5f);
  c.push(block);
  c.push(block);  // 3,200 samples would not fit: lost whole, owed as silence
  EXPECT_EQ(c.consumer.size(), 1600u);
  EXPECT_EQ(c.in.gaps->lost.load(), 1600u);
  // The monitor feed still gets both blocks.
  MonitorBuffer mb;
  c.feed.drain_into(mb, MonitorBuffer::kCap);
  EXPECT_EQ(mb.size(), 3200u);

  // Room for part of the silence only: it goes in, and the block behind it is lost too.
  c.push(std::vector<float>(2 * 700, 0.25f));
  c.push(std::vector<float>(2 * 100, 0.25f));  // no room at all
  std::vector<float> got;
  c.consumer.pop_up_to(1 << 16, got);
  c.push(std::vector<float>(2 * 100, 0.125f));  // room again: the rest of the silence, the block
  c.consumer.pop_up_to(1 << 16, got);
  std::vector<float> want(1600, 0.5f);
  want.insert(want.end(), 1600 + 1400 + 200, 0.0f);  // the three blocks lost, in their place
  want.insert(want.end(), 200, 0.125f);
  EXPECT_EQ(got, want);
  EXPECT_EQ(c.in.gaps->lost.load(), 1600u + 1400 + 200);
  EXPECT_EQ(c.in.gaps->owed.load(), 0u);
}

#ifndef _WIN32
// An ext4 file system in an image mounted over a folder, whose writes can be held (frozen, as a
// disk that stops answering) and let go. Needs root and Linux's loop devices; else the test skips.
class HeldDisk {
 public:
  explicit HeldDisk(const std::string& dir) : dir_(dir), image_(dir + ".img") {
    std::filesystem::create_directories(dir_);
    if (::geteuid() != 0) {
      why_not_ = "mounting a file system needs root";
      return;
    }
    {
      std::ofstream img(image_, std::ios::binary);
      img.seekp((64 << 20) - 1);
      img.put('\0');
    }
    if (run("mkfs.ext4 -q -F '" + image_ + "'") &&
        run("mount -o loop '" + image_ + "' '" + dir_ + "'"))
      mounted_ = true;
    else
      why_not_ = "no loop-mounted ext4 here (mkfs.ext4, mount -o loop)";
  }
  ~HeldDisk() {
    release();
    if (mounted_) run("umount -l '" + dir_ + "'");
    std::error_code ec;
    std::filesystem::remove(image_, ec);
  }
  HeldDisk(const HeldDisk&) = delete;
  HeldDisk& operator=(const HeldDisk&) = delete;
  const char* why_not() const { return mounted_ ? nullptr : why_not_.c_str(); }
  // Every write to it waits from now on, until release().
  void hold() { held_ = run("fsfreeze -f '" + dir_ + "'"); }
  void release() {
    if (held_) run("fsfreeze -u '" + dir_ + "'");
    held_ = false;
  }
  bool held() const { return held_; }

 private:
  static bool run(const std::string& cmd) {
    return std::system((cmd + " 2>/dev/null").c_str()) == 0;
  }
  std::string dir_, image_, why_not_;
  bool mounted_ = false, held_ = false;
};

// A disk that holds the capture's writes for longer than the ring's four seconds: what the ring
// could not take is lost, but the take keeps its length and everything after the gap plays when
// it was played; the stop says how much was lost.
TEST(RecordingCapture, ADiskThatHoldsTheCaptureKeepsTheTakesTime) {
  RecRig r;
  HeldDisk disk(r.dir.file("takes"));
  if (disk.why_not()) GTEST_SKIP() << disk.why_not();
  r.host->set_input_source(0, InputSource::constant(0.5f));
  const std::string capture =
      capture_file_path(r.dir.file("takes") + "/" + r->start_recording().to_string() + ".wav")
          .string();
  // Until the drain has written all but `behind` frames of the `frames` captured (it writes in
  // blocks of 16,384 samples). Failsafe only: the drain is quick once the disk answers.
  auto drained = [&](std::uint64_t frames, std::uint64_t behind) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((std::filesystem::file_size(capture) - kCaptureHeaderBytes) / 4 + behind < frames &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  constexpr std::uint64_t kRing = 4 * 48000, kSlack = 16384 + 4096;
  r.host->run(100);
  drained(100 * 512, kSlack);
  disk.hold();
  ASSERT_TRUE(disk.held());
  r.host->run(600);  // 6.4 s of input while the drain waits on the disk: the ring fills
  disk.release();
  // What the ring held is on disk: the silence owed and the next blocks fit in again.
  drained(100 * 512 + kRing, 2 * kSlack);
  r.host->run(20);
  RecordingResult result;
  auto [log, take] = r.stop(&result);
  // As long as a take that lost nothing: every block, less the latency made up.
  EXPECT_EQ(take.samples.size(), 720u * 512 - 512);
  std::size_t first_zero = take.samples.size(), zeros = 0;
  for (std::size_t i = 0; i < take.samples.size(); ++i) {
    if (take.samples[i] != 0.0f) {
      EXPECT_NEAR(take.samples[i], 0.5f, 1e-6) << i;
      continue;
    }
    first_zero = std::min(first_zero, i);
    ++zeros;
  }
  // One gap of whole blocks, of the length the stop reports, after the seconds that were written
  // and before the end.
  EXPECT_GT(result.lost_frames, 0u);
  EXPECT_EQ(zeros, result.lost_frames);
  EXPECT_EQ(result.lost_frames % 512, 0u);
  for (std::size_t i = first_zero; i < first_zero + zeros && i < take.samples.size(); ++i)
    ASSERT_EQ(take.samples[i], 0.0f) << i;
  EXPECT_GE(first_zero, 99u * 512);
  EXPECT_NEAR(take.samples.back(), 0.5f, 1e-6);
  EXPECT_NE(log.find(fmt::format("{} frames", result.lost_frames)), std::string::npos) << log;
}
#endif

std::vector<std::uint8_t> file_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

std::uint32_t le(const std::vector<std::uint8_t>& b, std::size_t at, int n) {
  std::uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | b.at(at + static_cast<std::size_t>(i));
  return v;
}

TEST(TakeFile, ExtensibleTwentyFourBitLayoutAndSampleCoding) {
  TempDir dir;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // One trimmed frame, then 1.5, -1.0, 0.5, NaN.
  TakeCapture cap =
      capture_of(dir.file("take.wav"), {0.9f, 0.9f, 1.5f, -1.0f, 0.5f, nan}, 2, 44100);
  ASSERT_EQ(write_take_wav(cap, 1, 1), cap.path);
  const auto b = file_bytes(cap.path.string());
  ASSERT_EQ(b.size(), 68u + 3 * 6);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
  EXPECT_EQ(le(b, 4, 4), b.size() - 8);
  EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 16), "WAVEfmt ");
  EXPECT_EQ(le(b, 16, 4), 40u);
  EXPECT_EQ(le(b, 20, 2), 0xFFFEu);
  EXPECT_EQ(le(b, 22, 2), 2u);
  EXPECT_EQ(le(b, 24, 4), 44100u);
  EXPECT_EQ(le(b, 28, 4), 44100u * 6);
  EXPECT_EQ(le(b, 32, 2), 6u);
  EXPECT_EQ(le(b, 34, 2), 24u);
  EXPECT_EQ(le(b, 36, 2), 22u);
  EXPECT_EQ(le(b, 38, 2), 24u);
  EXPECT_EQ(le(b, 40, 4), 3u);  // front left and right
  const std::uint8_t pcm_guid[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                     0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
  EXPECT_TRUE(std::equal(pcm_guid, pcm_guid + 16, b.begin() + 44));
  EXPECT_EQ(std::string(b.begin() + 60, b.begin() + 64), "data");
  EXPECT_EQ(le(b, 64, 4), 18u);
  // A frame of leading silence, then 8,388,607, -8,388,607, 4,194,303 and 0.
  const std::vector<std::uint8_t> data(b.begin() + 68, b.end());
  EXPECT_EQ(data, (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0x7F, 0x01, 0x00, 0x80,
                                             0xFF, 0xFF, 0x3F, 0, 0, 0}));
}

TEST(TakeFile, MonoMaskEmptyDataAndFailures) {
  TempDir dir;
  TakeCapture cap = capture_of(dir.file("mono.wav"), {0.1f, 0.2f}, 1, 48000);
  write_take_wav(cap, 5);  // trim beyond the capture: an empty data chunk
  const auto b = file_bytes(cap.path.string());
  ASSERT_EQ(b.size(), 68u);
  EXPECT_EQ(le(b, 40, 4), 1u);
  EXPECT_EQ(le(b, 64, 4), 0u);

  cap.path = dir.file("missing/dir/take.wav");
  try {
    write_take_wav(cap, 0);
    FAIL() << "no error";
  } catch (const AudioError& e) {
    EXPECT_EQ(std::string(e.what()),
              "failed to create WAV: No such file or directory (os error 2)");
  }
}

}  // namespace
}  // namespace sorvane::test
