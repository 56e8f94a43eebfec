// The SHA-256 of a file and its one comparison with the manifest's digest.
#include "engine/transfer/digest.hpp"

#include <fmt/format.h>

#include <vector>

#include "manifest/paths.hpp"
#include "platform/crypto.hpp"
#include "platform/unicode_text.hpp"

namespace dh {

namespace fs = std::filesystem;
using platform::File;

// Starts at the file's current read position; nothing here rewinds it. `verified` is only added
// to, so a caller wanting a fresh count sets it to 0 first, as check_digest does.
Result<std::string> sha256_open_file(File& f, DownloadProgress& progress, std::size_t buffer_size,
                                     std::optional<std::uint64_t> length) {
  if (progress.cancelled.load()) return fail(cancelled_error());
  platform::Sha256 hash;
  // The length only helps to size the buffer. Reading goes on to the end of the file, so a wrong
  // or unknown length does not change the digest.
  if (!length) length = f.length().value_or(buffer_size);
  std::vector<char> buffer(hash_buffer_for(*length, buffer_size));
  for (;;) {
    auto n = f.read(buffer);
    if (!n) return fail(n.error().kind(), fmt::format("read: {}", n.error()));
    if (*n == 0) break;
    hash.update(std::string_view(buffer.data(), *n));
    progress.verified.fetch_add(*n);
    // Asked after each chunk, so a cancel waits for one buffer at most, not for the whole file.
    if (progress.cancelled.load()) return fail(cancelled_error());
  }
  return hash.finish_hex();
}

Result<std::string> sha256_file(const fs::path& path, DownloadProgress& progress, std::size_t buffer_size,
                                File::Take take) {
  auto f = File::open(path, File::Mode::Read, take);
  if (!f) return fail(f.error().kind(), fmt::format("open {}: {}", path_text(path), f.error()));
  return sha256_open_file(*f, progress, buffer_size);
}

// Ignores surrounding space and letter case, so " AB12\n" matches "ab12". Two blank texts match as
// well; has_digest is the test for a blank digest.
bool digest_matches(std::string_view a, std::string_view b) {
  a = platform::trim_ascii_space(a);
  b = platform::trim_ascii_space(b);
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool is_digest_text(std::string_view s) {
  s = platform::trim_ascii_space(s);
  // SHA-256 gives 32 bytes, written as two hex digits each.
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// A digest of nothing but space counts as none.
bool has_digest(const std::optional<std::string>& sha256) {
  return sha256 && !platform::trim_space(*sha256).empty();
}

// A mismatch is a successful result with `matches` false and the digest found; only a read error
// or a cancel is a failure.
Result<DigestCheck> check_digest(File& file, std::string_view expected, DownloadProgress& progress,
                                 std::size_t buffer_size, std::optional<std::uint64_t> length) {
  progress.verified.store(0);
  auto digest = sha256_open_file(file, progress, buffer_size, length);
  if (!digest) return fail(digest.error());
  DigestCheck out;
  // Compared before the move below empties the text.
  out.matches = digest_matches(*digest, expected);
  out.digest = std::move(*digest);
  return out;
}

Result<DigestCheck> check_digest(const fs::path& path, std::string_view expected, DownloadProgress& progress,
                                 std::size_t buffer_size, File::Take take) {
  // Set before the open, so a file that cannot be opened does not leave the previous count
  // showing.
  progress.verified.store(0);
  platform::FileStatus seen;
  auto f = File::open(path, File::Mode::Read, take, &seen);
  if (!f) return fail(f.error().kind(), fmt::format("open {}: {}", path_text(path), f.error()));
  // With Take::any the size seen is not passed on, and sha256_open_file asks the open file for its
  // length instead.
  return check_digest(*f, expected, progress, buffer_size,
                      take == File::Take::any ? std::nullopt : std::optional<std::uint64_t>(seen.size));
}

Error checksum_mismatch(std::string_view name, std::string_view expected, std::string_view got) {
  return Error(fmt::format("checksum mismatch for {} (expected {}, got {})", name, expected, got));
}

}  // namespace dh
