/*
 * Runs a callable on a new POSIX thread with the requested stack size and blocks until it returns.
 */
#include "platform/thread_stack.hpp"

#include <pthread.h>

#include "platform/os_error.hpp"

namespace dh::platform {

namespace {

void* run_body(void* arg) {
  (*static_cast<const std::function<void()>*>(arg))();
  return nullptr;
}

}  // namespace

Result<void> run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& body) {
  pthread_attr_t attr;
  if (int e = pthread_attr_init(&attr); e != 0) return fail(os_error_text(e));
  int e = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread{};
  // The thread gets the address of `body`, not a copy; the join below keeps the caller's object
  // alive while it runs.
  if (e == 0) e = pthread_create(&thread, &attr, run_body, const_cast<std::function<void()>*>(&body));
  pthread_attr_destroy(&attr);
  if (e != 0) return fail(os_error_text(e));
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace dh::platform
