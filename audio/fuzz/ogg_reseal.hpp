#pragma once
// Gives every complete Ogg page of a fuzz input a valid checksum again, so that mutations reach
// the packet and Opus layers instead of dying at the page checksum.
#include <ogg/ogg.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace sorvane::fuzz {

inline void reseal_ogg_pages(std::vector<std::uint8_t>& b) {
  std::size_t p = 0;
  while (p + 27 <= b.size()) {
    if (std::memcmp(b.data() + p, "OggS", 4) != 0) {
      ++p;
      continue;
    }
    const std::size_t segments = b[p + 26];
    const std::size_t header = 27 + segments;
    if (p + header > b.size()) return;
    std::size_t body = 0;
    for (std::size_t i = 0; i < segments; ++i) body += b[p + 27 + i];
    if (p + header + body > b.size()) return;
    ogg_page og{b.data() + p, static_cast<long>(header), b.data() + p + header,
                static_cast<long>(body)};
    ogg_page_checksum_set(&og);
    p += header + body;
  }
}

}  // namespace sorvane::fuzz
