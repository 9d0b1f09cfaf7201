#pragma once
// Unicode letter-or-digit test used by the file-name sanitiser.
namespace sorvane {

// ASCII letters and digits, and every character that is Alphabetic or of category Nd, Nl or No.
bool is_unicode_alnum(char32_t c) noexcept;

}  // namespace sorvane
