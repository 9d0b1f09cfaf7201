#pragma once
// A mutex that remembers that a holder failed: when an exception unwinds through a PoisonGuard the
// mutex is marked poisoned, and later lockers see it (commands then fail with "poisoned lock:
// another task failed inside"). C++ mutexes have no such notion of their own.
#include <exception>
#include <mutex>
#include <stdexcept>

namespace sorvane {

inline constexpr const char* kPoisonedLockText = "poisoned lock: another task failed inside";

class PoisonMutex {
 public:
  void lock() { mu_.lock(); }
  bool try_lock() { return mu_.try_lock(); }
  void unlock() { mu_.unlock(); }
  bool poisoned() const noexcept { return poisoned_; }
  void set_poisoned() noexcept { poisoned_ = true; }
  void clear_poison() noexcept { poisoned_ = false; }

 private:
  std::mutex mu_;
  bool poisoned_ = false;  // read and written only while mu_ is held
};

// Locks the mutex and marks it poisoned if the scope is left by an exception.
class PoisonGuard {
 public:
  explicit PoisonGuard(PoisonMutex& m) : m_(m), exceptions_(std::uncaught_exceptions()) {
    m_.lock();
  }
  ~PoisonGuard() {
    if (std::uncaught_exceptions() > exceptions_) m_.set_poisoned();
    m_.unlock();
  }
  bool poisoned() const noexcept { return m_.poisoned(); }
  PoisonGuard(const PoisonGuard&) = delete;
  PoisonGuard& operator=(const PoisonGuard&) = delete;

 private:
  PoisonMutex& m_;
  int exceptions_;
};

}  // namespace sorvane
