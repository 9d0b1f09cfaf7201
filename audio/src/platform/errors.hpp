#pragma once
// The system's own texts for its error codes (errors_posix.cpp, errors_windows.cpp).
#include <string>
#include <system_error>

namespace sorvane::platform {

// The text for an errno value.
std::string errno_message(int errnum);
// The text for a code of the system's native kind, as std::system_category() holds it: an errno
// on POSIX, a Win32 error code (GetLastError) on Windows, in that system's own words.
std::string native_error_message(int code);
// The errno for an error from the standard library: its generic category is errno already; its
// system category is the native kind (on Windows a Win32 code, mapped as the platform layer's own
// calls map it). 0 for no error.
int errno_of(const std::error_code& ec);

}  // namespace sorvane::platform
