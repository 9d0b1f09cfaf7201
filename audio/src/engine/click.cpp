#include "engine/click.hpp"

#include <cmath>

#include "util/portable_math.hpp"
#include "util/sat_cast.hpp"

namespace sorvane {

ClickGenerator ClickGenerator::for_rate(std::uint32_t sample_rate) noexcept {
  ClickGenerator c;
  c.sample_rate = sample_rate;
  c.click_len = sat_cast<std::uint32_t>(static_cast<double>(sample_rate) * 0.015);
  return c;
}

float ClickGenerator::sample_at(double t) const noexcept {
  if (bpm == 0 || sample_rate == 0) return 0.0f;
  const double spb = 60.0 * static_cast<double>(sample_rate) / static_cast<double>(bpm);
  const std::uint64_t b = sat_cast<std::uint64_t>(std::floor(t / spb));
  const std::uint32_t o = sat_cast<std::uint32_t>(t - static_cast<double>(b) * spb);
  if (o >= click_len) return 0.0f;
  // With no beats per bar there is no bar to accent: every click sounds as a normal beat.
  const bool accent = beats_per_bar != 0 && b % beats_per_bar == 0;
  const std::uint64_t freq = accent ? 1000 : 800;
  const double amp = accent ? 0.5 : 0.35;
  const double s = static_cast<double>(o) / static_cast<double>(sample_rate);
  // The sine's phase in whole cycles (o * freq / rate) is reduced with integers, so its zeros are
  // exact; neither function is the C library's, whose last bits differ between systems.
  return narrow_to_f32(amp * static_cast<double>(volume) * portable_exp(-200.0 * s) *
                       sin_of_turns(static_cast<std::uint64_t>(o) * freq, sample_rate));
}

void ClickGenerator::render(float* buffer, std::size_t samples, std::uint64_t position,
                            std::uint16_t channels) const noexcept {
  if (!enabled || bpm == 0 || channels == 0 || samples < channels) return;
  const std::size_t frames = samples / channels;
  for (std::size_t i = 0; i < frames; ++i) {
    const float v = sample_at(static_cast<double>(position + i));
    if (v == 0.0f) continue;
    for (std::uint16_t c = 0; c < channels; ++c) buffer[i * channels + c] += v;
  }
}

std::uint64_t ClickGenerator::count_in_length() const noexcept {
  if (count_in_bars == 0 || bpm == 0) return 0;
  const std::uint32_t beats = static_cast<std::uint32_t>(count_in_bars) * beats_per_bar;
  const double len = static_cast<double>(sample_rate) * 60.0 / static_cast<double>(bpm) *
                     static_cast<double>(beats);
  return sat_cast<std::uint64_t>(len);
}

void ClickGenerator::render_count_in(float* buffer, std::size_t frames, std::uint16_t channels,
                                     std::uint64_t elapsed) const noexcept {
  if (bpm == 0 || channels == 0) return;
  for (std::size_t j = 0; j < frames; ++j) {
    const float v = sample_at(static_cast<double>(elapsed + j));
    if (v == 0.0f) continue;
    for (std::uint16_t c = 0; c < channels; ++c) buffer[j * channels + c] += v;
  }
}

}  // namespace sorvane
