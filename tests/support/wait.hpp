#pragma once
// Waiting on a condition in tests: polled, with a generous bound, never a fixed sleep.
#include <chrono>
#include <functional>
#include <thread>

namespace dh::test {

// Polls `check` every `step` until it holds; false once `limit` has passed.
inline bool eventually(const std::function<bool()>& check,
                       std::chrono::milliseconds limit = std::chrono::seconds(10),
                       std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (check()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(step);
  }
}

}  // namespace dh::test
