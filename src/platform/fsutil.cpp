#include "platform/fsutil.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

namespace dh::platform {

namespace {

std::string os_error_text(int code) { return fmt::format("{} (os error {})", std::generic_category().message(code), code); }

OsError os_error(int code) { return OsError{code, os_error_text(code)}; }

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::expected<std::string, OsError> read_file(const std::string& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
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
  if (!std::filesystem::is_directory(path, ec)) return fail(os_error_text(ENOTDIR));
  return {};
}

Result<void> write_new_file(const std::string& path, std::string_view bytes, unsigned mode) {
  // A stale file, or a link someone left under this name, goes first; O_EXCL then refuses to
  // create through anything that appears in between.
  ::unlink(path.c_str());
  Fd f{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode))};
  if (f.fd < 0) return fail(os_error_text(errno));
  // The umask may have narrowed the bits; an owner-only file stays owner-only either way.
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(f.fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(f.fd) != 0) return fail(os_error_text(errno));
  int fd = f.fd;
  f.fd = -1;
  if (::close(fd) != 0) return fail(os_error_text(errno));
  return {};
}

Result<void> rename_file(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(os_error_text(errno));
  return {};
}

void remove_file(const std::string& path) { ::unlink(path.c_str()); }

}  // namespace dh::platform
