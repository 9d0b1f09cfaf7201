/*
 * Draws version 4 ids from one lazily seeded generator shared by all threads, and prints ids as
 * text.
 */
#include "util/uuid.hpp"

#include <mutex>
#include <random>

namespace sorvane {

Uuid Uuid::new_v4() {
  static std::mutex mu;
  static std::mt19937_64 rng = [] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }();
  Uuid u;
  {
    // Each draw changes the generator's state, so both happen under the lock.
    std::lock_guard lock(mu);
    std::uint64_t a = rng(), b = rng();
    // Most significant byte first: i = 0 shifts by 56, i = 7 by 0.
    for (int i = 0; i < 8; ++i) u.bytes[i] = static_cast<std::uint8_t>(a >> (56 - 8 * i));
    for (int i = 0; i < 8; ++i) u.bytes[8 + i] = static_cast<std::uint8_t>(b >> (56 - 8 * i));
  }
  u.bytes[6] = (u.bytes[6] & 0x0F) | 0x40;  // version 4
  u.bytes[8] = (u.bytes[8] & 0x3F) | 0x80;  // RFC 4122 variant
  return u;
}

std::string Uuid::to_string() const {
  static constexpr char hex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Hyphens therefore follow 8, 12, 16 and 20 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(hex[bytes[i] >> 4]);
    s.push_back(hex[bytes[i] & 0xF]);
  }
  return s;
}

bool Uuid::is_nil() const noexcept {
  for (auto b : bytes)
    if (b) return false;
  return true;
}

}  // namespace sorvane
