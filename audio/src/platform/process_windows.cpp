#include <windows.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/win_command_line.hpp"
#include "platform/win_error.hpp"

namespace sorvane::platform {
namespace {

std::wstring wide(const std::string& s) {
  return path_from_utf8(s).native();
}

// One argument quoted so that the child's command-line parser gives it back unchanged
// (backslashes are literal unless they precede a quote).
void append_quoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    if (c == L'"')
      line.append(slashes * 2 + 1, L'\\');
    else
      line.append(slashes, L'\\');
    slashes = 0;
    line += c;
  }
  line.append(slashes * 2, L'\\');
  line += L'"';
}

}  // namespace

std::wstring command_line(const std::vector<std::string>& argv) {
  std::wstring line;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i) line += L' ';
    append_quoted(line, wide(argv[i]));
  }
  return line;
}

int spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return EINVAL;
  std::wstring line = command_line(argv);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // No handle of ours is inherited; the child runs on its own.
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE,
                        CREATE_NO_WINDOW | DETACHED_PROCESS, nullptr, nullptr, &si, &pi))
    return errno_from_win32(::GetLastError());
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return 0;
}

std::vector<std::string> file_browser_command(const std::filesystem::path& folder) {
  // The explorer takes Windows separators only.
  return {"explorer", path_to_utf8(folder.lexically_normal().make_preferred())};
}

int process_id() noexcept {
  return static_cast<int>(::GetCurrentProcessId());
}

void crash_self() noexcept {
  ::TerminateProcess(::GetCurrentProcess(), 137);
  std::_Exit(137);
}

std::optional<std::string> get_env(const char* name) {
  const std::wstring n = wide(name);
  // A variable set to nothing also answers 0, without an error.
  ::SetLastError(ERROR_SUCCESS);
  const DWORD len = ::GetEnvironmentVariableW(n.c_str(), nullptr, 0);
  if (len == 0)
    return ::GetLastError() == ERROR_ENVVAR_NOT_FOUND ? std::nullopt
                                                      : std::optional<std::string>(std::string());
  std::wstring v(len, L'\0');
  const DWORD got = ::GetEnvironmentVariableW(n.c_str(), v.data(), len);
  v.resize(got);
  return path_to_utf8(std::filesystem::path(v));
}

void set_env(const char* name, const std::string& value, bool overwrite) {
  if (!overwrite && get_env(name)) return;
  // Both the process's block (children, GetEnvironmentVariable) and the C runtime's copy (getenv).
  // The runtime's first: it also writes the process's block, and an empty value removes the
  // variable there, where Windows can hold it set to nothing.
  const std::wstring n = wide(name), v = wide(value);
  ::_wputenv_s(n.c_str(), v.c_str());
  ::SetEnvironmentVariableW(n.c_str(), v.c_str());
}

void unset_env(const char* name) {
  const std::wstring n = wide(name);
  ::SetEnvironmentVariableW(n.c_str(), nullptr);
  ::_wputenv_s(n.c_str(), L"");
}

}  // namespace sorvane::platform
