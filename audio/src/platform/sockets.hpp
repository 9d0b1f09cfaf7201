#pragma once
// Socket options the transfer sets (sockets_posix.cpp, sockets_windows.cpp).
#include <cstdint>

namespace sorvane::platform {

// The system's pace of a socket's sending, bytes/s (0: none), where the system paces sockets
// itself (Linux: TCP then spaces its own packets at that rate). Elsewhere nothing happens and the
// caller's own pacing is all there is.
void pace_socket(std::intptr_t socket, std::uint64_t rate) noexcept;
// Whether pace_socket paces (false: the caller must keep to a pace itself).
bool system_paces_sockets() noexcept;

// Closes a socket: 0, or nonzero on failure.
int close_socket(std::intptr_t socket) noexcept;

}  // namespace sorvane::platform
