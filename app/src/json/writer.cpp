#include "json/writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace sorvane::json {
namespace {

// Rebuilds the shortest digits from to_chars' scientific form into the boundary format. Plain
// notation is used while the decimal point position kk lies in (small_lo, plain_hi]:
// f64 (-5, 16], f32 (-6, 13].
template <class F>
void append_float(std::string& out, F v, int plain_hi, int small_lo) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  bool neg = false;
  if (!sci.empty() && sci[0] == '-') {
    neg = true;
    sci.remove_prefix(1);
  }
  auto epos = sci.find('e');
  std::string_view mant = sci.substr(0, epos);
  int exp10 = std::atoi(std::string(sci.substr(epos + 1)).c_str());
  std::string digits;
  for (char c : mant)
    if (c != '.') digits.push_back(c);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  if (neg) out.push_back('-');
  if (digits == "0") {
    out += "0.0";
    return;
  }
  const int len = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // position of the decimal point relative to the digits
  const int k = kk - len;    // value = digits * 10^k
  if (0 <= k && kk <= plain_hi) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (0 < kk && kk <= plain_hi) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (small_lo < kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (len > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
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
  if (avail == 0) return 0;
  const unsigned c = p[0];
  if (c < 0x80) return 1;
  std::size_t len = 0;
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
      i += bad;
    }
  }
  out.push_back('"');
}

Writer::Writer(Style style, int base_indent) : style_(style), base_indent_(base_indent) {}

void Writer::newline_indent(int depth) {
  out_.push_back('\n');
  out_.append(static_cast<std::size_t>(2 * (base_indent_ + depth)), ' ');
}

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
Writer& Writer::raw(std::string_view json) {
  before_value();
  out_ += json;
  return *this;
}

}  // namespace sorvane::json
