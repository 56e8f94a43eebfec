#pragma once
// Transfer of one artifact into the download cache: HEAD probe, resumable single stream or
// segmented ranged download, size and SHA-256 check, and the cache files beside a target D:
// D + ".part" (data so far), D + ".part.json" (resume record), D + ".ok" (verified digest).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/progress.hpp"
#include "manifest/manifest.hpp"
#include "manifest/paths.hpp"
#include "platform/http.hpp"
#include "platform/result.hpp"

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
};

struct HeadInfo {
  std::optional<std::uint64_t> content_length;  // absent when missing, unreadable or 0
  bool accepts_ranges = false;
};

// Brings url into dest, resuming what an earlier run left, and checks size and digest.
Result<std::filesystem::path> fetch_to_file(platform::HttpClient& client, const std::string& url,
                                            const std::filesystem::path& dest, std::optional<std::uint64_t> size,
                                            std::optional<std::string> sha256, DownloadProgress& progress,
                                            const TransferParams& params = {});

Result<HeadInfo> probe_head(platform::HttpClient& client, const std::string& url,
                            std::chrono::milliseconds timeout = std::chrono::milliseconds(10'000));

// One GET into dest + ".part", appending from its length with a Range request.
Result<void> stream_download(platform::HttpClient& client, const std::string& url, const std::filesystem::path& dest,
                             DownloadProgress& progress, const TransferParams& params = {});

// 64 lower-case hexadecimal characters; counts hashed bytes in progress.verified.
Result<std::string> sha256_file(const std::filesystem::path& path, DownloadProgress& progress,
                                std::size_t buffer_size = 4'194'304);

// Where an artifact lives: for the method "store", DEST/.installer/FILE (DEST: its `dest`, else
// "{models}", expanded; the folder is created); otherwise, and when that folder cannot be made,
// the cache folder / channel / FILE. Names are appended as written, never replacing the base.
std::filesystem::path artifact_path(std::string_view channel, const Artifact& artifact, const Dirs& dirs);

// True when path exists with the given length and, when a digest is given, a matching ".ok".
bool artifact_present(const std::filesystem::path& path, std::optional<std::uint64_t> size,
                      const std::optional<std::string>& sha256);
// Removes dest, ".part", ".part.json" and ".ok"; failures are ignored.
void remove_partials(const std::filesystem::path& dest);

std::filesystem::path ok_marker_path(const std::filesystem::path& path);
std::filesystem::path part_path(const std::filesystem::path& dest);
std::filesystem::path record_path(const std::filesystem::path& dest);
// The last component as UTF-8 text (ill-formed bytes replaced), "" when there is none.
std::string file_name_string(const std::filesystem::path& path);
Result<void> write_text_file(const std::filesystem::path& path, std::string_view bytes);

// A Content-Range value: "bytes FIRST-LAST/LENGTH", "bytes FIRST-LAST/*" or "bytes */LENGTH".
struct ContentRange {
  std::optional<std::uint64_t> first, last;  // both or neither
  std::optional<std::uint64_t> length;       // the whole file's length when stated
};
std::optional<ContentRange> parse_content_range(std::string_view value);

// A digest comparison: both trimmed of white space, ASCII case ignored.
bool digest_matches(std::string_view a, std::string_view b);

}  // namespace dh
