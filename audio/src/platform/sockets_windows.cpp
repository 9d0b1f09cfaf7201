#include <winsock2.h>

#include "platform/sockets.hpp"

namespace sorvane::platform {

// Windows paces no single socket on request.
void pace_socket(std::intptr_t, std::uint64_t) noexcept {}

bool system_paces_sockets() noexcept {
  return false;
}

int close_socket(std::intptr_t socket) noexcept {
  return ::closesocket(static_cast<SOCKET>(socket));
}

}  // namespace sorvane::platform
