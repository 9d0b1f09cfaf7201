#pragma once
// Counts heap allocations and frees made by the current thread while counting is on. What feeds
// it (replacement operator new and delete, or the sanitizer's allocation hooks in a sanitizer
// build) is defined once, in alloc_counter.cpp.
#include <cstddef>

namespace sorvane::test {

struct AllocCounter {
  static void start() noexcept;
  // Stops counting and returns the allocations and frees made by this thread since start().
  static std::size_t stop() noexcept;
};

}  // namespace sorvane::test
