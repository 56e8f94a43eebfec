#pragma once
// Owns the single stream: one GET into dest + ".part", appending from its length with a range
// request, with the version record it leaves beside the partial file.
#include <filesystem>
#include <optional>
#include <string>

#include "engine/progress.hpp"
#include "engine/transfer/cache_files.hpp"
#include "engine/transfer/params.hpp"
#include "engine/transfer/watches.hpp"
#include "platform/http.hpp"
#include "platform/result.hpp"

namespace dh {

// What a caller that holds the destination's lock knows of its names, so that the stream does
// not look at them again: the partial file's length (none: there is none), and whether a record
// may lie beside it.
struct StreamStart {
  std::optional<std::uint64_t> part;
  bool record = true;
};

// What the names hold when the stream returns: the partial file's length (none: not known, it
// is to be looked at) and whether a record may lie beside it; and whether the last answer can be
// gone on from by a range request (a 206, or a whole answer of a server that names ranges).
struct StreamEnd {
  std::optional<std::uint64_t> part;
  bool record = true;
  bool ranges = false;
};

// One GET into dest + ".part", appending from its length with a Range request; with a validator
// the Range goes with If-Range, so that a file changed on the server comes whole from byte 0.
// Where the answer names its version, a resume record without ranges (see stream_record) keeps
// it beside the partial file for a later run. An answer given up for trickling is asked again at
// once on a fresh connection as long as it brought something.
Result<void> stream_download(platform::HttpClient& client, const std::string& url, const CachePlace& at,
                             DownloadProgress& progress, const TransferParams& params = {},
                             std::optional<std::string> validator = std::nullopt, StallWatch* stall = nullptr,
                             const StreamStart* start = nullptr, StreamEnd* end = nullptr);
// The same with the destination's folder opened for it.
Result<void> stream_download(platform::HttpClient& client, const std::string& url, const std::filesystem::path& dest,
                             DownloadProgress& progress, const TransferParams& params = {},
                             std::optional<std::string> validator = std::nullopt, StallWatch* stall = nullptr,
                             const StreamStart* start = nullptr, StreamEnd* end = nullptr);

}  // namespace dh
