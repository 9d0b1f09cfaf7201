/*
 * Decodes UTF-8 strictly, one code point per call, and rebuilds a path's text from those steps,
 * with U+FFFD for each rejected byte.
 */
#include "json/path_text.hpp"

#include "platform/paths.hpp"

namespace sorvane {
namespace fs = std::filesystem;

namespace json {

// The caller keeps i below s.size(), as s[i] is read unchecked.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  unsigned c = p[i];
  if (c < 0x80) {
    ++i;
    return c;
  }
  std::size_t len = 0;
  // Bounds for the second byte alone: they refuse overlongs (E0 80), surrogates (ED A0) and values
  // above U+10FFFF (F4 90).
  unsigned lo = 0x80, hi = 0xBF;
  char32_t cp = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  }
  if (len == 0 || i + len > n) {
    ++i;
    return 0xFFFD;
  }
  for (std::size_t j = 1; j < len; ++j) {
    unsigned b = p[i + j];
    unsigned l = j == 1 ? lo : 0x80, h = j == 1 ? hi : 0xBF;
    if (b < l || b > h) {
      // Skips just the lead byte, so E2 82 41 gives two U+FFFD and keeps the 41.
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  i += len;
  return cp;
}

}  // namespace json

std::string path_text(const fs::path& p) {
  const std::string s = platform::path_to_utf8(p);
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    char32_t cp = json::next_code_point(s, i);
    // A U+FFFD really present in the path spans three bytes; a rejected byte moves i by one.
    if (cp == 0xFFFD && !(i - start == 3 && s.compare(start, 3, "\xEF\xBF\xBD") == 0))
      out += "\xEF\xBF\xBD";
    else
      out.append(s, start, i - start);
  }
  return out;
}

}  // namespace sorvane
