#pragma once
// Diagnostic lines of the live stream on standard error, each written whole in one call so that
// lines of different threads do not interleave.
#include <cstdio>
#include <string>

namespace sorvane {

inline void stream_log_line(std::string line) {
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace sorvane
