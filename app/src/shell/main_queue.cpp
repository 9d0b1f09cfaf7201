#include "shell/main_queue.hpp"

#include <glib.h>

namespace sorvane::shell {

MainQueue::MainQueue() : main_thread_(std::this_thread::get_id()) {}

MainQueue::~MainQueue() {
  close();
}

bool MainQueue::post(std::function<void()> task) {
  std::lock_guard lock(mu_);
  if (closed_) {
    return false;
  }
  tasks_.push_back(std::move(task));
  if (!scheduled_) {
    scheduled_ = true;
    // g_idle_add is safe from any thread and wakes the main context.
    source_id_ = g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::dispatch, this, nullptr);
  }
  return true;
}

void MainQueue::close() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    dropped.swap(tasks_);
    if (scheduled_) {
      g_source_remove(source_id_);
      scheduled_ = false;
    }
  }
  // Destroyed outside the lock: a task's captures may answer a waiting thread.
  dropped.clear();
}

int MainQueue::dispatch(void* self) {
  static_cast<MainQueue*>(self)->run_pending();
  return G_SOURCE_REMOVE;
}

void MainQueue::run_pending() {
  for (;;) {
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(mu_);
      if (tasks_.empty() || closed_) {
        scheduled_ = false;
        return;
      }
      batch.swap(tasks_);
    }
    for (auto& task : batch) {
      task();
    }
  }
}

}  // namespace sorvane::shell
