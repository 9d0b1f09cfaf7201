#pragma once
// A strict JSON reader (RFC 8259, as nlohmann's parser accepts it: a leading UTF-8 BOM is skipped,
// non-finite numbers are refused) that drives a nlohmann SAX handler. The session store reads its
// manifests with it, several times faster than nlohmann's own lexer, mostly by skipping the pretty
// layout's indentation in bulk and converting numbers with std::from_chars. Iterative, so deep
// nesting cannot exhaust the stack.
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "json/writer.hpp"

namespace sorvane::json::strict {

// A JSON number as a 32-bit float, rounded to nearest: values beyond the largest float that still
// round to it give it (so that the largest float written as its shortest text reads back as
// itself), anything larger gives infinity.
inline float to_f32(double d) noexcept {
  constexpr double kMax = static_cast<double>(std::numeric_limits<float>::max());
  constexpr double kRoundsToMax = 0x1.ffffffp127;  // FLT_MAX + half its last step
  const double a = d < 0 ? -d : d;
  if (a <= kMax) return static_cast<float>(d);
  const float big =
      a < kRoundsToMax ? std::numeric_limits<float>::max() : std::numeric_limits<float>::infinity();
  return d < 0 ? -big : big;
}

template <class Sax>
class Reader {
 public:
  Reader(std::string_view text, Sax& sax)
      : p_(text.data()), end_(text.data() + text.size()), sax_(sax) {}

  // The rest of the text is one list's elements and its closing bracket.
  bool read_whole_float_list(std::vector<float>& out) { return read_float_list(out) && p_ == end_; }

  bool parse() {
    if (end_ - p_ >= 3 && static_cast<unsigned char>(p_[0]) == 0xEF &&
        static_cast<unsigned char>(p_[1]) == 0xBB && static_cast<unsigned char>(p_[2]) == 0xBF)
      p_ += 3;
    std::vector<bool> stack;  // true: object
    for (;;) {
      // A value.
      skip_ws();
      if (p_ == end_) return false;
      switch (*p_) {
        case '{':
          ++p_;
          if (!sax_.start_object(static_cast<std::size_t>(-1))) return false;
          skip_ws();
          if (p_ != end_ && *p_ == '}') {
            ++p_;
            if (!sax_.end_object()) return false;
            break;
          }
          if (!read_key()) return false;
          stack.push_back(true);
          continue;
        case '[':
          ++p_;
          if (!sax_.start_array(static_cast<std::size_t>(-1))) return false;
          if constexpr (requires(Sax & s) { s.float_list_sink(); }) {
            if (std::vector<float>* sink = sax_.float_list_sink()) {
              if constexpr (requires(Sax & s, std::string_view t) { s.defer_float_list(t); }) {
                // The handler may take the list as its text, up to the first closing bracket,
                // and read it later (read_float_list_text): were the list not one, reading that
                // text fails just as reading it here would.
                const void* close = std::memchr(p_, ']', static_cast<std::size_t>(end_ - p_));
                if (!close) return false;
                const char* after = static_cast<const char*>(close) + 1;
                if (sax_.defer_float_list(
                        std::string_view(p_, static_cast<std::size_t>(after - p_)))) {
                  p_ = after;
                  if (!sax_.end_array()) return false;
                  break;
                }
              }
              if (!read_float_list(*sink) || !sax_.end_array()) return false;
              break;
            }
          }
          skip_ws();
          if (p_ != end_ && *p_ == ']') {
            ++p_;
            if (!sax_.end_array()) return false;
            break;
          }
          stack.push_back(false);
          continue;
        case '"':
          ++p_;
          if (!read_string() || !sax_.string(buf_)) return false;
          break;
        case 't':
          if (!literal("true") || !sax_.boolean(true)) return false;
          break;
        case 'f':
          if (!literal("false") || !sax_.boolean(false)) return false;
          break;
        case 'n':
          if (!literal("null") || !sax_.null()) return false;
          break;
        default:
          if (!read_number()) return false;
      }
      // After a value: close containers or go on with the next element.
      for (;;) {
        if (stack.empty()) {
          skip_ws();
          return p_ == end_;
        }
        skip_ws();
        if (p_ == end_) return false;
        const char c = *p_++;
        if (stack.back()) {
          if (c == ',') {
            skip_ws();
            if (!read_key()) return false;
            break;
          }
          if (c != '}') return false;
          stack.pop_back();
          if (!sax_.end_object()) return false;
        } else {
          if (c == ',') break;
          if (c != ']') return false;
          stack.pop_back();
          if (!sax_.end_array()) return false;
        }
      }
    }
  }

 private:
  static bool is_ws(char c) noexcept { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
  void skip_ws() {
    // The pretty layout's indentation, eight blanks at a time, also right after the line break
    // in front of it.
    const char* p = p_;
    for (;;) {
      while (end_ - p >= 8 && load8(p) == 0x2020202020202020ull) p += 8;
      if (p == end_ || !is_ws(*p)) break;
      ++p;
    }
    p_ = p;
  }

  static std::uint64_t load8(const char* p) noexcept {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  }
  // Eight ASCII digits at p (little-endian load), and their value.
  static bool eight_digits(std::uint64_t v) noexcept {
    return ((v & 0xF0F0F0F0F0F0F0F0ull) |
            (((v + 0x0606060606060606ull) & 0xF0F0F0F0F0F0F0F0ull) >> 4)) == 0x3333333333333333ull;
  }
  static std::uint32_t eight_digits_value(std::uint64_t v) noexcept {
    v -= 0x3030303030303030ull;
    v = (v * 10) + (v >> 8);
    v = (((v & 0x000000FF000000FFull) * (100 + (1000000ull << 32))) +
         (((v >> 16) & 0x000000FF000000FFull) * (1 + (10000ull << 32)))) >>
        32;
    return static_cast<std::uint32_t>(v);
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::string_view(p_, word.size()) != word)
      return false;
    p_ += word.size();
    return true;
  }

  // At a key: its string, then the colon.
  bool read_key() {
    if (p_ == end_ || *p_ != '"') return false;
    ++p_;
    if (!read_string() || !sax_.key(buf_)) return false;
    skip_ws();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    return true;
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  bool read_u4(std::uint32_t& out) {
    if (end_ - p_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hex(p_[i]);
      if (h < 0) return false;
      out = (out << 4) | static_cast<std::uint32_t>(h);
    }
    p_ += 4;
    return true;
  }
  void put_utf8(std::uint32_t cp) {
    if (cp < 0x80) {
      buf_.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      buf_.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      buf_.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      buf_.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      buf_.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      buf_.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      buf_.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      buf_.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      buf_.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      buf_.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // After the opening quote; leaves the text in buf_.
  bool read_string() {
    buf_.clear();
    for (;;) {
      const char* run = p_;
      while (p_ != end_) {
        const auto c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++p_;
      }
      buf_.append(run, static_cast<std::size_t>(p_ - run));
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        if (!copy_utf8()) return false;
        continue;
      }
      // An escape.
      ++p_;
      if (p_ == end_) return false;
      const char e = *p_++;
      switch (e) {
        case '"':
        case '\\':
        case '/':
          buf_.push_back(e);
          break;
        case 'b':
          buf_.push_back('\b');
          break;
        case 'f':
          buf_.push_back('\f');
          break;
        case 'n':
          buf_.push_back('\n');
          break;
        case 'r':
          buf_.push_back('\r');
          break;
        case 't':
          buf_.push_back('\t');
          break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!read_u4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate alone
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t lo = 0;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!read_u4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          put_utf8(cp);
          break;
        }
        default:
          return false;
      }
    }
  }

  // One well-formed UTF-8 sequence (no overlongs, no surrogates, at most U+10FFFF).
  bool copy_utf8() {
    const std::size_t len = json::utf8_sequence(reinterpret_cast<const unsigned char*>(p_),
                                                static_cast<std::size_t>(end_ - p_));
    if (len == 0) return false;
    buf_.append(p_, len);
    p_ += len;
    return true;
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  enum class Num { Bad, Unsigned, Negative, Float };

  // One number by the JSON grammar; integers that do not fit their type read as floats, and a
  // float that is not finite is refused, as nlohmann does.
  Num scan_number(std::uint64_t& u, std::int64_t& i, double& d) {
    // On a local cursor, which stays in a register through the digit loops.
    const char* p = p_;
    const Num n = scan_number_from(p, end_, u, i, d);
    p_ = p;
    return n;
  }

  static Num scan_number_from(const char*& cursor, const char* const end, std::uint64_t& u,
                              std::int64_t& i, double& d) {
    const char* p = cursor;
    const char* start = p;
    bool negative = false;
    if (p != end && *p == '-') {
      negative = true;
      ++p;
    }
    if (p == end) return Num::Bad;
    // The digits as an integer while at most 19 of them were met (for the exact fast path below;
    // a leading zero counts too, which only sends more numbers the general way).
    std::uint64_t mant = 0;
    int nd = 0;
    bool mant_ok = true;
    auto digits = [&](int& count) {
      while (end - p >= 8) {
        const std::uint64_t v = load8(p);
        if (!eight_digits(v)) break;
        if (nd + 8 <= 19) {
          mant = mant * 100000000u + eight_digits_value(v);
          nd += 8;
        } else {
          mant_ok = false;
        }
        p += 8;
        count += 8;
      }
      while (p != end && digit(*p)) {
        if (nd < 19) {
          mant = mant * 10 + static_cast<std::uint64_t>(*p - '0');
          ++nd;
        } else {
          mant_ok = false;
        }
        ++p;
        ++count;
      }
    };
    int int_digits = 0;
    if (*p == '0') {
      ++p;
    } else if (*p >= '1' && *p <= '9') {
      digits(int_digits);
    } else {
      return Num::Bad;
    }
    bool is_float = false;
    int frac = 0;
    if (p != end && *p == '.') {
      is_float = true;
      ++p;
      if (p == end || !digit(*p)) return Num::Bad;
      digits(frac);
    }
    int exp = 0;
    if (p != end && (*p == 'e' || *p == 'E')) {
      is_float = true;
      ++p;
      bool exp_negative = false;
      if (p != end && (*p == '+' || *p == '-')) exp_negative = *p++ == '-';
      if (p == end || !digit(*p)) return Num::Bad;
      while (p != end && digit(*p)) {
        if (exp < 100000) exp = exp * 10 + (*p - '0');
        ++p;
      }
      if (exp_negative) exp = -exp;
    }
    const char* stop = p;
    cursor = p;  // a failed number fails the whole text: where it stopped matters no more
    if (!is_float) {
      if (negative) {
        auto r = std::from_chars(start, stop, i);
        if (r.ec == std::errc() && r.ptr == stop) return Num::Negative;
      } else {
        auto r = std::from_chars(start, stop, u);
        if (r.ec == std::errc() && r.ptr == stop) return Num::Unsigned;
      }
    }
    // Exact without a general conversion when the digits and the power of ten are both exact
    // doubles: one IEEE multiplication or division then rounds correctly, as from_chars does.
    const int e10 = exp - frac;
    if (mant_ok && mant <= (std::uint64_t{1} << 53) && e10 >= -22 && e10 <= 22) {
      const double m = static_cast<double>(mant);
      d = e10 < 0 ? m / kPow10[-e10] : m * kPow10[e10];
      if (negative) d = -d;
      return Num::Float;
    }
    auto r = std::from_chars(start, stop, d);
    if (r.ec == std::errc::result_out_of_range) {
      // from_chars leaves the value alone here; strtod tells overflow (refused) from underflow.
      std::string copy(start, stop);
      d = std::strtod(copy.c_str(), nullptr);
    } else if (r.ec != std::errc() || r.ptr != stop) {
      return Num::Bad;
    }
    return std::isfinite(d) ? Num::Float : Num::Bad;
  }

  bool read_number() {
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double d = 0;
    switch (scan_number(u, i, d)) {
      case Num::Unsigned:
        return sax_.number_unsigned(u);
      case Num::Negative:
        return sax_.number_integer(i);
      case Num::Float:
        return sax_.number_float(d, no_text_);  // the token's text: unused by our handlers
      default:
        return false;
    }
  }

  // How many of the eight characters at p (a little-endian load) are digits before the first
  // one that is not. A carry out of a byte only reaches the characters after it, which are not
  // counted once a non-digit came before them.
  static int leading_digits(std::uint64_t v) noexcept {
    const std::uint64_t x =
        (v & 0xF0F0F0F0F0F0F0F0ull) | (((v + 0x0606060606060606ull) & 0xF0F0F0F0F0F0F0F0ull) >> 4);
    const std::uint64_t other = x ^ 0x3333333333333333ull;
    return other == 0 ? 8 : __builtin_ctzll(other) / 8;
  }
  // The value of the first n (1..8) digits of v.
  static std::uint32_t first_digits_value(std::uint64_t v, int n) noexcept {
    const int pad = 8 - n;  // leading '0's in front of them
    if (pad == 0) return eight_digits_value(v);
    return eight_digits_value((v << (8 * pad)) | (0x3030303030303030ull >> (8 * n)));
  }

  // mant / 10^frac as a double and then as a float (to_f32), as the exact way gives it, for
  // mant <= 2^53 and frac <= 16. A multiplication by the reciprocal lands within three units in
  // the last place of the quotient, which changes the float only when the quotient lies that
  // close to the midpoint between two floats (then the low 29 bits are near 2^28) or outside the
  // normal floats; only those take the division.
  static float fraction_to_f32(std::uint64_t mant, int frac) noexcept {
    if (mant == 0) return 0.0f;
    const double approx = static_cast<double>(mant) * kInvPow10[frac];
    std::uint64_t bits;
    std::memcpy(&bits, &approx, sizeof bits);
    const auto biased = static_cast<int>(bits >> 52);
    const std::uint64_t low = bits & ((std::uint64_t{1} << 29) - 1);
    const std::uint64_t from_mid = low > (std::uint64_t{1} << 28) ? low - (std::uint64_t{1} << 28)
                                                                  : (std::uint64_t{1} << 28) - low;
    if (biased >= 1023 - 126 && biased <= 1023 + 126 && from_mid > 16)
      return static_cast<float>(approx);
    return to_f32(static_cast<double>(mant) / kPow10[frac]);
  }

  // The peaks' usual form, [-]D[.DDD] with at most 8 integer and 16 fraction digits and no
  // exponent, without a loop per digit; the value is the one scan_number's exact way gives. False
  // (the cursor untouched) for anything else, which then goes the general way, errors included.
  bool quick_fraction(float& out) {
    if (end_ - p_ < 32) return false;
    const char* p = p_;
    const bool negative = *p == '-';
    p += negative;
    const std::uint64_t w = load8(p);
    const int ni = leading_digits(w);
    if (ni == 0 || ni == 8 || (ni > 1 && *p == '0') || p[ni] != '.') return false;
    const char* q = p + ni + 1;
    const std::uint64_t f1 = load8(q);
    const int n1 = leading_digits(f1);
    if (n1 == 0) return false;
    std::uint64_t mant =
        std::uint64_t{first_digits_value(w, ni)} * kPow10Int[n1] + first_digits_value(f1, n1);
    int frac = n1;
    if (n1 == 8) {
      const std::uint64_t f2 = load8(q + 8);
      const int n2 = leading_digits(f2);
      if (n2 == 8 || ni + 8 + n2 > 19) return false;
      if (n2 > 0) mant = mant * kPow10Int[n2] + first_digits_value(f2, n2);
      frac += n2;
    }
    const char after = q[frac];
    if (after == 'e' || after == 'E' || mant > (std::uint64_t{1} << 53)) return false;
    const float f = fraction_to_f32(mant, frac);
    out = negative ? -f : f;
    p_ = q + frac;
    return true;
  }

  static constexpr std::uint64_t kPow10Int[] = {1,      10,      100,      1000,     10000,
                                                100000, 1000000, 10000000, 100000000};
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                      1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  static constexpr double kInvPow10[] = {1e0,  1e-1,  1e-2,  1e-3,  1e-4,  1e-5,  1e-6,  1e-7, 1e-8,
                                         1e-9, 1e-10, 1e-11, 1e-12, 1e-13, 1e-14, 1e-15, 1e-16};

  // The elements of a list of numbers (null reading as 0) up to its closing bracket, straight into
  // the handler's list: the bulk of a manifest is its peak lists. Anything else in the list fails
  // it, as the handler would.
  bool read_float_list(std::vector<float>& out) {
    skip_ws();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      skip_ws();
      if (p_ == end_) return false;
      if (*p_ == 'n') {
        if (!literal("null")) return false;
        out.push_back(0.0f);
      } else if (float f = 0; quick_fraction(f)) {
        out.push_back(f);
      } else {
        std::uint64_t u = 0;
        std::int64_t i = 0;
        double d = 0;
        switch (scan_number(u, i, d)) {
          case Num::Unsigned:
            d = static_cast<double>(u);
            break;
          case Num::Negative:
            d = static_cast<double>(i);
            break;
          case Num::Float:
            break;
          default:
            return false;
        }
        out.push_back(to_f32(d));
      }
      skip_ws();
      if (p_ == end_) return false;
      const char c = *p_++;
      if (c == ']') return true;
      if (c != ',') return false;
    }
  }

  const char* p_;
  const char* end_;
  Sax& sax_;
  std::string buf_;
  const std::string no_text_;
};

// True when the whole text is one JSON value that the handler accepted to the end.
template <class Sax>
bool parse(std::string_view text, Sax& sax) {
  return Reader<Sax>(text, sax).parse();
}

// A list's text as a handler's defer_float_list received it (after its opening bracket, up to and
// including the first closing one): its numbers appended to out, as the reader would have read
// them in place. False where the reader would have failed.
struct NoHandler {};
inline bool read_float_list_text(std::string_view text, std::vector<float>& out) {
  NoHandler none;
  return Reader<NoHandler>(text, none).read_whole_float_list(out);
}

}  // namespace sorvane::json::strict
