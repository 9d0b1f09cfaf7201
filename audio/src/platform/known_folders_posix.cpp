/*
 * Picks the data root from the environment alone, trying two variables in turn; it neither checks
 * that the folder exists nor creates it.
 */
#include <cstdlib>

#include "platform/known_folders.hpp"

namespace sorvane::platform {

const char* const kUserDataVariable = "XDG_DATA_HOME";

std::filesystem::path user_data_root() {
  namespace fs = std::filesystem;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // A relative value is skipped, since it would move with the working directory.
  if (xdg && *xdg && fs::path(xdg).is_absolute()) return fs::path(xdg);
  const char* home = std::getenv("HOME");
  if (home && *home) return fs::path(home) / ".local" / "share";
  return fs::path(".");
}

}  // namespace sorvane::platform
