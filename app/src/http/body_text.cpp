// Status texts and the decoding of reply bodies as text.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/http_client.hpp"

namespace sorvane::transfer {
namespace {

// Turns status codes into readable texts and reply bodies into UTF-8 strings. For a body, the
// charset is taken from the content type, lowercased, and matched to a windows-1252, UTF-16 or
// UTF-8 decoder, with UTF-8 as the fallback for a missing or unknown charset. The decoders do not
// fail on malformed input: they put U+FFFD in its place and go on. The tables are constant and no
// state is shared, so calls do not affect each other.
struct Phrase {
  long code;
  const char* text;
};

// The standard reason phrases (IANA HTTP status code registry).
constexpr std::array<Phrase, 63> kPhrases{{
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
    {0, nullptr},
}};

// Changes only A to Z, whatever the locale, unlike std::tolower; bytes of 0x80 and above pass
// through untouched.
char lower_ascii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower_ascii(c);
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Writes one code point as one to four bytes, six bits in each continuation byte. U+20AC takes the
// three-byte branch and becomes E2 82 AC. Surrogates and values above 0x10FFFF are not checked
// for, so callers must replace them first.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

constexpr std::uint32_t kReplacement = 0xFFFD;

// UTF-8 with each maximal ill-formed subpart replaced by one U+FFFD.
std::string decode_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = s[i];
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    int need = 0;
    // Allowed range of the second byte, narrowed below for four lead bytes; later bytes may be
    // anything from 0x80 to 0xBF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b == 0xE0) {
      // A second byte below 0xA0 would be an overlong form of a code point that fits in two bytes.
      need = 2, lo = 0xA0;
    } else if (b == 0xED) {
      // Stops at U+D7FF, since ED A0 and up would encode surrogates.
      need = 2, hi = 0x9F;
    } else if (b >= 0xE1 && b <= 0xEF) {
      need = 2;
    } else if (b == 0xF0) {
      // A second byte below 0x90 would be an overlong form of a code point under U+10000.
      need = 3, lo = 0x90;
    } else if (b == 0xF4) {
      // Keeps the result at or below U+10FFFF, the last code point.
      need = 3, hi = 0x8F;
    } else if (b >= 0xF1 && b <= 0xF3) {
      need = 3;
    } else {
      // Continuation bytes without a lead, C0, C1, and F5 to FF can start no sequence, so each one
      // is replaced by itself.
      append_utf8(out, kReplacement);
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool ok = true;
    for (int k = 0; k < need; ++k, ++j) {
      const unsigned char l = k == 0 ? lo : 0x80;
      const unsigned char h = k == 0 ? hi : 0xBF;
      if (j >= n || s[j] < l || s[j] > h) {
        ok = false;
        break;
      }
    }
    if (ok) {
      out.append(in.substr(i, j - i));
    } else {
      append_utf8(out, kReplacement);
    }
    // After a failure j stands on the byte that did not fit, which is then read afresh as a
    // possible start. E2 82 41 gives one U+FFFD followed by "A". As j is at least i + 1, the loop
    // moves on each time.
    i = j;
  }
  return out;
}

// The bytes 0x80 to 0x9F of windows-1252; the other bytes are their own code points.
constexpr std::array<std::uint16_t, 32> k1252High{
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

std::string decode_1252(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (char c : in) {
    const auto b = static_cast<unsigned char>(c);
    // Byte 0x80 reads entry 0 and gives U+20AC, while 0xE9 lies outside the table and stays
    // U+00E9.
    append_utf8(out, (b >= 0x80 && b <= 0x9F) ? k1252High[b - 0x80] : b);
  }
  return out;
}

std::string decode_utf16(std::string_view in, bool big_endian) {
  std::string out;
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t units = in.size() / 2;
  // Assembles unit k from single bytes, so neither the host's byte order nor the alignment of the
  // data matters.
  auto unit = [&](std::size_t k) -> std::uint32_t {
    return big_endian ? (s[2 * k] << 8) | s[2 * k + 1] : s[2 * k] | (s[2 * k + 1] << 8);
  };
  for (std::size_t k = 0; k < units; ++k) {
    const std::uint32_t u = unit(k);
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units) {
      const std::uint32_t v = unit(k + 1);
      if (v >= 0xDC00 && v <= 0xDFFF) {
        // Each half of the pair gives ten bits: D83D DE00 becomes 0x10000 + 0xF400 + 0x200 =
        // U+1F600. The extra ++k skips the low half just used.
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
        ++k;
        continue;
      }
    }
    // A surrogate without its partner becomes U+FFFD. Only that unit is consumed, so the one after
    // a lone high surrogate is still decoded on its own.
    append_utf8(out, (u >= 0xD800 && u <= 0xDFFF) ? kReplacement : u);
  }
  // An odd length leaves one byte that makes no full unit; it counts as one malformed character.
  if (in.size() % 2) append_utf8(out, kReplacement);
  return out;
}

// The comparison is exact, so the label must arrive in lower case, as content_type_charset returns
// it, and new entries must be lower case too.
bool is_1252_label(std::string_view c) {
  static constexpr std::array<std::string_view, 17> labels{
      "windows-1252", "cp1252",     "x-cp1252", "iso-8859-1",      "iso8859-1",      "iso_8859-1",
      "latin1",       "l1",         "us-ascii", "ascii",           "ansi_x3.4-1968", "cp819",
      "ibm819",       "iso-ir-100", "iso88591", "iso_8859-1:1987", "csisolatin1"};
  for (auto l : labels)
    if (c == l) return true;
  return false;
}

}  // namespace

// Gives null for a code that is not in the table. The closing entry has a null text and is passed
// over, so code 0 gives null as well.
const char* reason_phrase(long code) noexcept {
  for (const auto& p : kPhrases)
    if (p.text && p.code == code) return p.text;
  return nullptr;
}

// 404 gives "404 Not Found"; a code without a phrase, such as 299, gives "299 <unknown status
// code>".
std::string status_text(long code) {
  const char* phrase = reason_phrase(code);
  return std::to_string(code) + " " + (phrase ? phrase : "<unknown status code>");
}

// Walks the parameters after the first ';' and returns the first charset in lower case, without
// its surrounding quotes. The result is empty when there is none.
std::string content_type_charset(std::string_view content_type) {
  std::size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = content_type.substr(pos + 1);
    const std::size_t next = rest.find(';');
    std::string_view param = trim(rest.substr(0, next));
    const std::size_t eq = param.find('=');
    if (eq != std::string_view::npos && lower(trim(param.substr(0, eq))) == "charset") {
      std::string_view value = trim(param.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      return lower(value);
    }
    // next counts from the start of rest, which is pos + 1 in the whole text. In "a/b; x=1;
    // charset=utf-8" pos is 3 and next is 4, so the walk goes on from the ';' at 8.
    pos = next == std::string_view::npos ? next : pos + 1 + next;
  }
  return {};
}

std::string decode_body_text(std::string_view bytes, std::string_view content_type) {
  const std::string charset = content_type_charset(content_type);
  if (is_1252_label(charset)) return decode_1252(bytes);
  // A plain "utf-16" is read as little-endian; the bytes are not searched for a byte order mark.
  if (charset == "utf-16le" || charset == "utf-16") return decode_utf16(bytes, false);
  if (charset == "utf-16be") return decode_utf16(bytes, true);
  return decode_utf8(bytes);
}

}  // namespace sorvane::transfer
