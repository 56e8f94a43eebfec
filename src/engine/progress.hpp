#pragma once
// The byte counters and the cancel flag of one artifact, shared by its job, the transfer,
// the install steps and the snapshot. Plain atomics: readers may look at any time.
#include <atomic>
#include <cstdint>

namespace dh {

struct DownloadProgress {
  std::atomic<std::uint64_t> done{0};      // bytes obtained so far
  std::atomic<std::uint64_t> total{0};     // bytes expected; 0 while unknown
  std::atomic<std::uint64_t> verified{0};  // bytes hashed (the install steps may reuse it)
  std::atomic<bool> cancelled{false};      // raised by deselect and cancel_all; polled by the transfer
};

}  // namespace dh
