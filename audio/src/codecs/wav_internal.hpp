#pragma once
// Internal to the WAV code: an I/O fault of the file underneath (as opposed to a fault of its
// contents), which the whole-file readers report as "cannot read file: {}".
#include "codecs/wav.hpp"

namespace sorvane {

class WavOsError : public WavError {
 public:
  using WavError::WavError;
};

}  // namespace sorvane
