#pragma once
// The system's own text for an errno value (errors_posix.cpp, errors_windows.cpp).
#include <string>

namespace sorvane::platform {

std::string errno_message(int errnum);

}  // namespace sorvane::platform
