/*
 * Names a thread through pthread's call on its native handle, discarding the result.
 */
#include "journal/thread_name.hpp"

#include <pthread.h>

namespace ostrevan::journal {

void set_thread_name(std::thread& thread, const char* name) noexcept {
  (void)pthread_setname_np(thread.native_handle(), name);
}

}  // namespace ostrevan::journal
