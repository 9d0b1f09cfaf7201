#pragma once
// 128-bit UUIDs: version 4 generation and the hyphenated lower-case text form that crosses every
// boundary. Parsing with its error messages lives beside it (parse_uuid).
#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace sorvane {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  static Uuid new_v4();
  // Hyphenated lower-case form, 36 characters.
  std::string to_string() const;
  bool is_nil() const noexcept;
  auto operator<=>(const Uuid&) const = default;
};

// Parses the accepted text forms (32 digits, hyphenated, braced, "urn:uuid:" prefixed; digits in
// either case). Throws std::invalid_argument carrying the parser's message on failure.
Uuid parse_uuid(std::string_view text);

// Whether `text` is exactly the hyphenated form (8-4-4-4-12 hex digits, either case): the only form
// a take id may have where it names a file.
bool is_hyphenated_uuid(std::string_view text) noexcept;

}  // namespace sorvane

template <>
struct std::hash<sorvane::Uuid> {
  std::size_t operator()(const sorvane::Uuid& u) const noexcept {
    std::uint64_t a = 0, b = 0;
    for (int i = 0; i < 8; ++i) a = (a << 8) | u.bytes[i];
    for (int i = 8; i < 16; ++i) b = (b << 8) | u.bytes[i];
    return std::hash<std::uint64_t>{}(a ^ (b * 0x9E3779B97F4A7C15ull));
  }
};
