/*
 * Wraps POSIX file calls, with descriptors that close on every return path and failures handed
 * back as the system's error text. The writing functions share write_all for the bytes and
 * sync_close for the flush, so success is reported only after the data was flushed. No state is
 * kept between calls. set_mode_nofollow and remove_file drop their errors.
 */
#include "platform/fsutil.hpp"

#include "platform/os_error.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

namespace dh::platform {

namespace {

OsError os_error(int code) { return OsError{code, os_error_text(code)}; }

// Owns one descriptor; -1 means none. Do not copy an Fd, since both copies would close the same
// number.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::expected<std::string, OsError> read_file(const std::string& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  // errno is read while the return value is built, before the destructor of f runs and its close
  // can change it.
  if (f.fd < 0) return std::unexpected(os_error(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Result<void> make_dirs(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return fail(os_error_text(ec.value()));
  // Confirms the outcome at the path itself: anything there other than a folder is reported as
  // ENOTDIR.
  if (!std::filesystem::is_directory(path, ec)) return fail(os_error_text(ENOTDIR));
  return {};
}

namespace {

// Returns 0 or the errno of the failed write. write may take fewer bytes than asked: if 4 of 10 go
// out, p moves on by 4 and the loop repeats with 6 left.
int write_all(int fd, const char* p, std::size_t left) {
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}

// Flushes to the disk and closes; the number of the first error, or 0.
int sync_close(Fd& f) {
  int err = ::fsync(f.fd) != 0 ? errno : 0;
  int fd = f.fd;
  // Given up before close and whatever close returns, so that ~Fd cannot close a number the system
  // may already have handed out again.
  f.fd = -1;
  if (::close(fd) != 0 && err == 0) err = errno;
  return err;
}

}  // namespace

std::expected<void, OsError> create_exclusive_file(const std::string& path, std::string_view bytes, unsigned mode) {
  // O_EXCL never opens an existing name, a link included.
  Fd f{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode))};
  if (f.fd < 0) return std::unexpected(os_error(errno));
  // The umask may narrow the bits, never widen them.
  if (int e = write_all(f.fd, bytes.data(), bytes.size())) return std::unexpected(os_error(e));
  if (int e = sync_close(f)) return std::unexpected(os_error(e));
  return {};
}

Result<void> write_new_file(const std::string& path, std::string_view bytes, unsigned mode) {
  // A stale file, or a link someone left under this name, goes first; the exclusive creation
  // then refuses anything that appears in between.
  ::unlink(path.c_str());
  // The result of unlink is not checked: if the old name is still there, the exclusive creation
  // fails with EEXIST and its text is returned.
  auto made = create_exclusive_file(path, bytes, mode);
  if (!made) return fail(made.error().text);
  return {};
}

Result<void> copy_file_replacing(const std::string& src, const std::string& dest, unsigned mode) {
  Fd in{::open(src.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return fail(os_error_text(errno));
  // The temporary file sits beside dest because rename works only within one file system. mkostemp
  // writes the chosen name over the X's, so from then on tmpl holds the real path.
  std::string tmpl = dest + ".XXXXXX";
  Fd out{::mkostemp(tmpl.data(), O_CLOEXEC)};
  if (out.fd < 0) return fail(os_error_text(errno));
  // Takes the error by value, so the unlink inside cannot overwrite the errno being reported.
  auto abandon = [&](int err) {
    ::unlink(tmpl.c_str());
    return fail(os_error_text(err));
  };
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(errno);
    }
    if (n == 0) break;
    if (int e = write_all(out.fd, buf, static_cast<std::size_t>(n))) return abandon(e);
  }
  // mkostemp creates the file for its owner alone. fchmod ignores the umask, and running it before
  // the rename means dest never appears with the wrong bits.
  if (::fchmod(out.fd, static_cast<mode_t>(mode)) != 0) return abandon(errno);
  // Flushed before the rename, so the name dest is not moved to content that has yet to reach the
  // disk.
  if (int e = sync_close(out)) return abandon(e);
  if (::rename(tmpl.c_str(), dest.c_str()) != 0) return abandon(errno);
  return {};
}

void set_mode_nofollow(const std::string& path, unsigned mode) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer. The type check and the
  // change both use this descriptor, so they concern the same file even if the name is replaced
  // meanwhile.
  Fd f{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (f.fd < 0) return;
  struct stat st {};
  if (::fstat(f.fd, &st) == 0 && S_ISREG(st.st_mode)) ::fchmod(f.fd, static_cast<mode_t>(mode));
}

Result<std::string> read_user_file(const std::string& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (f.fd < 0) return fail(os_error_text(errno));
  struct stat st {};
  // The checks below ask the open descriptor, not the path, so the file they accept is the one
  // that gets read.
  if (::fstat(f.fd, &st) != 0) return fail(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail(fmt::format("{} is not a regular file", path));
  // The invoking user: this process's real user, or the one an elevation tool reports; an
  // administrator's own file is trusted as well.
  bool trusted = st.st_uid == ::getuid() || st.st_uid == ::geteuid() || st.st_uid == 0;
  // These variables can only add an accepted owner: under root with SUDO_UID=1000, a file owned by
  // 1000 passes.
  for (const char* var : {"SUDO_UID", "PKEXEC_UID"}) {
    const char* v = std::getenv(var);
    if (v == nullptr || *v == 0) continue;
    unsigned long uid = 0;
    auto [end, ec] = std::from_chars(v, v + std::strlen(v), uid);
    // The whole value must be a number: "1000x" stops at the x and is ignored, as is a value too
    // large for the type.
    if (ec == std::errc() && *end == 0 && uid == st.st_uid) trusted = true;
  }
  if (!trusted) return fail(fmt::format("{} is not owned by the invoking user", path));
  // Applies whoever the owner is: mode 0644 passes, 0664 is refused.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return fail(fmt::format("{} is writable by other users", path));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Result<void> rename_file(const std::string& from, const std::string& to) {
  // Both names must lie on one file system; otherwise rename fails and nothing is copied instead.
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(os_error_text(errno));
  return {};
}

void remove_file(const std::string& path) { ::unlink(path.c_str()); }

}  // namespace dh::platform
