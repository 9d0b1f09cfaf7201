/*
 * Joins text and line feed in one buffer so a single fwrite carries both.
 */
#include "util/log.hpp"

#include <cstdio>
#include <string>

namespace sorvane {

void log_line(std::string_view line) {
  std::string s;
  s.reserve(line.size() + 1);
  s.append(line);
  s.push_back('\n');
  std::fwrite(s.data(), 1, s.size(), stderr);
}

}  // namespace sorvane
