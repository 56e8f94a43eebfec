#pragma once
// Small POSIX file helpers for the installer's own files (key store, task files).
#include <expected>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace dh::platform {

// An operating-system error: its number and the text "{message} (os error {number})".
struct OsError {
  int code = 0;
  std::string text;
};

// The whole file. A missing file gives code ENOENT, which callers tell apart from other errors.
std::expected<std::string, OsError> read_file(const std::string& path);

// Creates the folder and every missing parent; an existing folder is fine.
Result<void> make_dirs(const std::string& path);

// Writes a brand-new file: whatever already has that name (a stale file or a link) is removed,
// the file is created exclusively and never through a link, with permission bits `mode`, then
// written whole, flushed to the disk and closed. A failure after creation leaves the partial file.
Result<void> write_new_file(const std::string& path, std::string_view bytes, unsigned mode);

// Renames `from` to `to`, atomically replacing a file (or a link, never its target) at `to`.
Result<void> rename_file(const std::string& from, const std::string& to);

// Removes a file or link; errors are ignored (the file may be gone already).
void remove_file(const std::string& path);

}  // namespace dh::platform
