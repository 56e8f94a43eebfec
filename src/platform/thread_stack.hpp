#pragma once
// A short-lived thread with a stack of a given size, started and waited for at once.
#include <cstddef>
#include <functional>

#include "platform/result.hpp"

namespace dh::platform {

// Runs `body` on a new thread whose stack is `stack_bytes` and waits for it to end. Fails with
// the system's text when the thread cannot be started (`body` does not run then).
Result<void> run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& body);

}  // namespace dh::platform
