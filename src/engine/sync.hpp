#pragma once
// Small concurrency primitives of the engine: sleeps that end early on cancellation.
#include <atomic>
#include <chrono>
#include <stop_token>
#include <thread>

namespace dh {

// How often a sleep looks at a flag that nobody signals (a plain atomic boolean).
inline constexpr std::chrono::milliseconds cancel_poll_interval{10};

// Sleeps for `duration` unless `flag` turns true first. Returns true when the whole
// duration passed, false when the flag ended it (also when it was already set).
bool sleep_for(std::chrono::steady_clock::duration duration, const std::atomic<bool>& flag);
bool sleep_until(std::chrono::steady_clock::time_point deadline, const std::atomic<bool>& flag);

// The same over a stop token: wakes at once when a stop is requested.
bool sleep_for(std::chrono::steady_clock::duration duration, std::stop_token token);

// Sleeps until the deadline, or until any of the flags turns true; `on_poll` runs at every
// look (at least every cancel_poll_interval). Returns true when the deadline passed.
template <class OnPoll>
bool sleep_until_polling(std::chrono::steady_clock::time_point deadline, OnPoll&& on_poll) {
  for (;;) {
    if (on_poll()) return false;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return true;
    auto step = deadline - now;
    if (step > cancel_poll_interval) step = cancel_poll_interval;
    std::this_thread::sleep_for(step);
  }
}

}  // namespace dh
