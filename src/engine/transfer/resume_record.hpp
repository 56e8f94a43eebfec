#pragma once
// Owns the resume record beside a partial file (target + ".part.json"): its format, reading it,
// whether it may be trusted, and the record a single stream leaves.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/transfer/cache_files.hpp"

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

// The address as a resume record keeps it: without the password of its user part
// ("http://user:secret@host/f" is kept as "http://user@host/f"), which comes again with the
// download's address on every run; the user name stays, so that another user's download on the
// same host is not taken for this one. Any other address is kept as it is.
std::string record_address(std::string_view url);
// The record was made for this address (its recorded address, or one of an earlier version that
// kept the password, is the address's record_address).
bool records_address(const std::string& recorded, std::string_view url);

// The resume record. `url` is the download's record_address; `validator` names the version of the file the claimed bytes belong to
// (absent in records of earlier versions, and when the server named none). A single stream keeps
// its validator in a record without segments.
struct SegState {
  std::string url;
  std::uint64_t total = 0;
  std::vector<Segment> segs;
  std::optional<std::string> validator;
  bool operator==(const SegState&) const = default;
};

// Compact JSON, keys in the order "url", "total", "segs", then "validator" when there is one
// (a key that readers of earlier versions pass over). The url written is always the
// record_address of the state's.
std::string segstate_text(const SegState& state);
// Writes the record beside the partial file (replace_cache_file). A record whose address holds
// a user part is readable by its owner alone (0600), any other is 0644.
Result<void> write_record(const CachePlace& at, const SegState& state, platform::Flush flush = platform::Flush::yes);
// A record as an object (keys in any order, each once, unknown keys ignored, "validator" a
// string of visible characters when present) or as the array [url, total, segs]; nullopt for
// anything else.
std::optional<SegState> parse_segstate(std::string_view text);
// "segs": an array of [start, end, done] triples of unsigned integers.
std::optional<std::vector<Segment>> read_segs(const nlohmann::json& value);
// The record beside target as it reads, none when there is none or it is no record.
std::optional<SegState> read_record(const CachePlace& at);
std::optional<SegState> read_record(const std::filesystem::path& target);

// Segments that cover 0 .. total-1 in order, without gaps or overlaps.
bool tiles(const SegState& state);

// The record beside target when it may be trusted for url and total: same url (or another one
// whose server names the record's version: a mirror of the same file), same total, a partial
// file of exactly total bytes, and segments that cover 0 .. total-1 in order.
std::optional<SegState> trusted_record(const std::string& url, const CachePlace& at, std::uint64_t total,
                                       const std::optional<std::string>& validator = std::nullopt);
std::optional<SegState> trusted_record(const std::string& url, const std::filesystem::path& target, std::uint64_t total,
                                       const std::optional<std::string>& validator = std::nullopt);

// The record a single stream leaves beside its partial file: no segments, the answer's validator.
bool is_stream_record(const SegState& state);
void write_stream_record(const CachePlace& at, const std::string& url, std::uint64_t total,
                         const std::string& validator);

}  // namespace dh
