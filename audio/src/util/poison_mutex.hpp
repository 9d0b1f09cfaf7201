#pragma once
// A mutex that remembers that a holder failed: when an exception unwinds through a PoisonGuard the
// mutex is marked poisoned, and later lockers see it (commands then fail with "poisoned lock:
// another task failed inside"). C++ mutexes have no such notion of their own.
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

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

// Runs f() holding `m` and releases it in every case:
//  - a poisoned mutex: throws std::runtime_error(poisoned_text); f does not run;
//  - f throws a std::runtime_error (a reported failure, the refusals of f included): rethrown after
//    the release, the mutex stays healthy;
//  - f throws anything else (a fault of the holder, not a reported failure): the mutex is poisoned
//    for the rest of the process.
// Not re-entrant: never call it for the same mutex from inside f.
template <class F>
auto with_poison_lock(PoisonMutex& m, const char* poisoned_text, F&& f) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  std::exception_ptr failure;
  bool refused = false;
  if constexpr (std::is_void_v<R>) {
    {
      PoisonGuard guard(m);
      if (guard.poisoned()) {
        refused = true;
      } else {
        try {
          std::forward<F>(f)();
        } catch (const std::runtime_error&) {
          failure = std::current_exception();
        }
      }
    }
    if (refused) throw std::runtime_error(poisoned_text);
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<R> result;
    {
      PoisonGuard guard(m);
      if (guard.poisoned()) {
        refused = true;
      } else {
        try {
          result.emplace(std::forward<F>(f)());
        } catch (const std::runtime_error&) {
          failure = std::current_exception();
        }
      }
    }
    if (refused) throw std::runtime_error(poisoned_text);
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
  }
}

}  // namespace sorvane
