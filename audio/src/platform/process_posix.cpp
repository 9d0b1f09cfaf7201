/*
 * Starts child programs and wraps process identity, abrupt exit and the environment in direct
 * POSIX calls.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "platform/process.hpp"

extern char** environ;

namespace sorvane::platform {

// posix_spawnp without a shell; a detached thread reaps the child so it leaves no zombie.
int spawn_detached(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // These pointers borrow from argv, which outlives the spawn call; the cast only satisfies its
  // signature.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
  // posix_spawnp returns the error number itself, so errno is not consulted.
  if (rc != 0) return rc;
  std::thread([pid] {
    int status = 0;
    // A signal can interrupt the wait, and giving up then would leave the child unreaped.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return 0;
}

std::vector<std::string> file_browser_command(const std::filesystem::path& folder) {
  return {"xdg-open", folder.string()};
}

int process_id() noexcept {
  return static_cast<int>(::getpid());
}

void crash_self() noexcept {
  std::raise(SIGKILL);
  // Satisfies noreturn should raise come back; 137 is 128 + 9, the shell's status for SIGKILL.
  std::_Exit(137);
}

std::optional<std::string> get_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  // Copied, because a later set_env may invalidate the pointer getenv returned.
  return std::string(v);
}

void set_env(const char* name, const std::string& value, bool overwrite) {
  ::setenv(name, value.c_str(), overwrite ? 1 : 0);
}

void unset_env(const char* name) {
  ::unsetenv(name);
}

}  // namespace sorvane::platform
