// Parsing of UUID text with the parser's messages, which reach the page inside
// "invalid track_id: {}".
#include <fmt/format.h>

#include <optional>
#include <stdexcept>

#include "util/uuid.hpp"

namespace sorvane {
namespace {

// Answers -1 for a non-digit, which callers test as a negative value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 32 hex digits, no separators.
std::optional<Uuid> parse_simple(std::string_view s) {
  if (s.size() != 32) return std::nullopt;
  Uuid u;
  for (std::size_t i = 0; i < 16; ++i) {
    int hi = hex_value(s[2 * i]), lo = hex_value(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    u.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return u;
}

// 8-4-4-4-12 hex digits.
std::optional<Uuid> parse_hyphenated(std::string_view s) {
  if (s.size() != 36) return std::nullopt;
  std::string digits;
  digits.reserve(32);
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Only the hyphens' places are checked here; a hyphen anywhere else lands in digits and makes
    // parse_simple refuse it.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return std::nullopt;
    } else {
      digits.push_back(s[i]);
    }
  }
  return parse_simple(digits);
}

// The length in bytes of the UTF-8 sequence starting with `lead` (1 for a stray byte).
std::size_t utf8_len(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC2 && lead < 0xE0) return 2;
  return 1;
}

// Why `text` is not a UUID: the first offending character, else the length or the grouping.
std::string explain(std::string_view text) {
  // Called only once parsing has failed, so it looks for a reason and has no answer for valid
  // text. Braces or prefix are stripped first, with offset keeping reported positions relative to
  // the whole text.
  std::string_view body = text;
  std::size_t offset = 0;
  bool simple = true;
  if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    body = text.substr(1, text.size() - 2);
    offset = 1;
    simple = false;
  } else if (text.substr(0, 9) == "urn:uuid:") {
    body = text.substr(9);
    offset = 9;
    simple = false;
  }
  std::size_t hyphens = 0;
  std::size_t bounds[4] = {0, 0, 0, 0};
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c == '-') {
      // Only the first four positions are kept, but counting goes on so that the group count in
      // the message is right.
      if (hyphens < 4) bounds[hyphens] = i;
      ++hyphens;
    } else if (hex_value(c) < 0) {
      auto lead = static_cast<unsigned char>(c);
      std::size_t n = lead < 0x80 ? 1 : utf8_len(lead);
      std::string found(body.substr(i, std::min(n, body.size() - i)));
      // A stray byte is shown as U+FFFD, since copying it would make the message invalid UTF-8.
      if (n == 1 && lead >= 0x80) found = "\xEF\xBF\xBD";
      // Positions count bytes from 1: in "{x}" the x has i = 0 and offset 1, so it is reported at
      // 2.
      return fmt::format(
          "invalid character: expected an optional prefix of `urn:uuid:` followed by "
          "[0-9a-fA-F-], found `{}` at {}",
          found, offset + i + 1);
    }
  }
  // Braced or prefixed text without hyphens goes on to the next check and is reported as 1 group.
  if (hyphens == 0 && simple)
    return fmt::format("invalid length: expected length 32 for simple format, found {}",
                       text.size());
  if (hyphens != 4) return fmt::format("invalid group count: expected 5, found {}", hyphens + 1);
  static constexpr std::size_t kExpected[5] = {8, 4, 4, 4, 12};
  std::size_t start = 0;
  for (std::size_t g = 0; g < 4; ++g) {
    // With hyphens at 8, 13, 18 and 23 the lengths are 8, 4, 4 and 4, and start ends at 24,
    // leaving 12 of 36 characters for the last group.
    std::size_t len = bounds[g] - start;
    if (len != kExpected[g])
      return fmt::format("invalid group length in group {}: expected {}, found {}", g, kExpected[g],
                         len);
    start = bounds[g] + 1;
  }
  return fmt::format("invalid group length in group 4: expected 12, found {}", body.size() - start);
}

}  // namespace

// Each accepted form has its own length, so the length picks the parser. Any other length leaves u
// empty and goes straight to explain().
Uuid parse_uuid(std::string_view text) {
  std::optional<Uuid> u;
  if (text.size() == 32) {
    u = parse_simple(text);
  } else if (text.size() == 36) {
    u = parse_hyphenated(text);
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    u = parse_hyphenated(text.substr(1, 36));
  } else if (text.size() == 45 && text.substr(0, 9) == "urn:uuid:") {
    u = parse_hyphenated(text.substr(9));
  }
  if (u) return *u;
  throw std::invalid_argument(explain(text));
}

// Checks characters in place instead of calling parse_hyphenated, which builds a string and so
// could throw out of a noexcept function.
bool is_hyphenated_uuid(std::string_view text) noexcept {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

}  // namespace sorvane
