// The hash of a ranged download's partial file taken, in offset order, while it downloads.
#include "engine/transfer/prefix_hasher.hpp"

#include <algorithm>
#include <span>
#include <vector>

#include "platform/crypto.hpp"

namespace dh::ranged {

using platform::File;

void prefix_hasher(Run& run, std::optional<std::string>& out, platform::FileStatus& file) {
  auto f = open_cache_file(run.at, ".part", File::Mode::Read);
  if (!f) return;
  if (auto st = f->status()) file = *st;
  platform::Sha256 hash;
  std::vector<char> buffer(std::max<std::size_t>(run.params.hash_buffer, 1));
  std::uint64_t hashed = 0;
  Piece* k;  // the first piece not known to be complete
  {
    std::lock_guard lock(run.mutex);
    k = run.head;
  }
  run.progress.verified.store(0);
  for (;;) {
    const std::uint64_t seen = run.wrote.version();
    if (run.stop_hash.load() || run.progress.cancelled.load()) return;
    while (k && k->complete()) k = k->next.load(std::memory_order_acquire);
    const std::uint64_t prefix = k ? k->start + k->written.load(std::memory_order_acquire) : run.total;
    if (hashed < prefix) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), prefix - hashed));
      auto got = f->pread(std::span<char>(buffer.data(), n), hashed);
      if (!got || *got == 0) return;
      hash.update(std::string_view(buffer.data(), *got));
      hashed += *got;
      run.progress.verified.store(hashed);
      continue;
    }
    if (hashed >= run.total) {
      out = hash.finish_hex();
      return;
    }
    if (run.wrote.wait_changed(seen, {}, std::chrono::milliseconds(100)) == WaitStatus::closed &&
        run.wrote.version() == seen)
      return;  // the run ended short of the whole file
  }
}

}  // namespace dh::ranged
