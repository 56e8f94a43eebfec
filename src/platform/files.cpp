#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>
#include <system_error>

namespace dh::platform {

namespace {

Result<void> last_error() { return fail(os_error_text(errno)); }

}  // namespace

Result<File> File::open(const std::filesystem::path& path, Mode mode) {
  int flags = O_CLOEXEC;
  switch (mode) {
    case Mode::Read: flags |= O_RDONLY; break;
    case Mode::CreateTruncate: flags |= O_WRONLY | O_CREAT | O_TRUNC; break;
    case Mode::Append: flags |= O_WRONLY | O_APPEND; break;
    case Mode::WriteExisting: flags |= O_WRONLY; break;
  }
  int fd;
  do {
    fd = ::open(path.c_str(), flags, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(os_error_text(errno));
  return File(fd);
}

File::File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::size_t> File::read(std::span<char> buffer) {
  for (;;) {
    ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(os_error_text(errno));
  }
}

Result<std::size_t> File::pread(std::span<char> buffer, std::uint64_t offset) {
  for (;;) {
    ssize_t n = ::pread(fd_, buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(os_error_text(errno));
  }
}

Result<void> File::write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> File::pwrite(std::string_view bytes, std::uint64_t offset) {
  while (!bytes.empty()) {
    ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

Result<void> File::sync() {
  if (::fdatasync(fd_) != 0) return last_error();
  return {};
}

Result<void> File::allocate(std::uint64_t length) {
  if (length == 0) return set_length(0);
  // fallocate(2) reserves extents without writing them; posix_fallocate would fall back to
  // writing zeros over the whole length where the file system cannot.
  int rc;
  do {
    rc = ::fallocate(fd_, 0, 0, static_cast<off_t>(length));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 && errno != EOPNOTSUPP && errno != ENOSYS) return last_error();
  return set_length(length);
}

Result<void> File::set_length(std::uint64_t length) {
  int rc;
  do {
    rc = ::ftruncate(fd_, static_cast<off_t>(length));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return last_error();
  return {};
}

Result<std::uint64_t> File::length() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return fail(os_error_text(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

Result<void> File::close() {
  int fd = fd_;
  fd_ = -1;
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return last_error();
  return {};
}

Result<std::uint64_t> file_length(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(os_error_text(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

bool file_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Result<std::string> read_file(const std::filesystem::path& path) {
  auto f = File::open(path, File::Mode::Read);
  if (!f) return fail(f.error());
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = f->read(buf);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

Result<void> write_file(const std::filesystem::path& path, std::string_view bytes) {
  auto f = File::open(path, File::Mode::CreateTruncate);
  if (!f) return fail(f.error());
  if (auto w = f->write(bytes); !w) return w;
  return f->close();
}

Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  if (auto w = write_file(tmp, bytes); !w) {
    (void)remove_file(tmp);
    return w;
  }
  if (auto r = rename_file(tmp, path); !r) {
    (void)remove_file(tmp);
    return r;
  }
  return {};
}

Result<void> rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
  return {};
}

Result<void> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return last_error();
  return {};
}

Result<void> create_dirs(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return fail(os_error_text(ec.value()));
  if (!std::filesystem::is_directory(path, ec)) return fail(os_error_text(ENOTDIR));
  return {};
}

}  // namespace dh::platform
