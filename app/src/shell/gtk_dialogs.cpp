/*
 * Turns a blocking question to the user into a GTK file chooser. The public calls fill a Request
 * for ask(), which spins a nested GLib loop on the main thread, or elsewhere posts show() through
 * the MainQueue and sleeps on a shared Answer. show() hangs a callback on the dialog, and
 * on_response() takes it off, destroys the widget and only then reports the result. An empty
 * optional stands for cancelled, closed and undelivered alike.
 */
#include "shell/gtk_dialogs.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>

namespace sorvane::shell {

namespace {

// One answer for a thread that waits for it. If the dialog never answers (the queue was closed
// with the request still in it, or the dialog was destroyed), the last holder answers "cancelled".
struct Answer {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<std::string> value;

  // The first answer wins. After a normal choice the guard's destructor still calls set(nullopt),
  // which returns at done and leaves the chosen path in place.
  void set(std::optional<std::string> v) {
    std::lock_guard lock(mu);
    if (done) return;
    done = true;
    value = std::move(v);
    cv.notify_all();
  }
};

struct AnswerGuard {
  explicit AnswerGuard(std::shared_ptr<Answer> a) : answer(std::move(a)) {}
  AnswerGuard(const AnswerGuard&) = delete;
  AnswerGuard& operator=(const AnswerGuard&) = delete;
  ~AnswerGuard() { answer->set(std::nullopt); }
  std::shared_ptr<Answer> answer;
};

// Owned by the dialog widget and freed with it; open is borrowed from GtkDialogs, which must
// outlive the response.
struct DialogData {
  GtkDialogs::Done done;
  std::set<GtkWidget*>* open;
};

void on_response(GtkDialog* dialog, gint response, gpointer user) {
  auto* data = static_cast<DialogData*>(user);
  std::optional<std::string> result;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      result = name;
      g_free(name);
    }
  }
  // Destroying the dialog deletes data, so the callback is moved out first. It runs last because
  // it may quit the nested loop or wake the waiting thread.
  GtkDialogs::Done done = std::move(data->done);
  data->done = nullptr;
  data->open->erase(GTK_WIDGET(dialog));
  gtk_widget_destroy(GTK_WIDGET(dialog));  // frees data
  if (done) done(std::move(result));
}

// Case-insensitive glob for one extension: "wav" -> "*.[wW][aA][vV]".
std::string ext_pattern(const std::string& ext) {
  std::string p = "*.";
  for (char c : ext) {
    const char lo = static_cast<char>(g_ascii_tolower(c));
    const char up = static_cast<char>(g_ascii_toupper(c));
    // Characters without case stay bare: "mp3" gives "*.[mM][pP]3".
    if (lo == up) {
      p += c;
    } else {
      p += '[';
      p += lo;
      p += up;
      p += ']';
    }
  }
  return p;
}

}  // namespace

GtkDialogs::~GtkDialogs() {
  closed_ = true;
}

std::optional<std::string> GtkDialogs::open_file(const std::string& title,
                                                 const std::vector<FileFilter>& filters) {
  return ask({GTK_FILE_CHOOSER_ACTION_OPEN, title, {}, filters});
}

std::optional<std::string> GtkDialogs::choose_folder(const std::string& title) {
  return ask({GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, title, {}, {}});
}

std::optional<std::string> GtkDialogs::save_file(const std::string& title,
                                                 const std::string& suggested_name,
                                                 const std::vector<FileFilter>& filters) {
  return ask({GTK_FILE_CHOOSER_ACTION_SAVE, title, suggested_name, filters});
}

std::optional<std::string> GtkDialogs::ask(Request request) {
  if (closed_) {
    return std::nullopt;
  }
  // Waiting on the condition variable here would block the very thread that has to show the
  // dialog.
  if (queue_.on_main_thread()) {
    std::optional<std::string> result;
    bool done = false;
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    show(request, [&](std::optional<std::string> v) {
      result = std::move(v);
      done = true;
      g_main_loop_quit(loop);
    });
    // show() answers at once when closed_ is set. Quitting a loop that has not started has no
    // effect, so running it afterwards would never return.
    if (!done) {
      g_main_loop_run(loop);
    }
    g_main_loop_unref(loop);
    return result;
  }
  auto answer = std::make_shared<Answer>();
  auto guard = std::make_shared<AnswerGuard>(answer);
  const bool posted = queue_.post([this, request = std::move(request), guard]() mutable {
    show(request, [guard](std::optional<std::string> v) { guard->answer->set(std::move(v)); });
  });
  // Without this the waiting thread would itself keep the guard alive, and a dropped task could
  // never answer it.
  guard.reset();
  if (!posted) {
    return std::nullopt;
  }
  std::unique_lock lock(answer->mu);
  answer->cv.wait(lock, [&] { return answer->done; });
  return answer->value;
}

void GtkDialogs::show(const Request& r, Done done) {
  // Checked again because closed_ may be set between ask() and the posted task.
  if (closed_) {
    done(std::nullopt);
    return;
  }
  const char* accept = r.action == GTK_FILE_CHOOSER_ACTION_SAVE            ? "_Save"
                       : r.action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER ? "_Select"
                                                                           : "_Open";
  GtkWidget* dialog = gtk_file_chooser_dialog_new(r.title.empty() ? nullptr : r.title.c_str(),
                                                  nullptr, r.action, "_Cancel", GTK_RESPONSE_CANCEL,
                                                  accept, GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  // Restricts the choice to local files, for which on_response() can get a filename.
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (r.action == GTK_FILE_CHOOSER_ACTION_SAVE) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!r.suggested_name.empty()) {
      gtk_file_chooser_set_current_name(chooser, r.suggested_name.c_str());
    }
  }
  for (const FileFilter& f : r.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const std::string& ext : f.extensions) {
      gtk_file_filter_add_pattern(filter, ext_pattern(ext).c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
  // The widget owns data from here on. If it is destroyed unanswered, the callback goes too, and
  // with it the guard that releases a waiting thread.
  auto* data = new DialogData{std::move(done), &open_};
  g_object_set_data_full(G_OBJECT(dialog), "sorvane-dialog", data,
                         [](gpointer p) { delete static_cast<DialogData*>(p); });
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), data);
  open_.insert(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
}

void GtkDialogs::cancel_all() {
  closed_ = true;
  // Each response runs on_response() at once, which erases from open_, so the loop walks a copy.
  const std::set<GtkWidget*> open = open_;
  for (GtkWidget* d : open) {
    gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL);
  }
}

}  // namespace sorvane::shell
