#pragma once
// Input monitoring: the input callback that routes the armed track's input, applies its trim and
// sends it towards the output callback through the monitor feed.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/engine.hpp"
#include "engine/input_assignment.hpp"
#include "engine/monitor_feed.hpp"

namespace sorvane {

// The monitoring callback's state, made when the input stream opens.
struct MonitorInput {
  std::vector<float> scratch;  // room for routed channels x buffer_size samples
  std::shared_ptr<AtomicF32> gain;
  MonitorFeedWriter feed;
  std::uint16_t native_channels = 0;
  InputAssignment input;
};

// The input stream's data callback while monitoring. Real-time safe.
void capture_monitor_input(MonitorInput& in, const float* data, std::size_t samples) noexcept;

}  // namespace sorvane
