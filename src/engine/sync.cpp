#include "engine/sync.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace dh {

bool sleep_until(std::chrono::steady_clock::time_point deadline, const std::atomic<bool>& flag) {
  return sleep_until_polling(deadline, [&] { return flag.load(std::memory_order_relaxed); });
}

bool sleep_for(std::chrono::steady_clock::duration duration, const std::atomic<bool>& flag) {
  return sleep_until(std::chrono::steady_clock::now() + duration, flag);
}

bool sleep_for(std::chrono::steady_clock::duration duration, std::stop_token token) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // The waiting ends at the deadline or at a stop request; only the token tells which.
  cv.wait_for(lock, token, duration, [] { return false; });
  return !token.stop_requested();
}

}  // namespace dh
