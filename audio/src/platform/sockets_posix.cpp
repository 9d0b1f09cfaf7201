/*
 * Leaves pacing to the kernel where SO_MAX_PACING_RATE is defined; the same compile-time test
 * steers both pacing functions, so their answers agree.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "platform/sockets.hpp"

namespace sorvane::platform {

void pace_socket(std::intptr_t socket, std::uint64_t rate) noexcept {
#ifdef SO_MAX_PACING_RATE
  // All bits set means unlimited, so real rates stop one below it: 5,000,000,000 becomes
  // 4,294,967,294.
  const unsigned int v =
      rate == 0 ? ~0U : static_cast<unsigned int>(std::min<std::uint64_t>(rate, ~0U - 1));
  ::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_MAX_PACING_RATE, &v, sizeof v);
#else
  (void)socket;
  (void)rate;
#endif
}

bool system_paces_sockets() noexcept {
#ifdef SO_MAX_PACING_RATE
  return true;
#else
  return false;
#endif
}

int close_socket(std::intptr_t socket) noexcept {
  return ::close(static_cast<int>(socket));
}

}  // namespace sorvane::platform
