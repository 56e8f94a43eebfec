#pragma once
// Owns the SHA-256 of a file and the one comparison of a digest with the manifest's: every road
// that vouches for a file's content (a finished download, a cached or placed copy, another user's
// file, a payload file that is code) checks it through here.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/progress.hpp"
#include "platform/files.hpp"
#include "platform/result.hpp"

namespace dh {

// The read buffer for hashing a file of `length` bytes: the given size, but no larger than the
// file needs (a small file is not read through megabytes of fresh memory), and at least 64 KiB.
inline std::size_t hash_buffer_for(std::uint64_t length, std::size_t buffer_size) {
  const std::uint64_t floor = std::min<std::uint64_t>(buffer_size, 65'536);
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(length, floor, buffer_size));
}

// 64 lower-case hexadecimal characters; counts hashed bytes in progress.verified.
Result<std::string> sha256_file(const std::filesystem::path& path, DownloadProgress& progress,
                                std::size_t buffer_size = 4'194'304,
                                platform::File::Take take = platform::File::Take::any);
// The digest of what the open file holds from its current position on ("cancelled" when the
// cancel flag rises).
// `length`, when the caller knows it, sizes the buffer without another look at the file.
Result<std::string> sha256_open_file(platform::File& file, DownloadProgress& progress, std::size_t buffer_size,
                                     std::optional<std::uint64_t> length = std::nullopt);

// A digest comparison: both trimmed of white space, ASCII case ignored.
bool digest_matches(std::string_view a, std::string_view b);
// 64 hexadecimal characters, white space around them aside.
bool is_digest_text(std::string_view s);

// The manifest gives the artifact a digest to check (a blank one is none).
bool has_digest(const std::optional<std::string>& sha256);

// What hashing a file against the manifest's digest found.
struct DigestCheck {
  std::string digest;  // the file's own, 64 lower-case hexadecimal characters
  bool matches = false;
};
// Hashes the open file (from its position on; verified counts from 0) and compares it with
// `expected`. A read failure or a cancel is the error.
Result<DigestCheck> check_digest(platform::File& file, std::string_view expected, DownloadProgress& progress,
                                 std::size_t buffer_size, std::optional<std::uint64_t> length = std::nullopt);
// The same for the file at path, opened as `take` allows.
Result<DigestCheck> check_digest(const std::filesystem::path& path, std::string_view expected,
                                 DownloadProgress& progress, std::size_t buffer_size,
                                 platform::File::Take take = platform::File::Take::any);

// "checksum mismatch for {name} (expected {expected}, got {got})".
Error checksum_mismatch(std::string_view name, std::string_view expected, std::string_view got);

}  // namespace dh
