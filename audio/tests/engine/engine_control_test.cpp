// The engine's construction and control operations, on the virtual host.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine_test_util.hpp"

namespace sorvane {
namespace {

using test::EngineRig;
using test::HeldLock;
using test::TempDir;
using test::tid;

// Pins what an engine holds before a setter runs. Latency reads 0 even though the buffer alone is
// 512 frames: the total is worked out once set_manual_latency is called, as LatencyTotalAndItsLine
// shows.
TEST(EngineControl, NewEngineDefaults) {
  EngineRig e;
  EXPECT_EQ(e->track_count(), 0u);
  EXPECT_EQ(e->position(), 0u);
  EXPECT_FALSE(e->is_playing());
  EXPECT_FALSE(e->output_open());
  EXPECT_EQ(e->latency_total(), 0u);
  EXPECT_EQ(e->recording_dir(), std::filesystem::temp_directory_path() / "sorvane_recordings");
  const MixState& m = e->mix()->state;
  EXPECT_EQ(m.click.click_len, 720u);
  EXPECT_FLOAT_EQ(m.click.volume, 0.75f);
  EXPECT_EQ(m.click.bpm, 120u);
  EXPECT_EQ(m.click.beats_per_bar, 4);
  EXPECT_EQ(m.click.count_in_bars, 0);
  EXPECT_FALSE(m.click.enabled);
  EXPECT_FLOAT_EQ(m.master_volume, 1.0f);
  EXPECT_EQ(m.input_channels, 2);
  // Constructing the engine asks the host for no output stream; that waits for
  // ensure_output_stream.
  EXPECT_EQ(e.host->streams_built(StreamDirection::Output), 0u);
  EngineRig cd({44100, 512, 2});
  // The click lasts 15 ms at the stream's rate, cut down to a whole frame: 48000 * 0.015 = 720,
  // and 44100 * 0.015 = 661.5 gives 661.
  EXPECT_EQ(cd->mix()->state.click.click_len, 661u);
}

TEST(EngineControl, SettersClampTheirValues) {
  TempDir dir;
  EngineRig e;
  // The volume and pan setters ignore a track that does not exist, so without this call track()
  // would give null in the loop below.
  e->set_track_input_trim(tid(1), 0.0f);  // makes the track
  struct Case {
    // Setter and field are member pointers, so one loop can drive all three setters and read back
    // the field each one writes.
    void (AudioEngine::*set)(const TrackId&, float);
    float in, out;
    float TrackState::*field;
  };
  // Row order matters: the rows share one track, and the last row for each field leaves the value
  // that the mix checks at the end expect.
  const Case cases[] = {
      // A track's fader reaches +6 dB (gain 2); master and click stop at 1 (below).
      {&AudioEngine::set_track_volume, 1.5f, 1.5f, &TrackState::volume},
      {&AudioEngine::set_track_volume, -0.2f, 0.0f, &TrackState::volume},
      {&AudioEngine::set_track_volume, 2.5f, 2.0f, &TrackState::volume},
      {&AudioEngine::set_track_pan, -3.0f, -1.0f, &TrackState::pan},
      {&AudioEngine::set_track_pan, 0.3f, 0.3f, &TrackState::pan},
      {&AudioEngine::set_track_input_trim, 20.0f, 12.0f, &TrackState::input_trim_db},
      {&AudioEngine::set_track_input_trim, -10.0f, -6.0f, &TrackState::input_trim_db},
  };
  for (const auto& c : cases) {
    ((*e).*(c.set))(tid(1), c.in);
    EXPECT_FLOAT_EQ(e->track(tid(1))->*(c.field), c.out) << c.in;
  }
  e->set_master_volume(2.0f);
  e->set_click_volume(2.0f);
  EXPECT_FLOAT_EQ(e->mix()->state.master_volume, 1.0f);
  EXPECT_FLOAT_EQ(e->mix()->state.click.volume, 1.0f);
  e->set_click_volume(-1.0f);
  EXPECT_FLOAT_EQ(e->mix()->state.click.volume, 0.0f);
  // The mix copy follows the table.
  ASSERT_EQ(e->mix()->state.tracks.size(), 1u);
  // Left over from the last row of each field: 2.5 held to 2, pan 0.3 taken as given, and -10 dB
  // held to -6.
  EXPECT_FLOAT_EQ(e->mix()->state.tracks[0].volume, 2.0f);
  EXPECT_FLOAT_EQ(e->mix()->state.tracks[0].pan, 0.3f);
  EXPECT_FLOAT_EQ(e->mix()->state.tracks[0].input_trim_db, -6.0f);
}

// Settings for an unknown track are dropped without an error, while an input setter makes the
// track with default values, so routing can be chosen before there is audio to play.
TEST(EngineControl, UnknownTracksAreNoErrorAndOnlyInputSettersCreateThem) {
  EngineRig e;
  e->set_track_volume(tid(1), 0.5f);
  e->set_track_pan(tid(1), 0.5f);
  e->set_track_mute(tid(1), true);
  e->set_track_solo(tid(1), true);
  e->arm_track(tid(1));
  EXPECT_EQ(e->track_count(), 0u);
  // Arming is remembered by id apart from the track table: the track counts as armed although the
  // table is still empty.
  EXPECT_TRUE(e->is_track_armed(tid(1)));
  EXPECT_TRUE(e->mix()->state.tracks.empty());

  e->set_track_input_assignment(tid(2), InputAssignment::stereo(2, 3));
  const TrackState* t = e->track(tid(2));
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->input, InputAssignment::stereo(2, 3));
  EXPECT_FLOAT_EQ(t->volume, 1.0f);
  EXPECT_FLOAT_EQ(t->pan, 0.0f);
  EXPECT_FLOAT_EQ(t->input_trim_db, 0.0f);
  EXPECT_EQ(t->channels, 1);
  EXPECT_TRUE(e->mix()->state.tracks.empty());  // a routing change does not rebuild

  e->set_track_input_trim(tid(3), 20.0f);
  ASSERT_NE(e->track(tid(3)), nullptr);
  EXPECT_EQ(e->track(tid(3))->input, InputAssignment::mono(0));
  // The rebuild takes in both tracks made by input setters. Neither has audio, so each gets a
  // memory source whose sample pointer is null, and code that reads the mix has to cope with that.
  e->rebuild_mix_tracks();
  const auto& mix = e->mix()->state.tracks;
  ASSERT_EQ(mix.size(), 2u);
  for (const auto& m : mix) {
    ASSERT_TRUE(std::holds_alternative<MemoryMixSource>(m.source));
    EXPECT_EQ(std::get<MemoryMixSource>(m.source).samples, nullptr);  // plays nothing
  }
}

// A count-in lasts bars * beats * 60 / bpm seconds, kept in frames. At 48000, 2 bars of 4 beats at
// 120 bpm are 8 * 24000 = 192000 frames; 2 bars of 3 at 100 bpm are 6 * 28800 = 172800.
TEST(EngineControl, CountInArming) {
  struct Case {
    std::uint32_t bpm;
    std::uint8_t beats, bars;
    std::uint64_t remaining;  // from an earlier arming of 777
  };
  // A zero in bars, bpm or beats makes arming do nothing: the earlier 777 stays, neither cleared
  // to 0 nor replaced, and a bpm of 0 never becomes a divisor.
  const Case cases[] = {
      {120, 4, 2, 192000}, {120, 4, 0, 777}, {0, 4, 2, 777}, {120, 0, 2, 777}, {100, 3, 2, 172800},
  };
  for (const auto& c : cases) {
    EngineRig e;
    // Planted so that a call that leaves the counter alone can be told from one that writes 0.
    e->transport()->count_in_remaining = 777;
    e->set_click_tempo(c.bpm, c.beats, 8);
    e->set_count_in(c.bars);
    e->arm_count_in();
    EXPECT_EQ(e->transport()->count_in_remaining.load(), c.remaining) << c.bpm;
  }
  EngineRig e;
  e->set_click_tempo(90, 7, 8);
  EXPECT_EQ(e->mix()->state.click.bpm, 90u);
  EXPECT_EQ(e->mix()->state.click.beats_per_bar, 7);
}

// The total is input device latency plus buffer plus the manual offset, held at 0 from below: 512
// - 600 would be -88 and reads 0. The milliseconds follow from the 48000 rate, so 412 frames print
// as 8.6.
TEST(EngineControl, LatencyTotalAndItsLine) {
  struct Case {
    std::int64_t manual;
    std::uint64_t total;
    const char* line;  // nullptr: not checked
  };
  // In the largest case, 9223372036854775807 + 512 no longer fits a signed 64-bit integer but does
  // fit the unsigned total, so the sum must not be formed in signed arithmetic.
  const Case cases[] = {
      {0, 512, "[engine] latency: device_in=0 buffer=512 manual=0 total=512 frames (10.7ms)\n"},
      {-600, 0, "[engine] latency: device_in=0 buffer=512 manual=-600 total=0 frames (0.0ms)\n"},
      {-100, 412,
       "[engine] latency: device_in=0 buffer=512 manual=-100 total=412 frames (8.6ms)\n"},
      {1000, 1512,
       "[engine] latency: device_in=0 buffer=512 manual=1000 total=1512 frames (31.5ms)\n"},
      // The extremes a command can send: no signed overflow on the way.
      {std::numeric_limits<std::int64_t>::max(), 9223372036854776319ull, nullptr},
      {std::numeric_limits<std::int64_t>::min(), 0, nullptr},
  };
  for (const auto& c : cases) {
    EngineRig e;
    testing::internal::CaptureStderr();
    e->set_manual_latency(c.manual);
    // The disk thread may write its start line meanwhile.
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.line) {
      EXPECT_NE(err.find(c.line), std::string::npos) << c.line;
    }
    EXPECT_EQ(e->latency_total(), c.total);
    EXPECT_EQ(e->latency_info(), c.total);
  }
}

// The mix holds either a receiver or a sender tap: attaching one releases the other, in both
// directions.
TEST(EngineControl, StreamAttachmentsSwapAndDetachClears) {
  EngineRig e;
  auto rx = std::make_shared<ReceiverJitter>();
  auto tap = make_stream_tap();
  e->attach_stream_receiver(rx);
  EXPECT_EQ(e->mix()->state.receiver, rx);
  e->attach_stream_sender(tap);
  EXPECT_EQ(e->mix()->state.sender_tap, tap);
  EXPECT_EQ(e->mix()->state.receiver, nullptr);
  // Only the local pointer is left, so a replaced receiver is not kept alive by some second copy
  // inside the engine.
  EXPECT_EQ(rx.use_count(), 1);  // the engine let go of it
  e->attach_stream_receiver(rx);
  EXPECT_EQ(e->mix()->state.sender_tap, nullptr);
  e->set_stream_only(true);
  // Planted by hand, since no stream is open here to play samples or raise a peak.
  e->mix()->state.rx_samples_played = 99;
  e->mix()->state.stream_peak = 0.5f;
  {
    // The playhead poller reads them once a second without the mix lock, so it never holds the
    // lock the output callback only tries: the two meeting would make that period silence.
    HeldLock held(e->mix()->mutex);
    EXPECT_EQ(e->take_stream_stats(), (std::pair<std::uint64_t, float>{99, 0.5f}));
  }
  EXPECT_EQ(e->take_stream_stats().second, 0.0f);  // the peak is read once
  e->detach_streams();
  EXPECT_EQ(e->mix()->state.receiver, nullptr);
  // Detaching also takes back the stream_only flag set above, not just the two pointers.
  EXPECT_FALSE(e->transport()->stream_only.load());
  EXPECT_EQ(e->take_stream_stats(), (std::pair<std::uint64_t, float>{0, 0.0f}));
}

// Taking the meters resets the peaks but keeps the entries: the second call still lists the track,
// now with a peak of 0.
TEST(EngineControl, MetersAndLivePeaksAreHandedOutOnce) {
  EngineRig e;
  e->set_track_input_trim(tid(1), 0.0f);
  {
    auto& m = e->meters()->state.tracks;
    m.push_back({tid(1), 0.5f, 0.25f});
  }
  // Setting the position does not drop a peak that is still waiting: the 0.5 is handed out
  // afterwards.
  e->set_position(0);
  auto [m1, p1] = e->take_meters();
  ASSERT_EQ(m1.size(), 1u);
  EXPECT_FLOAT_EQ(m1[0].peak_l, 0.5f);
  auto [m2, p2] = e->take_meters();
  ASSERT_EQ(m2.size(), 1u);
  EXPECT_EQ(m2[0].track_id, tid(1));
  EXPECT_EQ(m2[0].peak_l, 0.0f);
  EXPECT_TRUE(p2.empty());
}

// A failed open leaves the engine closed but usable, so the next call tries again; after a
// success, further calls build nothing.
TEST(EngineControl, OutputStreamOpensOnceAndRetriesAfterFailure) {
  EngineRig e;
  e.host->set_devices({}, std::nullopt, std::nullopt);
  try {
    e->ensure_output_stream();
    ADD_FAILURE();
  } catch (const AudioError& err) {
    EXPECT_STREQ(err.what(), "no audio device found");
  }
  EXPECT_FALSE(e->output_open());
  e.host->set_devices({{"Out A", 0, 2}, {"Out B", 0, 2}}, std::nullopt, 0);
  // Picks the second device on the list, so an engine that ignored the name and took the first
  // would be caught below.
  e->set_output_device("Out B");
  e->ensure_output_stream();
  e->ensure_output_stream();
  EXPECT_EQ(e.host->streams_built(StreamDirection::Output), 1u);
  EXPECT_EQ(e.host->last_device_name(StreamDirection::Output), "Out B");
  e->set_output_device("Out A");  // takes effect with the next engine
  e->ensure_output_stream();
  EXPECT_EQ(e->output_device(), "Out A");
  EXPECT_EQ(e.host->last_device_name(StreamDirection::Output), "Out B");
}

// The monitored track's trim reaches its open input at once; another track's trim is kept for
// that track and leaves the live input as it is.
TEST(EngineControl, OnlyTheMonitoredTracksTrimReachesTheOpenInput) {
  EngineRig e;
  e.host->set_input_source(0, InputSource::constant(0.5f));
  e.host->set_input_source(1, InputSource::constant(0.5f));
  e->set_track_input_assignment(tid(1), InputAssignment::stereo(0, 1));
  e->set_track_input_monitor(tid(1), true);
  e->arm_track(tid(1));
  // Monitoring was switched on before arming, and arming such a track opens the input without a
  // separate call.
  ASSERT_TRUE(e->input_open());
  e->set_track_input_trim(tid(2), 12.0f);
  e.host->run(3);
  // Had track 2's 12 dB leaked into the live input, its gain of about 3.98 would give 1.99 here
  // instead of 0.5.
  EXPECT_NEAR(e.host->output_tape_channel(0).back(), 0.5f, 1e-6f);
  EXPECT_FLOAT_EQ(e->track(tid(2))->input_trim_db, 12.0f);
  e->set_track_input_trim(tid(1), 6.0f);
  e.host->run(3);
  // 6 dB is a gain of 10^(6/20) = 1.9953, so 0.5 becomes about 0.998.
  EXPECT_NEAR(e.host->output_tape_channel(0).back(), 0.5f * 1.9953f, 1e-3f);
}

// The open input is replaced when its track's routing changes: two streams have been built but one
// is running, so the old one was stopped rather than left beside the new.
TEST(EngineControl, NewRoutingReopensTheMonitoringInput) {
  EngineRig e;
  e.host->set_input_source(1, InputSource::constant(0.25f));
  e->set_track_input_monitor(tid(1), true);
  e->arm_track(tid(1));
  ASSERT_EQ(e.host->streams_built(StreamDirection::Input), 1u);
  e->set_track_input_assignment(tid(1), InputAssignment::mono(1));
  EXPECT_TRUE(e->input_open());
  EXPECT_EQ(e.host->streams_built(StreamDirection::Input), 2u);
  EXPECT_EQ(e.host->running_streams(StreamDirection::Input), 1u);
  e.host->run(3);
  EXPECT_FLOAT_EQ(e.host->output_tape_channel(0).back(), 0.25f);  // channel 1 is heard now
  // With no input open, a routing change opens nothing.
  EngineRig idle;
  idle->set_track_input_assignment(tid(1), InputAssignment::mono(1));
  EXPECT_EQ(idle.host->streams_built(StreamDirection::Input), 0u);
}

TEST(EngineControl, UnloadRemovesTrackMixAndArming) {
  TempDir dir;
  const auto path = test::write_f32_wav(dir.file("a.wav"), std::vector<float>(100, 0.1f), 1);
  EngineRig e;
  e->load_track_file(tid(1), path, 0);
  e->arm_track(tid(1));
  // This reference points into the track's own source, so it must not be used once unload_track
  // has removed the track.
  const auto& src = std::get<DiskTrackSource>(e->track(tid(1))->source);
  // The disk thread may serve the seek at once, so the request is what is looked at, not whether
  // it is still pending.
  const auto asked = src.cells->seek_requested.load();
  e->set_position(50);
  // Requests are counted, and the count only goes up when one is made, so this holds whether or
  // not the disk thread has already served the seek.
  EXPECT_GT(src.cells->seek_requested.load(), asked);
  EXPECT_EQ(src.cells->seek_target.load(), 50u);
  e->unload_track(tid(1));
  EXPECT_EQ(e->track(tid(1)), nullptr);
  EXPECT_TRUE(e->mix()->state.tracks.empty());
  EXPECT_FALSE(e->is_track_armed(tid(1)));
}

// The engine is destroyed in the middle of playback, 1024 frames into a 48000-frame file. The host
// outlives it and can still be asked whether a stream was left running.
TEST(EngineControl, DroppingThePlayingEngineStopsItsStreams) {
  TempDir dir;
  const auto path = test::write_f32_wav(dir.file("a.wav"), std::vector<float>(48000, 0.1f), 1);
  EngineRig e;
  e->load_track_file(tid(1), path, 0);
  e->ensure_output_stream();
  e->play();
  e.host->run(2);
  EXPECT_EQ(e.host->running_streams(StreamDirection::Output), 1u);
  e.engine.reset();  // joins the disk thread
  EXPECT_EQ(e.host->running_streams(StreamDirection::Output), 0u);
}

}  // namespace
}  // namespace sorvane
