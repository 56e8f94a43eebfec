#pragma once
// Descriptor-level helpers shared by the file layer's sources: opens and transfers retried when
// a signal interrupts them, and the components a walk below a folder takes one at a time. Errors
// come back as the system's error number.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dh::platform::fd_io {

// A descriptor closed when it goes out of scope, for the calls that never hand one out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The components of a path text, without empty ones and ".".
inline std::vector<std::string> path_components(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t slash = text.find('/', start);
    const std::string_view part = text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!part.empty() && part != ".") out.emplace_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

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
