#pragma once
// Names the calling thread for debuggers and crash reports (at most 15 characters are kept on
// POSIX). Best effort: a system that cannot name it keeps the old name.
#include <thread>

namespace sorvane::platform {

void name_this_thread(const char* name) noexcept;
void name_thread(std::thread& thread, const char* name) noexcept;

}  // namespace sorvane::platform
