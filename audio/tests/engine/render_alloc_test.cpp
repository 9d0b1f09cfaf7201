// The output callback allocates and frees nothing in steady state: tracks from disk (through loop
// wraps), a soloed track, the click, monitoring, the received stream and the sender's tap, with
// every buffer prepared by the engine's own control operations.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "alloc_counter.hpp"
#include "engine_test_util.hpp"

namespace sorvane::test {

namespace {

TEST(RenderAllocations, NoneInSteadyState) {
  {
    AllocCounter::start();
    static int* volatile probe;  // seen from outside: the pair cannot be optimised away
    probe = new int(1);
    delete probe;
    ASSERT_EQ(AllocCounter::stop(), 2u) << "the counting operator new and delete are not in use";
  }
  TempDir dir;
  EngineRig e;
  std::vector<float> stereo(2 * 60000, 0.1f);
  for (std::uint8_t i = 1; i <= 8; ++i) {
    const auto path = write_f32_wav(dir.file("t" + std::to_string(i) + ".wav"), stereo, 2);
    e->load_track_file(tid(i), path, i * 100);
  }
  e->set_track_solo(tid(3), true);
  e->set_track_pan(tid(2), -0.4f);
  e->set_click(true);
  e->set_master_volume(0.8f);
  e->set_loop_region(true, 0, 48000);
  e.host->set_input_source(0, InputSource::constant(0.25f));
  e->set_track_input_monitor(tid(1), true);
  e->arm_track(tid(1));
  ASSERT_TRUE(e->input_open());
  auto tap = make_stream_tap();
  e->attach_stream_sender(tap);
  e->ensure_output_stream();
  e->play();

  OutputBinding b{e->transport(), e->mix(), e->meters(), 2};
  std::vector<float> out(1024);
  auto buffer = [&] {
    render_output(b, out.data(), out.size());
    tap->mutex.lock();
    tap->samples.clear();  // what the sender does every 5 ms, keeping the storage
    tap->mutex.unlock();
    std::this_thread::sleep_for(std::chrono::microseconds(300));  // let the disk thread refill
  };
  for (int i = 0; i < 50; ++i) buffer();  // warm up: first seeks and flushes

  std::size_t allocs = 0;
  for (int i = 0; i < 300; ++i) {  // more than three loop passes
    e.host->tick();                // feeds the monitor (not counted: the host's own work)
    AllocCounter::start();
    render_output(b, out.data(), out.size());
    allocs += AllocCounter::stop();
    buffer();
  }
  EXPECT_EQ(allocs, 0u);

  // A sender that stops draining: the callback keeps appending within the reserved room, dropping
  // the oldest samples, and the newest buffer is always at the end.
  allocs = 0;
  for (int i = 0; i < 400; ++i) {  // 400 x 1024 samples, twice the room
    AllocCounter::start();
    render_output(b, out.data(), out.size());
    allocs += AllocCounter::stop();
  }
  EXPECT_EQ(allocs, 0u);
  tap->mutex.lock();
  EXPECT_LE(tap->samples.size(), kStreamTapReserve);
  EXPECT_GE(tap->samples.size(), kStreamTapReserve - out.size());
  EXPECT_EQ(tap->samples.size() % 2, 0u);
  tap->samples.clear();
  tap->mutex.unlock();

  // The receiving side: packets popped from the jitter buffer are staged without allocating, and
  // nothing of theirs is freed in the callback.
  auto rx = std::make_shared<ReceiverJitter>(40, 3);
  e->attach_stream_receiver(rx);
  for (int i = 0; i < 50; ++i) buffer();
  allocs = 0;
  for (std::uint32_t seq = 0; seq < 30; ++seq) {
    rx->mutex.lock();
    rx->buffer.push(seq, std::vector<float>(1920, 0.01f));
    rx->mutex.unlock();
    AllocCounter::start();
    render_output(b, out.data(), out.size());
    allocs += AllocCounter::stop();
  }
  EXPECT_EQ(allocs, 0u);
  EXPECT_GT(e->mix()->state.rx_samples_played.load(), 0u);
}

}  // namespace
}  // namespace sorvane::test
