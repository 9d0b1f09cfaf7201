#include <cstring>
#include <type_traits>

#include "platform/errors.hpp"

namespace sorvane::platform {

std::string errno_message(int errnum) {
  char buf[256];
  // GNU strerror_r returns the message pointer; XSI fills buf. Handle both.
  auto r = strerror_r(errnum, buf, sizeof buf);
  if constexpr (std::is_same_v<decltype(r), char*>) {
    return r;
  } else {
    return r == 0 ? buf : "Unknown error";
  }
}

// The system category is errno here.
std::string native_error_message(int code) {
  return errno_message(code);
}

int errno_of(const std::error_code& ec) {
  return ec.value();
}

}  // namespace sorvane::platform
