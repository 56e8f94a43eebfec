#pragma once
// Owns the transfer's limits, pauses and sizes (TransferParams) and the callback a transfer
// reports through besides its result (TransferNote).
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace dh {

// The transfer's limits and pauses; the defaults are the installer's, tests shrink them.
struct TransferParams {
  std::uint64_t segment_threshold = 50'331'648;  // smallest file for ranges; also the unit of the segment count
  unsigned max_segments = 8;
  std::size_t write_buffer = 1'048'576;  // received bytes gathered before each write
  std::size_t hash_buffer = 4'194'304;
  std::chrono::milliseconds head_timeout{10'000};
  int transfer_retries = 5;  // whole transfer: pause before retry n is transfer_backoff * 2^n
  std::chrono::milliseconds transfer_backoff{400};
  int range_retries = 5;  // one range: pause before retry n is range_backoff * 2^n
  std::chrono::milliseconds range_backoff{300};
  // Resume record: rewritten, after a flush of the partial file, once this many bytes were
  // written since the last flush, at the latest after record_interval while data arrives, and
  // near the end whenever more bytes are unflushed than are still to come.
  std::uint64_t sync_bytes = 134'217'728;
  std::chrono::milliseconds record_interval{1'500};
  // A ranged download hands its connections pieces of this size in offset order (a connection
  // takes several at once when its requests wait long for their answers).
  std::uint64_t piece_size = 4'194'304;
  // A connection with nothing left to take splits the remainder of a busy one that has been at
  // its range this long, and takes the part after the split (sized by the two speeds); it never
  // takes less than steal_min bytes unless it takes the whole remainder of a stalled one.
  std::chrono::milliseconds steal_after{2'000};
  std::uint64_t steal_min = 1'048'576;
  // A download that brings fewer than stall_bytes in stall_timeout, over all its connections
  // and attempts, ends with an error: a stalled or trickling server does not hold it for long.
  std::chrono::milliseconds stall_timeout{180'000};
  std::uint64_t stall_bytes = 65'536;
  // One request that brings fewer than slow_bytes in slow_after is given up and asked again, from
  // where it stopped, on a fresh connection: a trickling answer does not hold its range.
  std::chrono::milliseconds slow_after{30'000};
  std::uint64_t slow_bytes = 65'536;
  // Another process holding the destination's lock is waited for (looked at every lock_poll);
  // without wait_for_lock the transfer fails at once with a text naming that process.
  bool wait_for_lock = true;
  std::chrono::milliseconds lock_poll{100};
};

// What a transfer reports on its way besides its result (a level such as "info" or "warn", and
// the text): a planted link it removed, the wait for another installer.
using TransferNote = std::function<void(std::string_view level, const std::string& text)>;

}  // namespace dh
