#pragma once
// Reading one block ahead: a helper thread fills the next buffer (reading and converting a file)
// while the caller works on the current one, so the encoder never waits for the disk or for the
// sample conversion. Two buffers, handed back and forth; the helper owns whatever it reads from.
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace sorvane {

template <class T>
class ReadAhead {
 public:
  // `fill(buffer)` writes up to buffer.size() elements and returns how many (0 at the end); an
  // exception it throws comes back to the caller from next(). `capacity` elements per buffer.
  using Fill = std::function<std::size_t(std::span<T>)>;

  ReadAhead(std::size_t capacity, Fill fill) : fill_(std::move(fill)) {
    for (Slot& s : slots_) s.data.resize(capacity);
    thread_ = std::thread([this] { run(); });
  }
  ~ReadAhead() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The next filled buffer (empty at the end), valid until the next call; rethrows the filler's
  // exception.
  std::span<const T> next() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (held_) {
      // The buffer handed out last time is free again.
      slots_[take_ ^ 1].full = false;
      held_ = false;
      cv_.notify_all();
    }
    Slot& s = slots_[take_];
    cv_.wait(lock, [&] { return s.full; });
    if (s.error) std::rethrow_exception(s.error);
    if (s.count == 0) return {};
    take_ ^= 1;
    held_ = true;
    return std::span<const T>(s.data.data(), s.count);
  }

 private:
  struct Slot {
    std::vector<T> data;
    std::size_t count = 0;
    std::exception_ptr error;
    bool full = false;
  };

  void run() {
    std::size_t i = 0;
    for (;;) {
      Slot& s = slots_[i];
      {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [&] { return stop_ || !s.full; });
        if (stop_) return;
      }
      std::size_t n = 0;
      std::exception_ptr error;
      try {
        n = fill_(std::span<T>(s.data));
      } catch (...) {
        error = std::current_exception();
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        s.count = n;
        s.error = error;
        s.full = true;
      }
      cv_.notify_all();
      if (n == 0 || error) return;
      i ^= 1;
    }
  }

  Fill fill_;
  Slot slots_[2];
  std::size_t take_ = 0;  // the slot next() waits for
  bool held_ = false;     // the caller holds the other slot
  bool stop_ = false;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::thread thread_;
};

}  // namespace sorvane
