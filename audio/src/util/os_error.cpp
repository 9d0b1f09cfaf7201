#include "util/os_error.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "platform/errors.hpp"

namespace sorvane {

std::string os_error_text(int errnum) {
  return fmt::format("{} (os error {})", platform::errno_message(errnum), errnum);
}

std::string os_error_text(const std::error_code& ec) {
  // The system category holds the system's own codes (Win32 codes on Windows), in its own words.
  if (ec.category() == std::system_category())
    return fmt::format("{} (os error {})", platform::native_error_message(ec.value()), ec.value());
  if (ec.category() == std::generic_category()) return os_error_text(ec.value());
  return ec.message();
}

std::string last_os_error_text() {
  return os_error_text(errno);
}

}  // namespace sorvane
