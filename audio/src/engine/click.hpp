#pragma once
// The metronome: its settings and the click synthesised sample by sample (an exponentially
// decaying sine, 15 ms long, accented on the first beat of each bar). Lives inside MixState and is
// read and changed only under the mix lock.
#include <cstddef>
#include <cstdint>

namespace sorvane {

struct ClickGenerator {
  std::uint32_t sample_rate = 48000;
  std::uint32_t bpm = 120;
  std::uint32_t click_len = 720;
  float volume = 0.75f;
  std::uint8_t beats_per_bar = 4;
  std::uint8_t count_in_bars = 0;
  bool enabled = false;

  // The settings of a new engine at this rate: 120 bpm, 4/4, volume 0.75, off, no count-in, and
  // a click of rate x 0.015 frames.
  static ClickGenerator for_rate(std::uint32_t sample_rate) noexcept;

  // The click's value at timeline (or count-in) frame t. 0 when bpm is 0.
  float sample_at(double t) const noexcept;

  // Adds the metronome to an interleaved buffer whose first frame is at transport frame
  // `position`. Nothing unless enabled and bpm > 0, and nothing for a buffer shorter than a frame.
  void render(float* buffer, std::size_t samples, std::uint64_t position,
              std::uint16_t channels) const noexcept;

  // Count-in length in frames for the current settings; 0 when count_in_bars or bpm is 0.
  std::uint64_t count_in_length() const noexcept;

  // Adds the count-in clicks to every channel of the first `frames` frames of the buffer, the
  // first frame lying `elapsed` frames into the count-in. Sounds whatever `enabled` says.
  void render_count_in(float* buffer, std::size_t frames, std::uint16_t channels,
                       std::uint64_t elapsed) const noexcept;
};

}  // namespace sorvane
