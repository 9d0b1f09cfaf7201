// The input callbacks allocate nothing in steady state, whether they record (routing, the ring,
// the monitor feed, live peaks taken by the poller) or only monitor.
#include <gtest/gtest.h>

#include "alloc_counter.hpp"
#include "io_test_util.hpp"

namespace sorvane::test {
namespace {

// Counts what the audio threads' work allocates over `ticks` periods of the manual host (tape
// off: the host itself then allocates nothing), with the poller's read between periods.
std::size_t allocations_over(EngineRig& r, int ticks) {
  std::size_t allocs = 0;
  for (int i = 0; i < ticks; ++i) {
    AllocCounter::start();
    r.host->tick();
    allocs += AllocCounter::stop();
    if (i % 3 == 0) r->take_meters();
  }
  return allocs;
}

TEST(RecordingAllocations, NoneInTheInputCallbacks) {
  for (bool record : {false, true}) {
    SCOPED_TRACE(record ? "recording" : "monitoring");
    EngineRig r;
    TempDir dir;
    r.host->keep_output_tape(false);
    r.host->set_input_source(0, InputSource::constant(0.25f));
    r.host->set_input_source(1, InputSource::constant(-0.5f));
    const TrackId t = tid(8);
    r->set_recording_dir(dir.file("takes"));
    r->set_track_input_assignment(t, InputAssignment::stereo(0, 1));
    r->set_track_input_monitor(t, true);
    r->arm_track(t);
    r->ensure_output_stream();
    if (record) {
      r->start_recording();
    } else {
      r->set_click(true);  // keeps the empty project playing
      r->play();
    }
    allocations_over(r, 20);  // warm up
    EXPECT_EQ(allocations_over(r, 300), 0u);
    EXPECT_GT(r->take_meters().first.at(0).peak_l + 1.0f, 1.0f);
    if (record) {
      const RecordingResult res = r->stop_recording();
      EXPECT_GT(res.final_frames, 300u * 512);
    }
  }
}

}  // namespace
}  // namespace sorvane::test
