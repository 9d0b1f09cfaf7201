#include "engine/take_capture.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "util/portable_math.hpp"

namespace sorvane {

std::uint16_t recording_channels(const InputAssignment& a) noexcept {
  return a.type == InputAssignment::Type::Stereo ? 2 : 1;
}

std::uint16_t routed_channels(const InputAssignment& a) noexcept {
  switch (a.type) {
    case InputAssignment::Type::None:
      return 0;
    case InputAssignment::Type::Mono:
      return 1;
    case InputAssignment::Type::Stereo:
      return 2;
  }
  return 0;
}

std::string assignment_text(const InputAssignment& a) {
  switch (a.type) {
    case InputAssignment::Type::None:
      return "None";
    case InputAssignment::Type::Mono:
      return fmt::format("Mono {{ channel: {} }}", a.channel);
    case InputAssignment::Type::Stereo:
      return fmt::format("Stereo {{ left: {}, right: {} }}", a.left, a.right);
  }
  return "None";
}

float trim_gain(float trim_db) noexcept {
  return db_to_gain(trim_db);
}

bool route_input(const float* data, std::size_t samples, std::uint16_t native_channels,
                 const InputAssignment& a, float gain, bool none_fills_silence,
                 std::vector<float>& out) noexcept {
  out.clear();
  const std::size_t frames = native_channels ? samples / native_channels : 0;
  switch (a.type) {
    case InputAssignment::Type::None:
      if (none_fills_silence) out.resize(frames, 0.0f);
      return true;
    case InputAssignment::Type::Mono:
      if (a.channel >= native_channels) return false;
      for (std::size_t f = 0; f < frames; ++f) {
        out.push_back(data[f * native_channels + a.channel] * gain);
      }
      return true;
    case InputAssignment::Type::Stereo:
      if (a.left >= native_channels || a.right >= native_channels) return false;
      for (std::size_t f = 0; f < frames; ++f) {
        out.push_back(data[f * native_channels + a.left] * gain);
        out.push_back(data[f * native_channels + a.right] * gain);
      }
      return true;
  }
  return false;
}

void block_peaks(std::span<const float> block, std::uint16_t channels, std::vector<float>& out) {
  const std::size_t r = channels ? channels : 1;
  if (block.size() < r) return;
  const std::size_t frames = block.size() / r;
  const std::size_t run = std::min<std::size_t>(frames, 256);
  for (std::size_t start = 0; start < frames; start += run) {
    const std::size_t end = std::min(frames, start + run);
    float peak = 0.0f;
    for (std::size_t i = start * r; i < end * r; ++i) {
      const float v = std::fabs(block[i]);
      if (v > peak) peak = v;  // NaN never compares greater
    }
    out.push_back(peak);
  }
}

void capture_recording_input(RecordingInput& in, const float* data, std::size_t samples) noexcept {
  if (!in.capture->load(std::memory_order_acquire)) return;
  const float gain = in.gain->load();
  if (!route_input(data, samples, in.native_channels, in.input, gain, true, in.scratch)) return;
  // A block that does not fit whole is lost, and silence of its length is owed in its place: it
  // goes in first once the ring has room again (all the silence owed, then the block), so the
  // take keeps time across a disk that held the drain.
  CaptureGaps& gaps = *in.gaps;
  std::uint64_t owed = gaps.owed.load(std::memory_order_relaxed);
  if (owed != 0) {
    // As much of the silence as there is room for, in whole frames; the block waits behind it.
    const std::uint64_t ch = in.rec_channels ? in.rec_channels : 1;
    const std::uint64_t n = std::min(owed, in.producer.free_space() / ch * ch);
    if (n != 0 && in.producer.push_zeros(n)) owed -= n;
  }
  if (owed != 0 || !in.producer.push_all(in.scratch)) {
    owed += in.scratch.size();
    gaps.lost.store(gaps.lost.load(std::memory_order_relaxed) + in.scratch.size(),
                    std::memory_order_relaxed);
  }
  // Only this callback changes the cells; the drain reads them once the gate has closed.
  gaps.owed.store(owed, std::memory_order_release);
  in.monitor.push(in.scratch.data(), in.scratch.size());

  in.peaks.clear();
  block_peaks(in.scratch, in.rec_channels, in.peaks);
  if (in.peaks.empty()) return;
  PoisonMutex& mu = in.live_peaks->mutex;
  mu.lock();
  if (!mu.poisoned()) {
    in.live_peaks->peaks.insert(in.live_peaks->peaks.end(), in.peaks.begin(), in.peaks.end());
  }
  mu.unlock();
}

TakeCapture drain_thread_main(TakeCapture capture, SpscConsumer consumer,
                              std::shared_ptr<std::atomic<bool>> stop, CaptureFileWriter writer,
                              DrainHooks hooks) {
  constexpr std::size_t kStep = 4096;
  std::vector<float> block(kStep);
  bool told_first = false;
  auto failed = [&](const char* what) {
    capture.write_error = what;
    if (hooks.write_failed) hooks.write_failed(capture.write_error);
  };
  // Moves one step from the ring to the file; after a write error the samples are dropped (the
  // take keeps what reached the file) but the ring is still emptied, so the input never backs up.
  auto step = [&] {
    const std::size_t n = consumer.pop_into(block.data(), kStep);
    if (n > 0 && capture.write_error.empty()) {
      try {
        writer.append(block.data(), n);
      } catch (const std::exception& e) {
        failed(e.what());
        return n;
      }
      if (!told_first && hooks.first_samples) {
        told_first = true;
        hooks.first_samples();
      }
    }
    return n;
  };
  while (!stop->load(std::memory_order_acquire)) {
    if (consumer.size() == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else {
      step();
    }
  }
  while (step() > 0) {
  }
  if (hooks.gaps) {
    capture.lost_samples = hooks.gaps->lost.load(std::memory_order_acquire);
    // Silence owed for a gap the ring never had room to take in before the end.
    std::uint64_t owed = hooks.gaps->owed.load(std::memory_order_acquire);
    std::fill(block.begin(), block.end(), 0.0f);
    while (owed > 0 && capture.write_error.empty()) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(owed, kStep));
      try {
        writer.append(block.data(), n);
      } catch (const std::exception& e) {
        failed(e.what());
      }
      owed -= n;
    }
  }
  if (capture.write_error.empty()) {
    try {
      writer.close();
    } catch (const std::exception& e) {
      failed(e.what());
    }
  }
  capture.samples =
      capture.write_error.empty() ? writer.samples_written() : writer.samples_on_disk();
  return capture;
}

}  // namespace sorvane
