// The watches over a download's pace: the stall watch and the slow watch.
#include "engine/transfer/watches.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "engine/transfer/failures.hpp"
#include "platform/pauses.hpp"

namespace dh {

// Two measures of a download that brings too little. StallWatch compares a shared byte count with
// a mark, which stalled() itself moves under a lock whenever enough has arrived. SlowWatch takes
// the time from its caller: start opens a window, add renews it once enough bytes are in, and
// check judges it after it has run out. A pause of the process restarts either measure.
StallWatch::StallWatch(const TransferParams& params)
    : timeout_(params.stall_timeout),
      min_bytes_(params.stall_bytes),
      mark_time_(std::chrono::steady_clock::now()),
      mark_pauses_(platform::pauses_seen()) {}

bool StallWatch::stalled() {
  if (timeout_.count() <= 0) return false;
  const auto now = std::chrono::steady_clock::now();
  const std::uint64_t bytes = bytes_.load(std::memory_order_relaxed);
  const std::uint64_t pauses = platform::pauses_seen();
  std::lock_guard lock(mutex_);
  // The floor of 1 matters when min_bytes_ is 0: otherwise silence would count as progress and no
  // stall would be found.
  if (pauses != mark_pauses_ || bytes - mark_bytes_ >= std::max<std::uint64_t>(min_bytes_, 1)) {
    mark_pauses_ = pauses;
    mark_bytes_ = bytes;
    mark_time_ = now;
    return false;
  }
  return now - mark_time_ >= timeout_;
}

Error StallWatch::text(const std::string& url) const {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout_).count();
  return answer_failure(url, fmt::format("stalled, less than {} bytes arrived in {} s", min_bytes_, secs));
}

void SlowWatch::start(std::chrono::steady_clock::time_point now) {
  started_ = true;
  restart(now);
}

void SlowWatch::add(std::uint64_t n, std::chrono::steady_clock::time_point now) {
  received_ += n;
  // received_ is a running total: with bytes_ at 1000, a window opened at 5000 is renewed at 6000.
  if (received_ - window_bytes_ >= bytes_) restart(now);
}

SlowWatch::Verdict SlowWatch::check(std::chrono::steady_clock::time_point now) {
  if (!started_ || after_.count() <= 0) return Verdict::ok;
  // Time in which the process did not run is no trickle: the window starts again.
  if (platform::pauses_seen() != window_pauses_) {
    restart(now);
    return Verdict::ok;
  }
  if (now - window_at_ < after_) return Verdict::ok;
  // Slow means some bytes came, but too few to renew the window; idle means none did. The stream
  // may wait on after slow, but not after idle.
  return received_ > window_bytes_ ? Verdict::slow : Verdict::idle;
}

void SlowWatch::restart(std::chrono::steady_clock::time_point now) {
  window_at_ = now;
  window_bytes_ = received_;
  window_pauses_ = platform::pauses_seen();
}

Error SlowWatch::text(const std::string& url) const {
  return answer_failure(url, fmt::format("less than {} bytes arrived in {} ms", bytes_, after_.count()));
}

}  // namespace dh
