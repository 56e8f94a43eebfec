#pragma once
// Files of other programs and of folders that others may write: opened once without following a
// link at the last component, checked to be regular files and read only up to a size limit. A
// FIFO, a device or a planted link is refused, never read or waited on.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/os_error.hpp"
#include "platform/result.hpp"

namespace dh::platform {

// The most any outside settings or store file is read: larger ones are refused.
inline constexpr std::uint64_t outside_file_limit = 64ull << 20;

// "larger than 64 MiB", or in bytes where the limit is no whole number of MiB.
std::string larger_than_text(std::uint64_t limit);

// Why a checked read gave no content.
struct CheckedReadError {
  enum class Kind {
    Missing,        // nothing there (also a missing ancestor)
    DanglingLink,   // a link that leads nowhere
    Link,           // a link that leads somewhere: not followed
    NotRegular,     // a folder, FIFO, device or socket
    TooLarge,       // longer than the limit
    Failed,         // the system refused (os holds why)
  };
  Kind kind = Kind::Failed;
  OsError os;
  std::uint64_t limit = 0;

  // The cause as it follows "read {path}: ": the system's text, or "not a regular file",
  // "a link, which is not followed", "larger than 64 MiB".
  std::string text() const;
};

// What a checked read found: the bytes and the file's permission bits and owner.
struct CheckedFile {
  std::string bytes;
  unsigned mode = 0;
  unsigned uid = 0;
};

// Reads the regular file at `path` whole, up to `limit` bytes; a link at the last component is
// not followed.
std::expected<CheckedFile, CheckedReadError> read_checked_file(const std::filesystem::path& path,
                                                               std::uint64_t limit = outside_file_limit);

class Folder;

// The same for `name` in an open folder.
std::expected<CheckedFile, CheckedReadError> read_checked_file(const Folder& folder, std::string_view name,
                                                               std::uint64_t limit = outside_file_limit);

// Opens `name` for writing without creating, truncating or following it, and closes it again:
// whether this user may write the file that is there. The error is the system's text.
Result<void> check_writable(const Folder& folder, std::string_view name);

}  // namespace dh::platform
