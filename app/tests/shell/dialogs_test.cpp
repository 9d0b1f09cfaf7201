// The GTK dialogs in this process, on the virtual display: a worker thread blocks until the
// chooser on the main thread answers; a main-thread caller waits in a nested loop that keeps the
// main queue running; closing answers every open and later dialog as cancelled.
#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "shell/gtk_dialogs.hpp"
#include "shell/main_queue.hpp"
#include "virtual_display.hpp"

namespace fs = std::filesystem;
using sorvane::shell::GtkDialogs;
using sorvane::shell::MainQueue;

namespace {

class GtkDialogsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto& d = sorvane::shell::testing::VirtualDisplay::get();
    if (!d.ok()) return;
    // GTK reads these variables while it starts, so they are set before gtk_init_check, which
    // reports a missing display by returning false and does not end the process.
    setenv("DISPLAY", d.display().c_str(), 1);
    setenv("GDK_BACKEND", "x11", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);  // no session bus here
    gtk_ready_ = gtk_init_check(nullptr, nullptr);
  }
  void SetUp() override {
    if (!gtk_ready_) GTEST_SKIP() << "no X server could be started";
  }

  // Spins the main loop until a file chooser is shown (or a generous safety limit passes).
  static GtkFileChooser* wait_for_chooser() {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < limit) {
      GList* tops = gtk_window_list_toplevels();
      GtkFileChooser* found = nullptr;
      for (GList* l = tops; l; l = l->next) {
        // A hidden chooser is passed over, since a test is meant to answer one that is on screen.
        if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) {
          found = GTK_FILE_CHOOSER(l->data);
        }
      }
      // Frees the list alone; the windows in it still belong to GTK.
      g_list_free(tops);
      if (found) return found;
      // A non-blocking step, so the time limit is checked even when no event arrives; the short
      // sleep keeps the loop from using a full core.
      g_main_context_iteration(nullptr, FALSE);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return nullptr;
  }

  // The flag is atomic because a worker thread sets it while this thread keeps the main loop
  // turning.
  static void spin_until(const std::atomic<bool>& flag) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!flag && std::chrono::steady_clock::now() < limit) {
      g_main_context_iteration(nullptr, FALSE);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  static inline bool gtk_ready_ = false;
};

TEST_F(GtkDialogsTest, WorkerThreadGetsTheChosenSavePath) {
  MainQueue queue;
  // Declared after the queue it was given, and therefore destroyed before it.
  GtkDialogs dialogs(queue);
  const fs::path dir = fs::temp_directory_path() / ("sorvane-dialogs-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::optional<std::string> got;
  std::atomic<bool> done{false};
  // save_file blocks this worker, leaving the main thread free to show the chooser and play the
  // user. got is read after the join, so it needs no lock.
  std::thread worker([&] {
    got = dialogs.save_file("", "Take 1.flac", {});
    done = true;
  });
  GtkFileChooser* chooser = wait_for_chooser();
  ASSERT_NE(chooser, nullptr);
  EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SAVE);
  gchar* name = gtk_file_chooser_get_current_name(chooser);
  EXPECT_STREQ(name, "Take 1.flac");
  g_free(name);
  gtk_file_chooser_set_current_folder(chooser, dir.c_str());
  // The folder change completes in the main loop.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // The filename stays null until the folder has loaded, so accepting at once could answer without
  // a path. Each returned string is owned by the caller and freed every round.
  for (;;) {
    gchar* f = gtk_file_chooser_get_filename(chooser);
    const bool ready = f != nullptr;
    g_free(f);
    if (ready || std::chrono::steady_clock::now() > limit) break;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  // The main loop is turned before the join, because a join blocks this thread and nothing could
  // be handled in the meantime.
  spin_until(done);
  worker.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (dir / "Take 1.flac").string());
  fs::remove_all(dir);
}

TEST_F(GtkDialogsTest, MainThreadCallerWaitsInANestedLoopThatKeepsTheQueueRunning) {
  MainQueue queue;
  GtkDialogs dialogs(queue);
  bool queue_ran = false;
  bool filter_seen = false;
  // Runs inside the dialog's nested loop: proves posted work still runs, then cancels.
  queue.post([&] {
    queue_ran = true;
    GtkFileChooser* chooser = wait_for_chooser();
    ASSERT_NE(chooser, nullptr);
    GSList* filters = gtk_file_chooser_list_filters(chooser);
    filter_seen =
        filters &&
        std::string(gtk_file_filter_get_name(GTK_FILE_FILTER(filters->data))) == "WAV Audio";
    // The list is a fresh copy to be freed here, while the filters stay with the chooser.
    g_slist_free(filters);
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
  });
  const auto got = dialogs.open_file("", {{"WAV Audio", {"wav"}}});
  EXPECT_FALSE(got.has_value());
  EXPECT_TRUE(queue_ran);
  EXPECT_TRUE(filter_seen);
}

TEST_F(GtkDialogsTest, CancelAllAnswersOpenAndLaterDialogs) {
  MainQueue queue;
  GtkDialogs dialogs(queue);
  // Starts with a value, so the final check fails if the worker never stores the cancelled answer.
  std::optional<std::string> got = std::string("unset");
  std::atomic<bool> done{false};
  std::thread worker([&] {
    got = dialogs.choose_folder("Choose the project folder");
    done = true;
  });
  // Waits for a visible dialog first; otherwise cancel_all might come before it opened and the
  // open case would go untested.
  ASSERT_NE(wait_for_chooser(), nullptr);
  dialogs.cancel_all();
  spin_until(done);
  worker.join();
  EXPECT_FALSE(got.has_value());
  // Called on the main thread with nobody to answer, so a dialog opened here would leave the test
  // waiting.
  EXPECT_FALSE(dialogs.choose_folder("again").has_value());  // at once, no dialog
}

TEST_F(GtkDialogsTest, WorkerIsAnsweredWhenTheQueueClosesBeforeTheDialogOpens) {
  MainQueue queue;
  GtkDialogs dialogs(queue);
  queue.close();
  std::optional<std::string> got = std::string("unset");
  std::thread worker([&] { got = dialogs.open_file("", {}); });
  // Joined without turning the main loop, so the answer must come from the closed queue and not
  // from a chooser.
  worker.join();
  EXPECT_FALSE(got.has_value());
}

}  // namespace
