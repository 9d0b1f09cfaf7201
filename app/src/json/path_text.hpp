#pragma once
// Paths and names as text for the page: UTF-8 decoding one code point at a time, and a path's
// text with anything that is not valid UTF-8 replaced.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace sorvane {
namespace json {

// Decodes one UTF-8 sequence at s[i] and moves i past it; an invalid byte decodes as U+FFFD of
// length 1.
char32_t next_code_point(std::string_view s, std::size_t& i);

}  // namespace json

// A path as text for the page (anything not valid UTF-8 becomes U+FFFD).
std::string path_text(const std::filesystem::path& p);

}  // namespace sorvane
