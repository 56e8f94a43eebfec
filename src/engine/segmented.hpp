#pragma once
// Segmented ranged download: up to eight connections fetch byte ranges in parallel into one
// preallocated partial file, with a resume record beside it (target + ".part.json"). The file is
// cut into lanes (the segments of a fresh record) and the lanes into pieces of a few MiB, handed
// out in offset order, so that the written prefix of the file grows at the speed of all
// connections together and can be hashed while the download runs. A connection that finds no
// piece left takes over the end of what a slow one still owes.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/fetch.hpp"

namespace dh {

// One range [start, end] (inclusive) of which `done` bytes from start are in the partial file.
struct Segment {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t done = 0;
  std::uint64_t length() const { return end - start + 1; }
  bool complete() const { return done >= length(); }
  bool operator==(const Segment&) const = default;
};

// The resume record. `validator` names the version of the file the claimed bytes belong to
// (absent in records of earlier versions, and when the server named none). A single stream keeps
// its validator in a record without segments.
struct SegState {
  std::string url;
  std::uint64_t total = 0;
  std::vector<Segment> segs;
  std::optional<std::string> validator;
  bool operator==(const SegState&) const = default;
};

// The ranges of a fresh start: total / unit segments, at least 2 and at most max_segments.
std::vector<Segment> plan_segments(std::uint64_t total, std::uint64_t unit = 50'331'648, unsigned max_segments = 8);

// Compact JSON, keys in the order "url", "total", "segs", then "validator" when there is one
// (a key that readers of earlier versions pass over).
std::string segstate_text(const SegState& state);
// A record as an object (keys in any order, each once, unknown keys ignored, "validator" a
// string of visible characters when present) or as the array [url, total, segs]; nullopt for
// anything else.
std::optional<SegState> parse_segstate(std::string_view text);
// "segs": an array of [start, end, done] triples of unsigned integers.
std::optional<std::vector<Segment>> read_segs(const nlohmann::json& value);

// The record beside target when it may be trusted for url and total: same url (or another one
// whose server names the record's version: a mirror of the same file), same total, a partial
// file of exactly total bytes, and segments that cover 0 .. total-1 in order.
std::optional<SegState> trusted_record(const std::string& url, const std::filesystem::path& target, std::uint64_t total,
                                       const std::optional<std::string>& validator = std::nullopt);

// With `digest`, the partial file is hashed in offset order as its prefix fills, and on success
// *digest holds the SHA-256 of its whole content (it stays empty when the hash could not follow,
// e.g. after a fall-back to one stream). On success every byte of the partial file has been
// flushed to the device.
// `validator` is what the server's HEAD answer named: a record of another version is not
// resumed, and every range request carries the record's validator (else this one) as If-Range.
// A record that names no version is resumed only with `digest` (the hash at the end catches a
// mix). A range answer that names another version than the one asked for ends the run as a
// whole answer would.
// A whole answer naming another version ends the run with an error text that begins with
// changed_prefix; the partial files then describe nothing and the caller starts over.
// `hashed_file` receives what the digest was taken of (the file opened for it).
Result<void> fetch_segmented(platform::HttpClient& client, const std::string& url, const std::filesystem::path& target,
                             std::uint64_t total, DownloadProgress& progress, const TransferParams& params = {},
                             std::optional<std::string>* digest = nullptr,
                             const std::optional<std::string>& validator = std::nullopt, StallWatch* stall = nullptr,
                             platform::FileStatus* hashed_file = nullptr);

// The record a single stream leaves beside its partial file: no segments, the answer's validator.
bool is_stream_record(const SegState& state);
void write_stream_record(const std::filesystem::path& target, const std::string& url, std::uint64_t total,
                         const std::string& validator);

}  // namespace dh
