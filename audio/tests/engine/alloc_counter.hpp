#pragma once
// Counts heap allocations made by the current thread while counting is on. The replacement
// operator new that feeds it is defined once, in render_alloc_test.cpp.
#include <cstddef>

namespace sorvane::test {

struct AllocCounter {
  static void start() noexcept;
  // Stops counting and returns the allocations made by this thread since start().
  static std::size_t stop() noexcept;
};

}  // namespace sorvane::test
