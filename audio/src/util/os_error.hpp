#pragma once
// System error texts in the form every message of the application uses: "{} (os error {})".
#include <string>
#include <system_error>

namespace sorvane {

// "No such file or directory (os error 2)" for errno 2.
std::string os_error_text(int errnum);
// The same for a std::error_code of the generic category (an errno) or the system category (the
// system's own code: on Windows a Win32 code in Windows' words, "The process cannot access the file
// because it is being used by another process. (os error 32)"); other categories give their message
// alone.
std::string os_error_text(const std::error_code& ec);
// os_error_text(errno) captured at the call.
std::string last_os_error_text();

}  // namespace sorvane
