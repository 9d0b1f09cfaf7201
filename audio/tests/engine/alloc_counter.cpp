// The counting behind AllocCounter: counts allocations and frees per thread while counting is on.
// A plain build replaces operator new and delete. A sanitizer build cannot (the sanitizer's
// runtime brings its own operators, and with clang they are linked whole, so two definitions
// would clash): there the runtime's allocation hooks feed the same counters, and they see every
// allocation, malloc included.
#include "alloc_counter.hpp"

#include <cstdlib>
#include <new>

namespace {
thread_local bool g_counting = false;
thread_local std::size_t g_allocs = 0;
}  // namespace

#ifdef SORVANE_SANITIZER_BUILD

#include <mutex>

extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             std::size_t),
                                                         void (*free_hook)(const volatile void*));

namespace {
void on_alloc(const volatile void*, std::size_t) {
  if (g_counting) ++g_allocs;
}
void on_free(const volatile void* p) {
  if (g_counting && p) ++g_allocs;
}
void install_hooks() {
  static std::once_flag once;
  std::call_once(once, [] { __sanitizer_install_malloc_and_free_hooks(on_alloc, on_free); });
}
}  // namespace

#else

namespace {
void install_hooks() {}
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

#endif

namespace sorvane::test {

void AllocCounter::start() noexcept {
  install_hooks();
  g_allocs = 0;
  g_counting = true;
}

std::size_t AllocCounter::stop() noexcept {
  g_counting = false;
  return g_allocs;
}

}  // namespace sorvane::test
