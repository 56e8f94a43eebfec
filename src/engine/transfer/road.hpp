#pragma once
// Owns the choice of road of a transfer: the HEAD probe of the address, the length expected,
// ranges or one stream, the version asked for, and what of the cached pieces may be gone on from.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "engine/progress.hpp"
#include "engine/transfer/cache_files.hpp"
#include "engine/transfer/params.hpp"
#include "platform/http.hpp"

namespace dh {

// How one attempt of a transfer goes: by ranges or as one stream, and against which version.
struct Road {
  std::optional<std::uint64_t> expected;
  bool segmented = false;
  // Sent with ranged requests as If-Range: a stream record's, else the HEAD answer's (a record of
  // ranges keeps its own, see fetch_segmented).
  std::optional<std::string> validator;
  // Where the probe's redirect led (another host): the ranges may begin there (fetch_segmented).
  std::string lead;
};

// Probes the file and decides the road; drops cached pieces that belong to another file. A
// partial file is resumed only when its record names the version the server serves now (under
// another address too: a mirror of the same file), or, where nothing names its version, when
// the digest at the end will catch a mix. `look` is what the destination's names held; it
// follows what is dropped or written here.
Road choose_road(platform::HttpClient& client, const std::string& url, const CachePlace& at,
                 std::optional<std::uint64_t> size, bool digest, DownloadProgress& progress,
                 const TransferParams& params, CacheLook& look);

}  // namespace dh
