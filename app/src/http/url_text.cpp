// The forming of API URLs and header values: id segments percent-encoded, line breaks and NULs
// refused, URLs with their user, password and query left out for logs.
#include <curl/curl.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/http_client.hpp"

namespace sorvane::transfer {
namespace {

// Plain ASCII ranges do not depend on the locale, as std::isalnum would. Bytes from 0x80 up match
// none of them, so UTF-8 text is encoded byte by byte.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '~' || c == '.';
}

// Frees the URL handle on every way out of loggable_url. The handle is null when libcurl cannot
// make one, so test it before use.
struct UrlHandle {
  CURLU* u = curl_url();
  ~UrlHandle() { curl_url_cleanup(u); }
};

}  // namespace

std::string encode_component(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // ".." becomes "%2E%2E", while the dots in "a.b" stay as they are.
  const bool dots_only = s == "." || s == "..";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // The byte must be unsigned before the shift: a negative char would index outside kHex. The
    // bytes C3 A9 come out as "%C3%A9".
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c) && !(dots_only && c == '.')) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// The explicit length of 3 keeps the NUL in the set; a view made from the bare literal would end
// before it.
bool has_line_break_or_nul(std::string_view s) noexcept {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Joins the parts without adding slashes, so the literal parts bring their own: "/takes/" and the
// id "a b" append "/takes/a%20b".
std::string api_url(std::string_view api_url, const std::vector<UrlPart>& path,
                    std::optional<std::pair<std::string_view, std::string_view>> query) {
  std::string out(api_url);
  for (const auto& part : path) {
    if (!part.encode) {
      out += part.text;
      continue;
    }
    // Tested before encoding, since afterwards a CR would be the plain text "%0D" and no longer be
    // found.
    if (has_line_break_or_nul(part.text))
      throw SendError("an id in the request path holds a line break or NUL");
    out += encode_component(part.text);
  }
  if (query) {
    if (has_line_break_or_nul(query->second))
      throw SendError("a value in the request query holds a line break or NUL");
    out += '?';
    out += query->first;
    out += '=';
    out += encode_component(query->second);
  }
  return out;
}

std::string loggable_url(std::string_view url) {
  UrlHandle h;
  if (!h.u) return std::string(url);
  const std::string text(url);
  if (curl_url_set(h.u, CURLUPART_URL, text.c_str(), CURLU_PATH_AS_IS) != CURLUE_OK) return text;
  char* user = nullptr;
  char* password = nullptr;
  // Only the presence of each part matters, so the strings libcurl allocates are freed right away.
  const bool has_user = curl_url_get(h.u, CURLUPART_USER, &user, 0) == CURLUE_OK;
  const bool has_password = curl_url_get(h.u, CURLUPART_PASSWORD, &password, 0) == CURLUE_OK;
  curl_free(user);
  curl_free(password);
  // A URL with nothing to remove is answered as written, not as libcurl would put it together
  // again.
  if (!has_user && !has_password && text.find('?') == std::string::npos) return text;
  // Setting a part to null removes it from the handle.
  curl_url_set(h.u, CURLUPART_USER, nullptr, 0);
  curl_url_set(h.u, CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(h.u, CURLUPART_QUERY, nullptr, 0);
  char* clean = nullptr;
  // The text is known by now to hold a user, a password or a question mark, so a fixed word stands
  // in for it.
  if (curl_url_get(h.u, CURLUPART_URL, &clean, 0) != CURLUE_OK) return "<url>";
  std::string out(clean);
  curl_free(clean);
  return out;
}

// Tested before the header is added, so a refused token leaves the request unchanged. Each call
// appends, so call it once per request.
void add_bearer(Request& r, std::string_view token) {
  if (has_line_break_or_nul(token)) throw SendError("the access token holds a line break or NUL");
  r.headers.push_back({"Authorization", "Bearer " + std::string(token)});
}

// A second call would replace the body but add a second content-type header.
void set_json_body(Request& r, std::string body) {
  r.headers.push_back({"content-type", "application/json"});
  r.body = std::move(body);
}

}  // namespace sorvane::transfer
