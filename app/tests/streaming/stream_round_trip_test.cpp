// A recorder's send mix travels through the real commands to a listener: two engines, each on its
// own manual virtual host, the recorder's "stream-audio-out" packets handed to the listener's
// stream_audio_in as the page would.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "bridge/command_table.hpp"
#include "bridge/dialogs.hpp"
#include "bridge/dispatcher.hpp"
#include "engine/engine.hpp"
#include "stream_test_util.hpp"
#include "streaming/stream_receiver.hpp"
#include "streaming/stream_sender.hpp"
#include "streaming/stream_session.hpp"
#include "streaming/streaming_commands.hpp"

namespace sorvane {
namespace {

using test::EngineOnHost;
using test::RecordingSink;

struct Participant {
  RecordingSink sink;  // outlives the state, whose session may still emit while it ends
  AudioState state;
  NoDialogs dialogs;
  CommandContext ctx{state, sink, dialogs};
  CommandTable table;
  EngineOnHost eng;
  explicit Participant(std::uint32_t rate) {
    register_streaming_commands(table);
    eng.install(state, rate, 512);
  }
  void call(const std::string& name, const nlohmann::json& args) {
    const Reply r = Dispatcher::run_body(*table.find(name), name, ctx, args);
    ASSERT_TRUE(r.ok) << name << ": " << r.body;
  }
  AudioEngine& engine() { return *state.engine; }
};

// Index of the first sample whose magnitude passes `threshold`, or npos.
std::size_t onset(const std::vector<float>& v, float threshold, std::size_t from = 0) {
  for (std::size_t i = from; i < v.size(); ++i)
    if (std::fabs(v[i]) > threshold) return i;
  return std::string::npos;
}

// Normalised correlation of a[i] and b[i + lag] over a's [from, from + n).
double correlation(const std::vector<float>& a, const std::vector<float>& b, std::size_t from,
                   std::size_t n, std::size_t lag) {
  double ab = 0, aa = 0, bb = 0;
  for (std::size_t i = from; i < from + n && i + lag < b.size() && i < a.size(); ++i) {
    ab += double{a[i]} * b[i + lag];
    aa += double{a[i]} * a[i];
    bb += double{b[i + lag]} * b[i + lag];
  }
  return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0.0;
}

void round_trip(std::uint32_t rate) {
  Participant recorder(rate);
  Participant listener(rate);

  // The recorder's send mix: the metronome, heard and sent while its transport plays.
  recorder.engine().set_click(true);
  recorder.engine().set_click_tempo(240, 4, 4);
  recorder.engine().ensure_output_stream();
  recorder.call("start_stream_sender", {{"sampleRate", rate}});
  recorder.engine().play();

  // The listener's receiver reads a clock that follows its played buffers, so the jitter buffer's
  // timed rules (gap wait, excess drops) see the stream's own time, not the machine's speed.
  JitterBuffer::TimePoint listener_now{};
  {
    PoisonGuard g(listener.state.stream_lock);
    listener.state.stream = std::make_unique<StreamSession>(
        std::make_unique<StreamReceiver>(rate, [&listener_now] { return listener_now; }));
    listener.engine().attach_stream_receiver(listener.state.stream->receiver()->jitter());
  }
  listener.engine().set_stream_only(true);
  listener.engine().ensure_output_stream();
  listener.engine().play();

  // Two seconds of the recorder, a few device buffers at a time so the sender keeps up; each
  // packet goes to the listener as it comes, and the listener plays in step (one 512-frame buffer
  // per 512 frames received at the project rate).
  const std::size_t buffers = 2 * rate / 512;
  std::size_t delivered = 0;
  double listener_credit = 0;
  for (std::size_t b = 0; b < buffers; b += 4) {
    recorder.eng.host->run(4);
    // Every whole 20 ms the recorder has played by now leaves as a packet: wait for them, however
    // long the sender thread takes to be scheduled.
    recorder.sink.wait_for((b + 4) * 512 * 50 / rate);
    const auto packets = recorder.sink.packets();
    for (; delivered < packets.size(); ++delivered) {
      const auto& p = packets[delivered];
      listener.call("stream_audio_in",
                    {{"sequence", test::packet_seq(p)},
                     {"data", std::vector<std::uint8_t>(p.begin() + 4, p.end())}});
      listener_credit += 960.0 * rate / 48000.0;
      while (listener_credit >= 512) {
        listener.eng.host->tick();
        listener_now += std::chrono::nanoseconds(512ll * 1'000'000'000 / rate);
        listener_credit -= 512;
      }
    }
  }
  for (int i = 0; i < 40; ++i) {  // play out what is buffered
    listener.eng.host->tick();
    listener_now += std::chrono::nanoseconds(512ll * 1'000'000'000 / rate);
  }
  recorder.call("stop_streaming", nlohmann::json::object());
  listener.call("stop_streaming", nlohmann::json::object());

  EXPECT_GT(delivered, 80u);
  const auto sent = recorder.eng.host->output_tape_channel(0);
  const auto heard = listener.eng.host->output_tape_channel(0);
  const std::size_t s0 = onset(sent, 0.05f);
  const std::size_t h0 = onset(heard, 0.05f);
  ASSERT_NE(s0, std::string::npos);
  ASSERT_NE(h0, std::string::npos) << "the listener heard nothing";
  ASSERT_GT(h0 + 1000, s0);

  // The jitter buffer brings the depth reached at priming back to its target in the first second,
  // so compare half a second from 1 s on, once the latency has settled. The click repeats every
  // beat, so any lag below one beat that lines the clicks up will do.
  const std::size_t from = onset(sent, 0.05f, rate);
  ASSERT_NE(from, std::string::npos);
  const std::size_t beat = rate / 4;  // 240 bpm
  double best = 0;
  std::size_t best_lag = 0;
  for (std::size_t lag = 0; lag < beat + 600; ++lag) {
    const double c = correlation(sent, heard, from, rate / 2, lag);
    if (c > best) best = c, best_lag = lag;
  }
  std::printf("%u Hz: listener %zu frames (mod one beat) behind the recorder, correlation %.3f\n",
              rate, best_lag, best);
  EXPECT_GT(best, 0.9);
}

TEST(StreamRoundTrip, ListenerHearsTheRecordersSendMix48k) {
  round_trip(48000);
}
TEST(StreamRoundTrip, ListenerHearsTheRecordersSendMix44k) {
  round_trip(44100);
}

}  // namespace
}  // namespace sorvane
