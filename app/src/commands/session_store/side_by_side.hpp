#pragma once
// Runs f(0) .. f(count - 1) on this thread and up to seven helpers at once, for file work of a
// batch (reads, synced writes) whose parts do not depend on each other. Returns once every call
// has returned; f must not throw.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace sorvane {

template <class F>
void side_by_side(std::size_t count, F&& f) {
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i; (i = next++) < count;) f(i);
  };
  std::vector<std::thread> pool;
  const unsigned workers = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  try {
    for (unsigned w = 1; w < workers && w < count; ++w) pool.emplace_back(work);
  } catch (const std::system_error&) {
    // fewer helpers: this thread does the rest
  }
  work();
  for (auto& t : pool) t.join();
}

}  // namespace sorvane
