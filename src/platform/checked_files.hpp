#pragma once
// Files of other programs and of folders that others may write: opened once without following a
// link at the last component, checked to be regular files, read only up to a size limit, and
// written through fresh siblings. A FIFO, a device or a planted link is refused, never read,
// waited on or written through.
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

// Opens the file for writing without creating, truncating or following it, and closes it again:
// whether this user may write the file that is there. The error is the system's text.
Result<void> check_writable(const std::filesystem::path& path);

// A folder opened once. The files inside it are reached by name relative to what was opened,
// so a folder renamed or replaced by a link afterwards changes nothing, and a link at a file's
// name is never followed.
class OpenFolder {
 public:
  // Opens the folder; links on the way to it are followed (the folder itself counts).
  static Result<OpenFolder> open(const std::filesystem::path& folder);

  OpenFolder() = default;
  OpenFolder(OpenFolder&& other) noexcept;
  OpenFolder& operator=(OpenFolder&& other) noexcept;
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;
  ~OpenFolder();

  const std::filesystem::path& path() const { return path_; }

  // The owner of the folder that was opened (not of a link to it).
  Result<std::pair<unsigned, unsigned>> owner() const;

  std::expected<CheckedFile, CheckedReadError> read(std::string_view name, std::uint64_t limit = outside_file_limit) const;

  // Creates the file anew (an existing name, a link included, gives EEXIST) with permission bits
  // `mode`, writes it whole, flushes it to the disk and closes it.
  std::expected<void, OsError> create(std::string_view name, std::string_view bytes, unsigned mode) const;

  // Replaces the file `name` by `bytes` through the sibling `temporary`: whatever has that name
  // is removed (unless it is a file of neither this user nor the folder's owner: then it stays
  // and nothing is written), the sibling is created anew with `mode`, written, flushed and
  // renamed over `name`, which replaces a link, never its target. The error is the system's text.
  Result<void> replace(std::string_view name, std::string_view temporary, std::string_view bytes, unsigned mode) const;

  // A path through which a child process reaches exactly this folder, whatever becomes of
  // path() meanwhile; valid while this object lives.
  std::filesystem::path handle_path() const;

 private:
  OpenFolder(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

}  // namespace dh::platform
