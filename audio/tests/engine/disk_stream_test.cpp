// Track streaming from disk: the disk worker's slots, sample conversion and seeks, the engine's
// load_track_file with its texts and slot numbers, and the alignment of disk tracks with the
// transport after seeks, loop wraps and busy buffers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "engine_test_util.hpp"

namespace sorvane {
namespace {

using test::EngineRig;
using test::HeldLock;
using test::Rig;
using test::TempDir;
using test::tid;

// A disk worker driven one step at a time, with its reply channel.
struct Worker {
  std::shared_ptr<DiskResponseChannel> replies = std::make_shared<DiskResponseChannel>();
  DiskWorker w{replies};

  DiskResponse open(const std::string& path, std::uint64_t length, std::uint16_t ch,
                    std::uint32_t slot = 0, std::uint64_t start = 0) {
    w.handle(DiskCommand{DiskCommand::OpenPlayback{path, length, start, slot, ch}});
    DiskResponse r{DiskResponse::Error{}};
    EXPECT_EQ(replies->try_recv(r), DiskResponseChannel::Recv::Ok);
    return r;
  }
  DiskResponse::PlaybackOpened opened(const std::string& path, std::uint64_t length,
                                      std::uint16_t ch, std::uint32_t slot = 0,
                                      std::uint64_t start = 0) {
    auto r = open(path, length, ch, slot, start);
    auto* ok = std::get_if<DiskResponse::PlaybackOpened>(&r.v);
    if (!ok) {
      ADD_FAILURE() << std::get<DiskResponse::Error>(r.v).text;
      return {};
    }
    return std::move(*ok);
  }
};

std::vector<float> drain(SpscConsumer& c) {
  std::vector<float> out;
  c.pop_up_to(1 << 30, out);
  return out;
}

TEST(DiskStream, EveryFormatPlaysExactly) {
  TempDir dir;
  struct Case {
    std::uint16_t bits;
    std::vector<std::int32_t> values;
  };
  const Case cases[] = {
      {8, {-128, -1, 0, 1, 127, 5}},
      {16, {-32768, -1, 0, 1, 32767, 1234}},
      {24, {-8388608, -1, 0, 1, 8388607, 77777}},
      {32,
       {std::numeric_limits<std::int32_t>::min(), -1, 0, 1,
        std::numeric_limits<std::int32_t>::max(), 99}},
  };
  for (const auto& c : cases) {
    const auto path =
        test::write_int_wav(dir.file("i" + std::to_string(c.bits) + ".wav"), c.values, 2, c.bits);
    Worker wk;
    auto o = wk.opened(path, 3, 2);
    wk.w.refill_cycle();
    const auto got = drain(o.consumer);
    ASSERT_EQ(got.size(), c.values.size()) << c.bits;
    for (std::size_t i = 0; i < got.size(); ++i) {
      const float want =
          static_cast<float>(c.values[i]) / static_cast<float>(std::ldexp(1.0, c.bits - 1));
      EXPECT_EQ(got[i], want) << c.bits << " bits, sample " << i;
    }
  }
  const std::vector<float> f{1.5f, -2.0f, 1e-7f, -0.0f};
  const auto path = test::write_f32_wav(dir.file("f.wav"), f, 1);
  Worker wk;
  auto o = wk.opened(path, 4, 1);
  wk.w.refill_cycle();
  EXPECT_EQ(drain(o.consumer), f);
}

TEST(DiskStream, RingCarriesOnlyThePlayedChannels) {
  TempDir dir;
  // Three channels: the ring gets the first two of each frame.
  const auto path = test::write_f32_wav(dir.file("3ch.wav"), {1, 2, 3, 4, 5, 6}, 3);
  Worker wk;
  auto o = wk.opened(path, 2, 3);
  EXPECT_EQ(o.consumer.capacity(), 2u * kPlaybackRingFrames);
  wk.w.refill_cycle();
  EXPECT_EQ(drain(o.consumer), (std::vector<float>{1, 2, 4, 5}));

  // A header claiming 65,535 channels opens a ring of two channels, not one of 6 billion samples.
  const std::vector<std::uint8_t> data(65535 * 2, 128 + 64);
  const auto wide = test::write_raw_wav(dir.file("wide.wav"), 1, 65535, 8000, 8, 65535, data,
                                        static_cast<std::uint32_t>(data.size()));
  EngineRig e;
  e->load_track_file(tid(1), wide, 0);
  ASSERT_NE(e->track(tid(1)), nullptr);
  EXPECT_EQ(e->track(tid(1))->channels, 65535);
  const auto& mix = e->mix()->state;
  ASSERT_EQ(mix.tracks.size(), 1u);
  EXPECT_EQ(std::get<DiskMixSource>(mix.tracks[0].source).ring_channels, 2);
}

TEST(DiskStream, TruncatedDataIsMadeUpWithSilence) {
  TempDir dir;
  std::vector<std::uint8_t> data;
  for (int i = 0; i < 10; ++i) {
    data.push_back(0x00);
    data.push_back(0x40);  // 16384 / 32768 = 0.5
  }
  // The header states 100 frames; only 10 are there.
  const auto path = test::write_raw_wav(dir.file("short.wav"), 1, 1, 48000, 16, 2, data, 200);
  Worker wk;
  auto o = wk.opened(path, 100, 1);
  wk.w.refill_cycle();
  const auto got = drain(o.consumer);
  ASSERT_EQ(got.size(), 100u);
  for (std::size_t i = 0; i < 100; ++i) EXPECT_EQ(got[i], i < 10 ? 0.5f : 0.0f) << i;
  EXPECT_EQ(wk.w.slot(0)->read_frame, 100u);
}

TEST(DiskStream, WorkerRepliesAndSlotBookkeeping) {
  TempDir dir;
  Worker wk;
  auto missing = wk.open(dir.file("nope.wav"), 10, 1, 7);
  ASSERT_TRUE(std::holds_alternative<DiskResponse::Error>(missing.v));
  EXPECT_EQ(std::get<DiskResponse::Error>(missing.v).slot, 7u);
  EXPECT_EQ(std::get<DiskResponse::Error>(missing.v).text,
            "failed to open playback stream for slot 7: open file: No such file or directory "
            "(os error 2)");
  { std::ofstream(dir.file("junk.wav")) << "not a wav file at all"; }
  auto junk = wk.open(dir.file("junk.wav"), 10, 1, 8);
  EXPECT_EQ(std::get<DiskResponse::Error>(junk.v).text,
            "failed to open playback stream for slot 8: read WAV header: Ill-formed WAVE file: no "
            "RIFF tag found");

  const auto empty = test::write_f32_wav(dir.file("empty.wav"), {}, 1);
  auto o = wk.opened(empty, 0, 1, 3);
  wk.w.refill_cycle();
  EXPECT_EQ(o.consumer.size(), 0u);  // an empty data chunk: nothing is ever pushed
  const auto a = test::write_f32_wav(dir.file("a.wav"), {0.25f, 0.25f}, 1);
  auto again = wk.opened(a, 2, 1, 3);  // same number: replaces the old slot
  EXPECT_EQ(wk.w.slot_count(), 1u);
  wk.w.handle(DiskCommand{DiskCommand::CloseSlot{99}});
  wk.w.handle(DiskCommand{DiskCommand::UpdateSlotPath{"/elsewhere", 99}});
  EXPECT_EQ(wk.w.slot_count(), 1u);
  EXPECT_EQ(wk.w.slot(3)->path, a);
  wk.w.handle(DiskCommand{DiskCommand::CloseSlot{3}});
  EXPECT_EQ(wk.w.slot_count(), 0u);
  EXPECT_FALSE(wk.w.handle(DiskCommand{DiskCommand::Shutdown{}}));
}

// File frame k of this take holds k + 1, so every sample says where it came from.
std::vector<float> counting(std::size_t frames) {
  std::vector<float> v(frames);
  for (std::size_t i = 0; i < frames; ++i) v[i] = static_cast<float>(i + 1);
  return v;
}

TEST(DiskStream, SeeksByOffsetClampedToTheTake) {
  TempDir dir;
  const auto path = test::write_f32_wav(dir.file("count.wav"), counting(50000), 1);
  Worker wk;
  auto o = wk.opened(path, 50000, 1, 0, 1000);
  struct Case {
    std::uint64_t target, read_frame;
    float first;  // first sample after the seek; 0 when nothing follows
  };
  const Case cases[] = {{41000, 40000, 40001}, {500, 0, 1}, {51000, 50000, 0}, {90000, 50000, 0}};
  for (const auto& c : cases) {
    o.cells->request_seek(c.target);
    wk.w.refill_cycle();  // serves the seek, pushes nothing
    EXPECT_FALSE(o.cells->seek_pending());
    ASSERT_TRUE(o.cells->flush_pending());
    EXPECT_EQ(o.cells->flushed_frame.load(), c.read_frame);
    EXPECT_EQ(wk.w.slot(0)->read_frame, c.read_frame);
    wk.w.refill_cycle();  // flush not yet taken: still nothing
    o.consumer.clear();
    o.cells->flush_taken.store(o.cells->flush_raised.load());
    wk.w.refill_cycle();
    auto v = o.consumer.pop();
    EXPECT_EQ(v.value_or(0.0f), c.first) << c.target;
  }
}

TEST(DiskStream, MovedFileIsUsedAtTheNextSeekElseTheOpenOneGoesOn) {
  TempDir dir;
  const auto path = test::write_f32_wav(dir.file("old.wav"), counting(1000), 1);
  Worker wk;
  auto o = wk.opened(path, 1000, 1);
  std::filesystem::rename(path, dir.file("new.wav"));
  wk.w.handle(DiskCommand{DiskCommand::UpdateSlotPath{dir.file("new.wav"), 0}});
  wk.w.refill_cycle();
  EXPECT_EQ(*o.consumer.pop(), 1.0f);  // still reading the file it opened
  for (const std::string& next : {dir.file("new.wav"), dir.file("gone.wav")}) {
    wk.w.handle(DiskCommand{DiskCommand::UpdateSlotPath{next, 0}});
    o.cells->request_seek(500);
    wk.w.refill_cycle();
    o.consumer.clear();
    o.cells->flush_taken.store(o.cells->flush_raised.load());
    wk.w.refill_cycle();
    EXPECT_EQ(*o.consumer.pop(), 501.0f) << next;
  }
}

TEST(DiskStream, LoadRefusesBadFilesWithTheirTexts) {
  TempDir dir;
  EngineRig e;
  const std::vector<std::uint8_t> eight(16, 0);
  struct Case {
    std::string path, text;
  };
  const Case cases[] = {
      {dir.file("missing.wav"), "open WAV: No such file or directory (os error 2)"},
      {test::write_raw_wav(dir.file("f16.wav"), 3, 1, 48000, 16, 2, eight, 16),
       "invalid WAV file: read WAV header: Ill-formed WAVE file: bits per sample is not 32"},
      {test::write_raw_wav(dir.file("zero.wav"), 1, 0, 48000, 16, 2, eight, 16),
       "invalid WAV file: read WAV header: Ill-formed WAVE file: file contains zero channels"},
  };
  e->set_track_volume(tid(1), 0.5f);
  for (const auto& c : cases) {
    try {
      e->load_track_file(tid(1), c.path, 0);
      ADD_FAILURE() << "loaded " << c.path;
    } catch (const AudioError& err) {
      EXPECT_STREQ(err.what(), c.text.c_str());
    }
    EXPECT_EQ(e->track(tid(1)), nullptr);
  }
  // Header failures happen before a slot number is taken.
  EXPECT_EQ(e->next_slot(), 0u);
}

std::uint32_t slot_of(AudioEngine& e, std::uint8_t id) {
  return std::get<DiskTrackSource>(e.track(tid(id))->source).slot;
}

TEST(DiskStream, SlotNumbersAndSettingsAcrossReloads) {
  TempDir dir;
  const auto a = test::write_f32_wav(dir.file("a.wav"), counting(100), 1);
  const auto b = test::write_f32_wav(dir.file("b.wav"), counting(100), 2);
  EngineRig e;
  e->load_track_file(tid(1), a, 0);
  e->load_track_file(tid(2), b, 10);
  e->set_track_volume(tid(1), 0.3f);
  e->set_track_mute(tid(1), true);
  e->load_track_file(tid(1), b, 20);
  EXPECT_EQ(slot_of(*e, 1), 2u);
  EXPECT_EQ(slot_of(*e, 2), 1u);
  const TrackState* t = e->track(tid(1));
  EXPECT_FLOAT_EQ(t->volume, 0.3f);
  EXPECT_TRUE(t->mute);
  EXPECT_EQ(t->channels, 2);
  EXPECT_EQ(t->start_frame, 20u);
  EXPECT_EQ(e->mix()->state.tracks.size(), 2u);
  EngineRig fresh;
  fresh->load_track_file(tid(1), a, 0);
  EXPECT_EQ(slot_of(*fresh, 1), 0u);
}

TEST(DiskStream, LateReplyOfAnotherSlotIsDiscarded) {
  TempDir dir;
  const auto a = test::write_f32_wav(dir.file("a.wav"), counting(100), 1);
  EngineRig e;
  // Replies a load that gave up waiting never took: they must not be taken as this load's.
  auto [p, c] = SpscRing::create(4);
  e->disk_io().replies().send(DiskResponse{
      DiskResponse::PlaybackOpened{1, 41, 5, 0, std::move(c), std::make_shared<DiskTrackCells>()}});
  e->disk_io().replies().send(DiskResponse{DiskResponse::Error{42, "stale failure"}});
  e->load_track_file(tid(1), a, 0);
  EXPECT_EQ(slot_of(*e, 1), 0u);
  const auto& mix = e->mix()->state;
  ASSERT_EQ(mix.tracks.size(), 1u);
  EXPECT_EQ(std::get<DiskMixSource>(mix.tracks[0].source).length_frames, 100u);
}

// The alignment property: whatever happens to the transport, any sound a disk track makes at
// timeline frame f is file frame f - start. Counting samples make a violation visible.
struct AlignRig {
  static constexpr std::uint64_t kStart = 1000;
  TempDir dir;
  Worker wk;
  Rig rig;
  std::shared_ptr<DiskTrackCells> cells;
  std::size_t audible = 0;

  AlignRig() {
    const auto path = test::write_f32_wav(dir.file("count.wav"), counting(200000), 1);
    auto o = wk.opened(path, 200000, 1, 0, kStart);
    cells = o.cells;
    DiskMixSource d;
    d.consumer = std::move(o.consumer);
    d.cells = o.cells;
    d.length_frames = 200000;
    d.ring_channels = 1;
    TrackMix t;
    t.source = std::move(d);
    t.track_id = tid(1);
    t.start_frame = kStart;
    t.channels = 1;
    t.prev = prev_gain_slot(rig.mix(), t.track_id);
    rig.mix().tracks.push_back(std::move(t));
    reserve_meter_room(rig.mix(), *rig.b.meters);
  }
  // One buffer; checks every sounding frame against the position the buffer started at.
  bool render(bool refill = true) {
    if (refill) wk.w.refill_cycle();
    const std::uint64_t pos = rig.tr().position.load();
    const auto out = rig.render();
    bool any = false;
    for (std::size_t i = 0; i < 512; ++i) {
      if (out[i * 2] == 0.0f) continue;
      any = true;
      ++audible;
      const std::uint64_t f = pos + i;
      EXPECT_EQ(out[i * 2], static_cast<float>(f - kStart + 1)) << "timeline frame " << f;
      if (out[i * 2] != static_cast<float>(f - kStart + 1)) return false;
    }
    return any;
  }
  void seek(std::uint64_t frame) {
    rig.tr().position = frame;
    cells->request_seek(frame);
  }
};

TEST(DiskAlignment, PlainPlaybackFromBeforeTheStart) {
  AlignRig a;
  a.rig.play(0);
  for (int i = 0; i < 20; ++i) a.render();
  EXPECT_EQ(a.audible, 20u * 512u - AlignRig::kStart);
}

TEST(DiskAlignment, AfterSetPositionWithBuffersSpentOnTheSeek) {
  AlignRig a;
  a.rig.play(0);
  for (int i = 0; i < 4; ++i) a.render();
  a.seek(70000);
  for (int i = 0; i < 3; ++i) a.render(false);  // the disk thread is busy: seek not yet served
  a.render();                                   // serves the seek; the callback plays nothing
  a.render();                                   // takes the flush
  bool heard = false;
  for (int i = 0; i < 4; ++i) heard = a.render() || heard;
  EXPECT_TRUE(heard);
  // Behind by five buffers at the seek, the track still plays the frame due, not a late one.
  EXPECT_GT(a.rig.tr().position.load(), 70000u);
}

TEST(DiskAlignment, AfterABusyLockBuffer) {
  AlignRig a;
  a.rig.play(5000);
  for (int i = 0; i < 4; ++i) a.render();
  {
    HeldLock held(a.rig.b.mix->mutex);
    a.render();
    a.render();
  }
  ASSERT_TRUE(a.render());
}

TEST(DiskAlignment, AfterLoopWraps) {
  AlignRig a;
  a.rig.tr().loop_start = 0;
  a.rig.tr().loop_end = 48000;
  a.rig.tr().loop_enabled = true;
  a.rig.play(40000);
  int wraps = 0;
  std::uint64_t last = 40000;
  for (int i = 0; i < 400; ++i) {
    a.render(i % 3 != 0);  // the disk thread misses a cycle now and then
    const std::uint64_t pos = a.rig.tr().position.load();
    if (pos < last) ++wraps;
    last = pos;
  }
  EXPECT_GE(wraps, 2);
  EXPECT_GT(a.audible, 100000u);
}

TEST(DiskAlignment, EngineSlotOpenedPastTheStartPlaysTheFrameDue) {
  TempDir dir;
  const auto path = test::write_f32_wav(dir.file("count.wav"), counting(200000), 1);
  EngineRig e;
  e->set_position(30000);
  e->load_track_file(tid(1), path, 1000);
  e->ensure_output_stream();
  e->play();
  std::size_t heard = 0;
  for (int i = 0; i < 2000 && heard < 4096; ++i) {
    const std::uint64_t pos = e->position();
    e.host->tick();
    const auto tape = e.host->output_tape_channel(0);
    for (std::size_t k = 0; k < 512; ++k) {
      const float v = tape[tape.size() - 512 + k];
      if (v == 0.0f) continue;
      ++heard;
      ASSERT_EQ(v, static_cast<float>(pos + k - 1000 + 1)) << "timeline frame " << pos + k;
    }
    // The disk thread runs in real time; ticks do not: give it time to keep up.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GE(heard, 4096u);
}

// An engine on the manual host in the every-period pace with one disk track of counting samples
// (file frame n holds n + 1) placed at timeline frame `start`.
struct PacedCountingTrack {
  TempDir dir;
  EngineRig e;
  std::uint64_t start;
  PacedCountingTrack(std::size_t frames, std::uint64_t at) : start(at) {
    e->load_track_file(tid(1), test::write_f32_wav(dir.file("count.wav"), counting(frames), 1),
                       start);
    e->ensure_output_stream();
    e.host->set_every_period(true);
  }
  // Runs one period: whether every frame of it sounded the track's frame due.
  testing::AssertionResult tick_whole() {
    const std::uint64_t pos = e->position();
    e.host->tick();
    const auto tape = e.host->output_tape_channel(0);
    e.host->clear_output_tape();
    for (std::size_t k = 0; k < 512; ++k) {
      const float v = tape[tape.size() - 512 + k];
      if (v != static_cast<float>(pos + k - start + 1)) {
        return testing::AssertionFailure() << "timeline frame " << pos + k << " sounded " << v;
      }
    }
    return testing::AssertionSuccess();
  }
};

// In the every-period pace the host renders no period short, however far the disk thread lags:
// after a seek before playing, a seek while playing and each wrap of a loop, every frame sounds
// the track's frame due, from the first period on.
TEST(DiskAlignment, TheEveryPeriodPaceRendersNoPeriodShort) {
  PacedCountingTrack t(200000, 1000);
  auto& e = t.e;
  auto play_through = [&](const char* what, int ticks) {
    SCOPED_TRACE(what);
    for (int i = 0; i < ticks; ++i) ASSERT_TRUE(t.tick_whole()) << "period " << i;
  };
  e->set_position(30000);
  e->play();
  play_through("seek before playing", 6);
  e->set_position(120000);
  play_through("seek while playing", 6);
  e->set_loop_region(true, 5000, 7000);  // four buffers a pass, the last one crossing the end
  e->set_position(5000);
  play_through("loop wraps", 13);
  EXPECT_EQ(e->position(), 5512u);
}

// A command takes the mix lock whenever the page sends one, on its own thread, at any instant
// of a period. In the every-period pace no period is given up to it: the host's output renders
// a period whole or declines it with the transport where it was, and the host runs it again.
// Here a command thread changes the track's volume (to what it is) over and over while the host
// renders, each period after the command has held the mix again; every frame sounds the track's
// frame due. The transport plays on, then loops (a seek each pass; the period that crosses the
// loop's end plays on past it, as the transport does).
TEST(DiskAlignment, TheEveryPeriodPaceRendersWholeWhileCommandsHoldTheMix) {
  PacedCountingTrack t(700000, 0);
  auto& e = t.e;
  e->set_position(0);
  e->play();
  // The command thread runs while the host renders; the row's own settings are made without it,
  // from the one control thread there is.
  struct CommandLoop {
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> done{0};
    std::thread thread;
    explicit CommandLoop(AudioEngine& engine) {
      thread = std::thread([this, &engine] {
        while (!stop.load()) {
          engine.set_track_volume(tid(1), 1.0f);
          done.fetch_add(1);
        }
      });
    }
    ~CommandLoop() {
      stop = true;
      thread.join();
    }
  };
  const struct {
    const char* what;
    bool loop;
    int periods;
  } rows[] = {{"playing on", false, 400}, {"looping", true, 200}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.loop) {
      e->set_loop_region(true, 600000, 602000);
      e->set_position(600000);
    }
    CommandLoop commands(*e);
    for (int i = 0; i < row.periods; ++i) {
      const std::uint64_t seen = commands.done.load();
      while (commands.done.load() == seen) std::this_thread::yield();
      ASSERT_TRUE(t.tick_whole()) << "period " << i;
    }
  }
}

}  // namespace
}  // namespace sorvane

namespace sorvane {
namespace {

TEST(DiskThread, HandlesEveryQueuedCommandBeforeRefillingAndEndsOnShutdown) {
  TempDir dir;
  const auto path = test::write_f32_wav(dir.file("a.wav"), std::vector<float>(10, 0.5f), 1);
  auto commands = std::make_shared<DiskCommandChannel>();
  auto replies = std::make_shared<DiskResponseChannel>();
  // Opened and closed again in one batch: the slot never gets a refill.
  commands->send(DiskCommand{DiskCommand::OpenPlayback{path, 10, 0, 0, 1}});
  commands->send(DiskCommand{DiskCommand::CloseSlot{0}});
  commands->send(DiskCommand{DiskCommand::Shutdown{}});
  std::thread t(disk_io_thread_main, commands, replies, nullptr);
  t.join();
  DiskResponse r{DiskResponse::Error{}};
  ASSERT_EQ(replies->try_recv(r), DiskResponseChannel::Recv::Ok);
  auto& opened = std::get<DiskResponse::PlaybackOpened>(r.v);
  EXPECT_EQ(opened.consumer.size(), 0u);
  EXPECT_EQ(replies->try_recv(r), DiskResponseChannel::Recv::Disconnected);
  EXPECT_FALSE(commands->send(DiskCommand{DiskCommand::Shutdown{}}));
}

// The thread sleeps without a deadline once a cycle finds nothing to do while stopped, so each
// cycle must say truly what it found.
TEST(DiskThread, ACycleTellsWhatItFound) {
  using Cycle = DiskWorker::Cycle;
  TempDir dir;
  const auto path = test::write_f32_wav(dir.file("a.wav"), counting(10), 1);
  Worker wk;
  auto o = wk.opened(path, 10, 1);
  EXPECT_EQ(wk.w.refill_cycle(), Cycle::Worked);  // the whole file goes into the ring
  EXPECT_EQ(wk.w.refill_cycle(), Cycle::Idle);    // at the end: nothing more
  o.cells->request_seek(4);
  EXPECT_EQ(wk.w.refill_cycle(), Cycle::Worked);         // the seek is served
  EXPECT_EQ(wk.w.refill_cycle(), Cycle::AwaitingFlush);  // the flush waits for the consumer
  o.cells->flush_taken.store(o.cells->flush_raised.load());
  o.consumer.clear();
  EXPECT_EQ(wk.w.refill_cycle(), Cycle::Worked);  // frames 4.. go in
  EXPECT_EQ(drain(o.consumer), (std::vector<float>{5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(wk.w.refill_cycle(), Cycle::Idle);
}

// A stopped engine's disk thread sleeps once its rings are full; a seek and a start still reach it.
TEST(DiskThread, ASleepingThreadServesSeeksAndPlayback) {
  TempDir dir;
  const auto path = test::write_f32_wav(dir.file("a.wav"), counting(400000), 1);
  EngineRig e;
  e->load_track_file(tid(1), path, 0);
  auto& src = std::get<DiskMixSource>(e->mix()->state.tracks.at(0).source);
  auto eventually = [](auto done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    return done();
  };
  ASSERT_TRUE(eventually([&] { return src.consumer.size() == src.consumer.capacity(); }));
  e->set_position(1000);
  ASSERT_TRUE(eventually([&] { return src.cells->flush_pending(); }));

  // Playing empties the ring through the callback; the thread, woken by the start, refills it.
  e->ensure_output_stream();
  e->play();
  e.host->keep_output_tape(false);
  for (int i = 0; i < 300; ++i) e.host->tick();  // 153,600 frames: more than the ring holds
  ASSERT_TRUE(eventually([&] { return src.consumer.size() > 0; }));
}

}  // namespace
}  // namespace sorvane
