// Gaps in which the process did not run.
#include "platform/pauses.hpp"

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <thread>

namespace dh::platform {

namespace {

// The rule. A ticker thread notes the time every `tick` on CLOCK_BOOTTIME, which goes on while
// the process is stopped and while the system sleeps. While the process runs, no two notes lie
// much more than a tick apart; a gap of `gap` (many ticks) means that no thread of the process
// ran meanwhile: it was stopped, frozen, starved or the system slept, which is all the same to a
// watch. No comparison of clocks alone would do: CLOCK_MONOTONIC and CLOCK_BOOTTIME part only in
// a system sleep, and neither stops for a stopped process. Every look compares the last note
// with the time too, so a watch that looks at once when the process goes on, before the ticker
// had its turn, sees the gap as well; whoever sees a gap first counts it, once, by moving the note
// on with a compare-exchange.
constexpr std::int64_t tick_ns = 200'000'000;
constexpr std::int64_t gap_ns = 1'000'000'000;

enum State : int { idle, starting, running, unavailable };

std::atomic<int> state{idle};
std::atomic<std::int64_t> note{0};
std::atomic<std::uint64_t> count{0};

std::int64_t boot_ns() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Moves the note on to `now` when a gap lies before it (counting the gap), or, for the ticker,
// whenever it is later.
void look(std::int64_t now, bool move_on) {
  std::int64_t prev = note.load(std::memory_order_relaxed);
  while (now > prev) {
    const bool gap = now - prev >= gap_ns;
    if (!gap && !move_on) return;
    if (note.compare_exchange_weak(prev, now, std::memory_order_relaxed)) {
      if (gap) count.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
}

void ticker() {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::nanoseconds(tick_ns));
    look(boot_ns(), true);
  }
}

// A child made by fork has no ticker (only the forking thread goes on in it): its first look
// starts one of its own.
void forget_ticker() {
  note.store(boot_ns(), std::memory_order_relaxed);
  state.store(idle, std::memory_order_relaxed);
}

void start_ticker() {
  int expected = idle;
  if (!state.compare_exchange_strong(expected, starting)) return;
  static const bool fork_handled = ::pthread_atfork(nullptr, nullptr, forget_ticker) == 0;
  (void)fork_handled;
  note.store(boot_ns(), std::memory_order_relaxed);
  try {
    // Detached: it holds nothing, and lives as long as the process (a joinable thread would have
    // to be joined at the exit, which the program's quick ends never wait for).
    std::thread(ticker).detach();
  } catch (const std::exception&) {
    state.store(unavailable);
    return;
  }
  state.store(running);
}

}  // namespace

std::uint64_t pauses_seen() {
  const int s = state.load(std::memory_order_acquire);
  if (s == idle) start_ticker();
  if (s != running) return count.load(std::memory_order_relaxed);
  look(boot_ns(), false);
  return count.load(std::memory_order_relaxed);
}

}  // namespace dh::platform
