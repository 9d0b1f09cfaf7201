#pragma once
// Our JSON writer: compact for command replies and events, pretty (two-space indentation, a blank
// after each colon, no trailing newline) for files. Keys are written in the order the caller gives
// them. Floats are written as the shortest text that reads back to the same value at their own
// width (0.1f is "0.1"), integral floats with ".0", exponent form outside the plain range; a
// non-finite float is written as null. Invalid UTF-8 in strings becomes U+FFFD.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvane::json {

// Shortest round-trip text of a float in the form used on every boundary ("1.0", "0.707",
// "1e16", "1.5e-7"). Non-finite values give "null".
void append_f32(std::string& out, float v);
void append_f64(std::string& out, double v);
// A JSON string literal with quote, backslash and control characters escaped; invalid UTF-8
// sequences are replaced by U+FFFD.
void append_string(std::string& out, std::string_view s);

// Length of the well-formed UTF-8 sequence at p (1 for ASCII), or 0 when the bytes there are not
// one (overlong forms, surrogates, code points past U+10FFFF, stray or missing continuation bytes).
// On 0, *bad_prefix (if given) receives how many bytes form the maximal ill-formed prefix that one
// U+FFFD replaces (at least 1).
std::size_t utf8_sequence(const unsigned char* p, std::size_t avail,
                          std::size_t* bad_prefix = nullptr) noexcept;
bool is_valid_utf8(std::string_view s) noexcept;

class Writer {
 public:
  enum class Style { Compact, Pretty };
  explicit Writer(Style style = Style::Compact, int base_indent = 0);

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view k);

  Writer& null();
  Writer& value(bool v);
  Writer& value(std::string_view v);
  Writer& value(const char* v) { return value(std::string_view(v)); }
  Writer& value(const std::string& v) { return value(std::string_view(v)); }
  Writer& value(std::int64_t v);
  Writer& value(std::uint64_t v);
  Writer& value(std::int32_t v) { return value(static_cast<std::int64_t>(v)); }
  Writer& value(std::uint32_t v) { return value(static_cast<std::uint64_t>(v)); }
  Writer& value(std::uint16_t v) { return value(static_cast<std::uint64_t>(v)); }
  Writer& value(std::uint8_t v) { return value(static_cast<std::uint64_t>(v)); }
  Writer& value(float v);
  Writer& value(double v);
  // Already-encoded JSON text, inserted as one value.
  Writer& raw(std::string_view json);

  template <class T>
  Writer& value(const std::optional<T>& v) {
    if (v) return value(*v);
    return null();
  }
  template <class T>
  Writer& value(const std::vector<T>& list) {
    begin_array();
    for (const auto& e : list) value(e);
    return end_array();
  }
  template <class T>
  Writer& field(std::string_view k, const T& v) {
    key(k);
    return value(v);
  }

  const std::string& str() const& { return out_; }
  std::string str() && { return std::move(out_); }
  std::string take() { return std::move(out_); }
  // Room for n more bytes, so that a large text is written into one buffer.
  void reserve(std::size_t n) { out_.reserve(out_.size() + n); }

 private:
  void before_value();
  void newline_indent(int depth);

  struct Level {
    bool is_object;
    bool empty = true;
  };
  Style style_;
  int base_indent_;
  std::string out_;
  std::vector<Level> stack_;
  bool after_key_ = false;
};

}  // namespace sorvane::json
