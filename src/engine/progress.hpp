#pragma once
// The byte counters and the cancel flag of one artifact, shared by its job, the transfer,
// the install steps and the snapshot. Plain atomics: readers may look at any time.
#include <atomic>
#include <cstdint>

namespace dh {

struct DownloadProgress {
  std::atomic<std::uint64_t> done{0};       // bytes obtained so far
  std::atomic<std::uint64_t> total{0};      // bytes expected; 0 while unknown
  std::atomic<std::uint64_t> verified{0};   // bytes hashed (the install steps may reuse it)
  std::atomic<std::uint64_t> from_disk{0};  // of `done`, the bytes found on disk, not transferred
  std::atomic<bool> cancelled{false};       // raised by deselect and cancel_all; polled by the transfer
  // The download was thrown away because it did not match its digest: nothing is left to resume.
  std::atomic<bool> discarded{false};
  // The download waits for another process that holds its cache files.
  std::atomic<bool> waiting{false};

  // A transfer (re)starts with `have` bytes already in place (a resumed partial file, a file found
  // complete, or nothing): they count as done but not as moved, so the rate sees only what
  // arrives from here on. `from_disk` is written first, so that a reader that sees the new `done`
  // also sees it.
  void start_at(std::uint64_t have) {
    from_disk.store(have);
    done.store(have);
  }
  // The bytes moved by the transfer that runs now.
  std::uint64_t moved() const {
    const std::uint64_t d = done.load();
    const std::uint64_t f = from_disk.load();
    return d > f ? d - f : 0;
  }
};

}  // namespace dh
