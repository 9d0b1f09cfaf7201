#pragma once
// The native dialogs as GTK file choosers. They always open on the main thread: a caller there
// waits in a nested main loop (the command gate keeps later commands in order meanwhile); a caller
// on another thread posts the dialog to the main thread and blocks until the user answers.
#include <gtk/gtk.h>

#include <atomic>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bridge/dialogs.hpp"
#include "shell/main_queue.hpp"

namespace sorvane::shell {

class GtkDialogs final : public Dialogs {
 public:
  explicit GtkDialogs(MainQueue& queue) : queue_(queue) {}
  ~GtkDialogs() override;

  std::optional<std::string> open_file(const std::string& title,
                                       const std::vector<FileFilter>& filters) override;
  std::optional<std::string> choose_folder(const std::string& title) override;
  std::optional<std::string> save_file(const std::string& title, const std::string& suggested_name,
                                       const std::vector<FileFilter>& filters) override;

  // Main thread: answers every open dialog as cancelled and every later one at once.
  void cancel_all();

  struct Request {
    GtkFileChooserAction action;
    std::string title;
    std::string suggested_name;
    std::vector<FileFilter> filters;
  };
  using Done = std::function<void(std::optional<std::string>)>;

 private:
  std::optional<std::string> ask(Request request);
  void show(const Request& request, Done done);  // main thread

  MainQueue& queue_;
  std::atomic<bool> closed_{false};
  std::set<GtkWidget*> open_;  // main thread only
};

}  // namespace sorvane::shell
