#pragma once
// Sample-rate conversion of interleaved 32-bit float audio with a windowed-sinc converter that
// takes its input in fixed chunks. Two presets:
//   streaming: 128-point sinc, chunk of 960 frames (one 20 ms packet at 48 kHz), or another
//              chunk the caller names (the stream sender takes one packet's worth of its own
//              rate, so that every chunk it converts is exactly one packet at 48 kHz);
//   file:       64-point sinc, chunk of 8192 frames.
// Both: cutoff at 0.95 of the lower rate's Nyquist frequency, sinc table oversampled 128 times
// with linear interpolation between table points, squared Blackman-Harris window.
//
// The wrapper keeps no pending input: process() converts whole chunks only and says how many
// input samples it consumed; the caller keeps the rest and passes it again with its next input.
// Nothing is trimmed: the converter's delay (half the sinc length, in input frames) stays at the
// start of the output, unless remove_delay() asks for none.
//
// The inner loop runs on AVX2 where the processor has it (chosen at run time) and on the
// baseline elsewhere; both round alike, so the output does not depend on the machine.
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace sorvane {

class Resampler {
 public:
  // A rate or channel count of 0 throws AudioError "failed to create resampler".
  // A chunk of 0 frames is taken as the preset's 960.
  static Resampler new_streaming(std::uint32_t from_rate, std::uint32_t to_rate,
                                 std::uint16_t channels, std::size_t chunk_frames = 960);
  static Resampler new_file(std::uint32_t from_rate, std::uint32_t to_rate, std::uint16_t channels);

  // (interleaved output, input samples consumed). Converts as many whole chunks as the input
  // holds; a partial last frame and the last (frames mod chunk) frames are left to the caller.
  std::pair<std::vector<float>, std::size_t> process(std::span<const float> input);
  // Converts one chunk of silence: the delayed end of what was fed, then converted silence.
  std::vector<float> flush();

  // Streaming forms for whole signals passed through in blocks: the same samples as above,
  // appended to `out`, whose storage the caller reuses from block to block.
  // Converts the whole chunks of `input`; returns the input samples consumed (the caller keeps
  // the rest and passes it again at the front of its next block).
  std::size_t process_into(std::span<const float> input, std::vector<float>& out);
  // Ends the signal: `rest` (less than one chunk, whole frames), zero-padded to a chunk when it is
  // not empty, then one chunk of silence, as convert_all ends it.
  void finish_into(std::span<const float> rest, std::vector<float>& out);

  std::size_t channels() const noexcept { return channels_; }
  // Input frames per converter call.
  std::size_t chunk_frames() const noexcept { return chunk_; }
  // Output frames produced so far.
  std::uint64_t frames_out() const noexcept { return next_out_; }

  // Whole signals without the converter's delay (the proxy files): remove_delay() before the
  // first chunk makes output frame k the input at frame k * from / to exactly, instead of half
  // the sinc length later; finish_exact_into() then ends the signal with `rest` (less than one
  // chunk) and as much silence as the filter needs, cut so that exactly `total_frames` output
  // frames have been produced in all (output_frames_for of the input's length keeps its
  // duration).
  void remove_delay();
  std::uint64_t output_frames_for(std::uint64_t input_frames) const noexcept;
  void finish_exact_into(std::span<const float> rest, std::uint64_t total_frames,
                         std::vector<float>& out);

  // Whole-file helper for the file users: converts all of `input` (interleaved), zero-padding the
  // last partial chunk to a whole chunk so that no input frame is lost, then appends flush().
  std::vector<float> convert_all(std::span<const float> input);

 private:
  Resampler(std::uint32_t from, std::uint32_t to, std::uint16_t channels, std::size_t sinc_len,
            std::size_t chunk);
  // Converts one chunk of which the first `frames` frames come from `interleaved` and the rest
  // is silence.
  void convert_chunk(const float* interleaved, std::size_t frames, std::vector<float>& out);
  void convert_chunks(std::span<const float> input, std::size_t chunks, std::vector<float>& out);
  std::size_t frames_for(std::size_t chunks) const;

  std::uint32_t from_ = 0, to_ = 0;  // reduced ratio to/from
  std::size_t channels_ = 0;
  std::size_t sinc_len_ = 0;
  std::size_t chunk_ = 0;
  // Interpolation table: (kOversampling + 1) phases of sinc_len_ coefficients each.
  std::vector<float> table_;
  std::vector<float> diff_;  // table_[phase + 1] - table_[phase], kOversampling phases
  // By remainder r of an output's position (in 1/to frame): its table phase and the fraction
  // between that phase and the next.
  std::vector<std::uint32_t> phase_of_;
  std::vector<float> frac_of_;
  // By remainder r, when the ratio has few enough of them: the interpolated kernel itself
  // (sinc_len_ coefficients, computed exactly as the interpolation does), so that each output
  // costs one multiply-add per tap and channel.
  std::vector<float> kernels_;
  std::vector<float> scratch_;
  // Per channel: the last sinc_len_ input frames of the previous chunk, then the current chunk.
  std::vector<std::vector<float>> buf_;
  std::vector<const float*> buf_ptrs_;
  std::uint64_t q_ = 0, r_ = 0;  // see convert_chunk
  std::uint64_t next_out_ = 0;   // index of the next output frame
};

}  // namespace sorvane
