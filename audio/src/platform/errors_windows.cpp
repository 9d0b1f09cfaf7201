#include <cstring>

#include "platform/errors.hpp"

namespace sorvane::platform {

std::string errno_message(int errnum) {
  char buf[256];
  return strerror_s(buf, sizeof buf, errnum) == 0 ? buf : "Unknown error";
}

}  // namespace sorvane::platform
