#pragma once
// The blocking pool: worker threads for file and codec work that must not run on the command
// threads. spawn() hands back a std::future; get() on it returns the task's value or rethrows
// what the task threw (an AudioError stays an AudioError, a std::runtime_error keeps its text).
// Anything thrown that is not a std::exception comes back as BlockingTaskFailed("background task
// failed"). Tasks run to their end even when nobody waits for them any more.
//
// The pool grows a thread whenever a task arrives and no worker is idle (up to a limit, beyond
// which tasks queue), so a task that waits for another one cannot starve the pool.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "codecs/wav.hpp"

namespace sorvane {

inline constexpr const char* kBackgroundTaskFailedText = "background task failed";

// A task failed in a way that carries no text of its own.
class BlockingTaskFailed : public std::runtime_error {
 public:
  BlockingTaskFailed() : std::runtime_error(kBackgroundTaskFailedText) {}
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
  auto spawn(F&& f) -> std::future<std::invoke_result_t<std::decay_t<F>>> {
    using R = std::invoke_result_t<std::decay_t<F>>;
    auto job = std::make_unique<JobOf<std::decay_t<F>, R>>(std::forward<F>(f));
    auto fut = job->promise.get_future();
    enqueue(std::move(job));
    return fut;
  }

  std::size_t thread_count() const;

 private:
  struct Job {
    virtual ~Job() = default;
    virtual void run() noexcept = 0;
  };
  template <typename F, typename R>
  struct JobOf final : Job {
    explicit JobOf(F f) : fn(std::move(f)) {}
    // Runs the task, releases its arguments, then hands the result over.
    void run() noexcept override {
      std::exception_ptr err;
      if constexpr (std::is_void_v<R>) {
        try {
          call();
        } catch (const std::exception&) {
          err = std::current_exception();
        } catch (...) {
          err = std::make_exception_ptr(BlockingTaskFailed());
        }
        if (err) {
          promise.set_exception(err);
        } else {
          promise.set_value();
        }
      } else {
        std::optional<R> value;
        try {
          value.emplace(call());
        } catch (const std::exception&) {
          err = std::current_exception();
        } catch (...) {
          err = std::make_exception_ptr(BlockingTaskFailed());
        }
        if (err) {
          promise.set_exception(err);
        } else {
          promise.set_value(std::move(*value));
        }
      }
    }
    R call() {
      F f = std::move(*fn);
      fn.reset();
      return f();
    }
    std::optional<F> fn;
    std::promise<R> promise;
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
std::future<void> blocking_encode_opus(std::string wav_path, std::string ogg_path);
// encode_wav_to_flac; failure: the AudioError unchanged.
std::future<void> blocking_encode_flac(std::string wav_path, std::string flac_path);
// decode_ogg_opus_to_wav; failure: the AudioError unchanged.
std::future<void> blocking_decode_opus(std::string ogg_path, std::string wav_path,
                                       std::uint32_t target_rate);
// decode_ogg_opus_to_wav; failure: std::runtime_error "Opus decode: {}" with the error's text.
std::future<void> blocking_decode_opus_msg(std::string ogg_path, std::string wav_path,
                                           std::uint32_t target_rate);
// decode_flac_to_wav; failure: std::runtime_error "FLAC decode: {}" with the error's text.
std::future<void> blocking_decode_flac(std::string flac_path, std::string wav_path);
// probe_wav_info; failure: the AudioError unchanged.
std::future<WavInfo> blocking_probe_wav(std::string wav_path, std::size_t bins);

}  // namespace sorvane
