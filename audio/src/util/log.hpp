#pragma once
// Diagnostic lines on standard error. Each line is written whole in one call, so that lines of
// different threads do not interleave. Never from the real-time audio callback: it allocates.
#include <string_view>

namespace sorvane {

// Writes `line` and a line feed.
void log_line(std::string_view line);

}  // namespace sorvane
