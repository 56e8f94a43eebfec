/*
 * Both read_checked_file overloads end in read_at, which opens the name, checks the opened file
 * with fstat and then copies its bytes until end of file or the limit. Each refusal leaves through
 * refuse as a CheckedReadError, and text() words it only when a caller asks. check_writable opens
 * with nearly the same flags but reads nothing and reports plain system text.
 */
#include "platform/checked_files.hpp"

#include "platform/fd_io.hpp"
#include "platform/folder_names.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace dh::platform {

namespace {

using fd_io::Fd;
using fd_io::open_at;

// A code of 0 means the system reported nothing, so os stays empty; only Failed passes an errno
// here, and only TooLarge passes a limit.
std::unexpected<CheckedReadError> refuse(CheckedReadError::Kind kind, int code = 0, std::uint64_t limit = 0) {
  return std::unexpected(CheckedReadError{kind, code != 0 ? os_error(code) : OsError{}, limit});
}

// Opens `name` in `dir` (AT_FDCWD: relative to the working folder, or absolute) for reading
// and reads it whole. O_NONBLOCK: opening a FIFO must not wait for a writer.
std::expected<CheckedFile, CheckedReadError> read_at(int dir, const char* name, std::uint64_t limit) {
  // O_NOFOLLOW covers the last component only: links among the ancestor folders are still
  // followed. O_NOCTTY keeps a terminal device from becoming the controlling terminal during the
  // moment before its type is checked.
  Fd f{open_at(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  if (f.fd < 0) {
    // Saved at once, because the fstatat below may overwrite errno.
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return refuse(CheckedReadError::Kind::Missing);
    if (err == ELOOP) {
      // O_NOFOLLOW reports a link as ELOOP without saying whether it leads anywhere. fstatat with
      // flags 0 follows it, so ENOENT here means the target is missing; any other outcome counts
      // as a plain link.
      struct stat target {};
      if (::fstatat(dir, name, &target, 0) != 0 && errno == ENOENT) return refuse(CheckedReadError::Kind::DanglingLink);
      return refuse(CheckedReadError::Kind::Link);
    }
    return refuse(CheckedReadError::Kind::Failed, err);
  }
  struct stat st {};
  // Asks about the open descriptor, not the name, so the file checked is the file read even if the
  // name is replaced meanwhile.
  if (::fstat(f.fd, &st) != 0) return refuse(CheckedReadError::Kind::Failed, errno);
  if (!S_ISREG(st.st_mode)) return refuse(CheckedReadError::Kind::NotRegular);
  // A file of exactly `limit` bytes passes.
  if (static_cast<std::uint64_t>(st.st_size) > limit) return refuse(CheckedReadError::Kind::TooLarge, 0, limit);
  CheckedFile out;
  // Keeps the permission, set-id and sticky bits and drops the file type bits.
  out.mode = st.st_mode & 07777;
  out.uid = st.st_uid;
  // The file may grow while it is read: one byte past the limit is enough to refuse it.
  out.bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    auto n = fd_io::read_some(f.fd, buf);
    if (!n) return refuse(CheckedReadError::Kind::Failed, n.error());
    if (*n == 0) break;
    out.bytes.append(buf, *n);
    // With a limit of 100, a file that had 100 bytes at fstat and 150 when read is refused here,
    // with at most one buffer held beyond the limit.
    if (out.bytes.size() > limit) return refuse(CheckedReadError::Kind::TooLarge, 0, limit);
  }
  return out;
}

}  // namespace

std::string larger_than_text(std::uint64_t limit) {
  // 3145728 gives "3 MiB", while 1500000 is no multiple of 1048576 and is given in bytes.
  if (limit % (1u << 20) == 0) return fmt::format("larger than {} MiB", limit >> 20);
  return fmt::format("larger than {} bytes", limit);
}

std::string CheckedReadError::text() const {
  switch (kind) {
    case Kind::Missing: return os_error_text(ENOENT);
    case Kind::DanglingLink: return "a link that leads nowhere";
    case Kind::Link: return "a link, which is not followed";
    case Kind::NotRegular: return "not a regular file";
    case Kind::TooLarge: return larger_than_text(limit);
    case Kind::Failed: return os.text;
  }
  return os.text;
}

std::expected<CheckedFile, CheckedReadError> read_checked_file(const std::filesystem::path& path, std::uint64_t limit) {
  return read_at(AT_FDCWD, path.c_str(), limit);
}

std::expected<CheckedFile, CheckedReadError> read_checked_file(const Folder& folder, std::string_view name,
                                                               std::uint64_t limit) {
  // A string_view need not end in a null character, so a temporary string supplies one; it lives
  // until read_at returns.
  return read_at(folder.fd(), std::string(name).c_str(), limit);
}

Result<void> check_writable(const Folder& folder, std::string_view name) {
  // O_NONBLOCK makes a FIFO without a reader fail at once instead of waiting for one.
  Fd f{open_at(folder.fd(), std::string(name).c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  if (f.fd < 0) return fail(os_error_text(errno));
  return {};
}

}  // namespace dh::platform
