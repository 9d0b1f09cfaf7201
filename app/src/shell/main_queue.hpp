#pragma once
// The one way back to the GTK main thread: tasks posted from any thread run there in the order
// posted. Posting takes only a short lock and never waits for the main thread, so a thread that
// holds a lock the main thread may want can still post.
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace sorvane::shell {

class MainQueue {
 public:
  // Must be created on the thread that runs the GLib default main context.
  MainQueue();
  ~MainQueue();
  MainQueue(const MainQueue&) = delete;
  MainQueue& operator=(const MainQueue&) = delete;

  // Any thread. False (and the task is destroyed unrun) once the queue is closed.
  bool post(std::function<void()> task);
  // Drops the tasks not yet run and refuses new ones. Main thread.
  void close();
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

 private:
  static int dispatch(void* self);  // GSourceFunc
  void run_pending();

  std::thread::id main_thread_;
  std::mutex mu_;
  std::deque<std::function<void()>> tasks_;
  bool scheduled_ = false;
  bool closed_ = false;
  unsigned source_id_ = 0;
};

}  // namespace sorvane::shell
