/*
 * Takes the data root from the environment first and asks the shell only when that yields no
 * absolute path.
 */
#include <shlobj.h>
#include <windows.h>

#include "platform/known_folders.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"

namespace sorvane::platform {

const char* const kUserDataVariable = "LOCALAPPDATA";

std::filesystem::path user_data_root() {
  namespace fs = std::filesystem;
  if (auto env = get_env("LOCALAPPDATA"); env && !env->empty()) {
    fs::path p = path_from_utf8(*env);
    if (p.is_absolute()) return p;
  }
  // The shell allocates this string and the caller must free it; CoTaskMemFree accepts null, so
  // one call serves success and failure.
  PWSTR known = nullptr;
  fs::path out(L".");
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &known)))
    out = fs::path(known);
  ::CoTaskMemFree(known);
  return out;
}

}  // namespace sorvane::platform
