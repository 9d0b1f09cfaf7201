/*
 * Names threads through their pthread handles and drops the result, so a refused name disturbs
 * nothing.
 */
#include <pthread.h>

#include "platform/thread_name.hpp"

namespace sorvane::platform {

void name_this_thread(const char* name) noexcept {
  pthread_setname_np(pthread_self(), name);
}

void name_thread(std::thread& thread, const char* name) noexcept {
  pthread_setname_np(thread.native_handle(), name);
}

}  // namespace sorvane::platform
