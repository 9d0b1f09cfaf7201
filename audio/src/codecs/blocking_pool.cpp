#include "codecs/blocking_pool.hpp"

namespace sorvane {

BlockingPool::BlockingPool(std::size_t max_threads) : max_threads_(max_threads ? max_threads : 1) {}

BlockingPool::~BlockingPool() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

BlockingPool& BlockingPool::shared() {
  // Never destroyed: tasks still running at exit must not meet a dead pool.
  static BlockingPool* pool = new BlockingPool(64);
  return *pool;
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard<std::mutex> lk(mu_);
  return threads_.size();
}

void BlockingPool::enqueue(std::unique_ptr<Job> job) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    queue_.push_back(std::move(job));
    // Grow when every worker is busy with an earlier task.
    if (idle_ < queue_.size() && threads_.size() < max_threads_) {
      threads_.emplace_back([this] { worker(); });
    }
  }
  cv_.notify_one();
}

void BlockingPool::worker() {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lk, [this] { return stop_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping and drained
    std::unique_ptr<Job> job = std::move(queue_.front());
    queue_.pop_front();
    lk.unlock();
    job->run();
    job.reset();
    lk.lock();
  }
}

}  // namespace sorvane
