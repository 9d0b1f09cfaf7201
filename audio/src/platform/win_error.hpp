#pragma once
// Windows only: the errno value callers expect for a Win32 error code.
#include <cstdint>

namespace sorvane::platform {

int errno_from_win32(std::uint32_t code) noexcept;

}  // namespace sorvane::platform
