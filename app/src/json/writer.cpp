/*
 * Appends JSON text to one growing string. Number and string helpers do the encoding, and Writer
 * adds the punctuation around them. A value first passes through before_value, which decides from
 * the innermost open level and after_key_ whether a comma, a line break or nothing comes first,
 * and then its text is appended. Nesting is not checked: the caller pairs begin and end calls and
 * calls key only inside an open object.
 */
#include "json/writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace sorvane::json {
namespace {

// Rebuilds the shortest digits from to_chars' scientific form into the boundary format, in a
// buffer on the stack (this runs for every peak of every take a manifest holds). Plain notation
// is used while the decimal point position kk lies in (small_lo, plain_hi]: f64 (-5, 16],
// f32 (-6, 13].
template <class F>
void append_float(std::string& out, F v, int plain_hi, int small_lo) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // The longest shortest-form double, such as -2.2250738585072014e-308, takes 24 characters, so
  // the conversion fits and its error code needs no look.
  char sci[48];
  const char* const end =
      std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
  const char* s = sci;
  char text[64];
  char* p = text;
  if (*s == '-') {
    *p++ = '-';
    ++s;
  }
  // d[.ddd]e(+|-)xx
  char digits[24];
  int len = 0;
  for (; s < end && *s != 'e'; ++s)
    if (*s != '.') digits[len++] = *s;
  // Scientific form carries a sign after the 'e' even for positive exponents, so two characters
  // are skipped before the exponent digits are read.
  ++s;  // 'e'
  const bool exp_negative = s < end && *s == '-';
  ++s;  // its sign
  int exp10 = 0;
  for (; s < end; ++s) exp10 = exp10 * 10 + (*s - '0');
  if (exp_negative) exp10 = -exp10;
  while (len > 1 && digits[len - 1] == '0') --len;
  if (len == 1 && digits[0] == '0') {
    // A minus sign already stored in text stays in front, so negative zero comes out as "-0.0".
    std::memcpy(p, "0.0", 3);
    out.append(text, static_cast<std::size_t>(p + 3 - text));
    return;
  }
  // 1234.5 arrives as 1.2345e+03: digits 12345, len 5, kk 4, k -1. Four digits go before the point
  // and one after it.
  const int kk = exp10 + 1;  // position of the decimal point relative to the digits
  const int k = kk - len;    // value = digits * 10^k
  auto put = [&p](const char* from, int n) {
    std::memcpy(p, from, static_cast<std::size_t>(n));
    p += n;
  };
  auto zeros = [&p](int n) {
    std::memset(p, '0', static_cast<std::size_t>(n));
    p += n;
  };
  // No fractional digits remain, so k zeros fill up to the point: 1e15 as a double has kk 16 and k
  // 15 and prints in plain form, while 1e16 has kk 17 and falls through to the exponent branch.
  if (0 <= k && kk <= plain_hi) {
    put(digits, len);
    zeros(k);
    put(".0", 2);
  } else if (0 < kk && kk <= plain_hi) {
    put(digits, kk);
    *p++ = '.';
    put(digits + kk, len - kk);
  } else if (small_lo < kk && kk <= 0) {
    // For a double, 0.000012 has digits 12 and kk -4, giving "0." then four zeros then 12. With
    // 0.0000012 kk is -5, which is no longer above small_lo, and the result is 1.2e-6.
    put("0.", 2);
    zeros(-kk);
    put(digits, len);
  } else {
    *p++ = digits[0];
    if (len > 1) {
      *p++ = '.';
      put(digits + 1, len - 1);
    }
    *p++ = 'e';
    // The exponent counts from the first digit, hence kk - 1. It is written without a plus sign or
    // padding zeros.
    p = std::to_chars(p, text + sizeof text, kk - 1).ptr;
  }
  out.append(text, static_cast<std::size_t>(p - text));
}

}  // namespace

void append_f32(std::string& out, float v) {
  append_float(out, v, 13, -6);
}
void append_f64(std::string& out, double v) {
  append_float(out, v, 16, -5);
}

std::size_t utf8_sequence(const unsigned char* p, std::size_t avail,
                          std::size_t* bad_prefix) noexcept {
  // With no bytes left the result is 0 and bad_prefix is not written.
  if (avail == 0) return 0;
  const unsigned c = p[0];
  if (c < 0x80) return 1;
  std::size_t len = 0;
  // Only the second byte has a narrowed range. After E0 or F0 a low second byte would be an
  // overlong form, after ED a high one a surrogate, and after F4 a high one a code point past
  // U+10FFFF. Lead bytes C0, C1, F5 and above, and stray continuation bytes, leave len at 0.
  unsigned lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  }
  // Counts the lead byte and the continuation bytes that fit. For E2 82 41 it stops at 2, so the
  // bad prefix is two bytes and the 41 is read again as an ordinary 'A'.
  std::size_t good = len ? 1 : 0;
  for (std::size_t j = 1; j < len && j < avail; ++j) {
    const unsigned b = p[j];
    if (b < (j == 1 ? lo : 0x80u) || b > (j == 1 ? hi : 0xBFu)) break;
    ++good;
  }
  if (len && good == len) return len;
  if (bad_prefix) *bad_prefix = good ? good : 1;
  return 0;
}

// Stops at the first ill-formed sequence; empty text is valid.
bool is_valid_utf8(std::string_view s) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = utf8_sequence(p + i, s.size() - i);
    if (!len) return false;
    i += len;
  }
  return true;
}

void append_string(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  // Read as unsigned so that bytes from 0x80 up do not turn negative and pass the ASCII and
  // control-character tests.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    std::size_t bad = 1;
    const std::size_t len = utf8_sequence(p + i, n - i, &bad);
    if (len) {
      out.append(reinterpret_cast<const char*>(p + i), len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";  // U+FFFD for the maximal invalid prefix
      // bad is at least 1, so the loop moves forward on any input.
      i += bad;
    }
  }
  out.push_back('"');
}

Writer::Writer(Style style, int base_indent) : style_(style), base_indent_(base_indent) {}

// The base indent shifts the lines begun here, not the first line of the text, which has no line
// break before it.
void Writer::newline_indent(int depth) {
  out_.push_back('\n');
  out_.append(static_cast<std::size_t>(2 * (base_indent_ + depth)), ' ');
}

// Must run once before any value's text. After a key it only clears the flag, because key already
// wrote the comma and indentation. At the top level it writes nothing, so successive top-level
// values would run together.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& l = stack_.back();
  if (!l.empty) out_.push_back(',');
  l.empty = false;
  if (style_ == Style::Pretty) newline_indent(static_cast<int>(stack_.size()));
}

Writer& Writer::key(std::string_view k) {
  // Needs an open level, since back() on an empty stack is undefined.
  Level& l = stack_.back();
  if (!l.empty) out_.push_back(',');
  l.empty = false;
  if (style_ == Style::Pretty) newline_indent(static_cast<int>(stack_.size()));
  append_string(out_, k);
  out_ += style_ == Style::Pretty ? ": " : ":";
  after_key_ = true;
  return *this;
}

Writer& Writer::begin_object() {
  before_value();
  out_.push_back('{');
  stack_.push_back({true});
  return *this;
}
Writer& Writer::end_object() {
  // Read before the pop, which discards the level. Popping first also puts the closing brace at
  // the parent's depth, and an empty object stays "{}" even in pretty style.
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (style_ == Style::Pretty && !empty) newline_indent(static_cast<int>(stack_.size()));
  out_.push_back('}');
  return *this;
}
Writer& Writer::begin_array() {
  before_value();
  out_.push_back('[');
  stack_.push_back({false});
  return *this;
}
Writer& Writer::end_array() {
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (style_ == Style::Pretty && !empty) newline_indent(static_cast<int>(stack_.size()));
  out_.push_back(']');
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}
Writer& Writer::value(bool v) {
  before_value();
  out_ += v ? "true" : "false";
  return *this;
}
Writer& Writer::value(std::string_view v) {
  before_value();
  append_string(out_, v);
  return *this;
}
Writer& Writer::value(std::int64_t v) {
  before_value();
  // A 64-bit integer needs at most 20 characters with its sign, so 24 always suffice.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}
Writer& Writer::value(std::uint64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}
Writer& Writer::value(float v) {
  before_value();
  append_f32(out_, v);
  return *this;
}
Writer& Writer::value(double v) {
  before_value();
  append_f64(out_, v);
  return *this;
}
// The text is neither checked nor escaped nor re-indented; the caller must pass exactly one
// complete JSON value.
Writer& Writer::raw(std::string_view json) {
  before_value();
  out_ += json;
  return *this;
}

}  // namespace sorvane::json
