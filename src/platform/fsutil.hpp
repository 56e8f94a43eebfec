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

// Creates the file exclusively (an existing name, a link included, gives EEXIST), never through
// a link, with permission bits `mode`, writes it whole, flushes it to the disk and closes it.
std::expected<void, OsError> create_exclusive_file(const std::string& path, std::string_view bytes, unsigned mode);

// Writes a brand-new file: whatever already has that name (a stale file or a link) is removed,
// the file is created exclusively and never through a link, with permission bits `mode`, then
// written whole, flushed to the disk and closed. A failure after creation leaves the partial file.
Result<void> write_new_file(const std::string& path, std::string_view bytes, unsigned mode);

// Renames `from` to `to`, atomically replacing a file (or a link, never its target) at `to`.
Result<void> rename_file(const std::string& from, const std::string& to);

// Copies `src` into a fresh temporary sibling of `dest` with permission bits `mode` and renames
// it over `dest`: a link at `dest` is replaced, never written through, and on failure `dest` is
// untouched and the sibling removed.
Result<void> copy_file_replacing(const std::string& src, const std::string& dest, unsigned mode);

// Sets the permission bits of a regular file, never through a link; failures are ignored.
void set_mode_nofollow(const std::string& path, unsigned mode);

// A file handed over by the invoking user (a task file): opened without following a link and
// read once, accepted only when it is a regular file owned by the invoking user (or an
// administrator) that nobody else may write.
Result<std::string> read_user_file(const std::string& path);

// Removes a file or link; errors are ignored (the file may be gone already).
void remove_file(const std::string& path);

}  // namespace dh::platform
