/*
 * Runs queued jobs on worker threads that are started on demand, and carries a task's failure to
 * the thread that waits for it. The queue, the idle count, the thread list and the stop flag share
 * one mutex, which is released while a job runs. A worker turns a caught exception into a
 * TaskFailure, and the waiting thread raises it again. At shutdown the workers empty the queue
 * before they exit.
 */
#include "codecs/blocking_pool.hpp"

namespace sorvane {

// Rethrows the current exception to sort it by type. BlockingTaskFailed derives from
// std::runtime_error, so its handler must come first or its kind would be lost.
TaskFailure TaskFailure::of_current_exception() {
  TaskFailure f;
  try {
    throw;
  } catch (const AudioError& e) {
    f.kind = Kind::Audio;
    f.text = e.what();
    f.audio_kind = e.kind();
    f.audio_detail = e.detail();
  } catch (const BlockingTaskFailed& e) {
    f.kind = Kind::Incomplete;
    f.text = e.what();
  } catch (const std::runtime_error& e) {
    f.kind = Kind::Runtime;
    f.text = e.what();
  } catch (const std::exception& e) {
    f.kind = Kind::Other;
    f.text = e.what();
  } catch (...) {
    // Not an exception: the default "background task failed".
  }
  return f;
}

void TaskFailure::raise() const {
  switch (kind) {
    case Kind::Audio:
      throw AudioError::remade(audio_kind, audio_detail, text);
    case Kind::Incomplete:
      throw BlockingTaskFailed(text);
    case Kind::Runtime:
      throw std::runtime_error(text);
    case Kind::Other:
      break;
  }
  throw TaskError(text);
}

BlockingPool::BlockingPool(std::size_t max_threads) : max_threads_(max_threads ? max_threads : 1) {}

// The flag is set under the lock so that a worker about to sleep cannot miss it; the joins happen
// outside it because workers need the lock to drain the queue.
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
    // A woken worker counts as idle until it retakes the lock, so idle workers are weighed against
    // all waiting jobs: one idle and two queued starts another thread.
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
    // Destroyed before the lock is retaken, so releasing the job never holds up the pool.
    job.reset();
    lk.lock();
  }
}

}  // namespace sorvane
