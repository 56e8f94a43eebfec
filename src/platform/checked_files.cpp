#include "platform/checked_files.hpp"

#include "platform/fd_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace dh::platform {

namespace {

using fd_io::Fd;
using fd_io::open_at;
using fd_io::write_all;

std::unexpected<CheckedReadError> refuse(CheckedReadError::Kind kind, int code = 0, std::uint64_t limit = 0) {
  return std::unexpected(CheckedReadError{kind, code != 0 ? os_error(code) : OsError{}, limit});
}

// Opens `name` in `dir` (AT_FDCWD: relative to the working folder, or absolute) for reading
// and reads it whole. O_NONBLOCK: opening a FIFO must not wait for a writer.
std::expected<CheckedFile, CheckedReadError> read_at(int dir, const char* name, std::uint64_t limit) {
  Fd f{open_at(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  if (f.fd < 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return refuse(CheckedReadError::Kind::Missing);
    if (err == ELOOP) {
      struct stat target {};
      if (::fstatat(dir, name, &target, 0) != 0 && errno == ENOENT) return refuse(CheckedReadError::Kind::DanglingLink);
      return refuse(CheckedReadError::Kind::Link);
    }
    return refuse(CheckedReadError::Kind::Failed, err);
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return refuse(CheckedReadError::Kind::Failed, errno);
  if (!S_ISREG(st.st_mode)) return refuse(CheckedReadError::Kind::NotRegular);
  if (static_cast<std::uint64_t>(st.st_size) > limit) return refuse(CheckedReadError::Kind::TooLarge, 0, limit);
  CheckedFile out;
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
    if (out.bytes.size() > limit) return refuse(CheckedReadError::Kind::TooLarge, 0, limit);
  }
  return out;
}

}  // namespace

std::string larger_than_text(std::uint64_t limit) {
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

Result<void> check_writable(const std::filesystem::path& path) {
  Fd f{open_at(AT_FDCWD, path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  if (f.fd < 0) return fail(os_error_text(errno));
  return {};
}

Result<OpenFolder> OpenFolder::open(const std::filesystem::path& folder) {
  // O_PATH: the folder is only a place to reach names from; no read permission is needed on it.
  int fd = open_at(AT_FDCWD, folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(os_error_text(errno));
  return OpenFolder(fd, folder);
}

OpenFolder::OpenFolder(OpenFolder&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }

OpenFolder& OpenFolder::operator=(OpenFolder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

OpenFolder::~OpenFolder() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::pair<unsigned, unsigned>> OpenFolder::owner() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return fail(os_error_text(errno));
  return std::pair<unsigned, unsigned>{st.st_uid, st.st_gid};
}

std::expected<CheckedFile, CheckedReadError> OpenFolder::read(std::string_view name, std::uint64_t limit) const {
  return read_at(fd_, std::string(name).c_str(), limit);
}

std::expected<void, OsError> OpenFolder::create(std::string_view name, std::string_view bytes, unsigned mode) const {
  Fd f{open_at(fd_, std::string(name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
               static_cast<mode_t>(mode))};
  if (f.fd < 0) return std::unexpected(os_error(errno));
  // The umask may have narrowed the bits; the file gets exactly these.
  if (::fchmod(f.fd, static_cast<mode_t>(mode)) != 0) return std::unexpected(os_error(errno));
  if (int e = write_all(f.fd, bytes)) return std::unexpected(os_error(e));
  if (::fsync(f.fd) != 0) return std::unexpected(os_error(errno));
  int fd = f.fd;
  f.fd = -1;
  if (::close(fd) != 0) return std::unexpected(os_error(errno));
  return {};
}

Result<void> OpenFolder::replace(std::string_view name, std::string_view temporary, std::string_view bytes,
                                 unsigned mode) const {
  const std::string tmp(temporary);
  // A stale sibling, or a link planted under its name, goes first; the exclusive creation then
  // refuses anything that appears in between. A file of anyone but this user and the folder's
  // owner is not theirs to remove: it stays, and the creation fails.
  struct stat in_way {};
  if (::fstatat(fd_, tmp.c_str(), &in_way, AT_SYMLINK_NOFOLLOW) == 0) {
    struct stat folder {};
    const bool theirs = S_ISREG(in_way.st_mode) && in_way.st_uid != ::geteuid() &&
                        (::fstat(fd_, &folder) != 0 || in_way.st_uid != folder.st_uid);
    if (theirs) return fail(fmt::format("{} is a file of another user, not replaced", tmp));
    (void)::unlinkat(fd_, tmp.c_str(), 0);
  }
  if (auto made = create(tmp, bytes, mode); !made) return fail(made.error().text);
  // Renaming over the target replaces it in one step: there is never a moment without the file.
  if (::renameat(fd_, tmp.c_str(), fd_, std::string(name).c_str()) != 0) return fail(os_error_text(errno));
  return {};
}

std::filesystem::path OpenFolder::handle_path() const {
  return fmt::format("/proc/{}/fd/{}", ::getpid(), fd_);
}

}  // namespace dh::platform
