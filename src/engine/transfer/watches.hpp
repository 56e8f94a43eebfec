#pragma once
// Owns the watches over a download's pace: the stall watch over all its connections and
// attempts, and the slow watch over one answer.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "engine/transfer/params.hpp"
#include "platform/result.hpp"

namespace dh {

// Ends a download that makes (almost) no progress: fed with every byte that arrives, it reports
// a stall once fewer than stall_bytes arrived in stall_timeout. After a gap in which the process
// did not run (see platform::pauses_seen) its window starts again. Safe to share between threads.
class StallWatch {
 public:
  explicit StallWatch(const TransferParams& params);
  void add(std::uint64_t bytes) { bytes_.fetch_add(bytes, std::memory_order_relaxed); }
  // True when the download has stalled; also moves the window on when enough arrived.
  bool stalled();
  // The error of a stall: "read {url}: stalled, less than {} bytes arrived in {} s" (server).
  Error text(const std::string& url) const;

 private:
  std::chrono::steady_clock::duration timeout_;
  std::uint64_t min_bytes_;
  std::atomic<std::uint64_t> bytes_{0};
  std::mutex mutex_;
  std::chrono::steady_clock::time_point mark_time_;
  std::uint64_t mark_bytes_ = 0;
  std::uint64_t mark_pauses_ = 0;
};

// Tells when one answer trickles (see TransferParams::slow_after): fewer than slow_bytes in a
// window of slow_after. A window begins when the answer does and again each time slow_bytes have
// arrived in it, so the bytes of a fast start never carry a trickle that follows it. Looked at
// for every chunk and on the request's timer (HttpRequest::keep_going), so an answer that brings
// nothing is seen too. After a gap in which the process did not run the window starts again.
// Used by the one thread that runs the request.
class SlowWatch {
 public:
  enum class Verdict {
    ok,
    slow,  // the window passed with some bytes, fewer than slow_bytes
    idle,  // the window passed without a byte
  };
  explicit SlowWatch(const TransferParams& params) : after_(params.slow_after), bytes_(params.slow_bytes) {}
  // The answer's head arrived: its first window opens.
  void start(std::chrono::steady_clock::time_point now);
  void add(std::uint64_t n, std::chrono::steady_clock::time_point now);
  Verdict check(std::chrono::steady_clock::time_point now);
  // Opens a new window (after a slow one that is let go on).
  void restart(std::chrono::steady_clock::time_point now);
  // "read {url}: less than {} bytes arrived in {} ms" (server).
  Error text(const std::string& url) const;

 private:
  std::chrono::milliseconds after_;
  std::uint64_t bytes_;
  bool started_ = false;
  std::chrono::steady_clock::time_point window_at_{};
  std::uint64_t received_ = 0, window_bytes_ = 0;
  std::uint64_t window_pauses_ = 0;
};

}  // namespace dh
