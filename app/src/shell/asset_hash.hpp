#pragma once
// The key hash of the embedded asset table, shared by the generator that picks the seed and the
// lookup at run time.
#include <cstdint>
#include <string_view>

namespace sorvane::shell {

constexpr std::uint64_t asset_key_hash(std::string_view key, std::uint64_t seed) {
  std::uint64_t h = 0xcbf29ce484222325ULL ^ (seed * 0x9e3779b97f4a7c15ULL);
  for (char c : key) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  h ^= h >> 29;
  h *= 0xbf58476d1ce4e5b9ULL;
  h ^= h >> 32;
  return h;
}

}  // namespace sorvane::shell
