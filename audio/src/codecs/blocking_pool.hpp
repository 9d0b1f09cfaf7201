#pragma once
// The blocking pool: worker threads for file and codec work that must not run on the command
// threads. spawn() hands back a TaskFuture; get() on it returns the task's value or throws what
// the task threw (an AudioError stays an AudioError with its kind, detail and text; a
// BlockingTaskFailed stays one with its text; any other std::runtime_error comes back as a
// std::runtime_error and any other std::exception as a TaskError, each with its text). Anything
// thrown that is not a std::exception comes back as BlockingTaskFailed("background task failed").
// Tasks run to their end even when nobody waits for them any more.
//
// A failure crosses from the worker to the waiting thread as plain data (TaskFailure), never as
// an exception object: the exception is thrown anew on the thread that waits, so no exception
// object is shared between threads.
//
// The pool grows a thread whenever a task arrives and no worker is idle (up to a limit, beyond
// which tasks queue), so a task that waits for another one cannot starve the pool.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "codecs/wav.hpp"
#include "util/audio_error.hpp"

namespace sorvane {

inline constexpr const char* kBackgroundTaskFailedText = "background task failed";

// A task that ended without a result of its own (by default: it threw something that was not an
// exception).
class BlockingTaskFailed : public std::runtime_error {
 public:
  BlockingTaskFailed() : std::runtime_error(kBackgroundTaskFailedText) {}
  explicit BlockingTaskFailed(const std::string& text) : std::runtime_error(text) {}
};

// A task threw a std::exception that is not a std::runtime_error; its text is kept.
class TaskError : public std::exception {
 public:
  explicit TaskError(std::string text) : text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

// How a task failed, as plain data that can cross threads.
struct TaskFailure {
  enum class Kind { Audio, Incomplete, Runtime, Other };
  Kind kind = Kind::Incomplete;
  std::string text = kBackgroundTaskFailedText;
  AudioError::Kind audio_kind = AudioError::Kind::Other;  // Kind::Audio only
  std::string audio_detail;                               // Kind::Audio only

  // The failure of the exception being handled (call only inside a catch block).
  static TaskFailure of_current_exception();
  // Throws the exception this failure stands for, on the calling thread.
  [[noreturn]] void raise() const;
};

namespace detail {

// What the worker hands to the waiting thread: the value (std::monostate for void) or the
// failure, behind a lock.
template <typename R>
struct TaskState {
  using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::variant<Value, TaskFailure>> result;

  void finish(std::variant<Value, TaskFailure> r) {
    {
      std::lock_guard<std::mutex> lk(mu);
      result.emplace(std::move(r));
    }
    cv.notify_all();
  }
};

}  // namespace detail

// The waiting end of one task. get() may be called once.
template <typename R>
class TaskFuture {
 public:
  TaskFuture() = default;
  explicit TaskFuture(std::shared_ptr<detail::TaskState<R>> s) : state_(std::move(s)) {}

  bool valid() const noexcept { return state_ != nullptr; }

  void wait() const {
    std::unique_lock<std::mutex> lk(state_->mu);
    state_->cv.wait(lk, [&] { return state_->result.has_value(); });
  }

  // Waits, then returns the value or throws the task's failure (see the top of this file).
  R get() {
    std::variant<typename detail::TaskState<R>::Value, TaskFailure> result = take_result();
    state_.reset();
    if (auto* f = std::get_if<TaskFailure>(&result)) f->raise();
    if constexpr (!std::is_void_v<R>) return std::move(std::get<0>(result));
  }

 private:
  std::variant<typename detail::TaskState<R>::Value, TaskFailure> take_result() {
    std::unique_lock<std::mutex> lk(state_->mu);
    state_->cv.wait(lk, [&] { return state_->result.has_value(); });
    return std::move(*state_->result);
  }

  std::shared_ptr<detail::TaskState<R>> state_;
};

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads = 64);
  // Runs every queued task, then joins the workers.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // The process-wide pool (created on first use, lives for the whole run).
  static BlockingPool& shared();

  template <typename F>
  auto spawn(F&& f) -> TaskFuture<std::invoke_result_t<std::decay_t<F>>> {
    using R = std::invoke_result_t<std::decay_t<F>>;
    auto state = std::make_shared<detail::TaskState<R>>();
    enqueue(std::make_unique<JobOf<std::decay_t<F>, R>>(std::forward<F>(f), state));
    return TaskFuture<R>(std::move(state));
  }

  std::size_t thread_count() const;

 private:
  struct Job {
    virtual ~Job() = default;
    virtual void run() noexcept = 0;
  };
  template <typename F, typename R>
  struct JobOf final : Job {
    JobOf(F f, std::shared_ptr<detail::TaskState<R>> s) : fn(std::move(f)), state(std::move(s)) {}
    // Runs the task, releases its arguments, then hands the result over.
    void run() noexcept override {
      using Value = typename detail::TaskState<R>::Value;
      std::optional<std::variant<Value, TaskFailure>> result;
      try {
        if constexpr (std::is_void_v<R>) {
          call();
          result.emplace(std::in_place_index<0>);
        } else {
          result.emplace(std::in_place_index<0>, call());
        }
      } catch (...) {
        result.emplace(std::in_place_index<1>, TaskFailure::of_current_exception());
      }
      state->finish(std::move(*result));
    }
    R call() {
      F f = std::move(*fn);
      fn.reset();
      return f();
    }
    std::optional<F> fn;
    std::shared_ptr<detail::TaskState<R>> state;
  };

  void enqueue(std::unique_ptr<Job> job);
  void worker();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<Job>> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  std::size_t max_threads_;
  bool stop_ = false;
};

// Conversion tasks: each owns copies of its arguments and runs one codec operation on the shared
// pool.

// encode_wav_to_ogg_opus at 128000 bit/s; failure: the AudioError unchanged.
TaskFuture<void> blocking_encode_opus(std::filesystem::path wav_path,
                                      std::filesystem::path ogg_path);
// encode_wav_to_flac; failure: the AudioError unchanged.
TaskFuture<void> blocking_encode_flac(std::filesystem::path wav_path,
                                      std::filesystem::path flac_path);
// decode_ogg_opus_to_wav; failure: the AudioError unchanged.
TaskFuture<void> blocking_decode_opus(std::filesystem::path ogg_path,
                                      std::filesystem::path wav_path, std::uint32_t target_rate);
// decode_ogg_opus_to_wav; failure: std::runtime_error "Opus decode: {}" with the error's text.
TaskFuture<void> blocking_decode_opus_msg(std::filesystem::path ogg_path,
                                          std::filesystem::path wav_path,
                                          std::uint32_t target_rate);
// decode_flac_to_wav; failure: std::runtime_error "FLAC decode: {}" with the error's text.
TaskFuture<void> blocking_decode_flac(std::filesystem::path flac_path,
                                      std::filesystem::path wav_path);
// check_flac_file; failure: std::runtime_error "FLAC decode: {}" with the error's text.
TaskFuture<void> blocking_check_flac(std::filesystem::path flac_path);
// probe_wav_info; failure: the AudioError unchanged.
TaskFuture<WavInfo> blocking_probe_wav(std::filesystem::path wav_path, std::size_t bins);

}  // namespace sorvane
