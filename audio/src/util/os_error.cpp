#include "util/os_error.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace sorvane {

std::string os_error_text(int errnum) {
  char buf[256];
  // GNU strerror_r returns the message pointer; XSI fills buf. Handle both.
  auto r = strerror_r(errnum, buf, sizeof buf);
  const char* msg;
  if constexpr (std::is_same_v<decltype(r), char*>) {
    msg = r;
  } else {
    msg = r == 0 ? buf : "Unknown error";
  }
  return fmt::format("{} (os error {})", msg, errnum);
}

std::string os_error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return os_error_text(ec.value());
  return ec.message();
}

std::string last_os_error_text() {
  return os_error_text(errno);
}

}  // namespace sorvane
