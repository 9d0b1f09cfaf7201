// The replacement operator new and delete behind AllocCounter: counts both, per thread, while
// counting is on.
#include "alloc_counter.hpp"

#include <cstdlib>
#include <new>

namespace {
thread_local bool g_counting = false;
thread_local std::size_t g_allocs = 0;
}  // namespace

void* operator new(std::size_t n) {
  if (g_counting) ++g_allocs;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  return operator new(n);
}
void operator delete(void* p) noexcept {
  if (g_counting && p) ++g_allocs;
  std::free(p);
}
void operator delete[](void* p) noexcept {
  if (g_counting && p) ++g_allocs;
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  if (g_counting && p) ++g_allocs;
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  if (g_counting && p) ++g_allocs;
  std::free(p);
}

namespace sorvane::test {

void AllocCounter::start() noexcept {
  g_allocs = 0;
  g_counting = true;
}

std::size_t AllocCounter::stop() noexcept {
  g_counting = false;
  return g_allocs;
}

}  // namespace sorvane::test
