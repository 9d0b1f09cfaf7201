// The `sorvane` executable: start-up of the application shell.
#include <malloc.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include "bridge/command_table.hpp"
#include "bridge/dispatcher.hpp"
#include "command_list.hpp"
#include "commands/app_settings/app_settings.hpp"
#include "shell/app_context.hpp"
#include "shell/assets.hpp"
#include "shell/exit.hpp"
#include "shell/shell.hpp"
#include "state.hpp"
#include "util/file_lock.hpp"
#include "util/log.hpp"

// The application's long-lived parts, never destroyed (see run()). Held here as well as in run()'s
// locals so they stay reachable until the process ends: the leak checker of the sanitizer builds
// then counts them as live, and a real leak still shows. External linkage, so the stores stay.
struct KeptForLife {
  sorvane::shell::Shell* shell = nullptr;
  sorvane::AudioState* state = nullptr;
  sorvane::Dispatcher* dispatcher = nullptr;
};
KeptForLife sorvane_kept_for_life;

namespace {

using sorvane::shell::AppContext;

constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;
constexpr int kFailureStatus = 101;

[[noreturn]] void fail(const std::string& line) {
  sorvane::log_line(line);
  std::fflush(stderr);
  std::_Exit(kFailureStatus);
}

struct ContextJob {
  const sorvane::shell::AssetTable* assets;
  std::optional<AppContext> context;
};

void* context_creation_thread_main(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->context = sorvane::shell::build_app_context(*job->assets);
  } catch (const std::exception& e) {
    fail(std::string("the generated application context panicked during creation: ") + e.what());
  } catch (...) {
    fail("the generated application context panicked during creation");
  }
  return nullptr;
}

// Builds the context on a thread of its own with an 8 MiB stack and waits for it.
AppContext build_context_on_startup_thread() {
  ContextJob job{&sorvane::shell::embedded_assets(), std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextThreadStack);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, &context_creation_thread_main, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    fail(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc) +
         " (os error " + std::to_string(rc) + ")");
  }
  pthread_setname_np(thread, "build-context");
  pthread_join(thread, nullptr);
  return std::move(*job.context);
}

// The one command-line option: "--automation" (WebKitWebDriver starts the app with it in the
// end-to-end tests) lets a WebDriver session drive the window. Without it the web engine's remote
// inspector address is dropped from the environment too, so nothing outside can attach to the page.
bool automation_requested(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--automation") == 0) return true;
  }
  return false;
}

// One window per data folder. A second one would record, recover and save beside the first on
// the same manifests and recordings; it is refused before anything starts, and the first window
// stays as it is. Held until the process ends (the system frees it after a crash too).
void refuse_a_second_window() {
  using namespace sorvane;
  const std::filesystem::path dir = app_data_dir();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  static FileLock window;
  try {
    window = FileLock::acquire(dir / "window.lock", false);
  } catch (const std::exception&) {
    return;  // the folder cannot hold a lock file: the start-up reports what is wrong with it
  }
  if (window.held()) return;
  log_line("[shell] Sorvane is already open for this user (data folder " + dir.string() +
           "); use that window. This one is not opened.");
  std::fflush(stderr);
  std::_Exit(1);
}

int run(bool automation) {
  using namespace sorvane;
  refuse_a_second_window();
  if (!automation) {
    unsetenv("WEBKIT_INSPECTOR_SERVER");
    unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
  }
  // These live until the process ends and are never destroyed: a detached thread of a command
  // may still hold a reference when main returns, and the exit path below already stopped what
  // matters in order.
  auto* shell = new shell::Shell();  // the builder
  auto* state = new AudioState();    // the one managed state
  sorvane_kept_for_life.shell = shell;
  sorvane_kept_for_life.state = state;
  shell->manage(*state);
  if (automation) shell->allow_automation();
  // No poster: the shell's responders make a worker's answer on that worker and post only the
  // finished text to the main thread.
  auto* dispatcher = new Dispatcher(build_command_table(),
                                    CommandContext{*state, shell->events(), shell->dialogs()}, {});
  shell->set_command_handler(
      [dispatcher](const std::string& cmd, const std::string& args, Responder respond) {
        dispatcher->invoke(cmd, args, std::move(respond));
      });
  sorvane_kept_for_life.dispatcher = dispatcher;

  const AppContext context = build_context_on_startup_thread();

  int status = 0;
  try {
    status = shell->run(context);
  } catch (const std::exception& e) {
    fail(std::string("running the application failed: ") + e.what());
  }
  shell::shutdown_in_order(*shell, *dispatcher, *state);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // A session's large texts (the manifest, the saved-takes reply) live for one command. Left to
  // itself the allocator raises its mapping threshold to the largest block freed, after which
  // such blocks come from the heap and stay in the process after their free (about 100 MB per
  // session open); with the threshold fixed they are mapped and unmapped each time.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  mallopt(M_TRIM_THRESHOLD, 4 * 1024 * 1024);
  try {
    return run(automation_requested(argc, argv));
  } catch (const std::exception& e) {
    fail(std::string("the application failed: ") + e.what());
  } catch (...) {
    fail("the application failed");
  }
}
