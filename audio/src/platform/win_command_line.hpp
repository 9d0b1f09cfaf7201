#pragma once
// Windows only: a command line whose arguments the child's C runtime splits back unchanged.
#include <string>
#include <vector>

namespace sorvane::platform {

std::wstring command_line(const std::vector<std::string>& argv);

}  // namespace sorvane::platform
