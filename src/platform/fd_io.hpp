#pragma once
// Descriptor-level helpers shared by the file layer's sources: opens and transfers retried when
// a signal interrupts them. Errors come back as the system's error number.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <expected>
#include <span>
#include <string_view>

namespace dh::platform::fd_io {

// A descriptor closed when it goes out of scope, for the calls that never hand one out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// ::openat (AT_FDCWD: relative to the working folder, or absolute); -1 with errno on failure.
inline int open_at(int dir, const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(dir, path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

inline int open_fd(const char* path, int flags, mode_t mode = 0) { return open_at(AT_FDCWD, path, flags, mode); }

// Up to buffer.size() bytes (0 at the end), or the error number.
inline std::expected<std::size_t, int> read_some(int fd, std::span<char> buffer) {
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

// Writes every byte at the current position; the error number, or 0.
inline int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace dh::platform::fd_io
